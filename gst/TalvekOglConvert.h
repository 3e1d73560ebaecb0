// talvekoglconvert: raw video converted, scaled and turned on the library's
// one OpenGL worker. System memory in and out, every format the library
// holds on both sides, colour from the caps' colorimetry; two pictures in
// flight (a picture is pushed once the next has been uploaded, or at the
// end of the stream).
#pragma once

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define TALVEK_TYPE_OGL_CONVERT (talvek_ogl_convert_get_type())
G_DECLARE_FINAL_TYPE(TalvekOglConvert, talvek_ogl_convert, TALVEK, OGL_CONVERT, GstVideoFilter)

// Registers the element with the plugin (or, plugin null, for the process).
gboolean talvek_ogl_convert_register(GstPlugin* plugin);

G_END_DECLS

// The talvekogl plugin: its one element, talvekoglconvert.
#include <gst/gst.h>

#include "TalvekOglConvert.h"

#ifndef PACKAGE
// GST_PLUGIN_DEFINE uses PACKAGE, so a build that sets none gets this one.
#define PACKAGE "talvek-ogl"
#endif

// Runs when GStreamer loads the plugin; FALSE makes the load fail.
static gboolean plugin_init(GstPlugin* plugin)
{
    return talvek_ogl_convert_register(plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, talvekogl,
                  "GPU video conversion, scaling and orientation on one OpenGL worker", plugin_init,
                  TALVEK_OGL_VERSION, "unknown", "talvek-ogl", "talvek-ogl sources")

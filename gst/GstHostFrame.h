// A GStreamer buffer's picture as a host frame of the library, without a
// copy: the frame's planes are the mapped buffer's, the map held as long as
// any reference to the frame lives. Where a plane's rows are not a whole
// number of pixels apart (RGB at GStreamer's four-byte strides, say), the
// library cannot transfer it in place: the picture goes through a frame of
// its own instead (copied in, or out once written).
// Thread-safety: a HostFrame is used by one thread at a time; the frame it
// gives may be let go on any thread.
#pragma once

#include <gst/video/video.h>

#include "host/AvDataVideo.h"
#include "host/RefCount.h"

namespace Talvek::Gst {

class HostFrame {
public:
    // Maps `buffer` (read, or write for an output) as a picture of `info`;
    // throws Talvek::Exception when it cannot be mapped or its format is not
    // the library's.
    HostFrame(GstBuffer* buffer, const GstVideoInfo& info, bool output);
    ~HostFrame();
    HostFrame(const HostFrame&) = delete;
    HostFrame& operator=(const HostFrame&) = delete;

    const SP<Proc::AvDataVideo>& Frame() const { return m_frame; }
    // Once the library is done with the frame: an output's copy written into
    // the buffer, and the buffer unmapped. Throws Talvek::Exception when the
    // library still holds the frame.
    void Finish();
    // Whether the picture went through a frame of its own.
    bool Copied() const { return m_copy; }

private:
    SP<Proc::AvDataVideo> m_frame;
    struct Mapping;
    Mapping* m_mapping = nullptr; // shared with the frame's buffers; freed by the last of them
    bool m_output;
    bool m_copy = false;
};

} // namespace Talvek::Gst

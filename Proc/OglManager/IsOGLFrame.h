// Whether a host video object is a GPU-resident DataVideoOGL.
// Thread-safety: any thread.
#pragma once

#include "host/DataVideo.h"

namespace Talvek::Proc {

// False for a null pointer.
TALVEK_API bool IsOGLFrame(const SP<IDataVideo>& video);
TALVEK_API bool IsOGLFrame(const SP<const IDataVideo>& video);

} // namespace Talvek::Proc

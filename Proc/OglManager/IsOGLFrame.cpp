/*
 * A dynamic_cast on the raw pointer decides, so an object of a class derived from DataVideoOGL
 * passes as well.
 */
#include "Proc/OglManager/IsOGLFrame.h"

#include "Proc/OglManager/DataVideoOGL.h"

namespace Talvek::Proc {

bool IsOGLFrame(const SP<IDataVideo>& video)
{
    return dynamic_cast<const Ogl::DataVideoOGL*>(video.get()) != nullptr;
}

bool IsOGLFrame(const SP<const IDataVideo>& video)
{
    return dynamic_cast<const Ogl::DataVideoOGL*>(video.get()) != nullptr;
}

} // namespace Talvek::Proc

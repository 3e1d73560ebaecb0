// The host pipeline's media interfaces: IData, IDataMedia and IDataVideo.
// Thread-safety: an object is used by one thread at a time; references may be
// taken and dropped from any thread.
#pragma once

#include <cstdint>

#include "host/Plane.h"
#include "host/PixFmt.h"
#include "host/RefCount.h"

struct AVFrame;

namespace Talvek {

namespace Conf {

struct FrameInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t aspectNum = 1;
    int32_t aspectDen = 1;

    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

} // namespace Conf

enum class CloneMode : int32_t {
    Reference = 0,
    Shallow = 1,
    Copy = 2, // a copy of the pixels
};

enum class InterlaceMode : int32_t {
    Progressive = 0,
    TopFieldFirst = 1,
    BottomFieldFirst = 2,
};

namespace Proc {

enum class MediaType : int32_t {
    Unknown = 0,
    Video = 1,
    Audio = 2,
};

class TALVEK_API IData : public IRefCountable {
public:
    virtual long long GetDuration() const = 0;
    virtual void SetDuration(long long duration) = 0;
    virtual long long GetTimeStamp() const = 0;
    virtual void SetTimeStamp(long long timeStamp) = 0;
};

class TALVEK_API IDataMedia : public IData {
public:
    virtual void CutFromBegin(long long duration) = 0;
    virtual void CutFromCenter(long long start, long long duration) = 0;
    virtual void CutFromEnd(long long duration) = 0;
    virtual MediaType GetType() const = 0;
};

class TALVEK_API IDataVideo : public IDataMedia {
public:
    enum class ExtraPlane : int32_t {
        Depth = 0,
        Mask = 1,
    };

    virtual Conf::FrameInfo GetFrameInfo() const = 0;
    virtual VSize GetAlignedWidth() const = 0;
    virtual VSize GetAlignedHeight() const = 0;
    virtual PixFmt GetPixelFormat() const = 0;
    virtual InterlaceMode GetInterlaceMode() const = 0;
    virtual void SetInterlaceMode(InterlaceMode mode) = 0;
    virtual AVFrame* GetFrame() = 0;
    virtual const AVFrame* GetFrame() const = 0;
    virtual void SetPixelAspect(int num, int den) = 0;
    virtual Plane GetPlane(uint8_t index) = 0;
    virtual PlaneConst GetPlaneConst(uint8_t index) const = 0;
    virtual PlaneConst GetExtraPlaneConst(ExtraPlane plane) const = 0;
    virtual void SetExtraPlaneConst(ExtraPlane plane, const PlaneConst& data) = 0;
    virtual SP<IDataVideo> GetUnusedCopy() const = 0;
    virtual SP<IDataVideo> Clone(CloneMode mode) const = 0;
    // Crops the picture in place to the rectangle (x, y, width, height).
    virtual void Subframe(VSize x, VSize y, VSize width, VSize height) = 0;
    // Grows the picture in place by the given rows and columns, filled with
    // colour (four bytes: r, g, b, a).
    virtual void PicturePad(VSize top, VSize bottom, VSize left, VSize right, const uint8_t* colour) = 0;
};

// Number of planes of the frame's pixel format (0 for an unknown format).
TALVEK_API int GetPlanesCount(const IDataVideo& video);

} // namespace Proc
} // namespace Talvek

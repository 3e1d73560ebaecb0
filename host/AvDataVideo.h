// The host video frame: an IDataVideo whose pixels live in an AVFrame in host
// memory. Tests, tools and users create frames to upload with it.
// Thread-safety: as IDataVideo.
#pragma once

#include <map>

#include "host/ColourDescription.h"
#include "host/DataVideo.h"

namespace Talvek::Proc {

class TALVEK_API AvDataVideo final : public RefCounted<IDataVideo> {
public:
    struct Options {
        // Row alignment in bytes; rows are padded up to a multiple of it.
        int rowAlignment = 32;
        // Present planes bottom-up: GetPlane returns the last row with a negative stride.
        bool bottomUp = false;
    };

    // Allocates a frame; throws Talvek::Exception for an unknown format or a bad size.
    static SP<AvDataVideo> Create(PixFmt format, int width, int height, Options options);
    static SP<AvDataVideo> Create(PixFmt format, int width, int height) { return Create(format, width, height, Options{}); }
    // A frame over another AVFrame's buffers (a decoder's, say): takes a new
    // reference to them, copies no pixel. Throws Talvek::Exception for a null
    // frame, a format outside the table, a bad size or a frame without buffers.
    static SP<AvDataVideo> Wrap(const AVFrame* frame);
    ~AvDataVideo() override;

    long long GetDuration() const override { return m_duration; }
    void SetDuration(long long duration) override { m_duration = duration; }
    long long GetTimeStamp() const override { return m_timeStamp; }
    void SetTimeStamp(long long timeStamp) override { m_timeStamp = timeStamp; }
    void CutFromBegin(long long duration) override;
    void CutFromCenter(long long start, long long duration) override;
    void CutFromEnd(long long duration) override;
    MediaType GetType() const override { return MediaType::Video; }

    Conf::FrameInfo GetFrameInfo() const override;
    VSize GetAlignedWidth() const override;
    VSize GetAlignedHeight() const override;
    PixFmt GetPixelFormat() const override { return m_format; }
    InterlaceMode GetInterlaceMode() const override { return m_interlace; }
    void SetInterlaceMode(InterlaceMode mode) override { m_interlace = mode; }
    AVFrame* GetFrame() override { return m_frame; }
    const AVFrame* GetFrame() const override { return m_frame; }
    void SetPixelAspect(int num, int den) override;
    Plane GetPlane(uint8_t index) override;
    PlaneConst GetPlaneConst(uint8_t index) const override;
    PlaneConst GetExtraPlaneConst(ExtraPlane plane) const override;
    void SetExtraPlaneConst(ExtraPlane plane, const PlaneConst& data) override;
    SP<IDataVideo> GetUnusedCopy() const override;
    SP<IDataVideo> Clone(CloneMode mode) const override;
    void Subframe(VSize x, VSize y, VSize width, VSize height) override;
    // colour: R, G, B, A bytes. Throws std::logic_error for a null colour or a
    // padded size beyond what can be allocated, with the frame unchanged.
    void PicturePad(VSize top, VSize bottom, VSize left, VSize right, const uint8_t* colour) override;

    // The AVFrame's colour fields as a description (untagged: BT.601, limited, centred chroma).
    ColourDescription GetColourDescription() const;
    // Writes the AVFrame's colour fields.
    void SetColourDescription(const ColourDescription& description);

    // Bytes of one plane row that carry samples (without the alignment padding).
    int GetPlaneRowBytes(uint8_t index) const;

private:
    AvDataVideo(PixFmt format, AVFrame* frame, Options options);
    Plane PlaneView(uint8_t index) const;
    void CopyMetaTo(AvDataVideo& other) const;

    PixFmt m_format;
    AVFrame* m_frame;
    Options m_options;
    long long m_duration = 0;
    long long m_timeStamp = 0;
    InterlaceMode m_interlace = InterlaceMode::Progressive;
    std::map<ExtraPlane, PlaneConst> m_extraPlanes;
};

} // namespace Talvek::Proc

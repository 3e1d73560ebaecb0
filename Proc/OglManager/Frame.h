// A video frame on the GPU: one texture per plane, in one of the host's pixel
// formats. Every format-dependent step (the drawing program, allocation,
// upload, download) goes through one table of actions. Frame textures come
// from a process-wide pool and go back to it, so reallocating at a geometry
// seen before creates no GL texture.
// Thread-safety: Create, the constructor and the reference counting may be
// used on any thread; when the last reference to a frame holding textures goes
// on another thread, its destruction is posted to the worker. Everything else
// belongs to the worker thread, with the context current.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Proc/OglManager/Orientation.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "Proc/OglManager/ShaderIds.h"
#include "Proc/OglManager/Texture.h"
#include "host/Color.h"
#include "host/ColourDescription.h"
#include "host/DataVideo.h"
#include "host/PixFmt.h"
#include "host/RefCount.h"

namespace Talvek::Ogl {

class Mesh;
class ShaderStorage;

class TALVEK_API Frame : public IRefCountable {
public:
    // What the table keeps per pixel format.
    struct TALVEK_API Action {
        using AllocateFunction = void (*)(Frame&, const Conf::FrameInfo&, PixFmt);
        using UploadFunction = void (*)(Frame&, const SP<Proc::IDataVideo>&, const ShaderStorage&, PixFmt);
        using DownloadFunction = void (*)(const Frame&, const SP<Proc::IDataVideo>&, const ShaderStorage&, PixFmt);

        PixelFormatShader shader;
        AllocateFunction allocate;
        UploadFunction upload;
        DownloadFunction download;

        // One row per supported format, in ascending order of the format.
        static const std::map<PixFmt, Action>& g_actions;

        // Builds the rows, and lists their formats in GetSupportedPxlFmt().
        static std::map<PixFmt, Action> Initialize();
        // Throws std::logic_error "Unsupported frame type passed" for a format outside the table.
        static const Action& GetAction(PixFmt format);

        template <PixFmt T>
        static void Allocate_RGB(Frame& frame, const Conf::FrameInfo& info, PixFmt format);
        static void Allocate_YUV(Frame& frame, const Conf::FrameInfo& info, PixFmt format);
        static void Allocate_NV(Frame& frame, const Conf::FrameInfo& info, PixFmt format);
        // Any layout of the table, each plane as PlaneTextureOf holds it: the formats of more than 8 bits.
        static void Allocate_Layout(Frame& frame, const Conf::FrameInfo& info, PixFmt format);
        static void Upload_Layout(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                  PixFmt format);
        static void Download_Layout(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                    PixFmt format);

        static void Upload_RGB(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt format);
        static void Upload_YUV(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt format);
        static void Upload_NV(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt format);
        static void Download_RGB(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                 PixFmt format);
        static void Download_YUV(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                 PixFmt format);
        static void Download_NV(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                PixFmt format);
    };

    // An empty frame held by one SP; no GL call.
    static SP<Frame> Create();
    // A new frame allocated in the format and geometry (textures not filled).
    static SP<Frame> CreateIntermediate(PixFmt format, const Conf::FrameInfo& info);

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() override;

    uint32_t AddRef() const override;
    uint32_t GetRefCount() const override;
    uint32_t Release() const override;

    // A new frame of this one's format and geometry. Throws std::logic_error
    // "It is impossible to allocate a new frame from an invalid one" unless IsValid().
    SP<Frame> AllocateIntermediate() const;
    // Reallocates unless the format and all four info fields are the same
    // (and the textures belong to the running context).
    void Allocate(PixFmt format, const Conf::FrameInfo& info);
    bool Compatible(PixFmt format, const Conf::FrameInfo& info) const;
    // Gives every texture back to the pool; the frame is empty afterwards.
    void Reset();
    bool IsValid() const;

    // The host frame's pixels into this frame, reallocating it when the format
    // or the info differ; a null host frame empties it. A host frame that says
    // its colour (Proc::AvDataVideo) gives the frame its description.
    void Upload(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage);
    // The same; the frame also keeps the planes of `keepPacked` (bit p for
    // plane p) four bytes to an RGBA8 texel, from the same copy of the host's
    // bytes, where the plane and its host rows are whole groups of four: the
    // luma and a semi-planar chroma of 4:2:0 YUV, and any one-byte plane of
    // planar YUV. The conversions drawn in blocks and the resize
    // (ConversionPlan::PackedPlanes) read them instead of the planes, until
    // the frame's textures are handed out (GetTexture) or replaced.
    void Upload(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, uint8_t keepPacked);
    // This frame's pixels into a host frame of the same format and size (and
    // its colour description, into a host frame that keeps one).
    void Download(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage) const;
    // How a read-back reaches the host frame.
    enum class ReadBack {
        // The storage's strategy: through a pixel-pack buffer where the
        // driver's probe allows one.
        Storage,
        // Straight into the host frame's memory: one copy and one buffer
        // allocation fewer per plane, for callers that wait for the pixels at
        // once (a pack buffer that is mapped right away hides no latency).
        Direct,
    };
    void Download(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, ReadBack route) const;
    // This frame converted to the host frame's format and the colour given,
    // straight into the host frame: the same bytes (and description) as
    // ConvertTo(storage, format, colour) then Download, by a cheaper route.
    // Planes the conversion keeps are read from this frame's own textures;
    // planes of one- or two-byte pixels are drawn four bytes to a texel where
    // their width and the host rows allow. For pipelines that convert a frame
    // only to read it back.
    void DownloadConverted(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                           const Proc::ColourDescription& colour) const;
    // DownloadConverted in two steps, so that a pipeline can have the GPU draw
    // its next picture while the worker reads this one back: the conversion
    // drawn into textures of its own (planes this frame keeps, and chroma that
    // only moves between planes, are read at once), read back by Finish. The
    // frame may change or go meanwhile; the host frame is held until then.
    class TALVEK_API PendingDownload {
    public:
        // The textures go back to the pool, read or not; on the worker when
        // the last reference goes on another thread.
        ~PendingDownload();
        PendingDownload(const PendingDownload&) = delete;
        PendingDownload& operator=(const PendingDownload&) = delete;
        // The rest of the pixels (and the description) into the host frame.
        // Worker thread; std::logic_error when called a second time, or
        // when the context it drew in has stopped since.
        void Finish(const ShaderStorage& storage);

    private:
        friend class Frame;
        PendingDownload() = default;
        struct Read {
            Texture* texture;
            Proc::Plane host;
            unsigned int bytesPerPixel;
            // Rows of `texture` alone, from firstRow, `texels` wide (RGBA8:
            // a one-byte plane four samples to a texel); -1 for all of it.
            int firstRow = -1;
            int texels = 0;
            int rows = 0;
        };
        std::vector<Read> m_reads;
        std::vector<Texture*> m_textures; // from the pool, owned
        SP<Frame> m_whole;                // the planes drawn one pixel to a texel
        SP<Frame> m_lit;                  // the light worked first: kept until the draws that read it are read
        SP<Proc::IDataVideo> m_data;
        Proc::ColourDescription m_colour;
        bool m_finished = false;
        // A GL fence after the draws (a GLsync, null when there is nothing
        // left to read): Finish waits for these draws alone, not for the
        // frames drawn since.
        void* m_drawn = nullptr;
        uint64_t m_drawnIn = 0; // the context's generation (the fence is not another context's to delete)
        void Drawn();
        void DeleteDrawn() noexcept;
    };
    std::unique_ptr<PendingDownload> BeginDownloadConverted(const SP<Proc::IDataVideo>& data,
                                                            const ShaderStorage& storage,
                                                            const Proc::ColourDescription& colour) const;
    // The same with the curve that brings HDR into SDR where the transfer
    // does, and dithering (or rounding, without) where the levels drop.
    std::unique_ptr<PendingDownload> BeginDownloadConverted(const SP<Proc::IDataVideo>& data,
                                                            const ShaderStorage& storage,
                                                            const Proc::ColourDescription& colour,
                                                            Proc::ToneCurve tone, bool dither) const;

    // Conversions render on the GPU into a new frame from the pool, or return
    // this frame (one more reference) when it has the layout already.
    SP<Frame> ConvertToRGBA(const ShaderStorage& storage);
    // The picture composed over black.
    SP<Frame> ConvertToRGB24(const ShaderStorage& storage);
    // To a planar YUV format (std::logic_error for another), from a packed RGB
    // frame; a frame that is not packed RGB is returned as it is. An alpha
    // plane is filled opaque: the colour planes hold the picture over black.
    SP<Frame> ConvertToYUV(const ShaderStorage& storage, PixFmt format);
    // Every layout goes through RGBA; U in the first channel, V in the second.
    SP<Frame> ConvertToNV12(const ShaderStorage& storage);
    // The frame in any format of the table and colour description, by the
    // shortest route, into a new frame from the pool (or this frame when it
    // already is that): a repack when only the plane layout differs (NV12 and
    // planar YUV, alpha dropped or made opaque, RGB channel orders),
    // bit-exact; a chroma resample when only the subsampling differs (a
    // coarser plane is the area mean of what it stands for, padded at the far
    // edge by repeating the last column and row; a finer one interpolated at
    // the positions the siting says); the colour matrices only where the
    // family (RGB or YUV), the matrix or the range changes. Alpha is carried,
    // never composed. The result carries `colour` (its siting is the input's
    // where the chroma was copied, centred where it was made anew).
    SP<Frame> ConvertTo(const ShaderStorage& storage, PixFmt format, const Proc::ColourDescription& colour);
    // With the curve where HDR goes into SDR, and dithering or rounding where the levels drop.
    SP<Frame> ConvertTo(const ShaderStorage& storage, PixFmt format, const Proc::ColourDescription& colour,
                        Proc::ToneCurve tone, bool dither);
    // The same, keeping this frame's colour description.
    SP<Frame> ConvertTo(const ShaderStorage& storage, PixFmt format) { return ConvertTo(storage, format, m_colour); }

    // The frame resampled to width x height (1 to the driver's maximum) with
    // the filter, into a new frame of the same format (or this frame at its
    // own size): each plane at its own size, in its own layout, in two
    // separable passes; shrinking widens the filter so nothing aliases.
    // linearLight (packed RGB only): resampled between decoding and encoding
    // the sRGB transfer. std::logic_error for a bad size, an unknown filter,
    // or linear light on YUV.
    SP<Frame> Resize(const ShaderStorage& storage, int width, int height, ScaleFilter filter, bool linearLight = false);
    // The same into `target`, (re)allocated in this frame's format at its own size when it is not.
    void ResizeInto(const ShaderStorage& storage, Frame& target, ScaleFilter filter, bool linearLight = false);
    // Which axes a resize reverses on the way.
    struct Mirror {
        bool horizontal = false;
        bool vertical = false;
        auto operator<=>(const Mirror&) const = default;
    };
    // The same, mirrored: exactly what mirroring this frame first and resizing
    // after gives, in the passes of the resize alone (a plane that keeps its
    // size is drawn mirrored rather than copied).
    void ResizeInto(const ShaderStorage& storage, Frame& target, ScaleFilter filter, const Mirror& mirror,
                    bool linearLight = false);
    // This frame resized to `data`'s size, in its own format and colour, and
    // read into `data`, begun: the bytes of ResizeInto a frame of that size
    // read back with BeginDownloadConverted, without that frame. One-byte
    // planes that change size both ways, rows of whole texels in `data`, are
    // read straight from where the passes drew them, and not before Finish,
    // so the worker goes on while they are drawn. Worker thread;
    // std::logic_error as those two, and for `data` in another format.
    std::unique_ptr<PendingDownload> BeginDownloadResized(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                                          ScaleFilter filter, const Mirror& mirror);

    // What the pixels' numbers mean: BT.601, limited range, centred chroma
    // unless an upload of a host frame that says otherwise, a conversion or
    // the host set it.
    const Proc::ColourDescription& GetColour() const { return m_colour; }
    void SetColour(const Proc::ColourDescription& colour) { m_colour = colour; }

    // Draws with the layout's program into the bound framebuffer.
    void Draw(const Mesh& mesh, const ShaderStorage& storage) const;
    // RGBA frames only (else Exception "Frame::Draw supports RGBA only. Current
    // format is N"): target = source x extAlpha + target x (1 - extAlpha), the
    // target's alpha unchanged.
    void Draw(const Mesh& mesh, const ShaderStorage& storage, float extAlpha) const;
    // Draws premultiplied RGBA over a cleared target when the layout has alpha,
    // as it is otherwise; a negative mirror entry flips that axis.
    void DrawPremultiplied(const ShaderStorage& storage, const int (&mirror)[2]) const;

    // This frame mirrored into `target`, (re)allocated in this frame's format
    // and size when it is not: every byte of every plane (alpha too) lands
    // where the mirror puts it, as each output pixel samples one texel's centre.
    // std::logic_error for an empty frame or this frame as the target.
    void MirrorInto(const ShaderStorage& storage, Frame& target, const Mirror& mirror) const;
    // This frame turned or mirrored into `target`, (re)allocated in
    // OrientedFormat(its format, orientation) at the turned size when it is
    // not: every sample of every plane lands where the orientation puts it
    // (each output sample reads one texel's centre), the chroma turning with
    // the picture. A layout whose turn the library does not hold (4:1:1, 4:2:2
    // with alpha) is converted to 4:4:4 first. The colour stays; so does the
    // chroma siting's tag. std::logic_error for an empty frame or this frame
    // as the target.
    void OrientInto(const ShaderStorage& storage, Frame& target, Orientation orientation);
    // This frame, two fields woven, made progressive into `target`
    // ((re)allocated in this frame's format and size when it is not): the
    // rows of the field kept (the top one, even rows, when `keepTop`) as they
    // are; those of the other made anew from the kept rows around them and
    // from the missing field of `previous` and `next` (the frames before and
    // after: this one at a stream's ends), edge- and motion-adaptive, every
    // plane alike. The field made lies between `previous`'s and this
    // frame's in time when it is the later field of the frame, else between
    // this frame's and `next`'s. Worker thread; needs GL_EXT_gpu_shader4;
    // std::logic_error for an empty frame, neighbours of another format or
    // size, or this frame as the target.
    void DeinterlaceInto(const ShaderStorage& storage, Frame& target, const Frame& previous, const Frame& next,
                         bool keepTop, bool topFieldFirst) const;
    // This frame over an opaque background into `target`, (re)allocated as
    // RGBA of this frame's size when it is not: source over, with the
    // picture's own alpha times `opacity`, in this frame's colour converted to
    // RGB; the background's alpha stays. std::logic_error for an opacity
    // outside [0, 1], an empty frame or this frame as the target.
    void ComposeInto(const ShaderStorage& storage, Frame& target, const Proc::Color& background, float opacity);

    // Null when the plane does not exist.
    Texture* GetTexture(unsigned int plane) const;
    Texture* GetFirstTexture() const;
    // Binds plane i on unit firstUnit + i; returns the number of planes.
    unsigned int UseTextures(unsigned int firstUnit) const;

    PixFmt GetPixelFormat() const { return m_pixelFormat; }
    const Conf::FrameInfo& GetFrameInfo() const { return m_info; }
    std::size_t GetPlaneCount() const { return m_textures.size(); }

private:
    // The first step of every allocation: textures back to the pool, frame empty.
    void GiveBackTextures() noexcept;
    // Textures of a context that has stopped: their names may now stand for
    // another context's objects, so they are never used, only abandoned.
    bool HoldsStaleTextures() const;
    void RequireLiveTextures(const char* operation) const;
    void TakePlane(unsigned int width, unsigned int height, int format, int internalFormat, int type = 0);
    void Adopt(PixFmt format, const Conf::FrameInfo& info);
    // The frame drawn by its layout's program, planes on units 0, 1, ...
    void DrawWithOwnProgram(const Mesh& mesh, const ShaderStorage& storage, const Action& action) const;

    mutable std::atomic<uint32_t> m_refCount{0};
    PixFmt m_pixelFormat = PixFmt::None;
    Conf::FrameInfo m_info{0, 0, 0, 0};
    std::vector<Texture*> m_textures;
    // Planes 0 to 2 four bytes to a texel (Upload with keepPacked), current
    // while no one else could have drawn into the planes.
    Texture* m_packed[3] = {nullptr, nullptr, nullptr};
    // Atomic: GetTexture, which clears it, may be called on any thread.
    mutable std::atomic<bool> m_packedCurrent{false};
    // The plane's packed copy while it is current, or null.
    Texture* PackedPlane(unsigned int plane) const
    {
        return m_packedCurrent.load(std::memory_order_relaxed) && plane < 3 ? m_packed[plane] : nullptr;
    }
    Proc::ColourDescription m_colour;
};

// The GL pixel-data format of a packed layout.
template <PixFmt T>
int Channals();
template <> TALVEK_API int Channals<PixFmt::RGBA>();
template <> TALVEK_API int Channals<PixFmt::BGRA>();
template <> TALVEK_API int Channals<PixFmt::ARGB>();
template <> TALVEK_API int Channals<PixFmt::ABGR>();
template <> TALVEK_API int Channals<PixFmt::RGB24>();
template <> TALVEK_API int Channals<PixFmt::BGR24>();

// The formats of the table, ascending.
TALVEK_API const std::vector<PixFmt>& GetSupportedPxlFmt();
// The formats frames also hold, beside those: of more than 8 bits a sample, and grey.
TALVEK_API const std::vector<PixFmt>& GetAddedPxlFmt();

namespace Private {
// Deletes every pooled frame texture; the worker calls it at its stop, with the context current.
TALVEK_API void DestroyFramePool();
} // namespace Private

} // namespace Talvek::Ogl

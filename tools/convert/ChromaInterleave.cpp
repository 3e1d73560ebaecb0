/*
 * Builds an NV12 frame from three-plane 4:2:0 input by writing a new chroma plane and borrowing
 * the luma. Chroma buffers come from a pool that is kept between calls and replaced when the plane
 * size changes. The frame holds references to the buffers behind both planes, so it can outlive
 * the input.
 */
#include "convert/ChromaInterleave.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "convert/ToolError.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace Talvek::Tool {

namespace {

void InterleaveRow(const uint8_t* u, const uint8_t* v, uint8_t* uv, int width)
{
    if constexpr (std::endian::native == std::endian::little) {
        // Two bytes at a time: a form the compiler vectorises.
        for (int x = 0; x < width; ++x) {
            // U sits in the low byte, which little-endian memory puts first: 0x12 and 0x34 give
            // 0x3412, stored as 12 34.
            const uint16_t pair = static_cast<uint16_t>(u[x] | (v[x] << 8));
            std::memcpy(uv + 2 * x, &pair, 2);
        }
    } else {
        for (int x = 0; x < width; ++x) {
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
        }
    }
}

} // namespace

ChromaInterleave::~ChromaInterleave()
{
    av_buffer_pool_uninit(&m_pool);
}

FramePtr ChromaInterleave::Interleave(const AVFrame& in)
{
    const auto require = [](bool ok) {
        if (!ok)
            throw ToolError("out of memory interleaving a picture's chroma");
    };
    // Odd sizes round up, and rows are padded to a multiple of 64 bytes: a 5x3 picture has 3x2
    // chroma pairs, 6 bytes a row, a stride of 64 and 128 bytes in all.
    const int w = (in.width + 1) / 2, h = (in.height + 1) / 2;
    const int stride = (2 * w + 63) & ~63;
    if (!m_pool || m_size != stride * h) {
        // Buffers still held by earlier frames stay valid; the old pool is freed when the last of
        // them returns.
        av_buffer_pool_uninit(&m_pool);
        m_size = stride * h;
        m_pool = av_buffer_pool_init(static_cast<std::size_t>(m_size), nullptr);
        require(m_pool != nullptr);
    }
    FramePtr out(av_frame_alloc());
    require(out != nullptr);
    require((out->buf[0] = av_buffer_pool_get(m_pool)) != nullptr);
    // The luma plane stays in the picture's buffers: the new frame holds them too.
    for (int i = 0; i + 1 < AV_NUM_DATA_POINTERS && in.buf[i]; ++i)
        require((out->buf[i + 1] = av_buffer_ref(in.buf[i])) != nullptr);
    require(av_frame_copy_props(out.get(), &in) >= 0);
    out->format = AV_PIX_FMT_NV12;
    out->width = in.width;
    out->height = in.height;
    out->data[0] = in.data[0];
    out->linesize[0] = in.linesize[0];
    out->data[1] = out->buf[0]->data;
    out->linesize[1] = stride;
    for (int y = 0; y < h; ++y)
        InterleaveRow(in.data[1] + std::ptrdiff_t{y} * in.linesize[1], in.data[2] + std::ptrdiff_t{y} * in.linesize[2],
                      out->data[1] + std::ptrdiff_t{y} * stride, w);
    return out;
}

} // namespace Talvek::Tool

// Views of one plane of a host video frame, copied by value.
// Thread-safety: plain values; the pixels belong to the frame's user.
#pragma once

#include <cstdint>
#include <type_traits>

namespace Talvek::Proc {

namespace Details {

template <bool IsConst>
class PlaneTemplate {
public:
    using Pointer = std::conditional_t<IsConst, const uint8_t*, uint8_t*>;

    PlaneTemplate() = default;
    PlaneTemplate(Pointer data, int64_t stride, int64_t rows)
        : m_data(data)
        , m_stride(stride)
        , m_rows(rows)
    {
    }
    // A writable plane converts to a read-only one.
    template <bool Other>
        requires(IsConst && !Other)
    PlaneTemplate(const PlaneTemplate<Other>& o)
        : PlaneTemplate(o.GetData(), o.GetStride(), o.GetRows())
    {
    }

    Pointer GetData() const { return m_data; }
    // Bytes from one row to the next; negative when rows run bottom-up from GetData().
    int64_t GetStride() const { return m_stride; }
    int64_t GetRows() const { return m_rows; }

    // The same rows with a positive stride, starting from the lowest-addressed row.
    PlaneTemplate MakeRevert() const
    {
        if (m_stride >= 0 || m_rows == 0)
            return *this;
        return PlaneTemplate(m_data + (m_rows - 1) * m_stride, -m_stride, m_rows);
    }

private:
    Pointer m_data = nullptr;
    int64_t m_stride = 0;
    int64_t m_rows = 0;
};

} // namespace Details

using PlaneConst = Details::PlaneTemplate<true>;
using Plane = Details::PlaneTemplate<false>;

} // namespace Talvek::Proc

// A rectangle texture whose storage is shared with another graphics API. The
// host renders into it through a temporary framebuffer and draws it onto the
// current render target. The GL texture of an object made on the worker thread
// is destroyed on that thread: when the last reference goes elsewhere, the
// deletion is posted to the worker as a task.
// Thread-safety: reference counting on any thread; BindFrameBuffer and Draw on
// a thread whose current context owns the texture.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "Proc/OglManager/Mesh.h"
#include "host/RefCount.h"

namespace Talvek::Ogl {

class ShaderStorage;

class TALVEK_API InteropTexture : public IRefCountable {
public:
    // GL_TEXTURE_RECTANGLE: texture coordinates in texels.
    static constexpr unsigned int s_target = 0x84F5;

    InteropTexture(unsigned long width, unsigned long height);
    // A descendant deletes its texture and sets `m_texture` to 0 first; one
    // that does not ends the process, with the reason logged.
    ~InteropTexture() override;
    InteropTexture(const InteropTexture&) = delete;
    InteropTexture& operator=(const InteropTexture&) = delete;

    uint32_t AddRef() const override;
    uint32_t GetRefCount() const override;
    // At 0: an object made on the worker thread and released elsewhere is
    // destroyed by a task on the worker; any other is destroyed at once. When
    // the worker is not running, that is at once too, and its texture (of the
    // stopped worker's context) is abandoned, not deleted.
    uint32_t Release() const override;

    // Calls render with the texture as the colour target of a temporary
    // framebuffer and the viewport at the texture's size (left so afterwards),
    // then flushes; the previous framebuffer is bound again however it ends.
    // Throws Exception "Failed to create OpenGL framebuffer", std::logic_error
    // without a current context.
    virtual void BindFrameBuffer(const std::function<void()>& render) const;
    // The whole texture over the whole viewport with the "DrawRectangleTexture"
    // program; a negative flip entry mirrors that axis.
    virtual void Draw(const ShaderStorage& storage, const std::array<int, 2>& flip) const;

    // The quad Draw uploads: texel (0, 0) at clip (-sx, -sy), (w, h) at (sx, sy).
    static PackedMesh MakeDrawQuad(unsigned long width, unsigned long height, const std::array<int, 2>& flip);

    unsigned int GetName() const { return m_texture; }
    unsigned long GetWidth() const { return m_width; }
    unsigned long GetHeight() const { return m_height; }
    bool IsCreatedOnOglThread() const { return m_createdOnOglThread; }

protected:
    // Set by descendants; 0 when there is none.
    unsigned int m_texture = 0;
    // Set when the object is destroyed off the worker after the worker stopped:
    // its context is gone, and its GL objects must not be touched.
    bool ContextAbandoned() const { return m_abandoned; }

private:
    mutable std::atomic<uint32_t> m_refCount{0};
    unsigned long m_width;
    unsigned long m_height;
    bool m_createdOnOglThread;
    mutable bool m_abandoned = false;
};

} // namespace Talvek::Ogl

// Vertex data drawn with a linked program: the textured quad of full-frame
// passes, indexed 3D meshes, and growable 2D point lists (plain and coloured)
// for lines, strips and fans. Each stream lives in a GPU buffer bound to an
// attribute found by its fixed name ("vbo_xy_uv", "vbo_xyz", "vbo_norm",
// "vbo_uv", "vbo_xy", "vbo_color"); a program without the attribute simply
// draws without that stream.
// GPU operations: worker thread only, with the context current. The CPU-side
// builders (PackedMesh, MakeQuad, MakeQuadIdx) run anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "Proc/OglManager/GLBuffer.h"
#include "Proc/OglManager/PackedMesh3d.h"

namespace Talvek::Ogl {

class ShaderProgram;

// GL primitive modes, handed unchanged to the array draw call.
enum class GLPrimitive : unsigned int {
    Points = 0,
    Lines = 1,
    LineLoop = 2,
    LineStrip = 3,
    Triangles = 4,
    TriangleStrip = 5,
    TriangleFan = 6,
};

// An attribute-slot hint that GetAttributeLocation accepts and ignores.
enum class UserBufferLocation : int {
    Any = -1,
};

// The program's location of the named attribute (-1 when absent); the hint is ignored.
TALVEK_API int GetAttributeLocation(ShaderProgram& program, const char* name,
                                    UserBufferLocation hint = UserBufferLocation::Any);

// CPU-side quad data: indices, and four floats per vertex (u, v, x, y).
struct TALVEK_API PackedMesh {
    std::vector<uint32_t> indices;
    std::vector<float> vertices;
};

// Appends one quad: (s0,t0,x0,y0), (s1,t0,x1,y0), (s1,t1,x1,y1), (s0,t1,x0,y1).
template <class T>
void MakeQuad(T s0, T t0, T x0, T y0, T s1, T t1, T x1, T y1, std::vector<T>& out)
{
    out.insert(out.end(), {s0, t0, x0, y0, s1, t0, x1, y0, s1, t1, x1, y1, s0, t1, x0, y1});
}

// Appends b, b+1, b+3, b+3, b+1, b+2 for b = nextVertex and advances it by 4.
template <class Counter, class Index>
void MakeQuadIdx(Counter& nextVertex, std::vector<Index>& out)
{
    const Index b = static_cast<Index>(nextVertex);
    out.insert(out.end(), {b, static_cast<Index>(b + 1), static_cast<Index>(b + 3), static_cast<Index>(b + 3),
                           static_cast<Index>(b + 1), static_cast<Index>(b + 2)});
    nextVertex += 4;
}

// The full-frame quad: texture (0,0)-(1,1) over clip space (-1,-1)-(1,1), v = 0 at y = -1.
TALVEK_API PackedMesh MakeFullFrameQuad();

// Index-drawn meshes: Activate() binds the index buffer, then Draw with the program in use.
class TALVEK_API Mesh {
public:
    Mesh() = default;
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;
    virtual ~Mesh() = default;
    virtual void Activate() const = 0;
    virtual void Draw(ShaderProgram& program) const = 0;
};

class TALVEK_API Quad final : public Mesh {
public:
    explicit Quad(GLUsage usage);
    Quad(const PackedMesh& mesh, GLUsage usage);

    void Activate() const override;
    // "vbo_xy_uv" from the vertex buffer; GL_TRIANGLES with 32-bit indices.
    void Draw(ShaderProgram& program) const override;

    const ArrayBuffer& VertexBuffer() const { return m_vertices; }
    uint32_t IndexCount() const { return m_indexCount; }

private:
    ElementBuffer m_indices;
    ArrayBuffer m_vertices;
    uint32_t m_indexCount = 0;
};

class TALVEK_API Mesh3d final : public Mesh {
public:
    Mesh3d() = default;
    Mesh3d(const PackedMesh3d& mesh, GLUsage usage);

    // Generates the buffers on the first call; every call refills all four.
    void Upload(const PackedMesh3d& mesh, GLUsage usage);
    void Activate() const override;
    // "vbo_xyz", "vbo_norm", "vbo_uv"; GL_TRIANGLES with 32-bit indices.
    void Draw(ShaderProgram& program) const override;

    uint32_t IndexCount() const { return m_indexCount; }

private:
    bool m_created = false;
    ElementBuffer m_indices;
    ArrayBuffer m_positions;
    ArrayBuffer m_texcoords;
    ArrayBuffer m_normals;
    uint32_t m_indexCount = 0;
};

// Array-drawn meshes: Reserve/AddPoint, Upload, then Draw with the program in use.
class TALVEK_API IMesh {
public:
    IMesh() = default;
    IMesh(const IMesh&) = delete;
    IMesh& operator=(const IMesh&) = delete;
    virtual ~IMesh() = default;
    virtual void Reserve(std::size_t n) = 0;
    virtual void Upload(GLUsage usage) = 0;
    virtual void Draw(GLPrimitive primitive, ShaderProgram& program) const = 0;
};

class TALVEK_API Mesh2d : public IMesh {
public:
    Mesh2d() = default;

    void AddPoint(const glm::vec2& p) { points.push_back(p); }
    // Empties the list and forgets the upload; the GPU buffer is not touched.
    void Reserve(std::size_t n) override;
    // An empty list uploads nothing and leaves the count at 0.
    void Upload(GLUsage usage) override;
    // "vbo_xy"; draws only after an upload of a non-empty list.
    void Draw(GLPrimitive primitive, ShaderProgram& program) const override;

    int32_t UploadedCount() const { return m_uploaded; }

    std::vector<glm::vec2> points;

protected:
    ArrayBuffer m_vertices;
    int32_t m_uploaded = 0;
};

class TALVEK_API ColoredMesh2d final : public Mesh2d {
public:
    ColoredMesh2d() = default;

    void AddPoint(const glm::vec2& p, const glm::vec4& color);
    void Reserve(std::size_t n) override;
    void Upload(GLUsage usage) override;
    // "vbo_color" and "vbo_xy"; draws nothing while the colour and point counts differ.
    void Draw(GLPrimitive primitive, ShaderProgram& program) const override;

    std::vector<glm::vec4> colors;

private:
    ArrayBuffer m_colors;
};

} // namespace Talvek::Ogl

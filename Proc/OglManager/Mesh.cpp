/*
 * Uploads CPU-side vertex lists into GL buffers and draws them with the caller's program. Quad and
 * Mesh3d draw by index and rely on Activate to bind their index buffer before Draw; the 2D lists
 * draw their points in order and need no Activate. In each Draw the streams are attached by local
 * BindUserBuffer objects, which live until the draw call has been made. The 2D meshes keep an
 * uploaded count apart from the list, and that count decides how much is drawn.
 */
#include "Proc/OglManager/Mesh.h"

#include <epoxy/gl.h>

#include "Proc/OglManager/Shader.h"
#include "Proc/OglManager/State.h"

namespace Talvek::Ogl {

namespace {

template <class T>
void ReserveExactly(std::vector<T>& list, std::size_t n)
{
    // A list that already has room for n keeps its storage, so refilling it allocates nothing;
    // otherwise a new vector reserved for n takes its place and the old storage is freed.
    list.clear();
    if (list.capacity() < n) {
        std::vector<T> fresh;
        fresh.reserve(n);
        list.swap(fresh);
    }
}

template <class T>
void Fill(const ArrayBuffer& buffer, const std::vector<T>& data, GLUsage usage)
{
    // GL wants bytes, not elements: three glm::vec2 points make 3 * 8 = 24.
    buffer.AllocateBuffer(data.data(), static_cast<int64_t>(data.size() * sizeof(T)), usage);
}

} // namespace

int GetAttributeLocation(ShaderProgram& program, const char* name, UserBufferLocation)
{
    return program.GetAttributeLocation(name);
}

PackedMesh MakeFullFrameQuad()
{
    PackedMesh mesh;
    mesh.indices.reserve(6);
    mesh.vertices.reserve(16);
    // Counting from 0 gives the indices 0, 1, 3, 3, 1, 2: two triangles that share the edge
    // between vertices 1 and 3.
    unsigned int next = 0;
    MakeQuadIdx(next, mesh.indices);
    MakeQuad(0.f, 0.f, -1.f, -1.f, 1.f, 1.f, 1.f, 1.f, mesh.vertices);
    return mesh;
}

Quad::Quad(GLUsage usage)
    : Quad(MakeFullFrameQuad(), usage)
{
}

Quad::Quad(const PackedMesh& mesh, GLUsage usage)
    : m_indexCount(static_cast<uint32_t>(mesh.indices.size()))
{
    m_indices.Generate();
    m_vertices.Generate();
    m_indices.AllocateBuffer(mesh.indices.data(), static_cast<int64_t>(mesh.indices.size() * sizeof(uint32_t)), usage);
    Fill(m_vertices, mesh.vertices, usage);
}

void Quad::Activate() const
{
    m_indices.Bind();
}

void Quad::Draw(ShaderProgram& program) const
{
    BindUserBuffer xyuv(m_vertices, 4, GetAttributeLocation(program, "vbo_xy_uv"));
    // With an index buffer bound, the null pointer means byte offset 0 in it, so this mesh's
    // Activate must be the latest to have bound one.
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(m_indexCount), GL_UNSIGNED_INT, nullptr);
}

Mesh3d::Mesh3d(const PackedMesh3d& mesh, GLUsage usage)
{
    Upload(mesh, usage);
}

void Mesh3d::Upload(const PackedMesh3d& mesh, GLUsage usage)
{
    // The flag is set after all four calls. If one throws, the next Upload runs them again, and
    // Generate leaves existing names alone.
    if (!m_created) {
        m_indices.Generate();
        m_positions.Generate();
        m_texcoords.Generate();
        m_normals.Generate();
        m_created = true;
    }
    m_indexCount = static_cast<uint32_t>(mesh.indices.size());
    m_indices.AllocateBuffer(mesh.indices.data(), static_cast<int64_t>(mesh.indices.size() * sizeof(uint32_t)), usage);
    Fill(m_positions, mesh.positions, usage);
    Fill(m_normals, mesh.normals, usage);
    Fill(m_texcoords, mesh.texcoords, usage);
}

void Mesh3d::Activate() const
{
    m_indices.Bind();
}

void Mesh3d::Draw(ShaderProgram& program) const
{
    BindUserBuffer xyz(m_positions, 3, GetAttributeLocation(program, "vbo_xyz"));
    BindUserBuffer norm(m_normals, 3, GetAttributeLocation(program, "vbo_norm"));
    BindUserBuffer uv(m_texcoords, 2, GetAttributeLocation(program, "vbo_uv"));
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(m_indexCount), GL_UNSIGNED_INT, nullptr);
}

void Mesh2d::Reserve(std::size_t n)
{
    // The old vertices are still in the GPU buffer; a zero count keeps Draw from showing them
    // before the next Upload.
    m_uploaded = 0;
    ReserveExactly(points, n);
}

void Mesh2d::Upload(GLUsage usage)
{
    if (points.empty()) {
        m_uploaded = 0;
        return;
    }
    if (!m_vertices.IsCreated())
        m_vertices.Generate();
    Fill(m_vertices, points, usage);
    m_uploaded = static_cast<int32_t>(points.size());
}

void Mesh2d::Draw(GLPrimitive primitive, ShaderProgram& program) const
{
    if (m_uploaded <= 0)
        return;
    BindUserBuffer xy(m_vertices, 2, GetAttributeLocation(program, "vbo_xy"));
    // The count comes from the last Upload, not from the list, so points added since then are not
    // drawn until uploaded.
    glDrawArrays(static_cast<GLenum>(primitive), 0, m_uploaded);
}

void ColoredMesh2d::AddPoint(const glm::vec2& p, const glm::vec4& color)
{
    // Both lists grow together, which Draw depends on. Calling AddPoint through a Mesh2d reference
    // adds a point without a colour.
    points.push_back(p);
    colors.push_back(color);
}

void ColoredMesh2d::Reserve(std::size_t n)
{
    Mesh2d::Reserve(n);
    ReserveExactly(colors, n);
}

void ColoredMesh2d::Upload(GLUsage usage)
{
    Mesh2d::Upload(usage);
    if (colors.empty())
        return;
    if (!m_colors.IsCreated())
        m_colors.Generate();
    Fill(m_colors, colors, usage);
}

void ColoredMesh2d::Draw(GLPrimitive primitive, ShaderProgram& program) const
{
    // The draw call reads m_uploaded entries from both streams, so each point needs its own
    // colour: 4 points with 3 colours draw nothing.
    if (m_uploaded <= 0 || colors.size() != points.size())
        return;
    BindUserBuffer color(m_colors, 4, GetAttributeLocation(program, "vbo_color"));
    BindUserBuffer xy(m_vertices, 2, GetAttributeLocation(program, "vbo_xy"));
    glDrawArrays(static_cast<GLenum>(primitive), 0, m_uploaded);
}

} // namespace Talvek::Ogl

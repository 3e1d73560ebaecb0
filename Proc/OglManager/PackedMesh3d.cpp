/*
 * Builds indexed triangle meshes in four parallel lists. AddQuad turns two opposite corners into
 * four points through AddPoint and two triangles through AddTriangle, which adds the indices and
 * normals. Points are shared between triangles but normals are not, so normals run parallel to
 * indices, and texcoords to positions. The replace functions rewrite the points or texture
 * coordinates of a quad already added and leave its triangles alone.
 */
#include "Proc/OglManager/PackedMesh3d.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include <glm/geometric.hpp>

#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

// The length of v is the divisor, so v must not be the zero vector.
glm::vec3 Unit(const glm::vec3& v)
{
    return v * (1.0f / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
}

std::array<glm::vec3, 4> Corners(const glm::vec3& p0, const glm::vec3& p1)
{
    return {glm::vec3(p0.x, p0.y, p0.z), glm::vec3(p1.x, p0.y, p1.z), glm::vec3(p1.x, p1.y, p1.z),
            glm::vec3(p0.x, p1.y, p0.z)};
}

std::array<glm::vec2, 4> Corners(const glm::vec2& uv0, const glm::vec2& uv1)
{
    return {glm::vec2(uv0.s, uv0.t), glm::vec2(uv1.s, uv0.t), glm::vec2(uv1.s, uv1.t), glm::vec2(uv0.s, uv1.t)};
}

template <class T>
void ReplaceFour(std::vector<T>& list, const std::array<T, 4>& corners, std::size_t quad)
{
    // Dividing the size, rather than multiplying quad, keeps a huge quad number from overflowing
    // past the check. With 12 entries, quad 2 passes and covers entries 8 to 11, while quad 3
    // throws.
    if (quad >= list.size() / 4)
        TALVEK_THROW(std::logic_error("The mesh has no quad " + std::to_string(quad) + ": it has " +
                                      std::to_string(list.size() / 4) + " quads"));
    const auto at = list.begin() + static_cast<std::ptrdiff_t>(4 * quad);
    const auto erased = list.erase(at, at + 4);
    list.insert(erased, corners.begin(), corners.end());
}

} // namespace

uint32_t PackedMesh3d::AddPoint(const glm::vec3& position, const glm::vec2& texcoord)
{
    positions.push_back(position);
    texcoords.push_back(texcoord);
    return static_cast<uint32_t>(positions.size() - 1);
}

void PackedMesh3d::AddTriangle(int i0, int i1, int i2)
{
    // All three indices are checked before any list grows, so a rejected triangle leaves the mesh
    // as it was.
    for (const int i : {i0, i1, i2})
        if (i < 0 || static_cast<std::size_t>(i) >= positions.size())
            TALVEK_THROW(std::logic_error("A triangle can not use point " + std::to_string(i) + " of a mesh of " +
                                          std::to_string(positions.size()) + " points"));
    const glm::vec3 p0 = positions[static_cast<std::size_t>(i0)];
    const glm::vec3 p1 = positions[static_cast<std::size_t>(i1)];
    const glm::vec3 p2 = positions[static_cast<std::size_t>(i2)];
    indices.insert(indices.end(), {static_cast<uint32_t>(i0), static_cast<uint32_t>(i1), static_cast<uint32_t>(i2)});
    // The three cross products are equal but for rounding, so the triangle is flat-shaded:
    // (0,0,0), (1,0,0), (0,1,0) gives (0,0,1) each time. Exchanging two points reverses the
    // normal.
    normals.push_back(Unit(glm::cross(p1 - p0, p2 - p0)));
    normals.push_back(Unit(glm::cross(p1 - p0, p2 - p1)));
    normals.push_back(Unit(glm::cross(p2 - p0, p2 - p1)));
}

void PackedMesh3d::AddQuad(const glm::vec2& p0, const glm::vec2& uv0, const glm::vec2& p1, const glm::vec2& uv1)
{
    AddQuad(glm::vec3(p0, 0.0f), uv0, glm::vec3(p1, 0.0f), uv1);
}

void PackedMesh3d::AddQuad(const glm::vec3& p0, const glm::vec2& uv0, const glm::vec3& p1, const glm::vec2& uv1)
{
    const auto p = Corners(p0, p1);
    const auto uv = Corners(uv0, uv1);
    const int a = static_cast<int>(AddPoint(p[0], uv[0]));
    const int b = static_cast<int>(AddPoint(p[1], uv[1]));
    const int c = static_cast<int>(AddPoint(p[2], uv[2]));
    const int d = static_cast<int>(AddPoint(p[3], uv[3]));
    // Both triangles share the diagonal B-D and wind the same way, so their normals agree: for z =
    // 0, a quad from (0,0) to (1,1) faces +z, and one from (1,0) to (0,1) faces -z.
    AddTriangle(a, b, d);
    AddTriangle(d, b, c);
}

void PackedMesh3d::Replace(std::vector<glm::vec3>& points, const glm::vec3& p0, const glm::vec3& p1, std::size_t quad)
{
    ReplaceFour(points, Corners(p0, p1), quad);
}

// Quads are counted in fours from the start of the list, so the number fits AddQuad's order only
// if no single points were added before it.
void PackedMesh3d::ReplaceQuadUV(const glm::vec2& uv0, const glm::vec2& uv1, std::size_t quad)
{
    ReplaceFour(texcoords, Corners(uv0, uv1), quad);
}

void PackedMesh3d::Swap(PackedMesh3d& other) noexcept
{
    positions.swap(other.positions);
    normals.swap(other.normals);
    texcoords.swap(other.texcoords);
    indices.swap(other.indices);
}

void PackedMesh3d::Clear()
{
    positions.clear();
    normals.clear();
    texcoords.clear();
    indices.clear();
}

} // namespace Talvek::Ogl

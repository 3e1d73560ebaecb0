// CPU-side builder of indexed 3D meshes: points with texture coordinates,
// triangles with a normal per corner, axis-aligned quads. No GPU state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "host/Api.h"

namespace Talvek::Ogl {

class TALVEK_API PackedMesh3d {
public:
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals; // one per triangle corner
    std::vector<glm::vec2> texcoords; // one per point
    std::vector<uint32_t> indices;

    // Returns the new point's index.
    uint32_t AddPoint(const glm::vec3& position, const glm::vec2& texcoord);
    // Indices must be below the number of points; they are not validated.
    void AddTriangle(int i0, int i1, int i2);
    // Points A=(p0.x,p0.y) B=(p1.x,p0.y) C=(p1.x,p1.y) D=(p0.x,p1.y), triangles (A,B,D) and (D,B,C).
    void AddQuad(const glm::vec2& p0, const glm::vec2& uv0, const glm::vec2& p1, const glm::vec2& uv1);
    // As above; A and D take p0.z, B and C take p1.z.
    void AddQuad(const glm::vec3& p0, const glm::vec2& uv0, const glm::vec3& p1, const glm::vec2& uv1);
    // Rewrites the four corners of quad `quad` in place; requires 4 * quad + 4 <= points.size().
    static void Replace(std::vector<glm::vec3>& points, const glm::vec3& p0, const glm::vec3& p1, std::size_t quad);
    void ReplaceQuadUV(const glm::vec2& uv0, const glm::vec2& uv1, std::size_t quad);
    void Swap(PackedMesh3d& other) noexcept;
    // Empties all four lists, keeping their capacity.
    void Clear();
};

} // namespace Talvek::Ogl

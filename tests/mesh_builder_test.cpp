// The CPU-side mesh builders.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/PackedMesh3d.h"

using namespace Talvek::Ogl;

// Meshes are built in plain memory and compared with exact values, without a GL context. A quad is
// given by two opposite corners p0 and p1 and stored as four points: A at p0, B at p1.x and p0.y,
// C at p1, D at p0.x and p1.y. Its six indices make the triangles A B D and D B C, and later quads
// are addressed by their number, four points apiece.
TEST(MeshBuilderTest, QuadIndicesAndVertices)
{
    std::vector<unsigned int> indices;
    unsigned int next = 0;
    MakeQuadIdx(next, indices);
    MakeQuadIdx(next, indices);
    // Each call moves the counter on by four, so the second quad has the first one's pattern plus
    // 4: 0 1 3 3 1 2 becomes 4 5 7 7 5 6.
    EXPECT_EQ(indices, (std::vector<unsigned int>{0, 1, 3, 3, 1, 2, 4, 5, 7, 7, 5, 6}));
    EXPECT_EQ(next, 8u);
    std::vector<unsigned int> fromInt;
    int counter = 4;
    MakeQuadIdx(counter, fromInt);
    EXPECT_EQ(fromInt, (std::vector<unsigned int>{4, 5, 7, 7, 5, 6}));

    const PackedMesh quad = MakeFullFrameQuad();
    EXPECT_EQ(quad.indices, (std::vector<uint32_t>{0, 1, 3, 3, 1, 2}));
    // Four floats a corner: the first pair runs from 0 to 1, the second from -1 to 1. The second
    // corner is 1, 0, 1, -1.
    EXPECT_EQ(quad.vertices, (std::vector<float>{0, 0, -1, -1, 1, 0, 1, -1, 1, 1, 1, 1, 0, 1, -1, 1}));
}

TEST(MeshBuilderTest, TwoDimensionalQuad)
{
    PackedMesh3d mesh;
    mesh.AddQuad(glm::vec2(0, 0), glm::vec2(0, 0), glm::vec2(2, 1), glm::vec2(1, 1));
    EXPECT_EQ(mesh.positions, (std::vector<glm::vec3>{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}}));
    EXPECT_EQ(mesh.texcoords, (std::vector<glm::vec2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{0, 1, 3, 3, 1, 2}));
    // Normals go with the indices, six to a quad, and not with the four positions.
    ASSERT_EQ(mesh.normals.size(), 6u);
    for (const glm::vec3& n : mesh.normals) {
        EXPECT_NEAR(n.x, 0, 1e-6);
        EXPECT_NEAR(n.y, 0, 1e-6);
        EXPECT_NEAR(n.z, 1, 1e-6);
    }
}

TEST(MeshBuilderTest, PointsTrianglesAndReplacing)
{
    PackedMesh3d mesh;
    EXPECT_EQ(mesh.AddPoint({0, 0, 0}, {0, 0}), 0u);
    EXPECT_EQ(mesh.AddPoint({1, 1, 1}, {0, 0}), 1u);
    mesh.AddPoint({2, 2, 2}, {0, 0});
    // The edges (1,1,1) and (2,2,2) are parallel, so their cross product is zero and has no
    // direction.
    mesh.AddTriangle(0, 1, 2); // collinear: non-finite normals, no error
    EXPECT_FALSE(std::isfinite(mesh.normals[0].x));
    mesh.Clear();
    EXPECT_EQ(mesh.AddPoint({0, 0, 0}, {0, 0}), 0u);
    mesh.Clear();

    mesh.AddQuad(glm::vec3(0, 0, 1), glm::vec2(0, 0), glm::vec3(1, 1, 3), glm::vec2(1, 1));
    EXPECT_EQ(mesh.positions[1], glm::vec3(1, 0, 3)) << "B takes p1.z";
    EXPECT_EQ(mesh.positions[3], glm::vec3(0, 1, 1)) << "D takes p0.z";
    mesh.AddQuad(glm::vec2(1, 0), glm::vec2(0, 0), glm::vec2(2, 1), glm::vec2(1, 1));
    const PackedMesh3d before = mesh;
    // Quad 1 owns entries 4 to 7; the first four must come through unchanged.
    mesh.ReplaceQuadUV(glm::vec2(0.5f, 0.5f), glm::vec2(0.75f, 1), 1);
    EXPECT_EQ(std::vector<glm::vec2>(mesh.texcoords.begin(), mesh.texcoords.begin() + 4),
              std::vector<glm::vec2>(before.texcoords.begin(), before.texcoords.begin() + 4));
    EXPECT_EQ(std::vector<glm::vec2>(mesh.texcoords.begin() + 4, mesh.texcoords.end()),
              (std::vector<glm::vec2>{{0.5f, 0.5f}, {0.75f, 0.5f}, {0.75f, 1}, {0.5f, 1}}));
    EXPECT_EQ(mesh.positions, before.positions);
    EXPECT_EQ(mesh.normals, before.normals);
    EXPECT_EQ(mesh.indices, before.indices);

    PackedMesh3d::Replace(mesh.positions, glm::vec3(5, 5, 0), glm::vec3(6, 6, 0), 0);
    EXPECT_EQ(mesh.positions.size(), 8u);
    EXPECT_EQ(mesh.positions[0], glm::vec3(5, 5, 0));
    EXPECT_EQ(mesh.positions[2], glm::vec3(6, 6, 0));
    EXPECT_EQ(mesh.positions[4], before.positions[4]);

    PackedMesh3d other;
    other.Swap(mesh);
    EXPECT_TRUE(mesh.positions.empty());
    EXPECT_EQ(other.indices.size(), 12u);
}

TEST(MeshBuilderTest, PointsAndQuadsThatDoNotExistAreRefused)
{
    PackedMesh3d mesh;
    mesh.AddPoint({0, 0, 0}, {0, 0});
    mesh.AddPoint({1, 0, 0}, {1, 0});
    // Only points 0 and 1 exist. With the bad index last, a builder that appended while it checked
    // would leave 0 and 1 behind, which the emptiness checks below would catch.
    for (const auto& [a, b, c] : {std::array{0, 1, 99}, std::array{0, 1, -1}, std::array{2, 0, 1}})
        EXPECT_THROW(mesh.AddTriangle(a, b, c), std::logic_error) << a << " " << b << " " << c;
    EXPECT_TRUE(mesh.indices.empty()) << "nothing added by a refusal";
    EXPECT_TRUE(mesh.normals.empty());

    mesh.Clear();
    mesh.AddQuad(glm::vec2(0, 0), glm::vec2(0, 0), glm::vec2(1, 1), glm::vec2(1, 1));
    const auto texcoords = mesh.texcoords;
    EXPECT_THROW(mesh.ReplaceQuadUV({0, 0}, {1, 1}, 1), std::logic_error);
    EXPECT_THROW(mesh.Replace(mesh.positions, {0, 0, 0}, {1, 1, 1}, 5), std::logic_error);
    EXPECT_EQ(mesh.texcoords, texcoords);
    // Texture coordinates above 1 are accepted; only the quad's number is checked here.
    EXPECT_NO_THROW(mesh.ReplaceQuadUV({0, 0}, {2, 2}, 0));
}

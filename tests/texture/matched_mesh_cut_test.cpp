#include "texture/matched_mesh_cut.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/mesh.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;
using UvLists = std::vector<std::vector<cv::Point2d>>;

// One large triangle in the z = 0 plane.
vantor::Mesh floor() {
    vantor::Mesh reference("");
    reference.vertices = {{-10, -10, 0}, {10, -10, 0}, {0, 10, 0}};
    reference.faces = {{0, 1, 2}};
    return reference;
}

// Vertices at distances 0, 0, 2 and 2 from the floor; face 0 alone or both faces.
vantor::Mesh standing(bool twoFaces) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 0, 2}, {1, 0, 2}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {10, 0}, {0, 20}}};
    if (twoFaces) {
        mesh.faces.push_back({1, 3, 2});
        mesh.parametrization.uvMapping.push_back({{10, 0}, {10, 20}, {0, 20}});
    } else {
        mesh.vertices.pop_back();
    }
    return mesh;
}

struct Cut {
    std::vector<cv::Point3f> vertices;
    Faces matched, rest;
    UvLists matchedUv, restUv;
};

Cut cut(const vantor::Mesh& mesh, float distance) {
    Cut c;
    vantor::cutMatchedMesh(mesh, floor(), c.vertices, c.matched, c.matchedUv, c.rest, c.restUv, distance);
    return c;
}

}  // namespace

// Distances 0, 0, 2 against a threshold of 1: both crossed edges are cut at their
// midpoints, the far corner keeps one triangle, the near side gets two.
TEST(MatchedMeshCut, TriangleSplitAtMidpoints) {
    const Cut c = cut(standing(false), 1.0f);
    ASSERT_EQ(c.vertices.size(), 5u);
    EXPECT_EQ(c.vertices[3], cv::Point3f(0, 0, 1));    // edge (0, 2)
    EXPECT_EQ(c.vertices[4], cv::Point3f(0.5f, 0, 1));  // edge (1, 2)
    EXPECT_EQ(c.rest, (Faces{{4, 2, 3}}));
    EXPECT_EQ(c.restUv, (UvLists{{{5, 10}, {0, 20}, {0, 10}}}));
    EXPECT_EQ(c.matched, (Faces{{0, 4, 3}, {0, 1, 4}}));
    EXPECT_EQ(c.matchedUv, (UvLists{{{0, 0}, {5, 10}, {0, 10}}, {{0, 0}, {10, 0}, {5, 10}}}));
}

TEST(MatchedMeshCut, NeighboursShareTheirCutVertex) {
    const Cut c = cut(standing(true), 1.0f);
    ASSERT_EQ(c.vertices.size(), 7u);  // edges (0, 2), (1, 2) and (1, 3) are cut
    const size_t sharedCut = 5;        // on edge (1, 2)
    auto uses = [&](const Faces& faces, size_t first, size_t last) {
        return std::any_of(faces.begin() + first, faces.begin() + last, [&](const std::vector<size_t>& f) {
            return std::find(f.begin(), f.end(), sharedCut) != f.end();
        });
    };
    // Face 0 gives rest[0] and matched[0..1]; face 1 gives matched[2] and rest[1..2].
    ASSERT_EQ(c.rest.size(), 3u);
    ASSERT_EQ(c.matched.size(), 3u);
    EXPECT_TRUE(uses(c.matched, 0, 2));
    EXPECT_TRUE(uses(c.matched, 2, 3));
    for (const auto& face : c.matched)
        for (size_t v : face) EXPECT_LT(v, c.vertices.size());
}

TEST(MatchedMeshCut, ThresholdsOutsideTheMeshCutNothing) {
    const vantor::Mesh mesh = standing(true);
    const Cut near = cut(mesh, 5.0f);
    EXPECT_EQ(near.vertices, mesh.vertices);
    EXPECT_EQ(near.matched, mesh.faces);
    EXPECT_EQ(near.matchedUv, mesh.parametrization.uvMapping);
    EXPECT_TRUE(near.rest.empty());

    const Cut zero = cut(mesh, 0.0f);
    EXPECT_EQ(zero.vertices, mesh.vertices);
    EXPECT_EQ(zero.rest, mesh.faces);
    EXPECT_TRUE(zero.matched.empty());

    // A vertex exactly at the threshold is not cut through: the face stays whole, with
    // a warning naming the face, its size and its crossing count.
    vantor::Mesh touching = standing(false);
    touching.vertices[1] = cv::Point3f(1, 0, 1);  // distances 0, 1, 2 against 1
    Cut whole;
    const std::string log = vantor_test::captureStderr([&] {
        vantor_test::VerboseLog verbose;
        whole = cut(touching, 1.0f);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "0 3 1"));
    EXPECT_EQ(whole.vertices.size(), 4u);
    EXPECT_EQ(whole.rest, touching.faces);
    EXPECT_TRUE(whole.matched.empty());

    vantor::Mesh quad = standing(true);
    quad.faces[0].push_back(3);
    quad.parametrization.uvMapping[0].push_back({1, 1});
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { cut(quad, 1.0f); }, "faceSize == 3"));
}

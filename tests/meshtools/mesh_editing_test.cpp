/*
 * Tests for the mesh editing routines: edge splitting with divideMeshFaces (per-face UVs, face
 * budget, optional edge flips), the flip test checkFaceFlip, contraction of small faces, removal
 * of repeated faces, and mergeMeshes with its texture atlas and vertex welding. Each test builds a
 * tiny mesh by hand and compares exact indices, positions and UVs, so a change in output vertex or
 * face order shows up directly.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "mesh/mesh.h"
#include "meshtools/edge_subdivision.h"
#include "meshtools/face_cleanup.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;
using UvLists = std::vector<std::vector<cv::Point2d>>;

// Sorts the corners of each face and collects them in a set, so the comparison ignores winding,
// the starting corner and face order; a face listed twice counts only once.
std::set<std::vector<size_t>> sortedFaces(const Faces& faces) {
    std::set<std::vector<size_t>> out;
    for (std::vector<size_t> f : faces) {
        std::sort(f.begin(), f.end());
        out.insert(f);
    }
    return out;
}

// Half the z component of (v1 - v0) x (v2 - v0): the signed area of a face lying in a plane
// parallel to xy, positive when its corners run counter-clockwise; for (0,0), (2,0), (0,3) it is
// 3.
float signedAreaZ(const std::vector<cv::Point3f>& v, const std::vector<size_t>& f) {
    return 0.5f * (v[f[1]] - v[f[0]]).cross(v[f[2]] - v[f[0]]).z;
}

}  // namespace

TEST(DivideMeshFaces, SplitsOnlyTheLongEdges) {
    // Isosceles triangle with sides 1, 1 and 1.8: the mean is about 1.27, so only the
    // base is split, once, at its midpoint; each face keeps its own UV midpoint.
    const float h = std::sqrt(1.f - 0.81f);
    // h makes the two slanted sides exactly 1 long, since 0.9^2 + h^2 = 1.
    std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1.8f, 0, 0}, {0.9f, h, 0}};
    Faces faces = {{0, 1, 2}};
    UvLists uv = {{{0, 0}, {10, 0}, {5, 5}}};
    // The threshold 1 is relative to the mean edge length and 100 is the face budget; the final
    // false is the setting the FlipCases test turns on.
    vantor::divideMeshFaces(vertices, faces, &uv, 1.f, 100, false);
    ASSERT_EQ(vertices.size(), 4u);
    // Halving 1.8f is exact in float, so the midpoint can be compared with ==.
    EXPECT_EQ(vertices[3], cv::Point3f(0.9f, 0, 0));
    // The new vertex is appended at index 3, and both halves keep corner 2 and the original
    // winding.
    EXPECT_EQ(faces, (Faces{{0, 3, 2}, {3, 1, 2}}));
    // The base's UV midpoint is ((0 + 10) / 2, 0) = (5, 0).
    EXPECT_EQ(uv, (UvLists{{{0, 0}, {5, 0}, {5, 5}}, {{5, 0}, {10, 0}, {5, 5}}}));

    // A face budget at the face count splits nothing; no faces leave everything alone.
    std::vector<cv::Point3f> same = {{0, 0, 0}, {1.8f, 0, 0}, {0.9f, h, 0}};
    Faces one = {{0, 1, 2}};
    // A budget of 1 equals the single face already present, so no split is allowed.
    vantor::divideMeshFaces(same, one, nullptr, 1.f, 1, false);
    EXPECT_EQ(same.size(), 3u);
    EXPECT_EQ(one, (Faces{{0, 1, 2}}));
    Faces none;
    vantor::divideMeshFaces(same, none, nullptr, 1.f, 100, true);
    EXPECT_EQ(same.size(), 3u);
    EXPECT_TRUE(none.empty());
}

TEST(DivideMeshFaces, ShortEdgesAreRepeatedlyHalved) {
    // A long thin strip: with a low threshold every edge ends up at most that long and
    // the area and orientation are kept.
    std::vector<cv::Point3f> vertices = {{0, 0, 0}, {8, 0, 0}, {8, 1, 0}, {0, 1, 0}};
    Faces faces = {{0, 1, 2}, {0, 2, 3}};
    // Mean edge length is about (18 + 2 * 8.06) / 6 = 5.69, so every edge must end at most about
    // 1.71 long.
    vantor::divideMeshFaces(vertices, faces, nullptr, 0.3f, 100000, false);
    // The bound counts each face's three edges, so the shared diagonal of length sqrt(65) enters
    // twice.
    const float mean = (8 + 1 + std::sqrt(65.f) + std::sqrt(65.f) + 1 + 8) / 6;
    float area = 0;
    for (const std::vector<size_t>& f : faces) {
        const float a = signedAreaZ(vertices, f);
        // Every face must keep the counter-clockwise winding of the input.
        EXPECT_GT(a, 0);
        area += a;
        for (size_t k = 0; k < 3; ++k) EXPECT_LE(cv::norm(vertices[f[k]] - vertices[f[(k + 1) % 3]]), 0.3 * mean + 1e-5);
    }
    // The strip's area, 8 by 1, must survive all the splits.
    EXPECT_NEAR(area, 8.f, 1e-4);
    EXPECT_GT(faces.size(), 50u);
}

TEST(DivideMeshFaces, FlipCases) {
    struct Case {
        const char* name;
        // a-b is the shared edge that gets split; c and d lie on either side of it.
        std::vector<cv::Point3f> vertices;  // a, b and the two opposite corners
        float relative;
        std::set<std::vector<size_t>> expected;
    };
    // In the kite a-b is 3 long and c-d 1 long; in the rhombus they are 2 and 1, and in the square
    // both are sqrt(2).
    const Case cases[] = {
        // Both diagonals equally long (ratio below 2): a plain split around the centre.
        {"unit square", {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}}, 1.f, {{0, 2, 4}, {1, 2, 4}, {0, 3, 4}, {1, 3, 4}}},
        // A kite: the split flips the long diagonal a-b to the short one and fans around
        // the midpoint (0.5, 0, 0) towards b.
        {"kite", {{-1, 0, 0}, {2, 0, 0}, {0, 0.5f, 0}, {0, -0.5f, 0}}, 1.2f,
         {{0, 2, 3}, {2, 3, 4}, {1, 2, 4}, {1, 3, 4}}},
        // A rhombus split at its centre, which lies on the short diagonal: no flip.
        {"rhombus", {{-1, 0, 0}, {1, 0, 0}, {0, 0.5f, 0}, {0, -0.5f, 0}}, 1.2f,
         {{0, 2, 4}, {1, 2, 4}, {0, 3, 4}, {1, 3, 4}}},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point3f> vertices = c.vertices;
        // The second face lists a-b in reverse order, so both faces have the same orientation.
        Faces faces = {{0, 1, 2}, {1, 0, 3}};
        // The reference sign comes from the first face, so the orientation check holds whether the
        // layout is clockwise or counter-clockwise.
        const float sign = signedAreaZ(vertices, faces[0]) > 0 ? 1.f : -1.f;
        ASSERT_GT(sign * signedAreaZ(vertices, faces[1]), 0) << c.name;
        UvLists uv = {{{0, 0}, {10, 0}, {5, 5}}, {{100, 0}, {90, 0}, {95, -5}}};
        vantor::divideMeshFaces(vertices, faces, &uv, c.relative, 100, true);
        ASSERT_EQ(vertices.size(), 5u) << c.name;
        // Vertex 4 is always the midpoint of a-b, even when the kite's edge is flipped afterwards.
        EXPECT_EQ(vertices[4], (c.vertices[0] + c.vertices[1]) * 0.5f) << c.name;
        EXPECT_EQ(sortedFaces(faces), c.expected) << c.name;
        for (const std::vector<size_t>& f : faces) EXPECT_GT(sign * signedAreaZ(vertices, f), 0) << c.name;
        // One UV triple is expected for each output face.
        ASSERT_EQ(uv.size(), faces.size());
    }
}

// The two faces carry unrelated UVs along their shared edge, so the split must keep one UV
// midpoint per side.
TEST(DivideMeshFaces, UvSeamGivesEachSideItsOwnMidpoint) {
    std::vector<cv::Point3f> vertices = {{-1, 0, 0}, {1, 0, 0}, {0, 0.5f, 0}, {0, -0.5f, 0}};
    Faces faces = {{0, 1, 2}, {1, 0, 3}};
    UvLists uv = {{{0, 0}, {10, 0}, {5, 5}}, {{100, 0}, {90, 0}, {95, -5}}};
    vantor::divideMeshFaces(vertices, faces, &uv, 1.2f, 100, false);
    ASSERT_EQ(faces.size(), 4u);
    for (size_t f = 0; f < faces.size(); ++f) {
        // Faces containing corner 2, the upper corner c, come from the first face and take (0 +
        // 10) / 2 = 5; the others take (100 + 90) / 2 = 95.
        const bool upper = std::find(faces[f].begin(), faces[f].end(), 2) != faces[f].end();
        for (size_t k = 0; k < 3; ++k)
            if (faces[f][k] == 4) {
                EXPECT_EQ(uv[f][k], upper ? cv::Point2d(5, 0) : cv::Point2d(95, 0)) << f;
            }
    }
}

TEST(CheckFaceFlip, RatioCoplanarityAndConvexity) {
    const cv::Point3f a(-1, 0, 0), b(2, 0, 0), c(0, 0.5f, 0), d(0, -0.5f, 0);
    // a-b has length 3 and c-d length 1, so a ratio of 2 passes and 4 fails.
    EXPECT_TRUE(vantor::checkFaceFlip(a, b, c, d, 2, 0.99f, 1e-8f));
    EXPECT_FALSE(vantor::checkFaceFlip(a, b, c, d, 4, 0.99f, 1e-8f));                      // not long enough
    // Lifting d by 1 out of the plane folds the two triangles.
    EXPECT_FALSE(vantor::checkFaceFlip(a, b, c, cv::Point3f(0, -0.5f, 1), 2, 0.99f, 1e-8f)); // folded
    // Segment c-d now meets line a-b at x = -1, the end a, not strictly inside a-b.
    EXPECT_FALSE(vantor::checkFaceFlip(a, b, c, cv::Point3f(-2, -0.5f, 0), 2, 0.99f, 1e-8f)); // not convex
    // The normal is the unnormalised cross product (b - a) x (c - a), whose length is twice the
    // area: (2,0,0) x (0,3,0) = (0,0,6).
    EXPECT_EQ(vantor::computeTriangleNormal({0, 0, 0}, {2, 0, 0}, {0, 3, 0}), cv::Point3f(0, 0, 6));
}

TEST(RemoveSmallFaces, ContractsSmallFacesAndDropsTheirNeighbours) {
    // A tiny triangle, three large faces sharing one of its sides each, and one large
    // face sharing only its corner 1.
    std::vector<cv::Point3f> vertices = {{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0},
                                         {1, -1, 0}, {1, 1, 0},     {-1, 1, 0}};
    Faces faces = {{0, 1, 2}, {0, 3, 1}, {1, 4, 2}, {2, 5, 0}, {3, 4, 1}};
    // The tiny triangle collapses to its centroid (0.01/3, 0.01/3). The three faces sharing a side
    // with it become degenerate and are dropped. Only {3, 4, 1} survives, renumbered to {0, 1, 2}.
    vantor::removeSmallFaces(vertices, faces, 0.05f);
    // Vertex 5, used only by a dropped face, is removed, and the survivors are compacted with the
    // centroid last.
    ASSERT_EQ(vertices.size(), 3u);
    EXPECT_EQ(vertices[0], cv::Point3f(1, -1, 0));
    EXPECT_EQ(vertices[1], cv::Point3f(1, 1, 0));
    EXPECT_NEAR(vertices[2].x, 0.01f / 3, 1e-7);
    EXPECT_NEAR(vertices[2].y, 0.01f / 3, 1e-7);
    EXPECT_EQ(faces, (Faces{{0, 1, 2}}));

    // Everything small: nothing is left.
    std::vector<cv::Point3f> tiny = {{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0}, {0.01f, 0.01f, 0}};
    Faces tinyFaces = {{0, 1, 2}, {1, 3, 2}};
    // Both faces lie under the threshold, so every vertex and face goes.
    vantor::removeSmallFaces(tiny, tinyFaces, 0.05f);
    EXPECT_TRUE(tiny.empty());
    EXPECT_TRUE(tinyFaces.empty());
}

TEST(RemoveDublicatedFaces, RemovesBothFacesOfAPair) {
    Faces faces = {{0, 1, 2}, {1, 2, 3}, {2, 1, 0}};
    // The third UV list differs from the first, so the pair is matched on corner sets alone, not
    // on UVs or winding.
    UvLists uv = {{{0, 0}, {1, 0}, {0, 1}}, {{5, 5}, {6, 5}, {5, 6}}, {{9, 9}, {9, 9}, {9, 9}}};
    vantor::removeDublicatedFaces(faces, &uv);
    EXPECT_EQ(faces, (Faces{{1, 2, 3}}));
    EXPECT_EQ(uv, (UvLists{{{5, 5}, {6, 5}, {5, 6}}}));

    Faces unique = {{0, 1, 2}, {1, 2, 3}, {1, 3, 4}};
    UvLists uniqueUv = {{{0, 0}, {1, 0}, {0, 1}}, {{5, 5}, {6, 5}, {5, 6}}, {{1, 1}, {2, 2}, {3, 3}}};
    const Faces facesBefore = unique;
    const UvLists uvBefore = uniqueUv;
    vantor::removeDublicatedFaces(unique, &uniqueUv);
    EXPECT_EQ(unique, facesBefore);
    EXPECT_EQ(uniqueUv, uvBefore);
    // Without a UV pointer, only the faces are processed.
    vantor::removeDublicatedFaces(unique);
    EXPECT_EQ(unique, facesBefore);
}

namespace {

// One triangle with pixel-unit UVs and a texture of the given size (width by height), type and
// fill colour.
vantor::Mesh textured(const std::vector<cv::Point3f>& vertices, cv::Size textureSize, cv::Scalar colour, int type) {
    vantor::Mesh mesh("");
    mesh.vertices = vertices;
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{1, 2}, {3, 4}, {5, 6}}};
    mesh.parametrization.texture = cv::Mat(textureSize, type, colour);
    return mesh;
}

}  // namespace

TEST(MergeMeshes, PacksTexturesSideBySide) {
    vantor::Mesh mesh = textured({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {100, 100}, cv::Scalar(1, 2, 3), CV_8UC3);
    vantor::Mesh other = textured({{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {50, 80}, cv::Scalar(77), CV_8UC1);
    // The first flag (UV normalisation, turned on below) and the second (welding, used in the next
    // test) are both off here.
    vantor::mergeMeshes(mesh, other, false, false);
    const cv::Mat& atlas = mesh.parametrization.texture;
    // Both textures end up four-channel, with alpha 255 where a texture was copied.
    ASSERT_EQ(atlas.type(), CV_8UC4);
    // Width 100 + 50 side by side; height is the larger of 100 and 80.
    EXPECT_EQ(atlas.size(), cv::Size(150, 100));
    EXPECT_EQ(atlas.at<cv::Vec4b>(50, 50), cv::Vec4b(1, 2, 3, 255));
    // Row 10, column 120 lies inside the second texture, placed at x offset 100; its grey 77 fills
    // all three colour channels.
    EXPECT_EQ(atlas.at<cv::Vec4b>(10, 120), cv::Vec4b(77, 77, 77, 255));
    // Row 90 is below the second texture's height of 80.
    EXPECT_EQ(atlas.at<cv::Vec4b>(90, 120), cv::Vec4b(0, 0, 0, 0));  // covered by neither
    EXPECT_EQ(mesh.vertices.size(), 6u);
    EXPECT_EQ(mesh.faces, (Faces{{0, 1, 2}, {3, 4, 5}}));
    // The second mesh's faces are shifted by 3 vertices and its u by the first texture's width,
    // 100; v is unchanged.
    EXPECT_EQ(mesh.parametrization.uvMapping, (UvLists{{{1, 2}, {3, 4}, {5, 6}}, {{101, 2}, {103, 4}, {105, 6}}}));

    // Normalised UVs: the first mesh's u shrink to 2/3, the second's v to half.
    vantor::Mesh a = textured({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {100, 100}, cv::Scalar(1, 2, 3), CV_8UC3);
    vantor::Mesh b = textured({{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {50, 50}, cv::Scalar(1, 2, 3, 4), CV_8UC4);
    a.parametrization.uvMapping = {{{0, 0}, {1, 1}, {0.5, 0.5}}};
    b.parametrization.uvMapping = {{{0, 0}, {1, 1}, {0.5, 0.5}}};
    // Normalised UVs: the first mesh's u = u * 100 / 150; the second's u = (100 + 50u) / 150 and v
    // = 50v / 100, so (1, 1) becomes (1, 0.5) and v 0.5 becomes 0.25.
    vantor::mergeMeshes(a, b, true, false);
    const UvLists& uv = a.parametrization.uvMapping;
    EXPECT_NEAR(uv[0][1].x, 100.0 / 150, 1e-6);
    EXPECT_NEAR(uv[0][1].y, 1.0, 1e-6);
    EXPECT_NEAR(uv[1][0].x, 100.0 / 150, 1e-6);
    EXPECT_NEAR(uv[1][1].x, 1.0, 1e-6);
    EXPECT_NEAR(uv[1][1].y, 0.5, 1e-6);
    EXPECT_NEAR(uv[1][2].y, 0.25, 1e-6);

    // A mesh without texture is refused by the colour conversion.
    vantor::Mesh bare("");
    bare.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    bare.faces = {{0, 1, 2}};
    vantor::Mesh c = textured({{5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {50, 50}, cv::Scalar(1), CV_8UC1);
    // bare has an empty texture.
    EXPECT_THROW(vantor::mergeMeshes(bare, c, false, false), cv::Exception);
}

TEST(MergeMeshes, WeldsSharedVerticesAndKeepsBlendshapesInStep) {
    vantor::Mesh mesh = textured({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {10, 10}, cv::Scalar(1, 2, 3), CV_8UC3);
    vantor::Mesh other = textured({{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {10, 10}, cv::Scalar(4, 5, 6), CV_8UC3);
    mesh.blendshapes["smile"] = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}};
    other.blendshapes["smile"] = {{0, 0, 2}, {0, 0, 4}, {0, 0, 3}};
    // other's vertices (1,0,0) and (0,1,0) coincide with mesh's vertices 1 and 2, so only (1,1,0)
    // is appended.
    vantor::mergeMeshes(mesh, other, false, true);
    EXPECT_EQ(mesh.vertices, (std::vector<cv::Point3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(mesh.faces, (Faces{{0, 1, 2}, {1, 3, 2}}));
    // The blendshape gains one entry, {0,0,4}, for the one appended vertex, keeping it the same
    // length as the vertex list.
    EXPECT_EQ(mesh.blendshapes["smile"], (std::vector<cv::Point3f>{{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}}));
    // UV lists stay one per face, with no welding.
    EXPECT_EQ(mesh.parametrization.uvMapping.size(), 2u);
}

/*
 * Tests a deformation field. extractTransform compares a mesh with moved positions of its vertices
 * and stores 12 floats per vertex as four CV_32FC3 rows: three columns of a linear part, then a
 * translation, so a vertex p moves by x*col0 + y*col1 + z*col2 + t. transferTransform applies such
 * a field in place to other vertices, given each vertex's neighbourhood list, matched field vertex
 * and weight, and can return each vertex's 3x4 map. carry chains these steps for a haircut-like
 * cap over a head sphere: neighbourhoods, exhaustive closest-vertex matching, then transfer. Cases
 * cover no motion, affine and translated targets, NaN targets, hand-built fields and rejected
 * input.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include "fitting/closest_point_finder.h"
#include "fitting/deformation_field.h"
#include "fitting/vertex_neighborhoods.h"
#include "fitting_fixtures.h"

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();

// A head-sized sphere (radius 0.1) and a haircut-like cap: the upper part of a
// slightly larger sphere, with a topology of its own.
fitting_test::TriangleMesh head() { return fitting_test::icosphere(3, 0.1f); }

// Keeps shell vertices with y of at least 0.02, and only faces whose three corners all survive.
// remap holds each kept vertex's new index, or -1 for dropped ones.
fitting_test::TriangleMesh haircut() {
    fitting_test::TriangleMesh shell = fitting_test::uvSphere(12, 16, 0.11f);
    fitting_test::TriangleMesh cap;
    std::vector<int> remap(shell.vertices.size(), -1);
    for (size_t i = 0; i < shell.vertices.size(); ++i) {
        if (shell.vertices[i].y < 0.02f) continue;
        remap[i] = static_cast<int>(cap.vertices.size());
        cap.vertices.push_back(shell.vertices[i]);
    }
    for (const auto& f : shell.faces) {
        if (remap[f[0]] < 0 || remap[f[1]] < 0 || remap[f[2]] < 0) continue;
        cap.faces.push_back({size_t(remap[f[0]]), size_t(remap[f[1]]), size_t(remap[f[2]])});
    }
    return cap;
}

// A fixed non-uniform affine change with shear, which the tests use both to move the head and as
// the expected haircut position.
cv::Point3f affine(const cv::Point3f& p) {
    return cv::Point3f(1.08f * p.x + 0.05f * p.y + 0.01f, 0.95f * p.y - 0.02f, 1.02f * p.z + 0.03f * p.x + 0.005f);
}

// Moves `vertices` by the field with every vertex matched to its closest field vertex.
void carry(const cv::Mat& field, const fitting_test::TriangleMesh& fieldMesh, std::vector<cv::Point3f>& vertices,
           const std::vector<std::vector<size_t>>& faces, float weight, std::vector<cv::Mat>* maps = nullptr) {
    std::vector<std::vector<size_t>> lists;
    computeVerticesNeighborhoods(vertices, faces, lists, 0.005f);
    ClosestPointFinderParams params;
    params.mode = 0;
    // Mode 0 gives every vertex its true nearest field vertex rather than a neighbourhood-limited
    // guess.
    ClosestPointFinder finder(fieldMesh.vertices, fieldMesh.faces, params);
    std::vector<size_t> matches;
    for (const cv::Point3f& v : vertices) matches.push_back(finder.getClosestVertex(v));
    // Every vertex gets the same weight; when maps is given it receives one 3x4 map per vertex.
    transferTransform(field, vertices, lists, matches, std::vector<float>(vertices.size(), weight), maps);
}

TEST(DeformationField, IdenticalSetsGiveZeroMapsAndLeaveOtherMeshesUnchanged) {
    const auto h = head();
    cv::Mat field;
    extractTransform(h.vertices, h.faces, h.vertices, field, 0.001f, 0.0001f, -2);
    ASSERT_EQ(field.type(), CV_32FC3);
    ASSERT_EQ(field.rows, static_cast<int>(4 * h.vertices.size()));
    // reshape(1) splits the three channels so every stored float is counted; no motion must give
    // all-zero maps.
    EXPECT_EQ(cv::countNonZero(field.reshape(1)), 0);

    auto hair = haircut();
    const auto before = hair.vertices;
    std::vector<cv::Mat> maps;
    carry(field, h, hair.vertices, hair.faces, 1.0f, &maps);
    ASSERT_EQ(maps.size(), hair.vertices.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(hair.vertices[i], before[i]) << i;
    EXPECT_EQ(maps[0].rows, 3);
    EXPECT_EQ(maps[0].cols, 4);
    EXPECT_EQ(cv::countNonZero(maps[0]), 0);
}

TEST(DeformationField, ReproducesVertexDisplacementsAndCarriesAnAffineChangeToAHaircut) {
    const auto h = head();
    std::vector<cv::Point3f> moved;
    for (const cv::Point3f& p : h.vertices) moved.push_back(affine(p));
    cv::Mat field;
    extractTransform(h.vertices, h.faces, moved, field, 0.001f, 0.0001f, -2);
    // The pointer walk below steps 12 floats per vertex, which needs one contiguous buffer.
    ASSERT_TRUE(field.isContinuous());
    const float* M = field.ptr<float>();
    for (size_t i = 0; i < h.vertices.size(); ++i) {
        const cv::Point3f& p = h.vertices[i];
        const float* m = M + 12 * i;
        // Applies vertex i's map: floats 0-2, 3-5 and 6-8 are scaled by x, y and z, and floats
        // 9-11 add the translation.
        const cv::Point3f d(m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9], m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10],
                            m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]);
        EXPECT_LT(cv::norm(p + d - moved[i]), 1e-4) << i;
    }

    // The haircut lies 1 cm outside the head: it follows the same affine change.
    auto hair = haircut();
    const auto before = hair.vertices;
    carry(field, h, hair.vertices, hair.faces, 1.0f);
    double worst = 0, mean = 0, motion = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const double error = cv::norm(hair.vertices[i] - affine(before[i]));
        worst = std::max(worst, error);
        mean += error / before.size();
        motion += cv::norm(affine(before[i]) - before[i]) / before.size();
    }
    // A mean motion above 5 mm makes the bounds meaningful: the mean error must stay under 5 % of
    // that motion and the worst under 2 mm.
    EXPECT_GT(motion, 5e-3);
    EXPECT_LT(mean, 0.05 * motion);
    EXPECT_LT(worst, 2e-3);
}

TEST(DeformationField, TranslationAndMissingTargets) {
    const auto h = head();
    const cv::Point3f t(0.01f, -0.02f, 0.005f);
    std::vector<cv::Point3f> moved;
    for (const cv::Point3f& p : h.vertices) moved.push_back(p + t);
    // Vertices without a target get their maps from their neighbours.
    for (size_t i = 0; i < moved.size(); i += 7) moved[i].y = kNan;
    cv::Mat field;
    extractTransform(h.vertices, h.faces, moved, field, 0.001f, 0.0001f, -2);
    // Every vertex, with or without a target, is displaced by about t.
    const float* M = field.ptr<float>();
    for (size_t i = 0; i < h.vertices.size(); ++i) {
        const cv::Point3f& p = h.vertices[i];
        const float* m = M + 12 * i;
        const cv::Point3f d(m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9], m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10],
                            m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]);
        EXPECT_LT(cv::norm(d - t), i % 7 == 0 ? 1e-3 : 1e-4) << i;
    }
    // A haircut matched to the head follows the translation.
    auto hair = haircut();
    const auto before = hair.vertices;
    carry(field, h, hair.vertices, hair.faces, 1.0f);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_LT(cv::norm(hair.vertices[i] - before[i] - t), 2e-3) << i;
}

TEST(DeformationField, TransferWithoutFreeVerticesAndEmptyMeshes) {
    // A hand-made two-vertex field: vertex 0 translates, vertex 1 scales by 2.
    cv::Mat field = cv::Mat::zeros(8, 1, CV_32FC3);
    // Rows 0-3 are vertex 0's map and rows 4-7 vertex 1's. Row 3 is vertex 0's translation (1, 2,
    // 3); rows 4-6 give vertex 1 an identity linear part, so its displacement equals its position
    // and it doubles.
    field.at<cv::Vec3f>(3) = cv::Vec3f(1, 2, 3);
    field.at<cv::Vec3f>(4) = cv::Vec3f(1, 0, 0);
    field.at<cv::Vec3f>(5) = cv::Vec3f(0, 1, 0);
    field.at<cv::Vec3f>(6) = cv::Vec3f(0, 0, 1);
    std::vector<cv::Point3f> vertices = {{0.5f, 0.5f, 0.5f}, {1, 2, 3}};
    std::vector<cv::Mat> maps;
    // With NaN weights each vertex takes exactly its matched map: (0.5, 0.5, 0.5) + (1, 2, 3), and
    // (1, 2, 3) + (1, 2, 3).
    transferTransform(field, vertices, {{1}, {0}}, {0, 1}, {kNan, kNan}, &maps);
    EXPECT_EQ(vertices[0], cv::Point3f(1.5f, 2.5f, 3.5f));
    EXPECT_EQ(vertices[1], cv::Point3f(2, 4, 6));
    ASSERT_EQ(maps.size(), 2u);
    // The 3x4 Mat holds the same 12 floats in order, so at(r, c) is float 4r + c.
    EXPECT_EQ(maps[1].at<float>(0, 0), 1.0f);  // M[0][0]
    EXPECT_EQ(maps[0].at<float>(2, 1), 1.0f);  // element 9: M[3][0]

    // Coincident vertices are tied together: a zero-weight vertex takes its twin's map.
    std::vector<cv::Point3f> twins = {{0, 0, 0}, {0, 0, 0}};
    // Vertex 1 matches the doubling map, which would keep the origin in place. It still ends near
    // (1, 2, 3) because its weight is 0 and it is tied to vertex 0.
    transferTransform(field, twins, {{1}, {0}}, {0, 1}, {1.0f, 0.0f}, nullptr);
    EXPECT_NEAR(twins[1].x, 1.0f, 1e-3);
    EXPECT_NEAR(twins[1].z, 3.0f, 1e-3);

    std::vector<cv::Point3f> none;
    maps.assign(3, cv::Mat());
    // Empty vertices clear maps that held three entries.
    transferTransform(field, none, {}, {}, {}, &maps);
    EXPECT_TRUE(maps.empty());

    // One neighbourhood list for two vertices throws.
    EXPECT_THROW(transferTransform(field, vertices, {{1}}, {0, 1}, {1, 1}, nullptr), std::exception);
    // Lists that name only vertex 0 throw as well.
    EXPECT_THROW(transferTransform(field, vertices, {{0}, {0}}, {0, 1}, {1, 1}, nullptr), std::exception);
    // A free vertex with no weight and no neighbour: singular.
    EXPECT_THROW(transferTransform(field, vertices, {{}, {}}, {0, 1}, {0, 1}, nullptr), std::exception);
    cv::Mat unused;
    // A target list shorter than the vertex list throws.
    EXPECT_THROW(extractTransform(vertices, {}, none, unused, 0.001f, 0.0001f, -2), std::exception);
}

}  // namespace

/*
 * Checks reconstructMesh, which turns a 256 x 256 single-float geometry image and a 512 x 512
 * texture into a head mesh. The geometry is a constant radius of 0.1, so positions, counts and UVs
 * can be predicted. One call keeps a grid of one vertex per sample plus an apex vertex, and
 * reports capUv, the texture region and a reference centre. Another call, with its three flags set
 * and a 20000-face target, must give a single closed, outward mesh near that face count. Geometry
 * images of the wrong size or depth, or empty ones, must throw before the mesh gets vertices, and
 * fillSimplificationWeights is checked at four distances from a centre.
 */
#include "stages/head_reconstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "mesh/mesh_measures.h"
#include "meshtools/connected_components.h"
#include "pipeline/head_pipeline_parameters.h"
#include "stages/texture_filling.h"
#include "test_support.h"

namespace {

// Passed as the face target so no reduction takes place; the first test checks that no
// simplification line is logged.
constexpr size_t kNoReduction = std::numeric_limits<size_t>::max();

// Blue follows the column and green the row, halved so 0..511 fits 0..255, which keeps
// neighbouring samples distinct in the texture.
cv::Mat gradientTexture() {
    cv::Mat texture(512, 512, CV_8UC3);
    for (int r = 0; r < 512; ++r)
        for (int c = 0; c < 512; ++c) texture.at<cv::Vec3b>(r, c) = cv::Vec3b(c / 2, r / 2, 100);
    return texture;
}

TEST(ReconstructMesh, ConstantRadiusGivesTheGridHead) {
    const CylinderPipelineParameters parameters;
    const cv::Mat geometry(256, 256, CV_32FC1, cv::Scalar(0.1));
    const cv::Mat texture = gradientTexture();
    vantor::Mesh mesh("");
    cv::Point2d capUv;
    cv::Rect region;
    cv::Point3f center;
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] {
        vantor::reconstructMesh(texture, geometry, mesh, &capUv, &region, parameters, false, false, false,
                                kNoReduction, true, center);
    });
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'I', "mesh simplification..."));

    // The 256 x 256 grid plus the apex gives 65537 vertices. Faces are two triangles for each of
    // 256 wrapping columns in each of 255 row gaps (130560) plus 256 around the apex, 130816 in
    // all, with one UV entry per face.
    ASSERT_EQ(mesh.vertices.size(), 256u * 256u + 1u);
    ASSERT_EQ(mesh.faces.size(), 2u * 255u * 256u + 256u);
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    EXPECT_EQ(capUv, cv::Point2d(352, 672));
    EXPECT_EQ(region, cv::Rect(96, 64, 512, 512));

    // The reference sample: row 70 of the cylinder, column 128, before any smoothing.
    const float angle = vantor::getParameterizationAngle(128.f, 256);
    EXPECT_NEAR(center.x, std::sin(angle) * 0.1f, 1e-6);
    EXPECT_NEAR(center.y, -0.1f + 0.35f * 71.f / 206.f, 1e-6);
    EXPECT_NEAR(center.z, std::cos(angle) * 0.1f + 0.05f, 1e-6);

    // Cylinder vertices lie at the radius around the axis; hat vertices within it.
    for (size_t k = 256 * 5; k < 256 * 256; ++k) {
        const cv::Point3f& p = mesh.vertices[k];
        ASSERT_NEAR(std::hypot(p.x, p.z - 0.05f), k < 256 * 50 ? std::hypot(p.x, p.z - 0.05f) : 0.1f, 1e-5) << k;
        // Hat vertices lie at 0.1 from where the axis (x 0, z 0.05) meets y = -0.1, a sphere of
        // the cylinder's radius.
        const cv::Point3f offset = p - cv::Point3f(0.f, -0.1f, 0.05f);
        if (k < 256 * 50) {
            ASSERT_NEAR(std::sqrt(offset.dot(offset)), 0.1f, 1e-5) << k;
        }
    }
    // The apex sits near the axis above the hat (the first row's mean leans to the
    // face, which has more samples); the neck ring is the only border.
    const cv::Point3f apex = mesh.vertices.back();
    EXPECT_NEAR(apex.x, 0.f, 1e-4);
    EXPECT_NEAR(apex.z, 0.05f, 5e-3);
    EXPECT_LT(apex.y, -0.19f);
    // No edge may belong to more than two faces, and an edge with one face is a border. Every
    // border edge starts in the last grid row, and their count of 256 makes the single neck ring.
    vantor::EdgeToFacesMap edges;
    vantor::computeEdgeToFacesMap(mesh.faces, edges);
    size_t borderEdges = 0;
    for (const auto& entry : edges) {
        ASSERT_LE(entry.second.size(), 2u);
        if (entry.second.size() == 1) {
            ++borderEdges;
            EXPECT_GE(entry.first.first, 255u * 256u);
        }
    }
    EXPECT_EQ(borderEdges, 256u);

    // Padded texture and normal map; UVs stay inside the padded texture.
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(704, 704));
    // The normal map is stored under this name at the padded texture's size.
    ASSERT_EQ(mesh.additionalTextures.count("normal_map.png"), 1u);
    EXPECT_EQ(mesh.additionalTextures["normal_map.png"].size(), cv::Size(704, 704));
    for (const auto& corners : mesh.parametrization.uvMapping) {
        ASSERT_EQ(corners.size(), 3u);
        for (const auto& uv : corners) {
            ASSERT_GE(uv.x, 96.0 - 1e-3);
            ASSERT_LE(uv.x, 704.0);
            ASSERT_GE(uv.y, 62.0);
            ASSERT_LE(uv.y, 640.0);
        }
    }
    // Below the smoothed top, each face stays compact in texture space: faces at the
    // back seam are moved into the wrapped strip instead of spanning the texture.
    size_t seamFaces = 0;
    // Faces touching the first five rows or the apex are skipped; every other face must keep each
    // UV edge under 20 pixels.
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (*std::min_element(mesh.faces[f].begin(), mesh.faces[f].end()) < 256u * 5u ||
            *std::max_element(mesh.faces[f].begin(), mesh.faces[f].end()) >= 256u * 256u)
            continue;
        const auto& corners = mesh.parametrization.uvMapping[f];
        for (size_t k = 0; k < 3; ++k) ASSERT_LT(cv::norm(corners[k] - corners[(k + 1) % 3]), 20.0) << f;
        // A face with corners in both column 0 and column 255 crosses the back seam. Rows 5 to 255
        // have 250 gaps with two such triangles each, 500 in all, and their UVs must lie past x
        // 600.
        bool first = false, last = false;
        for (size_t v : mesh.faces[f]) {
            first = first || v % 256 == 0;
            last = last || v % 256 == 255;
        }
        if (!first || !last) continue;
        ++seamFaces;
        for (const auto& uv : corners) EXPECT_GT(uv.x, 600.0) << f;
    }
    EXPECT_EQ(seamFaces, 2u * 250u);
}

// With the three flags set and a 20000-face target, the call runs Poisson reconstruction and
// simplification, as the two log lines show, and must land within ten faces of the target.
TEST(ReconstructMesh, CappedPoissonHeadIsClosedOutwardAndReduced) {
    const CylinderPipelineParameters parameters;
    const cv::Mat geometry(256, 256, CV_32FC1, cv::Scalar(0.1));
    const cv::Mat texture = gradientTexture();
    vantor::Mesh mesh("");
    cv::Point3f center;
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] {
        vantor::reconstructMesh(texture, geometry, mesh, nullptr, nullptr, parameters, true, true, true, 20000,
                                false, center);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "poisson time: "));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "mesh simplification..."));

    EXPECT_LE(mesh.faces.size(), 20000u);
    EXPECT_GE(mesh.faces.size(), 19990u);
    EXPECT_TRUE(vantor::isMeshWatertight(mesh.faces));
    std::vector<std::vector<std::vector<size_t>>> components;
    vantor::findMeshConnectedComponents(mesh.vertices.size(), mesh.faces, components);
    // A single component means no piece of the result is detached from the rest.
    EXPECT_EQ(components.size(), 1u);
    cv::Point3f massCenter;
    float volume = 0.f;
    vantor::calcCenterOfMass(mesh.vertices, mesh.faces, massCenter, &volume);
    // A cylinder of radius 0.1 and height 0.35 under a hemisphere: about 0.013 (positive: outward).
    EXPECT_GT(volume, 0.010f);
    EXPECT_LT(volume, 0.016f);
    // This call returns no normal map and a 1024 x 1024 texture, unlike the padded 704 x 704 of
    // the first test.
    EXPECT_TRUE(mesh.additionalTextures.empty());
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(1024, 1024));
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
}

TEST(ReconstructMesh, RefusesAGeometryImageThatDoesNotHoldTheLayout) {
    const CylinderPipelineParameters parameters;
    const cv::Mat texture = gradientTexture();
    cv::Point3f center;
    const cv::Mat bad[] = {cv::Mat(255, 256, CV_32FC1, cv::Scalar(0.1)), cv::Mat(256, 128, CV_32FC1, cv::Scalar(0.1)),
                           cv::Mat(256, 256, CV_64FC1, cv::Scalar(0.1)), cv::Mat()};
    // The bad images are one row short, half the columns, double depth, or empty; each must throw
    // before the mesh gets a vertex.
    for (const cv::Mat& geometry : bad) {
        vantor::Mesh mesh("");
        EXPECT_THROW(vantor::reconstructMesh(texture, geometry, mesh, nullptr, nullptr, parameters, false, false,
                                             false, 0, false, center),
                     std::exception);
        EXPECT_TRUE(mesh.vertices.empty());
    }
}

TEST(FillSimplificationWeights, FallsWithTheSquaredDistance) {
    vantor::Mesh mesh("");
    const cv::Point3f center(1.f, 2.f, 3.f);
    const struct {
        float distance;
        float weight;
    } cases[] = {{0.f, 5.f}, {0.05f, 4.f}, {0.1f, 1.f}, {0.3f, 1.f}};
    for (const auto& c : cases) mesh.vertices.push_back(center + cv::Point3f(0.f, c.distance, 0.f));
    // Ten stale entries of 7 show that the weights are resized to the four vertices and every
    // entry is rewritten.
    std::vector<float> weights(10, 7.f);
    vantor::fillSimplificationWeights(mesh, weights, center, 5.f, 1.f, 0.1f);
    ASSERT_EQ(weights.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(weights[i], cases[i].weight, 1e-5) << cases[i].distance;
    // The two ends are compared exactly, not within a tolerance.
    EXPECT_EQ(weights[0], 5.f);
    EXPECT_EQ(weights[3], 1.f);
}

}  // namespace

#include "stages/cylindrical_uv_mapping.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mesh/mesh.h"

namespace {

using vantor::FillUvMappingParameters;

// One triangle per vertex so that each vertex's UV can be read from its own face.
vantor::Mesh pointsMesh(const std::vector<cv::Point3f>& points) {
    vantor::Mesh mesh("");
    for (const auto& p : points) {
        const size_t index = mesh.vertices.size();
        mesh.vertices.push_back(p);
        mesh.vertices.push_back(p);
        mesh.vertices.push_back(p);
        mesh.faces.push_back({index, index + 1, index + 2});
    }
    return mesh;
}

TEST(FillUvMapping, LandmarkPositionsOfTheLayout) {
    const FillUvMappingParameters parameters;  // the head layout of a 512 x 512 texture
    const float firstRow = -0.1f + 0.35f * 1.f / 206.f;
    struct Case {
        const char* what;
        cv::Point3f vertex;
        double u;
        double v;
    };
    const Case cases[] = {
        {"behind the head", {0.f, 0.1f, 0.5f}, 96.0, 64 + 100 + 412 * (0.2 / 0.35) - 1},
        {"in front of the head", {0.f, 0.1f, -0.4f}, 96 + (256.0 - 209) * 131 / 93 + 190, 64 + 100 + 412 * (0.2 / 0.35) - 1},
        {"hat's lower edge", {0.f, -0.1f, 0.5f}, 96.0, 163.0},
        {"first cylinder row", {0.f, firstRow, 0.5f}, 96.0, 165.0},
        {"pole", {0.f, -0.4f, 0.05f + 1e-6f}, 96.0, 63.0},
        {"side of the head", {0.3f, 0.f, 0.05f}, 96 + 384 * 190.0 / 209 + 0.1 * 511 * 190.0 / 209, 64 + 100 + 412 * (0.1 / 0.35) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vantor::Mesh mesh = pointsMesh({c.vertex});
        vantor::fillUvMapping(mesh, parameters);
        ASSERT_EQ(mesh.parametrization.uvMapping.size(), 1u);
        ASSERT_EQ(mesh.parametrization.uvMapping[0].size(), 3u);
        EXPECT_NEAR(mesh.parametrization.uvMapping[0][0].x, c.u, 1e-3);
        EXPECT_NEAR(mesh.parametrization.uvMapping[0][0].y, c.v, 1e-3);
    }
}

TEST(FillUvMapping, SeamFacesMoveToTheRightStripAndOldListsAreReplaced) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0.01f, 0.f, 0.5f}, {-0.01f, 0.f, 0.5f}, {0.f, 0.05f, 0.5f}, {-0.02f, 0.f, 0.5f}};
    mesh.faces = {{0, 1, 2}, {1, 3, 2}};
    mesh.parametrization.uvMapping = {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}};  // stale, wrong length and count
    vantor::fillUvMapping(mesh, FillUvMappingParameters());
    const auto& uvs = mesh.parametrization.uvMapping;
    ASSERT_EQ(uvs.size(), 2u);
    // The first face straddles the back seam: all its corners go right of the texture.
    ASSERT_EQ(uvs[0].size(), 3u);
    for (const auto& uv : uvs[0]) EXPECT_GT(uv.x, 96 + 512 - 3);
    // The second lies on one side only and keeps its small u.
    ASSERT_EQ(uvs[1].size(), 3u);
    EXPECT_NEAR(uvs[1][2].x, 96.0, 1e-6);
    for (const auto& uv : uvs[1]) EXPECT_LT(uv.x, 96 + 10);
}

// A flat grid of cells of 4 texture pixels whose UVs are its vertex positions.
vantor::Mesh gridMesh(int cells, int cellSize, const cv::Mat& texture) {
    vantor::Mesh mesh("");
    const int side = cells + 1;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) mesh.vertices.emplace_back(c * cellSize, r * cellSize, 0.f);
    for (int r = 0; r < cells; ++r) {
        for (int c = 0; c < cells; ++c) {
            const size_t a = r * side + c;
            const size_t b = a + 1;
            const size_t d = a + side;
            const size_t e = d + 1;
            for (const std::vector<size_t>& face : {std::vector<size_t>{a, b, e}, std::vector<size_t>{a, e, d}}) {
                mesh.faces.push_back(face);
                std::vector<cv::Point2d> uv;
                for (size_t v : face) uv.emplace_back(mesh.vertices[v].x, mesh.vertices[v].y);
                mesh.parametrization.uvMapping.push_back(uv);
            }
        }
    }
    mesh.parametrization.texture = texture;
    return mesh;
}

TEST(RemoveTransparentFaces, KeepsTheLargestOpaquePieceWithItsHoles) {
    cv::Mat texture(84, 84, CV_8UC4, cv::Scalar(50, 60, 70, 0));
    texture(cv::Rect(8, 8, 40, 40)).setTo(cv::Scalar(50, 60, 70, 255));   // the main piece, cells 1..11
    texture(cv::Rect(22, 22, 12, 12)).setTo(cv::Scalar(50, 60, 70, 0));   // a hole: cells 6 and 7 fully clear
    texture(cv::Rect(64, 64, 8, 8)).setTo(cv::Scalar(50, 60, 70, 128));   // an island: cells 15..17
    vantor::Mesh mesh = gridMesh(20, 4, texture);

    vantor::removeTransparentFaces(mesh);
    // 11 x 11 cells of the main piece, the hole's 2 x 2 cells included; the island is
    // gone. In the top-right and bottom-left cells one triangle touches the opaque
    // square only at a clear texel, and its outer corner vertex goes with it.
    ASSERT_EQ(mesh.faces.size(), 240u);
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), 240u);
    EXPECT_EQ(mesh.vertices.size(), 12u * 12u - 2u);
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        for (size_t k = 0; k < 3; ++k) {
            const cv::Point3f& p = mesh.vertices[mesh.faces[f][k]];
            // Faces and UV lists stay paired after the renumbering.
            EXPECT_EQ(mesh.parametrization.uvMapping[f][k], cv::Point2d(p.x, p.y));
            EXPECT_GE(p.x, 4.f);
            EXPECT_LE(p.x, 48.f);
        }
    }
    // The hole's faces are still there.
    bool holeKept = false;
    for (const auto& face : mesh.faces) {
        const cv::Point3f& p = mesh.vertices[face[0]];
        holeKept = holeKept || (p.x == 24.f && p.y == 24.f);
    }
    EXPECT_TRUE(holeKept);
}

TEST(RemoveTransparentFaces, OnlyTexelsInsideTheTriangleCount) {
    cv::Mat texture(40, 40, CV_8UC4, cv::Scalar::all(0));
    texture.at<cv::Vec4b>(19, 19) = cv::Vec4b(0, 0, 0, 255);  // in the box of the second face only
    texture.at<cv::Vec4b>(32, 3) = cv::Vec4b(0, 0, 0, 255);   // inside the first face
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 30, 0}, {8, 30, 0}, {0, 38, 0}, {10, 10, 0}, {20, 10, 0}, {10, 20, 0}};
    mesh.faces = {{0, 1, 2}, {3, 4, 5}};
    mesh.parametrization.uvMapping = {{{0, 30}, {8, 30}, {0, 38}}, {{10, 10}, {20, 10}, {10, 20}}};
    mesh.parametrization.texture = texture;
    vantor::removeTransparentFaces(mesh);
    ASSERT_EQ(mesh.faces.size(), 1u);
    EXPECT_EQ(mesh.vertices.size(), 3u);
    EXPECT_EQ(mesh.parametrization.uvMapping[0][1], cv::Point2d(8, 30));

    // UVs far beyond the texture are transparent, never read.
    mesh.parametrization.uvMapping[0] = {{1e12, 5}, {2e12, 5}, {1e12, 9}};
    vantor::removeTransparentFaces(mesh);
    EXPECT_TRUE(mesh.faces.empty());

    // Companion arrays that do not match are refused.
    vantor::Mesh bad = gridMesh(2, 4, cv::Mat(12, 12, CV_8UC4, cv::Scalar::all(255)));
    bad.parametrization.uvMapping.pop_back();
    EXPECT_THROW(vantor::removeTransparentFaces(bad), std::exception);
    bad = gridMesh(2, 4, cv::Mat(12, 12, CV_8UC3, cv::Scalar::all(255)));
    EXPECT_THROW(vantor::removeTransparentFaces(bad), std::exception);
}

}  // namespace

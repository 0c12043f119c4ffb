/*
 * Checks how an avatar record takes over a mesh by exchange. swapData trades the vertices, faces,
 * UVs, texture and extra textures between the mesh and the record, and turns pixel UVs into
 * fractions of the texture size. The mesh is left with the record's former, empty contents. The
 * second test shows that the texture check runs only after the exchange, so a call that fails has
 * still moved the data.
 */
#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "pipeline/avatar_data.h"
#include "test_support.h"

namespace {

// One textured triangle with UVs in pixels of a 256 x 128 texture (powers of two
// normalise exactly).
void makeTexturedTriangle(vantor::Mesh& mesh) {
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {128, 32}, {256, 128}}};
    mesh.parametrization.texture = cv::Mat(128, 256, CV_8UC3, cv::Scalar(1, 2, 3));
    mesh.additionalTextures["lips_mask.png"] = cv::Mat(4, 4, CV_8UC1, cv::Scalar(9));
    mesh.verticesNormals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
}

}  // namespace

TEST(MireloModel, SwapDataMovesTheMeshInWithNormalisedUvs) {
    vantor::Mesh mesh{std::string()};
    makeTexturedTriangle(mesh);
    const uchar* pixels = mesh.parametrization.texture.data;
    vantor::AvatarData avatar;
    // A blendshape set that exists before the swap is expected to survive it, so the exchange must
    // leave blendshapes alone.
    avatar.blendshapes["set"]["smile"] = {{0, 0, 0}};

    avatar.swapData(mesh);

    EXPECT_EQ(avatar.vertices.size(), 3u);
    EXPECT_EQ(avatar.faces, (std::vector<std::vector<size_t>>{{0, 1, 2}}));
    ASSERT_EQ(avatar.uvMapping.size(), 1u);
    EXPECT_EQ(avatar.uvMapping[0], (std::vector<cv::Point2d>{{0, 0}, {0.5, 0.25}, {1, 1}}));
    EXPECT_EQ(avatar.texture.data, pixels);  // exchanged, not copied
    EXPECT_EQ(avatar.additionalTextures.count("lips_mask.png"), 1u);
    EXPECT_EQ(avatar.blendshapes.count("set"), 1u);
    EXPECT_TRUE(avatar.info.isNull());

    // The mesh gets the record's previous (empty) contents and keeps its other fields.
    EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty() && mesh.parametrization.uvMapping.empty());
    EXPECT_TRUE(mesh.parametrization.texture.empty() && mesh.additionalTextures.empty());
    // Normals take no part in the exchange and stay on the mesh.
    EXPECT_EQ(mesh.verticesNormals.size(), 3u);
}

TEST(MireloModel, SwapDataWithoutTextureFailsAfterTheExchange) {
    vantor::Mesh mesh{std::string()};
    makeTexturedTriangle(mesh);
    mesh.parametrization.texture = cv::Mat();
    vantor::MireloModel model;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { model.swapData(mesh); }, "Check failed: texture.cols && texture.rows"));
    // The data has already moved even though the check failed.
    EXPECT_EQ(model.vertices.size(), 3u);
    EXPECT_TRUE(mesh.vertices.empty());
}

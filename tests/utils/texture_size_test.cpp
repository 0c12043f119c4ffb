/*
 * Pins the texture sizing helpers: roundTextureSize, getTextureSize through three size pairs, and
 * resizeTexture. resizeTexture shrinks a texture to a limit or pads it to a power of two, and
 * scales the UV coordinates by the same factor as the pixels. TexturedMesh carries only the two
 * fields resizeTexture touches.
 */
#include <gtest/gtest.h>

#include <vector>

#include "utils/texture_size.h"

namespace {

// The two fields of a mesh's texture parametrization that the resize works on.
struct TexturedMesh {
    struct {
        cv::Mat texture;
        std::vector<std::vector<cv::Point2d>> uvMapping;
    } parametrization;
};

TexturedMesh meshWithTexture(int width, int height) {
    TexturedMesh mesh;
    mesh.parametrization.texture = cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 20, 30));
    mesh.parametrization.uvMapping = {{{0.0, 0.0}, {width - 1.0, 0.5}, {3.0, height - 1.0}}};
    return mesh;
}

}  // namespace

TEST(TextureSize, RoundsUpToPowersOfTwo) {
    // Values of 1 and below map to themselves, including 0 and -5. Others go up to the next power
    // of two, and exact powers stay unchanged.
    const std::vector<std::pair<int, int>> cases = {{0, 0},    {1, 1},     {2, 2},       {-5, -5},     {3, 4},
                                                    {4, 4},    {5, 8},     {600, 1024},  {1024, 1024}, {1025, 2048},
                                                    {2048, 2048}, {3000, 4096}, {1 << 20, 1 << 20}};
    for (const auto& c : cases) EXPECT_EQ(roundTextureSize(c.first), c.second) << c.first;
    EXPECT_EQ(getTextureSize({3000, 1500}, {2048, 2048}), cv::Size(2048, 2048));
    EXPECT_EQ(getTextureSize({600, 600}, {2048, 2048}), cv::Size(1024, 1024));
    EXPECT_EQ(getTextureSize({2048, 2048}, {3000, 1500}), cv::Size(2048, 2048));
}

TEST(TextureSize, ShrinksAndPadsWithTheUVsInStep) {
    // s maps the longer side, 3000, to the 2048 limit. Both axes use it, so 1500 becomes 1024.
    const double s = 2048.0 / 3000.0;
    for (const bool pad : {true, false}) {
        SCOPED_TRACE(pad);
        TexturedMesh mesh = meshWithTexture(3000, 1500);
        resizeTexture(mesh, cv::Size(2048, 2048), pad);
        const cv::Mat& texture = mesh.parametrization.texture;
        // With padding the texture grows to the full square, and the rows below 1024 must be zero.
        EXPECT_EQ(texture.size(), pad ? cv::Size(2048, 2048) : cv::Size(2048, 1024));
        EXPECT_EQ(cv::sum(texture(cv::Rect(0, 0, 2048, 1024)))[0], 10.0 * 2048 * 1024);
        if (pad) {
            EXPECT_EQ(cv::countNonZero(texture(cv::Rect(0, 1024, 2048, 1024)).reshape(1)), 0);
        }
        const auto& uv = mesh.parametrization.uvMapping[0];
        // UVs are pixel positions here and are multiplied by s, not renormalised to the padded
        // size.
        EXPECT_DOUBLE_EQ(uv[1].x, 2999.0 * s);
        EXPECT_DOUBLE_EQ(uv[1].y, 0.5 * s);
        EXPECT_DOUBLE_EQ(uv[2].y, 1499.0 * s);
    }
}

TEST(TextureSize, PadsSmallTexturesWithoutInterpolation) {
    TexturedMesh mesh = meshWithTexture(600, 600);
    cv::randu(mesh.parametrization.texture, 0, 256);
    const cv::Mat original = mesh.parametrization.texture.clone();
    const auto uvs = mesh.parametrization.uvMapping;

    TexturedMesh unpadded = mesh;
    resizeTexture(unpadded, cv::Size(2048, 2048), false);
    // Without padding, a texture already within the limit keeps sharing its buffer.
    EXPECT_EQ(unpadded.parametrization.texture.data, mesh.parametrization.texture.data);

    resizeTexture(mesh, cv::Size(2048, 2048), true);
    const cv::Mat& texture = mesh.parametrization.texture;
    // With padding, 600 grows to the next power of two, 1024, not to the 2048 limit. The original
    // pixels sit unchanged in the top-left corner, the equal sums show the padding is zero, and
    // the UVs are untouched because nothing was scaled.
    ASSERT_EQ(texture.size(), cv::Size(1024, 1024));
    EXPECT_EQ(cv::norm(texture(cv::Rect(0, 0, 600, 600)), original, cv::NORM_INF), 0);
    EXPECT_EQ(cv::sum(texture)[0], cv::sum(original)[0]);
    EXPECT_EQ(mesh.parametrization.uvMapping, uvs);
}

TEST(TextureSize, LeavesFittingAndMissingTexturesAlone) {
    for (const bool pad : {true, false}) {
        TexturedMesh mesh = meshWithTexture(1024, 1024);
        const uchar* data = mesh.parametrization.texture.data;
        // 1024 is a power of two inside 4096, so neither the buffer nor the UVs change.
        resizeTexture(mesh, cv::Size(4096, 4096), pad);
        EXPECT_EQ(mesh.parametrization.texture.data, data);
        EXPECT_EQ(mesh.parametrization.uvMapping[0][1].x, 1023.0);

        TexturedMesh empty;
        resizeTexture(empty, cv::Size(4096, 4096), pad);
        // A mesh without a texture stays empty instead of being padded.
        EXPECT_TRUE(empty.parametrization.texture.empty());
    }
}

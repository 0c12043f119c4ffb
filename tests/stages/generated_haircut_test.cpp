#include "stages/generated_haircut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "meshtools/connected_components.h"
#include "pipeline/head_pipeline_parameters.h"

namespace {

// Hair over the top of the head: the texture rows above 200 (the hat and the upper
// cylinder rows), standing 0.01 above a bald head of radius 0.1.
struct HairInputs {
    HairInputs()
        : texture(512, 512, CV_8UC3),
          mask(512, 512, CV_32FC1, cv::Scalar(0.0f)),
          fullGeometry(256, 256, CV_32FC1, cv::Scalar(0.1f)),
          baldGeometry(256, 256, CV_32FC1, cv::Scalar(0.1f)) {
        for (int r = 0; r < 512; ++r)
            for (int c = 0; c < 512; ++c) texture.at<cv::Vec3b>(r, c) = cv::Vec3b(20, 40 + c / 8, 60 + r / 8);
        mask.rowRange(0, 200).setTo(1.0f);
        fullGeometry.rowRange(0, 100).setTo(0.11f);
    }
    cv::Mat texture;
    cv::Mat mask;
    cv::Mat fullGeometry;
    cv::Mat baldGeometry;
};

// Height of the lowest hair sample: row 100 of the geometry image, cylinder row 50.
constexpr float kHairBottom = -0.1f + 0.35f * 51.f / 206.f;

TEST(GeneratedHaircut, HairOnlyTexturedMeshOfTheTargetSize) {
    HairInputs inputs;
    HeadPipelineParameters parameters("");
    parameters.generatedHaircutFacesCount = 2000;
    vantor::Mesh haircut("");
    {
        vantor::GeneratedHaircutThread thread(inputs.texture, inputs.mask, inputs.fullGeometry, inputs.baldGeometry,
                                              parameters, haircut);
        thread.wait();
    }
    EXPECT_LE(haircut.faces.size(), 2000u);
    EXPECT_GE(haircut.faces.size(), 1900u);
    ASSERT_EQ(haircut.parametrization.uvMapping.size(), haircut.faces.size());
    EXPECT_EQ(haircut.parametrization.texture.type(), CV_8UC4);
    EXPECT_EQ(haircut.parametrization.texture.size(), cv::Size(1024, 1024));  // padded: no size requested

    // Hair only: nothing below the hair line (a little slack for the reconstruction).
    for (const auto& p : haircut.vertices) ASSERT_LT(p.y, kHairBottom + 0.02f);
    std::vector<std::vector<std::vector<size_t>>> components;
    vantor::findMeshConnectedComponents(haircut.vertices.size(), haircut.faces, components);
    EXPECT_EQ(components.size(), 1u);
    EXPECT_FALSE(vantor::isMeshWatertight(haircut.faces));  // open where the hair ends

    // Every face samples hair: its corners lie where the alpha is set.
    const cv::Mat& texture = haircut.parametrization.texture;
    size_t opaqueCorners = 0, corners = 0;
    for (const auto& uvs : haircut.parametrization.uvMapping) {
        ASSERT_EQ(uvs.size(), 3u);
        for (const auto& uv : uvs) {
            const int x = std::min(std::max(static_cast<int>(uv.x), 0), texture.cols - 1);
            const int y = std::min(std::max(static_cast<int>(uv.y), 0), texture.rows - 1);
            opaqueCorners += texture.at<cv::Vec4b>(y, x)[3] > 0;
            ++corners;
        }
    }
    EXPECT_GT(opaqueCorners, corners * 9 / 10);

    // The full geometry was joined to the bald head outside the hair.
    EXPECT_NEAR(inputs.fullGeometry.at<float>(200, 10), 0.1f, 1e-4);
    EXPECT_NEAR(inputs.fullGeometry.at<float>(20, 10), 0.11f, 1e-3);
}

TEST(GeneratedHaircut, RequestedTextureSizeScalesTextureAndUvs) {
    HairInputs inputs;
    HeadPipelineParameters parameters("");
    parameters.cutAndCapBottom = false;  // the raw grid: no cap, no Poisson
    parameters.generatedHaircutFacesCount = 3000;
    parameters.generatedHaircutTextureSize = cv::Size(256, 256);
    vantor::Mesh haircut("");
    vantor::generateHaircut(inputs.texture, inputs.mask, inputs.fullGeometry, inputs.baldGeometry, parameters, haircut);
    EXPECT_EQ(haircut.parametrization.texture.size(), cv::Size(256, 256));
    EXPECT_LE(haircut.faces.size(), 3000u);
    for (const auto& uvs : haircut.parametrization.uvMapping)
        for (const auto& uv : uvs) {
            // 704 x 704 padded layout scaled to 256 (faces at the back seam reach into the
            // wrapped strip, up to the padded width).
            ASSERT_GE(uv.x, 0.0);
            ASSERT_LE(uv.x, 256.0);
            ASSERT_LE(uv.y, 256.0 * 300 / 704);
        }
    for (const auto& p : haircut.vertices) ASSERT_LT(p.y, kHairBottom + 1e-3f);
}

TEST(GeneratedHaircut, AlphaIsTheMaskRoundedToEven) {
    // A mask of 0.5 gives alpha 128 (127.5 to the even neighbour); above 1 gives 255 and
    // negative values 0. Sampled through the padded texture of the raw grid mesh.
    HairInputs inputs;
    inputs.mask.setTo(0.5f);
    inputs.mask(cv::Rect(0, 0, 512, 100)).setTo(3.0f);
    inputs.mask(cv::Rect(0, 300, 512, 212)).setTo(-2.0f);
    HeadPipelineParameters parameters("");
    parameters.cutAndCapBottom = false;
    parameters.generatedHaircutFacesCount = 0;
    vantor::Mesh haircut("");
    vantor::generateHaircut(inputs.texture, inputs.mask, inputs.fullGeometry, inputs.baldGeometry, parameters, haircut);
    const cv::Mat& texture = haircut.parametrization.texture;
    ASSERT_EQ(texture.type(), CV_8UC4);
    // The predicted texture sits at (96, 64) inside the padded one.
    EXPECT_EQ(texture.at<cv::Vec4b>(64 + 50, 96 + 10)[3], 255);
    EXPECT_EQ(texture.at<cv::Vec4b>(64 + 200, 96 + 10)[3], 128);
    EXPECT_EQ(texture.at<cv::Vec4b>(64 + 400, 96 + 10)[3], 0);
    EXPECT_EQ(texture.at<cv::Vec4b>(64 + 400, 96 + 10)[0], 20);
}

TEST(GeneratedHaircutThread, FailuresReachTheWaiterAndEveryExitJoins) {
    HairInputs inputs;
    HeadPipelineParameters parameters("");
    parameters.cutAndCapBottom = false;
    parameters.generatedHaircutFacesCount = 0;

    // A failure inside the thread is rethrown by wait(), once.
    const cv::Mat wrongMask(100, 100, CV_32FC1, cv::Scalar(1.0f));
    vantor::Mesh failed("");
    vantor::GeneratedHaircutThread failing(inputs.texture, wrongMask, inputs.fullGeometry, inputs.baldGeometry,
                                           parameters, failed);
    EXPECT_THROW(failing.wait(), std::exception);
    EXPECT_NO_THROW(failing.wait());

    // Leaving the caller by an exception still joins: the haircut is complete when the
    // exception arrives.
    vantor::Mesh haircut("");
    try {
        vantor::GeneratedHaircutThread thread(inputs.texture, inputs.mask, inputs.fullGeometry, inputs.baldGeometry,
                                              parameters, haircut);
        throw std::runtime_error("a later stage failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(haircut.faces.empty());
    EXPECT_EQ(haircut.parametrization.uvMapping.size(), haircut.faces.size());
    EXPECT_EQ(haircut.parametrization.texture.size(), cv::Size(1024, 1024));
}

}  // namespace

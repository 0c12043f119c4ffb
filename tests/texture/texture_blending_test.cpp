#include "texture/texture_blending.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "mesh/mesh.h"
#include "test_support.h"

namespace {

// Two charts of a 32 by 16 texture: columns 0..14 and 16..31, kept apart by column 15,
// where the weight is 1. The left chart's column 0 and the right chart's column 30 are
// the two images of one mesh edge.
struct TwoCharts {
    cv::Mat texture{16, 32, CV_8UC3, cv::Scalar::all(140)};
    cv::Mat templateTexture{16, 32, CV_8UC3, cv::Scalar::all(100)};
    cv::Mat weights{16, 32, CV_32FC1, cv::Scalar(0)};
    vantor::EdgesUvLists seams{{{cv::Point2f(0, 0), cv::Point2f(0, 15)}, {cv::Point2f(30, 0), cv::Point2f(30, 15)}}};
    TwoCharts() {
        weights.colRange(0, 15).setTo(0.9f);
        weights.col(15).setTo(1.0f);
    }
};

}  // namespace

// The left chart pulls the field towards texture - template = 40; the right chart has
// no data of its own. Linked across the seam, its field (and so its colour, template +
// field) continues the left chart's; unlinked it falls to the bare template.
TEST(TextureBlending, FieldIsContinuousAcrossASeamAtAnyWorkingSize) {
    for (const cv::Size working : {cv::Size(32, 16), cv::Size(16, 8), cv::Size(64, 32)}) {
        for (bool linked : {true, false}) {
            SCOPED_TRACE(::testing::Message() << working << (linked ? " linked" : " unlinked"));
            TwoCharts charts;
            cv::Mat texture = charts.texture.clone();
            vantor::blendTextures(texture, charts.templateTexture, charts.weights, working, 1.0f, 0.0001f, false,
                                  false, linked ? &charts.seams : nullptr);
            const int right = texture.at<cv::Vec3b>(8, 31)[0];
            EXPECT_EQ(texture.at<cv::Vec3b>(8, 15), cv::Vec3b(140, 140, 140));  // weight 1: untouched
            EXPECT_NEAR(texture.at<cv::Vec3b>(8, 0)[0], 140, 1);
            if (linked)
                EXPECT_NEAR(right, 140, 2);
            else
                EXPECT_NEAR(right, 100, 2);
        }
    }
}

TEST(TextureBlending, WeightsOfOneAndEmptyWeights) {
    TwoCharts charts;
    cv::Mat texture = charts.texture.clone();
    vantor::blendTextures(texture, charts.templateTexture, cv::Mat(16, 32, CV_32FC1, cv::Scalar(1)), cv::Size(8, 4),
                          1.0f, 0.0001f, false, false, nullptr);
    EXPECT_EQ(cv::norm(texture, charts.texture, cv::NORM_INF), 0.0);

    // No weights: the whole texture becomes template + field, the field being the
    // constant difference 40 screened by data / (data + regularisation) = 1 / 2.
    vantor::blendTextures(texture, charts.templateTexture, cv::Mat(), cv::Size(32, 16), 1.0f, 1.0f, true, true,
                          nullptr);
    EXPECT_EQ(cv::norm(texture, cv::Mat(16, 32, CV_8UC3, cv::Scalar::all(120)), cv::NORM_INF), 0.0);
}

TEST(TextureBlending, PreconditionsFailBeforeWriting) {
    TwoCharts charts;
    cv::Mat texture = charts.texture.clone();
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            vantor::blendTextures(texture, cv::Mat(8, 32, CV_8UC3), charts.weights, cv::Size(32, 16), 1, 0, false,
                                  false, nullptr);
        },
        "texture.size() == templateTexture.size()"));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            vantor::blendTextures(texture, charts.templateTexture, cv::Mat(16, 32, CV_8UC1), cv::Size(32, 16), 1, 0,
                                  false, false, nullptr);
        },
        "blendingWeights.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"));
    EXPECT_EQ(cv::norm(texture, charts.texture, cv::NORM_INF), 0.0);
}

TEST(TextureBlending, MatchedTextureTakesTheMatchColours) {
    cv::Mat texture(16, 32, CV_8UC3, cv::Scalar::all(100));
    const cv::Mat match(8, 8, CV_8UC3, cv::Scalar(150, 90, 100));
    const cv::Mat regularization = cv::Mat::zeros(16, 32, CV_8UC1);
    vantor::blendMatchedTexture(texture, regularization, match, {}, cv::Size(32, 16), 1, 1, false, false, nullptr);
    EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 100), 0);

    const vantor::SegmentMatches matches{{{cv::Point2f(2, 8), cv::Point2f(30, 8)}, {cv::Point2f(1, 4), cv::Point2f(6, 4)}}};
    for (const cv::Size working : {cv::Size(32, 16), cv::Size(16, 8)}) {
        cv::Mat shifted = texture.clone();
        vantor::blendMatchedTexture(shifted, regularization, match, matches, working, 1.0f, 1.0f, false, false, nullptr);
        // No pull towards zero anywhere: the shift spreads to the whole texture.
        EXPECT_EQ(cv::norm(shifted, cv::Mat(16, 32, CV_8UC3, cv::Scalar(150, 90, 100)), cv::NORM_INF), 0.0) << working;
    }
}

TEST(TextureBlending, SeamListsOfAMesh) {
    // Two triangles sharing edge (1, 2); the second face's UVs for it lie elsewhere.
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    mesh.faces = {{0, 1, 2}, {2, 1, 3}};
    mesh.parametrization.uvMapping = {{{0, 0}, {10, 0}, {0, 10}}, {{20, 10}, {30, 0}, {30, 10}}};
    vantor::EdgesUvLists lists;
    vantor::fillEdgesUvLists(mesh, lists, nullptr);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].first, cv::Point2f(10, 0));  // from vertex 1 to vertex 2
    EXPECT_EQ(lists[0][0].second, cv::Point2f(0, 10));
    EXPECT_EQ(lists[0][1].first, cv::Point2f(30, 0));
    EXPECT_EQ(lists[0][1].second, cv::Point2f(20, 10));

    // Shared UVs: no seam.
    mesh.parametrization.uvMapping[1] = {{0, 10}, {10, 0}, {10, 10}};
    vantor::fillEdgesUvLists(mesh, lists, nullptr);
    EXPECT_TRUE(lists.empty());

    // A duplicated vertex at a seam (4 stands for 1) is recognised through the map.
    mesh.faces[1] = {2, 4, 3};
    mesh.parametrization.uvMapping[1] = {{20, 10}, {30, 0}, {30, 10}};
    vantor::fillEdgesUvLists(mesh, lists, nullptr);
    EXPECT_TRUE(lists.empty());
    const std::vector<size_t> representative{0, 1, 2, 3, 1};
    vantor::fillEdgesUvLists(mesh, lists, &representative);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].size(), 2u);
}

TEST(TextureBlending, SeamLinksAtAReducedGridAndSelfLinks) {
    // A 4 by 2 working grid for a 8 by 4 texture, every pixel a variable.
    const cv::Mat mask(2, 4, CV_8UC1, cv::Scalar(255));
    std::vector<size_t> numbers(8);
    for (size_t i = 0; i < 8; ++i) numbers[i] = i;
    std::vector<std::vector<size_t>> links(8);
    const vantor::EdgesUvLists seam{{{cv::Point2f(0, 0), cv::Point2f(0, 2)}, {cv::Point2f(6, 0), cv::Point2f(6, 2)}}};
    vantor::addNeighborhoods(links, numbers, mask, cv::Size(8, 4), seam);
    EXPECT_EQ(links[0], (std::vector<size_t>{3}));
    EXPECT_EQ(links[4], (std::vector<size_t>{7}));
    EXPECT_EQ(links[3], (std::vector<size_t>{0}));

    // Segments meeting at a shared endpoint: that pixel links to itself, which leaves
    // a blend unchanged.
    TwoCharts charts;
    const vantor::EdgesUvLists touching{{{cv::Point2f(20, 8), cv::Point2f(20, 8)}, {cv::Point2f(20, 8), cv::Point2f(20, 8)}}};
    cv::Mat withLink = charts.texture.clone(), without = charts.texture.clone();
    vantor::blendTextures(withLink, charts.templateTexture, charts.weights, cv::Size(32, 16), 1, 0.01f, false, false,
                          &touching);
    vantor::blendTextures(without, charts.templateTexture, charts.weights, cv::Size(32, 16), 1, 0.01f, false, false,
                          nullptr);
    EXPECT_EQ(cv::norm(withLink, without, cv::NORM_INF), 0.0);
}

// The boxed form gives the bytes of the full form: the template as the texture with a
// box pasted over it, the weights as a flat map but for a box, read as value / 255; at
// working sizes a power of two away (banded resizes), equal, or not (one band), and with
// a seam.
TEST(TextureBlending, BoxedTemplateAndWeightsGiveTheBytesOfTheFullForm) {
    cv::RNG rng(11);
    cv::Mat texture(48, 64, CV_8UC3);
    rng.fill(texture, cv::RNG::UNIFORM, 60, 200);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 2.0);
    const cv::Rect templateBox(9, 5, 30, 21);
    cv::Mat templateInside(templateBox.size(), CV_8UC3);
    rng.fill(templateInside, cv::RNG::UNIFORM, 0, 256);
    cv::Mat fullTemplate = texture.clone();
    templateInside.copyTo(fullTemplate(templateBox));

    const vantor::EdgesUvLists seams{{{cv::Point2f(2, 40), cv::Point2f(20, 40)}, {cv::Point2f(50, 3), cv::Point2f(50, 21)}}};
    for (const uchar outside : {uchar(0), uchar(255), uchar(77)}) {
        cv::Mat mask(48, 64, CV_8UC1, cv::Scalar(outside));
        cv::Mat part = mask(cv::Rect(20, 12, 25, 30));
        rng.fill(part, cv::RNG::UNIFORM, 0, 256);
        part(cv::Rect(5, 5, 6, 6)).setTo(255);
        const vantor::BoxedMask boxed = vantor::boxedMask(mask);
        cv::Mat weights;
        mask.convertTo(weights, CV_32FC1, 1.0 / 255.0);
        for (const cv::Size working : {cv::Size(8, 6), cv::Size(16, 12), cv::Size(64, 48), cv::Size(128, 96),
                                       cv::Size(24, 20)}) {
            for (const bool withSeams : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "outside " << int(outside) << " working " << working
                                                  << (withSeams ? " seams" : ""));
                cv::Mat expected = texture.clone();
                vantor::blendTextures(expected, fullTemplate, weights, working, 1.0f, 0.01f, false, false,
                                      withSeams ? &seams : nullptr);
                cv::Mat boxedResult = texture.clone();
                vantor::blendTextures(boxedResult, templateBox, templateInside, boxed, working, 1.0f, 0.01f, false,
                                      false, withSeams ? &seams : nullptr);
                ASSERT_GT(cv::norm(expected, texture, cv::NORM_INF), 0.0);  // the blend did something
                EXPECT_EQ(cv::norm(boxedResult, expected, cv::NORM_INF), 0.0);
            }
        }
    }
}

TEST(TextureBlending, BoxedMaskKeepsTheBoxWhereTheMapVaries) {
    cv::Mat mask(10, 12, CV_8UC1, cv::Scalar(3));
    vantor::BoxedMask flat = vantor::boxedMask(mask);
    EXPECT_EQ(flat.size, cv::Size(12, 10));
    EXPECT_TRUE(flat.box.empty());
    EXPECT_EQ(flat.outside, 3);

    mask.at<uchar>(2, 7) = 9;
    mask.at<uchar>(6, 4) = 0;
    const vantor::BoxedMask boxed = vantor::boxedMask(mask);
    EXPECT_EQ(boxed.box, cv::Rect(4, 2, 4, 5));
    EXPECT_EQ(cv::norm(boxed.inside, mask(boxed.box), cv::NORM_INF), 0.0);

    // The first texel names the flat value, even when few texels share it.
    mask.setTo(200);
    mask.at<uchar>(0, 0) = 1;
    const vantor::BoxedMask corner = vantor::boxedMask(mask);
    EXPECT_EQ(corner.outside, 1);
    EXPECT_EQ(corner.box, cv::Rect(0, 0, 12, 10));
}

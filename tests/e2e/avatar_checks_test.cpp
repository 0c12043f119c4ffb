#include "avatar_checks.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using Faces = std::vector<std::vector<size_t>>;

const std::vector<cv::Point3f> kTetrahedron{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Outward-facing, consistently oriented.
const Faces kTetrahedronFaces{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

TEST(MeshSanity, CountsEveryKindOfFaultOnSmallMeshes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<cv::Point3f> vertices;
        Faces faces;
        e2e::MeshSanity expected;
    };
    auto sanity = [](size_t nonFinite, size_t outOfRange, size_t degenerate, size_t nonManifold, size_t misoriented,
                     size_t boundary, size_t components) {
        e2e::MeshSanity s;
        s.nonFiniteVertices = nonFinite;
        s.indicesOutOfRange = outOfRange;
        s.degenerateFaces = degenerate;
        s.nonManifoldEdges = nonManifold;
        s.misorientedEdges = misoriented;
        s.boundaryEdges = boundary;
        s.components = components;
        return s;
    };
    const Case cases[] = {
        {"closed tetrahedron", kTetrahedron, kTetrahedronFaces, sanity(0, 0, 0, 0, 0, 0, 1)},
        {"one face flipped", kTetrahedron, {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, sanity(0, 0, 0, 0, 3, 0, 1)},
        {"open square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}},
         sanity(0, 0, 0, 0, 0, 4, 1)},
        {"NaN vertex", {{0, 0, 0}, {1, 0, 0}, {0, nan, 0}}, {{0, 1, 2}}, sanity(1, 0, 1, 0, 0, 0, 0)},
        {"index out of range", kTetrahedron, {{0, 1, 4}}, sanity(0, 1, 0, 0, 0, 0, 0)},
        {"repeated corner and zero area", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 0, 1}, {0, 1, 2}},
         sanity(0, 0, 2, 0, 0, 0, 0)},
        {"three faces on one edge", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}},
         {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, sanity(0, 0, 0, 1, 1, 6, 1)},
        {"two islands", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{0, 1, 2}, {3, 4, 5}},
         sanity(0, 0, 0, 0, 0, 6, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::MeshSanity got = e2e::checkMeshSanity(c.vertices, c.faces);
        EXPECT_EQ(got.describe(), c.expected.describe());
        EXPECT_EQ(got.sound(), c.expected.sound());
    }
    EXPECT_TRUE(e2e::checkMeshSanity(kTetrahedron, kTetrahedronFaces).sound());
    EXPECT_FALSE(e2e::checkMeshSanity(kTetrahedron, {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}).sound());
}

TEST(ProgressValues, ReadsOnlyProgressLinesInOrder) {
    const std::string output =
        "Progress: 0%\nsomething else\nProgress: 53%\n  Progress: 60%\nProgress: 0.5%\nProgress: 100%\n";
    const std::vector<double> values = e2e::progressValues(output);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_DOUBLE_EQ(values[0], 0.0);
    EXPECT_DOUBLE_EQ(values[1], 0.53);
    EXPECT_DOUBLE_EQ(values[2], 0.005);
    EXPECT_DOUBLE_EQ(values[3], 1.0);
}

TEST(ExpectedProgress, EachRoadIsIncreasingAndEndsAtOne) {
    for (const e2e::PipelineRoad road :
         {e2e::PipelineRoad::NoTemplate, e2e::PipelineRoad::FittingPath, e2e::PipelineRoad::MergePath}) {
        const std::vector<double> values = e2e::expectedProgress(road);
        for (size_t k = 1; k < values.size(); ++k) EXPECT_LT(values[k - 1], values[k]);
        EXPECT_EQ(values.back(), 1.0);
    }
    EXPECT_EQ(e2e::expectedProgress(e2e::PipelineRoad::NoTemplate).size(), 15u);
    EXPECT_EQ(e2e::expectedProgress(e2e::PipelineRoad::FittingPath).size(), 25u);
    EXPECT_EQ(e2e::expectedProgress(e2e::PipelineRoad::MergePath).size(), 19u);
}

TEST(MaskedCorrelation, SeesOnlyTheMaskedPixels) {
    cv::Mat ramp(8, 8, CV_8UC1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ramp.at<uchar>(y, x) = static_cast<uchar>(10 * x + y);
    cv::Mat inverted = 255 - ramp;
    const cv::Mat all(8, 8, CV_8UC1, cv::Scalar(1));
    EXPECT_NEAR(e2e::maskedCorrelation(ramp, ramp, all), 1.0, 1e-12);
    EXPECT_NEAR(e2e::maskedCorrelation(ramp, inverted, all), -1.0, 1e-12);
    EXPECT_EQ(e2e::maskedCorrelation(ramp, cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)), all), 0.0);

    // Outside the mask the second image is noise: the correlation stays 1.
    cv::Mat spoiled = ramp.clone();
    cv::Mat mask = cv::Mat::zeros(8, 8, CV_8UC1);
    mask(cv::Rect(0, 0, 4, 8)).setTo(1);
    spoiled(cv::Rect(4, 0, 4, 8)).setTo(0);
    EXPECT_NEAR(e2e::maskedCorrelation(ramp, spoiled, mask), 1.0, 1e-12);
    EXPECT_LT(e2e::maskedCorrelation(ramp, spoiled, all), 0.99);
    EXPECT_EQ(e2e::maskedCorrelation(ramp, ramp, cv::Mat::zeros(8, 8, CV_8UC1)), 0.0);
}

TEST(ChannelSpread, FlatImageHasNone) {
    EXPECT_EQ(e2e::channelSpread(cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9))), cv::Scalar::all(0));
    cv::Mat halves(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    halves.row(1).setTo(cv::Scalar(20, 0, 40));
    const cv::Scalar spread = e2e::channelSpread(halves);
    EXPECT_DOUBLE_EQ(spread[0], 10.0);
    EXPECT_DOUBLE_EQ(spread[1], 0.0);
    EXPECT_DOUBLE_EQ(spread[2], 20.0);
    EXPECT_EQ(e2e::channelSpread(cv::Mat()), cv::Scalar::all(0));
}

}  // namespace

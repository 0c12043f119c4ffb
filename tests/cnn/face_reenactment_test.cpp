// Face reenactment: the landmark planes, both forms on networks with known outputs,
// and the two forms against each other on a network with random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "cnn/face_reenactment.h"
#include "runner_fixture.h"
#include "runner_networks.h"

namespace {

using namespace cnn_test;
using vantor_test::failsWithCheck;

constexpr float kBig = 60.0f;  // tanh(+-60) is exactly +-1
constexpr int kSize = 128;

// 68 landmarks, all on (x, y) unless changed.
std::vector<float> landmarkSet(float x, float y) {
    std::vector<float> v(2 * vantor::kReenactLandmarks);
    for (int k = 0; k < vantor::kReenactLandmarks; ++k) {
        v[static_cast<size_t>(2 * k)] = x;
        v[static_cast<size_t>(2 * k + 1)] = y;
    }
    return v;
}

TEST(LandmarkPlanes, RoundClampAndMarkEachPixelOnce) {
    struct Case {
        const char* label;
        float x, y;
        int column, row;
    };
    const size_t w = 16, h = 12;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"rounded and clamped at the left", -3.2f, 10.6f, 0, 11},
        {"beyond the right edge", 40.0f, 2.0f, 15, 2},
        {"beyond the bottom edge", 3.0f, 12.4f, 3, 11},
        {"just inside rounds to the last column", 14.6f, 0.0f, 15, 0},
        {"ties round to even", 2.5f, 3.5f, 2, 4},
        {"not a number counts as 0", nan, nan, 0, 0},
    };
    for (const Case& c : cases) {
        // Every landmark of the set on one pixel: a single 1 in the plane.
        const std::vector<float> set = landmarkSet(c.x, c.y);
        std::vector<float> plane(w * h, 7.0f);
        vantor::fill_landmark_planes(set.data(), 1, w, h, plane.data());
        EXPECT_EQ(std::accumulate(plane.begin(), plane.end(), 0.0f), 1.0f) << c.label;
        EXPECT_EQ(plane[static_cast<size_t>(c.row) * w + static_cast<size_t>(c.column)], 1.0f) << c.label;
    }
    // Two sets, two planes: each landmark marks its own set's plane only.
    std::vector<float> sets = landmarkSet(1, 1);
    sets[2] = 5;  // landmark 1 of set 0 at (5, 1)
    const std::vector<float> second = landmarkSet(9, 9);
    sets.insert(sets.end(), second.begin(), second.end());
    std::vector<float> planes(2 * w * h, 7.0f);
    vantor::fill_landmark_planes(sets.data(), 2, w, h, planes.data());
    EXPECT_EQ(std::accumulate(planes.begin(), planes.begin() + w * h, 0.0f), 2.0f);
    EXPECT_EQ(planes[1 * w + 1], 1.0f);
    EXPECT_EQ(planes[1 * w + 5], 1.0f);
    EXPECT_EQ(std::accumulate(planes.begin() + w * h, planes.end(), 0.0f), 1.0f);
    EXPECT_EQ(planes[w * h + 9 * w + 9], 1.0f);
}

class ReenactTest : public RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        std::filesystem::create_directories(dir.file("face_analysis"));
    }
    void putReenactor(const NetBuilder& n) { put("face_analysis/reenact16.bin", n.bytes()); }
};

// Random weights small enough to keep the values moderate through both networks.
NetBuilder randomNetwork(int landmarkPlanes) {
    NetBuilder n = reenactNetwork(4, landmarkPlanes, {0, 0, 0});
    randomiseWeights(n, 3, 0.25f, 0.5f);
    return n;
}

cv::Mat randomImage(int seed) {
    cv::Mat image(kSize, kSize, CV_8UC3);
    cv::theRNG().state = static_cast<uint64_t>(seed);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    return image;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST_F(ReenactTest, OutputIsTheLastPairInBlueGreenRed) {
    putReenactor(reenactNetwork(4, 1, {kBig, 0, -kBig}));
    put("net.bin", reenactNetwork(4, 1, {kBig, 0, -kBig}).bytes());
    cv::Mat source = colourImage(kSize, cv::Scalar(1, 2, 3)), like = source.clone();
    std::vector<float> landmarks = landmarkSet(40, 50);
    const cv::Vec3b expected(0, 127, 255);  // planes -1, 0 (127.49999 rounds down), +1

    vantor::FaceReenactor reenactor(source, nullptr, nullptr, 0.16226754f);
    cv::Mat out;
    reenactor.run(landmarks.data(), like, out);
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.size(), like.size());
    EXPECT_TRUE(allPixels(out, expected)) << out.at<cv::Vec3b>(0, 0);

    cv::Mat features, out2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", source, landmarks.data(), 3, features, out2, nullptr), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("t = ", 0), 0u) << printed;
    EXPECT_NE(printed.find(" sec\n"), std::string::npos) << printed;
    EXPECT_TRUE(allPixels(out2, expected));
    ASSERT_EQ(features.dims, 3);
    EXPECT_EQ(features.size[0], 4);
    EXPECT_EQ(features.size[1], kSize);
    EXPECT_EQ(features.size[2], kSize);
    EXPECT_EQ(features.type(), CV_32F);
}

TEST_F(ReenactTest, OneCallModesSplitTheTwoNetworks) {
    put("net.bin", randomNetwork(1).bytes());
    const cv::Mat image = randomImage(1), other = randomImage(2);
    std::vector<float> landmarks = landmarkSet(60, 70);
    landmarks[0] = 10;

    cv::Mat features, out;
    testing::internal::CaptureStdout();
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", image, landmarks.data(), 3, features, out, nullptr), 0);

    // Mode 0 loads the network and touches neither output.
    cv::Mat untouchedFeatures(2, 2, CV_32F, cv::Scalar(5)), untouchedOut(2, 2, CV_8UC3, cv::Scalar::all(5));
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", image, landmarks.data(), 0, untouchedFeatures, untouchedOut,
                                         nullptr),
              0);
    EXPECT_EQ(untouchedFeatures.size(), cv::Size(2, 2));
    EXPECT_EQ(untouchedOut.at<cv::Vec3b>(0, 0), cv::Vec3b(5, 5, 5));

    // Mode 1 gives the same features; mode 2 on them needs only the image's size.
    cv::Mat features1, unused;
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", image, landmarks.data(), 1, features1, unused, nullptr), 0);
    EXPECT_TRUE(unused.empty());
    EXPECT_EQ(cv::norm(features, features1, cv::NORM_INF), 0);
    cv::Mat out2;
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", other, landmarks.data(), 2, features1, out2, nullptr), 0);
    EXPECT_TRUE(same(out, out2));

    // Other landmarks, other output: the planes reach the driving network.
    std::vector<float> moved = landmarkSet(20, 30);
    cv::Mat out3;
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", other, moved.data(), 2, features1, out3, nullptr), 0);
    EXPECT_FALSE(same(out, out3));
    testing::internal::GetCapturedStdout();

    // Features that are not a continuous float matrix of the planes needed are refused.
    cv::Mat small(3, 3, CV_32F, cv::Scalar(0));
    EXPECT_TRUE(failsWithCheck(
        [&] {
            testing::internal::CaptureStdout();
            vantor::mxnet_face_reenact("net.bin", other, moved.data(), 2, small, out3, nullptr);
        },
        "Source features must be a continuous float matrix"));
    testing::internal::GetCapturedStdout();
}

TEST_F(ReenactTest, ReenactorMatchesTheOneCallFormAndKeepsItsSourceFeatures) {
    const NetBuilder net = randomNetwork(1);
    putReenactor(net);
    put("net.bin", net.bytes());
    cv::Mat image = randomImage(4);
    std::vector<float> a = landmarkSet(60, 70), b = landmarkSet(30, 90);
    a[10] = 100;

    // With slope 0.2 the constructor's source network is the one-call form's.
    vantor::FaceReenactor reenactor(image, nullptr, nullptr, 0.2f);
    cv::Mat expected, features, out, again, viaRun2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(vantor::mxnet_face_reenact("net.bin", image, a.data(), 3, features, expected, nullptr), 0);
    testing::internal::GetCapturedStdout();
    reenactor.run(a.data(), image, out);
    EXPECT_TRUE(same(out, expected));
    reenactor.run2(a.data(), 1, image, viaRun2);
    EXPECT_TRUE(same(viaRun2, expected));
    // Further runs reuse the kept source features: a different set, then the first again.
    reenactor.run(b.data(), image, again);
    EXPECT_FALSE(same(again, expected));
    reenactor.run(a.data(), image, again);
    EXPECT_TRUE(same(again, expected));

    // Another slope changes the source network (every block but the bottleneck).
    vantor::FaceReenactor steeper(image, nullptr, nullptr, 0.16226754f);
    steeper.run(a.data(), image, again);
    EXPECT_FALSE(same(again, expected));
}

TEST_F(ReenactTest, Run2TakesOnePlanePerLandmarkSet) {
    putReenactor(reenactNetwork(4, 4, {0, kBig, 0}));
    cv::Mat image = colourImage(kSize, cv::Scalar::all(100));
    std::vector<float> sets;
    for (int m = 0; m < 4; ++m) {
        const std::vector<float> s = landmarkSet(10.0f * m, 20.0f * m);
        sets.insert(sets.end(), s.begin(), s.end());
    }
    vantor::FaceReenactor reenactor(image, nullptr, nullptr, 0.16226754f);
    cv::Mat out;
    reenactor.run2(sets.data(), 4, image, out);
    EXPECT_TRUE(allPixels(out, {127, 255, 127}));
    // One set is one plane short of what layer 44 takes.
    EXPECT_TRUE(failsWithCheck([&] { reenactor.run(sets.data(), image, out); },
                               "Layer 44 does not take the source features and 1 landmark planes"));
    // An output larger than the network's planes is refused.
    cv::Mat big = colourImage(2 * kSize, cv::Scalar::all(0));
    EXPECT_TRUE(failsWithCheck([&] { reenactor.run2(sets.data(), 4, big, out); }, "has no 3 planes of 256x256"));
}

TEST_F(ReenactTest, MissingOrForeignNetworksFailChecks) {
    cv::Mat image = colourImage(kSize, cv::Scalar::all(1));
    EXPECT_TRUE(failsWithCheck([&] { vantor::FaceReenactor r(image, nullptr, nullptr, 0.2f); },
                               "networkResource->good() face_analysis/reenact16.bin"));
    cv::Mat features, out;
    // The runner's missing network is told by its name.
    EXPECT_TRUE(vantor_test::failsPlainly(
        [&] { vantor::mxnet_face_reenact("missing.bin", image, nullptr, 3, features, out, nullptr); },
        "resource 'missing.bin' is missing"));
    NetBuilder half = reenactNetwork(4, 1, {0, 0, 0});
    half.layers.resize(44);
    putReenactor(half);
    EXPECT_TRUE(failsWithCheck([&] { vantor::FaceReenactor r(image, nullptr, nullptr, 0.2f); },
                               "does not have the reenactor's layer count"));
}

}  // namespace

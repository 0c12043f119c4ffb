// The two-branch encoder-decoder runners, the clothes segmentation runner and the
// parameter runners on network files that fit their schedules, with outputs known
// from the chosen weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "cnn/body_parameter_runners.h"
#include "cnn/image_to_image_runners.h"
#include "runner_fixture.h"
#include "runner_networks.h"

namespace {

using namespace cnn_test;
using vantor_test::failsWithCheck;

constexpr float kBig = 60.0f;  // tanh(+-60) is exactly +-1

using ImageRunner = int (*)(const std::string&, const cv::Mat&, cv::Mat&, const char*);

TEST_F(RunnerTest, TwoBranchColourRunnersTurnTanhPlanesIntoBlueGreenRed) {
    struct Case {
        const char* label;
        int form;
        ImageRunner run;
    };
    const Case cases[] = {{"cartoon", 0, vantor::mxnet_predict_cartoon}, {"image", 1, vantor::mxnet_predict_image}};
    // Planes +1, 0, -1: red q(1) = 254.99998 stored as 255 (not 256), green 127, blue 0.
    const cv::Mat image = colourImage(512, cv::Scalar(0, 255, 30));
    for (const Case& c : cases) {
        put("netc.bin", twoBranchNetwork(c.form, {kBig, 0, -kBig}));
        cv::Mat out;
        // A debug folder without a reference file runs normally.
        ASSERT_EQ(c.run("netc.bin", image, out, dir.path().c_str()), 0) << c.label;
        ASSERT_EQ(out.type(), CV_8UC3) << c.label;
        EXPECT_EQ(out.size(), image.size()) << c.label;
        EXPECT_TRUE(allPixels(out, {0, 127, 255})) << c.label << " " << out.at<cv::Vec3b>(0, 0);
    }
}

TEST_F(RunnerTest, TwoBranchMaskTakesPlaneZeroSaturated) {
    struct Case {
        float bias;
        uint8_t byte;
    };
    // q(1) = 254.99998 rounds to 255; q(-1) = 0; q(0) = 127.49999 rounds down.
    const Case cases[] = {{kBig, 255}, {-kBig, 0}, {0, 127}};
    for (const Case& c : cases) {
        put("netc.bin", twoBranchNetwork(2, {c.bias}));
        cv::Mat out;
        vantor_test::VerboseLog verbose;
        const std::string log = vantor_test::captureStderr([&] {
            ASSERT_EQ(vantor::mxnet_predict_mask("netc.bin", colourImage(512, cv::Scalar::all(255)), out, nullptr),
                      0);
        });
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "loading neural network time: ")) << log;
        ASSERT_EQ(out.type(), CV_8UC1);
        EXPECT_EQ(out.size(), cv::Size(512, 512));
        EXPECT_EQ(cv::countNonZero(out != c.byte), 0) << c.bias << " gave " << int(out.at<uint8_t>(0, 0));
    }
}

// Identity paths through the last stage: the half-resolution output (bias 0.5) enters
// layer 54 as its plane 8, layer 54 passes it as plane 0, and the first block's planes
// (all 0.3) follow the upsampled ones; block 55 and the final pair take plane 0 to
// red and the first block's first plane to green through their centre taps.
NetBuilder lastStagePaths(int form) {
    NetBuilder n = twoBranchLayers(form, {0, 0, 0});
    const size_t fp = form == 1 ? 12 : 16;
    n.layers[2].bias.assign(n.layers[2].bias.size(), 0.3f);  // block 0's output
    n.layers[53].bias[0] = 0.5f;                             // half-resolution plane 0
    setCentreTap(n.layers[54], 0, 8, 1.0f);
    setCentreTap(n.layers[56], 0, 0, 1.0f);
    setCentreTap(n.layers[56], 1, 8, 1.0f);
    setCentreTap(n.layers[57], 0, 0, 1.0f);
    setCentreTap(n.layers[57], 1, 1, 1.0f);
    setCentreTap(n.layers[59], 0, 0, 1.0f);
    if (n.layers[59].out_c > 1) setCentreTap(n.layers[59], 1, 1, 1.0f);
    EXPECT_EQ(static_cast<size_t>(n.layers[56].in_c), 8 + fp);
    return n;
}

int byteOf(float v) { return static_cast<int>(std::nearbyint((v + 1) * 127.49999f)); }

TEST_F(RunnerTest, TwoBranchLastStageJoinsTheHalfResolutionOutputAndTheFirstBlock) {
    const int red = byteOf(std::tanh(std::tanh(0.5f))), green = byteOf(std::tanh(0.3f));
    struct Case {
        int form;
        ImageRunner run;
    };
    const Case cases[] = {{0, vantor::mxnet_predict_cartoon}, {1, vantor::mxnet_predict_image},
                          {2, vantor::mxnet_predict_mask}};
    const cv::Mat image = colourImage(512, cv::Scalar(40, 80, 120));
    for (const Case& c : cases) {
        put("netc.bin", lastStagePaths(c.form).bytes());
        cv::Mat out;
        ASSERT_EQ(c.run("netc.bin", image, out, nullptr), 0) << c.form;
        std::vector<cv::Mat> planes;
        cv::split(out, planes);
        // Constant planes stay constant up to the image's border.
        double lo = 0, hi = 0;
        cv::minMaxLoc(planes.back(), &lo, &hi);
        EXPECT_NEAR(lo, red, 1) << c.form;
        EXPECT_NEAR(hi, red, 1) << c.form;
        if (c.form == 2) continue;
        cv::minMaxLoc(planes[1], &lo, &hi);
        EXPECT_NEAR(lo, green, 1) << c.form;
        EXPECT_NEAR(hi, green, 1) << c.form;
        EXPECT_EQ(cv::countNonZero(planes[0] != 127), 0) << c.form;
    }
}

TEST_F(RunnerTest, TwoBranchRunnersRefuseANetworkOfAnotherVersion) {
    // The bordered image version's first layer takes a 514 x 514 image, which the
    // plain schedule does not give it, and the plain version's first layer takes the
    // unbordered 512 x 512 one: both are refused with the network, before anything is
    // written.
    put("a.bin", twoBranchNetwork(1, {0, 0, 0}));
    put("b.bin", twoBranchNetwork(0, {0, 0, 0}));
    const cv::Mat image = colourImage(512, cv::Scalar::all(9));
    cv::Mat out(2, 2, CV_8UC3, cv::Scalar::all(7));
    EXPECT_TRUE(failsWithCheck([&] { vantor::mxnet_predict_cartoon("a.bin", image, out, nullptr); }, 
                               "Layer 0 of network a.bin reads 3x514x514 values where the runner hands it 3x512x512"));
    EXPECT_TRUE(failsWithCheck([&] { vantor::mxnet_predict_image("b.bin", image, out, nullptr); }, 
                               "Layer 0 of network b.bin reads 3x512x512 values where the runner hands it 3x514x514"));
    EXPECT_EQ(out.size(), cv::Size(2, 2));
}

TEST_F(RunnerTest, ClothMaskMapsMinusOneToZeroAndOneTo255) {
    struct Case {
        float bias;
        uint8_t byte;
    };
    // The factor is 127.5 here: 0 gives 127.5, which rounds to the even 128.
    const Case cases[] = {{-kBig, 0}, {kBig, 255}, {0, 128}};
    for (const Case& c : cases) {
        put("netc.bin", clothNetwork({c.bias}));
        cv::Mat mask;
        vantor::mxnet_segment_cloth("netc.bin", colourImage(128, cv::Scalar(5, 6, 7)), mask, nullptr);
        ASSERT_EQ(mask.type(), CV_8UC1);
        EXPECT_EQ(mask.size(), cv::Size(128, 128));
        EXPECT_EQ(cv::countNonZero(mask != c.byte), 0) << c.bias << " gave " << int(mask.at<uint8_t>(0, 0));
    }
}

float leaky(float v) { return v > 0 ? v : 0.2f * v; }

// Layer 7's three rows: the appended value (input 32), the sum of the 32 features and
// the negated appended value; 8 and 9 pass them on; 10 adds its biases without a
// rectifier.
std::string bodyNetwork(float feature) {
    NetBuilder n;
    bodyConvolutions(n, feature);
    std::vector<int> all(32);
    for (int i = 0; i < 32; ++i) all[static_cast<size_t>(i)] = i;
    Record& first = pickLayer(n, 33, {{32}, all, {}});
    std::vector<float> w(static_cast<size_t>(first.weightCount()), 0.0f);
    std::memcpy(w.data(), first.weights.data(), 4 * w.size());
    w[2 * 33 + 32] = -1.0f;
    first.setFloatWeights(w);
    pickLayer(n, 3, identityPicks(3));
    pickLayer(n, 3, identityPicks(3));
    pickLayer(n, 3, identityPicks(3), {0, -5, -1});
    return n.bytes();
}

TEST_F(RunnerTest, BodyParametersAppendTheScalarAndRectifyAllButTheLastLayer) {
    put("nets.bin", bodyNetwork(0.5f));
    const cv::Mat image = colourImage(8, cv::Scalar::all(200));
    for (const float scalar : {1.0f, -1.0f}) {
        float params[4] = {0, 0, 0, 123};
        vantor::mxnet_predict_body_params(params, "nets.bin", image, scalar, nullptr);
        // three rectifiers on a negative value, none after layer 10
        EXPECT_FLOAT_EQ(params[0], leaky(leaky(leaky(scalar))));
        EXPECT_FLOAT_EQ(params[1], 32 * 0.5f - 5);
        EXPECT_FLOAT_EQ(params[2], leaky(leaky(leaky(-scalar))) - 1);
        EXPECT_EQ(params[3], 123) << "wrote past layer 10's outputs";
    }
}

// Head 1 as in bodyNetwork with the value a; head 2 passes a, b, c/985 through three
// rectified layers; head 3 takes the last six of F ++ params ++ H through three
// rectified layers and a plain one.
std::string bodyNetwork2() {
    NetBuilder n;
    bodyConvolutions(n, 0.5f);
    std::vector<int> all(32);
    for (int i = 0; i < 32; ++i) all[static_cast<size_t>(i)] = i;
    pickLayer(n, 33, {{32}, all});
    pickLayer(n, 2, identityPicks(2));
    pickLayer(n, 2, identityPicks(2));
    pickLayer(n, 2, identityPicks(2), {0, -5});
    for (int k = 0; k < 3; ++k) pickLayer(n, 3, identityPicks(3));
    pickLayer(n, 32 + 2 + 3, identityPicks(5, 32));
    pickLayer(n, 5, identityPicks(5));
    pickLayer(n, 5, identityPicks(5));
    pickLayer(n, 5, identityPicks(5), {0, 0, 0, 0, -1});
    return n.bytes();
}

TEST_F(RunnerTest, BodyParameters2FeedsHeadOneAndTwoIntoHeadThree) {
    put("nets.bin", bodyNetwork2());
    float params[2] = {}, params2[5] = {};
    // c = 985 feeds exactly 1.0 into head 2.
    vantor::mxnet_predict_body_params2(params, params2, "nets.bin", colourImage(8, cv::Scalar::all(1)), -1.0f, 1.57f,
                                       985.0f, nullptr);
    auto leaky3 = [](float v) { return leaky(leaky(leaky(v))); };
    EXPECT_FLOAT_EQ(params[0], leaky3(-1.0f));
    EXPECT_FLOAT_EQ(params[1], 16 - 5);
    const float H[3] = {leaky3(-1.0f), leaky3(1.57f), 1.0f};
    EXPECT_FLOAT_EQ(params2[0], leaky3(params[0]));
    EXPECT_FLOAT_EQ(params2[1], leaky3(params[1]));
    EXPECT_FLOAT_EQ(params2[2], leaky3(H[0]));
    EXPECT_FLOAT_EQ(params2[3], leaky3(H[1]));
    EXPECT_FLOAT_EQ(params2[4], leaky3(H[2]) - 1);
}

TEST_F(RunnerTest, BodyParametersRefuseAHeadThatDoesNotTakeTheScalar) {
    NetBuilder n;
    bodyConvolutions(n, 0.5f);
    pickLayer(n, 32, identityPicks(3));  // forgets the appended scalar
    for (int k = 0; k < 3; ++k) pickLayer(n, 3, identityPicks(3));
    put("nets.bin", n.bytes());
    float params[3] = {7, 7, 7};
    EXPECT_TRUE(failsWithCheck(
        [&] { vantor::mxnet_predict_body_params(params, "nets.bin", colourImage(8, cv::Scalar::all(1)), 1, nullptr); },
        "Layer 7 of network nets.bin reads 32x1x1 values where it is handed 33 values joined from layers 6 and the "
        "runner"));
    EXPECT_EQ(params[0], 7);
}

TEST_F(RunnerTest, FurtherRunnersFailTheResourceCheckAndTheLayerCount) {
    const cv::Mat face = colourImage(512, cv::Scalar::all(9));
    const std::function<void(const std::string&)> runs[] = {
        [&](const std::string& r) { cv::Mat o; vantor::mxnet_predict_cartoon(r, face, o, nullptr); },
        [&](const std::string& r) { cv::Mat o; vantor::mxnet_predict_image(r, face, o, nullptr); },
        [&](const std::string& r) { cv::Mat o; vantor::mxnet_predict_mask(r, face, o, nullptr); },
        [&](const std::string& r) { cv::Mat o; vantor::mxnet_segment_cloth(r, face, o, nullptr); },
        [&](const std::string& r) { float p[8]; vantor::mxnet_predict_body_params(p, r, face, 1, nullptr); },
        [&](const std::string& r) {
            float p[8], q[8];
            vantor::mxnet_predict_body_params2(p, q, r, face, 1, 2, 3, nullptr);
        },
    };
    put("wrong.bin", bodyNetwork(0));  // 11 layers: right for none but the first parameter runner
    for (size_t i = 0; i < std::size(runs); ++i) {
        EXPECT_TRUE(vantor_test::failsPlainly([&] { runs[i]("missing.bin"); }, "resource 'missing.bin' is missing"))
            << i;
        if (i != 4) {
            EXPECT_TRUE(failsWithCheck([&] { runs[i]("wrong.bin"); }, "does not have the runner's layer count")) << i;
        }
    }
}

}  // namespace

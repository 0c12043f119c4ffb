// The network runners on network files that fit their schedules, with weights whose
// outputs are known exactly; and their failures: missing resource, corrupt file and
// work buffers that cannot be had.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/face_edit_runners.h"
#include "cnn/face_reenactment.h"
#include "cnn/hair_runners.h"
#include "cnn/head_prediction_runner.h"
#include "cnn/image_to_image_runners.h"
#include "cnn/relighting_runner.h"
#include "resources/resource_manager.h"
#include "runner_fixture.h"
#include "runner_networks.h"
#include "sanitizer_build.h"
#include "test_support.h"

#ifdef VANTOR_TEST_UNDER_ASAN
// The buffer tests below limit the address space and expect the runners' own failure
// path. AddressSanitizer aborts on an allocation it cannot map unless told to fail it
// as the plain allocator does (null from malloc, std::bad_alloc from new); and the
// growth tests of network_test.cpp need a block freed before a larger one is allocated
// to give its memory back at once, not to wait in the quarantine of freed memory.
// Options in ASAN_OPTIONS still apply on top of these.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:quarantine_size_mb=16"; }
#endif

#ifdef VANTOR_TEST_UNDER_TSAN
// ThreadSanitizer's allocator also aborts on an allocation it cannot map unless told
// to return null, as above.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace cnn_test;
using vantor_test::failsWithCheck;

constexpr float kBig = 60.0f;  // tanh(+-60) is exactly +-1

// Output planes p0..p6 of the head network and the expected conversions.
struct HeadCase {
    std::vector<float> planes;  // tanh pre-activations (biases of the last layer)
    cv::Vec3b texture;
    float bald, full, mask, multiplier;
};

TEST_F(RunnerTest, HeadOutputsFollowTheSevenPlanes) {
    const HeadCase cases[] = {
        // all planes -1, all +1 (full geometry 1 + 1*1.003), and a mixture that tells
        // the planes apart: p0 +1, p1 0, p2 -1, p3 +1, p4 0, p5 -1, p6 +1
        {std::vector<float>(7, -kBig), {0, 0, 0}, 0, 0, 0, 0},
        {std::vector<float>(7, kBig), {255, 255, 255}, 1, 2.003f, 1, 2},
        {{kBig, 0, -kBig, kBig, 0, -kBig, kBig}, {0, 127, 255}, 0, 0.5f * 1.003f, 0.5f, 2},
    };
    const cv::Mat image = colourImage(512, cv::Scalar(10, 200, 90));
    for (const HeadCase& c : cases) {
        put("net.bin", headNetwork(12, c.planes));
        cv::Mat texture, bald, full, mask, multipliers;
        // A debug folder without a reference file runs normally.
        ASSERT_EQ(vantor::mxnet_predict_head("net.bin", image, texture, bald, full, mask, multipliers,
                                             dir.path().c_str()),
                  0);
        ASSERT_EQ(texture.type(), CV_8UC3);
        EXPECT_EQ(texture.size(), cv::Size(512, 512));
        EXPECT_TRUE(allPixels(texture, c.texture)) << texture(cv::Rect(0, 0, 2, 2));
        for (const cv::Mat* m : {&bald, &full}) {
            EXPECT_EQ(m->type(), CV_32FC1);
            EXPECT_EQ(m->size(), cv::Size(256, 256));
        }
        for (const cv::Mat* m : {&mask, &multipliers}) {
            EXPECT_EQ(m->type(), CV_32FC1);
            EXPECT_EQ(m->size(), cv::Size(512, 512));
        }
        EXPECT_TRUE(allEqual(bald, c.bald));
        EXPECT_TRUE(allEqual(full, c.full)) << full.at<float>(0, 0);
        EXPECT_TRUE(allEqual(mask, c.mask));
        EXPECT_TRUE(allEqual(multipliers, c.multiplier));
    }
}

TEST_F(RunnerTest, HeadLogsTheLoadingTime) {
    put("net.bin", headNetwork(12, std::vector<float>(7, 0.0f)));
    vantor_test::VerboseLog verbose;
    cv::Mat t, b, f, m, h;
    const std::string log = vantor_test::captureStderr([&] {
        EXPECT_EQ(vantor::mxnet_predict_head("net.bin", colourImage(512, cv::Scalar::all(0)), t, b, f, m, h,
                                             nullptr),
                  0);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "loading neural network time: ")) << log;
    // tanh 0 gives (0 + 1)*127.49999, which rounds down
    EXPECT_TRUE(allPixels(t, {127, 127, 127}));
}

TEST_F(RunnerTest, SmileRemovalWritesPlanesTwoOneZeroAsBlueGreenRed) {
    put("smile_removal_net.bin", headNetwork(16, {kBig, 0, -kBig}));
    cv::Mat out;
    vantor::mxnet_predict_smile_removal("smile_removal_net.bin", colourImage(512, cv::Scalar(1, 2, 3)), out,
                                        nullptr);
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.size(), cv::Size(512, 512));
    EXPECT_TRUE(allPixels(out, {0, 127, 255}));
}

TEST_F(RunnerTest, GlassRemovalAddsATenthOfTheFullResolutionCorrection) {
    struct Case {
        std::vector<float> half, full;
        cv::Vec3b expected;
    };
    // q(tanh(.)) with tanh 0.5 = 0.46212 -> 186, tanh -0.25 = -0.24492 -> 96, 0 -> 127
    const Case cases[] = {
        {{0.5f, -0.25f, 0}, {0, 0, 0}, {127, 96, 186}},  // no correction: tanh of the half-resolution output
        {{0, 0, 0}, {5.0f, -2.5f, 0}, {127, 96, 186}},   // the correction enters at one tenth
        {{0.25f, 0, 0}, {2.5f, 0, 0}, {127, 127, 186}},  // both add up before the tanh
    };
    for (const Case& c : cases) {
        put("glasses_removal_net.bin", removalNetwork(c.half, c.full));
        cv::Mat out;
        vantor::mxnet_predict_glass_removal2("glasses_removal_net.bin", colourImage(512, cv::Scalar(50, 60, 70)),
                                             out, nullptr);
        ASSERT_EQ(out.type(), CV_8UC3);
        EXPECT_EQ(out.size(), cv::Size(512, 512));
        EXPECT_TRUE(allPixels(out, c.expected)) << out.at<cv::Vec3b>(0, 0) << " vs " << c.expected;
    }
}

// The runners' work buffers are far larger than any tensor: a block that claims more
// input channels than the layer before it gives (refused with the network, before it
// runs), or a merged input that claims more channels than the runner builds (refused
// by the layer's check), must fail a check, not read the buffer's stale values and
// report success.
TEST_F(RunnerTest, LayersThatClaimMoreChannelsThanTheyAreFedFail) {
    const cv::Mat face = colourImage(512, cv::Scalar::all(9));
    {
        // Block 3 takes 4 channels more than block 0 gives.
        NetBuilder n = headLayers(12, std::vector<float>(7, 0.0f));
        widenInput(n.layers[3], 4);
        widenInput(n.layers[4], 4);
        put("net.bin", n.bytes());
        cv::Mat texture, b, f, m, h;
        EXPECT_TRUE(failsWithCheck(
            [&] { vantor::mxnet_predict_head("net.bin", face, texture, b, f, m, h, nullptr); },
            "Layer 3 of network net.bin reads 16x512x512 values where it is handed 12x512x512 from layer 2"));
    }
    {
        // Layer 55 takes 8 channels beyond layer 54's output and K.
        NetBuilder n = removalLayers({0, 0, 0}, {0, 0, 0});
        widenInput(n.layers[55], 8);
        widenInput(n.layers[56], 8);
        put("glasses_removal_net.bin", n.bytes());
        cv::Mat out;
        EXPECT_TRUE(failsWithCheck(
            [&] { vantor::mxnet_predict_glass_removal2("glasses_removal_net.bin", face, out, nullptr); },
            "Layer 55 of network glasses_removal_net.bin reads 32x514x514 values where it is handed 24 planes joined "
            "from layers 54, 8"));
    }
}

// Eight 1 x 1 convolutions passing the colour planes (shifted by +1 in the first) and
// dense layers that average each plane and weigh the averages 1, 10 and 100.
std::string glassesClassifier(int size, float bias) {
    NetBuilder n;
    for (int k = 0; k < 8; ++k) {
        Record& r = n.conv(3, 3, 1, size, 1, false, k == 0 ? 1.0f : 0.0f);
        for (int ch = 0; ch < 3; ++ch) setCentreTap(r, ch, ch, 1.0f);
    }
    const int P = size * size;
    std::vector<float> mean(static_cast<size_t>(3 * 3 * P), 0.0f);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < P; ++i) mean[static_cast<size_t>(ch * 3 * P + ch * P + i)] = 1.0f / P;
    Record& fc = n.dense(3, 3, mean, {0, 0, 0});
    fc.in_w = fc.in_h = size;
    n.dense(3, 1, {1, 10, 100}, {bias});
    return n.bytes();
}

TEST_F(RunnerTest, GlassesClassifierSeesRedGreenBlueAndReturnsTheRawValue) {
    const float k = 0.0078431377f;
    const cv::Mat image = colourImage(4, cv::Scalar(51, 0, 255));  // blue 51, green 0, red 255
    const float r = 255 * k, g = 0, b = 51 * k;                     // planes + 1
    put("glasses_detection_net.bin", glassesClassifier(4, 0));
    EXPECT_NEAR(vantor::mxnet_classify_glasses("glasses_detection_net.bin", image, nullptr), r + 10 * g + 100 * b,
                1e-4);
    put("beard_classify_net.bin", glassesClassifier(4, -1000));
    EXPECT_NEAR(vantor::mxnet_classify_glasses("beard_classify_net.bin", image, nullptr),
                r + 10 * g + 100 * b - 1000, 1e-3);
}

// Planes 3..5 summed by the first convolution, averaged by the first dense layer;
// the last adds 0.25.
std::string pairClassifier() {
    NetBuilder n;
    Record& first = n.conv(6, 1, 1, 256, 1, false);
    for (int ch = 3; ch < 6; ++ch) setCentreTap(first, 0, ch, 1.0f);
    for (int k = 1; k < 8; ++k) setCentreTap(n.conv(1, 1, 1, 256, 1, false), 0, 0, 1.0f);
    Record& fc = n.dense(1, 1, std::vector<float>(256 * 256, 1.0f / 65536), {0});
    fc.in_w = fc.in_h = 256;
    n.dense(1, 1, {1}, {0.25f});
    return n.bytes();
}

TEST_F(RunnerTest, PairClassifierComparesTheEyeRectangles) {
    put("glasses_check_net.bin", pairClassifier());
    const cv::Mat before = colourImage(512, cv::Scalar(100, 100, 100));
    // Same image, and images that differ only outside the rectangle: planes 3..5 are 0.
    cv::Mat outside = before.clone();
    outside(cv::Rect(0, 0, 512, 200)).setTo(cv::Scalar::all(255));
    outside(cv::Rect(392, 200, 120, 312)).setTo(cv::Scalar::all(255));
    for (const cv::Mat* second : {&before, static_cast<const cv::Mat*>(&outside)})
        EXPECT_EQ(vantor::mxnet_classify_glasses_err("glasses_check_net.bin", before, *second, nullptr), 0.25f);
    // Brighter inside the rectangle: three planes of (150 - 100)*2/255.
    cv::Mat inside = before.clone();
    inside(cv::Rect(120, 200, 272, 140)).setTo(cv::Scalar::all(150));
    const float k = 0.0078431377f;
    EXPECT_NEAR(vantor::mxnet_classify_glasses_err("glasses_check_net.bin", before, inside, nullptr),
                3 * ((150 * k - 1) - (100 * k - 1)) + 0.25f, 1e-4);
}

TEST_F(RunnerTest, SegmentationMaskBytesAndFloats) {
    struct Case {
        float p;
        uint8_t byte;
    };
    // 255*0.5 = 127.5 rounds to the even 128; below 0 and above 1 saturate.
    const Case cases[] = {{0.5f, 128}, {-0.1f, 0}, {1.2f, 255}, {0.25f, 64}};
    const cv::Mat image = colourImage(256, cv::Scalar(30, 40, 50));
    for (const Case& c : cases) {
        put("model.bin", hairNetwork({c.p}));
        cv::Mat bytes, floats;
        vantor::mxnet_segment_haircut("model.bin", image, bytes, false, nullptr);
        vantor::mxnet_segment_haircut("model.bin", image, floats, true, nullptr);
        ASSERT_EQ(bytes.type(), CV_8UC1);
        ASSERT_EQ(floats.type(), CV_32FC1);
        EXPECT_EQ(bytes.size(), image.size());
        EXPECT_EQ(floats.size(), image.size());
        EXPECT_EQ(cv::countNonZero(bytes != c.byte), 0) << c.p << " gave " << int(bytes.at<uint8_t>(0, 0));
        EXPECT_TRUE(allEqual(floats, c.p)) << "float output is not clamped: " << floats.at<float>(0, 0);
    }
}

TEST_F(RunnerTest, RelightingMapsMinusOneZeroOneToBytes) {
    put("net_small_qntz.bin", hairNetwork({kBig, 0, -kBig}));
    cv::Mat out;
    vantor::mxnet_relight_portrait("net_small_qntz.bin", colourImage(256, cv::Scalar(9, 8, 7)), out, nullptr);
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.size(), cv::Size(256, 256));
    // blue = plane 2 (-1), green = plane 1 (0: 127.5 rounds to 128), red = plane 0 (+1)
    EXPECT_TRUE(allPixels(out, {0, 128, 255})) << out.at<cv::Vec3b>(0, 0);
}

// Haircut classifier on a 32 x 32 image: every layer passes mask, red, green and blue
// (+1) through its centre taps; the dense layer takes them back to the input values.
std::string haircutClassifier() {
    NetBuilder n;
    const int sizes[] = {34, 34, 18, 10, 6};
    for (int b = 0; b < 5; ++b) {
        n.block(b == 0 ? 4 : 8, 8, 8, sizes[b], b == 0 ? 1 : 2, false);
        Record& deform = n.layers[n.layers.size() - 2];
        Record& conv = n.layers.back();
        for (int ch = 0; ch < 4; ++ch) {
            // first block: mask (plane 3) to channel 0, red, green, blue to 1..3
            setCentreTap(deform, ch, b == 0 ? (ch + 3) % 4 : ch, 1.0f);
            setCentreTap(conv, ch, ch, 1.0f);
            if (b == 0) deform.bias[static_cast<size_t>(ch)] = 1.0f;
        }
    }
    std::vector<float> w(8 * 4, 0.0f);
    for (int k = 0; k < 4; ++k) w[static_cast<size_t>(k * 8 + k)] = 1.0f;
    n.dense(8, 4, w, {-1, -1, -1, -1});
    return n.bytes();
}

TEST_F(RunnerTest, HaircutScoresAreLeakyRectifiedInputPlanes) {
    put("model.bin", haircutClassifier());
    const float k = 0.0078431377f;
    const cv::Mat image = colourImage(32, cv::Scalar(51, 0, 255));
    struct Case {
        uint8_t mask;
        float expectedMask;
    };
    // An all-zero mask enters as -1, and a negative score comes out times 0.2.
    for (const Case& c : {Case{0, -0.2f}, Case{255, 255 * k - 1}}) {
        cv::Mat scores;
        vantor::mxnet_classify_haircut("model.bin", image, cv::Mat(32, 32, CV_8UC1, cv::Scalar(c.mask)), scores,
                                       nullptr);
        ASSERT_EQ(scores.type(), CV_32FC1);
        ASSERT_EQ(scores.size(), cv::Size(4, 1));
        EXPECT_NEAR(scores.at<float>(0), c.expectedMask, 1e-5);
        EXPECT_NEAR(scores.at<float>(1), 255 * k - 1, 1e-5);         // red
        EXPECT_NEAR(scores.at<float>(2), -0.2f, 1e-5);               // green 0
        EXPECT_NEAR(scores.at<float>(3), 0.2f * (51 * k - 1), 1e-5);  // blue
    }
}

// Every runner with an output it must leave alone on failure; the call runs the
// runner on `name`.
struct RunnerCall {
    const char* label;
    const char* name;
    std::function<void(const std::string&, cv::Mat&)> run;
};

std::vector<RunnerCall> allRunners() {
    const cv::Mat face = colourImage(512, cv::Scalar::all(9));
    const cv::Mat small = colourImage(256, cv::Scalar::all(9));
    return {
        {"head", "net.bin",
         [=](const std::string& n, cv::Mat& out) {
             cv::Mat b, f, m, h;
             vantor::mxnet_predict_head(n, face, out, b, f, m, h, nullptr);
         }},
        {"smile", "smile_removal_net.bin",
         [=](const std::string& n, cv::Mat& out) { vantor::mxnet_predict_smile_removal(n, face, out, nullptr); }},
        {"glasses removal", "glasses_removal_net.bin",
         [=](const std::string& n, cv::Mat& out) { vantor::mxnet_predict_glass_removal2(n, face, out, nullptr); }},
        {"glasses score", "glasses_detection_net.bin",
         [=](const std::string& n, cv::Mat&) { vantor::mxnet_classify_glasses(n, small, nullptr); }},
        {"pair score", "glasses_check_net.bin",
         [=](const std::string& n, cv::Mat&) { vantor::mxnet_classify_glasses_err(n, face, face, nullptr); }},
        {"segmentation", "model.bin",
         [=](const std::string& n, cv::Mat& out) { vantor::mxnet_segment_haircut(n, small, out, false, nullptr); }},
        {"haircut", "haircut.bin",
         [=](const std::string& n, cv::Mat& out) {
             vantor::mxnet_classify_haircut(n, small, cv::Mat(256, 256, CV_8UC1, cv::Scalar(0)), out, nullptr);
         }},
        {"relighting", "net_small_qntz.bin",
         [=](const std::string& n, cv::Mat& out) { vantor::mxnet_relight_portrait(n, small, out, nullptr); }},
    };
}

TEST_F(RunnerTest, MissingResourceIsToldByItsName) {
    for (const RunnerCall& r : allRunners()) {
        cv::Mat out(3, 3, CV_8UC1, cv::Scalar(7));
        const cv::Mat before = out;
        EXPECT_TRUE(vantor_test::failsPlainly([&] { r.run(r.name, out); },
                                              std::string("resource '") + r.name + "' is missing"))
            << r.label;
        EXPECT_EQ(out.data, before.data) << r.label;
    }
}

TEST_F(RunnerTest, CorruptNetworkFilesFailAndLeaveTheOutputAlone) {
    const std::string head = headNetwork(12, std::vector<float>(7, 0.0f));
    // A record cut short, and a whole file of the wrong layer count.
    const std::string files[] = {head.substr(0, head.size() - 10), hairNetwork({0})};
    const char* expected[] = {"Network file ends inside the bias of layer 58",
                              "does not have the runner's layer count"};
    for (const RunnerCall& r : allRunners()) {
        for (int f = 0; f < 2; ++f) {
            put(r.name, files[f]);
            cv::Mat out(3, 3, CV_8UC1, cv::Scalar(7));
            const cv::Mat before = out;
            // the hair network is a whole file of the right count for these two
            const std::string label = r.label;
            if (f == 1 && (label == "segmentation" || label == "relighting")) continue;
            EXPECT_TRUE(failsWithCheck([&] { r.run(r.name, out); }, expected[f])) << r.label << " file " << f;
            EXPECT_EQ(out.data, before.data) << r.label;
            EXPECT_EQ(out.at<uint8_t>(0, 0), 7) << r.label;
        }
    }
}

constexpr size_t kMiB = size_t{1} << 20;

// Bodies of the death tests below: each ends the child with 0 when the runner failed
// as it must and left its output alone.
void headWithoutMemory(const cv::Mat& image) {
    cv::Mat texture(2, 2, CV_8UC3, cv::Scalar::all(7)), b, f, m, h;
    const uchar* before = texture.data;
    // 200 MB more than in use: enough to read the network, too little for one 296 MB buffer.
    vantor_test::limitAddressSpace(200 * kMiB);
    const int rc = vantor::mxnet_predict_head("net.bin", image, texture, b, f, m, h, nullptr);
    _exit(rc == -1 && texture.data == before && texture.at<cv::Vec3b>(0, 0)[0] == 7 && b.empty() ? 0 : 1);
}

void runWithoutMemory(size_t extra, const std::function<void(cv::Mat&)>& run) {
    cv::Mat out(2, 2, CV_8UC1, cv::Scalar(7));
    vantor_test::limitAddressSpace(extra);
    try {
        run(out);
    } catch (const std::exception&) {
        _exit(out.at<uint8_t>(0, 0) == 7 ? 0 : 1);
    }
    _exit(2);
}

TEST_F(RunnerTest, HeadReturnsMinusOneWhenItsBuffersCannotBeReserved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("net.bin", headNetwork(12, std::vector<float>(7, 0.0f)));
    const cv::Mat image = colourImage(512, cv::Scalar::all(9));
    EXPECT_EXIT(headWithoutMemory(image), ::testing::ExitedWithCode(0),
                "Unable to allocate memory\\. Bytes count: 2958998");
}

TEST_F(RunnerTest, SegmentationAndRelightingFailTheBufferChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("model.bin", hairNetwork({0}));
    const cv::Mat image = colourImage(256, cv::Scalar::all(9));
    struct Case {
        size_t extra;
        const char* expected;
    };
    // One 147 MB buffer fits in the second case, not the second buffer.
    const Case cases[] = {{100 * kMiB, "Check failed: input\\.data Unable to allocate memory"},
                          {250 * kMiB, "Check failed: output\\.data Unable to allocate memory"}};
    const std::function<void(cv::Mat&)> runners[] = {
        [&](cv::Mat& out) { vantor::mxnet_segment_haircut("model.bin", image, out, false, nullptr); },
        [&](cv::Mat& out) { vantor::mxnet_relight_portrait("model.bin", image, out, nullptr); }};
    for (const Case& c : cases)
        for (const auto& run : runners)
            EXPECT_EXIT(runWithoutMemory(c.extra, run), ::testing::ExitedWithCode(0), c.expected);
}

TEST_F(RunnerTest, RemovalRunnersFailACheckWhenTheirBuffersCannotBeHad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("smile_removal_net.bin", headNetwork(16, {0, 0, 0}));
    put("glasses_removal_net.bin", removalNetwork({0, 0, 0}, {0, 0, 0}));
    const cv::Mat image = colourImage(512, cv::Scalar::all(9));
    const std::function<void(cv::Mat&)> runners[] = {
        [&](cv::Mat& out) { vantor::mxnet_predict_smile_removal("smile_removal_net.bin", image, out, nullptr); },
        [&](cv::Mat& out) { vantor::mxnet_predict_glass_removal2("glasses_removal_net.bin", image, out, nullptr); }};
    for (const auto& run : runners)
        EXPECT_EXIT(runWithoutMemory(100 * kMiB, run), ::testing::ExitedWithCode(0),
                    "Check failed: x\\.data Unable to allocate memory");
}

// The two-branch runners and the one-call reenactment return -1 and write nothing.
void cartoonWithoutMemory(const cv::Mat& image) {
    cv::Mat out(2, 2, CV_8UC3, cv::Scalar::all(7));
    vantor_test::limitAddressSpace(200 * kMiB);
    const int rc = vantor::mxnet_predict_cartoon("netc.bin", image, out, nullptr);
    _exit(rc == -1 && out.size() == cv::Size(2, 2) && out.at<cv::Vec3b>(0, 0)[0] == 7 ? 0 : 1);
}

void reenactWithoutMemory(const cv::Mat& image) {
    cv::Mat features, out(2, 2, CV_8UC3, cv::Scalar::all(7));
    vantor_test::limitAddressSpace(100 * kMiB);
    const int rc = vantor::mxnet_face_reenact("net.bin", image, nullptr, 3, features, out, nullptr);
    _exit(rc == -1 && features.empty() && out.at<cv::Vec3b>(0, 0)[0] == 7 ? 0 : 1);
}

TEST_F(RunnerTest, FurtherRunnersWithoutWorkBuffers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("netc.bin", twoBranchNetwork(0, {0, 0, 0}));
    put("cloth.bin", clothNetwork({0}));
    put("net.bin", reenactNetwork(4, 1, {0, 0, 0}).bytes());
    EXPECT_EXIT(cartoonWithoutMemory(colourImage(512, cv::Scalar::all(9))), ::testing::ExitedWithCode(0),
                "Unable to allocate memory\\. Bytes count");
    EXPECT_EXIT(reenactWithoutMemory(colourImage(128, cv::Scalar::all(9))), ::testing::ExitedWithCode(0),
                "Unable to allocate memory\\. Bytes count");
    // The clothes runner fails the check of the buffer it could not have (147 MB each).
    const cv::Mat small = colourImage(128, cv::Scalar::all(9));
    const std::function<void(cv::Mat&)> cloth = [&](cv::Mat& out) {
        vantor::mxnet_segment_cloth("cloth.bin", small, out, nullptr);
    };
    EXPECT_EXIT(runWithoutMemory(100 * kMiB, cloth), ::testing::ExitedWithCode(0),
                "Check failed: input\\.data Unable to allocate memory");
    EXPECT_EXIT(runWithoutMemory(250 * kMiB, cloth), ::testing::ExitedWithCode(0),
                "Check failed: output\\.data Unable to allocate memory");
}

}  // namespace

/*
 * Exercises the two-stage landmark detector and the geometry helpers it relies on, using tiny
 * networks whose outputs can be worked out by hand. writeMeanStage builds each stage as global
 * average pooling followed by one fully connected layer, so a stage's offsets depend only on the
 * channel means of its input. DetectorFiles writes the initial shape into a temporary folder under
 * a ResourceFolder, and the stage files are added before load() names them. The geometry tests
 * trace the similarity fit, the inverse, bilinear warp clamping and heatmap clamping on known
 * numbers. The inference tests check where landmarks land in the photo, how borders are filled,
 * averaging, and which setups and inputs are refused.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "face/dan_inference.h"
#include "face_networks.h"
#include "test_support.h"

namespace {

using vantor::DANInference;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

// A stage whose offsets are weights . (channel means of the input) + bias.
void writeMeanStage(const cv::Mat& weights, const std::vector<float>& bias, const std::string& path) {
    face_test::Net net;
    net.setInputsNames({"Placeholder"});
    // Pooling reads the network input {0, 0}, so the weights need one column per input channel:
    // one for stage 1 here, two for stage 2.
    const int pool = face_test::addLayer(net, "pool", "Pooling", face_test::globalAverage(), {{0, 0}});
    face_test::addLayer(net, "offsets", "InnerProduct", face_test::innerProduct(weights, bias), {{pool, 0}});
    face_test::writeNet(net, path);
}

// The initial shape: the head layout of the input side.
struct DetectorFiles {
    TempDir dir;
    // Built from dir.path(), so it must stay declared after dir, since members are built in
    // declaration order.
    face_test::ResourceFolder resources{dir.path()};
    int side;
    cv::Mat init;

    explicit DetectorFiles(int n) : side(n), init(face_test::headLayout(n)) {
        face_test::writeMeanShape(init, dir.file("initLandmarks.csv"));
    }
    // The input size is always square, side by side, which the constructor requires.
    DANInference load() const { return DANInference("stage1.bin", "stage2.bin", "initLandmarks.csv", {side, side}); }
};

TEST(DanGeometry, SimilarityFitInverseAndPoints) {
    const cv::Mat layout = face_test::headLayout(112);
    const float* src = layout.ptr<float>();
    float t[6];
    // Fitting a shape onto itself must give the identity in the six-value layout: the linear part
    // first, then the shift.
    vantor::get_affine_trans(t, src, src, 68);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(t[k], identity[k], 1e-5) << k;

    // A known similarity: scale 1.5, 30 degrees, shift (7, -4).
    const float c = 1.5f * std::cos(0.5235988f), s = 1.5f * std::sin(0.5235988f);
    // The fit must recover this matrix to 1e-3 from the layout and its moved copy.
    const float known[6] = {c, -s, s, c, 7.0f, -4.0f};
    float moved[136];
    vantor::transform_landmarks(known, src, moved, 68);
    vantor::get_affine_trans(t, src, moved, 68);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(t[k], known[k], 1e-3) << k;

    float inverse[6], back[136];
    // Applying the inverse to the moved points, with input and output the same buffer, must give
    // back the layout.
    vantor::trans_inv(t, inverse);
    std::copy(moved, moved + 136, back);
    vantor::transform_landmarks(inverse, back, back, 68);  // in place
    for (int k = 0; k < 136; ++k) ASSERT_NEAR(back[k], src[k], 1e-3) << k;

    // The first two entries are zero, so the linear part is singular, and trans_inv writes six
    // zeros.
    float degenerate[6] = {0, 0, 3, 4, 5, 6}, zeros[6];
    vantor::trans_inv(degenerate, zeros);
    for (float v : zeros) EXPECT_EQ(v, 0.0f);
}

TEST(DanGeometry, WarpClampsBeforeTheLastRowAndColumn) {
    // Pixel (x, y) holds 10 y + x.
    cv::Mat src(5, 6, CV_32F);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) src.at<float>(y, x) = 10.0f * y + x;
    float out[16];
    struct Case {
        const char* name;
        float transform[6];
        float expected[4];  // output pixels (0,0), (1,0), (0,1), (1,1)
    };
    // Half pixel: output (0,0) samples (0.5, 0.25), giving 10 * 0.25 + 0.5 = 3. Samples are
    // clamped to column cols-2 = 4 and row rows-2 = 3. A shift of 100 therefore reads column 4, a
    // shift of 2.5 reads row 2.5 (25) and then row 3 (30), and negative positions clamp to 0.
    const Case cases[] = {
        {"identity", {1, 0, 0, 1, 0, 0}, {0, 1, 10, 11}},
        {"half pixel", {1, 0, 0, 1, 0.5f, 0.25f}, {3, 4, 13, 14}},
        {"past the right", {1, 0, 0, 1, 100, 0}, {4, 4, 14, 14}},
        {"past the bottom", {1, 0, 0, 1, 0, 2.5f}, {25, 26, 30, 31}},
        {"before the origin", {1, 0, 0, 1, -3, -3}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantor::warp_affine(src, out, 4, c.transform);
        EXPECT_FLOAT_EQ(out[0], c.expected[0]);
        EXPECT_FLOAT_EQ(out[1], c.expected[1]);
        EXPECT_FLOAT_EQ(out[4], c.expected[2]);
        EXPECT_FLOAT_EQ(out[5], c.expected[3]);
    }
    // A source view with a row step wider than its width.
    const cv::Mat view = src(cv::Rect(1, 1, 3, 3));
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    // out[3] is output (1,1) of a 2 x 2 warp. It must read src (2,2) = 22 through the view's row
    // step.
    vantor::warp_affine(view, out, 2, identity);
    EXPECT_FLOAT_EQ(out[3], 22.0f);
    // A one-row source is refused, since clamping to rows-2 needs at least two rows and two
    // columns.
    EXPECT_TRUE(failsWithCheck([&] { vantor::warp_affine(cv::Mat(1, 5, CV_32F, cv::Scalar(0)), out, 2, identity); },
                               "Check failed: src.type() == CV_32FC1 && src.rows >= 2 && src.cols >= 2 "));
}

TEST(DanGeometry, HeatmapClampsPointsIntoTheMap) {
    cv::Mat map(112, 112, CV_32F);
    std::vector<float> points(136, 0.0f);  // all at (0, 0): counted as (8, 8)
    // Each pixel gets 1 / (1 + distance to the nearest point), with points clamped 8 pixels in
    // from every edge: [8, 103] on a 112 map.
    vantor::get_heatmap(map, points.data(), 68);
    EXPECT_FLOAT_EQ(map.at<float>(8, 8), 1.0f);
    EXPECT_FLOAT_EQ(map.at<float>(8, 11), 0.25f);  // distance 3
    EXPECT_FLOAT_EQ(map.at<float>(0, 0), 1.0f / (1.0f + 8.0f * std::sqrt(2.0f)));
    points[2] = 500.0f;  // point 1 at (500, 0): counted as (103, 8)
    vantor::get_heatmap(map, points.data(), 68);
    EXPECT_FLOAT_EQ(map.at<float>(8, 103), 1.0f);
    // Row 12 is 4 below (103, 8), giving 1 / (1 + 4) = 0.2.
    EXPECT_FLOAT_EQ(map.at<float>(12, 103), 0.2f);
}

TEST(DanInference, StagesMapToThePhotoAndBordersAreBlackOrGrey) {
    const int n = 40;
    // Side 40 equals the box side below, so the crop maps at scale 1.
    DetectorFiles files(n);
    // Stage 1: x offsets 10 * mean of the input, y offsets 2.
    std::vector<float> bias1(136, 0.0f);
    cv::Mat weights1(136, 1, CV_32F, cv::Scalar(0));
    for (int i = 0; i < 68; ++i) {
        weights1.at<float>(2 * i) = 10.0f;
        bias1[2 * i + 1] = 2.0f;
    }
    writeMeanStage(weights1, bias1, files.dir.file("stage1.bin"));
    // Stage 2: zero offsets, so the result is the initial shape mapped back, which is
    // the stage-1 result whenever that is a similarity image of the initial shape.
    writeMeanStage(cv::Mat::zeros(136, 2, CV_32F), std::vector<float>(136, 0.0f), files.dir.file("stage2.bin"));
    DANInference detector = files.load();

    const cv::Mat photo(100, 100, CV_8UC3, cv::Scalar(200, 200, 200));
    const cv::Rect box(-10, 20, 40, 40);  // 10 columns left of the photo
    // Pixels are normalised as v * 2/255 - 1, so 200 becomes about 0.569. Black borders become -1,
    // and grey ones are 127 normalised.
    const float inside = 200 * 0.007843138f - 1.0f;
    const float black = -1.0f, grey = 127 * 0.007843138f - 1.0f;
    struct Case {
        const char* name;
        bool padImage;
        float borderValue;
    };
    for (const Case& c : {Case{"black", false, black}, Case{"grey", true, grey}}) {
        SCOPED_TRACE(c.name);
        // 10 of the 40 input columns are border and 30 are photo, since the box starts 10 columns
        // left of the photo.
        const float mean = (10 * c.borderValue + 30 * inside) / 40;
        cv::Mat landmarks;
        detector.inferSingle(photo, box, landmarks, c.padImage, false);
        ASSERT_EQ(landmarks.size(), cv::Size(68, 1));
        ASSERT_EQ(landmarks.type(), CV_32FC2);
        for (int i = 0; i < 68; ++i) {
            const cv::Point2f p = landmarks.at<cv::Point2f>(0, i);
            // x is the initial shape plus the stage-1 offset 10 * mean, moved back by the box's x
            // of -10. y adds the bias 2 and the box's y of 20.
            ASSERT_NEAR(p.x, files.init.at<float>(i, 0) + 10 * mean - 10, 2e-3) << i;
            ASSERT_NEAR(p.y, files.init.at<float>(i, 1) + 2 + 20, 2e-3) << i;
        }
    }

    // First stage only, on a box twice the input side: scaled back by 2.
    float points[136];
    const cv::Rect big(10, 10, 80, 80);
    // Padding is on and only the first stage runs. The return value is the landmark count.
    EXPECT_EQ(detector.infer(photo, big, points, true, true), 68u);
    for (int i = 0; i < 68; ++i) {
        // Box side 80 over input side 40 gives scale 2, and then the box corner (10, 10) is added
        // back.
        ASSERT_NEAR(points[2 * i], (files.init.at<float>(i, 0) + 10 * inside) * 2 + 10, 2e-2) << i;
        ASSERT_NEAR(points[2 * i + 1], (files.init.at<float>(i, 1) + 2) * 2 + 10, 2e-2) << i;
    }

    // Averaging over six boxes of a uniform photo: each pass shifts by a constant, so the
    // spread is that of the boxes; the seven-argument form agrees with inferSingle without it.
    cv::Mat single, plain, averaged;
    detector.inferSingle(photo, big, single, false, true);
    detector.infer(photo, big, plain, false, false, true, nullptr);
    EXPECT_EQ(cv::norm(single, plain, cv::NORM_INF), 0.0);
    float deviation = -1.0f;
    detector.infer(photo, big, averaged, false, true, true, &deviation);
    EXPECT_EQ(averaged.size(), cv::Size(68, 1));
    EXPECT_GT(deviation, 0.0f);
    // Asking for a deviation without averaging is refused.
    EXPECT_TRUE(failsWithCheck([&] { detector.infer(photo, big, averaged, false, false, true, &deviation); },
                               "Check failed: medianStdDev == 0 || medianStdDev != 0 && useAveraging "));
}

TEST(DanInference, RejectsBadSetupAndInputs) {
    DetectorFiles files(16);
    writeMeanStage(cv::Mat::zeros(136, 1, CV_32F), std::vector<float>(136, 0.0f), files.dir.file("stage1.bin"));
    // A second stage with too few outputs.
    writeMeanStage(cv::Mat::zeros(10, 2, CV_32F), std::vector<float>(10, 0.0f), files.dir.file("stage2.bin"));
    // Width 16 with height 12 fails the square, side-at-least-2 check.
    EXPECT_TRUE(failsWithCheck(
        [&] { DANInference("stage1.bin", "stage2.bin", "initLandmarks.csv", {16, 12}); },
        "Check failed: inputSize.width == inputSize.height && inputSize.width >= 2 "));
    // A missing stage file and a three-number mean shape both throw at construction.
    EXPECT_THROW(DANInference("stage1.bin", "missing.bin", "initLandmarks.csv", {16, 16}), std::exception);
    face_test::writeText(files.dir.file("short.csv"), "1 2 3");
    EXPECT_THROW(DANInference("stage1.bin", "stage2.bin", "short.csv", {16, 16}), std::exception);

    // Loading succeeds despite stage 2's 10 outputs. The mismatch shows only when a pass runs the
    // second stage, as the check below shows.
    DANInference detector = files.load();
    // A one-channel photo is accepted for a first-stage pass.
    const cv::Mat photo(30, 30, CV_8UC1, cv::Scalar(90));
    float points[136];
    EXPECT_EQ(detector.infer(photo, {0, 0, 16, 16}, points, false, true), 68u);
    EXPECT_TRUE(failsWithCheck([&] { detector.infer(photo, {0, 0, 16, 16}, points, false, false); },
                               "Check failed: output.isContinuous() && output.depth() == CV_32F && "
                               "output.total() == 136 "));
    EXPECT_TRUE(failsWithCheck([&] { detector.infer(photo, {3, 3, 0, 16}, points, false, true); },
                               "Check failed: faceRect.width > 0 && faceRect.height > 0 "));
    // A two-channel photo fails inside OpenCV rather than at one of the detector's checks.
    EXPECT_THROW(detector.infer(cv::Mat(30, 30, CV_8UC2, cv::Scalar::all(0)), {0, 0, 16, 16}, points, false, true),
                 cv::Exception);
}

}  // namespace

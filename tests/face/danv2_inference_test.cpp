#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "face/danv2_inference.h"
#include "face_networks.h"
#include "io/text_files.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;
using vantor_test::TempDir;

// Stage files in a temporary folder: a stage 0 of side `side0` and a stage 1 of side
// `side1` (zero offsets); the mean shapes are given.
struct StageFiles {
    TempDir dir;
    std::string net0 = dir.file("stage0.bin"), mean0 = dir.file("mean0.csv"), config0 = dir.file("config0.json");
    std::string net1 = dir.file("stage1.bin"), mean1 = dir.file("mean1.csv"), config1 = dir.file("config1.json");

    StageFiles(int side0, const cv::Mat& meanShape0, int side1, const cv::Mat& meanShape1) {
        face_test::writeMeanShape(meanShape0, mean0);
        face_test::writeText(config0, face_test::config(side0));
        face_test::writeZeroStage1(net1);
        face_test::writeMeanShape(meanShape1, mean1);
        face_test::writeText(config1, face_test::config(side1));
    }
    DANV2Inference load() const { return DANV2Inference(net0, mean0, config0, net1, mean1, config1, false); }
};

// A mean shape with points 0..33 at (0, 0) and 34..67 at (side, side).
cv::Mat cornerShape(int side) {
    cv::Mat shape = cv::Mat::zeros(68, 2, CV_32F);
    shape.rowRange(34, 68).setTo(side);
    return shape;
}

cv::Mat point(const cv::Mat& landmarks, int i) { return cv::Mat(landmarks.reshape(2, 68).at<cv::Point2f>(i)); }

TEST(Danv2Inference, NormalisationAndHeatmap) {
    cv::Mat image(1, 2, CV_8UC3);
    image.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 255, 51);
    image.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 0, 102);
    const cv::Mat n = DANV2Inference::normalizeImage(image);
    ASSERT_EQ(n.type(), CV_32FC3);
    EXPECT_FLOAT_EQ(n.at<cv::Vec3f>(0, 0)[0], -1.0f);
    EXPECT_FLOAT_EQ(n.at<cv::Vec3f>(0, 0)[1], 1.0f);
    EXPECT_FLOAT_EQ(n.at<cv::Vec3f>(0, 0)[2], -0.6f);
    EXPECT_FLOAT_EQ(n.at<cv::Vec3f>(0, 1)[2], -0.2f);

    // Two landmarks (the rest on the first): exactly 1 on a landmark, 0.5 one pixel away.
    cv::Mat landmarks(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) landmarks.at<float>(i, 0) = 5, landmarks.at<float>(i, 1) = 7;
    landmarks.at<float>(67, 0) = 20;
    landmarks.at<float>(67, 1) = 3;
    const cv::Mat heat = DANV2Inference::calcHeatmap(landmarks, cv::Size(24, 12));
    ASSERT_EQ(heat.size(), cv::Size(24, 12));
    ASSERT_EQ(heat.type(), CV_32FC1);
    EXPECT_EQ(heat.at<float>(7, 5), 1.0f);
    EXPECT_EQ(heat.at<float>(3, 20), 1.0f);
    EXPECT_EQ(heat.at<float>(7, 6), 0.5f);
    EXPECT_EQ(heat.at<float>(8, 5), 0.5f);
    EXPECT_EQ(heat.at<float>(2, 20), 0.5f);
    EXPECT_FLOAT_EQ(heat.at<float>(0, 0), 1.0f / (1.0f + std::sqrt(25.0f + 49.0f)));
}

TEST(Danv2Inference, FirstStagePassPlacesTheMeanShapeInTheBox) {
    const cv::Mat mean0 = face_test::headLayout(32);
    StageFiles files(32, mean0, 32, face_test::headLayout(32));
    std::vector<float> offsets(136, 0.0f);
    offsets[0] = 2.0f;   // point 0 moves by (2, -1) input pixels
    offsets[1] = -1.0f;
    face_test::writeConstantStage0(offsets, files.net0);
    DANV2Inference detector = files.load();
    EXPECT_EQ(detector.getResolution(0), 32);
    EXPECT_EQ(detector.getResolution(1), 32);

    const cv::Mat image(120, 100, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Rect box(20, 30, 64, 64);
    cv::Mat landmarks;
    detector.inferROI(image, box, landmarks, true, true);
    ASSERT_EQ(landmarks.type(), CV_32FC2);
    ASSERT_EQ(landmarks.size(), cv::Size(68, 1));
    for (int i : {0, 8, 67}) {
        const float dx = i == 0 ? 2.0f : 0.0f, dy = i == 0 ? -1.0f : 0.0f;
        const cv::Point2f p = landmarks.at<cv::Point2f>(0, i);
        EXPECT_NEAR(p.x, (mean0.at<float>(i, 0) + dx) * 2.0f + 20.0f, 1e-4);
        EXPECT_NEAR(p.y, (mean0.at<float>(i, 1) + dy) * 2.0f + 30.0f, 1e-4);
    }

    // Both stages: a zero stage 1 on a similarity image of its mean shape returns the
    // first-stage landmarks (up to the warp's arithmetic).
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), files.net0);
    DANV2Inference plain = files.load();
    cv::Mat first, both;
    plain.inferROI(image, box, first, true, true);
    plain.infer(image, box, both, false, false, false, true, nullptr);
    ASSERT_EQ(both.size(), cv::Size(68, 1));
    EXPECT_LT(cv::norm(first, both, cv::NORM_INF), 1e-3);
}

TEST(Danv2Inference, StageOneInputsFollowTheSimilarity) {
    // Landmarks: the layout of a 32 frame halved and moved by (4, 2); the mean shape: the
    // layout of a 32 frame. The similarity doubles and moves back.
    const cv::Mat mean = face_test::headLayout(32);
    cv::Mat landmarks = mean * 0.5;
    landmarks.col(0) += 4.0f;
    landmarks.col(1) += 2.0f;
    const cv::Mat image(10, 12, CV_8UC3, cv::Scalar(200, 100, 50));
    cv::Mat imageRoi, heatmap, transform;
    DANV2Inference::prepareInputsForStage1(image, landmarks, mean, 32, imageRoi, heatmap, transform, 1);
    EXPECT_LT(cv::norm(transform, cv::Mat(cv::Matx23d(2, 0, -8, 0, 2, -4)), cv::NORM_INF), 1e-3);
    ASSERT_EQ(imageRoi.size(), cv::Size(32, 32));
    // ROI pixel (x, y) shows photo pixel ((x + 8) / 2, (y + 4) / 2); outside the photo
    // the border colour is (interpolation, 0, 0).
    EXPECT_EQ(imageRoi.at<cv::Vec3b>(4, 4), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(imageRoi.at<cv::Vec3b>(30, 30), cv::Vec3b(1, 0, 0));
    ASSERT_EQ(heatmap.size(), cv::Size(32, 32));
    const cv::Point p8(cvRound(mean.at<float>(8, 0)), cvRound(mean.at<float>(8, 1)));
    const float d = static_cast<float>(cv::norm(cv::Point2f(p8) - cv::Point2f(mean.at<float>(8, 0), mean.at<float>(8, 1))));
    EXPECT_NEAR(heatmap.at<float>(p8), 1.0f / (1.0f + d), 1e-3);

    EXPECT_TRUE(failsWithCheck([&] { transformLandmarks(cv::Mat::zeros(67, 2, CV_32F), transform); },
                               "Check failed: landmarks.size() == landmarksSize "));
}

TEST(Danv2Inference, PassChecks) {
    StageFiles files(16, face_test::headLayout(16), 16, face_test::headLayout(16));
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), files.net0);
    DANV2Inference detector = files.load();
    const cv::Mat image(50, 50, CV_8UC3, cv::Scalar::all(0));
    cv::Mat out;
    EXPECT_TRUE(failsWithCheck([&] { detector.inferROI(cv::Mat(), {0, 0, 10, 10}, out, true, true); },
                               "Check failed: !inputImage.empty() "));
    EXPECT_TRUE(failsWithCheck(
        [&] { detector.inferROI(cv::Mat(50, 50, CV_8UC1, cv::Scalar(0)), {0, 0, 10, 10}, out, true, true); },
        "Check failed: inputImage.type() == CV_8UC3 "));
    EXPECT_TRUE(failsWithCheck([&] { detector.inferROI(image, {0, 0, 10, 11}, out, true, true); },
                               "Check failed: faceRect.width == faceRect.height "));
    EXPECT_TRUE(failsWithCheck([&] { detector.inferROI(image, {-1, 0, 10, 10}, out, true, true); },
                               "Check failed: faceRect == (faceRect & cv::Rect(0,0,inputImage.cols,inputImage.rows)) "
                               "[10 x 10 from (-1, 0)]"));
    EXPECT_TRUE(failsWithCheck([&] { detector.inferROI(image, {0, 0, 10, 10}, out, true, false); },
                               "Check failed: usePyramidalResize == true "));
    float deviation = 0;
    EXPECT_TRUE(failsWithCheck(
        [&] { detector.infer(image, {0, 0, 10, 10}, out, true, false, false, true, &deviation); },
        "Check failed: medianStdDev == 0 || medianStdDev != 0 && useAveraging "));
    EXPECT_TRUE(failsWithCheck([&] { detector.getResolution(2); },
                               "Check failed: zeroBasedStageIndex == 0 || zeroBasedStageIndex == 1 2"));
}

TEST(Danv2Inference, PaddingWithGrey) {
    // Stage 0 reports the mean normalised blue of its input as point 0's x offset.
    StageFiles files(10, cv::Mat::zeros(68, 2, CV_32F), 10, face_test::headLayout(10));
    cv::Mat weights = cv::Mat::zeros(136, 3, CV_32F);
    weights.at<float>(0, 0) = 1.0f;
    face_test::writeStage0(weights, std::vector<float>(136, 0.0f), files.net0);
    DANV2Inference detector = files.load();
    const cv::Mat white(20, 20, CV_8UC3, cv::Scalar::all(255));
    cv::Mat landmarks;
    // One pixel past the left edge: refused without padding, padded with one grey column.
    const cv::Rect box(-1, 5, 10, 10);
    EXPECT_TRUE(failsWithCheck([&] { detector.inferSingle(white, box, landmarks, true, false, true); },
                               "Check failed: faceRect == (faceRect & "));
    detector.inferSingle(white, box, landmarks, true, true, true);
    const float grey = 127 * (2.0f / 255) - 1;
    const cv::Point2f p0 = landmarks.at<cv::Point2f>(0, 0);
    EXPECT_NEAR(p0.x, (9 * 1.0f + grey) / 10 - 1, 1e-5);  // scale 1, box x -1 in the unpadded image
    EXPECT_FLOAT_EQ(p0.y, 5.0f);
    EXPECT_EQ(landmarks.at<cv::Point2f>(0, 67), cv::Point2f(-1, 5));
}

TEST(Danv2Inference, AveragingOverSixCropsAndDeviation) {
    // Stage 0 with zero offsets on a mean shape at the input's corners: each pass
    // reports its crop's top-left and bottom-right corners.
    StageFiles files(10, cornerShape(10), 10, face_test::headLayout(10));
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), files.net0);
    DANV2Inference detector = files.load();
    const cv::Mat image(300, 300, CV_8UC3, cv::Scalar::all(90));
    cv::Mat landmarks;
    float deviation = -1;
    // Crops of the box (50, 50, 100, 100): (40, 40, 120), (30, 30, 130), (40, 30, 130),
    // (40, 40, 130), (30, 40, 130), (30, 30, 140).
    detector.infer(image, {50, 50, 100, 100}, landmarks, true, true, true, true, &deviation);
    ASSERT_EQ(landmarks.size(), cv::Size(68, 1));
    ASSERT_EQ(landmarks.type(), CV_32FC2);
    EXPECT_LT(cv::norm(point(landmarks, 0), cv::Mat(cv::Point2f(35, 35)), cv::NORM_INF), 1e-4);
    EXPECT_LT(cv::norm(point(landmarks, 67), cv::Mat(cv::Point2f(165, 165)), cv::NORM_INF), 1e-4);
    // Every coordinate spreads by +-5 over the six crops, in units of the side 120.
    EXPECT_NEAR(deviation, 5.0 / 120, 1e-6);

    // Without averaging: one pass on the box itself.
    detector.infer(image, {50, 50, 100, 100}, landmarks, true, true, false, true, nullptr);
    EXPECT_EQ(landmarks.at<cv::Point2f>(0, 67), cv::Point2f(150, 150));
}

TEST(Danv2Inference, ConsistencyFilter) {
    StageFiles files(10, cornerShape(10), 10, face_test::headLayout(10));
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), files.net0);
    DANV2Inference detector = files.load();
    const cv::Mat image(300, 300, CV_8UC3, cv::Scalar::all(90));
    // The deviation is 5/120 for any box of side 100, so the score is 0.36 * confidence.
    const float score = 0.015f * 0.9f / (0.000001f + 5.0f / 120);
    std::vector<cv::Rect> faces{{50, 50, 100, 100}, {150, 150, 100, 100}, {10, 10, 100, 100}};
    std::vector<float> confidences{0.9f, 0.5f, 0.9f};
    std::vector<cv::Mat> landmarks{cv::Mat()};
    filterFacesByLandmarkConsistency(detector, image, faces, confidences, 0.25f, &landmarks);
    EXPECT_EQ(faces, (std::vector<cv::Rect>{{50, 50, 100, 100}, {10, 10, 100, 100}}));
    ASSERT_EQ(confidences.size(), 2u);
    EXPECT_NEAR(confidences[0], score, 1e-4);
    EXPECT_NEAR(confidences[1], score, 1e-4);
    ASSERT_EQ(landmarks.size(), 2u);
    EXPECT_EQ(landmarks[1].size(), cv::Size(1, 68));
    EXPECT_EQ(landmarks[1].type(), CV_32FC2);
    EXPECT_LT(cv::norm(point(landmarks[1], 0), cv::Mat(cv::Point2f(-5, -5)), cv::NORM_INF), 1e-4);

    // A score that does not exceed the threshold is dropped; the list may end empty.
    filterFacesByLandmarkConsistency(detector, image, faces, confidences, 1.0f, nullptr);
    EXPECT_TRUE(faces.empty());
    EXPECT_TRUE(confidences.empty());

    std::vector<cv::Rect> two{{0, 0, 10, 10}, {0, 0, 10, 10}};
    std::vector<float> one{1.0f};
    EXPECT_TRUE(failsWithCheck(
        [&] { filterFacesByLandmarkConsistency(detector, image, two, one, 1.0f, nullptr); },
        "Check failed: faces.size() == confidences.size() (2 vs. 1) "));
    // A failing pass (a box that is not square) leaves the lists as they were.
    std::vector<cv::Rect> bad{{0, 0, 10, 10}, {0, 0, 10, 12}};
    std::vector<float> badConfidences{1.0f, 1.0f};
    EXPECT_TRUE(failsWithCheck(
        [&] { filterFacesByLandmarkConsistency(detector, image, bad, badConfidences, 0.0f, nullptr); },
        "Check failed: faceRect.width == faceRect.height "));
    EXPECT_EQ(bad.size(), 2u);
    EXPECT_EQ(badConfidences, (std::vector<float>{1.0f, 1.0f}));
}

TEST(Danv2Inference, LoadingStagesAndConfigurations) {
    StageFiles files(16, face_test::headLayout(16), 16, face_test::headLayout(16));
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), files.net0);
    const cv::Mat image(64, 64, CV_8UC3, cv::Scalar::all(0));
    cv::Mat out;

    // From resources: the same as from files.
    face_test::ResourceFolder resources(files.dir.path());
    DANV2Inference fromResources("stage0.bin", "mean0.csv", "config0.json", "stage1.bin", "mean1.csv",
                                 "config1.json", true);
    EXPECT_EQ(fromResources.getResolution(1), 16);
    EXPECT_LT(cv::norm(fromResources.getMeanShape(1), face_test::headLayout(16), cv::NORM_INF), 1e-3);

    // A missing second stage only warns; first-stage passes still work.
    for (bool fromNames : {false, true}) {
        SCOPED_TRACE(fromNames);
        const std::string corrupt = files.dir.file("corrupt.bin");
        face_test::writeText(corrupt, "");
        DANV2Inference partial =
            fromNames ? DANV2Inference("stage0.bin", "mean0.csv", "config0.json", "corrupt.bin", "mean1.csv",
                                       "config1.json", true)
                      : DANV2Inference(files.net0, files.mean0, files.config0, corrupt, files.mean1, files.config1,
                                       false);
        partial.inferROI(image, {0, 0, 32, 32}, out, true, true);
        EXPECT_EQ(out.size(), cv::Size(68, 1));
        EXPECT_TRUE(vantor_test::failsPlainly([&] { partial.inferROI(image, {0, 0, 32, 32}, out, false, true); },
                                              "The second landmark stage could not be read: "));
    }
    // Resources are fetched before anything is parsed: a missing one fails, whichever stage.
    EXPECT_TRUE(failsWithCheck(
        [&] {
            DANV2Inference d("stage0.bin", "mean0.csv", "config0.json", "stage1.bin", "mean1.csv", "missing.json",
                             true);
        },
        "Could not open file for reading"));
    {
        DANV2Inference noFile(files.net0, files.mean0, files.config0, files.dir.file("missing.bin"), files.mean1,
                              files.dir.file("missing.json"), false);
        EXPECT_EQ(noFile.getResolution(1), -1);
        EXPECT_TRUE(noFile.net1.empty());
    }

    // Configurations: "resolution" must be a positive integer; the second stage only warns.
    const std::string noResolution = files.dir.file("nores.json");
    face_test::writeText(noResolution, "{\"side\": 16}");
    const std::string zero = files.dir.file("zero.json");
    face_test::writeText(zero, "{\"resolution\": 0}");
    for (const std::string& bad : {noResolution, zero})
        EXPECT_TRUE(failsWithCheck(
            [&] { DANV2Inference d(files.net0, files.mean0, bad, files.net1, files.mean1, files.config1, false); },
            "Check failed: resolution > 0 "));
    DANV2Inference secondBad(files.net0, files.mean0, files.config0, files.net1, files.mean1, zero, false);
    EXPECT_EQ(secondBad.getResolution(1), -1);
    // The pass refuses it; OpenCV's thread count is restored all the same.
    cv::setNumThreads(3);
    EXPECT_TRUE(vantor_test::failsPlainly([&] { secondBad.inferROI(image, {0, 0, 32, 32}, out, false, true); },
                                          "The second landmark stage's configuration could not be read: "));
    EXPECT_EQ(cv::getNumThreads(), 3);
    cv::setNumThreads(-1);

    // A resolution past the largest stage side (2048) is refused as it is read, naming
    // the file and the value, before any network or input is made for it: stage 0's
    // fails the load, stage 1's fails the passes that need the second stage.
    const std::string huge = files.dir.file("huge.json");
    face_test::writeText(huge, face_test::config(16384));
    const std::string hugeRefused =
        "Landmark stage configuration " + huge + " gives \"resolution\": 16384, more than the largest input side of 2048";
    EXPECT_TRUE(failsWithCheck(
        [&] { DANV2Inference d(files.net0, files.mean0, huge, files.net1, files.mean1, files.config1, false); },
        hugeRefused));
    DANV2Inference secondHuge(files.net0, files.mean0, files.config0, files.net1, files.mean1, huge, false);
    EXPECT_EQ(secondHuge.getResolution(1), -1);
    secondHuge.inferROI(image, {0, 0, 32, 32}, out, true, true);
    EXPECT_TRUE(vantor_test::failsPlainly([&] { secondHuge.inferROI(image, {0, 0, 32, 32}, out, false, true); },
                                          "The second landmark stage's configuration could not be read: "));
    EXPECT_TRUE(vantor_test::failsPlainly([&] { secondHuge.inferROI(image, {0, 0, 32, 32}, out, false, true); },
                                          hugeRefused));
    EXPECT_TRUE(failsWithCheck(
        [&] {
            DANV2Inference d("stage0.bin", "mean0.csv", "huge.json", "stage1.bin", "mean1.csv", "config1.json", true);
        },
        "Landmark stage configuration huge.json gives \"resolution\": 16384"));

    // Each stage's network is checked for its configured side as soon as both are read:
    // 65 planes of 2048 x 2048 pass one layer's output bound (2^28 values).
    const std::string side2048 = files.dir.file("side2048.json"), wide0 = files.dir.file("wide0.bin"),
                      wide1 = files.dir.file("wide1.bin");
    face_test::writeText(side2048, face_test::config(2048));
    {
        vantor::dnn::Net net;
        net.setInputsNames({"Image"});
        const int wide =
            face_test::addLayer(net, "wide", "Convolution",
                                face_test::pointwiseRelu(cv::Mat::zeros(65, 3, CV_32F), std::vector<float>(65, 0.0f)),
                                {{0, 0}});
        const int pool = face_test::addLayer(net, "pool", "Pooling", face_test::globalAverage(), {{wide, 0}});
        face_test::addLayer(net, "offsets", "InnerProduct",
                            face_test::innerProduct(cv::Mat::zeros(136, 65, CV_32F), std::vector<float>(136, 0.0f)),
                            {{pool, 0}});
        face_test::writeNet(net, wide0);
    }
    {
        vantor::dnn::Net net;
        net.setInputsNames({"Image", "HeatMap"});
        const int cat = face_test::addLayer(net, "cat", "Concat", face_test::concat(), {{0, 0}, {0, 1}});
        const int wide =
            face_test::addLayer(net, "wide", "Convolution",
                                face_test::pointwiseRelu(cv::Mat::zeros(65, 4, CV_32F), std::vector<float>(65, 0.0f)),
                                {{cat, 0}});
        const int pool = face_test::addLayer(net, "pool", "Pooling", face_test::globalAverage(), {{wide, 0}});
        face_test::addLayer(net, "offsets", "InnerProduct",
                            face_test::innerProduct(cv::Mat::zeros(136, 65, CV_32F), std::vector<float>(136, 0.0f)),
                            {{pool, 0}});
        face_test::writeNet(net, wide1);
    }
    try {
        DANV2Inference d(wide0, files.mean0, side2048, files.net1, files.mean1, files.config1, false);
        ADD_FAILURE() << "a stage 0 refused at its configured side was loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("\"wide\""), std::string::npos) << e.what();
    }
    DANV2Inference secondWide(files.net0, files.mean0, files.config0, wide1, files.mean1, side2048, false);
    secondWide.inferROI(image, {0, 0, 32, 32}, out, true, true);
    EXPECT_TRUE(vantor_test::failsPlainly([&] { secondWide.inferROI(image, {0, 0, 32, 32}, out, false, true); },
                                          "The second landmark stage was refused: "));

    // A stage-0 network that cannot be read, and a short mean shape, fail.
    std::istringstream mean(""), config(face_test::config(16)), mean1(""), config1("");
    DANV2Inference streams(files.net0, files.mean0, files.config0, files.net1, files.mean1, files.config1, false);
    EXPECT_TRUE(failsWithCheck([&] { streams.load("", mean, config, "", mean1, config1); },
                               "Check failed: net0.read(stageContent0.c_str(), stageContent0.size()) "));
    const std::string shortMean = files.dir.file("short.csv");
    face_test::writeText(shortMean, "1 2 3");
    EXPECT_TRUE(failsWithCheck(
        [&] { DANV2Inference d(files.net0, shortMean, files.config0, files.net1, files.mean1, files.config1, false); },
        "Check failed: stream.good() "));
}

// A configured side that a stage's network cannot take (its fully connected layers'
// weights are for the inputs of another side) is refused as the stage is loaded, before
// any pass: the refusal names the configuration, the network, the smallest side the
// network takes and the layer. Stage 0's fails the load, stage 1's the passes that need
// it.
TEST(Danv2Inference, ASideTheStageNetworkDoesNotTakeIsRefused) {
    StageFiles files(16, face_test::headLayout(16), 16, face_test::headLayout(16));
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), files.net0);
    // Stage networks of side 16: moments of two mark maps (weights over 2 x 16 x 16), and a
    // second stage whose weights take both inputs whole (4 x 16 x 16).
    const std::string marks0 = files.dir.file("marks0.bin"), whole1 = files.dir.file("whole1.bin");
    face_test::writeMarkStage0(16, 40.0f, marks0);
    {
        vantor::dnn::Net net;
        net.setInputsNames({"Image", "HeatMap"});
        const int cat = face_test::addLayer(net, "cat", "Concat", face_test::concat(), {{0, 0}, {0, 1}});
        face_test::addLayer(net, "offsets", "InnerProduct",
                            face_test::innerProduct(cv::Mat::zeros(136, 4 * 16 * 16, CV_32F),
                                                    std::vector<float>(136, 0.0f)),
                            {{cat, 0}});
        face_test::writeNet(net, whole1);
    }
    const std::string side32 = files.dir.file("side32.json"), side12 = files.dir.file("side12.json");
    face_test::writeText(side32, face_test::config(32));
    face_test::writeText(side12, face_test::config(12));
    const auto refusal = [](const std::string& config, int side, const std::string& network) {
        return "Landmark stage configuration " + config + " gives \"resolution\": " + std::to_string(side) +
               ", a side the network " + network + " does not take (the smallest side it takes is 16): Network file " +
               network + ": layer \"";
    };
    const struct {
        const std::string& config;
        int side;
        const char* layer;
    } stage0Cases[] = {
        {side32, 32, "n\" takes an input of 1 x 2 x 32 x 32, 2048 values from axis 1, where its weights take 512"},
        {side12, 12, "n\" takes an input of 1 x 2 x 12 x 12, 288 values from axis 1, where its weights take 512"},
    };
    for (const auto& c : stage0Cases) {
        SCOPED_TRACE(c.config);
        try {
            DANV2Inference d(marks0, files.mean0, c.config, files.net1, files.mean1, files.config1, false);
            ADD_FAILURE() << "a stage 0 that cannot take its configured side was loaded";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(std::string(e.what()), refusal(c.config, c.side, marks0) + c.layer);
        }
    }
    DANV2Inference detector(marks0, files.mean0, files.config0, whole1, files.mean1, side32, false);
    const cv::Mat image(64, 64, CV_8UC3, cv::Scalar::all(0));
    cv::Mat out;
    detector.inferROI(image, {0, 0, 32, 32}, out, true, true);
    EXPECT_TRUE(vantor_test::failsPlainly(
        [&] { detector.inferROI(image, {0, 0, 32, 32}, out, false, true); },
        "The second landmark stage was refused: " + refusal(side32, 32, whole1) +
            "offsets\" takes an input of 1 x 4 x 32 x 32, 4096 values from axis 1, where its weights take 1024"));

    // From resources, each is named by its resource.
    face_test::ResourceFolder resources(files.dir.path());
    try {
        DANV2Inference d("marks0.bin", "mean0.csv", "side32.json", "stage1.bin", "mean1.csv", "config1.json", true);
        ADD_FAILURE() << "a stage 0 that cannot take its configured side was loaded";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(refusal("side32.json", 32, "marks0.bin"), 0), 0u) << e.what();
    }
}

}  // namespace

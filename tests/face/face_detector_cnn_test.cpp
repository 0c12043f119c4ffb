/*
 * Tests the CNN face detector against small networks whose output ignores the image, so every box,
 * confidence and failure is known beforehand. Each network file goes into a temporary folder that
 * ResourceFolder installs as the resource root. The detector then loads it by resource name:
 * either its default face_analysis/facenet.bin or a name given to its constructor. Rows hold
 * corners as fractions, so on the 200 x 100 test image x scales by 200 and y by 100.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include "face/face_detector_cnn.h"
#include "face_networks.h"
#include "test_support.h"

namespace {

using Row = std::array<float, 7>;

// Runs `detect` with a detector reporting `rows` on a 200 x 100 image (cols x rows).
struct Detection {
    std::vector<cv::Rect> faces;
    std::vector<float> confidences;
};
// The detector is read from its default resource "face_analysis/facenet.bin".
void detectRows(const std::vector<Row>& rows, const FaceDetectorCNNParams& params, Detection& d) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    // The default resource lies in a face_analysis subfolder, which must exist before the network
    // is written into it. The assertion ends the helper early if the folder can't be made.
    ASSERT_EQ(mkdir(dir.file("face_analysis").c_str(), 0775), 0);
    face_test::writeConstantDetector(rows, dir.file("face_analysis/facenet.bin"));
    FaceDetectorCNN detector;
    // The constant network's weights are zero, so its output is the biases whatever the pixels.
    // The image size alone fixes the scaling: a corner of 0.25 becomes x = 50 or y = 25.
    detector.detect(cv::Mat(100, 200, CV_8UC3, cv::Scalar(50, 60, 70)), d.faces, &d.confidences, params);
    // Whatever is filtered out, each kept face must come with exactly one confidence.
    EXPECT_EQ(d.faces.size(), d.confidences.size());
}

// With squaring off, boxes come back exactly as the rows span them.
FaceDetectorCNNParams unsquared() {
    FaceDetectorCNNParams p;
    p.makeSquare = false;
    return p;
}

TEST(FaceDetectorCNN, DefaultParameters) {
    const FaceDetectorCNNParams p;
    EXPECT_EQ(p.minConfidence, 0.5f);
    EXPECT_EQ(p.minRelativeSize, 0.05f);
    EXPECT_EQ(p.minInsideFraction, 0.75f);
    EXPECT_EQ(p.minTrackingIoU, 0.2f);
    EXPECT_TRUE(p.makeSquare);
}

TEST(FaceDetectorCNN, FiltersKeepThresholdValuesAndClipOnlyRightAndBottom) {
    struct Case {
        const char* name;
        Row row;
        float minInsideFraction;
        bool kept;
        cv::Rect box;
    };
    // On the 200 x 100 image the first row spans x 50..100 and y 25..75, giving (50, 25, 50, 50).
    // "Right half outside" spans x 150..250 with only half inside, below 0.75. "Bottom quarter"
    // spans y 50..116.7: 50 of 66.7 rows inside is exactly 0.75, and the height is reported as 66.
    // The 5 % cases compare a width of 10 with 200 columns and a height of 4 with 100 rows.
    const std::vector<Case> cases = {
        {"confidence exactly 0.5", {0, 1, 0.5f, 0.25f, 0.25f, 0.5f, 0.75f}, 0.75f, true, {50, 25, 50, 50}},
        {"confidence 0.4999", {0, 1, 0.4999f, 0.25f, 0.25f, 0.5f, 0.75f}, 0.75f, false, {}},
        {"right half outside", {0, 1, 0.9f, 0.75f, 0.25f, 1.25f, 0.75f}, 0.75f, false, {}},
        {"same box past the left edge", {0, 1, 0.9f, -0.25f, 0.25f, 0.25f, 0.75f}, 0.75f, true, {-50, 25, 100, 50}},
        {"bottom quarter outside passes at 0.75", {0, 1, 0.9f, 0.25f, 0.5f, 0.5f, 1.0f + 0.5f / 3}, 0.75f, true,
         {50, 50, 50, 66}},
        {"starts at x1 = cols", {0, 1, 0.9f, 1.0f, 0.25f, 1.5f, 0.75f}, 0.0f, false, {}},
        {"starts at y1 = rows", {0, 1, 0.9f, 0.25f, 1.0f, 0.5f, 1.5f}, 0.0f, false, {}},
        {"width exactly 5 %", {0, 1, 0.9f, 0.25f, 0.25f, 0.3f, 0.75f}, 0.75f, true, {50, 25, 10, 50}},
        {"height below 5 %", {0, 1, 0.9f, 0.25f, 0.25f, 0.5f, 0.29f}, 0.75f, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceDetectorCNNParams params = unsquared();
        params.minInsideFraction = c.minInsideFraction;
        Detection d;
        detectRows({c.row}, params, d);
        // ASSERT rather than EXPECT, so a missing face never reaches the indexing below.
        ASSERT_EQ(d.faces.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(d.faces[0], c.box);
            EXPECT_EQ(d.confidences[0], c.row[2]);
        }
    }
}

// Rows the network can report but no face has: their values are never cast, and the
// rows around them are kept as usual.
TEST(FaceDetectorCNN, RowsWithoutNumbersOrWithHugeCornersAreSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Row good = {0, 1, 0.9f, 0.25f, 0.25f, 0.5f, 0.65f};  // 50 x 40 at (50, 25)
    const std::vector<Row> bad = {
        {0, 1, nan, 0.25f, 0.25f, 0.5f, 0.75f},  // confidence
        {0, 1, 0.9f, nan, 0.25f, 0.5f, 0.75f},   {0, 1, 0.9f, 0.25f, 0.25f, inf, 0.75f},
        {0, 1, 0.9f, 0.25f, -inf, 0.5f, 0.75f},  {0, 1, 0.9f, 0.25f, 0.25f, 0.5f, nan},
        {0, 1, 0.9f, 0.25f, 0.25f, 1e30f, 0.75f},  // 2e32 pixels: beyond int
        {0, 1, 0.9f, -1e6f, 0.25f, 0.5f, 0.75f},   // 2e8 pixels left of the image
    };
    for (const Row& row : bad) {
        SCOPED_TRACE(::testing::Message() << row[2] << " " << row[3] << " " << row[4] << " " << row[5] << " "
                                          << row[6]);
        // Both box paths are tried for each bad row. With minInsideFraction 0, skipping the bad
        // row is the only filter left to act.
        for (const bool square : {false, true}) {
            FaceDetectorCNNParams params = unsquared();
            params.makeSquare = square;
            params.minInsideFraction = 0.0f;
            Detection d;
            detectRows({good, row, good}, params, d);
            // Squared, the 50 x 40 box keeps its centre (75, 45) and grows to a side of 50, so its
            // top moves from 25 to 20.
            const cv::Rect box = square ? cv::Rect(50, 20, 50, 50) : cv::Rect(50, 25, 50, 40);
            EXPECT_EQ(d.faces, (std::vector<cv::Rect>{box, box}));
            EXPECT_EQ(d.confidences, (std::vector<float>{0.9f, 0.9f}));
        }
    }
}

TEST(FaceDetectorCNN, SquaringKeepsOrderAndConfidences) {
    // 100 x 60 at (10, 20) becomes 100 x 100 at (10, 0); the rows keep the network's order.
    Detection d;
    // The second row, at 0.1, is below 0.5 and dropped. The third spans 20 x 80 at (100, 10) and
    // squares about its centre x = 110 to 80 x 80 at (70, 10).
    detectRows({{0, 1, 0.6f, 0.05f, 0.2f, 0.55f, 0.8f}, {0, 1, 0.1f, 0, 0, 1, 1},
                                    {0, 1, 0.9f, 0.5f, 0.1f, 0.6f, 0.9f}},
               FaceDetectorCNNParams(), d);
    ASSERT_EQ(d.faces.size(), 2u);
    EXPECT_EQ(d.faces[0], cv::Rect(10, 0, 100, 100));
    EXPECT_EQ(d.faces[1], cv::Rect(70, 10, 80, 80));
    EXPECT_EQ(d.confidences, (std::vector<float>{0.6f, 0.9f}));
}

TEST(FaceDetectorCNN, ConfidentFaceAndTracking) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    // On the 200 x 100 image these are (0, 0, 50, 50) at 0.7, then (100, 0, 50, 50) and (100, 50,
    // 50, 50), both at 0.8.
    face_test::writeConstantDetector({{0, 1, 0.7f, 0.0f, 0.0f, 0.25f, 0.5f},
                                      {0, 1, 0.8f, 0.5f, 0.0f, 0.75f, 0.5f},
                                      {0, 1, 0.8f, 0.5f, 0.5f, 0.75f, 1.0f}},
                                     dir.file("three.bin"));
    face_test::writeConstantDetector({{0, 1, 0.2f, 0.0f, 0.0f, 0.5f, 0.5f}}, dir.file("none.bin"));
    const cv::Mat image(100, 200, CV_8UC3, cv::Scalar::all(0));

    FaceDetectorCNN three("three.bin");
    cv::Rect face;
    float confidence = -1;
    // Equal highest confidences: the first in the network's output wins.
    EXPECT_TRUE(three.detectConfidentFace(image, face, &confidence, unsquared()));
    EXPECT_EQ(face, cv::Rect(100, 0, 50, 50));
    EXPECT_EQ(confidence, 0.8f);

    float score = -1;
    // The previous box (95, 45, 50, 50) shares 45 x 45 = 2025 pixels with the third face, an IoU
    // of 2025 / 2975 ≈ 0.68. It shares only 45 x 5 = 225 with the second, ≈ 0.05. The third face
    // wins, and its confidence is the score.
    EXPECT_TRUE(three.trackFace(image, cv::Rect(95, 45, 50, 50), face, &score, unsquared()));
    EXPECT_EQ(face, cv::Rect(100, 50, 50, 50));
    EXPECT_EQ(score, 0.8f);
    FaceDetectorCNNParams strict = unsquared();
    strict.minTrackingIoU = 0.9f;
    // 0.68 is below 0.9, so tracking fails, and both outputs are reset to an empty rectangle and
    // 0.
    EXPECT_FALSE(three.trackFace(image, cv::Rect(95, 45, 50, 50), face, &score, strict));
    EXPECT_EQ(face, cv::Rect(0, 0, 0, 0));
    EXPECT_EQ(score, 0.0f);

    FaceDetectorCNN none("none.bin");
    // The vectors start filled to show that detect empties them when its only row, at 0.2, is
    // below the threshold.
    std::vector<cv::Rect> faces{{1, 1, 1, 1}};
    std::vector<float> confidences{1.0f};
    none.detect(image, faces, &confidences);
    EXPECT_TRUE(faces.empty());
    EXPECT_TRUE(confidences.empty());
    confidence = 0.25f;
    face = cv::Rect(1, 2, 3, 4);
    // Unlike trackFace, a failed detectConfidentFace resets the face but leaves the confidence as
    // it was.
    EXPECT_FALSE(none.detectConfidentFace(image, face, &confidence));
    EXPECT_EQ(face, cv::Rect(0, 0, 0, 0));
    EXPECT_EQ(confidence, 0.25f);
}

TEST(FaceDetectorCNN, BadNetworksFail) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    // Both the empty file and the missing one fail while the detector is built, each with its own
    // message.
    face_test::writeText(dir.file("empty.bin"), "");
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { FaceDetectorCNN detector("empty.bin"); },
                                            "Check failed: !net.empty() empty.bin"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { FaceDetectorCNN detector("missing.bin"); },
                                            "Could not open file for reading"));

    // An output of two dimensions is refused.
    face_test::Net flat;
    flat.setInputsNames({"data"});
    const int pool = face_test::addLayer(flat, "pool", "Pooling", face_test::globalAverage(), {{0, 0}});
    // A fully connected output is 1 x 7, two dimensions, and the first detect refuses it.
    face_test::addLayer(flat, "detection_out", "InnerProduct",
                        face_test::innerProduct(cv::Mat::zeros(7, 3, CV_32F), {0, 1, 0.9f, 0, 0, 1, 1}),
                        {{pool, 0}});
    face_test::writeNet(flat, dir.file("flat.bin"));
    FaceDetectorCNN detector("flat.bin");
    std::vector<cv::Rect> faces;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { detector.detect(cv::Mat(50, 50, CV_8UC3, cv::Scalar::all(0)), faces, nullptr); },
        "Check failed: detectionMat.dims == 4 (2 vs. 4) "));

    // Detections of 3 values each instead of 7 are refused, not read past their ends.
    face_test::Net narrow;
    narrow.setInputsNames({"data"});
    const int narrowPool = face_test::addLayer(narrow, "pool", "Pooling", face_test::globalAverage(), {{0, 0}});
    const int fc =
        face_test::addLayer(narrow, "fc", "InnerProduct",
                            face_test::innerProduct(cv::Mat::zeros(21, 3, CV_32F), std::vector<float>(21, 1.0f)),
                            {{narrowPool, 0}});
    // Twenty-one constant values reshaped to 1 x 1 x 7 x 3 form seven detections of three values
    // each.
    face_test::addLayer(narrow, "detection_out", "Reshape", face_test::intArray("dim", {1, 1, 7, 3}), {{fc, 0}});
    face_test::writeNet(narrow, dir.file("narrow.bin"));
    FaceDetectorCNN narrowDetector("narrow.bin");
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { narrowDetector.detect(cv::Mat(50, 50, CV_8UC3, cv::Scalar::all(0)), faces, nullptr); },
        "Check failed: detectionMat.size[3] == 7 (3 vs. 7) values a detection"));

    // A pass at the detector's 300 x 300 input beyond the bound of one layer's output
    // (1,000 copies of the input side by side: 2.7 * 10^8 values) is refused when the
    // detector is made, naming the layer, before any detection runs.
    face_test::Net wide;
    wide.setInputsNames({"data"});
    // Every one of the 1,000 Concat inputs is network input 0, stacked along the channel axis.
    // Three channels each give the 3000 that the expected message names.
    const int copies = face_test::addLayer(wide, "copies", "Concat", face_test::intArray("axis", {1}),
                                           std::vector<std::pair<int, int>>(1000, {0, 0}));
    const int mean = face_test::addLayer(wide, "pool", "Pooling", face_test::globalAverage(), {{copies, 0}});
    face_test::addLayer(wide, "detection_out", "Reshape", face_test::intArray("dim", {1, 1, 1000, 3}), {{mean, 0}});
    face_test::writeNet(wide, dir.file("wide.bin"));
    // Construction must throw a cv::Exception naming the file, the layer and its output shape. If
    // it succeeds instead, ADD_FAILURE records that; any other exception type escapes the test.
    try {
        FaceDetectorCNN refused("wide.bin");
        ADD_FAILURE() << "a detector whose pass passes the bounds was made";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("Network file wide.bin: layer \"copies\" gives an output of 1 x 3000 x 300 x 300"),
                  std::string::npos)
            << e.err;
    }
}

}  // namespace

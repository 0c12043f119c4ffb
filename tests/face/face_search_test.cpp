#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "face/canonical_landmarks.h"
#include "face/face_search.h"
#include "face_networks.h"
#include "utils/image_orientation.h"
#include "test_support.h"

namespace {

using vantor_test::TempDir;

// The mark networks: a detector and a two-stage landmark detector that follow the
// red-above-blue marks of the photo. `spread` sets the landmarks' size (see
// writeMarkStage0): the default places the layout over the detector's box, a larger
// one gathers it towards the marks' centre as a stage collapses.
struct MarkFinder {
    TempDir dir;
    face_test::ResourceFolder resources{dir.path()};
    std::unique_ptr<FaceDetectorCNN> detector;
    std::unique_ptr<DANV2Inference> landmarks;

    explicit MarkFinder(float spread = 72.0f) {
        face_test::writeMarkDetector(0.18f, 8.0f, dir.file("facenet.bin"));
        face_test::writeMarkStage0(96, spread, dir.file("stage0.bin"));
        face_test::writeMeanShape(face_test::headLayout(96), dir.file("mean0.csv"));
        face_test::writeText(dir.file("config0.json"), face_test::config(96));
        face_test::writeZeroStage1(dir.file("stage1.bin"));
        face_test::writeMeanShape(face_test::headLayout(64), dir.file("mean1.csv"));
        face_test::writeText(dir.file("config1.json"), face_test::config(64));
        detector = std::make_unique<FaceDetectorCNN>("facenet.bin");
        landmarks = std::make_unique<DANV2Inference>(dir.file("stage0.bin"), dir.file("mean0.csv"),
                                                     dir.file("config0.json"), dir.file("stage1.bin"),
                                                     dir.file("mean1.csv"), dir.file("config1.json"), false);
    }
};

// A 480 x 360 grey photo with a green patch and the marks: red (150..189, 120..159)
// above blue (150..189, 165..204).
cv::Mat markedPhoto() {
    cv::Mat photo(360, 480, CV_8UC3, cv::Scalar::all(127));
    cv::rectangle(photo, cv::Rect(330, 40, 60, 90), cv::Scalar(0, 255, 0), cv::FILLED);
    cv::rectangle(photo, cv::Rect(150, 120, 40, 40), cv::Scalar(0, 0, 255), cv::FILLED);
    cv::rectangle(photo, cv::Rect(150, 165, 40, 40), cv::Scalar(255, 0, 0), cv::FILLED);
    return photo;
}

TEST(FaceSearch, MarkNetworksFollowTheMarks) {
    MarkFinder finder;
    const cv::Mat photo = markedPhoto();
    std::vector<cv::Rect> faces;
    std::vector<float> confidences;
    finder.detector->detect(photo, faces, &confidences);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(confidences[0], 1.0f, 0.05f);
    // Centred on the marks (169.5, 162), 0.36 of the width wide.
    EXPECT_NEAR(faces[0].x + faces[0].width / 2.0, 169.5, 2);
    EXPECT_NEAR(faces[0].y + faces[0].height / 2.0, 162, 2);
    EXPECT_NEAR(faces[0].width, 0.36 * 480, 2);

    // Turned a quarter, the marks lie side by side: no confident face.
    cv::Mat turned;
    cv::rotate(photo, turned, cv::ROTATE_90_CLOCKWISE);
    finder.detector->detect(turned, faces, &confidences);
    EXPECT_TRUE(faces.empty());

    // The landmarks' six crops agree, so the face passes the consistency filter.
    finder.detector->detect(photo, faces, &confidences);
    std::vector<cv::Mat> landmarks;
    filterFacesByLandmarkConsistency(*finder.landmarks, photo, faces, confidences, 1.0f, &landmarks);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GT(confidences[0], 2.0f);
    const cv::Scalar centre = cv::mean(landmarks[0]);
    EXPECT_NEAR(centre[0], 169.5, 2);
    EXPECT_NEAR(centre[1], 162, 2);
}

// Maps points of the photo turned by `rotation` back into the photo (cols W, rows H).
cv::Point2f unturn(cv::Point2f p, int rotation, const cv::Size& photo) {
    switch (rotation) {
        case cv::ROTATE_90_CLOCKWISE:
            return {p.y, photo.height - 1 - p.x};
        case cv::ROTATE_180:
            return {photo.width - 1 - p.x, photo.height - 1 - p.y};
        default:
            return {photo.width - 1 - p.y, p.x};
    }
}

TEST(FaceSearch, TurnedPhotosGiveTheSameLandmarksInTheirOwnFrame) {
    MarkFinder finder;
    const cv::Mat photo = markedPhoto();
    cv::Mat upright, roi, roiLandmarks;
    rawImage2landmarksForAvatar(photo, *finder.detector, *finder.landmarks, upright, &roi, &roiLandmarks, 1.0f);
    ASSERT_EQ(upright.size(), cv::Size(1, 68));
    ASSERT_EQ(upright.type(), CV_32FC2);
    EXPECT_EQ(roi.size(), cv::Size(1024, 1024));
    EXPECT_EQ(roi.type(), CV_8UC3);
    ASSERT_EQ(roiLandmarks.size(), cv::Size(1, 68));
    ASSERT_EQ(roiLandmarks.type(), CV_32FC2);
    // The refined landmarks sit on the marks in the photo, and on the layout in the crop.
    const cv::Scalar centre = cv::mean(upright);
    EXPECT_NEAR(centre[0], 169.5, 2);
    EXPECT_NEAR(centre[1], 162, 2);
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(1024, 1024)).reshape(2, 68);
    EXPECT_LT(cv::norm(roiLandmarks, layout, cv::NORM_INF), 8);

    for (int rotation : {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE}) {
        SCOPED_TRACE(rotation);
        cv::Mat turned, found;
        cv::rotate(photo, turned, rotation);
        rawImage2landmarksForAvatar(turned, *finder.detector, *finder.landmarks, found, nullptr, nullptr, 1.0f);
        ASSERT_EQ(found.size(), cv::Size(1, 68));
        double worst = 0;
        for (int i = 0; i < 68; ++i) {
            const cv::Point2f p = unturn(found.at<cv::Point2f>(i, 0), rotation, photo.size());
            worst = std::max(worst, cv::norm(p - upright.at<cv::Point2f>(i, 0)));
        }
        EXPECT_LT(worst, 1.5);
    }
}

// The larger side of the landmarks' bounding box.
double spreadOf(const cv::Mat& landmarks) {
    const cv::Rect2f box = cv::boundingRect(landmarks.reshape(1, 68));
    return std::max(box.width, box.height);
}

// Six crops that agree on landmarks gathered into a speck of the detector's box pass the
// consistency score, but are no face: the search finds none, in any orientation, and
// tells the size of the box the detector found.
TEST(FaceSearch, LandmarksThatDoNotFillTheBoxAreNoFace) {
    const cv::Mat photo = markedPhoto();
    struct Case {
        const char* name;
        float spread;
        bool found;
    };
    for (const Case& c : {Case{"over the box", 72.0f, true}, Case{"a quarter of the size", 4 * 72.0f, false},
                          Case{"collapsed", 40 * 72.0f, false}}) {
        SCOPED_TRACE(c.name);
        MarkFinder finder(c.spread);
        std::vector<cv::Rect> faces;
        std::vector<float> confidences;
        finder.detector->detect(photo, faces, &confidences);
        ASSERT_EQ(faces.size(), 1u);
        const int side = faces[0].width;
        cv::Mat averaged;
        float deviation = 1.0f;
        finder.landmarks->infer(photo, faces[0], averaged, true, true, true, true, &deviation);
        EXPECT_GT(0.015f * confidences[0] / deviation, 1.0f) << "the six crops agree";
        EXPECT_EQ(spreadOf(averaged) >= kMinLandmarkSpreadOfBox * side, c.found) << spreadOf(averaged) / side;

        cv::Mat found(68, 1, CV_32FC2, cv::Scalar::all(1));
        int detectedSide = -1;
        rawImage2landmarksForAvatar(photo, *finder.detector, *finder.landmarks, found, nullptr, nullptr, 1.0f,
                                    &detectedSide);
        EXPECT_EQ(found.empty(), !c.found);
        EXPECT_EQ(detectedSide, side);
    }
}

TEST(FaceSearch, NoFaceLeavesEverythingEmptyOrUntouched) {
    MarkFinder finder;
    const cv::Mat photo(200, 300, CV_8UC3, cv::Scalar::all(127));
    cv::Mat landmarks(68, 1, CV_32FC2, cv::Scalar::all(1));
    cv::Mat roi(4, 4, CV_8UC1, cv::Scalar(9)), roiLandmarks(2, 2, CV_8UC1, cv::Scalar(8));
    int detectedSide = -1;
    rawImage2landmarksForAvatar(photo, *finder.detector, *finder.landmarks, landmarks, &roi, &roiLandmarks, 1.0f,
                                &detectedSide);
    EXPECT_TRUE(landmarks.empty());
    EXPECT_EQ(detectedSide, 0);
    EXPECT_EQ(roi.size(), cv::Size(4, 4));
    EXPECT_EQ(roi.at<uchar>(0, 0), 9);
    EXPECT_EQ(roiLandmarks.at<uchar>(1, 1), 8);
}

// The head layout scaled by `scale` about its centroid and moved by `shift`.
cv::Mat face(float scale, cv::Point2f shift) {
    cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    const cv::Scalar c = cv::mean(layout.reshape(2, 68));
    cv::Mat points(68, 1, CV_32FC2);
    for (int i = 0; i < 68; ++i)
        points.at<cv::Point2f>(i) = cv::Point2f((layout.at<float>(i, 0) - c[0]) * scale + shift.x,
                                                (layout.at<float>(i, 1) - c[1]) * scale + shift.y);
    return points;
}

TEST(FaceSearch, VoteBetweenFaces) {
    const cv::Size image(1000, 800);
    const cv::Point2f centre(500, 400);
    struct Case {
        const char* name;
        std::vector<cv::Mat> faces;
        std::vector<float> scores;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"1.5 times larger beats a higher score", {face(1, centre), face(1.5f, centre)}, {0.9f, 0.5f}, 1},
        {"1.5 times larger, listed first", {face(1.5f, centre), face(1, centre)}, {0.5f, 0.9f}, 0},
        {"1.2 times larger is a tie broken by score", {face(1.2f, centre), face(1, centre)}, {0.5f, 0.9f}, 1},
        {"equal size and centring: higher score", {face(1, centre), face(1, centre)}, {0.4f, 0.6f}, 1},
        {"equal in everything: the first", {face(1, centre), face(1, centre)}, {0.6f, 0.6f}, 0},
        {"centred beats off-centre by more than 0.12 of the width",
         {face(1, centre + cv::Point2f(130, 0)), face(1, centre)}, {0.9f, 0.5f}, 1},
        {"off-centre by less than 0.12 of the width: score decides",
         {face(1, centre + cv::Point2f(110, 0)), face(1, centre)}, {0.9f, 0.5f}, 0},
        {"most wins among three",
         {face(1, centre + cv::Point2f(0, 200)), face(1.5f, centre), face(1, centre)}, {0.9f, 0.1f, 0.5f}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selectFaceByVote(c.faces, c.scores, image), c.expected);
    }
}

}  // namespace

namespace {

TEST(FaceSearch, UntrackedCropFallsBackToTheSearchBox) {
    // A detector that always reports the top-left fifth of the image, and a stage 0 that
    // reports its crop's corners: the face passes a low threshold in the photo, but in
    // the canonical crop the detection misses the search box.
    TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    face_test::writeConstantDetector({{0, 1, 0.9f, 0.0f, 0.0f, 0.2f, 0.2f}}, dir.file("facenet.bin"));
    cv::Mat corners = cv::Mat::zeros(68, 2, CV_32F);
    corners.rowRange(34, 68).setTo(10);
    face_test::writeConstantStage0(std::vector<float>(136, 0.0f), dir.file("stage0.bin"));
    face_test::writeMeanShape(corners, dir.file("mean0.csv"));
    face_test::writeText(dir.file("config0.json"), face_test::config(10));
    face_test::writeZeroStage1(dir.file("stage1.bin"));
    face_test::writeMeanShape(corners, dir.file("mean1.csv"));
    face_test::writeText(dir.file("config1.json"), face_test::config(10));
    FaceDetectorCNN detector("facenet.bin");
    DANV2Inference landmarkDetector("stage0.bin", "mean0.csv", "config0.json", "stage1.bin", "mean1.csv",
                                    "config1.json", true);

    const cv::Mat photo(300, 300, CV_8UC3, cv::Scalar::all(127));
    cv::Mat landmarks, roi, roiLandmarks;
    rawImage2landmarksForAvatar(photo, detector, landmarkDetector, landmarks, &roi, &roiLandmarks, 0.1f);
    ASSERT_EQ(landmarks.size(), cv::Size(1, 68));

    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(1024, 1024));
    const cv::Rect searchBox = rect2square(scaleRect(cv::boundingRect(layout.reshape(2, 68)), 1.1f));
    cv::Mat expected;
    landmarkDetector.infer(roi, searchBox, expected, false, true, true, true, nullptr);
    EXPECT_EQ(cv::norm(roiLandmarks, expected.reshape(2, 68), cv::NORM_INF), 0);
    // The first point is the mean top-left corner of the six crops about the search box.
    EXPECT_NEAR(roiLandmarks.at<cv::Point2f>(0).x, searchBox.x - 0.15 * searchBox.width, 1.5);
}

}  // namespace

// The kit's face finder files (detector, two landmark stages with their mean shapes and
// configurations) run through the program's own face finder: on the sample portrait,
// on the painted canonical face and on plain grey images.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "face/canonical_landmarks.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "face/face_search.h"
#include "face_networks.h"
#include "kit_writer.h"
#include "resources/resource_manager.h"
#include "test_support.h"
#include "utils/image_orientation.h"

namespace {

// The face finder's files written into a temporary folder that is installed as the
// resource root, once for the whole suite.
class KitFaceFinder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vantor_test::TempDir();
        kit::KitWriter writer(dir_->path());
        kit::writeFaceNetworks(writer);
        manager_ = new vantor::ResourceManagerFilesystem(dir_->path(), nullptr);
    }
    static void TearDownTestSuite() {
        delete manager_;
        delete dir_;
    }
    void SetUp() override { vantor::ResourceManager::initializeResourceManager(manager_); }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    static cv::Mat samplePortrait() {
        const cv::Mat photo = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
        EXPECT_FALSE(photo.empty()) << VANTOR_SAMPLE_PORTRAIT;
        return photo;
    }

    static vantor_test::TempDir* dir_;
    static vantor::ResourceManagerFilesystem* manager_;
};

vantor_test::TempDir* KitFaceFinder::dir_ = nullptr;
vantor::ResourceManagerFilesystem* KitFaceFinder::manager_ = nullptr;

// The detector's boxes (squared, as the face search uses them) and confidences.
std::vector<cv::Rect> detect(FaceDetectorCNN& detector, const cv::Mat& image, std::vector<float>* confidences) {
    std::vector<cv::Rect> faces;
    detector.detect(image, faces, confidences);
    return faces;
}

// The canonical face on a larger plain background, off centre.
cv::Mat paintedOffCentre() {
    cv::Mat canvas(600, 800, CV_8UC3, cv::Scalar(128, 128, 128));
    kit::paintCanonicalFace(512).copyTo(canvas(cv::Rect(250, 60, 512, 512)));
    return canvas;
}

double intersectionOverUnion(const cv::Rect& a, const cv::Rect& b) {
    const double inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

TEST_F(KitFaceFinder, DetectorFindsOneFaceOnFacesAndNoneOnPlainImages) {
    FaceDetectorCNN detector;
    struct Case {
        const char* what;
        cv::Mat image;
        size_t faces;
    };
    const Case cases[] = {
        {"sample portrait", samplePortrait(), 1},
        {"painted face", kit::paintCanonicalFace(512), 1},
        {"painted face off centre, not square", paintedOffCentre(), 1},
        {"plain grey", cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(128)), 0},
        {"plain grey, not square", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(100)), 0},
        {"plain skin colour", cv::Mat(512, 512, CV_8UC3, cv::Scalar(140, 170, 220)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> confidences;
        EXPECT_EQ(detect(detector, c.image, &confidences).size(), c.faces);
    }

    // The box around the sample's face holds its eyes and mouth and is not much larger
    // than the face.
    const std::vector<cv::Rect> sample = detect(detector, samplePortrait(), nullptr);
    ASSERT_EQ(sample.size(), 1u);
    for (const cv::Point& feature : {cv::Point(205, 118), cv::Point(245, 118), cv::Point(225, 152)})
        EXPECT_TRUE(sample[0].contains(feature)) << sample[0] << " " << feature;
    EXPECT_GT(sample[0].width, 90);
    EXPECT_LT(sample[0].width, 180);

    // On the painted face the box is the layout's bounding box enlarged 1.2 times, wherever
    // the face is.
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    const cv::Rect expected = rect2square(scaleRect(cv::boundingRect(layout.reshape(2, 68)), 1.2f));
    const std::vector<cv::Rect> painted = detect(detector, kit::paintCanonicalFace(512), nullptr);
    ASSERT_EQ(painted.size(), 1u);
    EXPECT_GT(intersectionOverUnion(painted[0], expected), 0.9) << painted[0] << " " << expected;
    const std::vector<cv::Rect> moved = detect(detector, paintedOffCentre(), nullptr);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_GT(intersectionOverUnion(moved[0], expected + cv::Point(250, 60)), 0.85) << moved[0];
}

TEST_F(KitFaceFinder, SixCropDeviationOnTheSampleIsBelowHalfAPercentOfTheBox) {
    FaceDetectorCNN detector;
    DANV2Inference landmarks;
    const cv::Mat photo = samplePortrait();
    std::vector<float> confidences;
    std::vector<cv::Rect> faces = detect(detector, photo, &confidences);
    ASSERT_EQ(faces.size(), 1u);
    cv::Mat averaged;
    float deviation = 1.0f;
    landmarks.infer(photo, faces[0], averaged, true, true, true, true, &deviation);
    EXPECT_LT(deviation, 0.005f);
    // The consistency filter keeps the face with a score above 2.
    filterFacesByLandmarkConsistency(landmarks, photo, faces, confidences, 2.0f, nullptr);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GT(confidences[0], 2.0f);
}

TEST_F(KitFaceFinder, SecondStageReturnsTheFirstStageLandmarks) {
    FaceDetectorCNN detector;
    DANV2Inference landmarks;
    const cv::Mat photo = samplePortrait();
    const std::vector<cv::Rect> faces = detect(detector, photo, nullptr);
    ASSERT_EQ(faces.size(), 1u);
    cv::Mat first, both;
    landmarks.infer(photo, faces[0], first, true, true, false, true, nullptr);
    landmarks.infer(photo, faces[0], both, false, true, false, true, nullptr);
    EXPECT_LT(cv::norm(first, both, cv::NORM_INF), 0.01);
}

TEST_F(KitFaceFinder, FaceSearchPlacesTheLandmarksOnTheFace) {
    FaceDetectorCNN detector;
    DANV2Inference landmarks;
    const auto centre = [](const cv::Mat& points, int first, int count) {
        cv::Point2f sum(0, 0);
        for (int i = first; i < first + count; ++i) sum += points.at<cv::Point2f>(i);
        return sum / count;
    };

    // The painted face gives back the layout it was painted from.
    cv::Mat found;
    rawImage2landmarksForAvatar(kit::paintCanonicalFace(512), detector, landmarks, found, nullptr, nullptr, 1.0f);
    ASSERT_FALSE(found.empty());
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512)).reshape(2, 68);
    EXPECT_LT(cv::norm(found, layout, cv::NORM_INF), 1.5);

    // On the sample the eyes and the mouth land on the photo's eyes and mouth.
    rawImage2landmarksForAvatar(samplePortrait(), detector, landmarks, found, nullptr, nullptr, 1.0f);
    ASSERT_EQ(found.total(), 68u);
    EXPECT_LT(cv::norm(centre(found, 36, 6) - cv::Point2f(205, 118)), 6.0) << centre(found, 36, 6);
    EXPECT_LT(cv::norm(centre(found, 42, 6) - cv::Point2f(245, 118)), 6.0) << centre(found, 42, 6);
    EXPECT_LT(cv::norm(centre(found, 60, 8) - cv::Point2f(225, 152)), 8.0) << centre(found, 60, 8);

    // No face on a plain image, in any orientation.
    rawImage2landmarksForAvatar(cv::Mat(400, 300, CV_8UC3, cv::Scalar::all(128)), detector, landmarks, found,
                                nullptr, nullptr, 1.0f);
    EXPECT_TRUE(found.empty());
}

}  // namespace

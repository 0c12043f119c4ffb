// The kit's face finder files (detector, two landmark stages with their mean shapes and
// configurations) run through the program's own face finder: on the sample portrait,
// on the painted canonical face, on the template rendered as the program renders the
// reconstructed head, and on plain grey images.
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
#include "texture/mesh_landmarks.h"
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

// Where the sample portrait's eyes (iris centres; the subject's right eye on the image's
// left) and mouth (between the lips) are, measured on the photo.
const cv::Point2f kSampleRightEye(205, 101), kSampleLeftEye(245, 102), kSampleMouth(222, 143);

cv::Point2f centreOf(const std::vector<cv::Point2f>& points, int first, int count) {
    cv::Point2f sum(0, 0);
    for (int i = first; i < first + count; ++i) sum += points[static_cast<size_t>(i)];
    return sum / count;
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
        {"rendering of the template", kit::renderTemplateHead(nullptr), 1},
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
    for (const cv::Point2f& feature : {kSampleLeftEye, kSampleRightEye, kSampleMouth})
        EXPECT_TRUE(sample[0].contains(feature)) << sample[0] << " " << feature;
    EXPECT_GT(sample[0].width, 90);
    EXPECT_LT(sample[0].width, 180);

    // On the template's rendering the box is the landmarks' bounding box enlarged 1.2 times
    // (squared).
    std::vector<cv::Point2d> marks;
    const cv::Mat view = kit::renderTemplateHead(&marks);
    std::vector<cv::Point2f> marksF(marks.begin(), marks.end());
    const cv::Rect expected = rect2square(scaleRect(cv::boundingRect(marksF), 1.2f));
    const std::vector<cv::Rect> rendered = detect(detector, view, nullptr);
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_GT(intersectionOverUnion(rendered[0], expected), 0.8) << rendered[0] << " " << expected;

    // The painted face's box holds its eyes and mouth and moves with the face.
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    const std::vector<cv::Rect> painted = detect(detector, kit::paintCanonicalFace(512), nullptr);
    ASSERT_EQ(painted.size(), 1u);
    for (int i : {36, 45, 62}) {
        const cv::Point p(cvRound(layout.at<float>(i, 0)), cvRound(layout.at<float>(i, 1)));
        EXPECT_TRUE(painted[0].contains(p)) << painted[0] << " " << p;
    }
    const std::vector<cv::Rect> moved = detect(detector, paintedOffCentre(), nullptr);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_GT(intersectionOverUnion(moved[0], painted[0] + cv::Point(250, 60)), 0.85) << moved[0] << " " << painted[0];
}

// The program finds the face of the reconstructed head on its rendering (one box, then
// the averaged landmarks in it). On the template rendered the same way the eyes and the
// mouth must land where the template has them, or the fitted template's eye openings
// end up away from the photo's eyes.
TEST_F(KitFaceFinder, LandmarksOnTheTemplatesRenderingLandOnItsFeatures) {
    FaceDetectorCNN detector;
    DANV2Inference landmarks;
    vantor::CnnFaceLandmarkDetector finder(detector, landmarks);
    std::vector<cv::Point2d> marks;
    const cv::Mat view = kit::renderTemplateHead(&marks);
    ASSERT_EQ(marks.size(), 68u);
    const std::vector<cv::Point2f> truth(marks.begin(), marks.end());
    cv::Rect box;
    ASSERT_TRUE(finder.detectFace(view, box));
    std::vector<cv::Point2f> found;
    finder.detectLandmarks(view, box, found);
    ASSERT_EQ(found.size(), 68u);

    const double eyeDistance = cv::norm(centreOf(truth, 36, 6) - centreOf(truth, 42, 6));
    ASSERT_GT(eyeDistance, 50.0);
    struct Feature {
        const char* what;
        int first, count;
        double tolerance;  // in eye distances
    };
    for (const Feature& f : {Feature{"right eye", 36, 6, 0.05}, Feature{"left eye", 42, 6, 0.05},
                             Feature{"mouth", 60, 8, 0.1}}) {
        SCOPED_TRACE(f.what);
        const cv::Point2f want = centreOf(truth, f.first, f.count), got = centreOf(found, f.first, f.count);
        EXPECT_LT(cv::norm(got - want), f.tolerance * eyeDistance) << got << " expected " << want;
    }
    // The box holds every landmark of the template.
    for (const cv::Point2f& p : truth) EXPECT_TRUE(box.contains(p)) << box << " " << p;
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
    EXPECT_LT(cv::norm(found, layout, cv::NORM_INF), 2.0);

    // On the sample the eyes and the mouth land on the photo's eyes and mouth.
    rawImage2landmarksForAvatar(samplePortrait(), detector, landmarks, found, nullptr, nullptr, 1.0f);
    ASSERT_EQ(found.total(), 68u);
    EXPECT_LT(cv::norm(centre(found, 36, 6) - kSampleRightEye), 6.0) << centre(found, 36, 6);
    EXPECT_LT(cv::norm(centre(found, 42, 6) - kSampleLeftEye), 6.0) << centre(found, 42, 6);
    EXPECT_LT(cv::norm(centre(found, 60, 8) - kSampleMouth), 8.0) << centre(found, 60, 8);

    // No face on a plain image, in any orientation.
    rawImage2landmarksForAvatar(cv::Mat(400, 300, CV_8UC3, cv::Scalar::all(128)), detector, landmarks, found,
                                nullptr, nullptr, 1.0f);
    EXPECT_TRUE(found.empty());
}

}  // namespace

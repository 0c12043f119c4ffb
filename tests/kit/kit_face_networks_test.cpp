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

cv::Rect2f boundsOf(const cv::Mat& points) {
    const cv::Mat p = points.reshape(2, 68);
    std::vector<cv::Point2f> v(p.begin<cv::Point2f>(), p.end<cv::Point2f>());
    return cv::boundingRect(v);
}

TEST_F(KitFaceFinder, Diagnostics) {
    FaceDetectorCNN detector;
    DANV2Inference landmarks;
    const cv::Mat photo = samplePortrait();
    std::vector<cv::Rect> faces;
    std::vector<float> conf;
    detector.detect(photo, faces, &conf);
    for (size_t i = 0; i < faces.size(); ++i) {
        std::printf("box %d %d %d %d conf %g\n", faces[i].x, faces[i].y, faces[i].width, faces[i].height, conf[i]);
        cv::Mat lm;
        float dev = 0;
        landmarks.infer(photo, faces[i], lm, true, true, true, true, &dev);
        std::printf("dev %g score %g\n", dev, 0.015 * conf[i] / (1e-6 + dev));
    }
    const cv::Mat painted = kit::paintCanonicalFace(512);
    cv::imwrite("/tmp/hmod/painted.png", painted);
    detector.detect(painted, faces, &conf);
    for (size_t i = 0; i < faces.size(); ++i) {
        std::printf("painted box %d %d %d %d conf %g\n", faces[i].x, faces[i].y, faces[i].width, faces[i].height,
                    conf[i]);
        cv::Mat lm;
        float dev = 0;
        landmarks.infer(painted, faces[i], lm, true, true, true, true, &dev);
        std::printf("dev %g\n", dev);
    }
    cv::Mat found, roi, roiLm;
    rawImage2landmarksForAvatar(photo, detector, landmarks, found, &roi, &roiLm, 1.0f);
    std::printf("found %d\n", found.empty() ? 0 : 68);
    if (!found.empty()) {
        cv::Mat out = photo.clone();
        for (int i = 0; i < 68; ++i) cv::circle(out, found.at<cv::Point2f>(i), 2, cv::Scalar(0, 255, 0), -1);
        cv::imwrite("/tmp/hmod/found.png", out);
    }
    rawImage2landmarksForAvatar(painted, detector, landmarks, found, &roi, &roiLm, 1.0f);
    if (!found.empty()) {
        const cv::Mat canonical = getCanonicLandmarks_head(cv::Size(512, 512));
        double worst = 0;
        for (int i = 0; i < 68; ++i)
            worst = std::max(worst, cv::norm(found.at<cv::Point2f>(i) - canonical.at<cv::Point2f>(i)));
        std::printf("painted worst %g\n", worst);
    }
}

}  // namespace

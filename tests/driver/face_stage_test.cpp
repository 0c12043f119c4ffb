// The face stage on copies of the sample portrait scaled down as thumbnails are, with the
// face finder of the synthetic resource kit: a face too small to take a texture from is
// refused with its size, a small one that can be used goes on with the blurry-texture
// warning.
#include <regex>
#include <exception>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "driver/photo_intake.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "face_networks.h"
#include "pipeline/head_pipeline_parameters.h"
#include "test_support.h"

namespace {

const std::string kKit = std::string(VANTOR_KIT_DIR) + "/plain";

// What the face stage made of a photo: the refusal's text (empty when it went on), the
// landmarks and the log.
struct FaceStageResult {
    std::string refusal;
    std::vector<cv::Point2f> landmarks;
    std::string log;
};

FaceStageResult runFaceStageOn(const cv::Mat& photo, FaceDetectorCNN& faceDetector, DANV2Inference& landmarks) {
    const HeadPipelineParameters params{std::string()};
    vantor_test::TempDir output;
    vantor::HeadPipelineRun run(params, output.path(), std::string(), [](float) {}, nullptr);
    run.photo = photo.clone();
    run.inputPhotoSize = photo.size();
    vantor::normalizeInputPhoto(run.photo, cv::ICC_NONE);
    run.faceDetector = &faceDetector;
    run.landmarkDetector = &landmarks;
    FaceStageResult result;
    result.log = vantor_test::captureStderr([&] {
        try {
            vantor::runFaceStage(run);
        } catch (const std::exception& e) {
            result.refusal = e.what();
        }
    });
    result.landmarks = run.landmarks;
    return result;
}

// The sample portrait (512 x 512, its face about 95 pixels wide) scaled to side x side.
cv::Mat sampleCopy(int side, int interpolation) {
    const cv::Mat sample = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    EXPECT_FALSE(sample.empty()) << VANTOR_SAMPLE_PORTRAIT;
    cv::Mat copy;
    cv::resize(sample, copy, cv::Size(side, side), 0, 0, interpolation);
    return copy;
}

// The centre of `count` landmarks from `first`.
cv::Point2f centre(const std::vector<cv::Point2f>& points, int first, int count) {
    cv::Point2f sum(0, 0);
    for (int i = first; i < first + count; ++i) sum += points[i];
    return sum / count;
}

TEST(FaceStage, FaceTooSmallForATextureIsRefusedWithItsSize) {
    face_test::ResourceFolder resources(kKit);
    FaceDetectorCNN faceDetector;
    DANV2Inference landmarks;
    // An 85-pixel copy: the face is about 16 pixels wide (95 * 85 / 512). Bilinear, the
    // landmark stage gathers its points into a speck of the detector's box, and the box
    // gives the size; bicubic, the landmarks are kept but shrunk.
    const std::regex refusal(
        "no usable face \\(the face is about ([0-9]+) pixels wide in the photo, the smallest the program "
        "can take a texture from is 16\\)");
    struct Case {
        const char* name;
        int interpolation;
        int fewest, most;  // pixels the refusal may give
    };
    for (const Case& c : {Case{"bilinear", cv::INTER_LINEAR, 13, 15}, Case{"bicubic", cv::INTER_CUBIC, 1, 15}}) {
        SCOPED_TRACE(c.name);
        const FaceStageResult result = runFaceStageOn(sampleCopy(85, c.interpolation), faceDetector, landmarks);
        std::smatch width;
        ASSERT_TRUE(std::regex_match(result.refusal, width, refusal)) << result.refusal << "\n" << result.log;
        EXPECT_GE(std::stoi(width[1]), c.fewest);
        EXPECT_LE(std::stoi(width[1]), c.most);
        EXPECT_EQ(result.log.find("blurry"), std::string::npos) << result.log;
    }

    // A 128-pixel copy: a face of about 24 pixels, found where the sample's is, with the
    // blurry-texture warning.
    const FaceStageResult result = runFaceStageOn(sampleCopy(128, cv::INTER_LINEAR), faceDetector, landmarks);
    EXPECT_EQ(result.refusal, "");
    EXPECT_TRUE(vantor_test::hasLogLine(result.log, 'W',
                                        "The face is about 24 pixels wide in the photo, less than the 154 the face "
                                        "networks take in: the face texture will be blurry (a larger photo, or one "
                                        "taken closer, gives a sharper one)"))
        << result.log;
    ASSERT_EQ(result.landmarks.size(), 68u);
    // The sample's eyes and mouth (its own pixels) in the working photo's.
    const float scale = 960.0f / 512.0f;
    EXPECT_LT(cv::norm(centre(result.landmarks, 36, 6) - cv::Point2f(205, 101) * scale), 20.0)
        << centre(result.landmarks, 36, 6);
    EXPECT_LT(cv::norm(centre(result.landmarks, 42, 6) - cv::Point2f(245, 102) * scale), 20.0)
        << centre(result.landmarks, 42, 6);
    EXPECT_LT(cv::norm(centre(result.landmarks, 60, 8) - cv::Point2f(222, 143) * scale), 20.0)
        << centre(result.landmarks, 60, 8);
}

}  // namespace

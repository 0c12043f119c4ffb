#include "driver/head_pipeline.h"

#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "attributes/attribute_classifiers.h"
#include "core/check.h"
#include "core/filenames.h"
#include "core/pipeline_config.h"
#include "driver/photo_intake.h"
#include "face/canonical_landmarks.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "face/face_search.h"
#include "pipeline/internal_parameters.h"
#include "utils/file_system.h"
#include "utils/path_join.h"

namespace vantor {
namespace {

double secondsSince(int64_t startTicks) {
    return static_cast<double>(cv::getTickCount() - startTicks) / cv::getTickFrequency();
}

// The photo's face: its 68 landmarks and the ROI the networks take.
struct FaceStageResult {
    std::vector<cv::Point2f> landmarks;
    cv::Mat roi;                // CV_8UC3, roiImageSize
    cv::Mat outsidePhotoMask;   // CV_8UC1 in the ROI, only with enhanceLighting
    cv::Mat photoToRoi;         // 2 x 3 similarity
};

// Finds the face and warps it into the ROI. Throws when there is no face.
void runFaceStage(const cv::Mat& photo, FaceDetectorCNN& faceDetector, DANV2Inference& landmarkDetector,
                  const HeadPipelineParameters& params, FaceStageResult& face) {
    const int64_t start = cv::getTickCount();
    cv::Mat detectedLandmarks2d;
    rawImage2landmarksForAvatar(photo, faceDetector, landmarkDetector, detectedLandmarks2d, nullptr, nullptr, 1.0f);
    CHECK(!detectedLandmarks2d.empty()) << "face is not found";
    face.landmarks.assign(detectedLandmarks2d.begin<cv::Point2f>(), detectedLandmarks2d.end<cv::Point2f>());

    const cv::Size roiSize = params.cylinderPipelineParameters.roiImageSize;
    const cv::Mat canonical = getCanonicLandmarks_head(roiSize);
    if (params.enhanceLighting) {
        const cv::Mat outside = cv::Mat::zeros(photo.size(), CV_8UC1);
        face.roi = image2roi(photo, face.landmarks, canonical, &outside, &face.outsidePhotoMask, &face.photoToRoi,
                             roiSize);
    } else {
        face.roi = image2roi(photo, face.landmarks, canonical, nullptr, nullptr, &face.photoToRoi, roiSize);
    }
    LOG(INFO) << "from image 2 roi time: " << secondsSince(start) << "s";
}

}  // namespace

int runHeadPipelineApp(DnnManager& dnnManager, const InputImageData& input, const HeadPipelineParameters& params,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData) {
    progressCallback(0.f);

    // Photo intake.
    cv::Mat photo;
    cv::ICCProfileColorSpace colorSpace = cv::ICC_NONE;
    const int intake = takeInputPhoto(input, photo, colorSpace);
    if (intake != 0) {
        return intake;
    }
    // note: the photo is in memory before anything is written, so a photo inside the
    // output folder is never lost to it.
    if (params.outputMode != 2) {
        if (!doesDirectoryExist(outputFolder)) {
            makeDirectoryWithParents(outputFolder);
        }
        CHECK(doesDirectoryExist(outputFolder)) << outputFolder;
    }
    normalizeInputPhoto(photo, colorSpace);
    progressCallback(0.01f);

    // Detectors, kept for the whole run.
    int64_t start = cv::getTickCount();
    DANV2Inference landmarkDetector;
    FaceDetectorCNN faceDetector;
    LOG(INFO) << "constructors time: " << secondsSince(start) << "s";
    progressCallback(0.02f);

    // Face stage: any failure in it means no usable face.
    FaceStageResult face;
    try {
        runFaceStage(photo, faceDetector, landmarkDetector, params, face);
    } catch (...) {
        return kHeadPipelineFaceError;
    }
    progressCallback(0.03f);

    // Subtype.
    HeadPipelineSubtype subtype = params.subtype;
    if (subtype == TINDRA_AUTO) {
        int genderIndex = 1;
        classifyGender(photo, face.landmarks, nullptr, &genderIndex);
        subtype = genderIndex == 0 ? TINDRA_FEMALE : TINDRA_MALE;
    }
    Json::Value modelInfo;
    modelInfo["pipeline"] = "head_2.0";
    modelInfo["pipeline_subtype"] = headPipelineSubtype2string(subtype);
    const std::string templateFolder = pathJoin(filenames::templatesFolder, HeadPipelineSubtypeName[subtype]);
    const HeadPipelineInternalParameters internalParams(subtype);
    LOG(INFO) << "Template folder: " << templateFolder;

    // note: the head network stage and the stages after it are not part of this build;
    // the run ends here without writing anything.
    LOG(ERROR) << "The head network stage is not part of this build: no avatar can be made.";
    return kHeadPipelineNetworkError;
}

int runHeadPipelineApp(DnnManager& dnnManager, const InputImageData& input, const std::string& paramsFile,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData) {
    const HeadPipelineParameters params(paramsFile);
    return runHeadPipelineApp(dnnManager, input, params, outputFolder, serverAddress, progressCallback, avatarData);
}

}  // namespace vantor

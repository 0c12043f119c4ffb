#include "driver/head_pipeline.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "attributes/attribute_classifiers.h"
#include "core/check.h"
#include "core/filenames.h"
#include "core/pipeline_config.h"
#include "core/user_log.h"
#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "driver/photo_intake.h"
#include "face/canonical_landmarks.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "face/face_search.h"
#include "io/model_io.h"
#include "pipeline/internal_parameters.h"
#include "stages/face_edit_removal.h"
#include "utils/file_system.h"
#include "utils/path_join.h"

namespace vantor {
namespace {

double secondsSince(int64_t startTicks) {
    return static_cast<double>(cv::getTickCount() - startTicks) / cv::getTickFrequency();
}

// The smallest face, in pixels of the photo from one end of the face contour to the
// other, that the program takes a texture from. Measured through the program on the
// sample portrait scaled down to 64 to 256 pixels (bilinear, bicubic, area, Lanczos and
// nearest-neighbour copies): every face that came out 18 pixels wide or more gave the
// avatar a right, blurry face texture; of the eleven that came out narrower than 16,
// nine were faces of 16 to 30 pixels whose landmarks the stages had shrunk to 1 to 15,
// their texture a zoomed-in patch of the face or none.
constexpr int kSmallestFaceWidth = 16;

// Input photo pixels per working photo pixel.
double inputPixelsPerWorkingPixel(const HeadPipelineRun& run) {
    const cv::Size input = run.inputPhotoSize.empty() ? run.photo.size() : run.inputPhotoSize;
    return static_cast<double>(std::min(input.width, input.height)) / std::min(run.photo.cols, run.photo.rows);
}

// Refuses a face of `width` pixels in the photo as no usable face when, rounded, it is
// below kSmallestFaceWidth, or when it is not a finite number (a collapsed landmark set).
void refuseTooSmallFace(double width) {
    if (std::isfinite(width) && width >= kSmallestFaceWidth - 0.5) return;
    const int rounded = std::isfinite(width) ? cvRound(width) : 0;
    refuseFace("the face is about " + std::to_string(rounded) +
               " pixels wide in the photo, the smallest the program can take a texture from is " +
               std::to_string(kSmallestFaceWidth));
}

// The networks take the face in at the region of interest's scale; a face with fewer
// pixels in the photo than that is blown up and gives a blurry face texture, and one
// below kSmallestFaceWidth is refused. Widths are those of the face contour's ends
// (points 0 and 16), the photo's in its own pixels.
void checkTheFaceSize(const HeadPipelineRun& run, const cv::Mat& canonical) {
    const cv::Mat& T = run.photoToRoi;
    const double roiPerWorking = std::sqrt(std::abs(T.at<double>(0, 0) * T.at<double>(1, 1) -
                                                    T.at<double>(0, 1) * T.at<double>(1, 0)));
    const double networkWidth = cv::norm(cv::Point2f(canonical.ptr<float>(16)[0], canonical.ptr<float>(16)[1]) -
                                         cv::Point2f(canonical.ptr<float>(0)[0], canonical.ptr<float>(0)[1]));
    const double photoWidth = networkWidth / roiPerWorking * inputPixelsPerWorkingPixel(run);
    refuseTooSmallFace(photoWidth);
    if (photoWidth < networkWidth) {
        USER_LOG(WARNING) << "The face is about " << cvRound(photoWidth) << " pixels wide in the photo, less than the "
                          << cvRound(networkWidth) << " the face networks take in: the face texture will be blurry "
                          << "(a larger photo, or one taken closer, gives a sharper one)";
    }
}

}  // namespace

void refuseFace(const std::string& detail) {
    throw Failure("no usable face (" + detail + ")");
}

void runFaceStage(HeadPipelineRun& run) {
    const int64_t start = cv::getTickCount();
    cv::Mat detectedLandmarks2d;
    int detectedSide = 0;
    rawImage2landmarksForAvatar(run.photo, *run.faceDetector, *run.landmarkDetector, detectedLandmarks2d, nullptr,
                                nullptr, 1.0f, &detectedSide);
    if (detectedLandmarks2d.empty()) {
        // A face the detector found but whose landmarks could not be placed is measured by
        // its box.
        if (detectedSide > 0) {
            refuseTooSmallFace(detectedSide * inputPixelsPerWorkingPixel(run));
        }
        const cv::Size given = run.inputPhotoSize.empty() ? run.photo.size() : run.inputPhotoSize;
        refuseFace("no face was found; " + describeFaceSearch(given));
    }
    if (!cv::checkRange(detectedLandmarks2d)) {
        refuseFace("its landmarks are not finite numbers");
    }
    run.landmarks.assign(detectedLandmarks2d.begin<cv::Point2f>(), detectedLandmarks2d.end<cv::Point2f>());

    const cv::Size roiSize = run.params.cylinderPipelineParameters.roiImageSize;
    const cv::Mat canonical = getCanonicLandmarks_head(roiSize);
    if (run.params.enhanceLighting) {
        const cv::Mat outside = cv::Mat::zeros(run.photo.size(), CV_8UC1);
        run.roi = image2roi(run.photo, run.landmarks, canonical, &outside, &run.outsidePhotoMask, &run.photoToRoi,
                            roiSize);
    } else {
        run.roi = image2roi(run.photo, run.landmarks, canonical, nullptr, nullptr, &run.photoToRoi, roiSize);
    }
    checkTheFaceSize(run, canonical);

    const HeadPipelineParameters& params = run.params;
    if (params.removeSmile || params.removeGlasses || params.removeStubble) {
        const int64_t editStart = cv::getTickCount();
        std::vector<cv::Point2f> roiLandmarks;
        cv::transform(run.landmarks, roiLandmarks, run.photoToRoi);
        bool smile = params.removeSmile;
        bool glasses = params.removeGlasses;
        bool stubble = params.removeStubble;
        imageSmileAndGlassesRemove(run.roi, roiLandmarks, smile, glasses, stubble);
        // Each requested feature records whether it was found and removed.
        if (params.removeSmile) {
            run.modelInfo["remove_smile"] = smile;
        }
        if (params.removeGlasses) {
            run.modelInfo["remove_glasses"] = glasses;
        }
        if (params.removeStubble) {
            run.modelInfo["remove_stubble"] = stubble;
        }
        LOG(INFO) << "Smile, stubble and glasses processing time: " << secondsSince(editStart);
    }
    LOG(INFO) << "from image 2 roi time: " << secondsSince(start) << "s";
}

void classifyPerson(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    run.subtype = params.subtype;
    if (run.subtype == TINDRA_AUTO || params.modelInfoGender) {
        int genderIndex = 1;
        classifyGender(run.photo, run.landmarks, params.modelInfoGender ? &run.modelInfo : nullptr, &genderIndex);
        if (run.subtype == TINDRA_AUTO) run.subtype = genderIndex == 0 ? TINDRA_FEMALE : TINDRA_MALE;
    }
    if (params.modelInfoRace) classifyRace(run.photo, run.landmarks, run.modelInfo);
    if (params.modelInfoAge) classifyAge(run.photo, run.landmarks, run.modelInfo);
}

int runHeadPipelineApp(DnnManager& /*dnnManager*/, InputImageData input, const HeadPipelineParameters& params,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData,
                       std::function<void()> beforeFirstFile) {
    // The subtype indexes the name table (template folder, model info): refused before
    // anything is read or written.
    CHECK(isHeadPipelineSubtype(params.subtype))
        << "invalid head pipeline subtype: " << static_cast<int>(params.subtype);
    // FBX is written through the writer the host registers; without it the run would
    // fail at its first model file, after all the work.
    const bool fbxRequested = params.outputMode != 2 && params.outputMeshFormat == MESH_FORMAT_FBX;
    const bool fbxWriterRegistered = !fbxRequested || tesmo::isFbxModelSaverRegistered();
    CHECK(fbxWriterRegistered) << "No FBX writer is registered: call vantor::registerFbxModelSaver() before "
                                  "asking the pipeline for fbx files";
    HeadPipelineRun run(params, outputFolder, serverAddress, std::move(progressCallback), avatarData);
    run.beforeFirstFile = std::move(beforeFirstFile);
    const std::string photoName = input.imageFilename;
    run.progress(0.f);

    // Photo intake.
    cv::ICCProfileColorSpace colorSpace = cv::ICC_NONE;
    const int intake = takeInputPhoto(input, run.photo, colorSpace);
    if (intake != 0) {
        return intake;
    }
    // note: the photo in memory is held by the run alone, so that the working copy
    // replaces it.
    input.image.release();
    run.inputPhotoSize = run.photo.size();
    // note: the photo is in memory before anything is written, so a photo inside the
    // output folder is never lost to it.
    if (run.writeFiles) {
        if (!doesDirectoryExist(outputFolder)) {
            makeDirectoryWithParents(outputFolder);
        }
        CHECK(doesDirectoryExist(outputFolder)) << outputFolder;
    }
    normalizeInputPhoto(run.photo, colorSpace);
    run.progress(0.01f);

    // Detectors, kept for the whole run.
    int64_t start = cv::getTickCount();
    DANV2Inference landmarkDetector;
    FaceDetectorCNN faceDetector;
    run.landmarkDetector = &landmarkDetector;
    run.faceDetector = &faceDetector;
    LOG(INFO) << "constructors time: " << secondsSince(start) << "s";
    run.progress(0.02f);

    // Face stage: any failure in it means no usable face. The cause is told, so that a
    // damaged network is not taken for a photo without a face.
    try {
        runFaceStage(run);
    } catch (...) {
        // One line, naming the photo as the caller named it (not at all when it was
        // handed over in memory).
        LOG(ERROR) << "Face stage failed on the photo" << (photoName.empty() ? "" : " " + photoName) << ": "
                   << currentExceptionText();
        return kHeadPipelineFaceError;
    }
    run.progress(0.03f);

    classifyPerson(run);
    run.modelInfo["pipeline"] = "head_2.0";
    run.modelInfo["pipeline_subtype"] = headPipelineSubtype2string(run.subtype);
    run.templateFolder = pathJoin(filenames::templatesFolder, HeadPipelineSubtypeName[run.subtype]);
    run.internal = std::make_unique<HeadPipelineInternalParameters>(run.subtype);
    LOG(INFO) << "Template folder: " << run.templateFolder;

    const int headNetwork = predictHead(run);
    if (headNetwork != 0) {
        return headNetwork;
    }
    reconstructHead(run);
    runTemplateStage(run);
    finishAvatar(run);
    writeOutputs(run);
    return kHeadPipelineSuccess;
}

int runHeadPipelineApp(DnnManager& dnnManager, InputImageData input, const std::string& paramsFile,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData) {
    const HeadPipelineParameters params(paramsFile);
    return runHeadPipelineApp(dnnManager, std::move(input), params, outputFolder, serverAddress, progressCallback,
                              avatarData);
}

}  // namespace vantor

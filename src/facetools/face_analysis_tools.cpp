/*
 * Developer helpers around face images. They provide fixed model-frame geometry, a
 * four-orientation face search, GrabCut refinement of a mask, and network segmentation of a face
 * region mapped back to photo and output scales. They also hold the mirror-pair table with its
 * midline, and a run of an outside tool whose numeric output file is read back. The functions keep
 * no state between calls; within this file only getCentralLine and predictMorphableParameters call
 * other functions of it.
 */
#include "facetools/face_analysis_tools.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "attributes/face_detector.h"
#include "core/check.h"
#include "core/filenames.h"
#include "core/image_sizes.h"
#include "utils/file_system.h"
#include "utils/image_orientation.h"
#include "utils/output_file.h"
#include "utils/path_join.h"
#include "utils/run_program.h"

float getModelScale() { return 0.437607f; }

cv::Rect getModelRoi() {
    const float s = getModelScale();
    // The coordinates are scaled and rounded: 0.437607 × 1041 / 4 ≈ 113.89 → 114 and 0.437607 ×
    // 281 / 4 ≈ 30.74 → 31; the 64 by 64 size is not scaled.
    return cv::Rect(cvRound(s * 1041 * 0.25f), cvRound(s * 281 * 0.25f), 64, 64);
}

cv::Size getModelSize() {
    const float s = getModelScale();
    // This is the 5-megapixel size times the same s / 4, rounded per axis, so it shares
    // getModelRoi's frame.
    return cv::Size(cvRound(s * IMAGE_SIZE_5MP.width * 0.25f), cvRound(s * IMAGE_SIZE_5MP.height * 0.25f));
}

bool findFacePhotoOrientation(const cv::Mat& photo, DeviceOrientation* orientation, cv::Mat* orientedPhoto,
                              cv::Rect* face) {
    // One detector serves all four orientations, with its thresholds and tracking overlap set
    // here.
    vantor::FaceDetectorParams params;
    params.minTrackingIoU = 0.2f;
    params.detectionThreshold = -0.5f;
    params.thresholdOffset = -0.2f;
    vantor::FaceDetector detector(params);
    const DeviceOrientation orientations[] = {DEVICE_ORIENTATION_PORTRAIT, DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN,
                                              DEVICE_ORIENTATION_LANDSCAPE_LEFT, DEVICE_ORIENTATION_LANDSCAPE_RIGHT};
    // Starting at the lowest double lets the first face found be taken whatever its confidence,
    // even a negative one.
    double bestConfidence = std::numeric_limits<double>::lowest();
    DeviceOrientation bestOrientation = DEVICE_ORIENTATION_UNKNOWN;
    cv::Rect bestBox;
    bool found = false;
    for (DeviceOrientation o : orientations) {
        cv::Rect box;
        float confidence = 0;
        // Strict > keeps the earlier orientation on equal confidence; a failed detection does not
        // end the search.
        if (detector.detectCentralFace(photo, box, &confidence, o) && confidence > bestConfidence) {
            bestConfidence = confidence;
            bestOrientation = o;
            bestBox = box;
            found = true;
        }
    }
    if (!found) return false;
    if (orientation) *orientation = bestOrientation;
    // The box lies in the turned photo, so the turned photo is built only for the winning
    // orientation and only when asked for.
    if (orientedPhoto) orientImage(photo, bestOrientation, *orientedPhoto);
    if (face) *face = bestBox;
    return true;
}

void postProcessSegmentation(const cv::Mat& image, cv::Mat& mask) {
    CHECK(image.type() == CV_8UC3 && mask.type() == CV_8UC1 && mask.size() == image.size())
        << "8-bit BGR image and 8-bit mask of its size expected";
    cv::Mat dilated, eroded;
    // With the default 3 by 3 kernel and 10 iterations, dilation grows the mask by up to 10 pixels
    // and erosion shrinks it by as much; the image edge does not change either result.
    cv::dilate(mask, dilated, cv::Mat(), cv::Point(-1, -1), 10, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    cv::erode(mask, eroded, cv::Mat(), cv::Point(-1, -1), 10, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    cv::Mat labels(image.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    // Order matters because each setTo overrides the last on a smaller set (dilated contains mask
    // contains eroded): a pixel 5 outside the mask ends GC_PR_BGD, 5 inside GC_PR_FGD, 15 inside
    // GC_FGD and 15 outside stays GC_BGD.
    labels.setTo(cv::GC_PR_BGD, dilated != 0);
    labels.setTo(cv::GC_PR_FGD, mask != 0);
    labels.setTo(cv::GC_FGD, eroded != 0);
    cv::Mat backgroundModel, foregroundModel;
    // The rectangle is ignored under GC_INIT_WITH_MASK; across the 10 iterations only the probable
    // labels can change.
    cv::grabCut(image, labels, cv::Rect(), backgroundModel, foregroundModel, 10, cv::GC_INIT_WITH_MASK);
    // Each comparison gives 255 or 0, so both probable and sure foreground end as 255.
    mask = (labels == cv::GC_PR_FGD) | (labels == cv::GC_FGD);
}

void segmentFace(vantor::DnnManager& manager, const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks,
                 cv::Mat& maskedPhoto, cv::Mat& faceMask, const SegmentationParams& params) {
    CHECK(!photo.empty() && !landmarks.empty());
    // Centre and spread of the landmarks.
    const cv::Mat points(static_cast<int>(landmarks.size()), 2, CV_32F, const_cast<cv::Point2f*>(landmarks.data()));
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
    CHECK_EQ(mean.type(), CV_64FC1);
    // COVAR_SCALE divides by N, and the fourth root of the 2 x 2 determinant is a length: a
    // standard deviation of 50 px on both axes, uncorrelated, gives det = 50^4 and spread 50.
    const double spread = std::pow(cv::determinant(covariance), 0.25);

    // The square region, the photo padded with black where it reaches past it.
    const int D = cvRound(params.roiScale * spread);
    CHECK(D > 0) << "empty face region";
    // The square of side D is centred on the landmark mean; roiScale 4 with spread 50 gives D =
    // 200.
    cv::Rect region(cvRound(mean.at<double>(0)) - D / 2, cvRound(mean.at<double>(1)) - D / 2, D, D);
    LOG(INFO) << "learning roi: " << region;
    // One border serves all sides, the largest overrun: a 640 x 480 photo, mean (100, 240) and D =
    // 300 give region (-50, 90), overruns 50, -90, -390, -90, so border 50 and the region moves to
    // (0, 140).
    const int border = std::max({0, -region.x, -region.y, region.x + D - photo.cols, region.y + D - photo.rows});
    cv::Mat extended = photo;
    if (border > 0) {
        LOG(INFO) << "extended roi...";
        cv::copyMakeBorder(photo, extended, border, border, border, border, cv::BORDER_CONSTANT);
        region += cv::Point(border, border);
    }
    LOG(INFO) << "roi: " << region;
    // f scales the region to the network input, e.g. 256 / 300; it later converts network pixels
    // back.
    const double f = static_cast<double>(params.networkInputSize) / D;
    cv::Mat resized;
    cv::resize(extended(region), resized, cv::Size(), f, f, cv::INTER_LINEAR);

    // The network pass.
    vantor::DnnConfig config;
    config.modelName = "segmentation";
    config.serverAddress = params.serverAddress;
    cv::Mat input, output;
    // Pixel values are scaled to 0..1 for the network.
    resized.convertTo(input, CV_32FC3, 1.0 / 255);
    manager.dnnPredict(input, config, output);
    LOG(INFO) << "done.";

    cv::Mat segmentationMask;
    // The network output is multiplied by 255 and saturated into 8 bits.
    output.convertTo(segmentationMask, CV_8U, 255);
    CHECK(!segmentationMask.empty());
    LOG(INFO) << segmentationMask.rows << " " << segmentationMask.cols;
    // Matching the input size keeps f valid for mapping mask pixels back to region pixels.
    if (segmentationMask.size() != resized.size()) {
        LOG(WARNING) << "segmentation mask has different size: " << segmentationMask.size() << " vs "
                     << resized.size();
        cv::resize(segmentationMask, segmentationMask, resized.size(), 0, 0, cv::INTER_LINEAR);
    }

    // The mask at the photo's size.
    LOG(INFO) << "final mask...";
    // The mask covers the padded photo and is zero outside the region; cropping off the border
    // drops any part that fell in the black padding.
    cv::Mat full(photo.rows + 2 * border, photo.cols + 2 * border, CV_8U, cv::Scalar(0));
    cv::Mat back;
    cv::resize(segmentationMask, back, region.size(), 0, 0, cv::INTER_LINEAR);
    back.copyTo(full(region));
    faceMask = full(cv::Rect(border, border, photo.cols, photo.rows)).clone();

    // The scaled photo with the background painted over.
    const double g = static_cast<double>(params.outputHeight) / photo.rows;
    cv::resize(photo, maskedPhoto, cv::Size(), g, g, cv::INTER_LINEAR);
    cv::Mat smallMask;
    // The mask goes straight from network scale to output scale by g / f; nearest-neighbour copies
    // values without blending them.
    cv::resize(segmentationMask, smallMask, cv::Size(), g / f, g / f, cv::INTER_NEAREST);
    // The canvas is the padded photo at output scale. Flooring and rounding can push the small
    // mask past it, so the placement is clipped and only the clipped top-left part is copied.
    cv::Mat canvas(cvRound((photo.rows + 2 * border) * g), cvRound((photo.cols + 2 * border) * g), CV_8U,
                   cv::Scalar(0));
    const cv::Rect canvasRect(0, 0, canvas.cols, canvas.rows);
    const cv::Rect placed = cv::Rect(static_cast<int>(std::floor(region.x * g)),
                                     static_cast<int>(std::floor(region.y * g)), smallMask.cols, smallMask.rows) &
                            canvasRect;
    smallMask(cv::Rect(0, 0, placed.width, placed.height)).copyTo(canvas(placed));
    // This is the photo's part of the canvas, clipped the same way; pixels it does not reach stay
    // 0 and are painted as background.
    const cv::Rect visible =
        cv::Rect(cvRound(border * g), cvRound(border * g), maskedPhoto.cols, maskedPhoto.rows) & canvasRect;
    cv::Mat small(maskedPhoto.size(), CV_8U, cv::Scalar(0));
    canvas(visible).copyTo(small(cv::Rect(0, 0, visible.width, visible.height)));
    // Mask values below 128 count as background.
    maskedPhoto.setTo(params.backgroundColor, small < 128);
    LOG(INFO) << "ok";
}

void getCentralIndices(std::vector<std::pair<int, int>>& pairs) {
    static const int table[41][2] = {
        {0, 16},  {1, 15},  {2, 14},  {3, 13},  {4, 12},  {5, 11},  {6, 10},  {7, 9},   {8, 8},
        {17, 26}, {18, 25}, {19, 24}, {20, 23}, {21, 22}, {27, 27}, {28, 28}, {29, 29}, {30, 30},
        {31, 35}, {32, 34}, {33, 33}, {34, 32}, {35, 31}, {36, 45}, {37, 44}, {38, 43}, {39, 42},
        {40, 47}, {41, 46}, {48, 54}, {49, 53}, {50, 52}, {51, 51}, {55, 59}, {56, 58}, {57, 57},
        {60, 64}, {61, 63}, {62, 62}, {65, 67}, {66, 66}};
    pairs.clear();
    for (const auto& p : table) pairs.emplace_back(p[0], p[1]);
}

void getCentralLine(const std::vector<cv::Point2f>& landmarks, std::vector<cv::Point2f>& line) {
    CHECK_EQ(landmarks.size(), 68u);
    std::vector<std::pair<int, int>> pairs;
    getCentralIndices(pairs);
    line.clear();
    // An on-axis pair such as (8, 8) yields that point itself, and (31, 35) and (35, 31) yield the
    // same midpoint twice.
    for (const auto& p : pairs)
        line.emplace_back((landmarks[p.first].x + landmarks[p.second].x) / 2,
                          (landmarks[p.first].y + landmarks[p.second].y) / 2);
}

void loadParameters(const std::string& path, cv::Mat& parameters) {
    std::ifstream fin(path);
    CHECK(fin.is_open()) << path;
    std::vector<float> values;
    float value;
    while (fin >> value) values.push_back(value);
    // The true flag copies the values out of the local vector into an n x 1 CV_32F matrix.
    parameters = cv::Mat(values, true);
    if (values.empty()) parameters = cv::Mat();
}


void predictMorphableParameters(const std::string& rootFolder, const std::string& workFolder, const cv::Mat& image,
                                cv::Mat& parameters, const MorphableGeometryParams& params, float, float, float,
                                const cv::Mat&) {
    // d counts the missing columns: a 201-wide image and a 256 target give d = 55, padded 27 left
    // and 28 right. A wider image is passed unchanged and fails the check below; heights must
    // already match.
    const int d = params.geometryRoiSize.width - image.cols;
    cv::Mat deepLearningRoiImage;
    if (d >= 0)
        cv::copyMakeBorder(image, deepLearningRoiImage, 0, 0, d / 2, d / 2 + d % 2, cv::BORDER_CONSTANT,
                           params.borderColor);
    else
        deepLearningRoiImage = image;
    CHECK_EQ(deepLearningRoiImage.size(), params.geometryRoiSize);

    // The timing covers the write, both pauses, the tool run and the read-back.
    const int64 start = cv::getTickCount();
    const std::string inputImage = workFolder + "/" + params.inputImageFilename;
    // The image must be on disk before the tool starts, since the tool receives only its path.
    writeImageAtomically(inputImage, deepLearningRoiImage);

    // note: the three settings go into the tool's environment and the paths stay single
    // arguments; no shell ever sees them.
    const std::string outFile = workFolder + "/" + filenames::pcaCoeffsFilename;
    const std::vector<std::string> environment = {"network_file=" + rootFolder + "/" + params.networkFilename,
                                                  "input_image=" + inputImage, "out_file=" + outFile};
    const std::vector<std::string> arguments = {params.commandName,
                                                rootFolder + "/" + params.scriptFolder + "/" + params.scriptFilename};
    // Negative waits are clamped to zero, meaning no pause.
    std::this_thread::sleep_for(std::chrono::seconds(std::max(0, params.waitSeconds)));
    const int status = vantor::runProgram(arguments, std::string(), environment);
    std::this_thread::sleep_for(std::chrono::seconds(std::max(0, params.waitSeconds)));
    // A non-zero status stops here, before the output file is read.
    CHECK_EQ(status, 0) << params.commandName << " failed";

    loadParameters(outFile, parameters);
    LOG(INFO) << "deep learning time: " << (cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

void saveIOData(const cv::Mat& inputData, const cv::Mat& predictedTextureRaw, const cv::Mat& predictedGeometryRaw,
                const std::string& imagePath) {
    const std::string name = getFilenameWithoutExtension(imagePath);
    // Both folders are relative to the working directory and made before their file is opened.
    makeDirectory("input_data");
    {
        // Each FileStorage lives in its own block so that its destructor finishes and closes the
        // file before the next step.
        const std::string path = pathJoin("input_data", name + ".json");
        cv::FileStorage fs(path, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_JSON);
        CHECK(fs.isOpened()) << "cannot write " << path;
        fs << "inputData" << inputData;
    }
    makeDirectory("output_data");
    {
        const std::string path = pathJoin("output_data", name + ".json");
        cv::FileStorage fs(path, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_JSON);
        CHECK(fs.isOpened()) << "cannot write " << path;
        // "{" opens a map named outputData holding both matrices, and "}" closes it.
        fs << "outputData" << "{";
        fs << "predictedTextureRaw" << predictedTextureRaw;
        fs << "predictedGeometryRaw" << predictedGeometryRaw;
        fs << "}";
    }
}

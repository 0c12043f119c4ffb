/*
 * Runs a second two-stage 68-point landmark detector whose networks take an "Image" blob, plus a
 * "HeatMap" blob for the second stage, at sides read from JSON configurations. Loading treats the
 * first stage as mandatory, failing on any error. The second stage is optional: why its network,
 * mean shape or resolution could not be read or was refused is recorded, and inferROI raises it
 * only when that stage is requested. A pass resizes a square box lying in the photo, adds stage
 * 0's offsets to its mean shape, warps the box onto stage 1's mean shape with a similarity, adds
 * stage 1's offsets and maps them back. inferSingle, infer and filterFacesByLandmarkConsistency
 * layer padding, six-crop averaging and face filtering on that pass.
 */
#include "face/danv2_inference.h"

#include <json/json.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <memory>

#include "core/check.h"
#include "core/exception_text.h"
#include "core/filenames.h"
#include "face/landmark_averaging.h"
#include "geometry/point_set_fitting.h"
#include "io/text_files.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"
#include "utils/pyramidal_resize.h"
#include "utils/single_thread_scope.h"

// Width 2, height 68: 68 rows of x, y, the layout of every landmark matrix and mean shape here and
// of the initial shape in dan_inference.cpp.
const cv::Size landmarksSize(2, 68);

namespace {

// The largest input side a landmark stage may be configured with: the face crop it
// resizes comes from a photo brought to a 960-pixel shorter side, so a larger stage
// would only enlarge it, and its input, heat map and layer outputs would take hundreds
// of megabytes to gigabytes before the network is even run. The kit's stages take 128.
constexpr int kMaxLandmarkStageSide = 2048;

// Reads the integer "resolution" of the JSON object. A missing key yields -1 and fails the
// positivity check with the configuration's name; a parse error fails with the reader's messages.
int loadResolutionFromConfigStream(std::istream& in, const std::string& name) {
    Json::Reader reader;
    Json::Value root;
    CHECK(reader.parse(in, root)) << reader.getFormattedErrorMessages();
    const int resolution = root.get("resolution", -1).asInt();
    CHECK(resolution > 0) << name;
    CHECK_LE(resolution, kMaxLandmarkStageSide)
        << "Landmark stage configuration " << name << " gives \"resolution\": " << resolution
        << ", more than the largest input side of " << kMaxLandmarkStageSide;
    return resolution;
}

// An unopened file fails with its path; the path also names the configuration in later messages.
int loadResolutionFromConfig(const std::string& path) {
    std::ifstream fin(path);
    CHECK(fin.is_open()) << path;
    return loadResolutionFromConfigStream(fin, path);
}

// Checks a stage's network for input side `side`.
void checkSide(vantor::dnn::Net& net, int side, bool withHeatMap) {
    // Stage 0 is checked with the three-channel image shape alone, stage 1 also with a one-channel
    // heat map of the same side, the blob shapes inferROI later feeds.
    std::vector<std::pair<std::string, cv::dnn::MatShape>> inputs{{"Image", {1, 3, side, side}}};
    if (withHeatMap) inputs.push_back({"HeatMap", {1, 1, side, side}});
    net.checkFor(inputs);
}

// The smallest sides the stage's network passes its check for, from 1 up: the first
// run of such sides ("the smallest side it takes is 128", "the smallest sides it takes
// are 120 to 128"). The search stops there: each side refused costs an exception.
std::string smallestSidesTaken(vantor::dnn::Net& net, bool withHeatMap) {
    // E.g. a network taking only sides 120 to 128: sides 1 to 119 throw and continue, 120 to 128
    // pass, and 129 throws and ends the loop with first 120 and last 128.
    int first = 0, last = 0;
    for (int side = 1; side <= kMaxLandmarkStageSide; ++side) {
        try {
            checkSide(net, side, withHeatMap);
        } catch (const cv::Exception&) {
            // After the first passing side, the first refusal ends the search; before it, refusals
            // are skipped.
            if (first > 0) break;
            continue;
        }
        if (first == 0) first = side;
        last = side;
    }
    if (first == 0) return "it takes no side from 1 to " + std::to_string(kMaxLandmarkStageSide);
    if (first == last) return "the smallest side it takes is " + std::to_string(first);
    return "the smallest sides it takes are " + std::to_string(first) + " to " + std::to_string(last);
}

// Checks a stage's network for its configured input side before any input is made. A
// refusal names the configuration and the network, and tells the smallest sides the
// network takes.
void checkStage(vantor::dnn::Net& net, int side, bool withHeatMap, const std::string& configName) {
    try {
        checkSide(net, side, withHeatMap);
    } catch (cv::Exception& e) {
        // The caught exception's err and msg are rewritten and the same object is rethrown.
        // Callers catching cv::Exception thus see the configuration, the network, the sides it
        // takes and the original refusal in one message; smallestSidesTaken catches its own
        // exceptions.
        const std::string refusal = vantor::exceptionText(e);
        const std::string network = net.name().empty() ? "the stage's network" : "the network " + net.name();
        e.err = "Landmark stage configuration " + configName + " gives \"resolution\": " + std::to_string(side) +
                ", a side " + network + " does not take (" + smallestSidesTaken(net, withHeatMap) + "): " + refusal;
        e.msg = e.err;
        throw;
    }
}

// The network's last output as 68 x 2 offsets.
cv::Mat offsetsOf(const cv::Mat& output, int rows) {
    // The header wraps the output's data without copying; reshape(1, rows) gives rows x (total /
    // rows), 68 x 2 for 136 values. The result shares memory with `output`.
    CHECK(output.isContinuous() && output.depth() == CV_32F);
    return cv::Mat(1, static_cast<int>(output.total()), CV_32F, const_cast<uchar*>(output.data)).reshape(1, rows);
}

}  // namespace

// The default resources come through the resource manager, hence fromResources = true.
DANV2Inference::DANV2Inference()
    : DANV2Inference(pathJoin(filenames::faceAnalysisResourcesFolder, filenames::danv2Stage0),
                     pathJoin(filenames::faceAnalysisResourcesFolder, filenames::danv2MeanShape0),
                     pathJoin(filenames::faceAnalysisResourcesFolder, filenames::danv2Config0),
                     pathJoin(filenames::faceAnalysisResourcesFolder, filenames::danv2Stage1),
                     pathJoin(filenames::faceAnalysisResourcesFolder, filenames::danv2MeanShape1),
                     pathJoin(filenames::faceAnalysisResourcesFolder, filenames::danv2Config1), true) {}

DANV2Inference::DANV2Inference(const std::string& stage0, const std::string& meanShape0,
                               const std::string& config0, const std::string& stage1,
                               const std::string& meanShape1, const std::string& config1, bool fromResources) {
    // Given plain file paths, the path overload of load reads each file directly.
    if (!fromResources) {
        load(stage0, meanShape0, config0, stage1, meanShape1, config1);
        return;
    }
    vantor::ResourceManager* manager = vantor::ResourceManager::getInstance();
    std::unique_ptr<vantor::Resource> resources[6];
    const std::string* names[6] = {&stage0, &meanShape0, &config0, &stage1, &meanShape1, &config1};
    // All six resources are fetched first; their streams and data stay owned by `resources`, which
    // outlives the load call.
    for (int i = 0; i < 6; ++i) resources[i] = manager->getResource(*names[i]);
    std::istream& config0Stream = resources[2]->getStream();
    std::istream& config1Stream = resources[5]->getStream();
    std::istream& mean0Stream = resources[1]->getStream();
    std::istream& mean1Stream = resources[4]->getStream();
    const std::string net0Bytes = resources[0]->extractData();
    const std::string net1Bytes = resources[3]->extractData();
    // Naming the nets lets checkStage name the network in a refusal; an unnamed net is called "the
    // stage's network".
    net0.setName(stage0);
    net1.setName(stage1);
    load(net0Bytes, mean0Stream, config0Stream, net1Bytes, mean1Stream, config1Stream, config0, config1);
}

void DANV2Inference::load(const std::string& stageContent0, std::istream& meanShape0Stream, std::istream& config0,
                          const std::string& stageContent1, std::istream& meanShape1Stream, std::istream& config1,
                          const std::string& configName0, const std::string& configName1) {
    // Stage 0 is mandatory: every failure in these four steps propagates to the caller.
    CHECK(net0.read(stageContent0.c_str(), stageContent0.size()));
    meanShape0 = loadFloatMatFromStream(meanShape0Stream, landmarksSize);
    resolution0 = loadResolutionFromConfigStream(config0, configName0);
    checkStage(net0, resolution0, false, configName0);
    // The second stage's state is reset first, so a repeated load keeps no earlier resolution or
    // failure text.
    resolution1 = -1;
    net1Failure.clear();
    resolution1Failure.clear();
    // The second stage is optional: each step fails on its own.
    try {
        CHECK(net1.read(stageContent1.c_str(), stageContent1.size()));
    } catch (const std::exception& e) {
        net1Failure = vantor::exceptionText(e);
        LOG(WARNING) << "The second stage could not be read: " << net1Failure;
    }
    // A failing mean shape is only logged, without a recorded reason; meanShape1 then keeps what
    // it held before.
    try {
        meanShape1 = loadFloatMatFromStream(meanShape1Stream, landmarksSize);
    } catch (const std::exception&) {
        LOG(WARNING) << "Mean landmarks of the second stage could not be read.";
    }
    try {
        resolution1 = loadResolutionFromConfigStream(config1, configName1);
    } catch (const std::exception& e) {
        resolution1Failure = vantor::exceptionText(e);
        LOG(WARNING) << "Resolution of the second stage could not be read: " << resolution1Failure;
    }
    // Runs only after all three second-stage reads, since the check needs both the network and its
    // resolution.
    checkSecondStage(configName1);
}

void DANV2Inference::checkSecondStage(const std::string& configName) {
    // The check is skipped when the network could not be read, is empty or has no resolution;
    // inferROI reports each of those cases before running stage 1.
    if (!net1Failure.empty() || net1.empty() || resolution1 <= 0) return;
    try {
        checkStage(net1, resolution1, true, configName);
    } catch (const std::exception& e) {
        // A refusal is stored in net1Failure, so inferROI reports the stage as refused even though
        // net1 was read.
        net1Failure = vantor::exceptionText(e);
        LOG(WARNING) << "The second landmark stage was refused: " << net1Failure;
    }
}

void DANV2Inference::load(const std::string& stagePath0, const std::string& meanShapePath0,
                          const std::string& configPath0, const std::string& stagePath1,
                          const std::string& meanShapePath1, const std::string& configPath1) {
    // Same strict-then-lenient order as the stream overload, but reading files; the nets are not
    // named here.
    CHECK(net0.read(stagePath0.c_str()));
    meanShape0 = loadFloatMatFromCSV(meanShapePath0, landmarksSize);
    resolution0 = loadResolutionFromConfig(configPath0);
    checkStage(net0, resolution0, false, configPath0);
    resolution1 = -1;
    net1Failure.clear();
    resolution1Failure.clear();
    try {
        CHECK(net1.read(stagePath1.c_str()));
    } catch (const std::exception& e) {
        net1Failure = vantor::exceptionText(e);
        LOG(WARNING) << "The second stage could not be read from the file " << stagePath1 << ": " << net1Failure;
    }
    try {
        meanShape1 = loadFloatMatFromCSV(meanShapePath1, landmarksSize);
    } catch (const std::exception&) {
        LOG(WARNING) << "Mean landmarks of the second stage could not be read from the file " << meanShapePath1;
    }
    try {
        resolution1 = loadResolutionFromConfig(configPath1);
    } catch (const std::exception& e) {
        resolution1Failure = vantor::exceptionText(e);
        LOG(WARNING) << "Resolution of the second stage could not be read from the file " << configPath1 << ": "
                     << resolution1Failure;
    }
    checkSecondStage(configPath1);
}

cv::Mat DANV2Inference::normalizeImage(const cv::Mat& image) {
    cv::Mat normalised;
    // 2/255 with offset -1 maps 0..255 onto [-1, 1]; the channel count is kept, so a colour image
    // becomes CV_32FC3.
    image.convertTo(normalised, CV_32F, 2.0 / 255.0, -1.0);
    return normalised;
}

// Each pixel gets 1 / (1 + distance to the nearest of the 68 points); unlike get_heatmap, points
// are not clamped and the size need not be square.
cv::Mat DANV2Inference::calcHeatmap(const cv::Mat& landmarks, const cv::Size& size) {
    CHECK(landmarks.isContinuous() && landmarks.depth() == CV_32F && landmarks.total() * landmarks.channels() == 136);
    const float* points = landmarks.ptr<float>();
    cv::Mat heatmap(size, CV_32F);
    for (int r = 0; r < size.height; ++r) {
        float* row = heatmap.ptr<float>(r);
        for (int c = 0; c < size.width; ++c) {
            float best = std::numeric_limits<float>::max();
            for (int i = 0; i < 68; ++i) {
                const float dx = points[2 * i] - c;
                const float dy = points[2 * i + 1] - r;
                best = std::min(best, dx * dx + dy * dy);
            }
            row[c] = 1.0f / (1.0f + std::sqrt(best));
        }
    }
    return heatmap;
}

// The 68 x 2 matrix is viewed as 68 two-channel points so cv::transform applies the 2 x 3 matrix
// to each, then viewed back as 68 x 2.
cv::Mat transformLandmarks(const cv::Mat& landmarks, const cv::Mat& transform) {
    CHECK(landmarks.size() == landmarksSize);
    cv::Mat points = landmarks.reshape(2, 68);
    cv::Mat mapped;
    cv::transform(points, mapped, transform);
    return mapped.reshape(1, 68);
}

void DANV2Inference::prepareInputsForStage1(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& meanShape,
                                            int resolution, cv::Mat& imageRoi, cv::Mat& heatmap,
                                            cv::Mat& transform, int interpolation) {
    // The similarity takes the detected points onto the mean shape; warping the image by it to
    // resolution x resolution puts the face where stage 1's mean shape lies.
    transform = estimateAffineTransform(landmarks, meanShape, false);
    imageRoi = vantor::applySimilarityToImage(image, transform, cv::Size(resolution, resolution),
                                              cv::Scalar(interpolation, 0, 0, 0), cv::INTER_CUBIC);
    // The heat map is drawn around the mapped points, in the same frame as the warped image.
    heatmap = calcHeatmap(transformLandmarks(landmarks, transform), cv::Size(resolution, resolution));
}

void DANV2Inference::inferROI(const cv::Mat& inputImage, const cv::Rect& faceRect, cv::Mat& landmarks,
                              bool firstStageOnly, bool usePyramidalResize) {
    CHECK(!inputImage.empty());
    CHECK(inputImage.type() == CV_8UC3);
    CHECK(inputImage.channels() == 3);
    CHECK(faceRect.width == faceRect.height);
    // The box must lie wholly in the photo, since its intersection with the photo must equal
    // itself; inferSingle's padding brings boxes reaching out into range.
    CHECK(faceRect == (faceRect & cv::Rect(0,0,inputImage.cols,inputImage.rows))) << faceRect;
    // Only pyramidal resizing is accepted; false fails this check.
    CHECK(usePyramidalResize == true);

    const cv::Mat roi = inputImage(faceRect);
    vantor::SingleThreadScope singleThreaded;

    CHECK(!net0.empty());
    const cv::Mat resized =
        vantor::resizeImagePyramidal(roi, cv::Size(resolution0, resolution0), 0, 0, interpolation);
    const cv::Mat normalised = normalizeImage(resized);
    cv::dnn::Net& stage0 = net0.prepare(
        {{"Image", cv::dnn::blobFromImage(normalised, 1.0, normalised.size(), cv::Scalar(), false, false)}});
    const cv::Mat output0 = stage0.forward();
    cv::Mat landmarksDetected;
    cv::add(offsetsOf(output0, meanShape0.rows), meanShape0, landmarksDetected);
    // Stage-0 points are in pixels of the resolution0 input; one factor suffices because the box
    // is square, e.g. a 256-pixel box at resolution 128 doubles them.
    landmarksDetected *= static_cast<float>(faceRect.width) / static_cast<float>(resolution0);

    // The second stage is refused in this order: unreadable network, unreadable configuration,
    // refusal at load. Each raises a Failure carrying the recorded reason; with firstStageOnly
    // none of them is consulted.
    if (!firstStageOnly) {
        // note: a damaged file's reason (a layer it refuses) would otherwise only be in a
        // WARNING line. A refusal of the resource, not a fault of the program: no check.
        if (net1.empty()) throw vantor::Failure("The second landmark stage could not be read: " + net1Failure);
        if (resolution1 <= 0) {
            throw vantor::Failure("The second landmark stage's configuration could not be read: " + resolution1Failure);
        }
        if (!net1Failure.empty()) throw vantor::Failure("The second landmark stage was refused: " + net1Failure);
        cv::Mat imageRoi1, heatmap, transform;
        // The warp works on the box crop, so the points and the inverse transform are in box
        // pixels until the final shift.
        prepareInputsForStage1(roi, landmarksDetected, meanShape1, resolution1, imageRoi1, heatmap, transform,
                               interpolation);
        CHECK(imageRoi1.cols == resolution1);
        CHECK(imageRoi1.rows == resolution1);
        const cv::Mat normalised1 = normalizeImage(imageRoi1);
        cv::dnn::Net& stage1 = net1.prepare(
            {{"Image", cv::dnn::blobFromImage(normalised1, 1.0, normalised1.size(), cv::Scalar(), false, false)},
             {"HeatMap", cv::dnn::blobFromImage(heatmap, 1.0, heatmap.size(), cv::Scalar(), false, false)}});
        const cv::Mat output1 = stage1.forward();
        cv::Mat refined;
        // Offsets plus meanShape1 are in stage 1's aligned frame; the inverted similarity brings
        // them back to box pixels.
        cv::add(offsetsOf(output1, landmarksSize.height), meanShape1, refined);
        cv::Mat inverse;
        cv::invertAffineTransform(transform, inverse);
        landmarksDetected = transformLandmarks(refined, inverse);
    }

    CHECK(landmarksDetected.type() == CV_32F);
    CHECK(landmarksDetected.size() == landmarksSize);
    // Adding the box corner moves the points from box pixels to photo pixels.
    for (int i = 0; i < landmarksDetected.rows; ++i) {
        landmarksDetected.at<float>(i, 0) += static_cast<float>(faceRect.x);
        landmarksDetected.at<float>(i, 1) += static_cast<float>(faceRect.y);
    }
    // The 68 x 2 result becomes 1 x 68 two-channel points, sharing its data.
    landmarks = landmarksDetected.reshape(2, 1);
}

void DANV2Inference::inferSingle(const cv::Mat& image, const cv::Rect& faceRect, cv::Mat& landmarks,
                                 bool firstStageOnly, bool padImage, bool usePyramidalResize) {
    if (!padImage) {
        inferROI(image, faceRect, landmarks, firstStageOnly, usePyramidalResize);
        return;
    }
    // The pad is the farthest the box reaches past any side of the photo; e.g. a box ending 20
    // pixels below the photo gives 20 on every side.
    const int pad = std::max({0, -faceRect.x, -faceRect.y, faceRect.x + faceRect.width - image.cols,
                              faceRect.y + faceRect.height - image.rows});
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127, 127));
    cv::Mat result;
    inferROI(padded, faceRect + cv::Point(pad, pad), result, firstStageOnly, usePyramidalResize);
    // On the two-channel result, Scalar(pad, pad) shifts both x and y back to the unpadded photo.
    result -= cv::Scalar(pad, pad);
    landmarks = result;
}

void DANV2Inference::infer(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks,
                           bool firstStageOnly, bool padImage, bool useAveraging, bool usePyramidalResize,
                           float* medianStdDev) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
    // medianStdDev may only be passed when averaging.
    CHECK(medianStdDev == 0 || medianStdDev != 0 && useAveraging);
#pragma GCC diagnostic pop
    // The output is always 1 x 68 CV_32FC2; the single pass copies into it, and the averaging
    // writes into it.
    landmarks.create(1, 68, CV_32FC2);
    cv::Mat out = landmarks.getMat();
    if (!useAveraging) {
        cv::Mat result;
        inferSingle(image, faceRect, result, firstStageOnly, padImage, usePyramidalResize);
        result.copyTo(out);
        return;
    }

    // Each of the six crops runs inferSingle with the same stage, padding and resize choices.
    vantor::averageLandmarksOverSixCrops(
        faceRect,
        [&](const cv::Rect& crop, cv::Mat& result) {
            inferSingle(image, crop, result, firstStageOnly, padImage, usePyramidalResize);
        },
        out, medianStdDev);
}

// resolution1 is -1 when stage 1's configuration could not be read.
int DANV2Inference::getResolution(int zeroBasedStageIndex) const {
    CHECK(zeroBasedStageIndex == 0 || zeroBasedStageIndex == 1) << zeroBasedStageIndex;
    return zeroBasedStageIndex == 0 ? resolution0 : resolution1;
}

const cv::Mat& DANV2Inference::getMeanShape(size_t stage) const {
    CHECK(stage == 0 || stage == 1);
    return stage == 0 ? meanShape0 : meanShape1;
}

// Non-finite points (checkRange) are rejected. Otherwise the larger of the x and y extents must
// reach kMinLandmarkSpreadOfBox times the box side; a non-continuous input is cloned first so that
// reshape works.
bool landmarksFillTheirBox(const cv::Mat& landmarks, int boxSide) {
    CHECK(landmarks.depth() == CV_32F && landmarks.total() * landmarks.channels() == 136);
    const cv::Mat points = landmarks.isContinuous() ? landmarks : landmarks.clone();
    if (!cv::checkRange(points)) return false;
    const cv::Mat xy = points.reshape(1, 68);
    double spread[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
        double lowest = 0, highest = 0;
        cv::minMaxLoc(xy.col(c), &lowest, &highest);
        spread[c] = highest - lowest;
    }
    return std::max(spread[0], spread[1]) >= kMinLandmarkSpreadOfBox * boxSide;
}

void filterFacesByLandmarkConsistency(DANV2Inference& detector, const cv::Mat& image, std::vector<cv::Rect>& faces,
                                      std::vector<float>& confidences, float threshold,
                                      std::vector<cv::Mat>* landmarks) {
    CHECK_EQ(faces.size(), confidences.size());
    if (landmarks) landmarks->clear();
    std::vector<cv::Rect> keptFaces;
    std::vector<float> keptScores;
    for (size_t i = 0; i < faces.size(); ++i) {
        cv::Mat result;
        float deviation = 0.0f;
        // Each box runs stage 0 only, with grey padding, six-crop averaging and pyramidal
        // resizing, and returns the median deviation of the six results.
        detector.infer(image, faces[i], result, true, true, true, true, &deviation);
        // A higher confidence and a steadier result both raise the score, and the tiny constant
        // only keeps the division finite; e.g. confidence 0.9 and deviation 0.01 give about 1.35.
        const float score = 0.015f * confidences[i] / (0.000001f + deviation);
        if (score > threshold && landmarksFillTheirBox(result, faces[i].width)) {
            keptFaces.push_back(faces[i]);
            keptScores.push_back(score);
            if (landmarks) landmarks->push_back(result.reshape(2, 68));
        }
    }
    // The swaps leave both inputs holding the kept boxes and their new scores in the original
    // order; `landmarks`, when requested, lines up with them index by index.
    faces.swap(keptFaces);
    confidences.swap(keptScores);
}

// This is the same similarity warp as prepareInputsForStage1, with mid-grey fill and the caller's
// interpolation.
void getLandmarksROI(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& canonicLandmarks,
                     int resolution, cv::Mat& roi, cv::Mat& transform, int interpolation) {
    transform = estimateAffineTransform(landmarks, canonicLandmarks, false);
    roi = vantor::applySimilarityToImage(image, transform, cv::Size(resolution, resolution),
                                         cv::Scalar(127, 127, 127, 0), interpolation);
}

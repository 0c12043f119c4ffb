/*
 * Warps the face region onto an enlarged canonical layout, decides which of smile, glasses and
 * stubble are present, runs the matching removal networks in a fixed chain and blends the edited
 * crop back. A single affine transform serves three steps: it maps the landmarks for the smile
 * score, warps the face into the 512 crop, and, inverted, warps the blended crop back. The flags
 * are narrowed at every stage, so later stages only see features that are still to be removed.
 */
#include "stages/face_edit_removal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cnn/face_edit_runners.h"
#include "core/check.h"
#include "core/filenames.h"
#include "face/canonical_landmarks.h"
#include "geometry/point_set_fitting.h"
#include "texture/texture_blending.h"
#include "utils/path_join.h"

// The extra macro level expands OpenCV's type macros before CHECK stringises them.
#define STAGE_CHECK(condition) CHECK(condition)

namespace vantor {
namespace {

constexpr int kCropSize = 512;
constexpr int kClassifierSize = 256;
constexpr float kLayoutScale = 1.8f;
constexpr float kLayoutShiftDown = 110.0f;
constexpr float kSmileThreshold = 1.0f;

// One linear term of the smile score: weights on the x and y of one landmark index.
struct SmileTerm {
    int landmark;
    float cx, cy;
};

constexpr float kSmileBias = 3.91809e-06f;
const SmileTerm kSmileTerms[] = {
    {0, 0.00350761f, 0.00619413f},     {36, 0.0150702f, 0.00288968f},    {39, 0.00505614f, 0.0076622f},
    {27, 0.000808374f, 0.0139511f},    {42, -0.00634983f, 0.0112759f},   {45, -0.015689f, 0.00871692f},
    {16, 0.000830632f, 0.00289843f},   {31, 0.00274232f, 0.00786749f},   {35, -0.00255815f, 0.00868294f},
    {8, 0.00212107f, 0.00461419f},     {48, -0.0158954f, -0.0268984f},   {49, -0.00779138f, -0.00730228f},
    {50, -0.00208337f, 0.0018334f},    {51, 2.87794e-05f, 0.00139388f},  {52, 0.00256056f, 0.0022287f},
    {53, 0.00781253f, -0.00664495f},   {54, 0.0163502f, -0.0244691f},    {55, 0.0110223f, -0.00169213f},
    {56, 0.00441743f, 0.00710875f},    {57, 0.00113966f, 0.00829258f},   {58, -0.00215259f, 0.00619277f},
    {59, -0.00906683f, -0.0048478f},   {60, -0.0174811f, -0.0215343f},   {61, -0.00211841f, -0.00958141f},
    {62, 0.000207518f, -0.00793759f},  {63, 0.00247675f, -0.00909706f},  {64, 0.0182148f, -0.0199399f},
    {65, 0.00404646f, 0.0137368f},     {66, 0.000687747f, 0.0145362f},   {67, -0.00269699f, 0.0128999f},
};

// Resolves a network file name inside the deep-learning resource folder.
std::string network(const char* name) { return pathJoin(filenames::deepLearingResourcesFolder, name); }

// The canonical head layout enlarged 1.8 times about the crop's centre and moved down.
std::vector<cv::Point2f> alignmentFrame() {
    // centre is the integer 256 converted to float. For example, a canonical point (356, 300)
    // becomes (256 + 180, 256 + 79.2 + 110) = (436, 445.2).
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(kCropSize, kCropSize));
    const float centre = kCropSize / 2;
    std::vector<cv::Point2f> frame(static_cast<size_t>(canonic.rows));
    for (int i = 0; i < canonic.rows; ++i)
        frame[static_cast<size_t>(i)] = {(canonic.at<float>(i, 0) - centre) * kLayoutScale + centre,
                                         (canonic.at<float>(i, 1) - centre) * kLayoutScale + centre + kLayoutShiftDown};
    return frame;
}

// A classifier's verdict: its score negated, present when above 0 (NaN too).
bool detect(const std::string& resource, const cv::Mat& crop, const char* valueText, const char* foundText) {
    cv::Mat small;
    cv::resize(crop, small, cv::Size(kClassifierSize, kClassifierSize), 0, 0, cv::INTER_LINEAR);
    // Both classifiers go through the same classify call with different network files. The score
    // is negated, so a negative classifier output means the feature is present.
    const float value = -mxnet_classify_glasses(resource, small, nullptr);
    LOG(INFO) << valueText << value;
    if (value <= 0.0f) return false;
    LOG(INFO) << foundText;
    return true;
}

}  // namespace

cv::Mat faceEditBlendingWeights(int size) {
    cv::Mat weights(size, size, CV_32FC1);
    for (int i = 0; i < size; ++i) {
        float* row = weights.ptr<float>(i);
        for (int j = 0; j < size; ++j) {
            // d is the distance to the nearest edge, 0 on the outermost row or column. For
            // example, d = 8 gives w = 1, d = 9 gives 0.875, d = 15 gives 0.125 and d = 16 gives
            // 0, which is clamped to 0.001 so no weight is zero.
            const int d = std::min(std::min(i, size - 1 - i), std::min(j, size - 1 - j));
            const float w = 1.0f - static_cast<float>(d - 8) * 0.125f;
            row[j] = w >= 1.0f ? 1.0f : std::max(w, 0.001f);
        }
    }
    return weights;
}

bool checkSmileByLandmarks(const cv::Mat& landmarks, float threshold) {
    STAGE_CHECK(landmarks.type() == CV_32FC2);
    // kSmileTerms reads landmark indices up to 67, so exactly 68 points are required.
    CHECK_EQ(landmarks.total(), size_t{68});
    float score = kSmileBias;
    for (const SmileTerm& t : kSmileTerms) {
        const cv::Vec2f p = landmarks.at<cv::Vec2f>(t.landmark);
        score += t.cy * p[1] + t.cx * p[0];
    }
    LOG(INFO) << "Smile value : " << score;
    return score > threshold;
}

void imageSmileAndGlassesRemove(cv::Mat& faceRegion, cv::InputArray landmarks, bool& smile, bool& glasses,
                                bool& stubble) {
    if (!smile && !glasses && !stubble) return;

    cv::Mat points = landmarks.getMat();
    // reshape needs continuous data, so a strided view is copied first. The reshape then gives one
    // two-channel point per row, whatever shape the input had.
    if (!points.isContinuous()) points = points.clone();
    points = points.reshape(2, static_cast<int>(points.total() * points.channels() / 2));
    // The transform maps face-region pixels to crop coordinates. Below it warps the face forwards,
    // and with WARP_INVERSE_MAP it pulls the face back from the crop.
    const cv::Mat transform = estimateAffineTransform(points, alignmentFrame(), false);

    if (smile) {
        cv::Mat mapped;
        cv::transform(points, mapped, transform);
        // The score weights belong to the enlarged layout, so the smile test uses the mapped
        // landmarks, not the face-region ones.
        if (checkSmileByLandmarks(mapped, kSmileThreshold))
            LOG(INFO) << "Smile was detected!";
        else
            smile = false;
    }
    // When no feature is left after the smile test, this returns before the warp and the
    // classifiers run.
    if (!smile && !glasses && !stubble) return;

    cv::Mat crop;
    // Crop areas that fall outside the face region are filled with mid-grey 127.
    cv::warpAffine(faceRegion, crop, transform, cv::Size(kCropSize, kCropSize), cv::INTER_CUBIC,
                   cv::BORDER_CONSTANT, cv::Scalar::all(127));

    if (glasses)
        glasses = detect(network("glasses_detection_net.bin"), crop, "Glasses value : ", "Glasses were detected!");
    if (stubble)
        stubble = detect(network("beard_classify_net.bin"), crop, "Stubble value : ", "Stubble was detected!");

    // result stays empty until a removal runs. Each later step starts from result if it is set and
    // from the plain crop otherwise, so the edits chain smile, then glasses, then stubble.
    cv::Mat result;
    if (smile) mxnet_predict_smile_removal(network("smile_removal_net.bin"), crop, result, nullptr);
    if (glasses) {
        const cv::Mat input = result.empty() ? crop : result;
        cv::Mat output;
        mxnet_predict_glass_removal2(network("glasses_removal_net.bin"), input, output, nullptr);
        // The check network compares input and output. A non-positive value rejects the glasses
        // edit: result keeps the previous step's image and glasses is cleared.
        const float acceptance = mxnet_classify_glasses_err(network("glasses_check_net.bin"), input, output, nullptr);
        if (acceptance > 0.0f)
            result = output;
        else
            glasses = false;
    }
    if (stubble) {
        const cv::Mat input = result.empty() ? crop : result;
        cv::Mat output;
        mxnet_predict_glass_removal2(network("beard_removal_net.bin"), input, output, nullptr);
        result = output;
    }
    // Every flag still true here has set result, so this return also keeps an empty result away
    // from the blend.
    if (!smile && !glasses && !stubble) return;

    // crop is what gets warped back, so the edit reaches the face only through what blendTextures
    // leaves in crop.
    blendTextures(crop, result, faceEditBlendingWeights(kCropSize), cv::Size(128, 128), 1.0f, 0.0f, false, false,
                  nullptr);
    // Face pixels whose place in the crop lies outside it keep their values.
    cv::warpAffine(crop, faceRegion, transform, faceRegion.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                   cv::BORDER_TRANSPARENT);

    if (smile) LOG(INFO) << "Smile was removed!";
    if (glasses) LOG(INFO) << "Glasses were removed!";
    if (stubble) LOG(INFO) << "Stubble was removed!";
}

}  // namespace vantor

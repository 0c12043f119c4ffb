/*
 * Predicts head yaw from facial landmarks with an xgboost booster. The default constructor reads
 * the bundled model resource into a string. The string constructor runs checkTreeModel on it
 * before creating the booster and loading the model, and frees the booster if a later step fails.
 * Each prediction maps the landmarks onto the canonical head layout, flattens them to x, y pairs
 * in one row, and builds and frees a one-row xgboost matrix around a single predict call. The
 * destructor frees the booster.
 */
#include "attributes/yaw_predictor.h"

#include <xgboost/c_api.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "attributes/tree_model_check.h"
#include "core/check.h"
#include "core/filenames.h"
#include "face/canonical_landmarks.h"
#include "geometry/point_set_fitting.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"

// A failed xgboost call: the call's text, then the library's last error text.
#define XGBOOST_CHECK(call, text)                                                  \
    do {                                                                           \
        if ((call) != 0) {                                                         \
            const char* xgbError = XGBGetLastError();                              \
            LOG(FATAL) << "Check failed: " text " " << (xgbError ? xgbError : ""); \
        }                                                                          \
    } while (false)

namespace vantor {
namespace {

// Each prediction scores exactly one row.
const int inputsCount = 1;

// Measures the stream's size by seeking to its end, then reads the whole model into a string. The
// INT_MAX cap exists because the length is stored in an int.
std::string readModelResource() {
    std::unique_ptr<Resource> modelResource = ResourceManager::getInstance()->getResource(
        pathJoin(filenames::rotationPredictionFolder, filenames::rotationPredictorFilename));
    CHECK(modelResource->good());
    std::istream& stream = modelResource->getStream();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    CHECK(end >= 0 && end <= INT_MAX) << "Cannot read the size of the yaw model";
    const int length = static_cast<int>(end);
    stream.seekg(0, std::ios::beg);
    std::string buffer(static_cast<size_t>(length), '\0');
    stream.read(&buffer[0], length);
    // A short read (fewer bytes than tellg reported) fails the check instead of handing a
    // zero-padded buffer to the model checks.
    CHECK(stream.gcount() == length) << "Could not read the yaw model";
    return buffer;
}

}  // namespace

YRotationAnglePredictor::YRotationAnglePredictor() : YRotationAnglePredictor(readModelResource()) {}

YRotationAnglePredictor::YRotationAnglePredictor(const std::string& model) {
    // Runs before XGBoosterCreate, so a damaged model fails here and never reaches xgboost's
    // loader.
    checkTreeModel(model.data(), model.size(), kFeatureCount);
    BoosterHandle handle = nullptr;
    XGBOOST_CHECK(XGBoosterCreate(NULL, 0, &handle), "XGBoosterCreate(NULL, 0, &booster) == 0");
    // The handle is stored before the calls that can fail. On a failure, the catch frees it and
    // clears `booster`, because a constructor that throws gets no destructor call.
    booster = handle;
    try {
        // A fixed seed parameter is set on the booster before the model is loaded.
        const char* seed = "42";
        XGBOOST_CHECK(XGBoosterSetParam(handle, "seed", seed), "XGBoosterSetParam(booster, \"seed\", seed) == 0");
        XGBOOST_CHECK(XGBoosterLoadModelFromBuffer(handle, model.data(), static_cast<bst_ulong>(model.size())),
                      "XGBoosterLoadModelFromBuffer(booster, buffer.data(), length) == 0");
    } catch (...) {
        XGBoosterFree(handle);
        booster = nullptr;
        throw;
    }
}

YRotationAnglePredictor::~YRotationAnglePredictor() {
    if (!booster) return;
    // A failure to free is only logged, so the destructor never throws.
    if (XGBoosterFree(static_cast<BoosterHandle>(booster)) != 0) {
        const char* xgbError = XGBGetLastError();
        LOG(ERROR) << "Check failed: XGBoosterFree(booster) == 0 " << (xgbError ? xgbError : "");
    }
}

float YRotationAnglePredictor::predictYRotationAngleByFacialLandmarks(
    const std::vector<cv::Point2f>& landmarks) const {
    // The target layout is the canonical head landmarks in a 512 x 512 frame, the frame the
    // model's features are measured in.
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(512, 512));
    const cv::Mat T = estimateAffineTransform(landmarks, canonic, false);
    std::vector<cv::Point2f> aligned;
    cv::transform(landmarks, aligned, T);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> features;
    features.reserve(kFeatureCount);
    for (const cv::Point2f& p : aligned) {
        // If either coordinate is NaN, both features of that point become NaN, so the model sees
        // the point as absent.
        if (std::isnan(p.x) || std::isnan(p.y)) {
            features.push_back(nan);
            features.push_back(nan);
        } else {
            features.push_back(p.x);
            features.push_back(p.y);
        }
    }

    DMatrixHandle inputHandler = nullptr;
    // The missing-value argument is 0, so a coordinate of exactly 0 is also treated as absent.
    XGBOOST_CHECK(XGDMatrixCreateFromMat(features.data(), inputsCount, kFeatureCount, 0, &inputHandler),
                  "XGDMatrixCreateFromMat(landmarks.data(), inputsCount, featuresCount, 0, &inputHandler) == 0");
    bst_ulong predictionLen = 0;
    const float* predictedAngle = nullptr;
    try {
        XGBOOST_CHECK(XGBoosterPredict(static_cast<BoosterHandle>(booster), inputHandler, 0, 0, 0, &predictionLen,
                                       &predictedAngle),
                      "XGBoosterPredict(booster, inputHandler, 0, 0, &predictionLen, &predictedAngle) == 0");
        // A single-row input must give exactly one prediction. Any other count fails here while
        // the matrix can still be freed.
        CHECK_EQ(int(predictionLen), inputsCount);
    } catch (...) {
        // Frees the matrix on a failed prediction, then rethrows, so the handle does not leak.
        XGDMatrixFree(inputHandler);
        throw;
    }
    XGBOOST_CHECK(XGDMatrixFree(inputHandler), "XGDMatrixFree(inputHandler) == 0");
    // The prediction buffer belongs to the booster, not the freed matrix, so reading it after
    // XGDMatrixFree is valid.
    return predictedAngle[0];
}

}  // namespace vantor

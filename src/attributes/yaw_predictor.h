// Head yaw (rotation about the vertical axis) from the 68 facial landmarks.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vantor {

// A gradient-boosted tree model (xgboost's JSON model form, resource
// rotation_predictor/angle.model) fed with the 136 coordinates of the landmarks after the
// similarity that takes them onto the head layout in its 512 frame. Coordinates equal to
// 0 or NaN count as absent for the model.
class YRotationAnglePredictor {
public:
    // The features of a row: x and y of each of the 68 landmarks. A model must count
    // exactly these (its learner's "num_feature").
    static constexpr int kFeatureCount = 136;

    // Creates the booster (parameter "seed" = "42") and loads the model resource.
    YRotationAnglePredictor();
    // The same with the model's bytes. The model is checked before xgboost sees it
    // (checkTreeModel, tree_model_check.h): a damaged model fails a check, it never
    // reaches xgboost's loader or prediction.
    explicit YRotationAnglePredictor(const std::string& model);
    // Frees the booster; a failure is logged at ERROR level, never thrown.
    ~YRotationAnglePredictor();
    YRotationAnglePredictor(const YRotationAnglePredictor&) = delete;
    YRotationAnglePredictor& operator=(const YRotationAnglePredictor&) = delete;

    // The yaw in degrees, as the model gives it, for 68 landmarks in any pixel frame.
    float predictYRotationAngleByFacialLandmarks(const std::vector<cv::Point2f>& landmarks) const;

private:
    void* booster = nullptr;  // BoosterHandle
};

// Whether the head network that corrects the yaw is to be used: |angle| strictly above
// the threshold (a NaN angle never is).
inline bool isYRotationCorrectionNeeded(float angle, float threshold) { return std::abs(angle) > threshold; }

}  // namespace vantor

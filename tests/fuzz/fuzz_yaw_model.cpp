// Fuzz target: the head-yaw model (xgboost's JSON form), checked and loaded as the
// predictor loads it, then asked for the yaw of the head layout itself and of a
// landmark set whose alignment is NaN (every feature absent: the trees' default
// branches).
#include <xgboost/c_api.h>

#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.h"

#include "attributes/yaw_predictor.h"
#include "face/canonical_landmarks.h"

namespace {

std::vector<cv::Point2f> layout() {
    const cv::Mat points = getCanonicLandmarks_head(cv::Size(512, 512));
    std::vector<cv::Point2f> v;
    for (int i = 0; i < points.rows; ++i) v.emplace_back(points.at<float>(i, 0), points.at<float>(i, 1));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    static const std::vector<cv::Point2f> head = [] {
        XGBSetGlobalConfig("{\"verbosity\": 0, \"nthread\": 1}");
        return layout();
    }();
    vantor_fuzz::runReader([&] {
        const vantor::YRotationAnglePredictor predictor(std::string(reinterpret_cast<const char*>(data), size));
        predictor.predictYRotationAngleByFacialLandmarks(head);
        std::vector<cv::Point2f> absent = head;
        absent[0].x = std::numeric_limits<float>::quiet_NaN();
        predictor.predictYRotationAngleByFacialLandmarks(absent);
    });
    return 0;
}

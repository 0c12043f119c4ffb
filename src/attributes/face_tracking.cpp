/*
 * Picks, among candidate boxes, the one with the highest intersection over union with an earlier
 * box, and accepts it only when that overlap reaches minimumOverlap.
 */
#include "attributes/face_tracking.h"

#include "core/check.h"

namespace vantor {

bool trackFace(const cv::Rect& previous, const std::vector<cv::Rect>& candidates, cv::Rect& out,
               const std::vector<float>* scores, float* score, float minimumOverlap) {
    float bestOverlap = -1.0f;
    int best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const float intersection = static_cast<float>((previous & candidates[i]).area());
        const float unionArea = static_cast<float>(previous.area()) + candidates[i].area() - intersection;
        if (intersection < -0.0001f) {
            LOG(ERROR) << "intersection area is negative: " << intersection;
            continue;
        }
        // Two empty boxes give a union of 0; such a candidate is skipped rather than divided by.
        if (unionArea < 0.0001f) {
            LOG(ERROR) << "union area is too small: " << unionArea;
            continue;
        }
        const float overlap = intersection / unionArea;
        // Strict comparison keeps the first candidate on ties. Example: previous (0, 0, 10, 10)
        // and candidate (5, 0, 10, 10) share 50 of 150 pixels, overlap 0.33.
        if (overlap > bestOverlap) {
            bestOverlap = overlap;
            best = static_cast<int>(i);
        }
    }
    if (best >= 0 && bestOverlap >= minimumOverlap) {
        out = candidates[best];
        // The score is copied only when both pointers are given; `scores` is indexed like
        // `candidates`.
        if (scores && score) *score = scores->at(best);
        return true;
    }
    out = cv::Rect(0, 0, 0, 0);
    if (score) *score = 0.0f;
    return false;
}

}  // namespace vantor

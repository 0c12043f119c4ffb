/*
 * Re-finds a face box by intersection-over-union. Each candidate's overlap with the previous box
 * is measured in 64-bit integers, then as a float ratio, and the strictly largest ratio wins, so
 * the earliest candidate keeps a tie.
 */
#include "face/face_tracking.h"

#include <algorithm>
#include <cstdint>

#include "core/check.h"

namespace vantor {

bool trackFace(const cv::Rect& previous, const std::vector<cv::Rect>& candidates, cv::Rect& out,
               const std::vector<float>* scores, float* score, float minimumOverlap) {
    float bestOverlap = 0.0f;
    size_t best = 0;
    bool anyUsable = false;
    // The area is taken in 64 bits so that the product of two large sides cannot overflow int.
    const int64_t previousArea = int64_t{previous.width} * previous.height;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const cv::Rect& c = candidates[i];
        // Width of the intersection, zero or negative when the boxes miss: previous (0, 0, 10, 10)
        // and candidate (5, 0, 10, 10) give ox = 10 - 5 = 5, oy = 10, intersection 50, union 150
        // and overlap 0.33.
        const int64_t ox = int64_t{std::min(previous.x + previous.width, c.x + c.width)} - std::max(previous.x, c.x);
        const int64_t oy =
            int64_t{std::min(previous.y + previous.height, c.y + c.height)} - std::max(previous.y, c.y);
        const float intersection =
            (ox > 0 && oy > 0) ? static_cast<float>(ox) * static_cast<float>(oy) : 0.0f;
        const float unionArea = static_cast<float>(previousArea + int64_t{c.width} * c.height) - intersection;
        // Two boxes of zero area give a union of 0.
        if (unionArea < 0.0001f) {
            LOG(ERROR) << "union area is too small: " << unionArea;
            continue;
        }
        // A skipped candidate is never chosen, not even as the fallback of equal zero overlaps.
        if (!anyUsable) {
            // The first usable candidate is the fallback, so with minimumOverlap 0 it is returned
            // even when nothing overlaps.
            anyUsable = true;
            best = i;
        }
        const float overlap = intersection / unionArea;
        if (overlap > bestOverlap) {
            bestOverlap = overlap;
            best = i;
        }
    }
    // anyUsable keeps best = 0 from picking a skipped candidate or indexing an empty list.
    if (anyUsable && bestOverlap >= minimumOverlap) {
        out = candidates[best];
        // at() throws std::out_of_range when scores has no entry for best.
        if (scores && score) *score = scores->at(best);
        return true;
    }
    out = cv::Rect(0, 0, 0, 0);
    if (score) *score = 0.0f;
    return false;
}

}  // namespace vantor

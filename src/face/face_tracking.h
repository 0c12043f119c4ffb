// Re-finding a face box among the candidates of a new detection.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// Picks the candidate with the largest intersection-over-union with `previous` (the
// first among equals). When that overlap is at least `minimumOverlap`, `out` receives
// the candidate, `*score` its entry of `scores` (only when both pointers are given;
// `scores` must then have an entry per candidate) and the result is true. Otherwise
// `out` is (0, 0, 0, 0), `*score` 0 when given, and the result false. Candidates whose
// union area is below 0.0001 are skipped with an ERROR line and never chosen.
bool trackFace(const cv::Rect& previous, const std::vector<cv::Rect>& candidates, cv::Rect& out,
               const std::vector<float>* scores, float* score, float minimumOverlap);

}  // namespace vantor

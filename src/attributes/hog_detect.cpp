/*
 * Finds faces by scoring every HOG window of an image pyramid with the model's separable filters,
 * then dropping boxes that overlap better ones. dlib_detect fills one dlib_par with the model, the
 * score threshold and one claim flag per pyramid level, then runs _dlib_detect_par on each pool
 * task, which calls dlib_detect_par. Tasks claim levels through an atomic compare-exchange, so one
 * task scans each level, and each task appends to its own results list. When the tasks finish, the
 * lists are merged, sorted by score and thinned greedily. OpenCV's thread count stays at 1 while
 * the tasks run.
 */
#include "attributes/hog_detect.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "attributes/hog_features.h"
#include "compute/task_pool.h"
#include "core/check.h"

namespace vantor {

namespace {

// Each pyramid level is this factor (5/6) of the previous level's size, so level i is scaled by
// kScaleStep to the power i.
constexpr float kScaleStep = 0.8333333f;
constexpr int kMinLevelSide = 64;
constexpr int kMaxLevels = 1000;
constexpr int kCellSize = 8;
constexpr int kWindowCells = 10;
// The bias weight comes right after the 31 planes of 10 by 10 window weights: 31 * 10 * 10 = 3100.
constexpr int kBiasIndex = kHogPlanes * kWindowCells * kWindowCells;
constexpr float kIouThreshold = 0.33008212f;
constexpr float kCoverThreshold = 0.78857142f;

// OpenCV's thread count held at 1 for the scope, and put back when the last scope ends.
// note: the count is process-wide, and detections run side by side (one per pool task):
// each saving and restoring it on its own would restore a 1 saved from another one's
// scope, or change the count while the other is inside an OpenCV loop.
class OpenCVThreadsGuard {
public:
    OpenCVThreadsGuard() {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Only the first of overlapping scopes saves the current count and sets 1; later ones just
        // count themselves in.
        if (state().users++ == 0) {
            state().saved = cv::getNumThreads();
            cv::setNumThreads(1);
        }
    }
    ~OpenCVThreadsGuard() {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The last scope to leave restores the count saved by the first, whatever order the scopes
        // end in.
        if (--state().users == 0) cv::setNumThreads(state().saved);
    }
    OpenCVThreadsGuard(const OpenCVThreadsGuard&) = delete;
    OpenCVThreadsGuard& operator=(const OpenCVThreadsGuard&) = delete;

private:
    struct State {
        std::mutex mutex;
        int users = 0;
        int saved = 0;
    };
    // A function-local static, so the mutex and counters exist before the first guard is built and
    // every guard shares them.
    static State& state() {
        static State shared;
        return shared;
    }
};

// Half a cell outwards from a window edge, away from zero.
int padEdge(int t) { return t >= 0 ? t + 4 : t - 4; }

}  // namespace

dlib_par::~dlib_par() {
    results.clear();
    levelTaken.clear();
}

// Counts levels until the next scale would drop a side below 64 pixels. For 100 x 100, 83.3 and
// 69.4 pass and 57.9 fails, giving 3 levels (scales 1, 0.833, 0.694). The do-while returns at
// least 1, even for an image smaller than 64.
int dlib_level_count(int cols, int rows) {
    float s = 1.0f;
    int n = 0;
    do {
        s *= kScaleStep;
        ++n;
    } while (s * static_cast<float>(cols) >= kMinLevelSide && s * static_cast<float>(rows) >= kMinLevelSide &&
             n < kMaxLevels);
    return n;
}

void filter_image_separable(cv::Rect* valid, const float* plane, int rows, int cols, float* out,
                            const float* rowTaps, const float* colTaps, int rowLen, int colLen, float* tmp) {
    // For 10 taps, x0 is 5 and x1 is cols - 4, so output column x takes taps over input columns x
    // - 5 to x + 4, applied in order and not mirrored.
    const int x0 = rowLen / 2, x1 = cols - (rowLen - 1) / 2;
    const int y0 = colLen / 2, y1 = rows - (colLen - 1) / 2;
    *valid = cv::Rect(x0, y0, x1 - x0, y1 - y0);
    // When the filter is wider or taller than the plane, the area is empty and `out` is left
    // untouched; `valid` is still set first.
    if (x1 <= x0 || y1 <= y0) return;

    // Both passes run tap by tap over a whole row, which the compiler vectorises; every
    // output still sums its taps in tap order.
    const int width = x1 - x0;
    // First pass: each row of the plane is filtered horizontally into tmp, but only columns x0 to
    // x1 - 1 are written, and the second pass reads no others.
    for (int j = 0; j < rows; ++j) {
        const float* in = plane + static_cast<size_t>(j) * cols;
        float* __restrict t = tmp + static_cast<size_t>(j) * cols + x0;
        for (int x = 0; x < width; ++x) t[x] = 0.0f;
        for (int g = 0; g < rowLen; ++g) {
            const float tap = rowTaps[g];
            const float* __restrict src = in + g;
            for (int x = 0; x < width; ++x) t[x] += src[x] * tap;
        }
    }
    std::vector<float> accumulator(static_cast<size_t>(width));
    float* __restrict acc = accumulator.data();
    // Second pass: output row y sums tmp rows y - y0 to y - y0 + colLen - 1, that is y - 5 to y +
    // 4 for 10 taps.
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < width; ++x) acc[x] = 0.0f;
        for (int g = 0; g < colLen; ++g) {
            const float tap = colTaps[g];
            const float* __restrict src = tmp + static_cast<size_t>(y - y0 + g) * cols + x0;
            for (int x = 0; x < width; ++x) acc[x] += src[x] * tap;
        }
        float* __restrict o = out + static_cast<size_t>(y) * cols + x0;
        // Added, not stored, so the terms of every plane accumulate into one score map; the caller
        // zeroes it beforehand.
        for (int x = 0; x < width; ++x) o[x] += acc[x];
    }
}

// Example: kept (0, 0, 10, 10) and candidate (5, 0, 10, 10) intersect in 5 x 10 = 50 and the
// enclosing box is 15 x 10 = 150. The first ratio is 0.333 and each cover ratio is 0.5, so the
// detector's thresholds call this an overlap.
bool overlaps(const cv::Rect& kept, const cv::Rect& candidate, float iouThreshold, float coverThreshold) {
    const int ox = std::max(0, std::min(kept.x + kept.width, candidate.x + candidate.width) - std::max(kept.x, candidate.x));
    const int oy =
        std::max(0, std::min(kept.y + kept.height, candidate.y + candidate.height) - std::max(kept.y, candidate.y));
    const float area = static_cast<float>(ox) * static_cast<float>(oy);
    // Boxes that only touch or lie apart never count; a positive intersection also makes the
    // enclosing area positive.
    if (area == 0.0f) return false;
    const float enclosing =
        static_cast<float>(std::max(kept.x + kept.width, candidate.x + candidate.width) - std::min(kept.x, candidate.x)) *
        static_cast<float>(std::max(kept.y + kept.height, candidate.y + candidate.height) - std::min(kept.y, candidate.y));
    return area / enclosing > iouThreshold ||
           area / (static_cast<float>(kept.width) * static_cast<float>(kept.height)) > coverThreshold ||
           area / (static_cast<float>(candidate.width) * static_cast<float>(candidate.height)) > coverThreshold;
}

bool overlaps_any_box(const fvec<rect_detection>& kept, const cv::Rect& candidate, float iouThreshold,
                      float coverThreshold) {
    // A linear scan, so suppressing n detections costs up to n squared checks.
    for (uint64_t i = 0; i < kept.size; ++i)
        if (overlaps(kept[i].rect, candidate, iouThreshold, coverThreshold)) return true;
    return false;
}

void dlib_detect_par(dlib_classifier* model, cv::Mat& image, dlib_face_data* faceData, fvec<long>& levelTaken,
                     fvec<rect_detection>& results, float bias, float threshold, float scaleStep) {
    hog_data hog;
    fvec<float> map, tmp;
    cv::Mat level;
    float s = 1.0f;
    // s follows the scale of level i, scaleStep to the power i, including for skipped levels.
    for (uint64_t i = 0; i < levelTaken.size; ++i, s *= scaleStep) {
        long expected = 0;
        // Claims level i by swapping its flag from 0 to 1. If another task already did, this task
        // moves on, so tasks keep scanning levels nobody has taken.
        if (!__atomic_compare_exchange_n(&levelTaken[i], &expected, 1L, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        const bool near = faceData && faceData->level != -1;
        // With an earlier face, only levels i - 1, i and i + 1 around its level are scanned; the
        // others are still claimed, just not scanned.
        if (near && std::abs(static_cast<int>(i) - faceData->level) > 1) continue;

        if (i == 0) {
            // Level 0 uses the input directly; cv::Mat assignment shares the pixels rather than
            // copying them.
            level = image;
        } else {
            cv::resize(image, level,
                       cv::Size(static_cast<int>(static_cast<float>(image.cols) * s),
                                static_cast<int>(static_cast<float>(image.rows) * s)),
                       0, 0, cv::INTER_LINEAR);
        }
        int point[2];
        if (near) {
            // The earlier face's centre is given in input pixels and is scaled here into this
            // level's pixels.
            point[0] = static_cast<int>(static_cast<float>(faceData->centerX) * s);
            point[1] = static_cast<int>(static_cast<float>(faceData->centerY) * s);
        }
        // compute_hog_features leaves the sizes unchanged when a level has fewer than 3 cells on a
        // side, so they are reset here to make that case show as rows 0.
        hog.rows = hog.cols = 0;
        compute_hog_features(level, &hog, kCellSize, kWindowCells, kWindowCells, near ? point : nullptr);
        if (hog.rows == 0 || hog.values.size == 0) continue;

        const size_t planeSize = static_cast<size_t>(hog.rows) * hog.cols;
        // Zeroed for every level because filter_image_separable adds into the map.
        map.resize_for_overwrite(planeSize);
        std::fill(map.data, map.data + planeSize, 0.0f);
        tmp.reserve_for_overwrite(planeSize);
        cv::Rect valid(kWindowCells / 2, kWindowCells / 2, hog.cols - kWindowCells + 1, hog.rows - kWindowCells + 1);
        // Each plane's 10 by 10 filter is the sum of ranks[p] separable terms: a term's first 10
        // taps run along rows and its next 10 down columns.
        for (int p = 0; p < kHogPlanes; ++p) {
            for (int k = 0; k < model->ranks[p]; ++k) {
                const float* taps = model->filters[p].data + static_cast<size_t>(k) * kHogTermTaps;
                filter_image_separable(&valid, hog.values.data + p * planeSize, hog.rows, hog.cols, map.data, taps,
                                       taps + kWindowCells, kWindowCells, kWindowCells, tmp.data);
            }
        }

        const float inv = 1.0f / s;
        for (int y = valid.y; y < valid.y + valid.height; ++y) {
            for (int x = valid.x; x < valid.x + valid.width; ++x) {
                const float v = map[static_cast<size_t>(y) * hog.cols + x];
                // Written as a negated comparison so a NaN score is skipped too.
                if (!(v >= threshold)) continue;
                // Maps map position (x, y) back to level pixels. Example at level 1 (s = 0.8333,
                // inv = 1.2) with x = 5: X = 49, L = padEdge(-23) = -27 and R = padEdge(49) = 53.
                // Truncation toward zero then gives l = -32 and r = 63, a side of 95 input pixels.
                const int X = kCellSize * x + 9, Y = kCellSize * y + 9;
                const int window = kCellSize * (kWindowCells - 1);  // 72
                const int L = padEdge(X - window), T = padEdge(Y - window), R = padEdge(X), B = padEdge(Y);
                const int l = static_cast<int>(static_cast<float>(L) * inv);
                const int t = static_cast<int>(static_cast<float>(T) * inv);
                const int r = static_cast<int>(static_cast<float>(R) * inv);
                const int b = static_cast<int>(static_cast<float>(B) * inv);
                rect_detection* d = results.append(1);
                d->score = static_cast<double>(v - bias);
                d->level = static_cast<int>(i);
                d->centerY = (t + b) / 2;
                d->centerX = (l + r) / 2;
                const int side = std::abs(r - l);
                // The box is a square whose side is the horizontal extent. Its top is t when r is
                // at least l, and it may extend past the image edges.
                d->rect = cv::Rect(std::min(l, r), std::min(t, t + (r - l)), side, side);
            }
        }
    }
}

void _dlib_detect_par(void* arg) {
    dlib_par* par = static_cast<dlib_par*>(arg);
    // With a single results list every task writes list 0; otherwise each task uses the list of
    // its pool id, and a negative id falls back to 0.
    const int id = par->results.size == 1 ? 0 : std::max(0, get_task_id());
    dlib_detect_par(par->model, *par->image, par->faceData, par->levelTaken, par->results[id], par->bias,
                    par->threshold, par->scaleStep);
}

void dlib_detect(dlib_classifier* model, cv::Mat& image, fvec<rect_detection>& out, dlib_face_data* faceData,
                 double adjust) {
    CHECK_NOTNULL(model);
    // The weights must reach the bias index read below.
    CHECK_GT(model->weights.size, static_cast<uint64_t>(kBiasIndex)) << "HOG model has too few weights";
    CHECK(image.type() == CV_8UC1) << "HOG detection needs an 8-bit single-channel image";
    // Emptied by size only, so the storage is reused.
    out.size = 0;
    if (image.empty()) return;

    dlib_par par;
    par.model = model;
    par.image = &image;
    par.bias = static_cast<float>(model->weights[kBiasIndex]);
    // The map holds window scores that include the bias, so comparing them with adjust + bias
    // keeps detections whose score minus bias is at least adjust.
    par.threshold = static_cast<float>(adjust + model->weights[kBiasIndex]);
    par.scaleStep = kScaleStep;
    par.faceData = faceData;
    const int levels = dlib_level_count(image.cols, image.rows);
    // One task when get_num_tasks() reports a positive count; otherwise NUM_THREADS tasks (at
    // least 1), each with its own results list.
    const size_t tasks = get_num_tasks() > 0 ? 1 : std::max<size_t>(1, NUM_THREADS);
    par.results.append(tasks);
    par.levelTaken.append(static_cast<uint64_t>(levels));

    {
        OpenCVThreadsGuard singleThreaded;
        // The guard's scope ends right after do_parallel returns, so OpenCV's count is restored
        // before the merge.
        do_parallel(_dlib_detect_par, &par, tasks, 0);
    }

    fvec<rect_detection> all;
    for (uint64_t t = 0; t < par.results.size; ++t) all.add(par.results[t]);
    // Highest score first. std::sort is not stable, so the order of equal scores is not fixed.
    std::sort(all.data, all.data + all.size,
              [](const rect_detection& a, const rect_detection& b) { return a.score > b.score; });
    for (uint64_t i = 0; i < all.size; ++i) {
        // Greedy suppression: a detection is kept only if it overlaps none of those already kept,
        // all of which score at least as high.
        if (!overlaps_any_box(out, all[i].rect, kIouThreshold, kCoverThreshold)) *out.append(1) = all[i];
    }
}

}  // namespace vantor

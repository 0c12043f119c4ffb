// Time of one full HOG face detection (grey conversion, pyramid, features, filters,
// suppression) on the sample portrait brought to 640 by 480 and to 1920 by 1080: the
// portrait scaled to the frame's height and centred, the sides filled by repeating
// its border. Arguments: frame width, frame height, threads (0 = every thread).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>

#include "attributes/face_detector.h"
#include "compute/task_pool.h"

namespace {

cv::Mat frame(int width, int height) {
    const cv::Mat portrait = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    if (portrait.empty()) return {};
    cv::Mat scaled;
    const int side = std::min(width, height);
    cv::resize(portrait, scaled, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    cv::Mat out;
    const int left = (width - side) / 2, top = (height - side) / 2;
    cv::copyMakeBorder(scaled, out, top, height - side - top, left, width - side - left, cv::BORDER_REPLICATE);
    return out;
}

void BM_hog_detect(benchmark::State& state) {
    const cv::Mat image = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (image.empty()) {
        state.SkipWithError("sample portrait not found");
        return;
    }
    const size_t saved = NUM_THREADS;
    NUM_THREADS = state.range(2) == 0 ? GetSystemProcessorsNumber() : static_cast<size_t>(state.range(2));
    vantor::FaceDetector detector;
    vantor::fvec<vantor::rect_detection> detections;
    detector.detect(image, detections, DEVICE_ORIENTATION_LANDSCAPE_LEFT, nullptr, true);
    for (auto _ : state) {
        detector.detect(image, detections, DEVICE_ORIENTATION_LANDSCAPE_LEFT, nullptr, true);
        benchmark::DoNotOptimize(detections.data);
    }
    state.counters["faces"] = static_cast<double>(detections.size);
    state.counters["threads"] = static_cast<double>(NUM_THREADS);
    NUM_THREADS = saved;
}

BENCHMARK(BM_hog_detect)
    ->ArgNames({"width", "height", "threads"})
    ->Args({640, 480, 1})
    ->Args({640, 480, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Inpainting a large hole and blending a template into a texture, at 1024 and 2048
// texels. "peak_MB" is the process's peak resident set so far: run one case per
// process (--benchmark_filter) to read it for that case alone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "texture/poisson_inpainting.h"
#include "texture/texture_blending.h"

namespace {

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

cv::Mat noiseTexture(int size, int seed) {
    cv::Mat texture(size, size, CV_8UC3);
    cv::RNG rng(static_cast<uint64>(seed));
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), size / 64.0);
    return texture;
}

// A disc hole over about 60 % of the texture, solved at full size.
void BM_Inpainting(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const cv::Mat original = noiseTexture(size, 1);
    cv::Mat mask = cv::Mat::zeros(size, size, CV_8UC1);
    cv::circle(mask, cv::Point(size / 2, size / 2), static_cast<int>(size * 0.44), cv::Scalar(255), cv::FILLED);
    for (auto _ : state) {
        cv::Mat image = original.clone();
        vantor::inpainting2D(image, mask, image.size(), nullptr, 1e-7f, cv::Scalar::all(0), false, false);
        benchmark::DoNotOptimize(image.data);
    }
    state.counters["unknowns"] = cv::countNonZero(mask);
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_Inpainting)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(1);

// The template shows where the weight falls below 1 (the right half, with a ramp);
// solved at the texture's size.
void BM_Blending(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const cv::Mat texture = noiseTexture(size, 2);
    const cv::Mat templateTexture = noiseTexture(size, 3);
    cv::Mat weights(size, size, CV_32FC1, cv::Scalar(1));
    for (int x = size / 2; x < size; ++x)
        weights.col(x).setTo(std::max(0.0f, 1.0f - static_cast<float>(x - size / 2) / (size / 8)));
    for (auto _ : state) {
        cv::Mat image = texture.clone();
        vantor::blendTextures(image, templateTexture, weights, image.size(), 1.0f, 0.0001f, false, false, nullptr);
        benchmark::DoNotOptimize(image.data);
    }
    state.counters["unknowns"] = cv::countNonZero(weights < 1.0f);
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_Blending)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

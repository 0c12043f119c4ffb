// Time and peak memory of the whole head reconstruction as the bust pipeline runs it:
// grid mesh, neck cap, Poisson reconstruction, simplification to 45,000 faces, UVs,
// padded texture with median fill, and the normal map. The argument is OpenCV's
// thread count (0: every hardware thread); the Poisson step always uses 2 threads and
// the simplifier at most 2. ru_maxrss is the process's peak: run one argument per
// process (--benchmark_filter) to read each peak on its own.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <sys/resource.h>

#include <cmath>
#include <thread>

#include "mesh/mesh.h"
#include "pipeline/head_pipeline_parameters.h"
#include "stages/head_reconstruction.h"

namespace {

// A head-like geometry image: radius 0.1 with a nose-like bump on the face side and
// gentle waves elsewhere.
cv::Mat headGeometry() {
    cv::Mat geometry(256, 256, CV_32FC1);
    for (int r = 0; r < 256; ++r) {
        for (int c = 0; c < 256; ++c) {
            const float dc = (c - 128) / 10.f;
            const float dr = (r - 120) / 12.f;
            const float bump = 0.02f * std::exp(-(dc * dc + dr * dr));
            geometry.at<float>(r, c) = 0.1f + bump + 0.003f * std::sin(c * 0.2f) * std::cos(r * 0.15f);
        }
    }
    return geometry;
}

void BM_ReconstructHead(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                           : static_cast<int>(std::thread::hardware_concurrency());
    const int savedThreads = cv::getNumThreads();
    cv::setNumThreads(threads);
    const CylinderPipelineParameters parameters;
    const cv::Mat geometry = headGeometry();
    cv::Mat texture(512, 512, CV_8UC3);
    cv::randu(texture, cv::Scalar::all(0), cv::Scalar::all(255));

    size_t faces = 0;
    for (auto _ : state) {
        vantor::Mesh mesh("");
        cv::Point2d capUv;
        cv::Rect region;
        cv::Point3f center;
        vantor::reconstructMesh(texture, geometry, mesh, &capUv, &region, parameters, true, true, true, 45000, true,
                                center);
        faces = mesh.faces.size();
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    cv::setNumThreads(savedThreads);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["threads"] = threads;
    state.counters["faces"] = static_cast<double>(faces);
}

BENCHMARK(BM_ReconstructHead)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

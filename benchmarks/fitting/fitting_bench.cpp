// Time and peak memory of the template fit at the pipeline's settings: the non-rigid ICP
// (30 iterations, start distance 0.1) of a 15,000-face sphere of radius 0.1 onto a
// 50,002-vertex ellipsoid through twelve landmark pairs, and the deformation transfer of
// that fit onto a 60,002-vertex mesh (evenly spread vertices, as on a head mesh: a
// latitude-longitude mesh this fine crowds so many vertices within the neighbourhood
// threshold around its poles that the factorisation fills in). The argument is the thread count of OpenCV's
// parallel loops (0: all CPUs); the sparse factorisations are single-threaded.
//
// peak_MB is the process's peak resident size so far; run one benchmark per process
// (--benchmark_filter) for a per-case figure. fit_mm / transfer_mm report the largest
// distance of a fitted vertex from the ellipsoid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

#include "fitting/deformation_transfer.h"
#include "fitting/nicp.h"
#include "fitting_fixtures.h"

namespace {

const cv::Point3f kAxes(0.12f, 0.09f, 0.105f);

struct Problem {
    fitting_test::TriangleMesh templateMesh, target, fine;
    std::vector<std::pair<cv::Point3f, cv::Point3f>> landmarks;
};

const Problem& problem() {
    static const Problem p = [] {
        Problem q;
        q.templateMesh = fitting_test::uvSphere(76, 100, 0.1f);  // 7,502 vertices, 15,000 faces
        const fitting_test::TriangleMesh unit = fitting_test::uvSphere(201, 250);  // 50,002 vertices
        q.target = {fitting_test::scaled(unit.vertices, kAxes), unit.faces};
        q.fine = fitting_test::cubeSphere(100, 0.1f);  // 60,002 vertices
        for (size_t i = 0; i < q.templateMesh.vertices.size(); i += 625) {
            const cv::Point3f& t = q.templateMesh.vertices[i];
            q.landmarks.emplace_back(t, cv::Point3f(t.x * kAxes.x, t.y * kAxes.y, t.z * kAxes.z) * 10.0f);
        }
        return q;
    }();
    return p;
}

double worstDistanceMm(const std::vector<cv::Point3f>& points) {
    double worst = 0;
    for (const cv::Point3f& p : points) worst = std::max(worst, fitting_test::ellipsoidDistance(p, kAxes));
    return worst * 1000.0;
}

void setThreads(const benchmark::State& state) {
    cv::setNumThreads(state.range(0) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(0)));
}

double peakMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void fit(const Problem& p, std::vector<cv::Point3f>& fitted) {
    const std::vector<float> weights(p.templateMesh.vertices.size(), 1.0f);
    transformTemplateToTargetFast(p.templateMesh.vertices, weights, p.templateMesh.faces, p.landmarks,
                                  p.target.vertices, p.target.faces, fitted, 30, 0.1f, false);
}

void BM_NicpFast(benchmark::State& state) {
    const Problem& p = problem();
    setThreads(state);
    std::vector<cv::Point3f> fitted;
    for (auto _ : state) {
        fit(p, fitted);
        benchmark::DoNotOptimize(fitted.data());
    }
    state.counters["peak_MB"] = peakMb();
    state.counters["fit_mm"] = worstDistanceMm(fitted);
    state.counters["threads"] = cv::getNumThreads();
}

void BM_DeformationTransfer(benchmark::State& state) {
    const Problem& p = problem();
    std::vector<cv::Point3f> fitted;
    fit(p, fitted);
    setThreads(state);
    std::vector<cv::Point3f> vertices;
    for (auto _ : state) {
        vertices = p.fine.vertices;
        transferTransform2(p.templateMesh.vertices, p.templateMesh.faces, fitted, vertices, p.fine.faces, true, 0.001f,
                           0.01f, 0.001f, 0.0001f, 0.0f, 0.0f, false);
        benchmark::DoNotOptimize(vertices.data());
    }
    state.counters["peak_MB"] = peakMb();
    state.counters["transfer_mm"] = worstDistanceMm(vertices);
    state.counters["threads"] = cv::getNumThreads();
}

}  // namespace

BENCHMARK(BM_NicpFast)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DeformationTransfer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();

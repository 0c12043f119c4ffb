// Time and peak memory of one reconstruction of 200,000 oriented points on a sphere, with
// the pipeline's parameters (2 threads, screening weight 2) at tree depths 8 and 10. The
// counters also report the mesh size and the worst distance of a vertex from the sphere
// relative to the radius.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "poisson/parameters.h"
#include "poisson/reconstruction.h"

namespace {

void spherePoints(int n, float radius, std::vector<cv::Point3f>& points, std::vector<cv::Point3f>& normals) {
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; i++) {
        const double y = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - y * y), a = golden * i;
        const cv::Point3f d(static_cast<float>(std::cos(a) * r), static_cast<float>(y), static_cast<float>(std::sin(a) * r));
        normals.push_back(d);
        points.push_back(d * radius);
    }
}

void BM_ReconstructSphere(benchmark::State& state) {
    const float radius = 1.f;
    std::vector<cv::Point3f> points, normals;
    spherePoints(200000, radius, points, normals);
    const int savedDepth = poisson::Depth.value;
    poisson::Depth.value = static_cast<int>(state.range(0));
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> polygons;
    for (auto _ : state) {
        vantor::computeMesh_cuttingEdge(points, normals, &vertices, &polygons, 2);
        benchmark::DoNotOptimize(vertices.data());
    }
    poisson::Depth.value = savedDepth;
    double worst = 0;
    for (const cv::Point3f& v : vertices) worst = std::max(worst, std::fabs(cv::norm(v) - radius));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["vertices"] = static_cast<double>(vertices.size());
    state.counters["triangles"] = static_cast<double>(polygons.size());
    state.counters["max_err_rel"] = worst / radius;
}

// The stages up to the iso-value alone, so that the extraction's share is the difference.
void BM_ImplicitSphere(benchmark::State& state) {
    std::vector<cv::Point3f> points, normals;
    spherePoints(200000, 1.f, points, normals);
    const int savedDepth = poisson::Depth.value;
    poisson::Depth.value = static_cast<int>(state.range(0));
    omp_set_num_threads(2);
    poisson::PointWeight.value = 2.0f;
    for (auto _ : state) {
        poisson::ImplicitSurface surface = poisson::ReconstructImplicit(points, normals);
        benchmark::DoNotOptimize(surface.isoValue);
    }
    poisson::Depth.value = savedDepth;
}

// Depth 10 first would raise the peak seen by depth 8: run the shallower tree first.
BENCHMARK(BM_ReconstructSphere)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ImplicitSphere)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

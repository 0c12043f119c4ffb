// Time and peak memory of the template fit at the pipeline's settings: the non-rigid ICP
// (30 iterations, start distance 0.1) of a 15,000-face sphere of radius 0.1 onto a
// 50,002-vertex ellipsoid through twelve landmark pairs, and the deformation transfer of
// that fit onto a 60,002-vertex mesh (evenly spread vertices, as on a head mesh: a
// latitude-longitude mesh this fine crowds so many vertices within the neighbourhood
// threshold around its poles that the factorisation fills in). The argument is the thread count of OpenCV's
// parallel loops (0: all CPUs); the sparse factorisations run on the task pool (its size
// follows the CPUs the process may use: pin it with taskset).
//
// BM_FitSystemFactorize factorises and solves the fit's kind of system on a 16,856-vertex
// cube sphere, the size of the pipeline's fitting template: match weights and stiff links
// to the vertex neighbours, one analysis and then a refactorisation per iteration with new
// values. Arguments: method (0 supernodal, 1 simplicial), then the task count (0: all
// CPUs; 1: the supernodal factorisation and its solves stay on the calling thread).
//
// peak_MB is the process's peak resident size so far; run one benchmark per process
// (--benchmark_filter) for a per-case figure. fit_mm / transfer_mm report the largest
// distance of a fitted vertex from the ellipsoid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/task_pool.h"
#include "fitting/deformation_transfer.h"
#include "fitting/nicp.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"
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

// The fit's system at one stiffness: lower triangle, with the pattern every iteration has.
SparseMatrixF fitSystem(const fitting_test::TriangleMesh& mesh, const std::vector<std::vector<size_t>>& neighbours,
                        float stiffness) {
    const int n = static_cast<int>(mesh.vertices.size());
    SparseMatrixF A(n, n);
    Eigen::VectorXi reserve(n);
    for (int i = 0; i < n; ++i) reserve[i] = static_cast<int>(neighbours[i].size()) + 1;
    A.reserve(reserve);
    for (int i = 0; i < n; ++i) {
        float a = i % 5 == 0 ? 0.0f : 10000.0f * (0.5f + 0.5f * static_cast<float>(i % 7) / 7.0f);
        for (size_t j : neighbours[i]) {
            const cv::Point3f d = mesh.vertices[i] - mesh.vertices[j];
            const float mu = stiffness / std::max(d.dot(d), 1e-8f);
            a += mu;
            if (static_cast<int>(j) > i) A.coeffRef(static_cast<int>(j), i) -= mu;
        }
        A.coeffRef(i, i) += a;
    }
    A.makeCompressed();
    return A;
}

void BM_FitSystemFactorize(benchmark::State& state) {
    static const fitting_test::TriangleMesh mesh = fitting_test::cubeSphere(53, 0.1f);
    static const std::vector<std::vector<size_t>> neighbours = [] {
        std::vector<std::vector<size_t>> lists;
        computeVerticesNeighborhoods(mesh.vertices, mesh.faces, lists, 0.001f);
        return lists;
    }();
    const SparseLdlt::Method method = state.range(0) == 0 ? SparseLdlt::Method::kSupernodal
                                                          : SparseLdlt::Method::kSimplicial;
    const size_t savedTasks = NUM_THREADS;
    if (state.range(1) > 0) NUM_THREADS = static_cast<size_t>(state.range(1));
    // Stiffness from the fit's start to its end (the late systems are the most diagonal).
    std::vector<SparseMatrixF> systems;
    for (float stiffness = 10.0f; stiffness > 0.0005f; stiffness *= 0.1f)
        systems.push_back(fitSystem(mesh, neighbours, stiffness));
    const std::vector<Eigen::VectorXf> rhs(3, Eigen::VectorXf::LinSpaced(systems[0].rows(), -0.01f, 0.01f));
    SparseLdlt solver(SparseLdlt::Ordering::kMinimumDegree, method);
    solver.analyzePattern(systems[0]);
    size_t k = 0;
    for (auto _ : state) {
        solver.factorize(systems[k++ % systems.size()]);
        const std::vector<Eigen::VectorXf> x = solver.solve(rhs);
        benchmark::DoNotOptimize(x[0].data());
    }
    NUM_THREADS = savedTasks;
    state.counters["tasks"] = static_cast<double>(state.range(1) > 0 ? state.range(1) : NUM_THREADS);
}

}  // namespace

BENCHMARK(BM_FitSystemFactorize)
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({0, 4})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NicpFast)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DeformationTransfer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();

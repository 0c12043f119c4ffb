// Our edge-collapse simplifier against meshoptimizer's meshopt_simplify (when built
// with it) on one bumpy torus of 200,000 triangles, reduced to 20,000 and to 2,000
// triangles. Each case reports its time and, as counters, the triangle count reached
// and the sampled two-sided distance between result and original (largest and mean,
// also relative to the bounding-box diagonal).
//
// Ours runs with OpenCV's thread count set to 1 ("threads:1") and left at its
// default ("threads:all"); meshopt_simplify has no threads of its own, so its one
// figure serves both.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/check.h"
#include "meshtools/mesh_simplifier.h"
#include "meshtools/parallel_loop.h"
#include "surface_distance.h"

#ifdef VANTOR_BENCH_MESHOPTIMIZER
#include <meshoptimizer.h>
#endif

namespace {

using meshtools_bench::Faces;

struct TestMesh {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    double diagonal = 0;
};

// A closed torus of 500 x 200 quads (200,000 triangles) with bumps on its tube.
const TestMesh& torus() {
    static const TestMesh mesh = [] {
        TestMesh m;
        const int around = 500, tube = 200;
        for (int i = 0; i < around; ++i) {
            for (int j = 0; j < tube; ++j) {
                const double u = 2 * M_PI * i / around, v = 2 * M_PI * j / tube;
                const double r = 0.3 + 0.03 * std::sin(7 * u) * std::cos(5 * v) + 0.01 * std::sin(23 * u + 11 * v);
                m.vertices.emplace_back(static_cast<float>((1 + r * std::cos(v)) * std::cos(u)),
                                        static_cast<float>((1 + r * std::cos(v)) * std::sin(u)),
                                        static_cast<float>(r * std::sin(v)));
            }
        }
        auto index = [&](int i, int j) { return static_cast<size_t>((i % around) * tube + (j % tube)); };
        for (int i = 0; i < around; ++i) {
            for (int j = 0; j < tube; ++j) {
                m.faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
                m.faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
            }
        }
        cv::Point3f lo = m.vertices[0], hi = m.vertices[0];
        for (const cv::Point3f& p : m.vertices) {
            lo = cv::Point3f(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
            hi = cv::Point3f(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
        }
        m.diagonal = cv::norm(hi - lo);
        return m;
    }();
    return mesh;
}

void reportError(benchmark::State& state, const std::vector<cv::Point3f>& vertices, const Faces& faces) {
    const TestMesh& mesh = torus();
    const meshtools_bench::SurfaceError error =
        meshtools_bench::surfaceError(mesh.vertices, mesh.faces, vertices, faces);
    state.counters["triangles"] = static_cast<double>(faces.size());
    state.counters["err_max"] = error.largest;
    state.counters["err_mean"] = error.mean;
    state.counters["err_max_rel"] = error.largest / mesh.diagonal;
    state.counters["err_mean_rel"] = error.mean / mesh.diagonal;
}

// Arguments: target triangle count, threads (0: OpenCV's default).
void BM_Vantor(benchmark::State& state) {
    const TestMesh& mesh = torus();
    const size_t target = static_cast<size_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int defaultThreads = cv::getNumThreads();
    vantor::ScopedOpenCvThreads scope(threads > 0 ? threads : defaultThreads);
    const std::vector<float> weights(mesh.vertices.size(), 1.0f);
    const vantor::Simplifier simplifier(true, 0.0f, std::numeric_limits<int>::max());
    std::vector<std::vector<cv::Point3f>> outVertices;
    std::vector<Faces> outFaces;
    for (auto _ : state) {
        simplifier.vmSimplifyMesh(mesh.vertices, weights, mesh.faces,
                                  {SimplificationRule(target, target, 1e-4f, std::numeric_limits<float>::max())},
                                  outVertices, outFaces);
    }
    state.SetLabel("threads:" + std::to_string(cv::getNumThreads()));
    reportError(state, outVertices[0], outFaces[0]);
}

#ifdef VANTOR_BENCH_MESHOPTIMIZER
void BM_Meshoptimizer(benchmark::State& state) {
    const TestMesh& mesh = torus();
    const size_t target = static_cast<size_t>(state.range(0));
    std::vector<unsigned int> indices;
    for (const auto& f : mesh.faces) {
        for (size_t v : f) indices.push_back(static_cast<unsigned int>(v));
    }
    std::vector<unsigned int> result(indices.size());
    size_t count = 0;
    for (auto _ : state) {
        // An error bound of 1 (the whole mesh extent) lets the triangle target decide.
        count = meshopt_simplify(result.data(), indices.data(), indices.size(), &mesh.vertices[0].x,
                                 mesh.vertices.size(), sizeof(cv::Point3f), target * 3, 1.0f, 0, nullptr);
        benchmark::DoNotOptimize(result.data());
    }
    Faces faces;
    for (size_t i = 0; i + 2 < count; i += 3) faces.push_back({result[i], result[i + 1], result[i + 2]});
    state.SetLabel("threads:1 (no threads of its own)");
    reportError(state, mesh.vertices, faces);
}
BENCHMARK(BM_Meshoptimizer)->Arg(20000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_Vantor)->Args({20000, 1})->Args({20000, 0})->Args({2000, 1})->Args({2000, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The simplifier's INFO lines would bury the table.
    FLAGS_minloglevel = google::GLOG_ERROR;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The software renderer on a head-sized textured mesh of 50,000 triangles (an
// ellipsoid of 0.16 x 0.22 x 0.20 m seen from 0.5 m) into a 1024 x 1024 camera, with
// all four outputs (mask, face indices, depth, colour), and without the colour render. Rasterisation runs on the
// calling thread; the colour pass runs rows in parallel. Each case runs with OpenCV's
// thread count set to 1 ("threads:1") and left at its default ("threads:all").
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"
#include "mesh/mesh.h"
#include "meshtools/mesh_rendering.h"
#include "meshtools/parallel_loop.h"

namespace {

// 125 rings x 200 segments of quads between the poles: 50,000 triangles, UVs spread
// over a 1024 x 1024 noise texture.
const vantor::Mesh& headMesh() {
    static const vantor::Mesh mesh = [] {
        vantor::Mesh m("");
        const int rings = 125, segments = 200;
        const float rx = 0.08f, ry = 0.11f, rz = 0.10f;
        for (int r = 0; r <= rings; ++r) {
            const double theta = M_PI * r / rings;
            for (int s = 0; s <= segments; ++s) {
                const double phi = 2 * M_PI * s / segments;
                m.vertices.emplace_back(static_cast<float>(rx * std::sin(theta) * std::cos(phi)),
                                        static_cast<float>(-ry * std::cos(theta)),
                                        static_cast<float>(rz * std::sin(theta) * std::sin(phi)));
            }
        }
        auto index = [&](int r, int s) { return static_cast<size_t>(r * (segments + 1) + s); };
        auto uv = [&](int r, int s) { return cv::Point2d(1024.0 * s / segments, 1024.0 * r / rings); };
        for (int r = 0; r < rings; ++r) {
            for (int s = 0; s < segments; ++s) {
                m.faces.push_back({index(r, s), index(r + 1, s), index(r + 1, s + 1)});
                m.parametrization.uvMapping.push_back({uv(r, s), uv(r + 1, s), uv(r + 1, s + 1)});
                m.faces.push_back({index(r, s), index(r + 1, s + 1), index(r, s + 1)});
                m.parametrization.uvMapping.push_back({uv(r, s), uv(r + 1, s + 1), uv(r, s + 1)});
            }
        }
        cv::Mat texture(1024, 1024, CV_8UC3);
        cv::randu(texture, cv::Scalar::all(0), cv::Scalar::all(256));
        m.parametrization.texture = texture;
        return m;
    }();
    return mesh;
}

// Arguments: threads (0: OpenCV's default); colour render wanted (1) or only mask,
// face indices and depth (0).
void BM_RenderMesh(benchmark::State& state) {
    const vantor::Mesh& mesh = headMesh();
    const int threads = static_cast<int>(state.range(0));
    const int defaultThreads = cv::getNumThreads();
    vantor::ScopedOpenCvThreads scope(threads > 0 ? threads : defaultThreads);
    // Focal length 2000 px: the head covers about 650 x 900 pixels.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 2000, 0, 511.5, 0, 2000, 511.5, 0, 0, 1);
    const PinholeCamera camera(K, cv::Mat(), PoseRT(), cv::Size(1024, 1024));
    PoseRT pose;
    pose.setTvec(0, 0, 0.5);
    cv::Rect rect;
    cv::Mat mask, faces, depth, image;
    const bool colour = state.range(1) != 0;
    for (auto _ : state) {
        vantor::renderMesh(mesh, camera, pose, rect, &mask, &faces, &depth, colour ? &image : nullptr);
        benchmark::DoNotOptimize(mask.data);
    }
    state.SetLabel("threads:" + std::to_string(cv::getNumThreads()));
    state.counters["triangles"] = static_cast<double>(mesh.faces.size());
    state.counters["covered_px"] = cv::countNonZero(mask);
}

BENCHMARK(BM_RenderMesh)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

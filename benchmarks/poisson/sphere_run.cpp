// One reconstruction of an oriented point set read from a file, for the comparison
// script (compare_open3d.py): prints the time, the mesh size, the vertex error against
// the unit sphere the points were drawn from, and the memory the reconstruction added
// to the process at its peak.
//
// Usage: poisson_sphere_run POINTS DEPTH THREADS
//   POINTS: raw little-endian float32 records x y z nx ny nz.
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "poisson/parameters.h"
#include "poisson/reconstruction.h"

namespace {

// Resident set size now, in MB (from /proc/self/statm).
double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s POINTS DEPTH THREADS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const std::streamsize bytes = in.tellg();
    if (bytes <= 0 || bytes % (6 * sizeof(float)) != 0) {
        std::fprintf(stderr, "%s: not a whole number of point records\n", argv[1]);
        return 1;
    }
    std::vector<float> raw(static_cast<size_t>(bytes) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(raw.data()), bytes);
    std::vector<cv::Point3f> points, normals;
    for (size_t i = 0; i + 6 <= raw.size(); i += 6) {
        points.emplace_back(raw[i], raw[i + 1], raw[i + 2]);
        normals.emplace_back(raw[i + 3], raw[i + 4], raw[i + 5]);
    }
    raw = std::vector<float>();
    poisson::Depth.value = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> polygons;
    const double before = residentMB();
    const auto t0 = std::chrono::steady_clock::now();
    vantor::computeMesh_cuttingEdge(points, normals, &vertices, &polygons, threads);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double worst = 0, sum = 0;
    for (const cv::Point3f& v : vertices) {
        const double e = std::fabs(cv::norm(v) - 1.0);
        worst = std::max(worst, e);
        sum += e;
    }
    std::printf("seconds %.4f vertices %zu triangles %zu max_err %.6g mean_err %.6g peak_added_MB %.1f\n", seconds,
                vertices.size(), polygons.size(), worst, vertices.empty() ? 0.0 : sum / vertices.size(),
                static_cast<double>(usage.ru_maxrss) / 1024.0 - before);
    return 0;
}

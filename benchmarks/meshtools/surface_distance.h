// Distance from points to a triangle surface through a uniform grid of triangle
// bounding boxes, and a sampled two-sided (Hausdorff) distance between two surfaces.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace meshtools_bench {

using Faces = std::vector<std::vector<size_t>>;

class SurfaceDistance {
public:
    // Keeps copies of the triangles; `cellSize` about the mean edge length works well.
    SurfaceDistance(const std::vector<cv::Point3f>& vertices, const Faces& faces, float cellSize);
    // Exact distance from `p` to the nearest triangle.
    double distance(const cv::Point3f& p) const;

private:
    long long cellIndex(int x, int y, int z) const;
    std::vector<cv::Point3f> a_, b_, c_;
    cv::Point3f origin_;
    float cellSize_;
    int dims_[3];
    std::vector<size_t> cellStart_;   // per cell, offset into cellFaces_ (one more entry than cells)
    std::vector<size_t> cellFaces_;
};

// Points spread over the triangles (per triangle its corners' mean and `perTriangle`
// random barycentric points, fixed seed) plus every vertex.
std::vector<cv::Point3f> samplePoints(const std::vector<cv::Point3f>& vertices, const Faces& faces, int perTriangle);

struct SurfaceError {
    double largest = 0;  // largest distance over both directions' samples
    double mean = 0;     // mean over both directions' samples
};

// Samples of each surface measured against the other.
SurfaceError surfaceError(const std::vector<cv::Point3f>& originalVertices, const Faces& originalFaces,
                          const std::vector<cv::Point3f>& vertices, const Faces& faces);

}  // namespace meshtools_bench

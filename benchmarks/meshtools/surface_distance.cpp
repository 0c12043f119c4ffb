/*
 * Measures how far points lie from a triangle surface, and from that a sampled two-way distance
 * between two meshes. SurfaceDistance copies each triangle's corners into three parallel arrays.
 * It then buckets triangle indices into a uniform grid over the mesh's bounding box, stored as
 * prefix offsets (cellStart_) plus a flat index list (cellFaces_). distance searches cubic shells
 * of cells outward from the query point and stops once no farther shell can beat the best distance
 * found. surfaceError builds one grid per mesh and measures samples of each mesh, from
 * samplePoints, against the other.
 */
#include "surface_distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace meshtools_bench {
namespace {

// Closest point of triangle abc to p (Voronoi regions of the corners, edges, face).
cv::Point3f closestOnTriangle(const cv::Point3f& p, const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c) {
    const cv::Point3f ab = b - a, ac = c - a, ap = p - a;
    const float d1 = ab.dot(ap), d2 = ac.dot(ap);
    // p lies behind a along both edges, so corner a is nearest.
    if (d1 <= 0 && d2 <= 0) return a;
    const cv::Point3f bp = p - b;
    const float d3 = ab.dot(bp), d4 = ac.dot(bp);
    // p lies past b along ab and no farther along ac than along ab, so corner b is nearest.
    if (d3 >= 0 && d4 <= d3) return b;
    const float vc = d1 * d4 - d3 * d2;
    // vc, d1 and d3 place p beside edge ab and between its ends; d1/(d1-d3) is the fraction along
    // ab, e.g. d1=2, d3=-2 gives 0.5, the midpoint.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const cv::Point3f cp = p - c;
    const float d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    // Edge bc's region; the fraction runs from b to c by the same construction as for ab and ac.
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float sum = va + vb + vc;
    // Collinear or coincident corners make the sum zero; corner a is returned instead of dividing
    // by it.
    if (!(sum != 0)) return a;  // zero-area triangle
    // Inside the face: v and w are the barycentric weights of b and c.
    const float v = vb / sum, w = vc / sum;
    return a + ab * v + ac * w;
}

}  // namespace

SurfaceDistance::SurfaceDistance(const std::vector<cv::Point3f>& vertices, const Faces& faces, float cellSize)
    : cellSize_(cellSize) {
    // lo starts at the largest float and hi at its negation, so the first corner sets both; the
    // box covers only vertices that some face uses.
    cv::Point3f lo(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::max());
    cv::Point3f hi = -lo;
    for (const auto& f : faces) {
        a_.push_back(vertices[f[0]]);
        b_.push_back(vertices[f[1]]);
        c_.push_back(vertices[f[2]]);
        for (int k = 0; k < 3; ++k) {
            const cv::Point3f& p = vertices[f[k]];
            lo = cv::Point3f(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
            hi = cv::Point3f(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
        }
    }
    origin_ = lo;
    const cv::Point3f extent = hi - lo;
    // One more cell than whole cells in the extent, so a corner at the far face still falls in the
    // last cell; e.g. extent 1.0 with cellSize 0.3 gives 4 cells, and max(1, …) keeps a flat axis
    // one cell thick.
    dims_[0] = std::max(1, static_cast<int>(extent.x / cellSize) + 1);
    dims_[1] = std::max(1, static_cast<int>(extent.y / cellSize) + 1);
    dims_[2] = std::max(1, static_cast<int>(extent.z / cellSize) + 1);
    const size_t cells = static_cast<size_t>(dims_[0]) * dims_[1] * dims_[2];

    // Two passes: count per cell, then fill.
    auto forEachCell = [&](size_t t, auto&& visit) {
        const cv::Point3f& a = a_[t];
        const cv::Point3f& b = b_[t];
        const cv::Point3f& c = c_[t];
        // A triangle is listed in every cell its bounding box overlaps, so a cell may list
        // triangles that do not actually cross it.
        int from[3], to[3];
        const float mins[3] = {std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})};
        const float maxs[3] = {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})};
        const float org[3] = {origin_.x, origin_.y, origin_.z};
        for (int k = 0; k < 3; ++k) {
            from[k] = std::clamp(static_cast<int>((mins[k] - org[k]) / cellSize_), 0, dims_[k] - 1);
            to[k] = std::clamp(static_cast<int>((maxs[k] - org[k]) / cellSize_), 0, dims_[k] - 1);
        }
        for (int z = from[2]; z <= to[2]; ++z)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int x = from[0]; x <= to[0]; ++x) visit(static_cast<size_t>(cellIndex(x, y, z)));
    };
    // Counts go into slot cell+1 so the prefix sum turns them into start offsets with
    // cellStart_[0] = 0; e.g. counts 2, 0, 3 become 0, 2, 2, 5.
    cellStart_.assign(cells + 1, 0);
    for (size_t t = 0; t < a_.size(); ++t) forEachCell(t, [&](size_t cell) { ++cellStart_[cell + 1]; });
    for (size_t i = 0; i < cells; ++i) cellStart_[i + 1] += cellStart_[i];
    cellFaces_.resize(cellStart_[cells]);
    // fill holds each cell's next free slot, starting at its offset; the second pass visits the
    // same cells as the first, so every slot is written exactly once.
    std::vector<size_t> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (size_t t = 0; t < a_.size(); ++t) forEachCell(t, [&](size_t cell) { cellFaces_[fill[cell]++] = t; });
}

long long SurfaceDistance::cellIndex(int x, int y, int z) const {
    // x varies fastest, then y, then z; the long long product avoids int overflow on large grids.
    return (static_cast<long long>(z) * dims_[1] + y) * dims_[0] + x;
}

double SurfaceDistance::distance(const cv::Point3f& p) const {
    // floor rather than truncation, so points just below the origin get a negative cell index
    // instead of cell 0.
    const int home[3] = {static_cast<int>(std::floor((p.x - origin_.x) / cellSize_)),
                         static_cast<int>(std::floor((p.y - origin_.y) / cellSize_)),
                         static_cast<int>(std::floor((p.z - origin_.z) / cellSize_))};
    double best = std::numeric_limits<double>::infinity();
    const int maxRing = std::max({dims_[0], dims_[1], dims_[2]}) + 2;
    // Rings of cells around the point's cell; a ring r only holds triangles farther
    // than (r - 1) cells, so the search ends once the best distance is below that.
    for (int r = 0; r <= maxRing; ++r) {
        // E.g. cellSize 0.5 and a best of 0.4 found by ring 1 stops the search at r = 2, since 0.4
        // <= 0.5.
        if (best <= (r - 1) * static_cast<double>(cellSize_)) break;
        for (int z = home[2] - r; z <= home[2] + r; ++z) {
            if (z < 0 || z >= dims_[2]) continue;
            for (int y = home[1] - r; y <= home[1] + r; ++y) {
                if (y < 0 || y >= dims_[1]) continue;
                for (int x = home[0] - r; x <= home[0] + r; ++x) {
                    if (x < 0 || x >= dims_[0]) continue;
                    // Only the shell's surface (Chebyshev distance exactly r) is visited; inner
                    // cells were done by earlier rings. A triangle listed in several cells is
                    // tested repeatedly, and min makes the repeats harmless.
                    if (std::max({std::abs(x - home[0]), std::abs(y - home[1]), std::abs(z - home[2])}) != r) continue;
                    const size_t cell = static_cast<size_t>(cellIndex(x, y, z));
                    for (size_t i = cellStart_[cell]; i < cellStart_[cell + 1]; ++i) {
                        const size_t t = cellFaces_[i];
                        const cv::Point3f q = closestOnTriangle(p, a_[t], b_[t], c_[t]);
                        best = std::min(best, cv::norm(q - p));
                    }
                }
            }
        }
    }
    return best;
}

std::vector<cv::Point3f> samplePoints(const std::vector<cv::Point3f>& vertices, const Faces& faces, int perTriangle) {
    // Every vertex is included, even ones no face uses.
    std::vector<cv::Point3f> points = vertices;
    // A fixed seed makes repeated runs sample the same points.
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const auto& f : faces) {
        const cv::Point3f &a = vertices[f[0]], &b = vertices[f[1]], &c = vertices[f[2]];
        points.push_back((a + b + c) * (1.0f / 3));
        for (int s = 0; s < perTriangle; ++s) {
            float u = unit(random), v = unit(random);
            // Folding a pair above the diagonal back inside keeps the density uniform over the
            // triangle; e.g. (0.7, 0.6) becomes (0.3, 0.4).
            if (u + v > 1) u = 1 - u, v = 1 - v;
            points.push_back(a + (b - a) * u + (c - a) * v);
        }
    }
    return points;
}

SurfaceError surfaceError(const std::vector<cv::Point3f>& originalVertices, const Faces& originalFaces,
                          const std::vector<cv::Point3f>& vertices, const Faces& faces) {
    // Mean length of each face's first edge only; max(1, size) avoids dividing by zero with no
    // faces.
    auto meanEdge = [](const std::vector<cv::Point3f>& v, const Faces& f) {
        double sum = 0;
        for (const auto& face : f) sum += cv::norm(v[face[0]] - v[face[1]]);
        return static_cast<float>(sum / std::max<size_t>(1, f.size()));
    };
    // Each grid's cells are twice its own mesh's mean edge, so cell count tracks mesh resolution.
    const SurfaceDistance toOriginal(originalVertices, originalFaces, 2 * meanEdge(originalVertices, originalFaces));
    const SurfaceDistance toResult(vertices, faces, 2 * meanEdge(vertices, faces));
    SurfaceError error;
    size_t count = 0;
    // The simplified surface is sampled densely (its triangles are large); the
    // original at its vertices and triangle centres.
    for (const cv::Point3f& p : samplePoints(vertices, faces, 40)) {
        const double d = toOriginal.distance(p);
        error.largest = std::max(error.largest, d);
        error.mean += d;
        ++count;
    }
    // perTriangle 0 gives the original's vertices plus one centre per triangle.
    for (const cv::Point3f& p : samplePoints(originalVertices, originalFaces, 0)) {
        const double d = toResult.distance(p);
        error.largest = std::max(error.largest, d);
        error.mean += d;
        ++count;
    }
    // One mean over both directions' samples pooled together, so the direction with more samples
    // weighs more.
    error.mean /= static_cast<double>(count);
    return error;
}

}  // namespace meshtools_bench

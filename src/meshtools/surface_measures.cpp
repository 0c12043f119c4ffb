/*
 * Geometric helpers over vertex arrays indexed by faces: a ray–triangle test that builds the
 * triangle's plane and then checks the hit against each edge, a volume read from the
 * center-of-mass routine, an axis-aligned extent, and contour re-spacing. getScales turns a
 * contour into cumulative arc length over total length, and refindAlongContour applies it to both
 * contours to place each interior target point at the source's relative position. Distances take
 * float differences and sum their squares in double.
 */
#include "meshtools/surface_measures.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "mesh/mesh_measures.h"

namespace vantor {
namespace {

double distance(const cv::Point3f& a, const cv::Point3f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz);
}

}  // namespace

bool rayIntersectsFace(const std::vector<cv::Point3f>& vertices, const cv::Point3f& origin,
                       const cv::Point3f& direction, const std::vector<size_t>& face, cv::Point3f* hit) {
    const cv::Point3f& p0 = vertices[face[0]];
    const cv::Point3f& p1 = vertices[face[1]];
    const cv::Point3f& p2 = vertices[face[2]];
    const double minLength = static_cast<double>(1e-8f);
    if (distance(p0, p1) < minLength || distance(p1, p2) < minLength || distance(p0, p2) < minLength) return false;

    const cv::Vec4f plane = face2plane(vertices, face);
    // A NaN in any coefficient makes the sum of squares NaN, so this one test rejects the whole
    // plane.
    if (std::isnan(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2] + plane[3] * plane[3])) {
        return false;
    }
    const cv::Point3f n(plane[0], plane[1], plane[2]);
    const float along = n.dot(direction);
    if (std::fabs(along) < 1e-8f) return false;
    // Solves n.(origin + t * direction) + plane[3] = 0 for t; a plane stored as (0, 0, 1, -1) with
    // origin 0 and direction (0, 0, 2) gives t = 0.5 and hit (0, 0, 1). A negative t lies behind
    // the origin.
    const float t = (-plane[3] - n.dot(origin)) / along;
    if (t < 0) return false;
    const cv::Point3f h = origin + t * direction;
    // Each edge, crossed with the vector from its start to h, is compared with n; a point on an
    // edge gives about 0 and passes, so only values below -1e-8 put h outside.
    if ((p1 - p0).cross(h - p0).dot(n) < -1e-8f || (p2 - p1).cross(h - p1).dot(n) < -1e-8f ||
        (p0 - p2).cross(h - p2).dot(n) < -1e-8f) {
        return false;
    }
    if (hit) *hit = h;
    return true;
}

float calcVolume(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces) {
    cv::Point3f center;
    float volume = 0.0f;
    calcCenterOfMass(vertices, faces, center, &volume);
    return volume;
}

void findModelSize(const std::vector<cv::Point3f>& vertices, cv::Point3f& size) {
    if (vertices.empty()) {
        size = cv::Point3f(0, 0, 0);
        return;
    }
    cv::Point3f lo = vertices[0], hi = vertices[0];
    for (const cv::Point3f& p : vertices) {
        lo.x = std::min(lo.x, p.x), lo.y = std::min(lo.y, p.y), lo.z = std::min(lo.z, p.z);
        hi.x = std::max(hi.x, p.x), hi.y = std::max(hi.y, p.y), hi.z = std::max(hi.z, p.z);
    }
    size = hi - lo;
}

std::vector<float> getScales(const std::vector<size_t>& indices, const std::vector<cv::Point3f>& vertices) {
    std::vector<float> scales;
    if (indices.empty()) return scales;
    const size_t m = indices.size();
    float total = 0.0f;
    for (size_t k = 0; k + 1 < m; ++k) {
        total = static_cast<float>(static_cast<double>(total) + distance(vertices[indices[k + 1]], vertices[indices[k]]));
    }
    scales.resize(m);
    scales[0] = 0.0f;
    float running = 0.0f;
    for (size_t i = 1; i < m; ++i) {
        running = static_cast<float>(static_cast<double>(running) + distance(vertices[indices[i]], vertices[indices[i - 1]]));
        // Both sums add the same distances in the same order with the same float rounding, so
        // running equals total at the last point and its scale is exactly 1; points at x = 0, 1, 3
        // give 0, 1/3, 1. A zero total gives 0/0, NaN.
        scales[i] = running / total;
    }
    return scales;
}

void refindAlongContour(const std::vector<size_t>& indices, const std::vector<cv::Point3f>& source,
                        std::vector<cv::Point3f>& target) {
    const std::vector<float> sA = getScales(indices, source);
    const std::vector<float> sB = getScales(indices, target);
    const size_t m = indices.size();
    std::vector<cv::Point3f> moved;
    for (size_t i = 1; i + 1 < m; ++i) {
        bool flag = false;
        size_t j = 1;
        for (; j < m; ++j) {
            // Looks for the target segment whose half-open scale range holds the source scale;
            // with sB = (0, 0.5, 1) and sA[i] = 0.25 it stops at j = 1.
            if (sB[j - 1] <= sA[i] && sA[i] < sB[j]) {
                flag = true;
                break;
            }
        }
        CHECK(flag);
        // w weights the segment's start: sA[i] = 0.25 between 0 and 0.5 gives w = 0.5, the
        // midpoint.
        const float w = (sB[j] - sA[i]) / (sB[j] - sB[j - 1]);
        moved.push_back(target[indices[j - 1]] * w + target[indices[j]] * (1.0f - w));
    }
    // Written only after all are computed, because each interpolation must read target points at
    // their original places.
    for (size_t i = 1; i + 1 < m; ++i) target[indices[i]] = moved[i - 1];
}

}  // namespace vantor

/*
 * Carries points between a face's 3D triangle and its UV triangle, or between two 2D triangles,
 * through two barycentric weights. Each mapping builds the 2x2 Gram matrix of the source
 * triangle's edges from corner 0, and a right side of the edges' dot products with the offset
 * point. solveWeights solves that system, and the target corner 0 plus the weighted target edges
 * gives the result. Only the first three corners of a face or UV list are read. The face count and
 * UV count each bound the face index.
 */
#include "meshtools/barycentric_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/check.h"
#include "mesh/mesh.h"

namespace vantor {
namespace {

const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Solves the 2x2 normal equations; false (after the log line) when singular.
bool solveWeights(const cv::Matx22f& a, const cv::Vec2f& b, cv::Vec2f& x, int severity) {
    // With DECOMP_LU, cv::solve reports a singular matrix by returning false, which here means
    // collinear or coincident source corners.
    if (cv::solve(a, b, x, cv::DECOMP_LU)) return true;
    if (severity == google::GLOG_ERROR) {
        LOG(ERROR) << "Wrong system: " << a << " " << b;
    } else {
        LOG(WARNING) << "Wrong system: " << a << " " << b;
    }
    return false;
}

}  // namespace

cv::Point3f pixel2point(const Mesh& mesh, size_t faceIndex, const cv::Point2d& pixel) {
    const std::vector<std::vector<cv::Point2d>>& uvMapping = mesh.parametrization.uvMapping;
    if (faceIndex >= std::min(mesh.faces.size(), uvMapping.size()) || std::isnan(pixel.x) || std::isnan(pixel.y)) {
        return cv::Point3f(kNaNf, kNaNf, kNaNf);
    }
    const std::vector<cv::Point2d>& uv = uvMapping[faceIndex];
    // Differences are taken in double before narrowing to float, which keeps precision for large
    // pixel coordinates.
    const cv::Point2f e1(static_cast<float>(uv[1].x - uv[0].x), static_cast<float>(uv[1].y - uv[0].y));
    const cv::Point2f e2(static_cast<float>(uv[2].x - uv[0].x), static_cast<float>(uv[2].y - uv[0].y));
    const cv::Point2f d(static_cast<float>(pixel.x - uv[0].x), static_cast<float>(pixel.y - uv[0].y));
    const float e12 = e1.dot(e2);
    // Worked example: UVs (0,0), (10,0), (0,10) and pixel (2,3) give A = diag(100, 100) and b =
    // (20, 30), so x = (0.2, 0.3). The result is p0 + 0.2 (p1 - p0) + 0.3 (p2 - p0).
    const cv::Matx22f a(e1.dot(e1), e12, e12, e2.dot(e2));
    const cv::Vec2f b(e1.dot(d), e2.dot(d));
    cv::Vec2f x;
    if (!solveWeights(a, b, x, google::GLOG_ERROR)) return cv::Point3f(kNaNf, kNaNf, kNaNf);

    const std::vector<size_t>& face = mesh.faces[faceIndex];
    const cv::Point3f& p0 = mesh.vertices[face[0]];
    const cv::Point3f& p1 = mesh.vertices[face[1]];
    const cv::Point3f& p2 = mesh.vertices[face[2]];
    // x[0] weights corner 1 and x[1] weights corner 2; corner 0 implicitly gets 1 - x[0] - x[1].
    return p0 + (p1 - p0) * x[0] + (p2 - p0) * x[1];
}

cv::Point2d point2pixel(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::vector<cv::Point2d>>& uvMapping, size_t faceIndex,
                        const cv::Point3f& point) {
    if (faceIndex >= std::min(faces.size(), uvMapping.size()) || std::isnan(point.x) || std::isnan(point.y) ||
        std::isnan(point.z)) {
        return cv::Point2d(kNaN, kNaN);
    }
    const std::vector<size_t>& face = faces[faceIndex];
    const cv::Point3f& p0 = vertices[face[0]];
    const cv::Point3f e1 = vertices[face[1]] - p0;
    const cv::Point3f e2 = vertices[face[2]] - p0;
    const cv::Point3f d = point - p0;
    const float e12 = e1.dot(e2);
    const cv::Matx22f a(e1.dot(e1), e12, e12, e2.dot(e2));
    const cv::Vec2f b(e1.dot(d), e2.dot(d));
    cv::Vec2f x;
    if (!solveWeights(a, b, x, google::GLOG_ERROR)) return cv::Point2d(kNaN, kNaN);

    const std::vector<cv::Point2d>& uv = uvMapping[faceIndex];
    return uv[0] + (uv[1] - uv[0]) * static_cast<double>(x[0]) + (uv[2] - uv[0]) * static_cast<double>(x[1]);
}

cv::Point2d point2pixel(const Mesh& mesh, size_t faceIndex, const cv::Point3f& point) {
    return point2pixel(mesh.vertices, mesh.faces, mesh.parametrization.uvMapping, faceIndex, point);
}

cv::Point2d pixel2pixel(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to,
                        const cv::Point2d& pixel) {
    if (std::isnan(pixel.x) || std::isnan(pixel.y)) return cv::Point2d(kNaN, kNaN);
    const cv::Point2d e1 = from[1] - from[0];
    const cv::Point2d e2 = from[2] - from[0];
    const cv::Point2d d = pixel - from[0];
    // The dot products are formed in double and only then narrowed to float for the solver.
    const float e12 = static_cast<float>(e1.dot(e2));
    const cv::Matx22f a(static_cast<float>(e1.dot(e1)), e12, e12, static_cast<float>(e2.dot(e2)));
    const cv::Vec2f b(static_cast<float>(e1.dot(d)), static_cast<float>(e2.dot(d)));
    cv::Vec2f x;
    // A degenerate 2D triangle logs at WARNING here, not ERROR.
    if (!solveWeights(a, b, x, google::GLOG_WARNING)) return cv::Point2d(kNaN, kNaN);
    return to[0] + (to[1] - to[0]) * static_cast<double>(x[0]) + (to[2] - to[0]) * static_cast<double>(x[1]);
}

}  // namespace vantor

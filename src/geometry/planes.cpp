/*
 * Plane and line geometry on single-precision points, where a plane Vec4f (a, b, c, d) means a x +
 * b y + c z + d = 0 and (a, b, c) is its normal. The functions evaluate a point against a plane,
 * build normals and in-plane bases, project points onto lines and planes, and intersect two or
 * three planes. Lengths and scalings go through the double-precision helpers length and scaled.
 * Several functions check or log residuals after computing.
 */
#include "geometry/planes.h"

#include <cmath>
#include <limits>

#include "core/check.h"
#include "utils/operations.h"

using cv::norm;
using cv::Point3f;

namespace {

// The squares are summed in double, so large float components are not rounded before the root.
double length(const cv::Point3f& p) {
    const double x = p.x;
    const double y = p.y;
    const double z = p.z;
    return std::sqrt(x * x + y * y + z * z);
}

cv::Point3f scaled(const cv::Point3f& p, double factor) {
    return cv::Point3f(static_cast<float>(p.x * factor), static_cast<float>(p.y * factor),
                       static_cast<float>(p.z * factor));
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

float distFromPointToPlane(const cv::Point3f& p, const cv::Vec4f& plane) {
    // This is the signed distance only for a unit normal; otherwise it is scaled by the normal's
    // length. Example: (3, 0, 0) against (1, 0, 0, -1) gives 2.
    return plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3];
}

cv::Point3f getPlaneNormal(const cv::Vec4f& plane, bool normalize) {
    cv::Point3f n(plane[0], plane[1], plane[2]);
    if (!normalize) {
        return n;
    }
    const double len = length(n);
    // Normals no longer than 1e-6 are returned unscaled, and logged, instead of being divided by a
    // near-zero length.
    if (len > static_cast<double>(1e-6f)) {
        return scaled(n, 1.0 / len);
    }
    LOG(INFO) << "zero plane normal:" << n;
    return n;
}

void getPlanarBasis(cv::Point3f normal, cv::Point3f& u, cv::Point3f& v) {
    // Both candidates are perpendicular to the normal: n·c1 = nx nz + ny nz - nz (nx + ny) = 0,
    // and likewise for c2. They vanish together only for a zero normal, and taking the longer one
    // keeps the division away from zero. Example: normal (0, 0, 1) gives u = (1, 1, 0) / sqrt(2).
    const cv::Point3f c1(normal.z, normal.z, -normal.x - normal.y);
    const cv::Point3f c2(normal.y, -normal.x - normal.z, normal.y);
    const double length1 = length(c1);
    const double length2 = length(c2);
    u = length1 > length2 ? scaled(c1, 1.0 / length1) : scaled(c2, 1.0 / length2);
    // n × u is perpendicular to both vectors; it is normalised again because the normal need not
    // have unit length. For the example above, v = (-1, 1, 0) / sqrt(2).
    const cv::Point3f w = normal.cross(u);
    v = scaled(w, 1.0 / length(w));
    const float tolerance = 0.001f;
    if (std::fabs(u.dot(normal)) > tolerance || std::fabs(normal.dot(v)) > tolerance || std::fabs(u.dot(v)) > tolerance) {
        LOG(ERROR) << "Incorrect basis: " << normal << " " << u << " " << v;
    }
}

float calcTriangleArea(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c) {
    // Half the absolute 2D cross product of b - a and c - a. Example: (0, 0), (2, 0), (0, 2) give
    // |0·0 - 2·(-2)| · 0.5 = 2.
    return std::fabs((b.y - a.y) * (a.x - c.x) - (c.y - a.y) * (a.x - b.x)) * 0.5f;
}

cv::Point3f triangleNormal(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c) {
    // The result is not normalised: its length is twice the triangle's area, and its direction
    // follows the a, b, c winding by the right-hand rule.
    return (b - a).cross(c - a);
}

void projectPointsToLine(const std::vector<cv::Point3f>& points, cv::Point3f linePoint, cv::Point3f lineTangentVector,
                         std::vector<cv::Point3f>& projections) {
    CHECK_GT(norm(lineTangentVector), 1e-8);
    const cv::Point3f direction = scaled(lineTangentVector, 1.0 / length(lineTangentVector));
    std::vector<cv::Point3f> result(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // s is the signed distance from linePoint along the unit direction, so linePoint +
        // s·direction is the foot of the perpendicular from the point.
        const float s = (points[i] - linePoint).dot(direction);
        result[i] = linePoint + s * direction;
    }
    projections.swap(result);
}

void projectPointsToPlane(const std::vector<cv::Point3f>& points, const cv::Vec4f& plane,
                          std::vector<cv::Point3f>& projections) {
    const float eps = 1e-6f;
    // The normal must have unit length within 1e-6, so that the plane value of a point is its true
    // distance.
    CHECK_LT(fabs(norm(Point3f(plane[0], plane[1], plane[2])) - 1.0), eps);
    // note: the input is read in full before the output is written, so both may be one vector.
    std::vector<cv::Point3f> result;
    result.reserve(points.size());
    const cv::Point3f n = getPlaneNormal(plane, true);
    for (const cv::Point3f& p : points) {
        // w is minus the signed distance, so adding w·n moves p onto the plane. Example: p = (0,
        // 0, 5) and plane (0, 0, 1, -2) give w = -3 and the projection (0, 0, 2).
        const float w = -(plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3]);
        const cv::Point3f projection(static_cast<float>(static_cast<double>(n.x) * w) + p.x,
                                     static_cast<float>(static_cast<double>(n.y) * w) + p.y,
                                     static_cast<float>(static_cast<double>(n.z) * w) + p.z);
        result.push_back(projection);
        const double residue = distFromPointToPlane(projection, plane);
        // A large residue is only logged; the projection is still returned.
        if (std::fabs(residue) > static_cast<double>(eps)) {
            LOG(ERROR) << residue;
        }
    }
    projections.swap(result);
}

cv::Point3f projectPointsToPlane(cv::Point3f point, const cv::Vec4f& plane) {
    std::vector<cv::Point3f> projections;
    projectPointsToPlane(std::vector<cv::Point3f>{point}, plane, projections);
    return projections[0];
}

cv::Point3f intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, const cv::Vec4f& plane_3) {
    cv::Matx33d normals;
    cv::Vec3d offsets;
    const cv::Vec4f* planes[] = {&plane_1, &plane_2, &plane_3};
    // Row i holds plane i's normal as returned by getPlaneNormal, and offsets[i] holds that
    // plane's -d.
    for (int i = 0; i < 3; ++i) {
        const cv::Point3f n = getPlaneNormal(*planes[i], true);
        normals(i, 0) = n.x;
        normals(i, 1) = n.y;
        normals(i, 2) = n.z;
        offsets[i] = -static_cast<double>((*planes[i])[3]);
    }
    cv::Vec3d solution;
    // LU solving reports failure for a singular system, for example when two normals are parallel,
    // and the NaN point signals it.
    if (!cv::solve(normals, offsets, solution, cv::DECOMP_LU)) {
        return cv::Point3f(kNaN, kNaN, kNaN);
    }
    return cv::Point3f(static_cast<float>(solution[0]), static_cast<float>(solution[1]),
                       static_cast<float>(solution[2]));
}

void intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, cv::Point3f& linePoint,
                     cv::Point3f& lineDirection) {
    const cv::Point3f n1 = getPlaneNormal(plane_1, true);
    const cv::Point3f n2 = getPlaneNormal(plane_2, true);
    // The cross product of the two normals lies in both planes; it is not normalised, and it is
    // zero for parallel planes.
    lineDirection = n1.cross(n2);
    const int k = argmax(std::fabs(lineDirection.x), std::fabs(lineDirection.y), std::fabs(lineDirection.z));
    // The line crosses the coordinate plane across its main direction; solve there for
    // the two remaining coordinates, in increasing index order.
    const int first = k == 0 ? 1 : 0;
    const int second = k == 2 ? 1 : 2;
    const cv::Matx22d A(plane_1[first], plane_1[second], plane_2[first], plane_2[second]);
    const cv::Vec2d b(-static_cast<double>(plane_1[3]), -static_cast<double>(plane_2[3]));
    cv::Vec2d solution;
    // If the 2 by 2 system is singular, only the point is set to NaN; the direction keeps the
    // value computed above.
    if (!cv::solve(A, b, solution, cv::DECOMP_LU)) {
        linePoint = cv::Point3f(kNaN, kNaN, kNaN);
        return;
    }
    cv::Vec3f point(0, 0, 0);
    point[first] = static_cast<float>(solution[0]);
    point[second] = static_cast<float>(solution[1]);
    linePoint = cv::Point3f(point[0], point[1], point[2]);
    const double eps = 1e-4;
    // Both residuals must be below 1e-4, or the check fails and stops the program rather than
    // returning a point that lies off either plane.
    CHECK_LT(fabs(distFromPointToPlane(linePoint, plane_1)), eps);
    CHECK_LT(fabs(distFromPointToPlane(linePoint, plane_2)), eps);
}

// Planes, lines and triangles in single precision.
//
// A plane is a cv::Vec4f (a, b, c, d): the points with a x + b y + c z + d = 0. Its
// normal (a, b, c) points to the side where the plane value is positive; the plane is
// normalised when the normal has unit length, and then the plane value of a point is
// its signed distance. Nothing here rescales a plane's d.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

// The plane value a x + b y + c z + d, in single precision.
float distFromPointToPlane(const cv::Point3f& p, const cv::Vec4f& plane);

// (a, b, c); with `normalize` divided by its length when that exceeds 1e-6, otherwise
// returned as it is after the INFO line "zero plane normal:[x, y, z]".
cv::Point3f getPlaneNormal(const cv::Vec4f& plane, bool normalize);

// Two unit vectors u, v perpendicular to `normal` (any non-zero length) and to each
// other, v = normal x u normalised. Logs ERROR "Incorrect basis: " when the result is not
// orthogonal within 0.001. A zero normal gives non-finite vectors.
void getPlanarBasis(cv::Point3f normal, cv::Point3f& u, cv::Point3f& v);

// Unsigned area of a 2D triangle; the corner order does not matter.
float calcTriangleArea(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c);

// (b - a) x (c - a), not normalised: twice the area, towards the side from which a, b, c
// run counter-clockwise.
cv::Point3f triangleNormal(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c);

// Orthogonal projections onto the line through `linePoint` along `lineTangentVector`
// (check: tangent length > 1e-8). `projections` gets one point per input point.
void projectPointsToLine(const std::vector<cv::Point3f>& points, cv::Point3f linePoint, cv::Point3f lineTangentVector,
                         std::vector<cv::Point3f>& projections);

// Orthogonal projections onto a normalised plane (check: normal length 1 within 1e-6).
// A projection whose plane value exceeds 1e-6 is logged at ERROR level and kept.
void projectPointsToPlane(const std::vector<cv::Point3f>& points, const cv::Vec4f& plane,
                          std::vector<cv::Point3f>& projections);
cv::Point3f projectPointsToPlane(cv::Point3f point, const cv::Vec4f& plane);

// The common point of three planes, solved with each normal normalised and d as given
// (so exact only for normalised planes). Planes without a single common point give the
// NaN point.
cv::Point3f intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, const cv::Vec4f& plane_3);

// The line common to two planes: `lineDirection` = n1 x n2 of the unit normals, and
// `linePoint` the line's point whose coordinate along the direction's largest component
// is 0, solved from the raw coefficients. The point must lie on both planes within 1e-4
// (checks). Parallel planes give the zero direction and the NaN point.
void intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, cv::Point3f& linePoint,
                     cv::Point3f& lineDirection);

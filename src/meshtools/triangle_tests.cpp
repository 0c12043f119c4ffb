/*
 * 2D triangle tests built from cross products of point differences, with signs flipped to a fixed
 * orientation so either winding gives the same answer. The overlap test combines a
 * segment-crossing test with a point-in-triangle test. areFacesNeighbours uses the angle test and
 * edge sides to spot triangles that only touch at shared corners, and doUVTrianglesIntersect runs
 * the overlap test only on pairs that are not such neighbours.
 */
#include "meshtools/triangle_tests.h"

#include <cmath>
#include <utility>

#include "core/check.h"

namespace vantor {
namespace {

bool edgesCross(const cv::Point2d& p, const cv::Point2d& p2, const cv::Point2d& q, const cv::Point2d& q2) {
    const cv::Point2d a = p2 - p, b = q2 - q, c = p - q;
    // With c = p - q, the crossing point is p + (m/den) a = q + (k/den) b, and after the sign flip
    // both ratios must lie in [0, 1]; p = (0,0), p2 = (2,0), q = (1,-1), q2 = (1,1) give den = 4,
    // m = k = 2, crossing at (1,0).
    double den = b.y * a.x - b.x * a.y;
    double m = b.x * c.y - b.y * c.x;
    double k = a.x * c.y - a.y * c.x;
    if (den < 0) {
        den = -den;
        m = -m;
        k = -k;
    }
    if (den == 0) return m == 0 && k == 0;
    return 0 <= m && m <= den && 0 <= k && k <= den;
}

bool pointInTriangle(const std::vector<cv::Point2d>& t, const cv::Point2d& q) {
    const cv::Point2d e1 = t[1] - t[0], e2 = t[2] - t[0], r = q - t[0];
    double area = e1.x * e2.y - e1.y * e2.x;
    // alpha/area and beta/area are the weights of e1 and e2 in r; q is inside, boundary included,
    // when both are non-negative and their sum is at most 1.
    double alpha = e2.y * r.x - e2.x * r.y;
    double beta = r.y * e1.x - r.x * e1.y;
    if (area < 0) {
        area = -area;
        alpha = -alpha;
        beta = -beta;
    }
    return alpha >= 0 && beta >= 0 && alpha + beta <= area;
}

double cross2(const cv::Point2d& u, const cv::Point2d& v) { return u.x * v.y - u.y * v.x; }

int sign(double v) { return (v > 0) - (v < 0); }

}  // namespace

bool triTriOverlapTest2D(const std::vector<cv::Point2d>& t, const std::vector<cv::Point2d>& s) {
    static const int edges[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& et : edges)
        for (const auto& es : edges)
            if (edgesCross(t[et[0]], t[et[1]], s[es[0]], s[es[1]])) return true;
    // When no pair of edges meets, the triangles are apart or one lies wholly in the other, so
    // testing one corner of each is enough.
    return pointInTriangle(t, s[0]) || pointInTriangle(s, t[0]);
}

bool isPointInsideCone(const cv::Point2d& apex, const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& p) {
    const cv::Point2d a1 = a - apex, b1 = b - apex, p1 = p - apex;
    const double o = cross2(a1, b1);
    // h > 0 puts p counter-clockwise of a and g > 0 clockwise of b, which is inside the angle when
    // b is counter-clockwise of a; for o < 0 both signs flip.
    double g = cross2(p1, b1), h = cross2(a1, p1);
    if (o < 0) {
        g = -g;
        h = -h;
    }
    return g > 0 && h > 0;
}

bool checkIsTriangleDegenerative(const std::vector<cv::Point2d>& triangleVertexCoordinates) {
    CHECK_EQ(triangleVertexCoordinates.size(), 3)
        << "This function works only with triangles: checkIsTriangleDegenerative";
    const std::vector<cv::Point2d>& t = triangleVertexCoordinates;
    const double d01 = cv::norm(t[0] - t[1]), d12 = cv::norm(t[1] - t[2]), d02 = cv::norm(t[0] - t[2]);
    // Near-collinearity by the triangle inequality: sides 1, 1 and 1.99 give 1.99 >= 0.99 * 2 =
    // 1.98, so true.
    return d02 >= 0.99 * (d01 + d12) || d12 >= 0.99 * (d01 + d02) || d01 >= 0.99 * (d12 + d02);
}

void computePlaneCoeffForTriangles(const std::vector<cv::Point3f>& vertices,
                                   const std::vector<std::vector<size_t>>& faces,
                                   const std::vector<int>& faceNotCulledIndex2initialIndex,
                                   std::vector<bool>& isFaceDegenerate, std::vector<cv::Vec4f>& planeCoefficient) {
    CHECK_EQ(isFaceDegenerate.size(), faceNotCulledIndex2initialIndex.size());
    CHECK_EQ(planeCoefficient.size(), faceNotCulledIndex2initialIndex.size());
    for (size_t i = 0; i < faceNotCulledIndex2initialIndex.size(); ++i) {
        const std::vector<size_t>& face = faces[static_cast<size_t>(faceNotCulledIndex2initialIndex[i])];
        const cv::Point3f& p0 = vertices[face[0]];
        cv::Vec3f n(cv::Vec3f(vertices[face[1]] - p0).cross(cv::Vec3f(vertices[face[2]] - p0)));
        cv::normalize(n, n);
        // A zero or non-finite cross product cannot come out with length 1, so the 0.01 tolerance
        // marks such faces; entries are only ever set to true.
        if (std::fabs(cv::norm(n) - 1.0) < 0.01) {
            planeCoefficient[i] = cv::Vec4f(n[0], n[1], n[2], -(n[0] * p0.x + n[1] * p0.y + n[2] * p0.z));
        } else {
            isFaceDegenerate[i] = true;
        }
    }
}

bool areFacesNeighbours(const std::vector<cv::Point2d>& t, const std::vector<cv::Point2d>& s) {
    if (t.empty()) return false;
    std::vector<std::pair<int, int>> shared;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (t[i].x == s[j].x && t[i].y == s[j].y) shared.emplace_back(i, j);
    if (shared.size() == 1) {
        const int i = shared[0].first, j = shared[0].second;
        // a0 and a1 are the corner indices other than i (i = 1 gives 0 and 2); b0 and b1 likewise
        // for s.
        const int a0 = i == 0 ? 1 : 0, a1 = i == 2 ? 1 : 2;
        const int b0 = j == 0 ? 1 : 0, b1 = j == 2 ? 1 : 2;
        // The pair only touches when neither free corner of s lies strictly inside t's angle at
        // the shared corner and t's corner a0 is not strictly inside s's angle there.
        return !(isPointInsideCone(t[i], t[a0], t[a1], s[b0]) || isPointInsideCone(t[i], t[a0], t[a1], s[b1]) ||
                 isPointInsideCone(t[i], s[b0], s[b1], t[a0]));
    }
    if (shared.size() == 2) {
        const int i1 = shared[0].first, i2 = shared[1].first;
        const int j1 = shared[0].second, j2 = shared[1].second;
        const cv::Point2d edge = t[i2] - t[i1];
        // Corner indices sum to 3, so 3 - i1 - i2 is the unshared corner; the free corners must
        // lie strictly on opposite sides of the shared edge, so one on its line gives 0 and false.
        const int st = sign(cross2(edge, t[3 - i1 - i2] - t[i1]));
        const int ss = sign(cross2(edge, s[3 - j1 - j2] - t[i1]));
        return st * ss == -1;
    }
    return false;
}

bool doUVTrianglesIntersect(const std::vector<cv::Point2d>& t, const std::vector<cv::Point2d>& s) {
    if (areFacesNeighbours(t, s)) return false;
    return triTriOverlapTest2D(t, s);
}

}  // namespace vantor

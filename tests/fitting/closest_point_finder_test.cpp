/*
 * Checks a closest-point finder over triangle meshes against independent references: a
 * Voronoi-region closest point on one triangle, brute-force minima over every face or every
 * vertex, and seeded random queries. Each test builds a ClosestPointFinder from vertices and
 * three-index faces, mostly once per mode. Mode 0 searches every face; the default finder, which
 * the tests call fast, looks only at the faces around the nearest vertex, and mode 1 matches it in
 * the cases tried here. A failed search returns the all-NaN point and sets the face index to
 * faces.size(). Further tests cover shared indexes in copies, concurrent queries, tie-breaking,
 * failed checks and the projection helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "fitting/closest_point_finder.h"
#include "fitting_fixtures.h"
#include "test_support.h"

namespace {

// Query coordinates that must yield the undefined answer rather than some nearest point.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Undefined means all three coordinates are NaN; a point with only one NaN coordinate does not
// count.
bool isUndefined(const cv::Point3f& p) { return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z); }

// Closest point of a triangle by Voronoi regions (an implementation independent of the
// finder's projection-and-edges method).
cv::Point3f referenceClosestOnTriangle(const cv::Point3f& p, const cv::Point3f& a, const cv::Point3f& b,
                                       const cv::Point3f& c) {
    // Computes in double and rounds each returned point back to float.
    const cv::Point3d P(p), A(a), B(b), C(c);
    const cv::Point3d ab = B - A, ac = C - A, ap = P - A;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    // P is in A's vertex region when it lies behind both edges leaving A.
    if (d1 <= 0 && d2 <= 0) return a;
    const cv::Point3d bp = P - B;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    // P is in B's vertex region when it is past B along AB and no further along AC than along AB.
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // Edge AB region, with parameter d1 / (d1 - d3). For P (1, -1, 1) on the square's first face:
    // d1 = 2, d3 = -2 and vc = -8, so t = 0.5 and the result is (1, 0, 0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return cv::Point3f(A + ab * (d1 / (d1 - d3)));
    const cv::Point3d cp = P - C;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    // C's vertex region, the mirror of the test for B.
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    // Edge AC region, with parameter d2 / (d2 - d6) measured from A.
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return cv::Point3f(A + ac * (d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    // Edge BC region, with the parameter measured from B towards C.
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        return cv::Point3f(B + (C - B) * ((d4 - d3) / ((d4 - d3) + (d5 - d6))));
    }
    // Interior case: B and C get the weights vb and vc divided by their sum with va, and A takes
    // the rest.
    const double denom = 1.0 / (va + vb + vc);
    return cv::Point3f(A + ab * (vb * denom) + ac * (vc * denom));
}

// Returns the smallest reference distance from p to any face; with no faces it stays at the double
// maximum.
double bruteForceDistance(const fitting_test::TriangleMesh& mesh, const cv::Point3f& p) {
    double best = std::numeric_limits<double>::max();
    for (const auto& f : mesh.faces) {
        const cv::Point3f c = referenceClosestOnTriangle(p, mesh.vertices[f[0]], mesh.vertices[f[1]], mesh.vertices[f[2]]);
        best = std::min(best, cv::norm(c - p));
    }
    return best;
}

// The strict < keeps the lowest index on ties. An empty list yields 0.
size_t bruteForceVertex(const std::vector<cv::Point3f>& vertices, const cv::Point3f& p) {
    size_t best = 0;
    for (size_t i = 1; i < vertices.size(); ++i) {
        if (cv::norm(vertices[i] - p) < cv::norm(vertices[best] - p)) best = i;
    }
    return best;
}

// The fixed seed gives the same queries, and so the same expected values, on every run. Each
// coordinate is uniform in [-spread, spread).
std::vector<cv::Point3f> randomQueries(size_t count, float spread, uint64_t seed) {
    cv::RNG rng(seed);
    std::vector<cv::Point3f> q(count);
    for (cv::Point3f& p : q) p = cv::Point3f(rng.uniform(-spread, spread), rng.uniform(-spread, spread), rng.uniform(-spread, spread));
    return q;
}

// Two triangles of the plane z = 0 sharing the edge 1-2: (0,0) (2,0) (0,2) and (2,0) (2,2) (0,2).
const std::vector<cv::Point3f> kSquare = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}};
// Vertices 1 and 2 lie on both faces, vertex 0 only on face 0 and vertex 3 only on face 1.
const std::vector<std::vector<size_t>> kSquareFaces = {{0, 1, 2}, {1, 3, 2}};

}  // namespace

// The first case expects face 0 for a point on both faces, so a tie between faces at equal
// distance goes to the lower face index.
TEST(ClosestPointFinder, AnswersOnATwoTriangleSquareInBothModes) {
    struct Case {
        const char* what;
        cv::Point3f query, point;
        size_t face;
    };
    const Case cases[] = {
        {"at a vertex shared by both faces: lowest face", {2, 0, 0}, {2, 0, 0}, 0},
        {"above the interior", {0.5f, 0.5f, 3}, {0.5f, 0.5f, 0}, 0},
        {"below the second face's interior", {1.5f, 1.75f, -2}, {1.5f, 1.75f, 0}, 1},
        {"beyond an edge: clamped edge point", {1, -1, 1}, {1, 0, 0}, 0},
        {"beyond a corner: the corner", {3, 3, 1}, {2, 2, 0}, 1},
    };
    // Runs mode 1 first and then mode 0; both must give the same answers on this square.
    for (int mode : {1, 0}) {
        ClosestPointFinderParams params;
        params.mode = mode;
        const ClosestPointFinder finder(kSquare, kSquareFaces, params);
        for (const Case& c : cases) {
            // 99 is not a valid face, so the face check below also proves that getClosestPoint
            // wrote the index.
            size_t face = 99;
            const cv::Point3f p = finder.getClosestPoint(c.query, &face);
            EXPECT_NEAR(p.x, c.point.x, 1e-6) << c.what << " mode " << mode;
            EXPECT_NEAR(p.y, c.point.y, 1e-6) << c.what << " mode " << mode;
            EXPECT_NEAR(p.z, c.point.z, 1e-6) << c.what << " mode " << mode;
            EXPECT_EQ(face, c.face) << c.what << " mode " << mode;
        }
        // A vertex query is at distance 0.
        EXPECT_EQ(finder.getClosestPoint(kSquare[3], nullptr), kSquare[3]);
    }
}

// Answers that could only come from the face-less vertex 3 or from the collinear face 1 must be
// undefined.
TEST(ClosestPointFinder, UndefinedAnswersAndInfiniteQueries) {
    // Vertex 3 is used by no face; vertex 4 only by a zero-area face.
    const std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {-3, 0, 0}, {-4, 0, 0}, {-5, 0, 0}};
    const std::vector<std::vector<size_t>> f = {{0, 1, 2}, {4, 5, 6}};
    for (int mode : {1, 0}) {
        ClosestPointFinderParams params;
        params.mode = mode;
        const ClosestPointFinder finder(v, f, params);
        size_t face = 0;
        EXPECT_TRUE(isUndefined(finder.getClosestPoint(cv::Point3f(kNaN, 0, 0), &face)));
        // A NaN query reports one past the last valid index: face 2 (f.size()) and vertex 7
        // (v.size()).
        EXPECT_EQ(face, f.size());
        EXPECT_EQ(finder.getClosestVertex(cv::Point3f(0, kNaN, 0)), v.size());
        // The zero-area face is never chosen.
        face = 0;
        // For query (-4, 0.1, 0) the nearest vertex is 5, at 0.1, and it lies only on the
        // zero-area face, so mode 1 finds nothing. Mode 0 scans every face and lands on face 0's
        // edge x = 0 at (0, 0.1, 0), distance 4.
        const cv::Point3f nearDegenerate = finder.getClosestPoint(cv::Point3f(-4, 0.1f, 0), &face);
        if (mode == 1) {
            EXPECT_TRUE(isUndefined(nearDegenerate));
            EXPECT_EQ(face, f.size());
        } else {
            EXPECT_EQ(face, 0u);
            EXPECT_LT(cv::norm(nearDegenerate - cv::Point3f(0, 0.1f, 0)), 1e-6);
        }
        // An infinite coordinate is processed and finds nothing nearer than infinity.
        EXPECT_TRUE(isUndefined(finder.getClosestPoint(cv::Point3f(kInf, 0, 0), &face)));
        // face is set back to f.size() even though the previous call left 0 in it.
        EXPECT_EQ(face, f.size());
    }
    // Fast mode: the nearest vertex is isolated, so nothing is found although faces exist.
    const ClosestPointFinder fast(v, f);
    size_t face = 0;
    // For query (5, 5, 4.9) the nearest vertex is 3, at 0.1, and it belongs to no face, so the
    // default finder returns undefined although face 0 exists.
    EXPECT_TRUE(isUndefined(fast.getClosestPoint(cv::Point3f(5, 5, 4.9f), &face)));
    EXPECT_EQ(face, f.size());
    // getClosestVertex ignores faces, so it still reports the isolated vertex.
    EXPECT_EQ(fast.getClosestVertex(cv::Point3f(5, 5, 4.9f)), 3u);
}

TEST(ClosestPointFinder, FastModeMissesANearerFaceAwayFromTheNearestVertex) {
    // A large triangle below the query (distance 1, its corners about 10 away) and a
    // small one whose nearest corner is 1.2 away.
    const std::vector<cv::Point3f> v = {{-10, -5, 0}, {10, -5, 0}, {0, 10, 0}, {0, 1, 2.2f}, {0, 1, 3}, {1, 1, 3}};
    const std::vector<std::vector<size_t>> f = {{0, 1, 2}, {3, 4, 5}};
    const cv::Point3f query(0, 1, 1);
    size_t face = 9;
    // For query (0, 1, 1) the nearest vertex is 3, at 1.2, while the large triangle's corners are
    // about 9.1 to 11.7 away. The fast search therefore only sees face 1 and returns its corner.
    const cv::Point3f fast = ClosestPointFinder(v, f).getClosestPoint(query, &face);
    EXPECT_EQ(face, 1u);
    EXPECT_NEAR(cv::norm(fast - query), 1.2, 1e-6);
    ClosestPointFinderParams exhaustive;
    exhaustive.mode = 0;
    // Exhaustive mode finds the foot of the perpendicular inside face 0, at distance 1.
    const cv::Point3f slow = ClosestPointFinder(v, f, exhaustive).getClosestPoint(query, &face);
    EXPECT_EQ(face, 0u);
    EXPECT_EQ(slow, cv::Point3f(0, 1, 0));
}

TEST(ClosestPointFinder, EqualsBruteForceOnASphereAlsoUnderConcurrentQueries) {
    const fitting_test::TriangleMesh mesh = fitting_test::icosphere(3);
    const std::vector<cv::Point3f> queries = randomQueries(2000, 1.5f, 7);
    const ClosestPointFinder fast(mesh.vertices, mesh.faces);
    ClosestPointFinderParams params;
    params.mode = 0;
    const ClosestPointFinder exhaustive(mesh.vertices, mesh.faces, params);

    std::vector<cv::Point3f> serialPoints(queries.size());
    std::vector<size_t> serialFaces(queries.size()), serialVertices(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        const cv::Point3f& q = queries[i];
        // Nearest vertex: equal distance to the brute-force one in both modes.
        const double bestVertexDistance = cv::norm(mesh.vertices[bruteForceVertex(mesh.vertices, q)] - q);
        serialVertices[i] = fast.getClosestVertex(q);
        EXPECT_NEAR(cv::norm(mesh.vertices[serialVertices[i]] - q), bestVertexDistance, 1e-6) << i;
        EXPECT_NEAR(cv::norm(mesh.vertices[exhaustive.getClosestVertex(q)] - q), bestVertexDistance, 1e-6) << i;
        // Nearest surface point: the exhaustive mode equals brute force over all faces.
        size_t face = 0;
        const cv::Point3f p = exhaustive.getClosestPoint(q, &face);
        EXPECT_NEAR(cv::norm(p - q), bruteForceDistance(mesh, q), 1e-5) << i;
        ASSERT_LT(face, mesh.faces.size());
        // The fast mode equals brute force over the faces around the nearest vertex.
        serialPoints[i] = fast.getClosestPoint(q, &serialFaces[i]);
        ASSERT_LT(serialFaces[i], mesh.faces.size());
        double around = std::numeric_limits<double>::max();
        for (const auto& f : mesh.faces) {
            // Only faces containing the nearest vertex the finder itself reported are counted,
            // which matches the fast mode's restricted search.
            if (std::find(f.begin(), f.end(), serialVertices[i]) == f.end()) continue;
            around = std::min(around, cv::norm(referenceClosestOnTriangle(q, mesh.vertices[f[0]], mesh.vertices[f[1]],
                                                                          mesh.vertices[f[2]]) - q));
        }
        EXPECT_NEAR(cv::norm(serialPoints[i] - q), around, 1e-5) << i;
    }

    // The same finder queried from eight threads at once gives the serial answers.
    std::atomic<int> mismatches(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Thread t starts at query t and steps by 3, so several threads ask the same queries at
        // once. Every point, face and vertex must equal the serial answer exactly.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = static_cast<size_t>(t); i < queries.size(); i += 3) {
                    size_t face = 0;
                    const cv::Point3f p = fast.getClosestPoint(queries[i], &face);
                    if (p != serialPoints[i] || face != serialFaces[i] ||
                        fast.getClosestVertex(queries[i]) != serialVertices[i]) {
                        // The counter is atomic because all eight threads may increment it at
                        // once.
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ClosestPointFinder, CopiesShareTheIndexAndInitFastAddsNothingTwice) {
    ClosestPointFinder finder(kSquare, kSquareFaces);
    // The constructor already fills vertexFaces with, for each vertex, the faces containing it in
    // ascending order.
    ASSERT_EQ(finder.vertexFaces.size(), 4u);
    EXPECT_EQ(finder.vertexFaces[1], (std::vector<size_t>{0, 1}));
    // A second initFast must not append the faces again: vertex 2 still lists each of its two
    // faces once.
    finder.initFast();
    EXPECT_EQ(finder.vertexFaces[2], (std::vector<size_t>{0, 1}));
    const ClosestPointFinder copy = finder;
    // The copy holds the very same index object (equal pointers), not a rebuilt one.
    EXPECT_EQ(copy.index.get(), finder.index.get());
    // (1.9, 2.1, 0) is nearest to vertex 3 at (2, 2, 0), and the copy answers through the shared
    // index.
    EXPECT_EQ(copy.getClosestVertex(cv::Point3f(1.9f, 2.1f, 0)), 3u);
}

TEST(ClosestPointFinder, ExhaustiveVertexTiesKeepTheLowestIndex) {
    const std::vector<cv::Point3f> v = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}};
    ClosestPointFinderParams params;
    params.mode = 0;
    // All three vertices are at distance 1 from the origin, so the lowest index 0 wins. At (0,
    // 0.1, 0) vertex 2 is nearer, at 0.9, and wins alone. Empty faces are accepted for vertex
    // queries.
    EXPECT_EQ(ClosestPointFinder(v, {}, params).getClosestVertex(cv::Point3f(0, 0, 0)), 0u);
    EXPECT_EQ(ClosestPointFinder(v, {}, params).getClosestVertex(cv::Point3f(0, 0.1f, 0)), 2u);
}

TEST(ClosestPointFinder, FailedChecks) {
    const std::vector<cv::Point3f> none;
    const std::vector<std::vector<size_t>> outOfRange = {{0, 1, 4}};
    // Index 4 with only four vertices fails the check while the finder is built, and the message
    // prints both values.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { ClosestPointFinder finder(kSquare, outOfRange); },
                                            "vertexIndex < vertices.size() (4 vs. 4)"));
    // A vertex query on no vertices fails a check instead of returning an index.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { ClosestPointFinder(none, {}).getClosestVertex(cv::Point3f()); },
                                            "Check failed: !vertices.empty() "));
    // An empty mesh answers getClosestPoint with the undefined point.
    size_t face = 5;
    // face becomes 0, which is faces.size() for an empty mesh, so this follows the same not-found
    // rule as above.
    EXPECT_TRUE(isUndefined(ClosestPointFinder(none, {}).getClosestPoint(cv::Point3f(), &face)));
    EXPECT_EQ(face, 0u);
    const std::vector<std::vector<size_t>> quad = {{0, 1, 3, 2}};
    // A four-corner face fails the three-corner check.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { ClosestPointFinder(kSquare, quad).getClosestPoint(cv::Point3f(1, 1, 1), nullptr); },
        "Check failed: face.size() == 3 "));
}

TEST(ClosestPointFinder, SegmentProjection) {
    const cv::Point3f a(0, 0, 0), b(2, 0, 0);
    // Points project perpendicularly onto the segment and clamp to the nearer end beyond it; a
    // zero-length segment gives the undefined point.
    EXPECT_EQ(projectPointOnSegment3D(a, b, cv::Point3f(0.5f, 3, 1)), cv::Point3f(0.5f, 0, 0));
    EXPECT_EQ(projectPointOnSegment3D(a, b, cv::Point3f(-1, 1, 0)), a);
    EXPECT_EQ(projectPointOnSegment3D(a, b, cv::Point3f(5, 1, 0)), b);
    EXPECT_TRUE(isUndefined(projectPointOnSegment3D(a, a, cv::Point3f(1, 1, 1))));
    cv::Point3f nearest;
    const std::vector<cv::Point3f> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // computeNearestFacePoint returns the distance and writes the nearest point: here 2, straight
    // below the interior point (0.25, 0.25).
    EXPECT_FLOAT_EQ(computeNearestFacePoint(cv::Point3f(0.25f, 0.25f, -2), tri, {0, 1, 2}, &nearest), 2.0f);
    EXPECT_EQ(nearest, cv::Point3f(0.25f, 0.25f, 0));
    // (1, 1, 0) lies past the hypotenuse in the triangle's plane, so the nearest point is the
    // hypotenuse midpoint (0.5, 0.5, 0), at sqrt(0.5); this call uses the overload with an extra
    // point argument.
    EXPECT_FLOAT_EQ(computeNearestFacePoint(cv::Point3f(1, 1, 0), tri, {0, 1, 2}, cv::Point3f(0, 0, 1), &nearest),
                    static_cast<float>(std::sqrt(0.5)));
    EXPECT_LT(cv::norm(nearest - cv::Point3f(0.5f, 0.5f, 0)), 1e-7);
    // Three collinear corners give a NaN distance and leave the undefined point in nearest.
    EXPECT_TRUE(std::isnan(computeNearestFacePoint(cv::Point3f(1, 1, 0), {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 1, 2},
                                                   &nearest)));
    EXPECT_TRUE(isUndefined(nearest));
}

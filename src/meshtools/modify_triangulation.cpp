// Improvement of a cap triangulation: Delaunay edge flips and longest-edge bisection.
// Mesh faces with a corner in the cap plane are fixed neighbours: they never flip, and
// when an outline edge is bisected the mesh face across it is split as well.
#include "cut_mesh_plane_modifier.h"

#include "core/check.h"

#include <algorithm>
#include <array>

namespace Meshing {
namespace {

// Triangle of the working triangulation, with vertex indices into points_. neighbours[i] is the
// triangle across the edge opposite corner i, or -1 on a border. neighbourCorners[i] is that
// neighbour's slot for the same edge, so back-links need no search. meshFace is the index in
// faces_ for a fixed mesh face, and -1 for a cap triangle that may be flipped and refined.
struct DeTri {
    std::array<int, 3> corners{{-1, -1, -1}};
    std::array<int, 3> neighbours{{-1, -1, -1}};
    std::array<signed char, 3> neighbourCorners{{-1, -1, -1}};
    int meshFace = -1;
};

// One triangle side keyed by its vertex pair (lo < hi), with the slot opposite it. Sorting by key
// brings the two sides of each shared edge together.
struct Triad {
    int lo, hi, triangle, opposite;
};

// Cap on 2 × pending flips + pending refinements. Past it, run logs an error and fails.
constexpr size_t kStackLimit = 500000000;
// Number of flip attempts on one (triangle, slot) key before later attempts on it are skipped. run
// restarts the count of keys that passed it before each refinement.
constexpr int kFlipLimit = 10000;

// Twice the signed xy area of p, q, r, with z ignored. For example (0,0), (1,0), (0,1) gives
// (1)(1) − (0)(−1) = 1, so counter-clockwise is positive.
double orient(const cv::Point3d& p, const cv::Point3d& q, const cv::Point3d& r) {
    return (q.x - p.x) * (r.y - q.y) - (q.y - p.y) * (r.x - q.x);
}

// Triangle (a, b, c) shares edge b-c with a neighbour whose far corner is d. Returns whether b-c
// should be replaced by a-d. s (±1) turns the winding of the cap into the sign these tests expect.
bool NeedFlip(const std::vector<cv::Point3d>& points, int ia, int ib, int ic, int id, double s) {
    const cv::Point3d& a = points[size_t(ia)];
    const cv::Point3d& b = points[size_t(ib)];
    const cv::Point3d& c = points[size_t(ic)];
    const cv::Point3d& d = points[size_t(id)];
    // No flip when, scaled by s, a,b,d or d,c,a strictly turns the wrong way, that is, when the
    // quadrilateral is not convex at b or c.
    if (s * orient(a, b, d) > 0 || s * orient(d, c, a) > 0) return false;
    auto lift = [](const cv::Point3d& p) { return p.x * p.x + p.y * p.y; };
    const double dd = lift(d);
    // Rows are a, b, c relative to d, lifted onto the paraboloid x²+y². The determinant is the
    // in-circle test of d against the circle through a, b, c.
    const double m[3][3] = {{a.x - d.x, a.y - d.y, lift(a) - dd},
                            {b.x - d.x, b.y - d.y, lift(b) - dd},
                            {c.x - d.x, c.y - d.y, lift(c) - dd}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // d inside the circumcircle, or exactly on it, asks for a flip. Cocircular quadrilaterals can
    // therefore flip back and forth until the counters in flip stop them.
    return s * det <= 0;
}

// Squared xy length of the edge opposite each corner; the cap lies in one z plane.
std::array<double, 3> squaredEdges(const std::vector<cv::Point3d>& points, const DeTri& t) {
    std::array<double, 3> l{};
    for (int i = 0; i < 3; ++i) {
        const cv::Point3d& p = points[size_t(t.corners[size_t((i + 1) % 3)])];
        const cv::Point3d& q = points[size_t(t.corners[size_t((i + 2) % 3)])];
        l[size_t(i)] = (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y);
    }
    return l;
}

// Ties go to the lower index. For example {4, 4, 1} gives 0.
int longestIndex(const std::array<double, 3>& l) {
    int g = 0;
    if (l[1] > l[0]) g = 1;
    if (l[2] > l[size_t(g)]) g = 2;
    return g;
}

// Whether a cap triangle should be refined. Every length test works on squares.
bool BadTriangle(const std::vector<cv::Point3d>& points, int t, const std::vector<DeTri>& triangles,
                 double minLength, double maxLength, double refineLength, double ratio) {
    const DeTri& tri = triangles[size_t(t)];
    const std::array<double, 3> l = squaredEdges(points, tri);
    const double shortest = std::min(l[0], std::min(l[1], l[2]));
    const int g = longestIndex(l);
    const double longest = l[size_t(g)];
    // Triangles with an edge shorter than minLength are never refined, even if very long on other
    // sides.
    if (minLength * minLength > shortest) return false;
    if (longest > maxLength * maxLength) return true;
    if (refineLength * refineLength > longest) return false;
    // Quality refinement needs a cap neighbour across the longest edge. A border or mesh face
    // there stops it.
    const int across = tri.neighbours[size_t(g)];
    if (across < 0 || triangles[size_t(across)].meshFace >= 0) return false;
    const cv::Point3d& p0 = points[size_t(tri.corners[0])];
    const cv::Point3d r1 = points[size_t(tri.corners[1])] - p0;
    const cv::Point3d r2 = points[size_t(tri.corners[2])] - p0;
    // w is twice the signed area, and (ux, uy)/w is the circumcentre relative to p0. (dx, dy) is w
    // times the vector from the circumcentre to p2, so no division by a near-zero w is needed.
    const double w = 2.0 * (r1.x * r2.y - r1.y * r2.x);
    const double n1 = r1.x * r1.x + r1.y * r1.y;
    const double n2 = r2.x * r2.x + r2.y * r2.y;
    const double ux = r2.y * n1 - r1.y * n2;
    const double uy = r1.x * n2 - r2.x * n1;
    const double dx = w * r2.x - ux, dy = w * r2.y - uy;
    // Bad when ratio × circumradius exceeds the shortest edge, with both sides multiplied by w².
    // For (0,0), (2,0), (0,2): w = 8, centre (1,1), |d|² = 128 and shortest = 4, so it is bad when
    // ratio² · 128 > 256, that is, ratio > √2.
    return ratio * ratio * (dx * dx + dy * dy) > shortest * w * w;
}

// Holds references to the caller's mesh for one run. Cap triangles and their fixed mesh neighbours
// are converted to DeTri, Delaunay flips and longest-edge bisections are alternated, and the
// results are written back into the same vectors.
class Improver {
public:
    Improver(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
             std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<std::vector<size_t>>* pedestals)
        : vertices_(vertices), faces_(faces), uvMapping_(uvMapping), pedestals_(pedestals) {}

    // capFaces must be non-empty, because its first corner sets the cap plane. triangles_ keeps
    // the cap triangles first (0..capCount−1), then the mesh faces touching the plane, then the
    // triangles created by bisection.
    bool run(std::vector<std::vector<size_t>>& capFaces, double minEdge, double maxEdge, double refineEdge,
             double ratio) {
        const float cz = vertices_[capFaces[0][0]].z;
        for (const std::vector<size_t>& face : capFaces) {
            DeTri t;
            for (int i = 0; i < 3; ++i) t.corners[size_t(i)] = int(face[size_t(i)]);
            triangles_.push_back(t);
        }
        for (size_t f = 0; f < faces_.size(); ++f) {
            const std::vector<size_t>& face = faces_[f];
            // A mesh face takes part when any corner has exactly the cap's z. Only such faces can
            // share an edge with the cap.
            if (vertices_[face[0]].z != cz && vertices_[face[1]].z != cz && vertices_[face[2]].z != cz) continue;
            DeTri t;
            for (int i = 0; i < 3; ++i) t.corners[size_t(i)] = int(face[size_t(i)]);
            t.meshFace = int(f);
            triangles_.push_back(t);
        }
        const size_t capCount = capFaces.size();
        // s_ follows the sign of the cap triangle with the largest |area|, so orientation tests
        // agree with the cap's winding even if tiny triangles are flipped.
        double largest = -1.0;
        s_ = 1.0;
        for (size_t t = 0; t < capCount; ++t) {
            const cv::Point3f& p0 = vertices_[capFaces[t][0]];
            const cv::Point3f& p1 = vertices_[capFaces[t][1]];
            const cv::Point3f& p2 = vertices_[capFaces[t][2]];
            const float ax = p1.x - p0.x, ay = p1.y - p0.y, bx = p2.x - p0.x, by = p2.y - p0.y;
            const double area = double(ax) * double(by) - double(ay) * double(bx);
            if (std::abs(area) > largest) {
                largest = std::abs(area);
                s_ = area > 0 ? -1.0 : 1.0;
            }
        }
        if (!linkTriangles()) return false;
        // successor_ maps each contour vertex to the next one of its pedestal list, wrapping at
        // the end. All other vertices map to -1. bisect keeps it up to date and rebuildPedestals
        // reads it back.
        if (pedestals_ != nullptr) {
            successor_.assign(vertices_.size(), -1);
            for (const std::vector<size_t>& list : *pedestals_)
                for (size_t k = 0; k < list.size(); ++k) successor_[list[k]] = int(list[(k + 1) % list.size()]);
        }
        points_.reserve(vertices_.size());
        for (const cv::Point3f& v : vertices_) points_.emplace_back(v.x, v.y, v.z);

        // Each cap-cap edge is queued once, from the lower-numbered side.
        for (size_t t = 0; t < capCount; ++t)
            for (int e = 0; e < 3; ++e) {
                const int n = triangles_[t].neighbours[size_t(e)];
                if (n >= 0 && isCap(n) && size_t(n) >= t) flips_.push_back({int(t), e});
            }
        for (size_t t = 0; t < capCount; ++t) refines_.push_back(int(t));

        // Flips always run first, so each refinement test sees a triangulation with no pending
        // flips.
        while (!flips_.empty() || !refines_.empty()) {
            if (!flips_.empty()) {
                const std::pair<int, int> item = flips_.back();
                flips_.pop_back();
                if (!flip(item.first, item.second)) return false;
            } else {
                // Only keys that passed kFlipLimit are reset here. Counts below the limit carry
                // over.
                for (int key : exceeded_) counters_[size_t(key)] = 0;
                exceeded_.clear();
                const int t = refines_.back();
                refines_.pop_back();
                if (BadTriangle(points_, t, triangles_, minEdge, maxEdge, refineEdge, ratio)) refine(t);
            }
            // Each refinement can push up to five triangles and each flip four sides, and this cap
            // stops runaway growth of the stacks.
            if (2 * flips_.size() + refines_.size() > kStackLimit) {
                LOG(ERROR) << "Unsuspected error in ModifyTriangulation";
                return false;
            }
        }

        // New cap triangles from bisection are emitted too. Split mesh faces were already changed
        // in place in faces_.
        capFaces.clear();
        for (const DeTri& t : triangles_)
            if (t.meshFace < 0)
                capFaces.push_back({size_t(t.corners[0]), size_t(t.corners[1]), size_t(t.corners[2])});
        // Midpoints were appended to points_, so new vertices follow the old ones. The old
        // vertices are copied back unchanged, up to float rounding.
        vertices_.resize(points_.size());
        for (size_t i = 0; i < points_.size(); ++i)
            vertices_[i] = cv::Point3f(float(points_[i].x), float(points_[i].y), float(points_[i].z));
        if (pedestals_ != nullptr) rebuildPedestals();
        return true;
    }

private:
    bool isCap(int t) const { return triangles_[size_t(t)].meshFace < 0; }

    // Fills neighbours by pairing equal sides. A side seen once stays a border (-1). A side shared
    // by three or more triangles makes the run fail.
    bool linkTriangles() {
        std::vector<Triad> triads;
        triads.reserve(triangles_.size() * 3);
        for (size_t t = 0; t < triangles_.size(); ++t)
            for (int i = 0; i < 3; ++i) {
                const int a = triangles_[t].corners[size_t(i)];
                const int b = triangles_[t].corners[size_t((i + 1) % 3)];
                // Side from corner i to corner i+1 lies opposite corner i+2.
                triads.push_back({std::min(a, b), std::max(a, b), int(t), (i + 2) % 3});
            }
        std::sort(triads.begin(), triads.end(),
                  [](const Triad& x, const Triad& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi; });
        auto same = [](const Triad& x, const Triad& y) { return x.lo == y.lo && x.hi == y.hi; };
        for (size_t k = 0; k + 1 < triads.size(); ++k) {
            if (!same(triads[k], triads[k + 1])) continue;
            // A third side with the same key means a non-manifold edge.
            if (k + 2 < triads.size() && same(triads[k], triads[k + 2])) {
                LOG(WARNING) << "Bad triangulation topology.";
                return false;
            }
            const Triad& x = triads[k];
            const Triad& y = triads[k + 1];
            setNeighbour(x.triangle, x.opposite, y.triangle, y.opposite);
            setNeighbour(y.triangle, y.opposite, x.triangle, x.opposite);
            ++k;
        }
        return true;
    }

    // Sets one direction only; backLink or a second call sets the other.
    void setNeighbour(int t, int slot, int n, int corner) {
        triangles_[size_t(t)].neighbours[size_t(slot)] = n;
        triangles_[size_t(t)].neighbourCorners[size_t(slot)] = static_cast<signed char>(corner);
    }

    // Points the neighbour across slot `slot` of t back at t.
    void backLink(int t, int slot) {
        const DeTri& tri = triangles_[size_t(t)];
        const int n = tri.neighbours[size_t(slot)];
        if (n < 0) return;
        setNeighbour(n, tri.neighbourCorners[size_t(slot)], t, slot);
    }

    // Returning false aborts the whole run on inconsistent adjacency. Returning true means the
    // flip was done or skipped.
    bool flip(int t, int e) {
        const size_t key = size_t(t) * 3 + size_t(e);
        // counters_ is indexed by t·3 + e and grows with the triangle count.
        if (counters_.size() <= key) counters_.resize(key + 1, 0);
        if (++counters_[key] > kFlipLimit) {
            if (counters_[key] == kFlipLimit + 1) exceeded_.push_back(int(key));
            return true;
        }
        DeTri& tt = triangles_[size_t(t)];
        const int n = tt.neighbours[size_t(e)];
        // Mesh faces and borders are never flipped across.
        if (n < 0 || !isCap(n)) return true;
        DeTri& nn = triangles_[size_t(n)];
        const int p = tt.neighbourCorners[size_t(e)];
        const int a = tt.corners[size_t(e)];
        const int b = tt.corners[size_t((e + 1) % 3)];
        const int c = tt.corners[size_t((e + 2) % 3)];
        const int d = nn.corners[size_t(p)];
        if (!NeedFlip(points_, a, b, c, d, s_)) return true;
        const int p1 = (p + 1) % 3, p2 = (p + 2) % 3;
        const int e1 = (e + 1) % 3, e2 = (e + 2) % 3;
        // The flip is skipped when one triangle lies beyond both edges at c, or both edges at b,
        // because that triangle already holds edge a-d. It is also skipped when both of those
        // neighbours are absent.
        if (tt.neighbours[size_t(e1)] == nn.neighbours[size_t(p2)] ||
            tt.neighbours[size_t(e2)] == nn.neighbours[size_t(p1)])
            return true;
        // n must list c then b after d, opposite to t's b then c. Otherwise the windings disagree
        // and the run fails.
        if (nn.corners[size_t(p1)] != c || nn.corners[size_t(p2)] != b) {
            if (nn.corners[size_t(p1)] == b && nn.corners[size_t(p2)] == c) LOG(WARNING) << ",";
            else LOG(WARNING) << "yuck";
            return false;
        }
        if (nn.neighbours[size_t(p)] != t) {
            LOG(WARNING) << "oops";
            return false;
        }
        // Outer neighbours: (triangle, opposite corner) across (c,a), (a,b) of t and
        // (d,c), (b,d) of n.
        const int tCA = tt.neighbours[size_t(e1)], tCAc = tt.neighbourCorners[size_t(e1)];
        const int tAB = tt.neighbours[size_t(e2)], tABc = tt.neighbourCorners[size_t(e2)];
        const int nDC = nn.neighbours[size_t(p2)], nDCc = nn.neighbourCorners[size_t(p2)];
        const int nBD = nn.neighbours[size_t(p1)], nBDc = nn.neighbourCorners[size_t(p1)];
        // After the flip t = (a, d, c) and n = (d, a, b). The new edge a-d is slot 2 of both, and
        // the four outer edges are rewired to the slots opposite their new corners.
        tt.corners = {{a, d, c}};
        nn.corners = {{d, a, b}};
        setNeighbour(t, 2, n, 2);
        setNeighbour(n, 2, t, 2);
        setNeighbour(t, 0, nDC, nDCc);
        setNeighbour(t, 1, tCA, tCAc);
        setNeighbour(n, 0, tAB, tABc);
        setNeighbour(n, 1, nBD, nBDc);
        // Every outer edge of the quadrilateral gets its back-link fixed and, if it faces a cap
        // triangle, is queued for another Delaunay check.
        const std::pair<int, int> sides[4] = {{t, 0}, {t, 1}, {n, 0}, {n, 1}};
        for (const std::pair<int, int>& side : sides) {
            const int outer = triangles_[size_t(side.first)].neighbours[size_t(side.second)];
            if (outer < 0) continue;
            backLink(side.first, side.second);
            if (isCap(outer)) flips_.push_back(side);
        }
        refines_.push_back(t);
        refines_.push_back(n);
        return true;
    }

    // Longest-edge walk from start. A triangle is bisected on a non-shortest edge that meets a
    // border or mesh face. Otherwise the walk moves across the longest edge until two triangles
    // share it, and that edge is split.
    void refine(int start) {
        int current = start;
        int previous = -1;
        // The walk follows longest edges, which grow; it cannot visit more triangles
        // than there are.
        for (size_t steps = 0; steps <= triangles_.size(); ++steps) {
            const DeTri& tri = triangles_[size_t(current)];
            const std::array<double, 3> l = squaredEdges(points_, tri);
            // m is the shortest edge, ties going to the lower index. When all edges are equal m
            // equals g.
            int m = l[0] > l[1] ? 1 : 0;
            if (l[size_t(m)] > l[2]) m = 2;
            const int g = longestIndex(l);
            for (int edge : {(m + 1) % 3, (m + 2) % 3}) {
                const int n = tri.neighbours[size_t(edge)];
                if (n < 0 || !isCap(n)) {
                    bisect(current, edge, start);
                    return;
                }
            }
            // Returning across the edge just crossed means the two triangles share their longest
            // edge (a terminal pair).
            const int n = tri.neighbours[size_t(g)];
            if (n < 0 || n == previous || !isCap(n)) {
                // With no previous triangle (all three edges equal) the triangle stays.
                if (previous < 0) return;
                const DeTri& prev = triangles_[size_t(previous)];
                for (int k = 0; k < 3; ++k)
                    if (prev.neighbours[size_t(k)] == current) {
                        bisect(previous, k, start);
                        return;
                    }
                return;
            }
            previous = current;
            current = n;
        }
    }

    // Splits edge k of x (from x1 to x2) at its midpoint. x becomes (x0, mid, x2) and new triangle
    // a is (x0, x1, mid). If a neighbour n = (d, x2, x1) exists, it becomes (d, mid, x1) and new
    // triangle b is (d, x2, mid).
    void bisect(int x, int k, int start) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        const int x0 = triangles_[size_t(x)].corners[size_t(k)];
        const int x1 = triangles_[size_t(x)].corners[size_t(k1)];
        const int x2 = triangles_[size_t(x)].corners[size_t(k2)];
        const int n = triangles_[size_t(x)].neighbours[size_t(k)];
        const int c = triangles_[size_t(x)].neighbourCorners[size_t(k)];
        const cv::Point3d p1 = points_[size_t(x1)];
        const cv::Point3d p2 = points_[size_t(x2)];
        const int mid = int(points_.size());
        points_.emplace_back((p1.x + p2.x) * 0.5, (p1.y + p2.y) * 0.5, (p1.z + p2.z) * 0.5);
        // A contour edge in either direction gets mid inserted between its ends, keeping the
        // pedestal loop walkable.
        if (pedestals_ != nullptr) {
            successor_.resize(points_.size(), -1);
            if (successor_[size_t(x1)] == x2) {
                successor_[size_t(x1)] = mid;
                successor_[size_t(mid)] = x2;
            } else if (successor_[size_t(x2)] == x1) {
                successor_[size_t(x2)] = mid;
                successor_[size_t(mid)] = x1;
            }
        }
        const int a = int(triangles_.size());
        const int oldXAB = triangles_[size_t(x)].neighbours[size_t(k2)];
        const int oldXABc = triangles_[size_t(x)].neighbourCorners[size_t(k2)];
        DeTri triA;
        triA.corners = {{x0, x1, mid}};
        triangles_.push_back(triA);
        triangles_[size_t(x)].corners[size_t(k1)] = mid;
        setNeighbour(a, 2, oldXAB, oldXABc);
        backLink(a, 2);
        setNeighbour(x, k2, a, 1);
        setNeighbour(a, 1, x, k2);
        int b = -1;
        // n's corners after d are x2 then x1, as the consistent winding required by flip gives.
        if (n >= 0) {
            const int c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            const int d = triangles_[size_t(n)].corners[size_t(c)];
            const int oldNDX2 = triangles_[size_t(n)].neighbours[size_t(c2)];
            const int oldNDX2c = triangles_[size_t(n)].neighbourCorners[size_t(c2)];
            b = int(triangles_.size());
            DeTri triB;
            triB.corners = {{d, x2, mid}};
            triangles_.push_back(triB);
            triangles_[size_t(n)].corners[size_t(c1)] = mid;
            setNeighbour(b, 2, oldNDX2, oldNDX2c);
            backLink(b, 2);
            setNeighbour(x, k, b, 0);
            setNeighbour(b, 0, x, k);
            setNeighbour(n, c, a, 0);
            setNeighbour(a, 0, n, c);
            setNeighbour(n, c2, b, 1);
            setNeighbour(b, 1, n, c2);
            const int meshFace = triangles_[size_t(n)].meshFace;
            // For a fixed mesh neighbour the split is mirrored in faces_. The existing face keeps
            // its index with x2 replaced, and the copy with x1 replaced is appended for b.
            // uvMapping stays one entry per face.
            if (meshFace >= 0) {
                std::vector<size_t>& face = faces_[size_t(meshFace)];
                int i = 0, j = 0;
                for (int q = 0; q < 3; ++q) {
                    if (int(face[size_t(q)]) == x2) i = q;
                    if (int(face[size_t(q)]) == x1) j = q;
                }
                std::vector<size_t> added = face;
                added[size_t(j)] = size_t(mid);
                face[size_t(i)] = size_t(mid);
                triangles_[size_t(b)].meshFace = int(faces_.size());
                faces_.push_back(added);
                if (uvMapping_ != nullptr) {
                    std::vector<cv::Point2d>& uv = (*uvMapping_)[size_t(meshFace)];
                    const cv::Point2d middle(float((uv[size_t(i)].x + uv[size_t(j)].x) * 0.5),
                                             float((uv[size_t(i)].y + uv[size_t(j)].y) * 0.5));
                    std::vector<cv::Point2d> addedUv = uv;
                    addedUv[size_t(j)] = middle;
                    uv[size_t(i)] = middle;
                    uvMapping_->push_back(addedUv);
                }
            }
        } else {
            setNeighbour(x, k, -1, -1);
            setNeighbour(a, 0, -1, -1);
        }
        // The outer edges of the split are queued for Delaunay checks: a's old x0-x1, b's d-x2,
        // x's x2-x0 and n's x1-d.
        if (triangles_[size_t(a)].neighbours[2] >= 0 && isCap(triangles_[size_t(a)].neighbours[2]))
            flips_.push_back({a, 2});
        if (b >= 0 && triangles_[size_t(b)].neighbours[2] >= 0 && isCap(triangles_[size_t(b)].neighbours[2]))
            flips_.push_back({b, 2});
        flips_.push_back({x, k1});
        const bool capN = n >= 0 && isCap(n);
        if (capN) flips_.push_back({n, (c + 1) % 3});
        // start is re-queued so the walk repeats until start itself is split or no longer bad.
        refines_.push_back(x);
        refines_.push_back(a);
        refines_.push_back(start);
        if (capN) {
            refines_.push_back(n);
            refines_.push_back(b);
        }
    }

    // Walks each loop from its first vertex through successor_. On a dead end, or a walk longer
    // than the vertex count, it warns and keeps the partial list.
    void rebuildPedestals() {
        for (std::vector<size_t>& list : *pedestals_) {
            if (list.empty()) {
                LOG(WARNING) << "Empty contour!";
                continue;
            }
            const size_t first = list[0];
            std::vector<size_t> rebuilt{first};
            int next = successor_[first];
            while (next != int(first)) {
                if (next < 0 || rebuilt.size() > successor_.size()) {
                    LOG(WARNING) << "Wrong contour!";
                    break;
                }
                rebuilt.push_back(size_t(next));
                next = successor_[size_t(next)];
            }
            list.swap(rebuilt);
        }
    }

    std::vector<cv::Point3f>& vertices_;
    std::vector<std::vector<size_t>>& faces_;
    std::vector<std::vector<cv::Point2d>>* uvMapping_;
    std::vector<std::vector<size_t>>* pedestals_;
    // Working copies in double. points_ grows by one midpoint per bisection.
    std::vector<DeTri> triangles_;
    std::vector<cv::Point3d> points_;
    // Pending (triangle, slot) flip checks and pending refinement candidates, both used as stacks.
    std::vector<std::pair<int, int>> flips_;
    std::vector<int> refines_;
    // exceeded_ lists the counters_ keys that passed kFlipLimit since the last reset.
    std::vector<int> counters_;
    std::vector<int> exceeded_;
    std::vector<int> successor_;
    double s_ = 1.0;
};

}  // namespace

// Improves the cap triangulation in place. On false, the outputs may be left partly changed or
// untouched, depending on where the run stopped.
bool ModifyTriangulation(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                         std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<std::vector<size_t>>& capFaces,
                         std::vector<std::vector<size_t>>* pedestalsContour, double minEdgeLength,
                         double maxEdgeLength, double refineEdgeLength, double qualityRatio) {
    if (uvMapping != nullptr) CHECK(uvMapping->size() == faces.size());
    // Nothing to improve. This also keeps run from reading capFaces[0].
    if (capFaces.empty()) return true;
    Improver improver(vertices, faces, uvMapping, pedestalsContour);
    return improver.run(capFaces, minEdgeLength, maxEdgeLength, refineEdgeLength, qualityRatio);
}

}  // namespace Meshing

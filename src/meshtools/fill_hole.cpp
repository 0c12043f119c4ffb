// Cap triangulation: monotone partition by two sweeps (upwards for split points,
// downwards for merge points), then the stack triangulation of each y-monotone piece.
#include "cut_mesh_plane_modifier.h"

#include "core/check.h"

#include <algorithm>
#include <cmath>

namespace Meshing {
namespace {

// Vertex classes for the sweeps, where "above" means larger y: start and split points have both
// ring neighbours above, end and merge points both below, and regular points one of each. The sign
// of a cross product picks between the two members of each pair. The sweeps reject any other
// value.
enum PointType { kRegular = 0, kMerge = 1, kEnd = 2, kSplit = 3, kStart = 4 };

// Sorts the inclusive range order[lo..hi] by ascending y. An empty range (lo > hi, as when order
// is empty and hi is -1) is left alone. Ties come out in no fixed order.
void SortPoints(const std::vector<CutPoint>& points, std::vector<int>& order, int lo, int hi) {
    if (lo > hi) return;
    std::sort(order.begin() + lo, order.begin() + hi + 1,
              [&](int a, int b) { return points[size_t(a)].y < points[size_t(b)].y; });
}

// Makes y strictly increasing along the sorted order by lifting every point that is not above its
// predecessor, so type detection never meets equal heights. Lifts cascade: three points at y = 5
// with eps = 1e-4 become 5, 5.0001 and 5.0002, and the order stays sorted.
void fixPoints(std::vector<CutPoint>& points, const std::vector<int>& order) {
    if (order.empty()) return;
    const float range = points[size_t(order.back())].y - points[size_t(order.front())].y;
    // The range is measured before any lift. A range of 100 gives eps = 1e-4, and float epsilon is
    // the floor.
    const float eps = std::max(1.1920929e-7f, float(double(range) * 1e-6));
    for (size_t k = 1; k < order.size(); ++k) {
        CutPoint& lower = points[size_t(order[k - 1])];
        CutPoint& upper = points[size_t(order[k])];
        if (lower.y >= upper.y) upper.y = lower.y + eps;
    }
}

// Points with a missing link, or with a neighbour at the same height, keep whatever type they had.
void determinePointsTypes(std::vector<CutPoint>& points) {
    for (CutPoint& p : points) {
        if (p.prev < 0 || p.next < 0) continue;
        const CutPoint& q = points[size_t(p.prev)];
        const CutPoint& r = points[size_t(p.next)];
        const float ax = q.x - p.x, ay = q.y - p.y;
        const float bx = p.x - r.x, by = p.y - r.y;
        const float c = ax * by - ay * bx;
        if (p.y > r.y) {
            if (p.y < q.y) p.type = kRegular;
            else if (p.y > q.y) p.type = c < 0 ? kMerge : kEnd;
        } else if (p.y < r.y) {
            if (p.y > q.y) p.type = kRegular;
            else if (p.y < q.y) p.type = c < 0 ? kSplit : kStart;
        }
    }
}

// Status entry e stands for the edge from e up to e.prev. This linear scan finds the one whose
// upper end is p, or returns -1.
int getNextSpot(const std::vector<CutPoint>& points, const std::vector<int>& status, int p) {
    for (size_t k = 0; k < status.size(); ++k)
        if (points[size_t(status[k])].prev == p) return int(k);
    return -1;
}

// The status entry whose edge passes the height of p nearest to it on its left
// (direction 1) or right (direction -1).
int GetLeftIndex(const std::vector<CutPoint>& points, const std::vector<int>& status, int p, int direction) {
    const CutPoint& v = points[size_t(p)];
    const double d = direction;
    // The start value lies beyond any candidate on the searched side; multiplying by d lets one
    // comparison serve both directions.
    float best = float(d * -1e30);
    int answer = -1;
    for (int e : status) {
        const CutPoint& a = points[size_t(e)];
        const CutPoint& b = points[size_t(a.prev)];
        if (v.y > a.y && v.y > b.y) LOG(WARNING) << "up";
        if (v.y < a.y && v.y < b.y) LOG(WARNING) << "down";
        // This is the x of edge a to a.prev at v's height. Edges that do not span that height are
        // only warned about, not skipped.
        const float x = (v.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
        if (d * v.x > d * x && d * x > d * best) {
            answer = e;
            best = x;
        }
    }
    if (answer < 0) LOG(WARNING) << "!";
    return answer;
}

// Swap-and-pop removal: the order of status is lost, which the linear searches do not need.
void removeStatus(std::vector<int>& status, int k) {
    status[size_t(k)] = status.back();
    status.pop_back();
}

// Splits the contour through v and h along the diagonal v-h; returns the index of
// v's copy (h's copy follows it).
int addDiagonal(std::vector<CutPoint>& points, std::vector<int>& order, int v, int h) {
    const int n = int(points.size());
    CutPoint vCopy = points[size_t(v)];
    vCopy.next = n + 1;
    vCopy.spare = -1;
    CutPoint hCopy = points[size_t(h)];
    hCopy.prev = n;
    hCopy.spare = -1;
    points.push_back(vCopy);
    points.push_back(hCopy);
    order.push_back(n);
    order.push_back(n + 1);
    // These four relinks turn one ring into two: v's old prev, vCopy, hCopy, h's old next onward;
    // and h, v, v's old next onward. Both copies keep their vertexIndex.
    points[size_t(points[size_t(v)].prev)].next = n;
    points[size_t(points[size_t(h)].next)].prev = n + 1;
    points[size_t(v)].prev = h;
    points[size_t(h)].next = v;
    points[size_t(v)].type = kRegular;
    points[size_t(n)].type = kRegular;
    return n;
}

bool fail(const char* message) {
    LOG(ERROR) << message;
    return false;
}

// Upward sweep over only the points present on entry, since count is fixed and the copies appended
// by addDiagonal are not visited. It adds a diagonal from each split point to the helper of the
// status edge left of it; anchor holds each status edge's helper.
bool addSplitCuts(std::vector<CutPoint>& points, std::vector<int>& order) {
    std::vector<int> status;
    const size_t count = order.size();
    for (size_t pos = 0; pos < count; ++pos) {
        const int v = order[pos];
        switch (points[size_t(v)].type) {
        case kStart:
            status.push_back(v);
            points[size_t(v)].anchor = v;
            break;
        case kEnd: {
            const int k = getNextSpot(points, status, v);
            if (k < 0) return fail("Failed at end node");
            removeStatus(status, k);
            break;
        }
        // The merge point becomes helper of the edge on its left; its own diagonal is added by the
        // downward sweep.
        case kMerge: {
            const int k = getNextSpot(points, status, v);
            if (k < 0) return fail("Failed at merge node");
            removeStatus(status, k);
            const int j = GetLeftIndex(points, status, v, 1);
            if (j < 0) return fail("Failed!");
            points[size_t(j)].anchor = v;
            break;
        }
        case kSplit: {
            const int j = GetLeftIndex(points, status, v, 1);
            if (j < 0) return fail("Failed!");
            const int h = points[size_t(j)].anchor;
            if (h < 0 || points[size_t(v)].prev < 0 || points[size_t(h)].next < 0) return fail("Failed!");
            const int vCopy = addDiagonal(points, order, v, h);
            const int hCopy = vCopy + 1;
            // Whichever of h and hCopy now has both ring neighbours above becomes the start. That
            // is h when its prev is above it, else hCopy, whose neighbours are vCopy and h's old
            // next. A merge helper ends with one neighbour above and one below in each ring.
            if (points[size_t(h)].type == kRegular) {
                if (points[size_t(points[size_t(h)].prev)].y > points[size_t(h)].y) {
                    points[size_t(h)].type = kStart;
                    points[size_t(hCopy)].type = kRegular;
                } else {
                    points[size_t(hCopy)].type = kStart;
                }
            } else if (points[size_t(h)].type == kMerge) {
                points[size_t(h)].type = kRegular;
                points[size_t(hCopy)].type = kRegular;
            }
            // The edge from v to its old prev now starts at vCopy, so vCopy enters the status as
            // its own helper.
            points[size_t(j)].anchor = v;
            status.push_back(vCopy);
            points[size_t(vCopy)].anchor = vCopy;
            break;
        }
        case kRegular:
            // With its prev above, v continues the status edge that ended at it and replaces it.
            // Otherwise v only becomes helper of the edge on its left.
            if (points[size_t(points[size_t(v)].prev)].y > points[size_t(v)].y) {
                const int k = getNextSpot(points, status, v);
                if (k < 0) return fail("Failed at regular node");
                status[size_t(k)] = v;
                points[size_t(v)].anchor = v;
            } else {
                const int j = GetLeftIndex(points, status, v, 1);
                if (j < 0) return fail("Failed!");
                points[size_t(j)].anchor = v;
            }
            break;
        default:
            return fail("Wrong point type!");
        }
    }
    return true;
}

// Mirror of addSplitCuts, sweeping downwards over all points, copies included: end points open
// edges, start points close them, the nearest edge on the right is searched, and each merge point
// gets a diagonal up to its helper.
bool addMergeCuts(std::vector<CutPoint>& points, std::vector<int>& order) {
    SortPoints(points, order, 0, int(order.size()) - 1);
    std::vector<int> status;
    for (int pos = int(order.size()) - 1; pos >= 0; --pos) {
        const int v = order[size_t(pos)];
        switch (points[size_t(v)].type) {
        case kEnd:
            status.push_back(v);
            points[size_t(v)].anchor = v;
            break;
        case kStart: {
            const int k = getNextSpot(points, status, v);
            if (k < 0) return fail("Failed at end node");
            removeStatus(status, k);
            break;
        }
        case kSplit: {
            const int k = getNextSpot(points, status, v);
            if (k < 0) return fail("Failed at merge node");
            removeStatus(status, k);
            const int j = GetLeftIndex(points, status, v, -1);
            if (j < 0) return fail("Failed!");
            points[size_t(j)].anchor = v;
            break;
        }
        case kMerge: {
            const int j = GetLeftIndex(points, status, v, -1);
            if (j < 0) return fail("Failed!");
            const int h = points[size_t(j)].anchor;
            // A broken link would index outside the points: refuse it.
            if (h < 0 || points[size_t(v)].prev < 0 || points[size_t(h)].next < 0) return fail("Failed!");
            const int vCopy = addDiagonal(points, order, v, h);
            const int hCopy = vCopy + 1;
            if (points[size_t(h)].type == kRegular) {
                // The one of h and hCopy that is left with both neighbours below becomes an end
                // point.
                if (points[size_t(h)].y > points[size_t(points[size_t(h)].prev)].y) {
                    points[size_t(h)].type = kEnd;
                    points[size_t(hCopy)].type = kRegular;
                } else {
                    points[size_t(hCopy)].type = kEnd;
                }
            }
            points[size_t(j)].anchor = v;
            status.push_back(vCopy);
            points[size_t(vCopy)].anchor = vCopy;
            break;
        }
        case kRegular:
            if (points[size_t(v)].y > points[size_t(points[size_t(v)].prev)].y) {
                const int k = getNextSpot(points, status, v);
                if (k < 0) return fail("Failed at regular node");
                status[size_t(k)] = v;
                points[size_t(v)].anchor = v;
            } else {
                const int j = GetLeftIndex(points, status, v, -1);
                if (j < 0) return fail("Failed!");
                points[size_t(j)].anchor = v;
            }
            break;
        default:
            return fail("Wrong point type!");
        }
    }
    return true;
}

// z of (a - b) x (u - a); it is positive when b, a, u turn counter-clockwise in x-y axes.
float cross(const CutPoint& a, const CutPoint& b, const CutPoint& u) {
    const float ax = a.x - b.x, ay = a.y - b.y;
    const float bx = u.x - a.x, by = u.y - a.y;
    return ax * by - ay * bx;
}

// Walks each monotone ring upwards from its start point, merging the prev chain (tag 1) and the
// next chain (tag 2) by height. anchor now holds the chain tag of each visited point, and flip
// reverses the winding of every emitted face.
bool getBaseTriangulation(std::vector<CutPoint>& points, std::vector<std::vector<size_t>>& capFaces, bool flip) {
    const int n = int(points.size());
    auto valid = [n](int i) { return i >= 0 && i < n; };
    auto vertex = [&](int i) { return size_t(points[size_t(i)].vertexIndex); };
    auto emit = [&](int first, int second, int third) {
        capFaces.push_back({vertex(first), vertex(second), vertex(third)});
    };
    for (int i = n - 1; i >= 0; --i) {
        if (points[size_t(i)].type != kStart) continue;
        std::vector<int> stack{i};
        int l = points[size_t(i)].prev;
        int r = points[size_t(i)].next;
        if (!valid(l) || !valid(r)) return fail("wrong index");
        if (points[size_t(r)].y <= points[size_t(l)].y) {
            stack.push_back(r);
            points[size_t(r)].anchor = 2;
            r = points[size_t(r)].next;
        } else {
            stack.push_back(l);
            points[size_t(l)].anchor = 1;
            l = points[size_t(l)].prev;
        }
        // A piece has at most n points; a longer walk means the links are broken.
        bool finished = false;
        for (int steps = 0; steps <= n && !finished; ++steps) {
            if (!valid(l) || !valid(r)) return fail("wrong index");
            const bool right = points[size_t(r)].y <= points[size_t(l)].y;
            const int u = right ? r : l;
            const int chain = right ? 2 : 1;
            const int top = stack.back();
            // Same chain as the stack top: cut off triangles while the turn allows (a NaN also
            // stops this), then push u.
            if (points[size_t(top)].anchor == chain) {
                while (stack.size() >= 2) {
                    const int a = stack[stack.size() - 1];
                    const int b = stack[stack.size() - 2];
                    const float c = cross(points[size_t(a)], points[size_t(b)], points[size_t(u)]);
                    if (chain == 2 ? !(c >= 0) : !(c <= 0)) break;
                    if (chain == 2) {
                        if (flip) emit(b, a, u);
                        else emit(a, b, u);
                    } else {
                        if (flip) emit(a, b, u);
                        else emit(b, a, u);
                    }
                    stack.pop_back();
                }
                stack.push_back(u);
            } else {
                // Opposite chain: u sees every stacked point, so each consecutive pair is fanned
                // to u, and only the old top and u remain.
                for (size_t k = 1; k < stack.size(); ++k) {
                    const int s0 = stack[k - 1], s1 = stack[k];
                    if ((chain == 2) != flip) emit(s0, s1, u);
                    else emit(s1, s0, u);
                }
                stack.assign(1, top);
                stack.push_back(u);
            }
            points[size_t(u)].anchor = chain;
            if (points[size_t(u)].type == kEnd) finished = true;
            else if (right) r = points[size_t(u)].next;
            else l = points[size_t(u)].prev;
        }
        if (!finished) return fail("wrong index");
    }
    return true;
}

}  // namespace

// cutPoints is changed in place: heights are nudged, types and anchors are set, and two copies are
// appended for each diagonal.
bool fillHole(CutMeshPlaneModifier::Parameters parameters, std::vector<CutPoint>& cutPoints,
              std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
              std::vector<std::vector<size_t>>* pedestalsContour, std::vector<std::vector<cv::Point2d>>* uvMapping,
              std::vector<bool>* surfaceFaces) {
    // Every contour must be a closed ring of existing points before anything follows
    // its links.
    for (const CutPoint& p : cutPoints) {
        const bool linked = p.prev >= 0 && p.next >= 0 && size_t(p.prev) < cutPoints.size() &&
                            size_t(p.next) < cutPoints.size() && p.vertexIndex >= 0 &&
                            size_t(p.vertexIndex) < vertices.size();
        if (!linked) return fail("wrong index");
    }
    std::vector<int> order(cutPoints.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    SortPoints(cutPoints, order, 0, int(order.size()) - 1);
    fixPoints(cutPoints, order);
    determinePointsTypes(cutPoints);
    const std::vector<cv::Point2d> capCorners(3, parameters.capUv);
    // Any faces addCutThickness adds get the cap UV, which keeps uvMapping parallel to faces.
    if (std::fabs(parameters.cutThickness) > 1e-5f) {
        addCutThickness(cutPoints, vertices, faces, parameters.cutThickness);
        if (uvMapping != nullptr) uvMapping->resize(faces.size(), capCorners);
    }
    if (!addSplitCuts(cutPoints, order)) return false;
    if (!addMergeCuts(cutPoints, order)) return false;
    std::vector<std::vector<size_t>> capFaces;
    if (!getBaseTriangulation(cutPoints, capFaces, parameters.flipCapWinding)) return false;
    if (!ModifyTriangulation(vertices, faces, uvMapping, capFaces, pedestalsContour, parameters.minEdgeLength,
                             parameters.maxEdgeLength, parameters.refineEdgeLength, parameters.qualityRatio))
        return false;
    // Only entries added here become true and the cap entries appended after them become false;
    // values the caller already had are kept.
    if (surfaceFaces != nullptr) surfaceFaces->resize(faces.size(), true);
    faces.insert(faces.end(), capFaces.begin(), capFaces.end());
    if (uvMapping != nullptr) uvMapping->resize(faces.size(), capCorners);
    if (surfaceFaces != nullptr) surfaceFaces->resize(faces.size(), false);
    // A vertex with y above 1e9 fails the call after faces has already been extended.
    for (const cv::Point3f& v : vertices) {
        if (v.y > 1e9f) {
            LOG(ERROR) << "BAD vertex!!!";
            return false;
        }
    }
    return true;
}

}  // namespace Meshing

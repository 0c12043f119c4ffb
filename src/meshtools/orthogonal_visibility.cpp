/*
 * Marks which mesh faces are seen unobstructed in an orthographic view along +z, and counts them.
 * computeOrthogonalVisibility culls faces by flagged vertices and by normal, then projects the
 * rest to (x, y). It sweeps their 2D boxes in order of u: at each box's start event,
 * IntervalContainerNaive returns the active boxes that overlap it in v, so only pairs whose boxes
 * overlap on both axes are tested. Each pair is settled by shared vertices, a 2D overlap test, z
 * ranges and, last, checkTrianglesOcclusionByPlanes. The static UVBoundingBox::polygonVerticesNum
 * is shared state and must be 3 whenever a box is built.
 */
#include "meshtools/orthogonal_visibility.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "core/check.h"
#include "mesh/mesh_measures.h"
#include "meshtools/triangle_tests.h"

namespace vantor {

int UVBoundingBox::polygonVerticesNum = 3;

UVBoundingBox::UVBoundingBox(const std::vector<cv::Point2d>& polygon, const int& index) : faceIndex(index) {
    // The loop below reads exactly polygonVerticesNum points, so any other value would read past a
    // triangle's three points.
    CHECK_EQ(UVBoundingBox::polygonVerticesNum, 3);
    minU = maxU = polygon[0].x;
    minV = maxV = polygon[0].y;
    for (int k = 1; k < polygonVerticesNum; ++k) {
        minU = std::min(minU, polygon[k].x);
        maxU = std::max(maxU, polygon[k].x);
        minV = std::min(minV, polygon[k].y);
        maxV = std::max(maxV, polygon[k].y);
    }
}

VLineSegment::VLineSegment(UVBoundingBox* b) : box(b), length(b->maxV - b->minV) {}

// probe_ points at probeBox_, which is declared first, so findIntersections can search the
// minV-ordered set by a bare v value by setting only probeBox_.minV.
IntervalContainerNaive::IntervalContainerNaive() : probe_(&probeBox_) {}

void IntervalContainerNaive::insertInterval(VLineSegment* segment) {
    segments_.insert(segment);
    lengths_.insert(segment->length);
}

// Segments with equal minV compare equal, so equal_range plus a pointer search removes this exact
// segment and not another one starting at the same v. One equal length value is then dropped,
// which keeps lengths_ in step with segments_.
bool IntervalContainerNaive::deleteInterval(VLineSegment* segment) {
    auto range = segments_.equal_range(segment);
    auto it = std::find(range.first, range.second, segment);
    if (it == range.second) return false;
    segments_.erase(it);
    auto lengthIt = lengths_.find(segment->length);
    if (lengthIt == lengths_.end()) CHECK(false);
    lengths_.erase(lengthIt);
    return true;
}

void IntervalContainerNaive::findIntersections(VLineSegment* segment, std::vector<VLineSegment*>& out) {
    if (segments_.empty()) return;
    // lengths_ is sorted descending, so its first element is the longest stored extent.
    const double longest = *lengths_.begin();
    // No stored segment starting below segment.minV - longest can reach segment.minV. Example:
    // longest 5 and a query v of [10, 12] give a probe of 5; [4, 9] is skipped, while [6, 11] is
    // visited and kept.
    probeBox_.minV = segment->box->minV - longest;
    auto it = segments_.lower_bound(&probe_);
    // The set is ordered by minV, so once a stored segment starts above the query's maxV, every
    // later one does too.
    for (; it != segments_.end() && (*it)->box->minV <= segment->box->maxV; ++it) {
        const UVBoundingBox& other = *(*it)->box;
        // The strict comparisons reject extents that only touch at an end.
        if (segment->box->minV < other.maxV && other.minV < segment->box->maxV) out.push_back(*it);
    }
}

namespace {

void countSigns(const std::vector<cv::Point2d>& tri, double A, double B, double D, int& pos, int& neg,
                std::vector<float>& values) {
    pos = neg = 0;
    values.resize(3);
    for (size_t k = 0; k < 3; ++k) {
        // The value is the plane difference at a corner and is rounded to float, so corners within
        // float precision of the crossing line count as zero, neither positive nor negative.
        const float f = static_cast<float>(A * tri[k].x + B * tri[k].y + D);
        values[k] = f;
        if (f > 0) ++pos;
        if (f < 0) ++neg;
    }
}

}  // namespace

int checkTrianglesOcclusionByPlanes(const std::vector<cv::Point2d>& t, const cv::Vec4f& planeT,
                                    const std::vector<cv::Point2d>& s, const cv::Vec4f& planeS,
                                    std::pair<size_t, size_t>* sharedCorner) {
    // With c equal to 0 a plane has no z = f(x, y) form, so the pair is reported as both hidden.
    if (planeT[2] == 0 || planeS[2] == 0) return 2;
    // A, B and D combine the two planes so that A*x + B*y + D equals zT - zS at (x, y). A positive
    // value means s is nearer there, since smaller z is nearer.
    const float A = planeS[0] / planeS[2] - planeT[0] / planeT[2];
    const float B = planeS[1] / planeS[2] - planeT[1] / planeT[2];
    const float D = planeS[3] / planeS[2] - planeT[3] / planeT[2];
    int posT, negT, posS, negS;
    std::vector<float> valuesT, valuesS;
    countSigns(t, A, B, D, posT, negT, valuesT);
    if (!sharedCorner) {
        // No corner of t has s nearer, so t is returned as hiding s. If t's corners are mixed, s's
        // corners decide.
        if (posT == 0) return 0;
        if (negT == 0) return 1;
        countSigns(s, A, B, D, posS, negS, valuesS);
        if (posS == 0) return 0;
        if (negS == 0) return 1;
        return 2;
    }
    // The shared corner lies on both planes, so its own sign is removed from both counts before
    // deciding. Only the other two corners of each triangle count.
    countSigns(s, A, B, D, posS, negS, valuesS);
    const float ft = valuesT[sharedCorner->first], fs = valuesS[sharedCorner->second];
    if (ft > 0) --posT;
    if (ft < 0) --negT;
    if (fs > 0) --posS;
    if (fs < 0) --negS;
    // Neither is reported hidden when each triangle's remaining corners lie on the side where that
    // triangle is the farther one.
    if (posS == 0 && negT == 0) return 3;
    if (negS == 0 && posT == 0) return 3;
    if (posS == 0 || posT == 0) return 0;
    // Both triangles have remaining corners where t is nearer, so both are marked hidden.
    if (negS != 0 && negT != 0) return 4;
    return 1;
}

void computeOrthogonalVisibility(const std::vector<cv::Point3f>& vertices_camera,
                                 const std::vector<std::vector<size_t>>& faces,
                                 std::vector<size_t>& visibilityAccumulator,
                                 std::vector<bool>* alreadyCulledVertices) {
    CHECK_EQ(visibilityAccumulator.size(), faces.size());
    // Vertices are not culled unless the caller's flags say so; those flags are copied, not
    // changed.
    std::vector<bool> culled(vertices_camera.size(), false);
    if (alreadyCulledVertices) {
        CHECK_EQ(alreadyCulledVertices->size(), vertices_camera.size());
        culled = *alreadyCulledVertices;
    }
    // A vertex stays interior only while none of its faces is culled. This is used below to skip
    // pairs joined at such a vertex.
    std::vector<bool> interior(vertices_camera.size(), true);

    std::vector<cv::Vec4f> planeCoefficient;
    std::vector<int> faceNotCulledIndex2initialIndex;
    for (size_t i = 0; i < faces.size(); ++i) {
        const std::vector<size_t>& face = faces[i];
        // A face is culled when all three of its corners are flagged. Otherwise it is culled when
        // its normal points away from the viewer or lies edge-on (n.z >= 0).
        bool cull = culled[face[1]] && culled[face[2]] && culled[face[0]];
        cv::Point3f n;
        if (!cull) {
            n = computeFaceNormal(vertices_camera, face);
            cull = n.z >= 0;
        }
        if (cull) {
            for (size_t k = 0; k < 3; ++k) interior[face[k]] = false;
            continue;
        }
        const cv::Point3f& p0 = vertices_camera[face[0]];
        // The plane is (n, -n·p0), so every corner gives n·p + d = 0. The culled case never
        // reaches here, so n is always computed.
        planeCoefficient.emplace_back(n.x, n.y, n.z, -(n.x * p0.x + n.y * p0.y + n.z * p0.z));
        faceNotCulledIndex2initialIndex.push_back(static_cast<int>(i));
    }
    const size_t notCulledFaceIndex = planeCoefficient.size();

    // Triangles are projected by dropping z. minZ and maxZ keep each kept face's depth range for
    // the quick depth tests in the sweep.
    std::vector<std::vector<cv::Point2d>> triangles(notCulledFaceIndex);
    std::vector<float> minZ(notCulledFaceIndex), maxZ(notCulledFaceIndex);
    for (size_t k = 0; k < notCulledFaceIndex; ++k) {
        const std::vector<size_t>& face = faces[static_cast<size_t>(faceNotCulledIndex2initialIndex[k])];
        triangles[k].resize(3);
        minZ[k] = std::numeric_limits<float>::max();
        maxZ[k] = std::numeric_limits<float>::lowest();
        for (size_t c = 0; c < 3; ++c) {
            const cv::Point3f& p = vertices_camera[face[c]];
            triangles[k][c] = cv::Point2d(p.x, p.y);
        }
        for (size_t v : face) {
            minZ[k] = std::min(minZ[k], vertices_camera[v].z);
            maxZ[k] = std::max(maxZ[k], vertices_camera[v].z);
        }
    }
    CHECK_EQ(faceNotCulledIndex2initialIndex.size(), notCulledFaceIndex);
    CHECK_EQ(planeCoefficient.size(), notCulledFaceIndex);

    UVBoundingBox::polygonVerticesNum = 3;
    // boxes and segments are sized once and never resized, so the pointers that segments and
    // events keep into them stay valid for the whole sweep.
    std::vector<UVBoundingBox> boxes(notCulledFaceIndex);
    std::vector<VLineSegment> segments(notCulledFaceIndex);
    std::vector<UCoordinateEvent> events;
    events.reserve(2 * notCulledFaceIndex);
    for (size_t k = 0; k < notCulledFaceIndex; ++k) {
        boxes[k] = UVBoundingBox(triangles[k], static_cast<int>(k));
        segments[k] = VLineSegment(&boxes[k]);
        events.push_back({true, boxes[k].minU, &segments[k]});
        events.push_back({false, boxes[k].maxU, &segments[k]});
    }
    std::priority_queue<UCoordinateEvent, std::vector<UCoordinateEvent>, UCoordinateEventComparator> queue(
        UCoordinateEventComparator(), std::move(events));

    std::vector<bool> occluded(notCulledFaceIndex, false);
    IntervalContainerNaive active;
    std::vector<VLineSegment*> candidates;
    while (!queue.empty()) {
        const UCoordinateEvent event = queue.top();
        queue.pop();
        if (!event.isStart) {
            // A box leaves the active set at its maxU; it was inserted when its start event ran.
            active.deleteInterval(event.segment);
            continue;
        }
        const size_t P = static_cast<size_t>(event.segment->box->faceIndex);
        const std::vector<size_t>& faceP = faces[static_cast<size_t>(faceNotCulledIndex2initialIndex[P])];
        candidates.clear();
        active.findIntersections(event.segment, candidates);
        for (VLineSegment* candidate : candidates) {
            const size_t U = static_cast<size_t>(candidate->box->faceIndex);
            // When U lies wholly behind P, the only result this pair could give is occluded[U], so
            // an already occluded U needs no test. The same holds with P and U swapped.
            if ((minZ[U] > maxZ[P] && occluded[U]) || (minZ[P] > maxZ[U] && occluded[P])) continue;
            const std::vector<size_t>& faceU = faces[static_cast<size_t>(faceNotCulledIndex2initialIndex[U])];
            int sharedCount = 0;
            bool sharesInterior = false;
            size_t sharedA = 0, sharedB = 0;
            // The scan counts the corners P and U share and keeps the last match. It stops as soon
            // as a shared corner is interior.
            for (size_t a = 0; a < 3 && !sharesInterior; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    if (faceP[a] != faceU[b]) continue;
                    ++sharedCount;
                    if (interior[faceP[a]]) sharesInterior = true;
                    sharedA = a;
                    sharedB = b;
                    break;
                }
            }
            // Pairs joined at an interior vertex, and pairs sharing an edge, are never tested
            // against each other.
            if (sharesInterior || sharedCount == 2) continue;
            const std::vector<cv::Point2d>& tP = triangles[P];
            const std::vector<cv::Point2d>& tU = triangles[U];
            bool overlap;
            if (sharedCount == 1) {
                // a1 and a2 are P's other two corners: for example sharedA 1 gives 0 and 2, and
                // sharedA 0 gives 1 and 2. b1 and b2 are U's.
                const size_t a1 = sharedA == 0 ? 1 : 0, a2 = sharedA == 2 ? 1 : 2;
                const size_t b1 = sharedB == 0 ? 1 : 0, b2 = sharedB == 2 ? 1 : 2;
                // With one shared corner, the triangles overlap when a non-shared corner of one
                // lies in the other's angle at the shared corner. tP[sharedA] is also U's apex,
                // because it is the same vertex.
                overlap = isPointInsideCone(tP[sharedA], tP[a1], tP[a2], tU[b1]) ||
                          isPointInsideCone(tP[sharedA], tP[a1], tP[a2], tU[b2]) ||
                          isPointInsideCone(tP[sharedA], tU[b1], tU[b2], tP[a1]);
            } else {
                overlap = triTriOverlapTest2D(tP, tU);
            }
            if (!overlap) continue;
            // Disjoint depth ranges decide the pair at once: the farther face is hidden.
            if (minZ[U] > maxZ[P]) {
                occluded[U] = true;
            } else if (minZ[P] > maxZ[U]) {
                occluded[P] = true;
            } else {
                std::pair<size_t, size_t> shared(sharedA, sharedB);
                const int r = checkTrianglesOcclusionByPlanes(tP, planeCoefficient[P], tU, planeCoefficient[U],
                                                              sharedCount == 1 ? &shared : nullptr);
                if (r > 4) CHECK(false);
                // P is passed as t and U as s, so code 0 (t hides s) hides U, 1 hides P, 2 and 4
                // hide both, and 3 hides neither.
                if (r == 0 || r == 2 || r == 4) occluded[U] = true;
                if (r == 1 || r == 2 || r == 4) occluded[P] = true;
            }
        }
        // P is inserted only after its own query, so it is never compared with itself.
        active.insertInterval(event.segment);
    }
    // Only faces that survived culling and were never marked occluded get one added, under their
    // original face index.
    for (size_t k = 0; k < notCulledFaceIndex; ++k)
        if (!occluded[k]) ++visibilityAccumulator[static_cast<size_t>(faceNotCulledIndex2initialIndex[k])];
}

}  // namespace vantor

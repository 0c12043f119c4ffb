/*
 * Cuts a triangle mesh by the horizontal plane z = level and prepares the cut contours for a cap.
 * run hands the mesh to cutMeshZ2. That call has initializeCutPoints keep the vertices above the
 * plane, split crossing triangles and link the new edge points into rings, then optionally appends
 * pedestal rings, unlinks coincident points and passes everything to fillHole. Neighbouring
 * triangles share cut points through a map keyed by the crossing edge, and each point owns the
 * vertex it appended to the output array. The constructor sets the refinement lengths from the
 * mesh's edges once.
 */
#include "cut_mesh_plane_modifier.h"

#include "core/check.h"
#include "mesh/mesh.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace vantor {

// Example: z values 1, 2 and 5 in [0, 6] give end gaps 1 and 1 and inner gaps 1 and 3, so the
// result is 3.5.
float findBestCutZ(const std::vector<cv::Point3f>& vertices, float zmin, float zmax) {
    std::vector<float> zs;
    for (const cv::Point3f& v : vertices)
        if (zmin <= v.z && v.z <= zmax) zs.push_back(v.z);
    if (zs.empty()) return (zmax + zmin) * 0.5f;
    std::sort(zs.begin(), zs.end());
    float bestGap = zs.front() - zmin;
    float best = (zmin + zs.front()) * 0.5f;
    // Ties keep the earlier candidate because every comparison is strict.
    if (zmax - zs.back() > bestGap) {
        bestGap = zmax - zs.back();
        best = (zs.back() + zmax) * 0.5f;
    }
    for (size_t i = 0; i + 1 < zs.size(); ++i) {
        const float gap = zs[i + 1] - zs[i];
        if (gap > bestGap) {
            bestGap = gap;
            best = (zs[i] + zs[i + 1]) * 0.5f;
        }
    }
    return best;
}

}  // namespace vantor

namespace Meshing {

bool operator<(const IntPair& a, const IntPair& b) {
    // Lexicographic on (below, above), a strict weak order as std::map needs.
    if (a.below != b.below) return a.below < b.below;
    return a.above < b.above;
}

CutMeshPlaneModifier::CutMeshPlaneModifier(vantor::Mesh& mesh, const Parameters& parameters, double maxEdgeFactor,
                                           double refineEdgeFactor)
    : parameters(parameters), mesh(&mesh) {
    // Writes into this->parameters, the member copy, so the caller's Parameters stay unchanged.
    caclModifParams(mesh, maxEdgeFactor, refineEdgeFactor, this->parameters.minEdgeLength,
                    this->parameters.maxEdgeLength, this->parameters.refineEdgeLength);
}

CutMeshPlaneModifier::~CutMeshPlaneModifier() = default;

void CutMeshPlaneModifier::caclModifParams(const vantor::Mesh& mesh, double maxEdgeFactor, double refineEdgeFactor,
                                           double& minEdge, double& maxEdge, double& refineEdge) {
    double sum = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
    size_t count = 0;
    // Each face's corners are walked as a closed ring, so an edge shared by two faces counts
    // twice. Example: one triangle with sides 3, 4 and 5 gives minEdge 3 and mean 4, so
    // maxEdgeFactor 2 gives maxEdge 8.
    for (const std::vector<size_t>& face : mesh.faces) {
        const size_t k = face.size();
        for (size_t j = 0; j < k; ++j) {
            const cv::Point3f& a = mesh.vertices[face[j]];
            const cv::Point3f& b = mesh.vertices[face[(j + 1) % k]];
            const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            const double length = std::sqrt(double(dx) * dx + double(dy) * dy + double(dz) * dz);
            sum += length;
            smallest = std::min(smallest, length);
        }
        count += k;
    }
    // Without any edge there is nothing to bound the refinement from below.
    minEdge = count == 0 ? 0.0 : smallest;
    const double mean = count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / double(count);
    maxEdge = maxEdgeFactor * mean;
    refineEdge = refineEdgeFactor * mean;
}

void CutMeshPlaneModifier::run() {
    LOG(INFO) << "void Meshing::CutMeshPlaneModifier::run() started...";
    vantor::Mesh& m = *mesh;
    // UV lists are cut only when there is one per face; the new list pointer is passed exactly
    // when the old one is.
    const bool withUv = m.parametrization.uvMapping.size() == m.faces.size();
    std::vector<cv::Point3f> newVertices;
    std::vector<std::vector<size_t>> newFaces;
    std::vector<std::vector<cv::Point2d>> newUvMapping;
    cutSucceeded = cutMeshZ2(m.vertices, m.faces, withUv ? &m.parametrization.uvMapping : nullptr, newVertices,
                             newFaces, withUv ? &newUvMapping : nullptr, &surfaceFaces);
    // Outputs are swapped in only on success with something left; otherwise the input mesh stays
    // and the flags mark all its faces as surface.
    if (cutSucceeded && !newVertices.empty() && !newFaces.empty()) {
        m.vertices.swap(newVertices);
        m.faces.swap(newFaces);
        if (withUv) m.parametrization.uvMapping.swap(newUvMapping);
    } else {
        LOG(WARNING) << "Cut mesh by plane failed!";
        surfaceFaces.assign(m.faces.size(), true);
        pedestalsContour.clear();
    }
    LOG(INFO) << "void Meshing::CutMeshPlaneModifier::run() completed!";
}

bool CutMeshPlaneModifier::cutMeshZ2(const std::vector<cv::Point3f>& vertices,
                                     const std::vector<std::vector<size_t>>& faces,
                                     const std::vector<std::vector<cv::Point2d>>* uvMapping,
                                     std::vector<cv::Point3f>& newVertices, std::vector<std::vector<size_t>>& newFaces,
                                     std::vector<std::vector<cv::Point2d>>* newUvMapping,
                                     std::vector<bool>* surfaceFaces) {
    if (uvMapping != nullptr) CHECK(uvMapping->size() == faces.size());
    std::vector<CutPoint> cutPoints;
    // naturalDirection is false only with addPedestal and without keepCutOrientation, and then
    // each cut segment is linked second-to-first instead.
    initializeCutPoints(vertices, faces, uvMapping, newVertices, newFaces, newUvMapping, cutPoints,
                        parameters.keepCutOrientation || !parameters.addPedestal, parameters.cutLevel);
    // With no closed contour the trimmed mesh is reported as a success without a cap.
    if (cutPoints.empty()) {
        LOG(INFO) << "No contours found!";
        return true;
    }
    // Pedestal rings are appended after the cut rings, so coincident-point removal and the cap
    // treat both kinds alike.
    if (parameters.addPedestal)
        addPedestalShape(parameters.pedestalContours, pedestalsContour, cutPoints, newVertices, parameters.cutLevel,
                         parameters.keepCutOrientation);
    removeExactSamePoints(cutPoints);
    return fillHole(parameters, cutPoints, newVertices, newFaces, parameters.addPedestal ? &pedestalsContour : nullptr,
                    uvMapping != nullptr ? newUvMapping : nullptr, surfaceFaces);
}

std::vector<std::vector<size_t>>& CutMeshPlaneModifier::getPedestalsContour() {
    if (!parameters.addPedestal) throw std::logic_error("Pedestal contour does not exist!");
    if (pedestalsContour.empty()) {
        LOG(ERROR) << "Pedestal contour is empty!";
        throw std::exception();
    }
    return pedestalsContour;
}

int CutMeshPlaneModifier::getcutpointind(int above, int below, std::map<IntPair, int>& pointOfEdge,
                                         std::vector<CutPoint>& cutPoints, std::vector<cv::Point3f>& newVertices,
                                         float x, float y, float z) {
    // The key is (survivor, dropped) by role, so the two triangles sharing a crossing edge reach
    // the same point whatever their own corner order.
    const IntPair key{above, below};
    const auto found = pointOfEdge.find(key);
    if (found != pointOfEdge.end()) return found->second;
    CutPoint point;
    point.x = x;
    point.y = y;
    // The point's vertex is the one appended at the end of this call, so vertexIndex equals the
    // array size before the push.
    point.vertexIndex = int(newVertices.size());
    point.anchor = 0;
    const int index = int(cutPoints.size());
    cutPoints.push_back(point);
    pointOfEdge[key] = index;
    newVertices.emplace_back(x, y, z);
    return index;
}

void CutMeshPlaneModifier::initializeCutPoints(const std::vector<cv::Point3f>& vertices,
                                               const std::vector<std::vector<size_t>>& faces,
                                               const std::vector<std::vector<cv::Point2d>>* uvMapping,
                                               std::vector<cv::Point3f>& newVertices,
                                               std::vector<std::vector<size_t>>& newFaces,
                                               std::vector<std::vector<cv::Point2d>>* newUvMapping,
                                               std::vector<CutPoint>& cutPoints, bool naturalDirection, float level) {
    const bool withUv = uvMapping != nullptr && newUvMapping != nullptr;
    std::vector<int> newIndex(vertices.size(), -1);
    for (size_t i = 0; i < vertices.size(); ++i) {
        // newIndex maps each kept vertex to its position in newVertices, with -1 for dropped ones;
        // a vertex exactly at level is dropped.
        if (vertices[i].z > level) {  // false for NaN too
            newIndex[i] = int(newVertices.size());
            newVertices.push_back(vertices[i]);
        }
    }
    std::map<IntPair, int> pointOfEdge;
    // Point on the edge from a surviving vertex s towards a dropped vertex d.
    auto cutEdge = [&](size_t s, size_t d, const cv::Point2d& uvS, const cv::Point2d& uvD, cv::Point2d& uv) {
        const cv::Point3f& ps = vertices[s];
        const cv::Point3f& pd = vertices[d];
        // Example: survivor at z 2, dropped vertex at z 0, level 1 gives t = 0.5, the midpoint; a
        // dropped vertex exactly at level gives t = 1. ps.z > level >= pd.z keeps the denominator
        // nonzero.
        const float t = (level - ps.z) / (pd.z - ps.z);
        const float x = pd.x * t + ps.x * (1.f - t);
        const float y = pd.y * t + ps.y * (1.f - t);
        const double td = t;
        uv = cv::Point2d(float(uvD.x * td + uvS.x * (1.0 - td)), float(uvD.y * td + uvS.y * (1.0 - td)));
        return getcutpointind(int(s), int(d), pointOfEdge, cutPoints, newVertices, x, y, level);
    };
    for (size_t f = 0; f < faces.size(); ++f) {
        const std::vector<size_t>& face = faces[f];
        // Only the first three corners are read; each face is handled as a triangle.
        const size_t corner[3] = {face[0], face[1], face[2]};
        const bool keep[3] = {newIndex[corner[0]] >= 0, newIndex[corner[1]] >= 0, newIndex[corner[2]] >= 0};
        const int kept = int(keep[0]) + int(keep[1]) + int(keep[2]);
        if (kept == 0) continue;
        if (kept == 3) {
            newFaces.push_back({size_t(newIndex[corner[0]]), size_t(newIndex[corner[1]]), size_t(newIndex[corner[2]])});
            if (withUv) newUvMapping->push_back({(*uvMapping)[f][0], (*uvMapping)[f][1], (*uvMapping)[f][2]});
            continue;
        }
        // Rotates so P is kept and the next corner Q is dropped, while R may be either. Example:
        // pattern kept, kept, dropped gives start 1, so P is corner 1, Q corner 2 and R corner 0.
        int start = 1;
        if (keep[0] && !keep[1]) start = 0;
        else if (keep[2] && !keep[0]) start = 2;
        const int ip = start, iq = (start + 1) % 3, ir = (start + 2) % 3;
        const size_t P = corner[ip], Q = corner[iq], R = corner[ir];
        cv::Point2d uvP, uvQ, uvR;
        if (withUv) {
            uvP = (*uvMapping)[f][ip];
            uvQ = (*uvMapping)[f][iq];
            uvR = (*uvMapping)[f][ir];
        }
        cv::Point2d uvFirst, uvSecond;
        const int first = cutEdge(P, Q, uvP, uvQ, uvFirst);
        const bool keepR = keep[ir];
        // The second crossing lies on edge R–Q when R is kept and on P–R otherwise, so first and
        // second are the two ends of this triangle's cut segment.
        const int second = keepR ? cutEdge(R, Q, uvR, uvQ, uvSecond) : cutEdge(P, R, uvP, uvR, uvSecond);
        if (naturalDirection) {
            cutPoints[first].next = second;
            cutPoints[second].prev = first;
        } else {
            cutPoints[first].prev = second;
            cutPoints[second].next = first;
        }
        const size_t nP = size_t(newIndex[P]);
        const size_t p = size_t(cutPoints[first].vertexIndex);
        const size_t q = size_t(cutPoints[second].vertexIndex);
        if (!keepR) {
            // One kept corner leaves triangle P, p, q; two leave quad P, p, q, R split along p–R.
            // Both keep the corner order P, Q, R, so the winding survives.
            newFaces.push_back({nP, p, q});
            if (withUv) newUvMapping->push_back({uvP, uvFirst, uvSecond});
        } else {
            const size_t nR = size_t(newIndex[R]);
            newFaces.push_back({nP, p, nR});
            newFaces.push_back({p, q, nR});
            if (withUv) {
                newUvMapping->push_back({uvP, uvFirst, uvR});
                newUvMapping->push_back({uvFirst, uvSecond, uvR});
            }
        }
    }
    // Drop open chains: everything reached backwards from a point without successor.
    std::vector<char> marked(cutPoints.size(), 0);
    // A chain reaching the mesh boundary ends at a point without next; walking prev from there
    // marks the whole chain, while rings have no such end and stay.
    for (size_t i = 0; i < cutPoints.size(); ++i) {
        if (cutPoints[i].next != -1) continue;
        int k = int(i);
        while (k != -1 && !marked[k]) {
            marked[k] = 1;
            k = cutPoints[k].prev;
        }
    }
    std::vector<int> renumber(cutPoints.size(), -1);
    std::vector<CutPoint> closed;
    for (size_t i = 0; i < cutPoints.size(); ++i) {
        if (marked[i]) continue;
        renumber[i] = int(closed.size());
        closed.push_back(cutPoints[i]);
    }
    for (CutPoint& point : closed) {
        point.prev = point.prev < 0 ? -1 : renumber[point.prev];
        point.next = point.next < 0 ? -1 : renumber[point.next];
    }
    cutPoints.swap(closed);
}

void CutMeshPlaneModifier::removeExactSamePoints(std::vector<CutPoint>& cutPoints) {
    LOG(INFO) << "Remove exact same points from contours...";
    // The tolerance is the float 1e-8 widened to double.
    const double tolerance = double(1e-8f);
    for (size_t i = 0; i < cutPoints.size(); ++i) {
        const int p = cutPoints[i].prev;
        if (p < 0) continue;
        const double dy = std::fabs(double(cutPoints[p].y) - double(cutPoints[i].y));
        const double dx = std::fabs(double(cutPoints[p].x) - double(cutPoints[i].x));
        // Each point is compared with its current predecessor by the larger of the x and y
        // differences; links change as the loop goes, so a run of equal points shrinks one point
        // at a time.
        if (std::max(dy, dx) < tolerance) {
            const int n = cutPoints[i].next;
            cutPoints[p].next = n;
            if (n >= 0) cutPoints[n].prev = p;
            // The removed point links to itself, so any walk from it stays on it.
            cutPoints[i].prev = cutPoints[i].next = int(i);
            cutPoints[i].y = 1e10f;
            LOG(ERROR) << "point removed!";
        }
    }
}

void addCutThickness(std::vector<CutPoint>& cutPoints, std::vector<cv::Point3f>& vertices,
                     std::vector<std::vector<size_t>>& faces, float thickness) {
    LOG(INFO) << "Add cut thickness " << double(thickness) << "...";
    const size_t count = cutPoints.size();
    std::vector<char> visited(count, 0);
    for (size_t start = 0; start < count; ++start) {
        if (visited[start]) continue;
        LOG(INFO) << "Processing contour starting in #" << start;
        // A walk that does not come back within `count` steps is not a ring: stop it.
        size_t n = 0;
        int k = int(start);
        do {
            visited[k] = 1;
            ++n;
            k = cutPoints[k].prev;
        } while (k >= 0 && k != int(start) && n <= count);
        // Walks ending at -1 or running past count steps get no wall, though their points remain
        // marked visited.
        if (k != int(start)) continue;
        LOG(INFO) << "Contour size is: " << n;
        const size_t base = vertices.size();
        k = int(start);
        // At ring position j, v and w are the old vertices of the point and of its prev, and base
        // + j and base + (j + 1) % n their raised copies; the quad between them becomes two
        // triangles. Example: n = 3 gives raised vertices base to base + 2, with position 2
        // closing onto base.
        for (size_t j = 0; j < n; ++j) {
            const CutPoint& g = cutPoints[k];
            const size_t v = size_t(g.vertexIndex);
            const size_t w = size_t(cutPoints[g.prev].vertexIndex);
            faces.push_back({v, w, base + j});
            faces.push_back({w, base + (j + 1) % n, base + j});
            const cv::Point3f old = vertices[v];
            vertices.emplace_back(old.x, old.y, old.z + thickness);
            k = g.prev;
        }
        // Repointed only after all walls are built, because the loop above reads the prev point's
        // old vertex.
        k = int(start);
        for (size_t j = 0; j < n; ++j) {
            cutPoints[k].vertexIndex = int(base + j);
            k = cutPoints[k].prev;
        }
    }
}

void addPedestalShape(const std::vector<std::vector<cv::Point3f>>& outlines, std::vector<std::vector<size_t>>& lists,
                      std::vector<CutPoint>& cutPoints, std::vector<cv::Point3f>& vertices, float level,
                      bool keepCutOrientation) {
    LOG(INFO) << "Adding pedestal shape...";
    // One vertex list per outline; each outline point becomes one cut point and one vertex in the
    // plane, and only its x and y are used.
    lists.resize(outlines.size());
    for (size_t o = 0; o < outlines.size(); ++o) {
        const std::vector<cv::Point3f>& outline = outlines[o];
        const int m = int(outline.size());
        lists[o].resize(size_t(m));
        const int base = int(cutPoints.size());
        for (int i = 0; i < m; ++i) {
            lists[o][size_t(i)] = vertices.size();
            CutPoint point;
            point.x = outline[size_t(i)].x;
            point.y = outline[size_t(i)].y;
            point.vertexIndex = int(vertices.size());
            point.anchor = -1;
            // With keepCutOrientation the ring runs backwards through the outline, next being the
            // previous outline point; otherwise it runs forwards.
            if (keepCutOrientation) {
                point.prev = base + (i + 1) % m;
                point.next = base + (i - 1 + m) % m;
            } else {
                point.prev = base + (i - 1 + m) % m;
                point.next = base + (i + 1) % m;
            }
            cutPoints.push_back(point);
            vertices.emplace_back(point.x, point.y, level);
        }
    }
    LOG(INFO) << "Pedestal shape added!";
}

}  // namespace Meshing

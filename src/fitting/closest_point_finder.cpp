/*
 * Finds the nearest mesh point and nearest vertex for query points. The constructor keeps pointers
 * to the caller's arrays. In mode 1 it also builds per-vertex face lists, cached unit face normals
 * and a kd-tree over the vertices, which getClosestPoint uses to narrow its search to the faces
 * around the nearest vertex. The triangle test projects the query onto the face plane and keeps
 * the projection when it lies inside; otherwise it takes the nearest of the three edge
 * projections. Zero-area triangles yield NaN normals and NaN distances, which never beat the
 * running best, so such faces are never chosen.
 */
#include "fitting/closest_point_finder.h"

#include <flann/flann.hpp>

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "mesh/mesh_measures.h"

struct ClosestPointKdTree {
    // The flann matrix views the x, y and z floats of each Point3f with a stride of one point.
    // &points[0] needs a non-empty array, which initFast ensures by returning early.
    explicit ClosestPointKdTree(const std::vector<cv::Point3f>& points)
        : tree(flann::Matrix<float>(const_cast<float*>(&points[0].x), points.size(), 3, sizeof(cv::Point3f)),
               flann::KDTreeSingleIndexParams(15, true)) {
        tree.buildIndex();
    }
    flann::Index<flann::L2<float>> tree;
};

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool hasNaN(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

size_t nearestVertexIndexed(const ClosestPointKdTree& index, const cv::Point3f& point) {
    // This is one query with one result: nearest receives the vertex index, and distance receives
    // flann::L2's squared distance, which is discarded.
    float query[3] = {point.x, point.y, point.z};
    size_t nearest = 0;
    float distance = 0;
    flann::Matrix<float> queryMatrix(query, 1, 3);
    flann::Matrix<size_t> indexMatrix(&nearest, 1, 1);
    flann::Matrix<float> distMatrix(&distance, 1, 1);
    // Default search parameters: 32 checks, eps 0 (exact on this index), sorted, one core.
    index.tree.knnSearch(queryMatrix, indexMatrix, distMatrix, 1, flann::SearchParams());
    return nearest;
}

// The unit normal of a triangle, normalised in double precision; NaN for a zero-area one.
cv::Point3f unitFaceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face) {
    const cv::Point3f n = vantor::computeFaceNormal(vertices, face);
    const double length = std::sqrt(static_cast<double>(n.x) * n.x + static_cast<double>(n.y) * n.y +
                                    static_cast<double>(n.z) * n.z);
    // For a zero normal, length is 0 and inverse becomes infinity. 0 × infinity then gives NaN in
    // every component, which is the NaN normal that callers test for.
    const double inverse = 1.0 / length;
    return cv::Point3f(static_cast<float>(n.x * inverse), static_cast<float>(n.y * inverse),
                       static_cast<float>(n.z * inverse));
}

}  // namespace

float pointDistance(const cv::Point3f& a, const cv::Point3f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    // Squares are summed in double, and the result is rounded to float once at the end.
    return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy +
                                        static_cast<double>(dz) * dz));
}

ClosestPointFinder::ClosestPointFinder(const std::vector<cv::Point3f>& vertices_,
                                       const std::vector<std::vector<size_t>>& faces_,
                                       const ClosestPointFinderParams& params_)
    : vertices(&vertices_), faces(&faces_), params(params_) {
    // Any other mode leaves vertexFaces, faceNormals and index empty, so queries scan exhaustively
    // and compute each face's normal on every query.
    if (params.mode == 1) initFast();
}

void ClosestPointFinder::initFast() {
    const std::vector<cv::Point3f>& vertices = *this->vertices;
    if (vertices.empty()) return;
    vertexFaces.resize(vertices.size());
    for (size_t faceIndex = 0; faceIndex < faces->size(); ++faceIndex) {
        for (size_t vertexIndex : (*faces)[faceIndex]) {
            CHECK_LT(vertexIndex, vertices.size());
            std::vector<size_t>& list = vertexFaces[vertexIndex];
            // Faces are visited in increasing order, so each list is ascending; the find drops a
            // vertex repeated within one face.
            if (std::find(list.begin(), list.end(), faceIndex) == list.end()) list.push_back(faceIndex);
        }
    }
    index = cv::makePtr<ClosestPointKdTree>(vertices);
    // Every query tests a few faces: their normals are worked out once here.
    faceNormals.resize(faces->size());
    for (size_t f = 0; f < faces->size(); ++f)
        faceNormals[f] =
            (*faces)[f].size() == 3 ? unitFaceNormal(vertices, (*faces)[f]) : cv::Point3f(kNaN, kNaN, kNaN);
}

cv::Point3f ClosestPointFinder::getClosestPoint(const cv::Point3f& point, size_t* faceIndex) const {
    cv::Point3f result(kNaN, kNaN, kNaN);
    size_t found = faces->size();
    if (!hasNaN(point)) {
        float best = std::numeric_limits<float>::max();
        cv::Point3f candidate;
        const auto consider = [&](size_t f) {
            const float d = f < faceNormals.size()
                                ? computeNearestFacePoint(point, *vertices, (*faces)[f], faceNormals[f], &candidate)
                                : computeNearestFacePoint(point, *vertices, (*faces)[f], &candidate);
            // Strict <: a tie keeps the face seen first, and a NaN distance never replaces the
            // best.
            if (d < best) {
                best = d;
                result = candidate;
                found = f;
            }
        };
        if (params.mode == 1) {
            if (index) {
                // Only the faces around the single nearest vertex are tested; if that vertex has
                // no faces, nothing is found.
                for (size_t f : vertexFaces[nearestVertexIndexed(*index, point)]) consider(f);
            }
        } else {
            for (size_t f = 0; f < faces->size(); ++f) consider(f);
        }
    }
    if (faceIndex) *faceIndex = found;
    return result;
}

size_t ClosestPointFinder::getClosestVertex(const cv::Point3f& point) const {
    const std::vector<cv::Point3f>& vertices = *this->vertices;
    CHECK(!vertices.empty());
    // vertices.size() is one past the last index and marks the undefined answer.
    if (hasNaN(point)) return vertices.size();
    if (params.mode == 1 && index) return nearestVertexIndexed(*index, point);
    size_t best = 0;
    float bestDistance = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < vertices.size(); ++i) {
        const float d = pointDistance(point, vertices[i]);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

cv::Point3f projectPointOnSegment3D(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& p) {
    const float len = pointDistance(b, a);
    const cv::Point3f u = (b - a) * (1.0f / len);
    float t = (p - a).dot(u);
    // t is NaN when p has a NaN or the segment has zero length. Resetting it gives the clamp a
    // number, though a NaN u still makes the result NaN.
    if (std::isnan(t)) t = 0.0f;
    // Example: a = (0,0,0), b = (2,0,0) and p = (3,1,0) give u = (1,0,0) and t = 3, which is
    // clamped to 2 and returns b.
    t = std::min(std::max(t, 0.0f), len);
    return a + u * t;
}

float computeNearestFacePoint(const cv::Point3f& p, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, const cv::Point3f& n, cv::Point3f* nearestPoint) {
    CHECK(face.size() == 3);
    if (hasNaN(n)) {
        // note: a zero-area triangle has no plane; its edge projections would otherwise
        // snap the undefined in-plane point to a corner and make the face a candidate.
        if (nearestPoint) *nearestPoint = cv::Point3f(kNaN, kNaN, kNaN);
        return kNaN;
    }
    const cv::Point3f& a = vertices[face[0]];
    const cv::Point3f& b = vertices[face[1]];
    const cv::Point3f& c = vertices[face[2]];
    // w is the signed distance of p from the plane and q is its projection; q is the same
    // whichever way n points.
    const float w = (p - a).dot(n);
    const cv::Point3f q = p - w * n;
    const cv::Point3f n1 = (b - q).cross(b - a);
    const cv::Point3f n2 = (c - q).cross(c - b);
    const cv::Point3f n3 = (a - q).cross(a - c);
    cv::Point3f nearest;
    float distance;
    // Each of n1, n2 and n3 is an edge crossed with the vector to q, and they point the same way
    // only when q lies strictly inside, whatever the winding. Example: a = (0,0,0), b = (1,0,0), c
    // = (0,1,0) and p = (0.2,0.2,0.5) give q = (0.2,0.2,0). Then n1, n2, n3 = (0,0,0.2),
    // (0,0,0.6), (0,0,0.2), so q is kept at distance 0.5.
    if (n1.dot(n2) > 0 && n1.dot(n3) > 0) {
        nearest = q;
        distance = pointDistance(q, p);
    } else {
        // A q on an edge or outside the triangle lands here. Each edge point is measured from p,
        // not from q, and strict < keeps the earlier edge on a tie.
        nearest = projectPointOnSegment3D(a, b, q);
        distance = pointDistance(nearest, p);
        const cv::Point3f e2 = projectPointOnSegment3D(b, c, q);
        const float d2 = pointDistance(e2, p);
        if (d2 < distance) {
            nearest = e2;
            distance = d2;
        }
        const cv::Point3f e3 = projectPointOnSegment3D(c, a, q);
        const float d3 = pointDistance(e3, p);
        if (d3 < distance) {
            nearest = e3;
            distance = d3;
        }
    }
    if (nearestPoint) *nearestPoint = nearest;
    return distance;
}

float computeNearestFacePoint(const cv::Point3f& point, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, cv::Point3f* nearestPoint) {
    CHECK(face.size() == 3);
    return computeNearestFacePoint(point, vertices, face, unitFaceNormal(vertices, face), nearestPoint);
}

// Closest points on a triangle mesh.
//
// ClosestPointFinder answers "which point of the mesh is nearest to p, and on which
// face" and "which vertex is nearest to p". The indexed mode finds the nearest vertex
// with an exact kd-tree search and then tests only the faces that use that vertex, so a
// nearer point on a face that does not touch the nearest vertex is not found; any other
// mode scans every face (or every vertex).
//
// The finder keeps pointers to the caller's vertex and face arrays and reads them at
// every query: the caller keeps both alive and unchanged while the finder is used.
// Queries are const and may run from any number of threads at once; initFast may not
// run concurrently with them. A point with a NaN coordinate is "undefined": no error,
// the NaN point and faces.size() (or vertices.size()) come back.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

struct ClosestPointFinderParams {
    // 1: kd-tree over the vertices plus per-vertex face lists; any other value:
    // exhaustive scan over all faces / all vertices.
    int mode = 1;
    // Carried with the parameters; no operation reads it.
    float maxDistance = std::numeric_limits<float>::max();
    // Carried; no operation reads it.
    uint64_t maxCount = 100000;
    // Carried; no operation reads it.
    bool flag = true;
};

// The kd-tree over the vertex positions (defined in the source file).
struct ClosestPointKdTree;

class ClosestPointFinder {
public:
    // Stores the two addresses and the parameters; runs initFast() in mode 1.
    ClosestPointFinder(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const ClosestPointFinderParams& params = ClosestPointFinderParams());

    // Builds the per-vertex face lists (ascending, no repeats; lists already present
    // are kept, so a second call adds nothing), the faces' normals and the kd-tree.
    // Does nothing for an empty vertex array. A face index not below the vertex count fails the check
    // "vertexIndex < vertices.size()".
    void initFast();

    // The nearest point found on the mesh and, when `faceIndex` is not null, the face
    // holding it (ties keep the lower face). Nothing found (NaN query, isolated nearest
    // vertex, empty mesh): (NaN, NaN, NaN) and faces.size(). Faces reached must be
    // triangles ("face.size() == 3").
    cv::Point3f getClosestPoint(const cv::Point3f& point, size_t* faceIndex) const;

    // Index of the nearest vertex (exhaustive mode: the lowest index among equidistant
    // ones); vertices.size() for a point with a NaN coordinate. Fails the check
    // "!vertices.empty()" on an empty vertex array.
    size_t getClosestVertex(const cv::Point3f& point) const;

    const std::vector<cv::Point3f>* vertices;
    const std::vector<std::vector<size_t>>* faces;
    ClosestPointFinderParams params;
    // Per vertex, the faces that use it.
    std::vector<std::vector<size_t>> vertexFaces;
    // Per face, its unit normal (NaN for a zero-area triangle or a face that is not one);
    // set by initFast. A face past its end has its normal worked out at each query.
    std::vector<cv::Point3f> faceNormals;
    // Shared by copies of the finder; empty until initFast has run on a non-empty mesh.
    cv::Ptr<ClosestPointKdTree> index;
};

// Distance from `point` to the nearest point of the triangle `face` (three indices into
// `vertices`, checked: "face.size() == 3"); that point goes to `nearestPoint` when it
// is not null. `faceNormal` must be the triangle's unit normal. A point whose projection
// lies strictly inside the triangle gets the projection; otherwise the nearest of the
// three edge points (ties keep the earlier edge). A normal with a NaN component (the
// normal of a zero-area triangle) gives NaN for the distance and the point.
float computeNearestFacePoint(const cv::Point3f& point, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, const cv::Point3f& faceNormal,
                              cv::Point3f* nearestPoint);
// The same with the unit normal computed from the triangle.
float computeNearestFacePoint(const cv::Point3f& point, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, cv::Point3f* nearestPoint);

// The point of segment ab nearest to p; a zero-length segment gives NaN.
cv::Point3f projectPointOnSegment3D(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& p);

// |a - b|: single-precision differences, squares summed and rooted in double precision.
float pointDistance(const cv::Point3f& a, const cv::Point3f& b);

/*
 * Computes triangle and vertex geometry (normals, planes, barycentric coordinates, centres,
 * centroids, bounding boxes, heights) and rescales point sets, working on raw vertex and face
 * arrays or on a Mesh's fields. Float inputs are summed and normalised in double where magnitude
 * or precision matters, then narrowed back to float. Degenerate cases end in NaN, a fallback value
 * or an assertion, depending on the function. computeVertexNormal needs the mesh's vertex2faces
 * already built. getCentroid takes the solid centre of mass only when no edge lies in fewer than
 * two faces.
 */
#include "mesh/mesh_measures.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "core/check.h"
#include "core/cv_assert.h"
#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"

namespace vantor {

namespace {

// Corners of a triangle; the name appears in check messages.
constexpr size_t triangleVerticesCount = 3;
// The same, under the name the barycentric check reports.
constexpr size_t dim = 3;

// 1e-12 as the single-precision constant it has always been, widened.
const double kTinyLength = static_cast<double>(1e-12f);

// Squares are summed in double, so float components near the float maximum do not overflow the sum
// before the root.
double length(const cv::Point3f& p) {
    return std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y +
                     static_cast<double>(p.z) * p.z);
}

// The product is formed in double and only the result is narrowed to float.
cv::Point3f scaled(const cv::Point3f& p, double factor) {
    return cv::Point3f(static_cast<float>(p.x * factor), static_cast<float>(p.y * factor),
                       static_cast<float>(p.z * factor));
}

// Marks undefined results: face2plane's plane for a degenerate triangle and the normal of a vertex
// whose summed normal is zero.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// The direction follows the winding p0, p1, p2 and the length is twice the area; e.g. corners
// (0,0,0), (1,0,0), (0,1,0) give (0,0,1).
cv::Point3f computeFaceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face) {
    CHECK_EQ(face.size(), triangleVerticesCount);
    const cv::Point3f& p0 = vertices[face[0]];
    return (vertices[face[1]] - p0).cross(vertices[face[2]] - p0);
}

// For corners (0,0,0), (1,0,0), (0,1,0) the normal already has length 1, so the plane is
// (0,0,1,0); d = -u·p0 makes the plane evaluate to zero at the first corner and, up to rounding,
// at the other two.
cv::Vec4f face2plane(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face) {
    const cv::Point3f n = computeFaceNormal(vertices, face);
    const double len = length(n);
    // The threshold is compared with twice the area, so a triangle with area below about 5e-13
    // counts as degenerate.
    if (len < kTinyLength) return cv::Vec4f(kNaN, kNaN, kNaN, kNaN);
    const cv::Point3f u = scaled(n, 1.0 / len);
    const float d = -u.dot(vertices[face[0]]);
    return cv::Vec4f(u.x, u.y, u.z, d);
}

namespace {

// Uses OpenCV's stream operator for Point3f, so the log lines show that library's bracketed form.
std::string pointText(const cv::Point3f& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

}  // namespace

// Writes point as p2 + b0 (p0 - p2) + b1 (p1 - p2) and solves this 3x2 system by SVD least
// squares, so an off-plane point gets the coordinates of its closest point in the plane; b2 = 1 -
// b0 - b1 makes the three sum to one. For point = p0 the solution is b0 = 1, b1 = 0, b2 = 0.
cv::Point3f findBarycentricCoordinates(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                                       cv::Point3f& point) {
    CHECK_EQ(face.size(), dim);
    const cv::Point3f& p0 = vertices[face[0]];
    const cv::Point3f& p1 = vertices[face[1]];
    const cv::Point3f& p2 = vertices[face[2]];
    const cv::Point3f c0 = p0 - p2;
    const cv::Point3f c1 = p1 - p2;
    const cv::Point3f r = point - p2;
    cv::Mat A = (cv::Mat_<float>(3, 2) << c0.x, c1.x, c0.y, c1.y, c0.z, c1.z);
    cv::Mat rhs = (cv::Mat_<float>(3, 1) << r.x, r.y, r.z);
    cv::Mat solution;
    cv::solve(A, rhs, solution, cv::DECOMP_SVD);
    // The reads below use at<float>, which needs a single-channel float result.
    VANTOR_ASSERT(solution.type() == CV_32FC1);
    const float b0 = solution.at<float>(0);
    const float b1 = solution.at<float>(1);
    const float b2 = static_cast<float>(1.0 - b0 - b1);

    // The coordinates are turned back into a point to measure how far the least-squares
    // reconstruction lies from the input, which is the point's distance from the triangle's plane.
    const cv::Point3f t0 = b0 * p0;
    const cv::Point3f t1 = b1 * p1;
    const cv::Point3f t2 = b2 * p2;
    const cv::Point3d q(static_cast<double>(t0.x) + t1.x + t2.x, static_cast<double>(t0.y) + t1.y + t2.y,
                        static_cast<double>(t0.z) + t1.z + t2.z);
    const cv::Point3d diff = q - cv::Point3d(point.x, point.y, point.z);
    const double distance = std::sqrt(diff.dot(diff));
    // Beyond 0.1 the point is treated as off the face. The log gives the normal and the angle
    // between the normal and p0→point (90 degrees means in the plane). It adds the signed plane
    // distance, the area and all inputs, and then the assertion fails.
    if (distance > 0.1) {
        const cv::Point3f normal = computeFaceNormal(vertices, face);
        const cv::Point3f unit = scaled(normal, 1.0 / length(normal));
        const cv::Point3f toPoint = point - p0;
        const double angle = std::acos(unit.dot(toPoint) / length(toPoint)) * 180.0 / CV_PI;
        const cv::Vec4f plane = face2plane(vertices, face);
        const float signedDistance = plane[0] * point.x + plane[1] * point.y + plane[2] * point.z + plane[3];
        LOG(INFO) << "face normal: " << pointText(normal) << std::endl;
        LOG(INFO) << "does belong to the plane (angle): " << angle << std::endl;
        LOG(INFO) << "does belong to the plane (distance): " << signedDistance << std::endl;
        LOG(INFO) << "face area: " << 0.5 * length((p1 - p0).cross(p2 - p0)) << std::endl;
        LOG(INFO) << "barycentric coordinates:" << std::endl;
        LOG(INFO) << pointText(p0) << " " << pointText(p1) << " " << pointText(p2) << std::endl;
        LOG(INFO) << pointText(point) << std::endl;
        LOG(INFO) << "[" << q.x << ", " << q.y << ", " << q.z << "]" << std::endl;
        LOG(INFO) << "[" << b0 << ", " << b1 << ", " << b2 << "]" << std::endl;
        VANTOR_ASSERT(false);
    }
    return cv::Point3f(b0, b1, b2);
}

// Each raw cross product has length twice its triangle's area, so the sums weight faces by area.
// Earlier content of normals is dropped. A vertex whose sum is zero, because it is in no triangle
// or its normals cancel, gets NaN.
void computeVerticesNormals(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                            std::vector<cv::Point3f>& normals) {
    normals.clear();
    normals.resize(vertices.size(), cv::Point3f(0.0f, 0.0f, 0.0f));
    for (const std::vector<size_t>& face : faces) {
        if (face.size() != 3) continue;
        const cv::Point3f n = computeFaceNormal(vertices, face);
        // Without this skip, a face normal with a NaN coordinate would make all three of its
        // vertex sums NaN.
        if (std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z)) continue;
        for (size_t v : face) normals[v] += n;
    }
    for (cv::Point3f& n : normals) {
        const double len = length(n);
        n = len > 0 ? scaled(n, 1.0 / len) : cv::Point3f(kNaN, kNaN, kNaN);
    }
}

// Sums, in double, the faceNormals entries of every face in vertex2faces[vertexIndex] and divides
// by the sum's length. faceNormals is indexed by face number and is not normalised here, so the
// lengths of the given normals act as weights.
cv::Point3f Mesh::computeVertexNormal(const std::vector<cv::Point3f>& faceNormals, size_t vertexIndex) const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
    VANTOR_ASSERT(vertexIndex >= 0 && vertexIndex < vertices.size());
#pragma GCC diagnostic pop
    // Logs the index before the assertion so the failing vertex is identified.
    if (vertex2faces[vertexIndex].empty()) {
        LOG(INFO) << vertexIndex;
        VANTOR_ASSERT(!vertex2faces[vertexIndex].empty());
    }
    cv::Point3d sum(0.0, 0.0, 0.0);
    for (size_t f : vertex2faces[vertexIndex]) {
        const cv::Point3f& n = faceNormals[f];
        sum += cv::Point3d(n.x, n.y, n.z);
    }
    const double len = std::sqrt(sum.dot(sum));
    // A near-zero sum only logs each contributing face normal; the assertion below passes for any
    // nonzero length, so a tiny sum is still normalised.
    if (len <= kTinyLength) {
        for (size_t f : vertex2faces[vertexIndex]) {
            const cv::Point3f& n = faceNormals[f];
            LOG(INFO) << "[" << n.x << ", " << n.y << ", " << n.z << "]";
        }
    }
    const cv::Point3d normal = sum;
    VANTOR_ASSERT(norm(normal) > 0);
    const double factor = 1.0 / len;
    return cv::Point3f(static_cast<float>(sum.x * factor), static_cast<float>(sum.y * factor),
                       static_cast<float>(sum.z * factor));
}

// The corners are summed before the emptiness test, so an empty face returns the zero vector
// without dividing by zero.
cv::Point3f computeFaceCenter(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face) {
    cv::Point3f sum(0.0f, 0.0f, 0.0f);
    for (size_t v : face) sum += vertices[v];
    if (face.empty()) return sum;
    return scaled(sum, 1.0 / static_cast<double>(face.size()));
}

// Resizing keeps earlier content, but every slot is overwritten.
void computeFaceCenters(const Mesh& mesh, std::vector<cv::Point3f>& centers) {
    centers.resize(mesh.faces.size());
    for (size_t i = 0; i < mesh.faces.size(); ++i) centers[i] = computeFaceCenter(mesh.vertices, mesh.faces[i]);
}

// Each triangle and the origin form a tetrahedron. v is the determinant of the three corners, six
// times its signed volume, and the tetrahedron's centroid is (a + b + c)/4 because the origin adds
// nothing. For corners (1,0,0), (0,1,0), (0,0,1), v = 1 and the contribution is (0.25, 0.25,
// 0.25).
void calcCenterOfMass(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      cv::Point3f& center, float* volume) {
    float total = 0.0f;
    cv::Point3f sum(0.0f, 0.0f, 0.0f);
    for (const std::vector<size_t>& face : faces) {
        if (face.size() != 3) {
            LOG(ERROR) << "Wrong data structure!";
            continue;
        }
        const cv::Point3f& a = vertices[face[0]];
        const cv::Point3f& b = vertices[face[1]];
        const cv::Point3f& c = vertices[face[2]];
        const float v = a.y * b.z * c.x + a.x * b.y * c.z + a.z * b.x * c.y - a.z * b.y * c.x - a.y * b.x * c.z -
                        a.x * b.z * c.y;
        total += v;
        sum += (a + b + c) * v;
    }
    // When the signed volumes cancel to zero, the factor is infinite and the centre is not finite.
    center = scaled(sum, 0.25 / static_cast<double>(total));
    if (volume) *volume = total / 6.0f;
}

namespace {

// An empty vector gives a zero sum times an infinite factor, so a NaN mean.
cv::Point3f vertexMean(const std::vector<cv::Point3f>& vertices) {
    cv::Point3d sum(0.0, 0.0, 0.0);
    for (const cv::Point3f& v : vertices) sum += cv::Point3d(v.x, v.y, v.z);
    const double factor = 1.0 / static_cast<double>(vertices.size());
    return cv::Point3f(static_cast<float>(sum.x * factor), static_cast<float>(sum.y * factor),
                       static_cast<float>(sum.z * factor));
}

}  // namespace

// Chooses among three estimates. The plain vertex mean is used when asked or when there are no
// faces. The solid centre of mass is used when the faces close up. Otherwise the result is a
// weighted mean of triangle centres.
cv::Point3f Mesh::getCentroid(bool verticesOnly) const {
    if (verticesOnly || faces.empty()) {
        VANTOR_ASSERT(!vertices.empty());
        return vertexMean(vertices);
    }
    if (isMeshWatertight(faces)) {
        cv::Point3f center;
        calcCenterOfMass(vertices, faces, center, nullptr);
        return center;
    }
    double totalWeight = 0.0;
    cv::Point3d weighted(0.0, 0.0, 0.0);
    for (const std::vector<size_t>& face : faces) {
        // A single non-triangle abandons the weighted mean and returns the vertex mean.
        if (face.size() != 3) {
            LOG(ERROR) << "Wrong data structure!";
            return vertexMean(vertices);
        }
        const cv::Point3d a(vertices[face[0]].x, vertices[face[0]].y, vertices[face[0]].z);
        const cv::Point3d b(vertices[face[1]].x, vertices[face[1]].y, vertices[face[1]].z);
        const cv::Point3d c(vertices[face[2]].x, vertices[face[2]].y, vertices[face[2]].z);
        // The weight is the absolute dot product of the two edges from the first corner; e.g. a =
        // (0,0,0), b = (1,0,0), c = (2,1,0) gives weight 2 and adds (3,1,0) * 2. The final
        // division by three turns the corner sums into centres.
        const double w = std::abs((b - a).dot(c - a));
        totalWeight += w;
        weighted += (a + b + c) * w;
    }
    const double factor = (1.0 / totalWeight) / 3.0;
    const cv::Point3d result = weighted * factor;
    // The weights can sum to zero (every triangle right-angled at its first corner)
    // or overflow; a non-finite centroid would move the whole mesh to NaN, so fall
    // back to the vertex mean.
    if (!(totalWeight > 0) || !std::isfinite(result.x) || !std::isfinite(result.y) || !std::isfinite(result.z))
        return vertexMean(vertices);
    return cv::Point3f(static_cast<float>(result.x), static_cast<float>(result.y), static_cast<float>(result.z));
}

cv::Point3d meanPoint(const std::vector<cv::Point3f>& points) {
    if (points.empty()) {
        LOG(WARNING) << "Could not find mean point of empty set of points!";
        return cv::Point3d(0.0, 0.0, 0.0);
    }
    cv::Point3d sum(0.0, 0.0, 0.0);
    for (const cv::Point3f& p : points) sum += cv::Point3d(p.x, p.y, p.z);
    return sum * (1.0 / static_cast<double>(points.size()));
}

// The first point seeds both bounds, so no sentinel values are needed; a null output pointer is
// skipped.
void computeBBox(const std::vector<cv::Point3f>& points, cv::Point3f* minPoint, cv::Point3f* maxPoint) {
    CHECK(!points.empty());
    if (minPoint) *minPoint = points[0];
    if (maxPoint) *maxPoint = points[0];
    for (const cv::Point3f& p : points) {
        if (minPoint) {
            minPoint->x = std::min(minPoint->x, p.x);
            minPoint->y = std::min(minPoint->y, p.y);
            minPoint->z = std::min(minPoint->z, p.z);
        }
        if (maxPoint) {
            maxPoint->x = std::max(maxPoint->x, p.x);
            maxPoint->y = std::max(maxPoint->y, p.y);
            maxPoint->z = std::max(maxPoint->z, p.z);
        }
    }
}

// corners is cleared and refilled with x slowest and z fastest (index 4i + 2j + k), so corners[0]
// is the minimum and corners[7] the maximum.
void Mesh::computeBoundingBox(cv::Point3f* minPoint, cv::Point3f* maxPoint, std::vector<cv::Point3f>* corners) const {
    cv::Point3f m;
    cv::Point3f M;
    computeBBox(vertices, &m, &M);
    if (corners) {
        corners->clear();
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                for (int k = 0; k < 2; ++k) {
                    corners->emplace_back((M.x - m.x) * i + m.x, (M.y - m.y) * j + m.y, (M.z - m.z) * k + m.z);
                }
            }
        }
    }
    if (minPoint) *minPoint = m;
    if (maxPoint) *maxPoint = M;
}

// Extent of the vertices along direction, in units of its length: a non-unit direction scales the
// result, e.g. (0,0,2) gives twice the z extent.
float Mesh::getHeight(const cv::Vec3f& direction) const {
    if (vertices.empty()) {
        LOG(WARNING) << "empty mesh!";
        return 0.0f;
    }
    float lowest = std::numeric_limits<float>::max();
    float highest = std::numeric_limits<float>::lowest();
    for (const cv::Point3f& v : vertices) {
        const float projection = v.x * direction[0] + v.y * direction[1] + v.z * direction[2];
        lowest = std::min(lowest, projection);
        highest = std::max(highest, projection);
    }
    const float height = highest - lowest;
    CHECK(height >= 0.0f);
    return height;
}

// out is cleared, so a reused buffer holds only this face's corners.
void getFaceVertices(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t faceIndex, std::vector<cv::Point3f>& out) {
    out.clear();
    for (size_t v : faces[faceIndex]) out.push_back(vertices[v]);
}

void getFaceVertices(const Mesh& mesh, size_t faceIndex, std::vector<cv::Point3f>& out) {
    getFaceVertices(mesh.vertices, mesh.faces, faceIndex, out);
}

void scaleModelPivot(std::vector<cv::Point3f>& points, float scale, const cv::Point3f& pivot) {
    // The skip test uses an absolute tolerance of 1e-6; zero and negative scales are applied as
    // given here.
    if (std::abs(scale - 1.0f) < 1e-6f) {
        LOG(INFO) << "Scaling can be skipped!";
        return;
    }
    for (cv::Point3f& p : points) p = (p - pivot) * scale + pivot;
}

// The checks run before the mean is taken, so an empty input returns silently without reaching
// meanPoint's warning; the double mean is narrowed to float for the pivot.
void scaleModel(std::vector<cv::Point3f>& points, float scale) {
    if (points.empty()) return;
    if (scale <= 0) {
        LOG(ERROR) << "Wrong scale: " << scale;
        return;
    }
    if (std::abs(scale - 1.0f) < 1e-6f) {
        LOG(INFO) << "Scaling can be skipped!";
        return;
    }
    const cv::Point3d mean = meanPoint(points);
    scaleModelPivot(points, scale, cv::Point3f(static_cast<float>(mean.x), static_cast<float>(mean.y),
                                               static_cast<float>(mean.z)));
}

}  // namespace vantor

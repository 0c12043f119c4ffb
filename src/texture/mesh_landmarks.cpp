/*
 * Places 3D facial landmarks on head meshes in three ways. Fixed barycentric table rows for
 * template topologies. Rendering the mesh, detecting 2D landmarks on the image and lifting them
 * through the rendered depth back to mesh coordinates. (corners, weights) descriptors fitted on
 * one mesh and replayed on others of the same topology. Helpers in the anonymous namespace share
 * the barycentric evaluation and the NaN conventions. Invalid results are NaN points rather than
 * errors, except where checks fail.
 */
#include "texture/mesh_landmarks.h"

#include <json/json.h>

#include <cmath>
#include <limits>

#include "core/check.h"
#include "core/pose_rt.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "fitting/closest_point_finder.h"
#include "fitting/landmark_tables.h"
#include "geometry/pinhole_camera.h"
#include "geometry/rigid_transform.h"
#include "io/model_io.h"
#include "meshtools/mesh_rendering.h"
#include "mesh/mesh.h"
#include "texture/skin_color.h"

namespace vantor {
namespace {

// NaN marks every undefined landmark coordinate and the weights of an invalid descriptor.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool hasNaN(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// w0 a + w1 b + w2 c, summed from zero in that order in single precision.
cv::Point3f weightedCorners(const std::vector<cv::Point3f>& vertices, const size_t* corners, const float* weights) {
    cv::Point3f point(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
        CHECK_LT(corners[k], vertices.size());
        point += weights[k] * vertices[corners[k]];
    }
    return point;
}

// Only the vertices, and the faces when `faces` is not null, are read; every other output of
// loadModel is skipped.
void loadVerticesAndFaces(const std::string& path, std::vector<cv::Point3f>& vertices,
                          std::vector<std::vector<size_t>>* faces) {
    tesmo::loadModel(path, &vertices, nullptr, faces, nullptr, nullptr, nullptr, nullptr);
}

// An empty corner list is the invalid mark that convertLandmarks tests; the NaN weights are never
// used for evaluation.
std::pair<std::vector<size_t>, cv::Vec3f> invalidDescriptor() {
    return {std::vector<size_t>(), cv::Vec3f(kNaN, kNaN, kNaN)};
}

}  // namespace

void mesh2landmarks(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                    std::vector<cv::Point3f>& landmarks, bool legacyTopology) {
    const LandmarkTableRow* table =
        landmarkTable(legacyTopology ? LandmarkTableKind::Legacy : LandmarkTableKind::Mobile);
    landmarks.clear();
    landmarks.reserve(kLandmarkTableRows);
    for (size_t i = 0; i < kLandmarkTableRows; ++i) {
        const size_t faceIndex = table[i].face;
        // Only the first three corners of the face are weighted, so faces with more corners pass
        // the check below but their extra corners are ignored.
        CHECK(faceIndex < faces.size());
        const std::vector<size_t>& face = faces[faceIndex];
        CHECK_GE(face.size(), size_t(3));
        const float weights[3] = {table[i].w0, table[i].w1, table[i].w2};
        landmarks.push_back(weightedCorners(vertices, face.data(), weights));
    }
}

void mesh2landmarks(const std::string& meshPath, std::vector<cv::Point3f>& landmarks, bool legacyTopology) {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    loadVerticesAndFaces(meshPath, vertices, &faces);
    mesh2landmarks(vertices, faces, landmarks, legacyTopology);
}

void saveFacialLandmarks(Json::Value& info, const std::vector<cv::Point3f>& facialLandmarks) {
    // Each point gives three numbers, so the array always has 204 entries.
    CHECK(facialLandmarks.size() == 68);
    Json::Value values(Json::arrayValue);
    for (const cv::Point3f& p : facialLandmarks) {
        // One NaN coordinate makes all three stored values NaN, so a partly defined point is
        // written as wholly undefined.
        const bool undefined = hasNaN(p);
        for (float coordinate : {p.x, p.y, p.z})
            values.append(undefined ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(coordinate));
    }
    info["facial_landmarks_68"] = values;
}

CnnFaceLandmarkDetector::CnnFaceLandmarkDetector(FaceDetectorCNN& faceDetector, DANV2Inference& landmarksDetector)
    : faceDetector_(faceDetector), landmarksDetector_(landmarksDetector) {}

bool CnnFaceLandmarkDetector::detectFace(const cv::Mat& image, cv::Rect& face) {
    FaceDetectorCNNParams params;
    // The detector is asked for a square face box.
    params.makeSquare = true;
    return faceDetector_.detectConfidentFace(image, face, nullptr, params);
}

void CnnFaceLandmarkDetector::detectLandmarks(const cv::Mat& image, const cv::Rect& face,
                                              std::vector<cv::Point2f>& landmarks) {
    landmarksDetector_.infer(image, face, landmarks, false, true, true, true, nullptr);
}

void getMeshLandmarks(const Mesh& mesh, const PoseRT& pose, const PinholeCamera& camera,
                      FaceLandmarkDetector& detector, std::vector<cv::Point3f>& landmarks, bool skipBrightnessTrim,
                      cv::Scalar* skinColor, bool snapToMesh) {
    // Render; every image covers `rect` of the camera image.
    cv::Rect rect;
    cv::Mat coverage, depth, rendering;
    // The rendering, depth and coverage images share the size of `rect`, whose origin is their
    // offset in the full camera image.
    renderMesh(mesh, camera, pose, rect, &coverage, nullptr, &depth, &rendering);

    // Face box, or the centred square when the detector finds none.
    cv::Rect detectedFace;
    if (!detector.detectFace(rendering, detectedFace)) {
        const int side = std::min(rendering.rows, rendering.cols);
        // The fallback box is the largest centred square: 640 x 480 gives side 480 at (80, 0).
        detectedFace = cv::Rect((rendering.cols - side) / 2, (rendering.rows - side) / 2, side, side);
    }
    CHECK(detectedFace.area() > 0);

    std::vector<cv::Point2f> landmarks2d;
    detector.detectLandmarks(rendering, detectedFace, landmarks2d);

    // Lift through the rendered depth, in camera coordinates.
    std::vector<cv::Point3f> points;
    points.reserve(landmarks2d.size());
    for (const cv::Point2f& p : landmarks2d) {
        // lrint rounds in the current rounding mode, ties to even under the default: (10.5, 3.2)
        // gives pixel (10, 3), read from the depth image at row 3, column 10.
        const int ix = static_cast<int>(std::lrint(p.x));
        const int iy = static_cast<int>(std::lrint(p.y));
        const bool inside = ix >= 0 && ix < rect.width && iy >= 0 && iy < rect.height;
        // A landmark outside the rendered images gets NaN depth, so its 3D point is NaN.
        const float z = inside ? depth.at<float>(iy, ix) : kNaN;
        // The ray is taken at the pixel's position in the full camera image (pixel plus rect
        // origin), and scaled so that its z equals the rendered depth.
        const cv::Point3f ray = camera.reprojectPoints(
            cv::Point2f(static_cast<float>(ix + rect.x), static_cast<float>(iy + rect.y)));
        points.emplace_back(ray.x * z, ray.y * z, z);
    }
    // The points are in camera coordinates; the inverse pose takes them back to mesh coordinates.
    project3dPoints(points, pose.inv(), landmarks);

    if (snapToMesh) {
        ClosestPointFinderParams params;
        params.mode = 1;
        const ClosestPointFinder finder(mesh.vertices, mesh.faces, params);
        for (cv::Point3f& landmark : landmarks) {
            const cv::Point3f snapped = finder.getClosestPoint(landmark, nullptr);
            // A snap that yields NaN leaves the landmark where it was.
            if (!hasNaN(snapped)) landmark = snapped;
        }
    }

    // note: only rendered pixels take part, and no landmark hull is used.
    if (skinColor != nullptr) *skinColor = computeSkinColor(rendering, nullptr, coverage, skipBrightnessTrim);
}

void getMeshLandmarks(const Mesh& mesh, const PoseRT& pose, const PinholeCamera& camera,
                      FaceDetectorCNN& faceDetector, DANV2Inference& landmarksDetector,
                      std::vector<cv::Point3f>& landmarks, bool skipBrightnessTrim, cv::Scalar* skinColor,
                      bool snapToMesh) {
    CnnFaceLandmarkDetector detector(faceDetector, landmarksDetector);
    getMeshLandmarks(mesh, pose, camera, detector, landmarks, skipBrightnessTrim, skinColor, snapToMesh);
}

LandmarksConverter::LandmarksConverter(const std::vector<cv::Point3f>& vertices,
                                       const std::vector<std::vector<size_t>>& faces,
                                       const std::vector<cv::Point3f>& landmarks) {
    // Both constructors fill `descriptors` at once, so convertLandmarks can be called right away.
    calcDecompositionCoeffs(vertices, faces, landmarks);
}

LandmarksConverter::LandmarksConverter(const std::string& meshPath, const std::string& landmarksPath) {
    std::vector<cv::Point3f> vertices, landmarks;
    std::vector<std::vector<size_t>> faces;
    loadVerticesAndFaces(meshPath, vertices, &faces);
    // Only the vertices of the landmark file are used, one landmark each, in file order.
    loadVerticesAndFaces(landmarksPath, landmarks, nullptr);
    calcDecompositionCoeffs(vertices, faces, landmarks);
}

void LandmarksConverter::calcDecompositionCoeffs(const std::vector<cv::Point3f>& vertices,
                                                 const std::vector<std::vector<size_t>>& meshFaces,
                                                 const std::vector<cv::Point3f>& landmarks) {
    ClosestPointFinderParams params;
    params.mode = 0;  // every face is examined
    const ClosestPointFinder finder(vertices, meshFaces, params);
    descriptors.clear();
    descriptors.reserve(landmarks.size());
    for (const cv::Point3f& p : landmarks) {
        if (hasNaN(p)) {
            descriptors.push_back(invalidDescriptor());
            continue;
        }
        // The face index is preset past the end, so a query that leaves it untouched is caught by
        // the test below.
        size_t faceIndex = meshFaces.size();
        const cv::Point3f projection = finder.getClosestPoint(p, &faceIndex);
        if (hasNaN(projection) || faceIndex >= meshFaces.size()) {
            LOG(ERROR) << "point3d: " << "[" << p.x << ", " << p.y << ", " << p.z << "]"
                       << " IsNaN(projection) || (faceIndex >= mesh.faces.size())";
            descriptors.push_back(invalidDescriptor());
            continue;
        }
        const std::vector<size_t>& face = meshFaces[faceIndex];
        CHECK(meshFaces[faceIndex].size() == 3);
        const cv::Point3f v0 = vertices[face[0]];
        const cv::Point3f e1 = vertices[face[1]] - v0;
        const cv::Point3f e2 = vertices[face[2]] - v0;
        const cv::Point3f d = projection - v0;
        // Normal equations of the least-squares fit projection = v0 + u e1 + v e2. The projection
        // lies on the face, so the fit is exact; collinear corners make A singular.
        const cv::Matx22f A(e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
        const cv::Vec2f b(e1.dot(d), e2.dot(d));
        cv::Mat uv;
        // A float A and b give a float `uv`, which is why it is read with at<float>.
        if (!cv::solve(cv::Mat(A), cv::Mat(b), uv, cv::DECOMP_LU)) {
            LOG(WARNING) << "Wrong system: " << cv::Mat(A) << " " << cv::Mat(b);
            descriptors.push_back(invalidDescriptor());
            continue;
        }
        // Weights belong to corners 0, 1, 2: projection v0 + 0.25 e1 + 0.5 e2 gives u = 0.25, v =
        // 0.5 and weights (0.25, 0.25, 0.5).
        const float u = uv.at<float>(0), v = uv.at<float>(1);
        descriptors.emplace_back(face, cv::Vec3f(1.0f - u - v, u, v));
    }
}

void LandmarksConverter::convertLandmarks(const std::vector<cv::Point3f>& vertices,
                                          std::vector<cv::Point3f>& landmarks) {
    // The output holds one entry per descriptor, whatever it held before.
    landmarks.resize(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const auto& [corners, weights] = descriptors[i];
        if (corners.empty()) {
            landmarks[i] = cv::Point3f(kNaN, kNaN, kNaN);
            continue;
        }
        const float w[3] = {weights[0], weights[1], weights[2]};
        // `vertices` must be indexed like the mesh the descriptors were fitted on; the weights are
        // copied to a plain array because weightedCorners takes a pointer.
        landmarks[i] = weightedCorners(vertices, corners.data(), w);
    }
}

void LandmarksConverter::convertLandmarks(const std::string& meshPath, std::vector<cv::Point3f>& landmarks) {
    std::vector<cv::Point3f> vertices;
    loadVerticesAndFaces(meshPath, vertices, nullptr);
    convertLandmarks(vertices, landmarks);
}

}  // namespace vantor

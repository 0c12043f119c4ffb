// The 68 facial landmarks on head meshes, in 3D.
//
// Three ways to place them:
// - mesh2landmarks: meshes with one of the two head template topologies ("head/mobile",
//   "head/legacy"); each landmark is a fixed barycentric point of a fixed face, from the
//   built-in tables of fitting/landmark_tables.h.
// - getMeshLandmarks: any mesh (in particular the reconstructed head): the mesh is
//   rendered by a virtual camera, a face and its 2D landmarks are detected on the
//   rendering, and every landmark is lifted to 3D through the rendered depth.
// - LandmarksConverter: (face, barycentric weights) descriptors taken from 3D landmarks
//   on one mesh, evaluated on any mesh of the same topology.
//
// Landmark points are in the mesh's own coordinates, in the detector's landmark order;
// an undefined landmark has NaN coordinates.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

class DANV2Inference;
class FaceDetectorCNN;
class PinholeCamera;
class PoseRT;

namespace Json {
class Value;
}

namespace vantor {

class Mesh;

// The landmarks of a mesh with a head template topology; `legacyTopology` selects the
// "head/legacy" table, otherwise the "head/mobile" one. `landmarks` is emptied and
// receives one point per table row, w0 a + w1 b + w2 c summed in single precision. A
// row whose face is not in `faces` fails "faceIndex < faces.size()" (the points before
// it stay in `landmarks`); a corner index outside `vertices` fails a check as well.
void mesh2landmarks(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                    std::vector<cv::Point3f>& landmarks, bool legacyTopology);
// The same on the vertices and faces of a model file.
void mesh2landmarks(const std::string& meshPath, std::vector<cv::Point3f>& landmarks, bool legacyTopology);

// Stores the 68 points under "facial_landmarks_68" of `info` (replacing any value) as
// a flat array x0, y0, z0, x1, ... of 204 numbers; a point with a NaN coordinate gives
// three NaN values. Other than 68 points fails "facialLandmarks.size() == 68" before
// `info` is touched.
void saveFacialLandmarks(Json::Value& info, const std::vector<cv::Point3f>& facialLandmarks);

// Where getMeshLandmarks gets its face box and 2D landmarks. The pipeline uses
// CnnFaceLandmarkDetector; tests put in their own answers.
class FaceLandmarkDetector {
public:
    virtual ~FaceLandmarkDetector() = default;
    // The face box in `image` pixels; false when no face is found.
    virtual bool detectFace(const cv::Mat& image, cv::Rect& face) = 0;
    // The 68 landmarks of the face in the box, in `image` pixels.
    virtual void detectLandmarks(const cv::Mat& image, const cv::Rect& face, std::vector<cv::Point2f>& landmarks) = 0;
};

// The pipeline's detectors: the most confident SSD face with the default (square)
// thresholds, and the two-stage landmarks averaged over shifted crops. Keeps references:
// both detectors must outlive it, and neither may be used by another thread meanwhile.
class CnnFaceLandmarkDetector : public FaceLandmarkDetector {
public:
    CnnFaceLandmarkDetector(FaceDetectorCNN& faceDetector, DANV2Inference& landmarksDetector);
    bool detectFace(const cv::Mat& image, cv::Rect& face) override;
    void detectLandmarks(const cv::Mat& image, const cv::Rect& face, std::vector<cv::Point2f>& landmarks) override;

private:
    FaceDetectorCNN& faceDetector_;
    DANV2Inference& landmarksDetector_;
};

// The detected landmarks of a rendering of `mesh` (renderMesh with `camera`, which
// must have no distortion and no extrinsics, at `pose`), lifted to mesh coordinates:
// each 2D landmark is rounded to the nearest pixel (ties to even) and put at the
// rendered depth on its pixel's viewing ray; a landmark off the rendering or over the
// background is NaN. When no face is found, the landmarks are taken in the centred
// square of side min(rows, cols) of the rendering; an empty box (nothing rendered)
// fails "detectedFace.area() > 0". `snapToMesh` moves every defined landmark onto the
// nearest mesh point (kd-tree search). `skinColor`, when not null, receives
// computeSkinColor of the rendering restricted to its coverage, with
// `skipBrightnessTrim` passed on. The mesh needs a CV_8UC3 texture and pixel UVs.
// Detector exceptions pass to the caller.
void getMeshLandmarks(const Mesh& mesh, const PoseRT& pose, const PinholeCamera& camera,
                      FaceLandmarkDetector& detector, std::vector<cv::Point3f>& landmarks, bool skipBrightnessTrim,
                      cv::Scalar* skinColor, bool snapToMesh);
// The same with the pipeline's detectors (CnnFaceLandmarkDetector).
void getMeshLandmarks(const Mesh& mesh, const PoseRT& pose, const PinholeCamera& camera,
                      FaceDetectorCNN& faceDetector, DANV2Inference& landmarksDetector,
                      std::vector<cv::Point3f>& landmarks, bool skipBrightnessTrim, cv::Scalar* skinColor,
                      bool snapToMesh);

// Landmarks as (face corners, barycentric weights) descriptors of one topology.
class LandmarksConverter {
public:
    // Descriptors of `landmarks` on the mesh (calcDecompositionCoeffs).
    LandmarksConverter(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& landmarks);
    // The same with the mesh and the landmark points (the vertices of the second file)
    // read from model files.
    LandmarksConverter(const std::string& meshPath, const std::string& landmarksPath);

    // Replaces the descriptors: one per landmark, on the nearest face of the mesh (every
    // face examined), weights (1 - u - v, u, v) of the nearest point. A NaN landmark, a
    // landmark without a nearest face (ERROR "point3d: [x, y, z] IsNaN(projection) ||
    // (faceIndex >= mesh.faces.size())") or a degenerate face (WARNING "Wrong system: ")
    // gives an invalid descriptor: no corners, NaN weights. A face that is not a
    // triangle fails a check.
    void calcDecompositionCoeffs(const std::vector<cv::Point3f>& vertices,
                                 const std::vector<std::vector<size_t>>& meshFaces,
                                 const std::vector<cv::Point3f>& landmarks);
    // One point per descriptor, evaluated on `vertices`; NaN for an invalid descriptor.
    // A corner outside `vertices` fails a check.
    void convertLandmarks(const std::vector<cv::Point3f>& vertices, std::vector<cv::Point3f>& landmarks);
    // The same on the vertices of a model file.
    void convertLandmarks(const std::string& meshPath, std::vector<cv::Point3f>& landmarks);

    // Per landmark: a copy of its face's corner list and the weights of those corners.
    std::vector<std::pair<std::vector<size_t>, cv::Vec3f>> descriptors;
};

}  // namespace vantor

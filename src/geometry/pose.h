// Pose: the placement of an object made of a chain of rigid parts.
//
// Part k has its own rigid transform rigidPoses[k] from the object's local system to the
// global one (x_global = R x_local + t). Separating plane i (global system) lies between
// part i (positive side, value > 0) and part i + 1 (value <= 0; a NaN value counts as
// this side). Near a plane the two parts' transforms disagree, so one PlaneCut per plane
// stitches them in the local system: a common mid plane, a stretch along its normal that
// closes a gap between a part's image and the mid plane, and a tangential shift that
// fades out within 0.1 length units of the mid plane.
//
// A Pose with one part and no planes is a rigid transform; Pose(PoseRT()) is the
// identity. Invariant: rigidPoses.size() == separatingPlanes.size() + 1 ==
// planeCuts.size() + 1 after every constructor and read(). Planes are stored normalised.
//
// The const operations may run concurrently on one Pose; init, read, setMeanRigidPose
// and assignment need exclusive access. Failures are check-layer checks (throwing).
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "core/pose_rt.h"

class PinholeCamera;

// Stitches two neighbouring parts at one separating plane (side 0: the part on the
// plane's positive side; side 1: the other).
class PlaneCut {
public:
    static constexpr size_t partsCount = 2;

    // Builds every field from the side-0 and side-1 poses and the normalised global
    // plane. Checks: two poses ("Wrong data format!"), both local normals within 90
    // degrees of the mid normal ("Wrong transform!"), a solvable shift ("Wrong plane
    // transform!").
    void init(const std::vector<PoseRT>& poses, const cv::Vec4f& plane);
    // Tangential offset at a point at signed `distance` from the mid plane: full at the
    // plane, fading with zero slope to nothing at 0.1 on either side, sign by side.
    cv::Point3f getPlaneShift(const cv::Point3f& point, float distance) const;
    // A local point of the part on `side` moved into the stitched local system.
    cv::Point3f wrapPoint(const cv::Point3f& point, size_t side) const;
    // The inverse of wrapPoint (exact along the normal, approximate for the tangential
    // shift); `side` receives the side the point lies on.
    cv::Point3f unwrapPoint(const cv::Point3f& point, size_t& side) const;

    std::vector<cv::Vec4f> localPlanes;  // the plane in the local system as each side sees it
    std::vector<float> distanceScales;   // plane value of localPlanes[k] -> distance along `normal`
    cv::Vec4f midPlane;                  // (normal, -origin . normal)
    cv::Point3f origin;                  // a point of midPlane
    cv::Point3f normal;                  // unit normal of midPlane, oriented like localPlanes[0]
    cv::Point3f axisU;                   // orthonormal in-plane axes
    cv::Point3f axisV;
    cv::Mat shiftMatrix;  // 3 by 3 CV_32F: row (1, u, v) times it gives the side-0 offset
};

class Pose {
public:
    // One part.
    explicit Pose(const PoseRT& pose);
    // rigidPoses.size() must be separatingPlanes.size() + 1; the mean pose is the first.
    Pose(const std::vector<PoseRT>& rigidPoses, const std::vector<cv::Vec4f>& separatingPlanes);
    // Reads a pose file (see read).
    explicit Pose(const std::string& path);

    // Checks the sizes, normalises the planes in place and rebuilds the plane cuts.
    void init();
    // Every rigid pose is the identity within eps (an empty list: true).
    bool isIdentityPose(double eps) const;
    PoseRT getMeanRigidPose() const { return meanRigidPose; }
    // Replaces the mean pose only; no point transform uses it.
    void setMeanRigidPose(const PoseRT& pose) { meanRigidPose = pose; }

    const std::vector<PoseRT>& getRigidPoses() const { return rigidPoses; }
    const std::vector<cv::Vec4f>& getSeparatingPlanes() const { return separatingPlanes; }
    const std::vector<PlaneCut>& getPlaneCuts() const { return planeCuts; }

    // Output vectors are replaced, not appended to. A global point with a NaN coordinate
    // is copied unchanged; one whose nearest plane cannot be found (infinite values) is a
    // failed check.
    void transformPointsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                          std::vector<cv::Point3f>& out) const;
    void transformPointsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                          std::vector<cv::Point3f>& out) const;
    // Points and unit normals. Sizes that differ log ERROR "Wrong data size!" and leave
    // outNormals empty; a NaN normal, or one that collapses, comes out as NaN.
    void transformPointsWithNormalsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                     const std::vector<cv::Point3f>& normals,
                                                                     std::vector<cv::Point3f>& outPoints,
                                                                     std::vector<cv::Point3f>& outNormals) const;
    void transformPointsWithNormalsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                     const std::vector<cv::Point3f>& normals,
                                                                     std::vector<cv::Point3f>& outPoints,
                                                                     std::vector<cv::Point3f>& outNormals) const;
    // Global -> local, then the camera's projectPoints under the identity pose (the
    // camera's own extrinsics apply). `localPoints` (may be null) receives the moved points.
    void projectPointsFromGlobalCoordinateSystemToLocalCamera(const std::vector<cv::Point3f>& points,
                                                              const PinholeCamera& camera,
                                                              std::vector<cv::Point2f>& projected,
                                                              std::vector<cv::Point3f>* localPoints) const;
    // Logs INFO "maxError : " with the largest global -> local -> global round-trip error.
    void testTransforms(const std::vector<cv::Point3f>& cloud) const;
    // Every rigid pose P (and the mean pose) becomes left * P * right; the planes move
    // with `left` only.
    Pose transformPose(const PoseRT& left, const PoseRT& right) const;
    // transformPose(transform, transform.inv()).
    Pose changeCoordinateSystem(const PoseRT& transform) const;

    // Keys "rigidPoses" (n by 6 CV_64F: rvec then tvec per row), "separatingPlanes"
    // (m by 4 CV_32F, only when there are planes) and "meanRigidPose" (1 by 6 CV_64F).
    void write(cv::FileStorage& fs) const;
    // Replaces the pose from those keys; without "rigidPoses" a single PoseRT is read
    // from the node itself. Wrong widths or types are failed checks; then init().
    void read(const cv::FileNode& node);
    void write(const std::string& path) const;
    void read(const std::string& path);

private:
    std::vector<PoseRT> rigidPoses;
    std::vector<cv::Vec4f> separatingPlanes;
    std::vector<PlaneCut> planeCuts;
    PoseRT meanRigidPose;
};

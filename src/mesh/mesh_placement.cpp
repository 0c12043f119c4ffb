// Moving a whole mesh by a rigid transform and finding standard placements.
#include <cmath>
#include <sstream>
#include <string>

#include "core/check.h"
#include "core/cv_assert.h"
#include "geometry/conversions.h"
#include "geometry/planes.h"
#include "geometry/rigid_transform.h"
#include "mesh/mesh.h"

namespace vantor {

// Every member is copied first, so all but vertices and normals (faces, parametrization and the
// rest) carry over unchanged; vertices take the full pose.
void Mesh::project3d(const PoseRT& pose, Mesh& output) const {
    output = *this;
    project3dPoints(vertices, pose, output.vertices);
    // Normals are directions, so they should only be turned; this pose is given just the rotation
    // vector of pose.
    PoseRT rotation;
    rotation.setRvec(pose.getRvec());
    project3dPoints(verticesNormals, rotation, output.verticesNormals);
}

void Mesh::project3d(const PoseRT& pose) {
    // Built aside and assigned only when complete, so a failure leaves the mesh as it was.
    Mesh moved("");
    project3d(pose, moved);
    *this = moved;
}

void Mesh::projectToMeshlabSystem(const DeviceOrientation& orientation, cv::Vec4f* plane, PoseRT* pose) {
    PoseRT placement;
    getMeshlabPose(orientation, placement);
    const cv::Point3f centroid = getCentroid(false);
    cv::Point3f turned;
    project3dPoints(centroid, placement, turned);
    // The translation from getMeshlabPose is replaced by the negated image of the centroid; when
    // that pose is a pure rotation R, the centroid c lands at R c - R c, the origin.
    placement.setTvec(-turned.x, -turned.y, -turned.z);
    project3d(placement);
    if (pose) *pose = placement;
    // The plane is moved by the same placement, so it keeps describing the same surface of the
    // moved mesh.
    if (plane) *plane = transformPlane(*plane, placement);
}

PoseRT Mesh::getCanonicPose(cv::Point3d currentVerticalDirection, cv::Point3d targetDirection) const {
    const cv::Point3f c = getCentroid(true);
    const double eps = 1e-6;
    VANTOR_ASSERT(norm(currentVerticalDirection) > eps);
    const cv::Point3d d = currentVerticalDirection * (1.0 / cv::norm(currentVerticalDirection));
    const cv::Point3d& t = targetDirection;
    const cv::Point3d axis = d.cross(t);
    // Rounding can put the dot product of two unit vectors just outside [-1, 1], where acos would
    // return NaN.
    const double cosine = std::max(-1.0, std::min(1.0, d.dot(t)));
    const double angle = std::acos(cosine);
    const double axisLength = cv::norm(axis);

    cv::Mat rvec(3, 1, CV_64F);
    // The rotation vector is the unit axis d x t scaled by the angle. For example, d = (0,0,1) and
    // t = (0,1,0) give axis (-1,0,0), cosine 0 and angle pi/2, so r = (-pi/2, 0, 0): a quarter
    // turn about x that carries z onto y.
    if (axisLength > 1e-12) {
        const cv::Point3d r = axis * (angle / axisLength);
        rvec = (cv::Mat_<double>(3, 1) << r.x, r.y, r.z);
    } else if (cosine > 0) {
        // Already aligned: no rotation (the general formula would divide by zero).
        rvec = cv::Mat::zeros(3, 1, CV_64F);
    } else {
        // Opposite directions: a half turn about any axis perpendicular to d.
        const cv::Point3d helper = std::abs(d.x) < 0.9 ? cv::Point3d(1, 0, 0) : cv::Point3d(0, 1, 0);
        // helper is picked far from parallel to d, so the cross product cannot vanish; d =
        // (-1,0,0) uses the y axis, giving (0,0,-1), which is stretched to (0,0,-pi).
        cv::Point3d perpendicular = d.cross(helper);
        perpendicular *= CV_PI / cv::norm(perpendicular);
        rvec = (cv::Mat_<double>(3, 1) << perpendicular.x, perpendicular.y, perpendicular.z);
    }
    PoseRT rotation;
    rotation.setRvec(rvec);
    PoseRT translation;
    cv::Mat shift = (cv::Mat_<float>(3, 1) << -c.x, -c.y, -c.z);
    translation.setTvec(shift);
    // Read right to left, as with second * first below: the centroid is shifted to the origin
    // first and then turned, so the mesh rotates about its own centroid.
    return rotation * translation;
}

PoseRT Mesh::projectToCanonicPose(cv::Point3d currentVerticalDirection, cv::Point3d targetDirection) {
    const PoseRT pose = getCanonicPose(currentVerticalDirection, targetDirection);
    project3d(pose);
    return pose;
}

namespace {

std::string planeText(const cv::Vec4f& p) {
    std::ostringstream os;
    os << "[" << p[0] << ", " << p[1] << ", " << p[2] << ", " << p[3] << "]";
    return os.str();
}

cv::Point3d toDouble(const cv::Point3f& v) { return cv::Point3d(v.x, v.y, v.z); }

}  // namespace

PoseRT Mesh::projectToCanonicPose(cv::Vec4f currentPlane, cv::Vec4f targetPlane) {
    const cv::Point3d targetNormal = toDouble(getPlaneNormal(targetPlane, true));
    const cv::Point3d currentNormal = toDouble(getPlaneNormal(currentPlane, true));
    const PoseRT first = projectToCanonicPose(currentNormal, targetNormal);
    const cv::Vec4f moved = transformPlane(currentPlane, first.getRotationMatrix(CV_64F), first.getTvec());
    const cv::Point3f movedNormal = getPlaneNormal(moved, true);
    // For a unit normal n, shifting every point by s n changes the plane offset from d to d - s,
    // so s = moved d - target d. For example, moved (0,0,1,5) and target (0,0,1,2) give s = 3 and
    // a shift of (0,0,3), which takes z = -5 to z = -2.
    const float offset = moved[3] - targetPlane[3];
    cv::Mat shift = (cv::Mat_<float>(3, 1) << static_cast<float>(static_cast<double>(movedNormal.x) * offset),
                     static_cast<float>(static_cast<double>(movedNormal.y) * offset),
                     static_cast<float>(static_cast<double>(movedNormal.z) * offset));
    PoseRT second;
    second.setTvec(shift);
    project3d(second);
    // The combined pose is what the mesh has undergone: the turn and centring, then the shift
    // along the normal.
    const PoseRT pose = second * first;

    const cv::Vec4f result = transformPlane(currentPlane, pose.getRotationMatrix(CV_64F), pose.getTvec());
    const cv::Vec4f difference = result - targetPlane;
    // A mismatch is only logged; the pose is returned and the mesh stays moved either way.
    if (cv::norm(difference) > static_cast<double>(1e-6f)) {
        LOG(ERROR) << "Invalid transform to canonic plane: " << planeText(currentPlane) << " --> " << planeText(result)
                   << " instead of " << planeText(targetPlane);
    }
    return pose;
}

}  // namespace vantor

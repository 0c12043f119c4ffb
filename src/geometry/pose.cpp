/*
 * Maps points between a global frame and the local frames of a body made of rigid parts joined at
 * separating planes, and reads and writes that description with cv::FileStorage. Pose holds one
 * rigid pose per part and one plane between each pair of neighbouring parts; init normalises those
 * planes and builds one PlaneCut per plane. Going from global to local, each point picks its
 * nearest separating plane, uses its side to choose a part's inverse pose, and is wrapped by the
 * PlaneCut so that both local copies of the cut meet on a shared mid plane. Going from local to
 * global, unwrapPoint undoes the wrap and the chosen part's pose is applied. The cuts are derived
 * from poses and planes, so every path that sets them ends in init.
 */
#include "geometry/pose.h"

#include <cmath>
#include <limits>

#include "core/check.h"
#include "geometry/pinhole_camera.h"
#include "geometry/planes.h"
#include "geometry/rigid_transform.h"

namespace {

cv::Point3f normalised(const cv::Point3f& p) {
    const double length = std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y +
                                    static_cast<double>(p.z) * p.z);
    const double factor = 1.0 / length;
    return cv::Point3f(static_cast<float>(p.x * factor), static_cast<float>(p.y * factor),
                       static_cast<float>(p.z * factor));
}

bool hasNaN(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Index of the plane with the smallest absolute value at `point`; the first of equal
// values wins, and planes.size() means none qualified (infinite or NaN values).
template <typename PlaneOf>
size_t nearestPlane(const cv::Point3f& point, size_t count, PlaneOf planeOf) {
    float minimum = std::numeric_limits<float>::max();
    size_t nearest = count;
    for (size_t h = 0; h < count; ++h) {
        // The absolute plane value is a distance because every plane passed in is normalised:
        // separating planes by init, and mid planes by construction.
        const float distance = std::fabs(distFromPointToPlane(point, planeOf(h)));
        if (distance < minimum) {
            minimum = distance;
            nearest = h;
        }
    }
    return nearest;
}

cv::Mat poseRow(const PoseRT& pose) {
    cv::Mat r;
    cv::Mat t;
    // Any rvec or tvec depth is converted to double, so rows pack as [r0, r1, r2, t0, t1, t2], the
    // layout poseFromRow and read expect.
    pose.getRvec().convertTo(r, CV_64F);
    pose.getTvec().convertTo(t, CV_64F);
    const cv::Vec3d rv = r;
    const cv::Vec3d tv = t;
    return (cv::Mat_<double>(1, 6) << rv[0], rv[1], rv[2], tv[0], tv[1], tv[2]);
}

PoseRT poseFromRow(const cv::Mat& row) {
    PoseRT pose;
    pose.setRvec(row.at<double>(0), row.at<double>(1), row.at<double>(2));
    pose.setTvec(row.at<double>(3), row.at<double>(4), row.at<double>(5));
    return pose;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PlaneCut

void PlaneCut::init(const std::vector<PoseRT>& poses, const cv::Vec4f& plane) {
    CHECK_EQ(poses.size(), partsCount) << "Wrong data format!";

    // Part k's local plane is the global plane seen through the inverse of that part's pose.
    const PoseRT inverses[partsCount] = {poses[0].inv(), poses[1].inv()};
    localPlanes.resize(partsCount);
    for (size_t k = 0; k < partsCount; ++k) {
        localPlanes[k] = transformPlane(plane, inverses[k]);
    }

    // Three reference points of the global plane, as each part sees them locally.
    const cv::Point3f m = getPlaneNormal(plane, true);
    // q = -d m is the point of the plane nearest the origin, since Pose::init normalises the
    // plane. q + s1 and q + s2 complete three non-collinear points on it.
    const cv::Point3f q = -plane[3] * m;
    cv::Point3f s1;
    cv::Point3f s2;
    getPlanarBasis(m, s1, s2);
    const std::vector<cv::Point3f> reference = {q, q + s1, q + s2};
    std::vector<cv::Point3f> images[partsCount];
    for (size_t k = 0; k < partsCount; ++k) {
        project3dPoints(reference, inverses[k], images[k]);
    }
    // Each reference point takes the midpoint of its two local images, so the mid plane lies
    // halfway between the two local copies of the cut.
    cv::Point3f mid[3];
    for (int j = 0; j < 3; ++j) {
        mid[j] = 0.5f * (images[0][j] + images[1][j]);
    }

    origin = mid[0];
    normal = normalised((mid[1] - mid[0]).cross(mid[2] - mid[0]));
    distanceScales.resize(partsCount);
    for (size_t k = 0; k < partsCount; ++k) {
        // The normal is oriented so that part 0's local plane faces the same way, which makes
        // midPlane's positive side part 0's side, as unwrapPoint assumes. coeff is the cosine
        // between the normals. For a normalised local plane, the plane value divided by coeff is
        // the step along `normal` to that plane; for example, coeff 0.8 turns 0.04 into 0.05.
        float coeff = getPlaneNormal(localPlanes[k], true).dot(normal);
        if (k == 0 && coeff < 0) {
            normal = -normal;
            coeff = -coeff;
        }
        CHECK_GT(coeff, 0.0f) << "Wrong transform!";
        distanceScales[k] = 1.0f / coeff;
    }
    midPlane = cv::Vec4f(normal.x, normal.y, normal.z, -origin.dot(normal));
    getPlanarBasis(normal, axisU, axisV);

    // The shift carries the side-0 images onto the midpoints, tangentially.
    cv::Mat A(3, 3, CV_32F);
    cv::Mat B(3, 3, CV_32F);
    for (int j = 0; j < 3; ++j) {
        const cv::Point3f offset = images[0][j] - origin;
        A.at<float>(j, 0) = 1.0f;
        A.at<float>(j, 1) = axisU.dot(offset);
        A.at<float>(j, 2) = axisV.dot(offset);
        const cv::Point3f delta = mid[j] - images[0][j];
        const cv::Point3f tangential = delta - normal * normal.dot(delta);
        B.at<float>(j, 0) = tangential.x;
        B.at<float>(j, 1) = tangential.y;
        B.at<float>(j, 2) = tangential.z;
    }
    const bool status = cv::solve(A, B, shiftMatrix, cv::DECOMP_LU);
    CHECK(status) << "Wrong plane transform!";
}

cv::Point3f PlaneCut::getPlaneShift(const cv::Point3f& point, float distance) const {
    // The weight is s (1 - |distance| / 0.1)², full at the mid plane and zero from distance 0.1
    // on. Distance 0.05 gives 0.25, -0.05 gives -0.25, and exactly 0 gives -1, because s is then
    // -1.
    const float r = std::fabs(distance) / 0.1f;
    const float f = r < 1.0f ? (1.0f - r) * (1.0f - r) : 0.0f;
    const float s = distance > 0 ? 1.0f : -1.0f;
    const float w = s * f;
    const cv::Point3f relative = point - origin;
    const cv::Matx13f coordinates(1.0f, axisU.dot(relative), axisV.dot(relative));
    // The offset combines tangential rows of B, so it does not change the mid-plane distance.
    const cv::Matx13f offset = coordinates * cv::Matx33f(shiftMatrix);
    return w * cv::Point3f(offset(0), offset(1), offset(2));
}

cv::Point3f PlaneCut::wrapPoint(const cv::Point3f& point, size_t side) const {
    // c is the distance to the mid plane and d the distance along the normal to this side's local
    // cut plane, so c - d is how far that plane sits from the mid plane.
    const float c = distFromPointToPlane(point, midPlane);
    const float d = distFromPointToPlane(point, localPlanes[side]) * distanceScales[side];
    float e = 0.0f;
    // note: c / d > 1 is false for NaN, so such points are not stretched.
    if (c / d > 1.0f) {
        const float g = d / (5.0f * (c - d));
        if (g < 1.0f) {
            e = -(c - d) * (1.0f - g) * (1.0f - g);
        }
    }
    // The tangential shift is weighted by the distance after the pull, c + e.
    return point + e * normal + getPlaneShift(point, c + e);
}

cv::Point3f PlaneCut::unwrapPoint(const cv::Point3f& point, size_t& side) const {
    const float c = distFromPointToPlane(point, midPlane);
    // A point exactly on the mid plane goes to side 1.
    side = c > 0 ? 0 : 1;
    // The shift is removed with the same weight wrapPoint used, because the shift left the
    // mid-plane distance unchanged.
    cv::Point3f r = point - getPlaneShift(point, c);
    const float o = distFromPointToPlane(r, localPlanes[side]) * distanceScales[side];
    // This inverts the pull in closed form. Moving along the normal changes c and o equally, so c
    // - o is still the gap. With x = o / t and h = 1 - g, the wrap gives h² + 5 h - 5 (1 - x) = 0,
    // whose root is h = b - 2.5, and t (a - b) equals (c - o) h², the distance wrapPoint removed.
    if (c / o > 1.0f) {
        const float t = 5.0f * (c - o);
        if (o / t < 1.0f) {
            const float a = (1.0f - o / t) + 2.5f;
            const float b = std::sqrt(5.0f * (a - 1.25f));
            r = r + t * (a - b) * normal;
        }
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// Pose

Pose::Pose(const PoseRT& pose) : rigidPoses{pose}, meanRigidPose(pose) { init(); }

Pose::Pose(const std::vector<PoseRT>& rigidPoses, const std::vector<cv::Vec4f>& separatingPlanes)
    : rigidPoses(rigidPoses), separatingPlanes(separatingPlanes) {
    // With no poses, init's count check fails, because it needs exactly one plane fewer than
    // poses.
    if (!rigidPoses.empty()) {
        meanRigidPose = rigidPoses[0];
    }
    init();
}

Pose::Pose(const std::string& path) { read(path); }

void Pose::init() {
    // n parts need n - 1 planes, and plane i separates part i from part i + 1.
    CHECK_EQ(rigidPoses.size(), separatingPlanes.size() + 1);
    planeCuts.assign(separatingPlanes.size(), PlaneCut());
    for (size_t i = 0; i < separatingPlanes.size(); ++i) {
        cv::Vec4f& plane = separatingPlanes[i];
        // Planes are normalised in place, d included, so plane values become distances: (0, 0, 2,
        // -4) becomes (0, 0, 1, -2).
        const double length = std::sqrt(static_cast<double>(plane[0]) * plane[0] +
                                        static_cast<double>(plane[1]) * plane[1] +
                                        static_cast<double>(plane[2]) * plane[2]);
        const double factor = 1.0 / length;
        for (int c = 0; c < 4; ++c) {
            plane[c] = static_cast<float>(plane[c] * factor);
        }
        planeCuts[i].init({rigidPoses[i], rigidPoses[i + 1]}, plane);
    }
}

bool Pose::isIdentityPose(double eps) const {
    for (const PoseRT& pose : rigidPoses) {
        if (!pose.isIdentityPose(eps)) {
            return false;
        }
    }
    return true;
}

void Pose::transformPointsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                            std::vector<cv::Point3f>& out) const {
    if (separatingPlanes.empty()) {
        project3dPoints(points, rigidPoses[0].inv(), out);
        return;
    }
    // Every point is first taken into every part's frame, and each point then keeps one of these
    // copies.
    std::vector<std::vector<cv::Point3f>> local(rigidPoses.size());
    for (size_t k = 0; k < rigidPoses.size(); ++k) {
        project3dPoints(points, rigidPoses[k].inv(), local[k]);
    }
    std::vector<cv::Point3f> result(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        if (hasNaN(points[i])) {
            result[i] = points[i];
            continue;
        }
        const size_t nearestPlaneIndex = nearestPlane(points[i], separatingPlanes.size(),
                                                      [this](size_t h) { return separatingPlanes[h]; });
        CHECK_LT(nearestPlaneIndex, separatingPlanes.size());
        // The positive side of the nearest plane means part i, otherwise part i + 1, matching the
        // cut's sides 0 and 1. The CHECK above fails when no plane gave a finite distance.
        const size_t side = distFromPointToPlane(points[i], separatingPlanes[nearestPlaneIndex]) > 0 ? 0 : 1;
        result[i] = planeCuts[nearestPlaneIndex].wrapPoint(local[nearestPlaneIndex + side][i], side);
    }
    out.swap(result);
}

void Pose::transformPointsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                            std::vector<cv::Point3f>& out) const {
    if (separatingPlanes.empty()) {
        project3dPoints(points, rigidPoses[0], out);
        return;
    }
    std::vector<cv::Point3f> unwrapped(points.size());
    std::vector<size_t> parts(points.size(), 0);
    for (size_t i = 0; i < points.size(); ++i) {
        // The nearest mid plane picks the cut. A point that no mid plane qualifies for (NaN or
        // infinite) keeps its coordinates and part 0.
        const size_t cut =
            nearestPlane(points[i], planeCuts.size(), [this](size_t j) { return planeCuts[j].midPlane; });
        if (cut < planeCuts.size()) {
            size_t side = 0;
            unwrapped[i] = planeCuts[cut].unwrapPoint(points[i], side);
            parts[i] = cut + side;
        } else {
            unwrapped[i] = points[i];
        }
    }
    // Each unwrapped point is posed by every part, and the copy from its own part is kept,
    // mirroring the global-to-local pass.
    std::vector<std::vector<cv::Point3f>> global(rigidPoses.size());
    for (size_t k = 0; k < rigidPoses.size(); ++k) {
        project3dPoints(unwrapped, rigidPoses[k], global[k]);
    }
    std::vector<cv::Point3f> result(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        result[i] = global[parts[i]][i];
    }
    out.swap(result);
}

namespace {

// Moves normals by moving points 0.001 along them with the same point transform.
template <typename PointTransform>
void transformWithNormals(const std::vector<cv::Point3f>& points, const std::vector<cv::Point3f>& normals,
                          std::vector<cv::Point3f>& outPoints, std::vector<cv::Point3f>& outNormals,
                          PointTransform transform) {
    std::vector<cv::Point3f> movedPoints;
    transform(points, movedPoints);
    std::vector<cv::Point3f> movedNormals;
    if (points.size() != normals.size()) {
        LOG(ERROR) << "Wrong data size!";
        outPoints.swap(movedPoints);
        outNormals.swap(movedNormals);
        return;
    }
    // Points and their tips go through the same piecewise transform, so each normal follows the
    // wrap. A NaN normal makes its tip the point itself.
    std::vector<cv::Point3f> tips(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        tips[i] = hasNaN(normals[i]) ? points[i] : points[i] + 0.001f * normals[i];
    }
    std::vector<cv::Point3f> movedTips;
    transform(tips, movedTips);
    movedNormals.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // note: a zero difference gives 0 * inf, so NaN components, as for a NaN normal.
        movedNormals[i] = normalised(movedTips[i] - movedPoints[i]);
    }
    outPoints.swap(movedPoints);
    outNormals.swap(movedNormals);
}

}  // namespace

void Pose::transformPointsWithNormalsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                       const std::vector<cv::Point3f>& normals,
                                                                       std::vector<cv::Point3f>& outPoints,
                                                                       std::vector<cv::Point3f>& outNormals) const {
    transformWithNormals(points, normals, outPoints, outNormals,
                         [this](const std::vector<cv::Point3f>& in, std::vector<cv::Point3f>& out) {
                             transformPointsFromGlobalToLocalCoordinateSystem(in, out);
                         });
}

void Pose::transformPointsWithNormalsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                       const std::vector<cv::Point3f>& normals,
                                                                       std::vector<cv::Point3f>& outPoints,
                                                                       std::vector<cv::Point3f>& outNormals) const {
    transformWithNormals(points, normals, outPoints, outNormals,
                         [this](const std::vector<cv::Point3f>& in, std::vector<cv::Point3f>& out) {
                             transformPointsFromLocalToGlobalCoordinateSystem(in, out);
                         });
}

void Pose::projectPointsFromGlobalCoordinateSystemToLocalCamera(const std::vector<cv::Point3f>& points,
                                                                const PinholeCamera& camera,
                                                                std::vector<cv::Point2f>& projected,
                                                                std::vector<cv::Point3f>* localPoints) const {
    std::vector<cv::Point3f> local;
    transformPointsFromGlobalToLocalCoordinateSystem(points, local);
    camera.projectPoints(local, PoseRT(), projected, cv::noArray());
    // Local coordinates are handed out by swap, and only when asked for.
    if (localPoints != nullptr) {
        localPoints->swap(local);
    }
}

void Pose::testTransforms(const std::vector<cv::Point3f>& cloud) const {
    std::vector<cv::Point3f> wrappedPoints;
    transformPointsFromGlobalToLocalCoordinateSystem(cloud, wrappedPoints);
    CHECK_EQ(cloud.size(), wrappedPoints.size());
    std::vector<cv::Point3f> unwrappedPoints;
    transformPointsFromLocalToGlobalCoordinateSystem(wrappedPoints, unwrappedPoints);
    CHECK_EQ(cloud.size(), unwrappedPoints.size());
    // This is a diagnostic round trip. The largest distance between a point and its image after
    // global to local and back is logged, not checked.
    double maxError = 0.0;
    for (size_t i = 0; i < cloud.size(); ++i) {
        const double error = cv::norm(cloud[i] - unwrappedPoints[i]);
        if (error > maxError) {
            maxError = error;
        }
    }
    LOG(INFO) << "maxError : " << maxError;
}

Pose Pose::transformPose(const PoseRT& left, const PoseRT& right) const {
    // The result is built from one pose and resized; init is rerun at the end so the cuts match
    // the new poses and planes.
    Pose result{PoseRT()};
    result.rigidPoses.resize(rigidPoses.size());
    for (size_t k = 0; k < rigidPoses.size(); ++k) {
        // left acts on the global side and right on the local side of each part's pose. Planes are
        // global, so only left moves them.
        result.rigidPoses[k] = (left * rigidPoses[k]) * right;
    }
    result.meanRigidPose = (left * meanRigidPose) * right;
    const cv::Mat R = left.getRotationMatrix(CV_64F);
    const cv::Mat t = left.getTvec();
    result.separatingPlanes.resize(separatingPlanes.size());
    for (size_t i = 0; i < separatingPlanes.size(); ++i) {
        result.separatingPlanes[i] = transformPlane(separatingPlanes[i], R, t);
    }
    result.init();
    return result;
}

// Applies transform on the global side and its inverse on the local side.
Pose Pose::changeCoordinateSystem(const PoseRT& transform) const { return transformPose(transform, transform.inv()); }

void Pose::write(cv::FileStorage& fs) const {
    if (!rigidPoses.empty()) {
        // Poses are written as one row of six doubles per part, rvec then tvec, and planes as an N
        // by 4 float matrix. Each key is left out when its list is empty.
        cv::Mat rigidPosesMat(static_cast<int>(rigidPoses.size()), 6, CV_64F);
        for (size_t k = 0; k < rigidPoses.size(); ++k) {
            poseRow(rigidPoses[k]).copyTo(rigidPosesMat.row(static_cast<int>(k)));
        }
        fs << "rigidPoses" << rigidPosesMat;
    }
    if (!separatingPlanes.empty()) {
        cv::Mat separatingPlanesMat(static_cast<int>(separatingPlanes.size()), 4, CV_32F);
        for (size_t i = 0; i < separatingPlanes.size(); ++i) {
            cv::Mat(separatingPlanes[i]).reshape(1, 1).copyTo(separatingPlanesMat.row(static_cast<int>(i)));
        }
        fs << "separatingPlanes" << separatingPlanesMat;
    }
    fs << "meanRigidPose" << poseRow(meanRigidPose);
}

void Pose::read(const cv::FileNode& node) {
    rigidPoses.clear();
    separatingPlanes.clear();
    cv::Mat rigidPosesMat;
    node["rigidPoses"] >> rigidPosesMat;
    if (!rigidPosesMat.empty()) {
        CHECK_EQ(rigidPosesMat.cols, 6);
        CHECK_EQ(rigidPosesMat.type(), CV_64FC1);
        for (int k = 0; k < rigidPosesMat.rows; ++k) {
            rigidPoses.push_back(poseFromRow(rigidPosesMat.row(k)));
        }
    }
    // Without a rigidPoses matrix the node is read as one PoseRT, and separating planes are
    // ignored.
    if (rigidPoses.empty()) {
        PoseRT single;
        single.read(node);
        rigidPoses.push_back(single);
    } else {
        cv::Mat separatingPlanesMat;
        node["separatingPlanes"] >> separatingPlanesMat;
        if (!separatingPlanesMat.empty()) {
            CHECK_EQ(separatingPlanesMat.cols, 4);
            CHECK_EQ(separatingPlanesMat.type(), CV_32FC1);
            for (int i = 0; i < separatingPlanesMat.rows; ++i) {
                const float* row = separatingPlanesMat.ptr<float>(i);
                separatingPlanes.emplace_back(row[0], row[1], row[2], row[3]);
            }
        }
    }
    // meanRigidPose defaults to the first part's pose unless the node holds a 1 by 6 double row.
    meanRigidPose = rigidPoses[0];
    cv::Mat meanRigidPoseMat;
    node["meanRigidPose"] >> meanRigidPoseMat;
    if (!meanRigidPoseMat.empty()) {
        CHECK_EQ(meanRigidPoseMat.size(), cv::Size(6, 1));
        CHECK_EQ(meanRigidPoseMat.type(), CV_64FC1);
        meanRigidPose = poseFromRow(meanRigidPoseMat);
    }
    // init checks the pose and plane counts, normalises the planes that were read and rebuilds the
    // cuts.
    init();
}

void Pose::write(const std::string& path) const {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    // A file that fails to open stops at the CHECK; release flushes the file.
    CHECK(fs.isOpened());
    write(fs);
    fs.release();
}

void Pose::read(const std::string& path) {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    CHECK(fs.isOpened()) << "cannot open the file " << path;
    read(fs.root());
    fs.release();
}

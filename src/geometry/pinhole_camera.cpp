/*
 * Implements PinholeCamera: construction from matrices, a field of view or a file; projection of
 * 3D points to pixels; back-projection of pixels to rays or onto a plane; resizing; and
 * FileStorage I/O. The matrix constructor and read(node) set the pose and then call
 * deriveExtrinsics, which caches the inverse pose, the rotation-only inverse matrix and the
 * extrinsics flag used by projectPoints and reprojectPoints. Back-projection inverts K and ignores
 * distortion, so both reprojectPoints overloads assert zero distortion coefficients.
 * reprojectPointsOnTable builds on the camera-frame overload.
 */
#include "geometry/pinhole_camera.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>
#include <ostream>

#include "core/check.h"
#include "core/cv_assert.h"
#include "geometry/conversions.h"

namespace {

// Tolerance of every back-projection test: the single-precision 1e-4 widened.
const double eps = static_cast<double>(0.0001f);

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

PinholeCamera::PinholeCamera(const cv::Mat& K, const cv::Mat& D, const PoseRT& pose, const cv::Size& imageSize) {
    if (K.type() == CV_64FC1) {
        // An already-double K is shared, not copied, so in-place edits such as resize also reach
        // the caller's matrix.
        cameraMatrix = K;
    } else {
        K.convertTo(cameraMatrix, CV_64F);
    }
    // An empty D becomes five zero coefficients, so the zero-distortion asserts of reprojectPoints
    // pass for such a camera.
    distCoeffs = D.empty() ? cv::Mat::zeros(5, 1, CV_32FC1) : D;
    this->imageSize = imageSize;
    this->pose = pose;
    // This must follow the pose assignment, because every derived field is computed from `pose`.
    deriveExtrinsics();
}

PinholeCamera::PinholeCamera(float fovDegreesOverWidth, cv::Size imageSize) {
    const float f = fov2focal(fovDegreesOverWidth, imageSize.width);
    // Example: 60 degrees over a 640 by 480 image gives f = 639 / (2 tan 30°) ≈ 553.4 and
    // principal point (319.5, 239.5).
    setIntrinsicParameters(f, f, static_cast<float>(0.5 * (imageSize.width - 1)),
                           static_cast<float>(0.5 * (imageSize.height - 1)));
    this->imageSize = imageSize;
    distCoeffs = cv::Mat::zeros(5, 1, CV_32FC1);
    areExtrinsicsSet = false;
    // The derived fields are set directly rather than through deriveExtrinsics; the pose members
    // keep their default construction.
    inverseRotationProjectiveMatrix = cv::Mat::eye(4, 4, CV_64FC1);
}

PinholeCamera::PinholeCamera(const std::string& path)
    : imageSize(0, 0), inverseRotationProjectiveMatrix(cv::Mat::eye(4, 4, CV_64FC1)), areExtrinsicsSet(false) {
    read(path);
}

// Copying goes through operator=, which clones every matrix, so the copy shares no pixels with the
// source.
PinholeCamera::PinholeCamera(const PinholeCamera& other) { *this = other; }

PinholeCamera& PinholeCamera::operator=(const PinholeCamera& other) {
    if (this != &other) {
        cameraMatrix = other.cameraMatrix.clone();
        distCoeffs = other.distCoeffs.clone();
        pose = other.pose;
        imageSize = other.imageSize;
        inversePose = other.inversePose;
        inverseRotationProjectiveMatrix = other.inverseRotationProjectiveMatrix.clone();
        areExtrinsicsSet = other.areExtrinsicsSet;
    }
    return *this;
}

void PinholeCamera::deriveExtrinsics() {
    inversePose = pose.inv();
    // The flag is false only for a pose within 1e-15 of the identity, and projectPoints then skips
    // composing with it.
    areExtrinsicsSet = !pose.isIdentityPose(1e-15);
    PoseRT rotationOnly;
    // Only the rotation of the inverse pose is kept. Rays are directions, so the resulting 4 by 4
    // matrix only rotates them into world axes; the translation is reported separately as the
    // origin.
    rotationOnly.setRvec(inversePose.getRvec());
    inverseRotationProjectiveMatrix = rotationOnly.getProjectiveMatrix(CV_64F);
}

void PinholeCamera::setIntrinsicParameters(double fx, double fy, double cx, double cy) {
    cameraMatrix = (cv::Mat_<double>(3, 3) << fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0);
}

void PinholeCamera::getIntrinsicParameters(double* fx, double* fy, double* cx, double* cy) const {
    VANTOR_ASSERT(cameraMatrix.type() == CV_64FC1);
    // A matrix read from a file may have any size; never index past it.
    VANTOR_ASSERT(cameraMatrix.rows >= 2 && cameraMatrix.cols >= 3);
    if (fx != nullptr) *fx = cameraMatrix.at<double>(0, 0);
    if (fy != nullptr) *fy = cameraMatrix.at<double>(1, 1);
    if (cx != nullptr) *cx = cameraMatrix.at<double>(0, 2);
    if (cy != nullptr) *cy = cameraMatrix.at<double>(1, 2);
}

void PinholeCamera::resize(cv::Size newSize) {
    if (newSize == imageSize) {
        return;
    }
    CHECK(imageSize.width > 0 && imageSize.height > 0);
    // Example: going from 640 by 480 to 320 by 240 gives sx = sy = 0.5, so fx, the skew and cx
    // halve in row 0, and fy and cy halve in row 1; row 2 is untouched.
    const double sx = static_cast<double>(newSize.width) / imageSize.width;
    const double sy = static_cast<double>(newSize.height) / imageSize.height;
    // Both rows are taken before either is scaled, so a one-row matrix fails unchanged.
    cv::Mat firstRow = cameraMatrix.row(0);
    cv::Mat secondRow = cameraMatrix.row(1);
    // row() returns headers onto K's own data, so scaling them edits cameraMatrix in place without
    // reallocating.
    firstRow *= sx;
    secondRow *= sy;
    imageSize = newSize;
}

void PinholeCamera::projectPoints(const std::vector<cv::Point3f>& objectPoints, const PoseRT& pose,
                                  std::vector<cv::Point2f>& imagePoints, cv::OutputArray jacobian) const {
    imagePoints.clear();
    if (objectPoints.empty()) {
        LOG(ERROR) << "Trying to project an empty vector of points";
        return;
    }
    const PoseRT effective = areExtrinsicsSet ? this->pose * pose : pose;
    // This wraps the vector's memory as an N by 1 three-channel float matrix without copying; the
    // const_cast is only because the Mat constructor takes a non-const pointer.
    const cv::Mat points(static_cast<int>(objectPoints.size()), 1, CV_32FC3,
                         const_cast<cv::Point3f*>(objectPoints.data()));
    cv::projectPoints(points, effective.getRvec(), effective.getTvec(), cameraMatrix, distCoeffs, imagePoints,
                      jacobian, 0);
}

cv::Point2f PinholeCamera::projectPoints(cv::Point3f objectPoint, const PoseRT& pose, cv::OutputArray jacobian) const {
    std::vector<cv::Point2f> imagePoints;
    projectPoints(std::vector<cv::Point3f>{objectPoint}, pose, imagePoints, jacobian);
    // The vector passed holds one point, so it is non-empty and exactly one image point is
    // produced.
    return imagePoints[0];
}

void PinholeCamera::reprojectPoints(const std::vector<cv::Point2f>& points, std::vector<cv::Point3f>& rays,
                                    cv::Point3f& origin) const {
    using cv::norm;
    VANTOR_ASSERT(norm(distCoeffs) < eps);
    cv::Mat homogeneous;
    // Each pixel (u, v) becomes (u, v, 1). Reshaping to N rows of 3 lets one matrix product apply
    // K^-1 to all of them, as rows times K^-1 transposed.
    cv::convertPointsToHomogeneous(points, homogeneous);
    homogeneous = homogeneous.reshape(1, static_cast<int>(points.size()));
    cv::Mat K32;
    // K is inverted in single precision so that the product with the float homogeneous points
    // stays CV_32FC1, as asserted below.
    cameraMatrix.convertTo(K32, CV_32F);
    const cv::Mat Kinv = K32.inv(cv::DECOMP_LU);
    // Example: with fx = fy = 500 and principal point (320, 240), pixel (820, 240) gives the ray
    // (1, 0, 1).
    const cv::Mat reprojectedRaysMat = homogeneous * Kinv.t();
    VANTOR_ASSERT(reprojectedRaysMat.type() == CV_32FC1);
    std::vector<cv::Point3f> worldRays;
    // reshape(3, 1) turns the rays into one row of N three-channel points for
    // perspectiveTransform. The matrix has no translation or projective row, so the homogeneous
    // weight stays 1 and the rays are only rotated.
    cv::perspectiveTransform(reprojectedRaysMat.reshape(3, 1), worldRays, inverseRotationProjectiveMatrix);
    rays.swap(worldRays);
    cv::Mat centre32;
    // The inverse pose's translation, -R^T t, is the camera centre in world coordinates.
    inversePose.getTvec().convertTo(centre32, CV_32F);
    const cv::Vec3f centre = centre32;
    origin = cv::Point3f(centre[0], centre[1], centre[2]);
}

void PinholeCamera::reprojectPoints(const std::vector<cv::Point2f>& points, std::vector<cv::Point3f>& rays) const {
    using cv::norm;
    VANTOR_ASSERT(norm(distCoeffs) < eps);
    // Without extrinsics the inverse rotation is the identity, so the general overload's world
    // rays are camera-frame rays. The checks below confirm a zero origin and z = 1 for each ray,
    // within eps.
    VANTOR_ASSERT(!areExtrinsicsSet);
    cv::Point3f origin(0, 0, 0);
    reprojectPoints(points, rays, origin);
    VANTOR_ASSERT(norm(origin) < eps);
    for (size_t i = 0; i < rays.size(); ++i) {
        VANTOR_ASSERT(fabs(rays[i].z - 1.0) < eps);
    }
}

cv::Point3f PinholeCamera::reprojectPoints(cv::Point2f point) const {
    std::vector<cv::Point3f> rays;
    reprojectPoints(std::vector<cv::Point2f>{point}, rays);
    return rays[0];
}

void PinholeCamera::reprojectPointsOnTable(const std::vector<cv::Point2f>& points, const cv::Vec4f& plane,
                                           std::vector<cv::Point3f>& pointsOnTable) const {
    if (points.empty()) {
        pointsOnTable.clear();
        return;
    }
    const float a = plane[0];
    const float b = plane[1];
    const float c = plane[2];
    const float d = plane[3];
    const cv::Point3f nanPoint(kNaN, kNaN, kNaN);
    if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) {
        pointsOnTable.resize(points.size(), nanPoint);
        return;
    }
    std::vector<cv::Point3f> rays;
    reprojectPoints(points, rays);
    pointsOnTable.clear();
    pointsOnTable.reserve(points.size());
    for (const cv::Point3f& ray : rays) {
        // For the plane a x + b y + c z + d = 0 and ray points t·r, substitution gives t (a rx + b
        // ry + c rz) + d = 0. A near-zero coefficient of t means the ray runs along the plane.
        const double denominator = (b * ray.y + a * ray.x) + c * ray.z;
        if (std::fabs(denominator) < eps) {
            pointsOnTable.push_back(nanPoint);
            continue;
        }
        VANTOR_ASSERT(fabs(denominator) > eps);
        // Example: the ray (0, 0, 1) and the plane z = 2, i.e. (0, 0, 1, -2), give denominator 1
        // and t = 2, so the point (0, 0, 2).
        const double t = -d / denominator;
        pointsOnTable.emplace_back(static_cast<float>(ray.x * t), static_cast<float>(ray.y * t),
                                   static_cast<float>(ray.z * t));
    }
}

cv::Point3f PinholeCamera::reprojectPointsOnTable(cv::Point2f point, const cv::Vec4f& plane) const {
    std::vector<cv::Point3f> pointsOnTable;
    reprojectPointsOnTable(std::vector<cv::Point2f>{point}, plane, pointsOnTable);
    return pointsOnTable[0];
}

// Writes a nested map under the same keys that read(node) looks for; the pose is stored as a
// rotation vector and a translation.
void PinholeCamera::write(cv::FileStorage& fs) const {
    fs << "camera"
       << "{";
    fs << "K" << cameraMatrix << "D" << distCoeffs;
    fs << "width" << imageSize.width << "height" << imageSize.height;
    fs << "pose"
       << "{"
       << "rvec" << pose.getRvec() << "tvec" << pose.getTvec() << "}";
    fs << "}";
}

void PinholeCamera::read(const cv::FileNode& node) {
    const cv::FileNode camera = node["camera"];
    // Read into fresh matrices: `cameraMatrix` may share storage with a caller's K, which
    // reading in place would overwrite.
    cv::Mat K;
    cv::Mat D;
    camera["K"] >> K;
    camera["D"] >> D;
    cameraMatrix = K;
    distCoeffs = D;
    // An absent width or height reads as 0, which makes a later resize to a different size fail
    // its check.
    cv::read(camera["width"], imageSize.width, 0);
    cv::read(camera["height"], imageSize.height, 0);
    cv::Mat rvec;
    cv::Mat tvec;
    const cv::FileNode poseNode = camera["pose"];
    poseNode["rvec"] >> rvec;
    poseNode["tvec"] >> tvec;
    // Without both vectors, the pose and its derived fields keep whatever values the camera
    // already had.
    if (rvec.empty() || tvec.empty()) {
        return;
    }
    // Converted to double before building the pose, whatever element type the file stored.
    rvec.convertTo(rvec, CV_64F);
    tvec.convertTo(tvec, CV_64F);
    pose = PoseRT(rvec, tvec);
    deriveExtrinsics();
}

void PinholeCamera::write(const std::string& path) const {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    // cv::error throws a cv::Exception, so write(fs) is never reached with a storage that failed
    // to open.
    if (!fs.isOpened()) {
        cv::error(cv::Error::StsBadArg, "Cannot open pinhole camera file: " + path, __func__, __FILE__, __LINE__);
    }
    write(fs);
    fs.release();
}

void PinholeCamera::read(const std::string& path) {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) {
        cv::error(cv::Error::StsBadArg, "Cannot open pinhole camera file: " + path, __func__, __FILE__, __LINE__);
    }
    // fs.root() is the top-level node, under which read(node) looks for the "camera" map.
    read(fs.root());
    fs.release();
}

// Only the intrinsics, distortion and size are printed; the pose is not.
std::ostream& operator<<(std::ostream& os, const PinholeCamera& camera) {
    os << "cameraMatrix:" << std::endl;
    os << camera.cameraMatrix << std::endl;
    os << "distCoeffs:" << std::endl;
    os << camera.distCoeffs << std::endl;
    os << "imageSize:" << std::endl;
    os << "[" << camera.imageSize.width << " x " << camera.imageSize.height << "]" << std::endl;
    return os;
}

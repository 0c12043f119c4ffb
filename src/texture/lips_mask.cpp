/*
 * Builds the texture-space lips mask in two steps that share state. precompute renders the mesh
 * from the fixed camera and finds the landmarks, storing render, renderedRect and landmarks.
 * compute then carries each taking-part texel to a point on the mesh surface (in parallel, through
 * ComputePixels3dBody) and projects those points into the rendering. computeLipsMask turns the
 * projections into distance-based weights and fills the gaps. precompute must therefore run first
 * on the same mesh, and compute releases the rendering and clears the landmarks when it finishes.
 */
#include "texture/lips_mask.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "fitting/closest_point_finder.h"
#include "geometry/conversions.h"
#include "mesh/mesh.h"
#include "meshtools/barycentric_mapping.h"
#include "meshtools/mesh_rendering.h"
#include "texture/contour_spline.h"
#include "texture/pixels_to_faces.h"
#include "texture/smooth_map_solves.h"
#include "texture/texture_checks.h"

namespace vantor {
namespace {

// NaN marks a texel point, projection or weight that is still unknown.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Maps every taking-part texel to a point on the mesh surface: the average, weighted
// by inverse distance, of its UV point carried onto each covering face, each first
// pulled to within 0.005 of that face's triangle.
class ComputePixels3dBody : public cv::ParallelLoopBody {
public:
    ComputePixels3dBody(const Mesh& mesh, const std::vector<std::vector<size_t>>& pixels2faces, const cv::Size& size,
                        const cv::Mat& mask, const std::vector<int>& texelIndices, std::vector<cv::Point3f>& points)
        : mesh_(mesh), pixels2faces_(pixels2faces), size_(size), mask_(mask), texelIndices_(texelIndices),
          points_(points) {}

    // Threads get disjoint row ranges, and each texel writes only its own points_[k], so writes
    // never overlap.
    void operator()(const cv::Range& range) const override {
        for (int y = range.start; y < range.end; ++y) {
            const uchar* maskRow = mask_.ptr<uchar>(y);
            for (int x = 0; x < size_.width; ++x) {
                const size_t texel = static_cast<size_t>(x) + static_cast<size_t>(size_.width) * y;
                const int k = texelIndices_[texel];
                // Texels without a rank, or with no covering face, are skipped and keep their NaN
                // point.
                if (k < 0 || maskRow[x] == 85 || maskRow[x] == 0 || pixels2faces_[texel].empty()) continue;
                float weightSum = 0.f;
                cv::Point3f pointSum(0.f, 0.f, 0.f);
                // The UV point is the texel centre, hence the half-pixel offset.
                const cv::Point2d uv(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
                for (size_t f : pixels2faces_[texel]) {
                    cv::Point3f p = pixel2point(mesh_, f, uv);
                    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) continue;
                    cv::Point3f nearest;
                    const float d = computeNearestFacePoint(p, mesh_.vertices, mesh_.faces[f], &nearest);
                    // The point is pulled so that it ends exactly at the limit: for d = 0.02 it
                    // moves 0.015 / 0.02 = 75 % of the way to the nearest point, leaving 0.005.
                    if (d > faceDistanceLimit_) p += (nearest - p) * ((d - faceDistanceLimit_) / d);
                    // The weight uses the distance before the pull; the epsilon keeps it finite
                    // when the point already lies on the face.
                    const float w = 1.f / (d + weightEpsilon_);
                    weightSum += w;
                    pointSum += p * w;
                }
                // If every face gave NaN, the sum stays 0 and the point stays NaN.
                if (weightSum > 0.f) points_[k] = pointSum * (1.f / weightSum);
            }
        }
    }

private:
    const Mesh& mesh_;
    const std::vector<std::vector<size_t>>& pixels2faces_;
    const cv::Size size_;
    const cv::Mat& mask_;
    const std::vector<int>& texelIndices_;
    std::vector<cv::Point3f>& points_;
    const float weightEpsilon_ = 1e-8f;
    const float faceDistanceLimit_ = 0.005f;
};

}  // namespace

LipsLandmarkDetectors defaultLipsLandmarkDetectors() {
    LipsLandmarkDetectors detectors;
    detectors.detectFace = [](const cv::Mat& image, cv::Rect& face) {
        FaceDetectorCNN detector;
        FaceDetectorCNNParams params;
        params.makeSquare = true;
        return detector.detectConfidentFace(image, face, nullptr, params);
    };
    detectors.findLandmarks = [](const cv::Mat& image, const cv::Rect& face, std::vector<cv::Point2f>& landmarks) {
        DANV2Inference inference;
        inference.infer(image, face, landmarks, false, true, true, true, nullptr);
    };
    return detectors;
}

LipsInfoComputer::LipsInfoComputer() : LipsInfoComputer(defaultLipsLandmarkDetectors()) {}

LipsInfoComputer::LipsInfoComputer(LipsLandmarkDetectors detectors)
    : camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1)), detectors_(std::move(detectors)) {
    // Focal length in pixels for a 45-degree field of view over 400 pixels.
    const double f = fov2focal(45.f, 400);
    camera.imageSize = cv::Size(300, 400);
    camera.setIntrinsicParameters(f, f, 150, 200);
    // A half turn about x flips y and z, so the camera faces the mesh from 0.4 units away.
    pose = PoseRT(cv::Mat((cv::Mat_<double>(3, 1) << CV_PI, 0, 0)), cv::Mat((cv::Mat_<double>(3, 1) << 0, 0, 0.4)));
}

void LipsInfoComputer::precompute(const Mesh& mesh) {
    renderMesh(mesh, camera, pose, renderedRect, nullptr, nullptr, nullptr, &render);
    cv::Rect detectedFace;
    if (detectors_.detectFace(render, detectedFace)) {
        CHECK(detectedFace.area() > 0);
    } else {
        // The fallback square is centred; a 300 by 400 rendering, for example, gives m = 300 and
        // the box (0, 50, 300, 300).
        const int m = std::min(render.rows, render.cols);
        detectedFace = cv::Rect((render.cols - m) / 2, (render.rows - m) / 2, m, m);
    }
    detectors_.findLandmarks(render, detectedFace, landmarks);
}

void LipsInfoComputer::compute(const Mesh& mesh, const cv::Mat& initialTextureMask) {
    // note: a failure after the mask was made must not leave a partial result.
    lipsMask.release();
    const cv::Mat mask = initialTextureMask.clone();
    TEXTURE_CHECK(mask.type() == CV_8UC1);
    const cv::Size size = mask.size();

    // Rank the texels that take part.
    std::vector<int> texelIndices(static_cast<size_t>(size.width) * size.height, -1);
    // Ranks are dense and row-major (0 to count - 1) and index the points and their projections.
    int count = 0;
    for (int y = 0; y < size.height; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        for (int x = 0; x < size.width; ++x)
            if (row[x] != 0 && row[x] != 85) texelIndices[x + static_cast<size_t>(size.width) * y] = count++;
    }

    std::vector<std::vector<size_t>> pixels2faces;
    computePixels2faces(mesh, size, pixels2faces, 0);
    std::vector<cv::Point3f> points(count, cv::Point3f(kNaN, 0.f, 0.f));
    cvParallelFor(cv::Range(0, size.height), ComputePixels3dBody(mesh, pixels2faces, size, mask, texelIndices, points));

    std::vector<cv::Point2f> projections;
    if (!points.empty()) camera.projectPoints(points, pose, projections);
    const cv::Point2f offset(static_cast<float>(renderedRect.x), static_cast<float>(renderedRect.y));
    // Projections are in camera-image pixels; subtracting the offset moves them into `render`
    // coordinates.
    for (cv::Point2f& p : projections) p -= offset;

    cv::Mat result;
    computeLipsMask(render, landmarks, size, projections, texelIndices, result, lipsColor);
    // Only texels marked 255 in the template may stay non-zero.
    result.setTo(0, initialTextureMask != 255);
    lipsMask = result;

    render.release();
    landmarks.clear();
}

void computeLipsMask(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                     const std::vector<cv::Point2f>& texelProjections, const std::vector<int>& texelIndices,
                     cv::Mat& mask, cv::Scalar& lipsColor) {
    CHECK(texelIndices.size() == static_cast<size_t>(textureSize.width) * textureSize.height);
    cv::Mat m = cv::Mat::zeros(image.size(), CV_8UC1);
    fillLipsMask(m, landmarks);
    // The mean covers the 255 pixels only, so the mouth opening (127) is left out.
    lipsColor = cv::mean(image, m == 255);

    // One 3 by 3 dilation grows the mouth outline by a pixel.
    cv::dilate(m, m, cv::Mat());
    cv::Mat distances;
    // Gives each pixel its distance to the nearest pixel outside the mouth: 0 outside, growing
    // towards the middle.
    cv::distanceTransform(m > 0, distances, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
    TEXTURE_CHECK(distances.type() == CV_32FC1);

    cv::Mat weights(textureSize, CV_32FC1, cv::Scalar(kNaN));
    // The fall-off width: a rendering with 400 as its larger side gives 14 pixels.
    const float scale = static_cast<float>(std::max(image.rows, image.cols)) * 0.035f;
    int minX = std::numeric_limits<int>::max(), minY = minX, maxX = -1, maxY = -1;
    int counted = 0;
    for (int y = 0; y < textureSize.height; ++y) {
        for (int x = 0; x < textureSize.width; ++x) {
            const int k = texelIndices[x + static_cast<size_t>(textureSize.width) * y];
            if (k < 0) continue;
            CHECK(static_cast<size_t>(k) < texelProjections.size());
            // Subtracting 0.5 turns a texel-centre position into a pixel index before rounding.
            const cv::Point2f p = texelProjections[k] - cv::Point2f(0.5f, 0.5f);
            if (std::isnan(p.x) || std::isnan(p.y)) continue;
            const float ix = std::nearbyint(p.x);
            const float iy = std::nearbyint(p.y);
            if (!(ix >= 0 && ix < image.cols && iy >= 0 && iy < image.rows)) continue;
            const float r = distances.at<float>(static_cast<int>(iy), static_cast<int>(ix)) / scale;
            // For example, r = 0.5 gives 0.525, any r above 1 gives 1, and pixels outside the
            // mouth give 0.
            const float w = r > 1.f ? 1.f : (r > 0.f ? 0.95f * r + 0.05f : 0.f);
            weights.at<float>(y, x) = w;
            if (w > 0.f) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
                ++counted;
            }
        }
    }
    if (counted == 0) {
        mask = cv::Mat::zeros(textureSize, CV_8UC1);
        return;
    }

    // The box grows by 10 texels on each side and is clamped to the texture; the +11 is there
    // because the upper bounds are exclusive.
    const int x0 = std::max(minX - 10, 0), x1 = std::min(maxX + 11, textureSize.width);
    const int y0 = std::max(minY - 10, 0), y1 = std::min(maxY + 11, textureSize.height);
    cv::Mat region = weights(cv::Rect(x0, y0, x1 - x0, y1 - y0));
    // NaN entries inside the box are filled from their weighted neighbours.
    interpolateWeights(region, 1.0f);
    // NaN is the only value unequal to itself, so this zeroes the unfilled texels.
    weights.setTo(0.f, weights != weights);  // the remaining NaN entries
    // Weights in 0..1 become 0..255, rounded and saturated.
    weights.convertTo(mask, CV_8U, 255.0);
}

void fillLipsMask(cv::Mat& mask, const std::vector<cv::Point2f>& landmarks) {
    CHECK(landmarks.size() >= 68) << "68 landmarks are needed, got " << landmarks.size();
    std::vector<cv::Point2f> outer(landmarks.begin() + 48, landmarks.begin() + 60);
    std::vector<cv::Point2f> inner(landmarks.begin() + 60, landmarks.begin() + 68);
    // The 12 outer points become 120 and the 8 inner points become 80, on splines of degree 9.
    interpolateContour(outer, 5, 10);
    interpolateContour(inner, 5, 10);
    fillContour(outer, cv::Scalar(255), mask);
    // The inner contour is drawn after the outer one so that the mouth opening overwrites the lips
    // with 127.
    fillContour(inner, cv::Scalar(127), mask);
}

void fillContour(const std::vector<cv::Point2f>& contour, const cv::Scalar& colour, cv::Mat& mask) {
    std::vector<cv::Point> polygon;
    polygon.reserve(contour.size());
    for (const cv::Point2f& p : contour)
        polygon.emplace_back(static_cast<int>(std::nearbyint(p.x)), static_cast<int>(std::nearbyint(p.y)));
    const std::vector<std::vector<cv::Point>> polygons{polygon};
    cv::fillPoly(mask, polygons, colour, cv::LINE_8, 0, cv::Point());
}

}  // namespace vantor

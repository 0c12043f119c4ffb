/*
 * Raises per-vertex simplification weights for vertices that fall inside detected image rectangles
 * and are not hidden there. computeSimplificationWeights rescales the camera and every rectangle
 * to params.imageWidth. It then runs ComputeVerticesFaceConfidences over all poses in parallel.
 * Each pose fills only its own row of confidences, with a detection's score for each vertex that
 * passes its depth check. The rows are summed per vertex and turned into a multiplier of at least
 * 1.
 */
#include "meshtools/simplification_weights.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/check.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"
#include "meshtools/parallel_loop.h"

namespace vantor {
namespace {

class ComputeVerticesFaceConfidences : public cv::ParallelLoopBody {
public:
    ComputeVerticesFaceConfidences(const std::vector<cv::Point3f>* vertices, const PinholeCamera* camera,
                                   const std::vector<Pose>* poses,
                                   const std::vector<std::vector<DetectedFace>>* faces,
                                   std::vector<std::vector<float>>* confidences, int erosionSize,
                                   float depthTolerance)
        : vertices_(vertices), camera_(camera), poses_(poses), faces_(faces), confidences_(confidences),
          erosionSize_(erosionSize), depthTolerance_(depthTolerance) {}

    void operator()(const cv::Range& range) const override {
        for (int p = range.start; p < range.end; ++p) processPose(static_cast<size_t>(p));
    }

private:
    // Each vertex is given to the first rectangle that contains its rounded pixel. That
    // rectangle's depth buffer keeps the smallest camera z seen in each cell; cells with no vertex
    // stay at float max.
    void processPose(size_t pose) const {
        const std::vector<DetectedFace>& faces = (*faces_)[pose];
        if (faces.empty()) return;
        std::vector<cv::Point2f> projected;
        std::vector<cv::Point3f> local;
        (*poses_)[pose].projectPointsFromGlobalCoordinateSystemToLocalCamera(*vertices_, *camera_, projected, &local);

        std::vector<cv::Mat> buffers;
        for (const DetectedFace& face : faces)
            buffers.emplace_back(face.rect.height, face.rect.width, CV_32FC1,
                                 cv::Scalar(std::numeric_limits<float>::max()));
        const int width = camera_->imageSize.width, height = camera_->imageSize.height;
        const size_t n = vertices_->size();
        std::vector<int> vertexFace(n, -1);
        std::vector<cv::Point> cells(n);
        // Vertices that project outside the scaled image, or into no rectangle, keep vertexFace -1
        // and get no confidence.
        for (size_t k = 0; k < n && k < projected.size(); ++k) {
            const int px = cvRound(projected[k].x), py = cvRound(projected[k].y);
            if (px < 0 || px >= width || py < 0 || py >= height) continue;
            for (size_t j = 0; j < faces.size(); ++j) {
                const cv::Rect& r = faces[j].rect;
                if (px - r.x < 0 || px - r.x >= r.width || py - r.y < 0 || py - r.y >= r.height) continue;
                float& cell = buffers[j].at<float>(py - r.y, px - r.x);
                if (local[k].z <= cell) cell = local[k].z;
                vertexFace[k] = static_cast<int>(j);
                cells[k] = cv::Point(px - r.x, py - r.y);
                break;
            }
        }
        const cv::Mat kernel = cv::Mat::ones(erosionSize_, erosionSize_, CV_8U);
        // Erosion with a square kernel of ones replaces each cell by the smallest depth in its
        // window. A vertex thus has nearby nearer surface taken into account, and not only its own
        // cell.
        for (cv::Mat& buffer : buffers)
            if (!buffer.empty()) cv::erode(buffer, buffer, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
        std::vector<float>& confidence = (*confidences_)[pose];
        for (size_t k = 0; k < n; ++k) {
            if (vertexFace[k] < 0) continue;
            const size_t j = static_cast<size_t>(vertexFace[k]);
            // A vertex keeps the detection score only if its depth is within depthTolerance_ of
            // the eroded minimum. Example: a vertex at z 5 near a cell at z 3, with tolerance 0.5,
            // fails because 5 > 3.5.
            if (local[k].z <= buffers[j].at<float>(cells[k]) + depthTolerance_) confidence[k] = faces[j].score;
        }
    }

    const std::vector<cv::Point3f>* vertices_;
    const PinholeCamera* camera_;
    const std::vector<Pose>* poses_;
    const std::vector<std::vector<DetectedFace>>* faces_;
    std::vector<std::vector<float>>* confidences_;
    int erosionSize_;
    float depthTolerance_;
};

// Rounds with the current floating-point rounding mode. Under the default mode, halves go to the
// even neighbour.
int nearest(float v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

void computeSimplificationWeights(const std::vector<cv::Point3f>& vertices, const PinholeCamera& camera,
                                  const std::vector<Pose>& poses,
                                  const std::vector<std::vector<DetectedFace>>& allDetectedFaces,
                                  std::vector<float>& verticesWeights,
                                  const ComputeSimplificationWeightsParams& params) {
    CHECK_EQ(vertices.size(), verticesWeights.size());
    CHECK_EQ(poses.size(), allDetectedFaces.size());
    LOG(INFO) << "Computing simplification weights...";

    // Example: a camera 4000 wide with imageWidth 1000 gives a scale of 0.25, and both image axes
    // are scaled by it.
    const float scale = static_cast<float>(params.imageWidth) / static_cast<float>(camera.imageSize.width);
    PinholeCamera scaledCamera(camera);
    const cv::Size scaledSize(static_cast<int>(static_cast<float>(camera.imageSize.width) * scale),
                              static_cast<int>(static_cast<float>(camera.imageSize.height) * scale));
    scaledCamera.resize(scaledSize);

    std::vector<std::vector<DetectedFace>> scaledFaces = allDetectedFaces;
    for (std::vector<DetectedFace>& faces : scaledFaces) {
        for (DetectedFace& face : faces) {
            cv::Rect& r = face.rect;
            const int x = std::max(0, nearest(static_cast<float>(r.x) * scale));
            const int y = std::max(0, nearest(static_cast<float>(r.y) * scale));
            // Width and height are clipped to the scaled image from the clamped origin. A
            // rectangle that falls wholly outside ends with a zero size.
            const int w = std::min(nearest(static_cast<float>(r.width) * scale), scaledSize.width - x);
            const int h = std::min(nearest(static_cast<float>(r.height) * scale), scaledSize.height - y);
            r = cv::Rect(x, y, std::max(0, w), std::max(0, h));
        }
    }

    std::vector<std::vector<float>> confidences(poses.size(), std::vector<float>(vertices.size(), 0.f));
    ComputeVerticesFaceConfidences body(&vertices, &scaledCamera, &poses, &scaledFaces, &confidences,
                                        params.erosionSize, params.depthTolerance);
    // Nesting is allowed, so the poses still run on threads of their own when this is called from
    // inside another parallelFor.
    parallelFor(cv::Range(0, static_cast<int>(poses.size())), body, cv::getNumThreads(), true);

    for (size_t k = 0; k < vertices.size(); ++k) {
        float sum = 0.f;
        for (const std::vector<float>& confidence : confidences) sum += confidence[k];
        // The summed confidences times the gain are capped at maxFactor, then raised to at least
        // 1, so weights never decrease. Example: sum 1.7 with gain 2 gives 3.4, which a maxFactor
        // of 3 caps to 3; a vertex with no confidence gets 1.
        const float factor = std::max(std::min(sum * params.confidenceGain, params.maxFactor), 1.0f);
        verticesWeights[k] *= factor;
    }
    LOG(INFO) << "done.";
}

}  // namespace vantor

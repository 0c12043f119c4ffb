/*
 * Runs a two-stage 68-point landmark detector on a face box. `infer` does the preparation: it cuts
 * the box out of an 8-bit photo, extending the photo with black where the box leaves it, turns the
 * crop grey, resizes it to the square input side and scales its values to [-1, 1]. `_infer` then
 * adds stage 1's offsets to the initial shape, fits a similarity taking those points back onto the
 * shape, and feeds stage 2 the re-aligned crop plus a heat map of the aligned points. Stage 2's
 * offsets are mapped back through the inverse similarity. `inferSingle` wraps a pass with optional
 * grey padding, and the averaging `infer` runs it on six boxes; the free geometry functions supply
 * stage 2's alignment and heat map.
 */
#include "face/dan_inference.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/filenames.h"
#include "face/danv2_inference.h"
#include "face/landmark_averaging.h"
#include "io/text_files.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"
#include "utils/pyramidal_resize.h"
#include "utils/single_thread_scope.h"

namespace vantor {

namespace {

// Fetches the network's bytes through the resource manager and reads them from memory, naming the
// net after its path first; a false read fails the check with that path.
void readNetwork(ResourceManager* manager, const char* path, dnn::Net& net) {
    const std::unique_ptr<Resource> resource = manager->getResource(path);
    const std::string data = resource->extractData();
    net.setName(path);
    CHECK(net.read(data.data(), data.size())) << "empty network resource " << path;
}

// The 136 values of a network's output.
const float* offsetsOf(const cv::Mat& output) {
    // The output is read in place as a flat array, so it must be one continuous CV_32F block of
    // exactly 136 elements (68 x, y pairs); the returned pointer is only valid while `output`
    // lives.
    CHECK(output.isContinuous() && output.depth() == CV_32F && output.total() == 136)
        << "the network must give 136 float offsets";
    return output.ptr<float>();
}

}  // namespace

// The joined paths are temporaries whose c_str pointers remain valid until the delegated
// constructor returns, which is all the time it reads them.
DANInference::DANInference()
    : DANInference(pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmStage1).c_str(),
                   pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmStage2).c_str(),
                   pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmLandmarksInit).c_str(),
                   cv::Size(112, 112)) {}

DANInference::DANInference(const char* stage1Path, const char* stage2Path, const char* initLandmarksPath,
                           cv::Size size)
    : inputSize(size) {
    // One side n serves both blob shapes and the heat map, hence a square; at least 2 because
    // warp_affine samples a 2 x 2 neighbourhood of the n x n crop.
    CHECK(inputSize.width == inputSize.height && inputSize.width >= 2) << inputSize;
    SingleThreadScope singleThreaded;
    ResourceManager* manager = ResourceManager::getInstance();
    readNetwork(manager, stage1Path, stage1Net);
    readNetwork(manager, stage2Path, stage2Net);
    const std::unique_ptr<Resource> resource = manager->getResource(initLandmarksPath);
    // landmarksSize is 2 x 68 (width 2, height 68), so the shape holds 136 floats in x, y row
    // order, the layout initLandmarks and the network offsets share.
    const cv::Mat shape = loadFloatMatFromStream(resource->getStream(), landmarksSize);
    std::copy(shape.begin<float>(), shape.end<float>(), initLandmarks);
}

size_t DANInference::_infer(cv::Mat& input, float* landmarks, bool firstStageOnly) {
    const int n = inputSize.width;
    CHECK(input.type() == CV_32FC1 && input.rows == n && input.cols == n) << input.size();

    // Stage 1 on the crop.
    cv::dnn::Net& stage1 = stage1Net.prepare(
        {{"Placeholder", cv::dnn::blobFromImage(input, 1.0, cv::Size(n, n), cv::Scalar(), false, false)}});
    // The blob was built at the crop's own size, scale 1, no mean, no channel swap and no crop, so
    // it is the crop unchanged as 1 x 1 x n x n.
    const cv::Mat out1 = stage1.forward();
    const float* offsets1 = offsetsOf(out1);
    float s1[136];
    // Offsets are in pixels of the n x n input relative to the initial shape; e.g. an initial x of
    // 40.0 and an offset of 1.5 give 41.5.
    for (int k = 0; k < 136; ++k) s1[k] = offsets1[k] + initLandmarks[k];
    if (firstStageOnly) {
        std::copy(s1, s1 + 136, landmarks);
        // The return value counts points, not floats: 68 points fill 136 entries of `landmarks`.
        return 68;
    }

    // Stage 2 on the crop re-aligned onto the initial shape, with the heat map.
    float transform[6], inverse[6];
    // The least-squares similarity from the stage-1 points onto the initial shape; applying it to
    // s1 puts the points in the initial shape's frame, where the heat map is drawn.
    get_affine_trans(transform, s1, initLandmarks, 68);
    float aligned[136];
    transform_landmarks(transform, s1, aligned, 68);
    cv::Mat heatmap(n, n, CV_32F);
    get_heatmap(heatmap, aligned, 68);
    // warp_affine reads the source at transform(c, r) for each output pixel, so producing the
    // aligned crop needs the map from the aligned frame back to the crop, which is the inverse.
    trans_inv(transform, inverse);
    cv::Mat warped(n, n, CV_32F);
    warp_affine(input, warped.ptr<float>(), n, inverse);
    // The 1 x 2 x n x n blob: the re-aligned crop, then the heat map.
    // note: built by hand, OpenCV's blobFromImage takes 1, 3 or 4 channels only.
    const int shape[] = {1, 2, n, n};
    cv::Mat blob(4, shape, CV_32F);
    // ptr(0, 0) and ptr(0, 1) are the starts of the two channel planes, each n * n contiguous
    // floats, so the n x n headers let copyTo write straight into the blob.
    warped.copyTo(cv::Mat(n, n, CV_32F, blob.ptr<float>(0, 0)));
    heatmap.copyTo(cv::Mat(n, n, CV_32F, blob.ptr<float>(0, 1)));
    cv::dnn::Net& stage2 = stage2Net.prepare({{"Placeholder", blob}});
    const cv::Mat out2 = stage2.forward();
    const float* offsets2 = offsetsOf(out2);
    float refined[136];
    for (int k = 0; k < 136; ++k) refined[k] = offsets2[k] + initLandmarks[k];
    // Stage-2 points are in the aligned frame; the inverse similarity returns them to the crop's n
    // x n frame, the frame infer rescales from.
    transform_landmarks(inverse, refined, landmarks, 68);
    return 68;
}

size_t DANInference::infer(const cv::Mat& image, const cv::Rect& faceRect, float* landmarks,
                           bool usePyramidalResize, bool firstStageOnly) {
    CHECK(faceRect.width > 0 && faceRect.height > 0) << faceRect;
    CHECK(image.depth() == CV_8U) << "8-bit photo expected";
    SingleThreadScope singleThreaded;

    // The photo extended with black so that it holds the box.
    const cv::Rect imageRect(0, 0, image.cols, image.rows);
    cv::Rect bounds;
    // With an empty photo the bounds are the box itself: the canvas becomes a black image of the
    // box's size, the copy is skipped because placed has no area, and the box moves to the origin.
    if (imageRect.area() == 0) {
        bounds = faceRect;
    } else {
        // Bounds are the union of photo and box; e.g. a 100 x 100 photo and box (-10, 20, 50, 50)
        // give bounds (-10, 0, 110, 100).
        const int x0 = std::min(faceRect.x, 0), y0 = std::min(faceRect.y, 0);
        const int x1 = std::max(faceRect.x + faceRect.width, image.cols);
        const int y1 = std::max(faceRect.y + faceRect.height, image.rows);
        bounds = cv::Rect(x0, y0, x1 - x0, y1 - y0);
    }
    cv::Mat canvas = image;
    cv::Rect box = faceRect;
    // A box inside the photo leaves bounds equal to the photo, which is then used without copying;
    // otherwise the photo goes into the black canvas at (-bounds.x, -bounds.y), in the example
    // (10, 0), and the box shifts to (0, 20, 50, 50).
    if (bounds != imageRect) {
        canvas = cv::Mat(bounds.size(), image.type(), cv::Scalar::all(0));
        const cv::Rect placed(-bounds.x, -bounds.y, image.cols, image.rows);
        if (placed.area() > 0) image.copyTo(canvas(placed));
        box -= bounds.tl();
    }

    cv::Mat crop = canvas(box).clone();
    // Colour is taken in BGR order.
    if (crop.channels() > 1) cv::cvtColor(crop, crop, cv::COLOR_BGR2GRAY);
    const int n = inputSize.width;
    // The scale factors from the network input back to the crop are taken before resizing; e.g. a
    // 224 x 224 box at n = 112 gives 2, so a point at x = 56 returns to 112 + faceRect.x.
    const float sx = static_cast<float>(crop.cols) / static_cast<float>(n);
    const float sy = static_cast<float>(crop.rows) / static_cast<float>(n);
    if (usePyramidalResize)
        crop = resizeImagePyramidal(crop, inputSize, 0, 0, cv::INTER_CUBIC);
    else
        cv::resize(crop, crop, inputSize, 0, 0, cv::INTER_LINEAR);
    cv::Mat input;
    // 0.007843138 is 2/255, so 0 maps to -1 and 255 to 1, the range _infer expects.
    crop.convertTo(input, CV_32F, 0.007843138, -1.0);

    const size_t count = _infer(input, landmarks, firstStageOnly);
    // The shift uses the caller's box corner, not the canvas-shifted one, so it also undoes any
    // canvas extension.
    for (size_t i = 0; i < count; ++i) {
        landmarks[2 * i] = landmarks[2 * i] * sx + static_cast<float>(faceRect.x);
        landmarks[2 * i + 1] = landmarks[2 * i + 1] * sy + static_cast<float>(faceRect.y);
    }
    return count;
}

void DANInference::inferSingle(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks,
                               bool padImage, bool usePyramidalResize) {
    // The output is sized before the pass so that infer writes its 136 floats directly into the
    // output's buffer.
    landmarks.create(1, 68, CV_32FC2);
    cv::Mat out = landmarks.getMat();
    float* points = out.ptr<float>();
    if (!padImage) {
        infer(image, faceRect, points, usePyramidalResize, false);
        return;
    }
    // The border is the farthest the box reaches past any side of the photo, so one uniform grey
    // border holds it; e.g. a box at x = -30 that otherwise fits gives 30.
    const int border = std::max({0, -faceRect.x, -faceRect.y, faceRect.x + faceRect.width - image.cols,
                                 faceRect.y + faceRect.height - image.rows});
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, border, border, border, border, cv::BORDER_CONSTANT,
                       cv::Scalar(127, 127, 127, 127));
    infer(padded, faceRect + cv::Point(border, border), points, usePyramidalResize, false);
    // All 136 values move back by the same border, since padding shifted x and y equally.
    for (int k = 0; k < 136; ++k) points[k] -= static_cast<float>(border);
}

void DANInference::infer(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks, bool padImage,
                         bool useAveraging, bool usePyramidalResize, float* medianStdDev) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
    // medianStdDev may only be passed when averaging.
    CHECK(medianStdDev == 0 || medianStdDev != 0 && useAveraging);
#pragma GCC diagnostic pop
    if (!useAveraging) {
        inferSingle(image, faceRect, landmarks, padImage, usePyramidalResize);
        return;
    }
    // Sized here so the averaging can write the mean of the six passes into `out`.
    landmarks.create(1, 68, CV_32FC2);
    cv::Mat out = landmarks.getMat();

    averageLandmarksOverSixCrops(
        faceRect,
        [&](const cv::Rect& crop, cv::Mat& result) { inferSingle(image, crop, result, padImage, usePyramidalResize); },
        out, medianStdDev);
}

// Both point sets are centred on their means. With D = sum |s|^2, b = sum(s·d) / D and a =
// sum(s×d) / D give the scaled rotation; the translation takes the source mean onto the
// destination mean. E.g. src (0,0),(2,0) and dst (0,0),(0,2) give a = 1, b = 0 and zero
// translation, so (2,0) maps to (0,2).
void get_affine_trans(float* transform, const float* src, const float* dst, size_t count) {
    float sumSrcX = 0, sumSrcY = 0, sumDstX = 0, sumDstY = 0;
    for (size_t i = 0; i < count; ++i) {
        sumSrcX += src[2 * i];
        sumSrcY += src[2 * i + 1];
        sumDstX += dst[2 * i];
        sumDstY += dst[2 * i + 1];
    }
    const float inverseCount = 1.0f / static_cast<float>(count);
    const float meanSrcX = sumSrcX * inverseCount, meanSrcY = sumSrcY * inverseCount;
    const float meanDstX = sumDstX * inverseCount, meanDstY = sumDstY * inverseCount;
    double D = 0, A = 0, B = 0;
    for (size_t i = 0; i < count; ++i) {
        const float sx = src[2 * i] - meanSrcX, sy = src[2 * i + 1] - meanSrcY;
        const float dx = dst[2 * i] - meanDstX, dy = dst[2 * i + 1] - meanDstY;
        D += sx * sx + sy * sy;
        A += sx * dy - sy * dx;
        B += sx * dx + sy * dy;
    }
    const double a = A / D, b = B / D;
    transform[0] = static_cast<float>(b);
    transform[1] = static_cast<float>(-a);
    transform[2] = static_cast<float>(a);
    transform[3] = static_cast<float>(b);
    transform[4] = static_cast<float>(meanDstX - (b * meanSrcX - a * meanSrcY));
    transform[5] = static_cast<float>(meanDstY - (a * meanSrcX + b * meanSrcY));
}

// Each point's x and y are read before either is written, which is what lets dst alias src.
void transform_landmarks(const float* transform, const float* src, float* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const float x = src[2 * i], y = src[2 * i + 1];
        dst[2 * i] = transform[0] * x + transform[1] * y + transform[4];
        dst[2 * i + 1] = transform[2] * x + transform[3] * y + transform[5];
    }
}

// For m00 = b and m01 = -a the linear part is a scaled rotation, so its inverse is the transpose
// divided by s = a^2 + b^2; the translation is minus the inverted linear part applied to (tx, ty).
void trans_inv(float* transform, float* inverse) {
    const float m00 = transform[0], m01 = transform[1], tx = transform[4], ty = transform[5];
    const float s = m00 * m00 + m01 * m01;
    if (s == 0.0f) {
        std::fill(inverse, inverse + 6, 0.0f);
        return;
    }
    const float r = 1.0f / s;
    inverse[0] = m00 * r;
    inverse[1] = -m01 * r;
    inverse[2] = m01 * r;
    inverse[3] = m00 * r;
    inverse[4] = -(inverse[0] * tx + inverse[1] * ty);
    inverse[5] = -(inverse[2] * tx + inverse[3] * ty);
}

void warp_affine(const cv::Mat& src, float* dst, int n, const float* transform) {
    CHECK(src.type() == CV_32FC1 && src.rows >= 2 && src.cols >= 2) << "2 x 2 or larger float image expected";
    // Clamping to cols - 2 and rows - 2 keeps ix + 1 and iy + 1 inside the image; e.g. a 112-wide
    // source clamps x to 110 and reads columns 110 and 111.
    const double maxX = src.cols - 2, maxY = src.rows - 2;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            double xs = transform[0] * c + transform[1] * r + transform[4];
            double ys = transform[2] * c + transform[3] * r + transform[5];
            // note: a NaN position reads the origin.
            xs = xs > 0 ? std::min(xs, maxX) : 0.0;
            ys = ys > 0 ? std::min(ys, maxY) : 0.0;
            const int ix = static_cast<int>(xs), iy = static_cast<int>(ys);
            const double fx = xs - ix, fy = ys - iy;
            const float* row0 = src.ptr<float>(iy);
            const float* row1 = src.ptr<float>(iy + 1);
            // This is standard bilinear interpolation: row iy + 1 is weighted by fy and row iy by
            // 1 - fy, each blending columns ix and ix + 1 by fx.
            const double value = ((1 - fx) * row1[ix] + fx * row1[ix + 1]) * fy +
                                 ((1 - fx) * row0[ix] + fx * row0[ix + 1]) * (1 - fy);
            dst[r * n + c] = static_cast<float>(value);
        }
}

void get_heatmap(const cv::Mat& heatmap, float* landmarks, size_t count) {
    CHECK(heatmap.type() == CV_32FC1 && heatmap.isContinuous()) << "continuous float map expected";
    // Points are clamped 8 pixels inside the map, e.g. to [8, 103] for 112 rows. The bound comes
    // from rows alone and serves both x and y.
    const float low = 8.0f, high = static_cast<float>(heatmap.rows - 1 - 8);
    std::vector<float> points(landmarks, landmarks + 2 * count);
    for (float& v : points) v = std::max(low, std::min(v, high));
    // The Mat header is const but its pixel data is shared, so writing through this pointer fills
    // the caller's map.
    float* out = const_cast<float*>(heatmap.ptr<float>());
    for (int y = 0; y < heatmap.rows; ++y)
        for (int x = 0; x < heatmap.cols; ++x) {
            float nearest = std::numeric_limits<float>::max();
            for (size_t i = 0; i < count; ++i) {
                const float dx = x - points[2 * i], dy = y - points[2 * i + 1];
                nearest = std::min(nearest, dx * dx + dy * dy);
            }
            // The value is 1 on a point and falls as 1 / (1 + d); e.g. a pixel 3 away from its
            // nearest point gets 0.25.
            out[y * heatmap.cols + x] = 1.0f / (1.0f + std::sqrt(nearest));
        }
}

}  // namespace vantor

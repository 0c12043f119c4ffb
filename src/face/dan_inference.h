// First-generation two-stage 68-point landmark detector and its geometry helpers.
//
// Both stages take a grey square input of one side n (set at construction, default
// 112) through one input blob named "Placeholder": stage 1 the face crop (1 x 1 x n x n,
// values v * 2/255 - 1), stage 2 that crop re-aligned onto the initial shape together
// with a heat map of the stage-1 points (1 x 2 x n x n). Each network's default output
// holds 136 offsets (x and y interleaved, pixels of the n x n input) from the one
// initial shape that serves both stages. Unlike DANV2Inference the face box may be any
// rectangle, also reaching past the photo (black there, or grey 127 with `padImage`).
//
// Transforms are six floats m00, m01, m10, m11, tx, ty: (x, y) maps to
// (m00 x + m01 y + tx, m10 x + m11 y + ty). Point arrays are x, y interleaved.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

#include "dnn/net.h"

namespace vantor {

class DANInference {
public:
    // The default resources of the folder "face_analysis" ("dan1r.bin", "dan2r.bin",
    // "initLandmarks.csv") at input side 112.
    DANInference();
    // Two networks in the network module's format and the initial shape (136 numbers,
    // 68 rows "x y"), all fetched through the resource manager. `inputSize` must be
    // square and at least 2 x 2 (failed check otherwise). A network that cannot be read
    // fails a check here; its layers are first run at the first pass.
    DANInference(const char* stage1Path, const char* stage2Path, const char* initLandmarksPath, cv::Size inputSize);

    // Runs the networks on an n x n CV_32FC1 image already scaled to [-1, 1] and writes
    // the 68 points (136 floats) in that image's frame; returns 68. With
    // `firstStageOnly` the stage-1 result. A network output with other than 136 values
    // fails a check.
    size_t _infer(cv::Mat& input, float* landmarks, bool firstStageOnly);
    // One pass on the face box of an 8-bit photo of 1, 3 or 4 channels (colour is turned
    // grey), the photo extended with black where the box reaches past it; the crop is
    // resized linearly or, with `usePyramidalResize`, pyramidally with cubic steps. The
    // points come back in the photo's pixels. The box must have an area (failed check).
    size_t infer(const cv::Mat& image, const cv::Rect& faceRect, float* landmarks, bool usePyramidalResize,
                 bool firstStageOnly);
    // Both stages on one box; `landmarks` becomes 1 x 68 CV_32FC2. With `padImage` the
    // photo is first surrounded by grey 127 so that the box fits.
    void inferSingle(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks, bool padImage,
                     bool usePyramidalResize);
    // inferSingle, or with `useAveraging` the mean over six passes on the box enlarged
    // by 10 % on every side and grown towards each corner and all round, as
    // DANV2Inference::infer does; `medianStdDev` (averaging only, failed check
    // otherwise) receives the median standard deviation of the six results in units of
    // the enlarged box's shorter side.
    void infer(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks, bool padImage,
               bool useAveraging, bool usePyramidalResize, float* medianStdDev);

    dnn::Net stage1Net;
    dnn::Net stage2Net;
    float initLandmarks[136] = {};
    cv::Size inputSize;
};

// Least-squares similarity (m00 = m11 = b, m10 = -m01 = a) taking the `count` points
// `src` onto `dst`.
void get_affine_trans(float* transform, const float* src, const float* dst, size_t count);
// `count` points mapped by `transform`; `dst` may be `src`.
void transform_landmarks(const float* transform, const float* src, float* dst, size_t count);
// Inverse of a similarity; only m00, m01, tx and ty are read. A degenerate transform
// (m00 = m01 = 0) gives six zeros.
void trans_inv(float* transform, float* inverse);
// dst[r n + c] = bilinear sample of the CV_32FC1 `src` (at least 2 x 2) at
// transform(c, r) for the n x n output, the position clamped to [0, cols - 2] and
// [0, rows - 2]: the last row and column only ever read through that clamp.
void warp_affine(const cv::Mat& src, float* dst, int n, const float* transform);
// Fills a continuous CV_32FC1 map with 1 / (1 + d), d the distance to the nearest of
// the `count` points after each coordinate is clamped to [8, rows - 9].
void get_heatmap(const cv::Mat& heatmap, float* landmarks, size_t count);

}  // namespace vantor

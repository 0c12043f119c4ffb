// Multi-box face detector: faces with six keypoints each, from a 128 x 128 network of
// depthwise-separable residual blocks and 896 fixed anchors. Used by the developer
// drivers only; the pipeline's face detection lives in the face module.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "cnn/fvec.h"
#include "cnn/network.h"

namespace vantor {

// One detection, 17 floats. Coordinates are fractions of the padded square (0..1)
// inside the detector and image pixels in run()'s result.
struct MBDetection {
    float score;          // confidence 0..1; after merging the mean of the group
    float box[4];         // x1, y1, x2, y2: left, top, right, bottom
    float keypoints[12];  // six (x, y) pairs in the network's channel order

    // Higher score first.
    bool operator<(const MBDetection& other) const { return score > other.score; }
};

constexpr int kMultiBoxAnchors = 896;

// Anchor i as (x centre, y centre, width, height): anchors 0..511 on the 16 x 16 grid
// (2 per cell), 512..895 on the 8 x 8 grid (6 per cell), row by row, cell by cell,
// then anchor by anchor; every anchor of cell (x, y) of a g x g grid is
// ((x + 0.5)/g, (y + 0.5)/g, 1, 1).
const float* multibox_anchor(int i);

class MultiBoxFaceDetector {
public:
    // Reads "face_analysis/blazeFace16.bin" through the installed ResourceManager (a
    // resource that is not good fails "networkResource->good()" with the name; a file
    // of other than 37 layer records fails a check). The two strings are not used.
    //   scoreClip:    raw scores are clamped to -scoreClip..scoreClip before the sigmoid
    //   minScore:     anchors with a lower confidence are dropped (equal passes)
    //   nmsThreshold: detections overlapping a group's seed by an IoU above this merge
    //   minBoxSize:   boxes with an area below minBoxSize^2 (of the padded square) are dropped
    MultiBoxFaceDetector(const char*, const char*, float scoreClip, float minScore, float nmsThreshold,
                         float minBoxSize);
    ~MultiBoxFaceDetector();
    MultiBoxFaceDetector(const MultiBoxFaceDetector&) = delete;
    MultiBoxFaceDetector& operator=(const MultiBoxFaceDetector&) = delete;

    // Detects faces in a non-empty CV_8UC3 image of any size; replaces the contents of
    // `detections` (pixels of the image) and returns their number. One call at a time.
    int run(cv::Mat& image, fvec<MBDetection>& detections);

    // The network input: the image centred on a black square of side max(rows, cols)
    // (offsets (side - rows)/2 or (side - cols)/2, integer division), resized
    // bilinearly to 128 x 128. Image pixel = square fraction * side - offset.
    cv::Mat prepare_image(cv::Mat& image, float& offsetX, float& offsetY, float& side);

    // Steps after the network: `rawScores` (896) and `rawRegressions` (896 x 16) in
    // anchor order become confidences and boxes; confident anchors pass the box tests
    // (area = (y2 - y1)*(x2 - x1) of the corners as decoded at most 1.5 and at least
    // minBoxSize^2, x1 and y1 within -0.2..1), are sorted by score, merged by
    // WeightedNMS and mapped to pixels with the square's offsets and side. Replaces the
    // contents of `detections` and returns their number.
    int decode(const float* rawScores, const float* rawRegressions, float offsetX, float offsetY, float side,
               fvec<MBDetection>& detections);

    // Score-weighted non-maximum suppression on a list sorted by descending score: the
    // first untaken detection seeds a group of every untaken detection whose IoU with
    // it is above `threshold` (strictly); the group becomes one detection with the mean
    // score and the score-weighted mean coordinates. The seed always belongs to its own
    // group, so the merge ends for any threshold and box (a seed of zero area, or a
    // threshold of 1 or more, stands alone). Returns the new number.
    static int WeightedNMS(fvec<MBDetection>& detections, float threshold);

private:
    fvec<float> work[3];
    fvec<float> features;  // block 10's output, the 16 x 16 grid
    fvec<net_layer> net;
    fvec<float> scores;
    fvec<float> regressions;
    float scoreClip, minScore, nmsThreshold, minBoxSize;
};

}  // namespace vantor

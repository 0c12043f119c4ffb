// Single-shot multi-box (SSD) face detector on the network module.
//
// The network (resource "face_analysis/facenet.bin" by default) takes the input "data":
// the 8-bit BGR image resized to 300 by 300 (aspect not kept), minus the mean
// (104, 177, 123) per channel in the image's own order, scale 1. Its output
// "detection_out" is a 4-D CV_32F blob whose third dimension counts detections; each
// detection row holds at positions 2 to 6 the confidence (0 to 1) and the corners
// x1, y1, x2, y2 as fractions of the image width and height.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "dnn/net.h"

struct FaceDetectorCNNParams {
    float minConfidence = 0.5f;      // lowest confidence kept
    float minRelativeSize = 0.05f;   // lowest box width / image width and height / image height
    float minInsideFraction = 0.75f; // lowest share of the box area left after clipping its right and bottom edges
    float minTrackingIoU = 0.2f;     // lowest overlap with the previous box accepted by trackFace
    bool makeSquare = true;          // replace every kept box by its square (rect2square)
};

// One object serves one thread at a time: a detection changes the network's state.
class FaceDetectorCNN {
public:
    // Reads "face_analysis/facenet.bin" through the resource manager.
    FaceDetectorCNN();
    // Reads the named resource; a network that reads as empty fails the check
    // "!net.empty()" followed by the name. The network is checked for its 300 x 300
    // input (vantor::dnn::Net::checkFor) right away: one whose pass would pass the
    // bounds of core/network_limits.h throws here, naming the layer, as a damaged file
    // does.
    explicit FaceDetectorCNN(const std::string& resourceName);

    // Fills `faces` (and `confidences` when given, one per box) with the detections that
    // pass the filters of `params`, in the network's order: confidence at least
    // minConfidence; top-left corner inside the image; relative width and height at
    // least minRelativeSize; at least minInsideFraction of the area left after clipping
    // the right and bottom edges (a box past the left or top edge keeps its full size in
    // this measure). Boxes are in pixels of `image`, squared when makeSquare is set.
    // A row whose confidence or corners are not numbers, or whose corners lie more than
    // 2^24 pixels from the origin, is skipped.
    void detect(const cv::Mat& image, std::vector<cv::Rect>& faces, std::vector<float>* confidences,
                const FaceDetectorCNNParams& params = FaceDetectorCNNParams());
    // The detection overlapping `previous` most (vantor::trackFace with minTrackingIoU);
    // false with a zero box and zero score when none overlaps enough.
    bool trackFace(const cv::Mat& image, const cv::Rect& previous, cv::Rect& face, float* score,
                   const FaceDetectorCNNParams& params = FaceDetectorCNNParams());
    // The most confident detection (the first among equals). False with a zero box and
    // `*confidence` untouched when nothing passes.
    bool detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* confidence,
                             const FaceDetectorCNNParams& params = FaceDetectorCNNParams());

    vantor::dnn::Net net;
};

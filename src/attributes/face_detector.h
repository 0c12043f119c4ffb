// The HOG face detector for photos in any device orientation, and a finder that
// follows one face over a sequence of frames.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "attributes/hog_detect.h"
#include "core/types.h"

namespace vantor {

struct FaceDetectorParams {
    float minTrackingIoU = 0.2f;       // minimum overlap for trackFace
    float detectionThreshold = -0.5f;  // score offset from the model's bias
    float thresholdOffset = -0.2f;     // added to detectionThreshold when asked for
};

class FaceDetector {
public:
    // Loads the embedded model.
    explicit FaceDetector(const FaceDetectorParams& params = FaceDetectorParams());
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    void setParams(const FaceDetectorParams& params) { params_ = params; }
    const FaceDetectorParams& params() const { return params_; }
    // Frees the model; the detector cannot detect afterwards.
    void release();

    // Every face, highest score first, boxes in the pixels of `image` (8-bit, 1, 3 or
    // 4 channels) as stored; the image is searched turned upright for `orientation`.
    // Level and centre stay in the upright image. The threshold is detectionThreshold,
    // plus thresholdOffset when `applyThresholdOffset` is set.
    void detect(const cv::Mat& image, fvec<rect_detection>& detections, DeviceOrientation orientation,
                dlib_face_data* faceData, bool applyThresholdOffset);
    // The face of highest score; false and (0, 0, 0, 0) when there is none.
    bool detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* confidence, DeviceOrientation orientation);
    // The face nearest the image centre; false and (0, 0, 0, 0) when there is none.
    bool detectCentralFace(const cv::Mat& image, cv::Rect& face, float* confidence, DeviceOrientation orientation);
    // Index of the box whose centre is nearest the image centre (the first on ties);
    // -1 for no boxes.
    int findCentralFaceIndex(cv::Size imageSize, const std::vector<cv::Rect>& faces) const;
    // The detection that best continues `previous` (intersection over union at least
    // minTrackingIoU).
    bool trackFace(const cv::Mat& image, const cv::Rect& previous, cv::Rect& face, float* score,
                   DeviceOrientation orientation);
    bool trackFace(const cv::Rect& previous, const std::vector<cv::Rect>& candidates, cv::Rect& face,
                   const std::vector<float>* scores, float* score) const;

private:
    FaceDetectorParams params_;
    dlib_classifier* classifier_ = nullptr;
};

struct ScannedFaceFinderParams {
    float minTrackingIoU = 0.2f;
    float detectionThreshold = -0.5f;
    float thresholdOffset = -0.2f;
    int maxMisses = 2;     // frames a lost face is still reported for, after the first
    int skipFrames = 8;    // pause after losing the face: skipFrames - 2 frames skipped
    int rescanPeriod = 30; // frames between full scans while the face is found
};

// Follows one face: re-scans only near the last face (with a full scan every
// rescanPeriod frames), reports the last box over short gaps and pauses detection for
// a few frames after losing the face. Call findScannedFace once per frame.
class ScannedFaceFinder {
public:
    explicit ScannedFaceFinder(const ScannedFaceFinderParams& params = ScannedFaceFinderParams());
    void release();
    bool findScannedFace(const cv::Mat& image, cv::Rect& face, DeviceOrientation orientation);

private:
    ScannedFaceFinderParams params_;
    FaceDetector detector_;
    bool tracking_ = false;
    cv::Rect lastFace_;
    dlib_face_data faceData_{-1, 0, 0};
    int framesSinceFullScan_ = 0;
    int skipCounter_ = 0;
    int missCount_ = 0;
};

// The edge of a face box on which the chin lies for the device orientation, as the
// segment (x1, y1) to (x2, y2).
void findChinSideOfFaceRect(const cv::Rect& rect, int& x1, int& y1, int& x2, int& y2, DeviceOrientation orientation);

}  // namespace vantor

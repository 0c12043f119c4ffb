/*
 * Finds faces with the embedded HOG classifier and follows one face across frames. FaceDetector
 * turns each photo grey, searches it upright for the device orientation and maps the boxes back to
 * the photo's own pixels. Its other search methods pick one box from that list by score, by
 * nearness to the image centre or by overlap with an earlier box. ScannedFaceFinder keeps
 * per-frame state around one FaceDetector: the level and centre of the last hit steer a local
 * search, misses are bridged by overlap tracking, and a lost face starts a pause of skipped
 * frames.
 */
#include "attributes/face_detector.h"

#include <cmath>

#include "face/face_tracking.h"
#include "core/check.h"
#include "utils/image_orientation.h"

namespace vantor {

namespace {

// Copies the three detector settings; maxMisses, skipFrames and rescanPeriod stay with the finder.
FaceDetectorParams detectorParams(const ScannedFaceFinderParams& p) {
    FaceDetectorParams d;
    d.minTrackingIoU = p.minTrackingIoU;
    d.detectionThreshold = p.detectionThreshold;
    d.thresholdOffset = p.thresholdOffset;
    return d;
}

// Boxes of the first `count` detections only; callers pass a smaller count to keep just a prefix
// of the list.
std::vector<cv::Rect> boxesOf(const fvec<rect_detection>& detections, uint64_t count) {
    std::vector<cv::Rect> boxes;
    for (uint64_t i = 0; i < count; ++i) boxes.push_back(detections[i].rect);
    return boxes;
}

}  // namespace

FaceDetector::FaceDetector(const FaceDetectorParams& params)
    : params_(params), classifier_(load_embedded_dlib_classifier()) {}

// release() sets the pointer to null, so a detector already released by hand is not freed a second
// time here.
FaceDetector::~FaceDetector() {
    if (classifier_) release();
}

void FaceDetector::release() {
    free_dlib_classifier(classifier_);
    classifier_ = nullptr;
}

void FaceDetector::detect(const cv::Mat& image, fvec<rect_detection>& detections, DeviceOrientation orientation,
                          dlib_face_data* faceData, bool applyThresholdOffset) {
    CHECK(classifier_ != nullptr) << "The face detector was released";
    cv::Mat grey, oriented;
    // The search runs on a grey copy turned upright, so the boxes it yields are in that copy's
    // frame until the loop below maps each one back with deorientRectangle.
    cvtColor2Grayscale(image, grey, false);
    orientImage(grey, orientation, oriented);
    detections.clear();
    dlib_detect(classifier_, oriented, detections, faceData,
                params_.detectionThreshold + (applyThresholdOffset ? params_.thresholdOffset : 0.0f));
    for (uint64_t i = 0; i < detections.size; ++i) {
        cv::Rect unrotated;
        deorientRectangle(detections[i].rect, image.size(), orientation, unrotated);
        detections[i].rect = unrotated;
    }
}

bool FaceDetector::detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* confidence,
                                       DeviceOrientation orientation) {
    fvec<rect_detection> detections;
    detect(image, detections, orientation, nullptr, true);
    if (detections.empty()) {
        face = cv::Rect(0, 0, 0, 0);
        return false;
    }
    face = detections[0].rect;
    if (confidence) *confidence = static_cast<float>(detections[0].score);
    return true;
}

bool FaceDetector::detectCentralFace(const cv::Mat& image, cv::Rect& face, float* confidence,
                                     DeviceOrientation orientation) {
    fvec<rect_detection> detections;
    detect(image, detections, orientation, nullptr, true);
    if (detections.empty()) {
        face = cv::Rect(0, 0, 0, 0);
        return false;
    }
    // The index from findCentralFaceIndex follows the detection order, so it indexes `detections`
    // directly.
    const int i = findCentralFaceIndex(image.size(), boxesOf(detections, detections.size));
    face = detections[i].rect;
    if (confidence) *confidence = static_cast<float>(detections[i].score);
    return true;
}

int FaceDetector::findCentralFaceIndex(cv::Size imageSize, const std::vector<cv::Rect>& faces) const {
    int best = -1;
    float bestDistance = 0.0f;
    for (size_t i = 0; i < faces.size(); ++i) {
        // Distance from box centre to image centre: in a 640 x 480 photo a box (300, 200, 40, 40)
        // has centre (320, 220) and lies 20 pixels from (320, 240).
        const float dy = static_cast<float>(faces[i].y + 0.5 * faces[i].height) -
                         static_cast<float>(0.5 * imageSize.height);
        const float dx =
            static_cast<float>(faces[i].x + 0.5 * faces[i].width) - static_cast<float>(0.5 * imageSize.width);
        const float distance = static_cast<float>(std::sqrt(dx * dx + dy * dy));
        // The strict comparison keeps the earliest box on a tie.
        if (best < 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

bool FaceDetector::trackFace(const cv::Mat& image, const cv::Rect& previous, cv::Rect& face, float* score,
                             DeviceOrientation orientation) {
    fvec<rect_detection> detections;
    detect(image, detections, orientation, nullptr, true);
    std::vector<float> scores;
    for (uint64_t i = 0; i < detections.size; ++i) scores.push_back(static_cast<float>(detections[i].score));
    return trackFace(previous, boxesOf(detections, detections.size), face, &scores, score);
}

bool FaceDetector::trackFace(const cv::Rect& previous, const std::vector<cv::Rect>& candidates, cv::Rect& face,
                             const std::vector<float>* scores, float* score) const {
    return vantor::trackFace(previous, candidates, face, scores, score, params_.minTrackingIoU);
}

ScannedFaceFinder::ScannedFaceFinder(const ScannedFaceFinderParams& params)
    : params_(params), detector_(detectorParams(params)) {}

void ScannedFaceFinder::release() { detector_.release(); }

bool ScannedFaceFinder::findScannedFace(const cv::Mat& image, cv::Rect& face, DeviceOrientation orientation) {
    // A pause starts when the face is lost (skipCounter_ set to 1). With skipFrames 8 the next
    // calls raise it to 2..7 and return false without searching, six frames; the call that reaches
    // 8 clears it and searches.
    if (skipCounter_ > 0) {
        ++skipCounter_;
        if (skipCounter_ < params_.skipFrames) return false;
        skipCounter_ = 0;
    }
    ++framesSinceFullScan_;

    fvec<rect_detection> detections;
    // Level -1 means there is no last hit to search near, so the whole image is scanned. Otherwise
    // a full scan also comes after rescanPeriod processed frames while no miss is pending; in
    // between the search is local around faceData_, falling back to a full scan when that finds
    // nothing.
    if (faceData_.level == -1) {
        detector_.detect(image, detections, orientation, nullptr, true);
        framesSinceFullScan_ = 0;
    } else if (missCount_ == 0 && framesSinceFullScan_ == params_.rescanPeriod) {
        detector_.detect(image, detections, orientation, nullptr, true);
        framesSinceFullScan_ = 0;
    } else {
        detector_.detect(image, detections, orientation, &faceData_, true);
        if (detections.empty()) detector_.detect(image, detections, orientation, nullptr, true);
    }

    // Detections are ordered by score, so the confident ones are a prefix.
    uint64_t confident = 0;
    while (confident < detections.size && detections[confident].score > params_.detectionThreshold) ++confident;
    // detect used the lower threshold with the offset, so detections between the two thresholds
    // are not confident here but can still serve as tracking candidates below.
    if (confident > 0) {
        const int i = detector_.findCentralFaceIndex(image.size(), boxesOf(detections, confident));
        face = detections[i].rect;
        // The chosen hit's level and centre steer the local search on the next frame.
        faceData_ = {detections[i].level, detections[i].centerY, detections[i].centerX};
        lastFace_ = face;
        missCount_ = 0;
        tracking_ = true;
        return true;
    }

    // No confident face, so the next processed frame scans the whole image.
    faceData_.level = -1;
    // With maxMisses 2, missCount_ goes 0, 1, 2, 3 over failed frames, each still reporting the
    // last box; the next failed frame finds 3 > 2, stops tracking and starts the pause.
    if (!tracking_ || missCount_ > params_.maxMisses) {
        ++skipCounter_;
        tracking_ = false;
        return false;
    }
    cv::Rect tracked;
    // Any detection, even a weak one, that overlaps the last box by at least minTrackingIoU
    // continues the face and clears the miss count.
    if (detector_.trackFace(lastFace_, boxesOf(detections, detections.size), tracked, nullptr, nullptr)) {
        face = lastFace_ = tracked;
        missCount_ = 0;
    } else {
        face = lastFace_;
        ++missCount_;
    }
    return true;
}

// Portrait gives the right edge, upside down the left edge, and any other orientation the bottom
// edge, each from its top or left end.
void findChinSideOfFaceRect(const cv::Rect& rect, int& x1, int& y1, int& x2, int& y2, DeviceOrientation orientation) {
    switch (orientation) {
        case DEVICE_ORIENTATION_PORTRAIT:
            x1 = rect.x + rect.width, y1 = rect.y, x2 = rect.x + rect.width, y2 = rect.y + rect.height;
            break;
        case DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN:
            x1 = rect.x, y1 = rect.y, x2 = rect.x, y2 = rect.y + rect.height;
            break;
        default:
            x1 = rect.x, y1 = rect.y + rect.height, x2 = rect.x + rect.width, y2 = rect.y + rect.height;
            break;
    }
}

}  // namespace vantor

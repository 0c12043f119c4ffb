/*
 * Finds one face's 68 landmarks in a photo whose orientation is unknown. Each orientation is
 * searched by turning the photo, detecting boxes and keeping those that pass the landmark
 * consistency filter, whose scores then replace the detector's confidences. The first entry of
 * kOrientations is searched alone, and the other three only when it yields nothing. In the
 * orientation holding the highest score, selectFaceByVote picks one face, and its landmarks place
 * a 1024 by 1024 canonical crop. The face is detected again in that crop, refined with both
 * stages, and mapped back through the crop's transform and the turn into the photo's own pixels.
 */
#include "face/face_search.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/check.h"
#include "core/types.h"
#include "face/canonical_landmarks.h"
#include "utils/image_orientation.h"

namespace {

// Index 0 is searched on its own first; bestOrientation's earliest-among-equals rule also favours
// lower indices.
const DeviceOrientation kOrientations[4] = {DEVICE_ORIENTATION_LANDSCAPE_LEFT, DEVICE_ORIENTATION_PORTRAIT,
                                            DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN,
                                            DEVICE_ORIENTATION_LANDSCAPE_RIGHT};

// Results indexed like kOrientations; after the filter allConfidences holds consistency scores,
// and allLandmarks holds one 68 by 1 CV_32FC2 set per kept box.
struct OrientationResults {
    std::vector<cv::Rect> allFaces[4];
    std::vector<float> allConfidences[4];
    std::vector<cv::Mat> allLandmarks[4];
    int largestSide = 0;  // of the boxes the detector found, before the consistency filter
};

void searchOrientation(const cv::Mat& photo, int orientationIndex, FaceDetectorCNN& detector,
                       DANV2Inference& landmarkDetector, float threshold, const FaceDetectorCNNParams& params,
                       OrientationResults& found) {
    std::vector<cv::Rect>* allFaces = found.allFaces;
    std::vector<float>* allConfidences = found.allConfidences;
    cv::Mat turned;
    orientImage(photo, kOrientations[orientationIndex], turned);
    // detect clears both vectors of this index before filling them, so a repeated search of an
    // index replaces its results rather than adding to them.
    detector.detect(turned, allFaces[orientationIndex], &allConfidences[orientationIndex], params);
    CHECK_EQ(allFaces[orientationIndex].size(), allConfidences[orientationIndex].size());
    for (const cv::Rect& face : allFaces[orientationIndex])
        found.largestSide = std::max({found.largestSide, face.width, face.height});
    if (!allFaces[orientationIndex].empty())
        filterFacesByLandmarkConsistency(landmarkDetector, turned, allFaces[orientationIndex],
                                         allConfidences[orientationIndex], threshold,
                                         &found.allLandmarks[orientationIndex]);
}

// The orientation index holding the highest score (the earliest among equals), or -1.
int bestOrientation(const OrientationResults& found) {
    // A score must be positive to count, so when every list is empty or holds no positive score
    // the result stays -1, which ends the search.
    float bestScore = 0.0f;
    int best = -1;
    for (int o = 0; o < 4; ++o)
        for (float score : found.allConfidences[o])
            if (score > bestScore) {
                bestScore = score;
                best = o;
            }
    return best;
}

}  // namespace

// Each candidate meets every other in a pairwise contest, and the one with the most wins is
// returned (the earliest among equals).
size_t selectFaceByVote(const std::vector<cv::Mat>& landmarks, const std::vector<float>& scores,
                        const cv::Size& imageSize) {
    const size_t n = landmarks.size();
    CHECK_EQ(n, scores.size());
    struct Features {
        float score, dx, dy, spread;
    };
    std::vector<Features> features(n);
    for (size_t j = 0; j < n; ++j) {
        cv::Mat points;
        // One row per point (68 by 2), converted to double for calcCovarMatrix.
        landmarks[j].reshape(1, static_cast<int>(landmarks[j].total() * landmarks[j].channels() / 2))
            .convertTo(points, CV_64F);
        cv::Mat covariance, mean;
        // COVAR_SCALE divides by the point count, so the fourth root of the determinant is a
        // length in pixels: variances 400 and 100 with no correlation give 40000, and a spread of
        // about 14.1.
        cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
        features[j].score = scores[j];
        // Distances of the landmarks' centroid from the image centre, one per axis.
        features[j].dx = static_cast<float>(std::abs(mean.at<double>(0) - imageSize.width / 2.0));
        features[j].dy = static_cast<float>(std::abs(mean.at<double>(1) - imageSize.height / 2.0));
        features[j].spread = static_cast<float>(std::pow(cv::determinant(covariance), 0.25));
    }
    std::vector<int> wins(n, 0);
    for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) {
            if (j == k) continue;
            const Features& a = features[j];
            const Features& b = features[k];
            float sum = 0.0f;
            // A larger spread counts only beyond 30 %: 40 against 25 (ratio 1.6) adds 1, while 30
            // against 25 (1.2) adds nothing.
            if (a.spread > b.spread && a.spread / (b.spread + 0.000001f) > 1.3f)
                sum += 1.0f;
            else if (a.spread <= b.spread && b.spread / (a.spread + 0.000001f) > 1.3f)
                sum -= 1.0f;
            // With a width of 1000, dx values of 10 and 200 differ by 190, which exceeds 120, so
            // the nearer one gains 0.5.
            if (std::abs(a.dx - b.dx) > 0.12f * imageSize.width) sum += a.dx < b.dx ? 0.5f : -0.5f;
            if (std::abs(a.dy - b.dy) > 0.12f * imageSize.height) sum += a.dy < b.dy ? 0.5f : -0.5f;
            // The score term of 0.1 only breaks near-ties; equal scores subtract it for both
            // candidates, so two identical candidates both lose.
            sum += b.score < a.score ? 0.1f : -0.1f;
            if (sum > 0) ++wins[j];
        }
    size_t best = 0;
    for (size_t j = 1; j < n; ++j)
        if (wins[j] > wins[best]) best = j;
    return best;
}

std::string describeFaceSearch(const cv::Size& photoSize) {
    // note: the search's boxes are kept by their share of the turned photo's width and
    // height, which are the photo's own shares of its width and height in every turn.
    const float share = FaceDetectorCNNParams().minRelativeSize;
    std::ostringstream text;
    text << "the photo was searched upright, turned a quarter turn each way and upside down, for faces from about "
         << cvCeil(share * photoSize.width) << " x " << cvCeil(share * photoSize.height) << " pixels, "
         << cvRound(share * 100) << " % of its width and height, up to its whole size";
    return text.str();
}

void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& landmarkDetector,
                                 cv::OutputArray landmarks, cv::Mat* roi, cv::Mat* roiLandmarks, float threshold,
                                 int* detectedSide) {
    // Releasing first means every early return leaves `landmarks` empty.
    landmarks.release();
    // note: describeFaceSearch tells users what these search for.
    FaceDetectorCNNParams searchParams;
    searchParams.makeSquare = true;
    FaceDetectorCNNParams refineParams;
    refineParams.makeSquare = true;
    refineParams.minTrackingIoU = 0.4f;

    // Upright first; the other orientations only when it holds no consistent face.
    OrientationResults found;
    searchOrientation(photo, 0, detector, landmarkDetector, threshold, searchParams, found);
    int bestOrientationIndex = bestOrientation(found);
    if (bestOrientationIndex < 0) {
        for (int o = 1; o < 4; ++o) searchOrientation(photo, o, detector, landmarkDetector, threshold, searchParams, found);
        bestOrientationIndex = bestOrientation(found);
    }
    // Covers every orientation searched, including those whose faces were all filtered out.
    if (detectedSide) *detectedSide = found.largestSide;
    if (bestOrientationIndex < 0) return;

    // The face within the chosen orientation.
    const std::vector<cv::Rect>* allFaces = found.allFaces;
    const DeviceOrientation orientation = kOrientations[bestOrientationIndex];
    cv::Mat turned;
    orientImage(photo, orientation, turned);
    CHECK(!allFaces[bestOrientationIndex].empty());
    const std::vector<cv::Mat>& candidates = found.allLandmarks[bestOrientationIndex];
    const size_t chosen = candidates.size() == 1
                              ? 0
                              : selectFaceByVote(candidates, found.allConfidences[bestOrientationIndex], turned.size());

    // Refinement on the canonical crop.
    const cv::Mat canonical = getCanonicLandmarks_head(cv::Size(1024, 1024));
    cv::Mat T;
    // T maps the turned photo onto the crop, where the chosen landmarks land on the canonical head
    // shape.
    const cv::Mat crop = image2roi(turned, candidates[chosen].reshape(1, 68), canonical, nullptr, nullptr, &T,
                                   cv::Size(1024, 1024));
    // The box where the face should lie in the crop: the canonical landmarks' bounding box grown
    // by 10 % and made square.
    const cv::Rect searchBox = rect2square(scaleRect(cv::boundingRect(canonical.reshape(2, 68)), 1.1f));
    cv::Rect faceBox;
    // Tracking demands an overlap of 0.4; without it the canonical box itself is used, so the
    // refinement always runs.
    if (!detector.trackFace(crop, searchBox, faceBox, nullptr, refineParams)) faceBox = searchBox;
    cv::Mat cropLandmarks;
    // Both stages, grey padding and six-pass averaging; a second stage that could not be read or
    // was refused makes this throw vantor::Failure.
    landmarkDetector.infer(crop, faceBox, cropLandmarks, false, true, true, true, nullptr);

    // Back into the turned photo, then into the photo as stored.
    cv::Mat inverse, turnedPoints;
    // The inverse of T takes crop points back to the turned photo, and deorientPoint then undoes
    // the turn for each point.
    cv::invertAffineTransform(T, inverse);
    cv::transform(cropLandmarks, turnedPoints, inverse);
    landmarks.create(68, 1, CV_32FC2);
    cv::Mat out = landmarks.getMat();
    for (int i = 0; i < 68; ++i)
        deorientPoint(turnedPoints.at<cv::Point2f>(0, i), photo.size(), orientation, out.at<cv::Point2f>(i, 0));
    if (roi) *roi = crop;
    // A 68 by 1 CV_32FC2 copy in crop pixels that does not share cropLandmarks' buffer.
    if (roiLandmarks) *roiLandmarks = cropLandmarks.reshape(2, 68).clone();
}

#include "face/face_detector_cnn.h"

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "face/face_tracking.h"
#include "core/check.h"
#include "core/filenames.h"
#include "resources/resource_manager.h"
#include "utils/image_orientation.h"
#include "utils/path_join.h"

namespace {

// Largest corner distance from the image origin, in pixels, that a detection may have:
// 2^24, so that box widths, heights and the square's centre stay far inside int.
constexpr float kMaxCornerPixels = 16777216.0f;
// The network's input: the image resized to a square of this side.
constexpr int kInputSide = 300;

}  // namespace

FaceDetectorCNN::FaceDetectorCNN()
    : FaceDetectorCNN(pathJoin(filenames::faceAnalysisResourcesFolder, filenames::fdModelBinary)) {}

FaceDetectorCNN::FaceDetectorCNN(const std::string& resourceName) {
    {
        const std::string bytes = vantor::ResourceManager::getInstance()->getResource(resourceName)->extractData();
        net.setName(resourceName);
        net.read(bytes.data(), bytes.size());
    }
    CHECK(!net.empty()) << resourceName;
    net.checkFor({{"data", {1, 3, kInputSide, kInputSide}}});
}

void FaceDetectorCNN::detect(const cv::Mat& image, std::vector<cv::Rect>& faces, std::vector<float>* confidences,
                             const FaceDetectorCNNParams& params) {
    faces.clear();
    if (confidences) confidences->clear();

    const cv::Mat blob =
        cv::dnn::blobFromImage(image, 1.0, cv::Size(kInputSide, kInputSide), cv::Scalar(104, 177, 123), false, false);
    cv::dnn::Net& dnnNet = net.prepare({{"data", blob}});
    const cv::Mat detectionMat = dnnNet.forward("detection_out");
    CHECK_EQ(detectionMat.dims, 4);
    CHECK_EQ(detectionMat.type(), CV_32FC1);
    // Each detection is a row of 7 values: image, class, confidence and the box's corners.
    CHECK_EQ(detectionMat.size[3], 7) << "values a detection";

    const int cols = image.cols;
    const int rows = image.rows;
    const int count = detectionMat.size[2];
    for (int i = 0; i < count; ++i) {
        const float* row = detectionMat.ptr<float>(0, 0, i);
        const float confidence = row[2];
        // note: written so that a NaN confidence is skipped too.
        if (!(confidence >= params.minConfidence)) continue;
        const float corners[4] = {row[3] * static_cast<float>(cols), row[4] * static_cast<float>(rows),
                                  row[5] * static_cast<float>(cols), row[6] * static_cast<float>(rows)};
        // A corner that is not a number, or too far out for the box's integer width,
        // height and area, is no face: the row is skipped rather than cast.
        if (!std::all_of(std::begin(corners), std::end(corners),
                         [](float c) { return std::abs(c) <= kMaxCornerPixels; }))
            continue;
        const int x1 = static_cast<int>(corners[0]);
        const int y1 = static_cast<int>(corners[1]);
        const int x2 = static_cast<int>(corners[2]);
        const int y2 = static_cast<int>(corners[3]);
        const int w = x2 - x1;
        const int h = y2 - y1;
        if (x1 >= cols || y1 >= rows) continue;
        if (static_cast<float>(h) / rows < params.minRelativeSize ||
            static_cast<float>(w) / cols < params.minRelativeSize)
            continue;
        // note: only the right and bottom edges are clipped for this measure.
        const long long inside = static_cast<long long>(std::min(x2, cols) - x1) * (std::min(y2, rows) - y1);
        const long long area = static_cast<long long>(w) * h;
        if (static_cast<float>(inside) / static_cast<float>(area) < params.minInsideFraction) continue;
        faces.emplace_back(x1, y1, w, h);
        if (confidences) confidences->push_back(confidence);
    }
    if (params.makeSquare)
        for (cv::Rect& face : faces) face = rect2square(face);
}

bool FaceDetectorCNN::trackFace(const cv::Mat& image, const cv::Rect& previous, cv::Rect& face, float* score,
                                const FaceDetectorCNNParams& params) {
    std::vector<cv::Rect> candidates;
    std::vector<float> confidences;
    detect(image, candidates, &confidences, params);
    return vantor::trackFace(previous, candidates, face, &confidences, score, params.minTrackingIoU);
}

bool FaceDetectorCNN::detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* confidence,
                                          const FaceDetectorCNNParams& params) {
    std::vector<cv::Rect> candidates;
    std::vector<float> confidences;
    detect(image, candidates, &confidences, params);
    if (candidates.empty()) {
        face = cv::Rect(0, 0, 0, 0);
        return false;
    }
    size_t best = 0;
    for (size_t i = 1; i < candidates.size(); ++i)
        if (confidences[i] > confidences[best]) best = i;
    face = candidates[best];
    if (confidence) *confidence = confidences[best];
    return true;
}

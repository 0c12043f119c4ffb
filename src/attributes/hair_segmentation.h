// Hair mask of a portrait in a 256 x 256 crop on a fixed 68-point layout.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vantor {

// Warps the photo by the similarity that takes its 68 landmarks onto the layout (grey
// 127 outside the photo) and runs the hair segmentation network on the crop. The network
// is read from the resources on every call; during the run OpenCV's thread count is 1.
class HairSegmenterCNN {
public:
    // hair_resources/hair_segmentation/network/model.bin and
    // hair_resources/hair_segmentation/canonic_landmarks.csv.
    HairSegmenterCNN();
    // `canonicLandmarksPath`: a resource of 69 x 2 numbers, row 0 the width and height of
    // the square frame (each truncated to an integer; they must be equal), rows 1..68 the
    // points, stored rescaled to the 256 frame. `networkPath` is kept for the runs.
    HairSegmenterCNN(const std::string& networkPath, const std::string& canonicLandmarksPath);

    const cv::Mat& getCanonicLandmarks() const { return canonicLandmarks; }
    int getResolution() const { return resolution; }

    // `image` 8-bit BGR, `landmarks` its 68 points. `imageROI` receives the 256 x 256
    // crop and `maskROI` the hair mask of the crop: CV_32FC1 with the network's value p
    // (floatMask), else CV_8UC1 with round(255 p) saturated. `transform`, when it holds
    // a matrix, receives the 2 x 3 CV_64F photo-to-crop similarity.
    void segment(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                 cv::Mat& maskROI, cv::Ptr<cv::Mat> transform, bool floatMask);
    // The mask of a crop already on the layout (8-bit BGR, 256 x 256).
    void segmentROI(const cv::Mat& imageROI, cv::Mat& maskROI, bool floatMask);

    static const int resolution = 256;

    cv::Mat canonicLandmarks;
    std::string networkPath;
};

}  // namespace vantor

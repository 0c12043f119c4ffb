#include "face/landmark_drawing.h"

#include <opencv2/imgproc.hpp>

#include <string>

#include "core/check.h"
#include "face/danv2_inference.h"

namespace vantor {

namespace {

// Point i of a face is point kMirrorIndices[i] of its mirror image.
// note: the eyes do not simply reverse: the lid and corner points 36-39 and 42-45
// reverse across the pair, the lower-lid pairs swap as pairs (40 <-> 47, 41 <-> 46).
const int kMirrorIndices[68] = {
    16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,   // jaw line
    26, 25, 24, 23, 22, 21, 20, 19, 18, 17,                              // brows
    27, 28, 29, 30,                                                      // nose bridge
    35, 34, 33, 32, 31,                                                  // lower nose
    45, 44, 43, 42, 47, 46,                                              // right eye (36-41)
    39, 38, 37, 36, 41, 40,                                              // left eye (42-47)
    54, 53, 52, 51, 50, 49, 48,                                          // outer lip, upper
    59, 58, 57, 56, 55,                                                  // outer lip, lower
    64, 63, 62, 61, 60,                                                  // inner lip, upper
    67, 66, 65};                                                         // inner lip, lower

}  // namespace

void drawLandmarks(cv::Mat& image, const cv::Mat& landmarks, const cv::Scalar& color, bool drawIndices,
                   double fontScale) {
    const cv::Mat points = landmarks.reshape(1, 68);
    CHECK(points.isContinuous() && points.total() == 136 && points.depth() == CV_32F)
        << "landmarks must hold 68 float points";
    const float* xy = points.ptr<float>();
    for (int i = 0; i < 68; ++i) {
        const cv::Point p(cvRound(xy[2 * i]), cvRound(xy[2 * i + 1]));
        cv::circle(image, p, 1, color, 1, cv::LINE_8, 0);
        if (drawIndices)
            cv::putText(image, std::to_string(i), p, cv::FONT_HERSHEY_SIMPLEX, fontScale, color, 1, cv::LINE_8,
                        false);
    }
}

void mirrorLandmarks(const cv::Mat& landmarks, int width, cv::Mat& mirrored) {
    const int* indices = kMirrorIndices;
    for (int i = 0; i < 68; ++i)
        CHECK(indices[indices[i]] == i) << "i " << i << "; indices[i] " << indices[i];
    CHECK(landmarks.size() == landmarksSize);
    CHECK_EQ(landmarks.depth(), CV_32F) << "landmarks must be single-precision floats";
    const cv::Mat input = landmarks;
    cv::Mat output(68, 2, landmarks.type());
    const float w = static_cast<float>(width);
    for (int i = 0; i < 68; ++i) {
        const float* src = input.ptr<float>(i);
        float* dst = output.ptr<float>(indices[i]);
        dst[0] = w - src[0];
        dst[1] = src[1];
    }
    mirrored = output;
}

}  // namespace vantor

// Developer aids for looking at intermediate images: outlines of masks, contours
// marked by hand, scaled display, a volume gradient and a one-line matrix summary.
//
// markContourByUser and imshowScaled open windows and need a display; call them from
// the thread that runs OpenCV's GUI loop.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

class PoseRT;
class PinholeCamera;

// State shared between markContourByUser and its mouse callback. Does not own the
// contour.
struct ManualContourMarkingData {
    // True while the left mouse button is held down.
    bool isDrawing = false;
    // The caller's contour, to which marked points are appended.
    std::vector<cv::Point>* contour = nullptr;
    // A deep copy of the image, with the marked points painted on it.
    cv::Mat canvas;
    // The window that shows the canvas.
    std::string windowName;
};

// A BGR copy of `image` (grey input converted) with the outlines of every region of
// the 8-bit `mask` drawn in `color`; a negative `thickness` fills them. Empty inputs
// raise the assertion "!image.empty() && !mask.empty()".
cv::Mat drawSegmentation(const cv::Mat& image, const cv::Mat& mask, const cv::Scalar& color, int thickness);

// Shows the image in a window and lets the user paint a contour with the left mouse
// button; "r" starts over, any other key ends. Ending with no point marked raises the
// assertion "!contour.empty()".
void markContourByUser(const cv::Mat& image, std::vector<cv::Point>& contour, const std::string& windowName);

// Backward differences of a 3-D CV_32FC1 volume along its three dimensions, as a
// CV_32FC3 volume of the same sizes; the first layer along each dimension gets 0 in
// that channel. Another type, or a matrix that is not 3-D, raises an assertion.
cv::Mat computeBackwardGradient3d(const cv::Mat& volume);

// Logs at INFO "dims: <d>\tsize: <rows>x<cols>;\tchannels: <c>;\tdepth: <depth code>".
void printMatInfo(const cv::Mat& mat);

// Shows the image in the named window, shrunk bilinearly to at most 800 pixels on
// its longer side; does not wait for a key.
void imshowScaled(const std::string& windowName, const cv::Mat& image);

// Placeholders: every call raises the assertion "false" in function "drawEdgels".
void drawEdgels(const std::vector<cv::Mat>& images, const std::vector<cv::Point3f>& points, const PoseRT& pose,
                const std::vector<PinholeCamera>& cameras, cv::Scalar color, float scale);
void drawEdgels(const cv::Mat& image, const std::vector<cv::Point3f>& points, const PoseRT& pose,
                const PinholeCamera& camera, cv::Scalar color, float scale);
void showEdgels(const std::vector<cv::Mat>& images, const std::vector<cv::Point3f>& points, const PoseRT& pose,
                const std::vector<PinholeCamera>& cameras, const std::string& windowName, cv::Scalar color);
void showEdgels(const cv::Mat& image, const std::vector<cv::Point3f>& points, const PoseRT& pose,
                const PinholeCamera& camera, const std::string& windowName, cv::Scalar color);

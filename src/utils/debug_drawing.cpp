/*
 * Development aids for inspecting images. markContourByUser keeps a ManualContourMarkingData on
 * its stack and gives its address to the window's mouse callback. While markContourByUser waits
 * for keys, the callback appends points to the caller's contour and paints them on the canvas.
 * showEdgels forwards to drawEdgels, which stops on an assertion.
 */
#include "utils/debug_drawing.h"

#include <algorithm>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "core/check.h"

namespace {

// Key code from cv::waitKey that starts the marking over.
constexpr int kKeyRestart = 'r';
// Longest side, in pixels, that imshowScaled shows without shrinking.
constexpr float kMaxDisplaySide = 800.0f;

// Appends the mouse position to the contour while the left button is held, and
// shows it painted on the canvas.
void onMouse(int event, int x, int y, int flags, void* userData) {
    ManualContourMarkingData* data = static_cast<ManualContourMarkingData*>(userData);
    // A release adds no point, and a press starts a stroke and adds one. Other events, moves
    // included, add a point only during a stroke.
    if (event == cv::EVENT_LBUTTONUP) {
        data->isDrawing = false;
        return;
    }
    if (event == cv::EVENT_LBUTTONDOWN) {
        data->isDrawing = true;
    } else if (!data->isDrawing) {
        return;
    }
    data->contour->push_back(cv::Point(x, y));
    // Painted on the clone, so the caller's image is left as it was.
    cv::circle(data->canvas, cv::Point(x, y), 1, cv::Scalar(255, 0, 0), cv::FILLED, cv::LINE_8);
    cv::imshow(data->windowName, data->canvas);
}

}  // namespace

cv::Mat drawSegmentation(const cv::Mat& image, const cv::Mat& mask, const cv::Scalar& color, int thickness) {
    CV_Assert(!image.empty() && !mask.empty());
    cv::Mat result;
    if (image.channels() == 3) {
        result = image.clone();
    } else {
        cv::cvtColor(image, result, cv::COLOR_GRAY2BGR);
    }
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST takes inner and outer outlines alike, without hierarchy, and CHAIN_APPROX_NONE
    // keeps every boundary pixel.
    cv::findContours(mask.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    cv::drawContours(result, contours, -1, color, thickness, cv::LINE_8, cv::noArray(), INT_MAX, cv::Point(0, 0));
    return result;
}

void markContourByUser(const cv::Mat& image, std::vector<cv::Point>& contour, const std::string& windowName) {
    contour.clear();
    ManualContourMarkingData data;
    data.isDrawing = false;
    data.contour = &contour;
    data.canvas = image.clone();
    data.windowName = windowName;

    cv::namedWindow(windowName, cv::WINDOW_NORMAL);
    // The callback points at this stack object, so the window is destroyed before the object goes
    // out of scope.
    cv::setMouseCallback(windowName, onMouse, &data);
    cv::imshow(windowName, data.canvas);
    int key = cv::waitKey(0);
    while (key == kKeyRestart) {
        // The window shows the fresh canvas at the next mouse event.
        data.canvas = image.clone();
        contour.clear();
        key = cv::waitKey(0);
    }
    cv::destroyWindow(windowName);
    CV_Assert(!contour.empty());
}

cv::Mat computeBackwardGradient3d(const cv::Mat& volume) {
    CV_Assert(volume.type() == CV_32FC1);
    // Three sizes are read below; a matrix of other dimensions has fewer or more.
    CV_Assert(volume.dims == 3);
    cv::Mat gradient(volume.dims, volume.size.p, CV_32FC3);
    const int n0 = volume.size[0];
    const int n1 = volume.size[1];
    const int n2 = volume.size[2];
    for (int i = 0; i < n0; ++i) {
        for (int j = 0; j < n1; ++j) {
            for (int k = 0; k < n2; ++k) {
                const float v = volume.at<float>(i, j, k);
                cv::Vec3f& g = gradient.at<cv::Vec3f>(i, j, k);
                // At index 0 the clamped neighbour is the voxel itself. Values 3, 5, 9 along a
                // dimension give 0, 2, 4.
                g[0] = v - volume.at<float>(std::max(i - 1, 0), j, k);
                g[1] = v - volume.at<float>(i, std::max(j - 1, 0), k);
                g[2] = v - volume.at<float>(i, j, std::max(k - 1, 0));
            }
        }
    }
    return gradient;
}

void printMatInfo(const cv::Mat& mat) {
    // For more than two dimensions OpenCV sets rows and cols to -1, so the size reads -1x-1.
    LOG(INFO) << "dims: " << mat.dims << "\tsize: " << mat.rows << "x" << mat.cols << ";\tchannels: " << mat.channels()
              << ";\tdepth: " << mat.depth();
}

void imshowScaled(const std::string& windowName, const cv::Mat& image) {
    // A 1600 x 1200 image gives 0.5 and shows at 800 x 600. At 1 or more the image is shown as it
    // is, unscaled.
    const float factor = kMaxDisplaySide / static_cast<float>(std::max(image.rows, image.cols));
    cv::Mat shown = image;
    if (factor < 1.0f) cv::resize(image, shown, cv::Size(), factor, factor, cv::INTER_LINEAR);
    cv::imshow(windowName, shown);
}

void drawEdgels(const std::vector<cv::Mat>&, const std::vector<cv::Point3f>&, const PoseRT&,
                const std::vector<PinholeCamera>&, cv::Scalar, float) {
    CV_Assert(false);
}

void drawEdgels(const cv::Mat&, const std::vector<cv::Point3f>&, const PoseRT&, const PinholeCamera&, cv::Scalar,
                float) {
    // note: the one-image form ends like the list form it stands for.
    CV_Assert(false);
}

void showEdgels(const std::vector<cv::Mat>& images, const std::vector<cv::Point3f>& points, const PoseRT& pose,
                const std::vector<PinholeCamera>& cameras, const std::string&, cv::Scalar color) {
    // The window name is dropped and the scale is 1, so the call ends as drawEdgels does.
    drawEdgels(images, points, pose, cameras, color, 1.0f);
}

void showEdgels(const cv::Mat& image, const std::vector<cv::Point3f>& points, const PoseRT& pose,
                const PinholeCamera& camera, const std::string&, cv::Scalar color) {
    drawEdgels(image, points, pose, camera, color, 1.0f);
}

/*
 * Maps images, rectangles and points between the stored frame and the rotated frame for each
 * device orientation, and adds small rectangle and grey-conversion helpers. Images turn through
 * turnImage, which orientImage and deorientImage share with an undo flag. Rectangles turn by
 * direct edge formulas in orientRectangle, which deorientRectangle reuses with the opposite
 * quarter turn and swapped sides. Points only go back, by their own formulas on pixel centres. Any
 * other orientation falls to a default branch that passes the input through and warns unless
 * isUpright holds.
 */
#include "utils/image_orientation.h"

#include <opencv2/imgproc.hpp>

#include "core/check.h"

namespace {

// Flip then transpose: the 90-degree turns.
void flipAndTranspose(const cv::Mat& input, int flipCode, cv::Mat& output) {
    // The flip goes to its own buffer, so transpose never reads the Mat it writes, whatever the
    // caller passes as output.
    cv::Mat flipped;
    cv::flip(input, flipped, flipCode);
    cv::transpose(flipped, output);
}

// These three orientations need no turning; the default branches use this test to warn only about
// other values.
bool isUpright(DeviceOrientation orientation) {
    return orientation == DEVICE_ORIENTATION_LANDSCAPE_LEFT || orientation == DEVICE_ORIENTATION_FACE_UP ||
           orientation == DEVICE_ORIENTATION_FACE_DOWN;
}

}  // namespace

namespace {

// The 90-degree turns are a flip followed by a transpose; undoing one uses the other
// flip.
void turnImage(const cv::Mat& input, DeviceOrientation orientation, bool undo, cv::Mat& output) {
    switch (orientation) {
        case DEVICE_ORIENTATION_PORTRAIT:
            // Flip code 0 mirrors rows, so with the transpose (x, y) lands at (H - 1 - y, x);
            // undoing uses code 1 on the turned image, so (u, v) goes back to (v, H - 1 - u).
            flipAndTranspose(input, undo ? 1 : 0, output);
            return;
        case DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN:
            flipAndTranspose(input, undo ? 0 : 1, output);
            return;
        case DEVICE_ORIENTATION_LANDSCAPE_RIGHT:
            // Flip code -1 mirrors both axes, a 180-degree turn that is its own inverse, so undo
            // makes no difference here.
            cv::flip(input, output, -1);
            return;
        default:
            if (!isUpright(orientation)) LOG(WARNING) << "Unknown device orientation";
            // Mat assignment shares the pixel buffer, so a later write into output also changes
            // input.
            output = input;
    }
}

}  // namespace

void orientImage(const cv::Mat& input, DeviceOrientation orientation, cv::Mat& output) {
    turnImage(input, orientation, false, output);
}

void deorientImage(const cv::Mat& input, DeviceOrientation orientation, cv::Mat& output) {
    turnImage(input, orientation, true, output);
}

void orientRectangle(const cv::Rect& rect, const cv::Size& size, DeviceOrientation orientation, cv::Rect& output) {
    output = rect;
    const int w = size.width;
    const int h = size.height;
    switch (orientation) {
        case DEVICE_ORIENTATION_PORTRAIT:
            // With W 640 and H 480, rect (10, 20, 30, 40) becomes (480 - 20 - 40, 10, 40, 30) =
            // (420, 10, 40, 30); the sides swap with the turn.
            output = cv::Rect(h - rect.y - rect.height, rect.x, rect.height, rect.width);
            return;
        case DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN:
            output = cv::Rect(rect.y, w - rect.x - rect.width, rect.height, rect.width);
            return;
        case DEVICE_ORIENTATION_LANDSCAPE_RIGHT:
            output = cv::Rect(w - rect.x - rect.width, h - rect.y - rect.height, rect.width, rect.height);
            return;
        default:
            if (!isUpright(orientation)) LOG(WARNING) << "Unknown device orientation";
    }
}

void deorientRectangle(const cv::Rect& rect, const cv::Size& size, DeviceOrientation orientation, cv::Rect& output) {
    // Turning back is the opposite turn applied to the turned image, whose size has
    // the sides swapped for the 90-degree turns.
    switch (orientation) {
        case DEVICE_ORIENTATION_PORTRAIT:
            // Continuing the example, (420, 10, 40, 30) with size (480, 640) under the upside-down
            // formula gives (10, 480 - 420 - 40, 30, 40) = (10, 20, 30, 40), the original.
            orientRectangle(rect, cv::Size(size.height, size.width), DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, output);
            return;
        case DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN:
            orientRectangle(rect, cv::Size(size.height, size.width), DEVICE_ORIENTATION_PORTRAIT, output);
            return;
        default:
            // The 180-degree turn undoes itself with the same size; upright and unknown values
            // pass through orientRectangle's default, which keeps the copy and warns there.
            orientRectangle(rect, size, orientation, output);
    }
}

void deorientPoint(cv::Point2f point, const cv::Size& size, DeviceOrientation orientation, cv::Point2f& output) {
    output = point;
    // Points are pixel centres, so they mirror about the last index (W - 1, H - 1) rather than
    // about the side length as rectangles do.
    const float lastX = static_cast<float>(size.width) - 1.0f;
    const float lastY = static_cast<float>(size.height) - 1.0f;
    switch (orientation) {
        case DEVICE_ORIENTATION_PORTRAIT:
            // This inverts (x, y) -> (H - 1 - y, x): with H 480, (10, 20) turned to (459, 10)
            // comes back as (10, 479 - 459) = (10, 20).
            output = cv::Point2f(point.y, lastY - point.x);
            return;
        case DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN:
            output = cv::Point2f(lastX - point.y, point.x);
            return;
        case DEVICE_ORIENTATION_LANDSCAPE_RIGHT:
            output = cv::Point2f(lastX - point.x, lastY - point.y);
            return;
        default:
            if (!isUpright(orientation)) {
                // This branch runs once per point, so the warning is limited to its first
                // occurrence.
                LOG_FIRST_N(WARNING, 1) << "Unknown device orientation";
            }
    }
}

void deorientPoint(cv::Point point, const cv::Size& size, DeviceOrientation orientation, cv::Point& output) {
    output = point;
    cv::Point2f result;
    deorientPoint(cv::Point2f(static_cast<float>(point.x), static_cast<float>(point.y)), size, orientation, result);
    // Integer inputs below 2^24 give whole float results, so the rounding only converts back to
    // int.
    output = cvRound(result);
}

cv::Point cvRound(cv::Point2f point) { return cv::Point(cvRound(point.x), cvRound(point.y)); }

cv::Rect rect2square(cv::Rect rect) {
    const int side = std::max(rect.width, rect.height);
    // For (5, 0, 10, 15) the side is 15 and x = 5 - 2.5 = 2.5, truncated to 2, giving (2, 0, 15,
    // 15).
    const int x = static_cast<int>(rect.x - (side - rect.width) * 0.5);
    const int y = static_cast<int>(rect.y - (side - rect.height) * 0.5);
    return cv::Rect(x, y, side, side);
}

cv::Rect scaleRect(cv::Rect rect, float factor) {
    // k is half the growth on each side: factor 2 on (10, 10, 20, 20) gives k 0.5, corner (0, 0)
    // and sides 40; factor 1 gives k 0 and leaves the rectangle unchanged.
    const double k = (static_cast<double>(factor) - 1.0) * 0.5;
    const int x = static_cast<int>(rect.x - rect.width * k);
    const int y = static_cast<int>(rect.y - rect.height * k);
    const int width = static_cast<int>(static_cast<float>(rect.width) * factor);
    const int height = static_cast<int>(static_cast<float>(rect.height) * factor);
    return cv::Rect(x, y, width, height);
}

bool areRectsIntersected(const cv::Rect& a, const cv::Rect& b) {
    // Intervals are half-open, so a.x + a.width equal to b.x means the rectangles only touch.
    if (a.x + a.width <= b.x) return false;
    if (a.x >= b.x + b.width) return false;
    if (a.y + a.height <= b.y) return false;
    if (a.y >= b.y + b.height) return false;
    return true;
}

void cvtColor2Grayscale(const cv::Mat& input, cv::Mat& output, bool copy) {
    switch (input.channels()) {
        case 3:
            cv::cvtColor(input, output, cv::COLOR_BGR2GRAY);
            return;
        case 4:
            cv::cvtColor(input, output, cv::COLOR_BGRA2GRAY);
            return;
        case 1:
            if (copy) {
                output = input.clone();
            } else {
                output = input;
            }
            return;
        default:
            LOG(FATAL) << "Unknown image format, number of channels: " << input.channels();
    }
}

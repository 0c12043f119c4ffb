/*
 * Tests the orientation helpers together with rectangle, rounding and greyscale helpers.
 * orientImage and deorientImage turn a stored image into the device's frame and back.
 * deorientPoint, orientRectangle and deorientRectangle map coordinates between the two frames, and
 * one loop checks them against where orientImage actually puts marked pixels. Small numbered grids
 * fix which orientation turns which way, and round trips over kAll check that each pair of
 * functions undoes the other. Tests that look for warnings lower glog's minimum level with
 * ShowWarnings and read stderr through captureStderr.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "test_support.h"
#include "utils/image_orientation.h"

namespace {

// A 2-high, 4-wide image whose pixels are 1..8 in reading order.
cv::Mat numbered() { return (cv::Mat_<uchar>(2, 4) << 1, 2, 3, 4, 5, 6, 7, 8); }

// Logging at WARNING level for the scope (the tests run with ERROR as the minimum).
struct ShowWarnings {
    // The level in force at construction is kept here so the destructor restores it however the
    // scope ends.
    int saved = FLAGS_minloglevel;
    ShowWarnings() { FLAGS_minloglevel = google::GLOG_WARNING; }
    ~ShowWarnings() { FLAGS_minloglevel = saved; }
};

// Every named orientation plus the cast value 9, so the round trips also run on a value outside
// the named list.
const DeviceOrientation kAll[] = {DEVICE_ORIENTATION_UNKNOWN,         DEVICE_ORIENTATION_PORTRAIT,
                                  DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, DEVICE_ORIENTATION_LANDSCAPE_LEFT,
                                  DEVICE_ORIENTATION_LANDSCAPE_RIGHT, DEVICE_ORIENTATION_FACE_UP,
                                  DEVICE_ORIENTATION_FACE_DOWN,       static_cast<DeviceOrientation>(9)};

}  // namespace

TEST(Orientation, ImagesTurnAsTheTableSays) {
    const cv::Mat input = numbered();
    cv::Mat out;
    orientImage(input, DEVICE_ORIENTATION_PORTRAIT, out);
    // Portrait turns the 2x4 grid a quarter turn clockwise: the first column read bottom-up, 5
    // then 1, becomes the top row.
    EXPECT_EQ(cv::norm(out, cv::Mat((cv::Mat_<uchar>(4, 2) << 5, 1, 6, 2, 7, 3, 8, 4)), cv::NORM_INF), 0);
    orientImage(input, DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, out);
    // Upside-down portrait turns the other way: the last column read top-down, 4 then 8, becomes
    // the top row.
    EXPECT_EQ(cv::norm(out, cv::Mat((cv::Mat_<uchar>(4, 2) << 4, 8, 3, 7, 2, 6, 1, 5)), cv::NORM_INF), 0);
    orientImage(input, DEVICE_ORIENTATION_LANDSCAPE_RIGHT, out);
    // Landscape right is a half turn, so the reading order is simply reversed.
    EXPECT_EQ(cv::norm(out, cv::Mat((cv::Mat_<uchar>(2, 4) << 8, 7, 6, 5, 4, 3, 2, 1)), cv::NORM_INF), 0);

    // A 3x5 three-channel float image checks non-square sizes and more than one channel. Turns
    // only move pixels, so the round trip must match exactly, with a largest difference of 0.
    cv::Mat colour(3, 5, CV_32FC3);
    cv::randu(colour, 0, 1);
    for (const DeviceOrientation o : kAll) {
        cv::Mat turned, back;
        orientImage(colour, o, turned);
        deorientImage(turned, o, back);
        EXPECT_EQ(cv::norm(back, colour, cv::NORM_INF), 0) << o;
    }
}

TEST(Orientation, UprightValuesShareAndUnknownOnesWarn) {
    ShowWarnings show;
    cv::Mat input = numbered();
    for (const DeviceOrientation o : {DEVICE_ORIENTATION_LANDSCAPE_LEFT, DEVICE_ORIENTATION_FACE_UP,
                                      DEVICE_ORIENTATION_FACE_DOWN, DEVICE_ORIENTATION_UNKNOWN}) {
        cv::Mat out;
        orientImage(input, o, out);
        // The value written after the call appears in out only if out shares input's buffer, so
        // these orientations return the input without copying it. Adding o gives each orientation
        // its own value.
        input.at<uchar>(0, 0) = static_cast<uchar>(100 + o);
        EXPECT_EQ(out.at<uchar>(0, 0), 100 + o);
    }
    cv::Mat out;
    // Value 7 must log the warning, while FACE_UP, a named upright value, must stay silent.
    std::string log = vantor_test::captureStderr([&] { orientImage(input, static_cast<DeviceOrientation>(7), out); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Unknown device orientation"));
    log = vantor_test::captureStderr([&] { orientImage(input, DEVICE_ORIENTATION_FACE_UP, out); });
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "Unknown device orientation"));
}

TEST(Orientation, PointsAndRectanglesMapBack) {
    const cv::Size size(640, 480);
    cv::Point2f p;
    deorientPoint(cv::Point2f(10, 20), size, DEVICE_ORIENTATION_PORTRAIT, p);
    // In the 640x480 frame, portrait maps the point (x, y) to (y, 479 - x): here (10, 20) becomes
    // (20, 469).
    EXPECT_EQ(p, cv::Point2f(20, 469));
    deorientPoint(cv::Point2f(10, 20), size, DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, p);
    // Upside-down portrait maps it to (639 - y, x), so (10, 20) becomes (619, 10).
    EXPECT_EQ(p, cv::Point2f(619, 10));
    deorientPoint(cv::Point2f(10, 20), size, DEVICE_ORIENTATION_LANDSCAPE_RIGHT, p);
    // Landscape right mirrors both axes: (639 - 10, 479 - 20).
    EXPECT_EQ(p, cv::Point2f(629, 459));
    deorientPoint(cv::Point2f(10.5f, 20), size, DEVICE_ORIENTATION_FACE_DOWN, p);
    // Face down leaves the point as it is, fractions included.
    EXPECT_EQ(p, cv::Point2f(10.5f, 20));
    cv::Point q;
    deorientPoint(cv::Point(10, 20), size, DEVICE_ORIENTATION_PORTRAIT, q);
    EXPECT_EQ(q, cv::Point(20, 469));

    cv::Rect r;
    deorientRectangle(cv::Rect(10, 20, 30, 40), size, DEVICE_ORIENTATION_PORTRAIT, r);
    // Rectangles use the edge rather than the last pixel: y = 480 - (10 + 30) = 440, and the width
    // and height swap.
    EXPECT_EQ(r, cv::Rect(20, 440, 40, 30));
    // r is both input and output here, so the call is expected to work in place.
    orientRectangle(r, size, DEVICE_ORIENTATION_PORTRAIT, r);
    EXPECT_EQ(r, cv::Rect(10, 20, 30, 40));

    // Every mapping agrees with where orientImage puts the pixels.
    cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
    // A small rectangle that is not square and not centred, so swapped sides or a wrong mirror
    // would show in the bounding box.
    const cv::Rect marked(100, 50, 7, 3);
    image(marked).setTo(255);
    for (const DeviceOrientation o : kAll) {
        cv::Mat turned;
        orientImage(image, o, turned);
        cv::Rect inTurned, back;
        orientRectangle(marked, size, o, inTurned);
        EXPECT_EQ(cv::boundingRect(turned), inTurned) << o;
        deorientRectangle(inTurned, size, o, back);
        EXPECT_EQ(back, marked) << o;
        cv::Point corner;
        deorientPoint(inTurned.tl(), size, o, corner);
        // Only containment is checked, because after a turn the turned rectangle's top-left comes
        // from a different corner of the marked one.
        EXPECT_TRUE(marked.contains(corner)) << o;
    }
}

TEST(Orientation, UnknownPointWarningIsLoggedOnce) {
    ShowWarnings show;
    cv::Point2f p;
    const std::string log = vantor_test::captureStderr([&] {
        // Three calls with an unknown orientation log at most one warning, and the point comes
        // back unchanged.
        for (int i = 0; i < 3; ++i) deorientPoint(cv::Point2f(1, 2), cv::Size(4, 4), DEVICE_ORIENTATION_UNKNOWN, p);
    });
    EXPECT_EQ(p, cv::Point2f(1, 2));
    size_t count = 0;
    for (size_t at = log.find("Unknown device orientation"); at != std::string::npos;
         at = log.find("Unknown device orientation", at + 1)) {
        ++count;
    }
    EXPECT_LE(count, 1u);  // once per process: another test may have used it up
}

TEST(Rectangles, SquareScaleIntersectAndRound) {
    // The shorter side grows to the longer one around the centre: the offset is (10 - 4) / 2 = 3,
    // so x goes from 10 to 7.
    EXPECT_EQ(rect2square(cv::Rect(10, 10, 4, 10)), cv::Rect(7, 10, 10, 10));
    // The result is not clamped: (10 - 5) / 2 = 2.5 moves x to -2.
    EXPECT_EQ(rect2square(cv::Rect(0, 0, 5, 10)), cv::Rect(-2, 0, 10, 10));
    EXPECT_EQ(rect2square(cv::Rect(3, 4, 9, 9)), cv::Rect(3, 4, 9, 9));
    EXPECT_EQ(rect2square(cv::Rect(0, 10, 12, 4)), cv::Rect(0, 6, 12, 12));
    // Scaling by 1.5 keeps the centre: the width becomes 75 and x becomes 100 - 12.5, which comes
    // out as 87.
    EXPECT_EQ(scaleRect(cv::Rect(100, 100, 50, 40), 1.5f), cv::Rect(87, 90, 75, 60));
    EXPECT_EQ(scaleRect(cv::Rect(100, 100, 50, 40), 1.1f), cv::Rect(97, 97, 55, 44));
    EXPECT_EQ(scaleRect(cv::Rect(100, 100, 50, 40), 0.5f), cv::Rect(112, 110, 25, 20));
    // Rectangles that only share an edge do not intersect, while an overlap of one pixel or full
    // containment does.
    EXPECT_FALSE(areRectsIntersected(cv::Rect(0, 0, 10, 10), cv::Rect(10, 0, 10, 10)));
    EXPECT_FALSE(areRectsIntersected(cv::Rect(0, 10, 10, 10), cv::Rect(0, 0, 10, 10)));
    EXPECT_TRUE(areRectsIntersected(cv::Rect(0, 0, 10, 10), cv::Rect(9, 9, 10, 10)));
    EXPECT_TRUE(areRectsIntersected(cv::Rect(0, 0, 10, 10), cv::Rect(2, 2, 3, 3)));
    // Halves round to the even neighbour: 2.5 gives 2 and -1.5 gives -2.
    EXPECT_EQ(cvRound(cv::Point2f(2.5f, -1.5f)), cv::Point(2, -2));
    EXPECT_EQ(cvRound(cv::Point2f(0.49f, 3.5f)), cv::Point(0, 4));
}

TEST(Grayscale, ConvertsCopiesOrShares) {
    cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(0, 0, 255));
    cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(0, 0, 255, 9));
    cv::Mat grey;
    cvtColor2Grayscale(bgr, grey, false);
    EXPECT_EQ(grey.type(), CV_8UC1);
    // Pure red in BGR order weighs 0.299 * 255 = 76.2, and the alpha channel of BGRA makes no
    // difference.
    EXPECT_EQ(grey.at<uchar>(0, 0), 76);  // 0.299 * 255
    cvtColor2Grayscale(bgra, grey, false);
    EXPECT_EQ(grey.at<uchar>(1, 1), 76);

    cv::Mat single(2, 2, CV_8UC1, cv::Scalar(5));
    cv::Mat shared, copied;
    cvtColor2Grayscale(single, shared, false);
    cvtColor2Grayscale(single, copied, true);
    // A single-channel input is shared unless a copy is asked for.
    EXPECT_EQ(shared.data, single.data);
    EXPECT_NE(copied.data, single.data);
    EXPECT_EQ(copied.at<uchar>(1, 0), 5);

    cv::Mat kept(1, 1, CV_8UC1, cv::Scalar(42));
    const cv::Mat two(2, 2, CV_8UC2);
    // Two channels fail the check, and the output keeps its earlier content.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { cvtColor2Grayscale(two, kept, true); },
                                            "Unknown image format, number of channels: 2"));
    EXPECT_EQ(kept.at<uchar>(0, 0), 42);
}

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "attributes/face_detector.h"
#include "compute/task_pool.h"

namespace {

using vantor::FaceDetector;

cv::Mat portrait() {
    cv::Mat photo = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty()) << VANTOR_SAMPLE_PORTRAIT;
    return photo;
}

float iou(const cv::Rect& a, const cv::Rect& b) {
    const float inter = static_cast<float>((a & b).area());
    return inter / (a.area() + b.area() - inter);
}

// The face of the sample portrait, marked by hand: forehead to chin, ear to ear.
const cv::Rect kHandMarkedFace(180, 85, 85, 85);

TEST(FaceDetector, FindsTheFaceOfThePortrait) {
    const cv::Mat photo = portrait();
    FaceDetector detector;
    cv::Rect face;
    float confidence = 0;
    ASSERT_TRUE(detector.detectConfidentFace(photo, face, &confidence, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
    EXPECT_GT(iou(face, kHandMarkedFace), 0.7f) << face;
    EXPECT_GT(confidence, 0.0f);

    // The grey and the four-channel photo give the same face.
    cv::Mat grey, bgra;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
    for (const cv::Mat& image : {grey, bgra}) {
        cv::Rect other;
        ASSERT_TRUE(detector.detectConfidentFace(image, other, nullptr, DEVICE_ORIENTATION_UNKNOWN));
        EXPECT_GT(iou(other, face), 0.8f) << other;
    }
}

// The photo turned by a right angle and searched with the orientation that turns it
// upright gives the upright face, mapped into the turned photo's pixels.
TEST(FaceDetector, FindsTheFaceInTurnedPhotos) {
    const cv::Mat photo = portrait();
    FaceDetector detector;
    cv::Rect upright;
    float uprightConfidence = 0;
    ASSERT_TRUE(detector.detectConfidentFace(photo, upright, &uprightConfidence, DEVICE_ORIENTATION_FACE_UP));
    const int W = photo.cols, H = photo.rows;
    const cv::Rect& u = upright;
    struct Case {
        cv::RotateFlags turn;
        DeviceOrientation orientation;
        cv::Rect expected;
    };
    const Case cases[] = {
        {cv::ROTATE_90_COUNTERCLOCKWISE, DEVICE_ORIENTATION_PORTRAIT, {u.y, W - u.x - u.width, u.height, u.width}},
        {cv::ROTATE_90_CLOCKWISE, DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, {H - u.y - u.height, u.x, u.height, u.width}},
        {cv::ROTATE_180, DEVICE_ORIENTATION_LANDSCAPE_RIGHT, {W - u.x - u.width, H - u.y - u.height, u.width, u.height}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        cv::Mat turned;
        cv::rotate(photo, turned, c.turn);
        cv::Rect face;
        float confidence = 0;
        ASSERT_TRUE(detector.detectConfidentFace(turned, face, &confidence, c.orientation));
        EXPECT_EQ(face, c.expected);
        EXPECT_FLOAT_EQ(confidence, uprightConfidence);
        // Searched upright, the turned photo shows no face where the face is.
        cv::Rect sideways;
        if (detector.detectConfidentFace(turned, sideways, nullptr, DEVICE_ORIENTATION_FACE_UP)) {
            EXPECT_LT(iou(sideways, c.expected), 0.3f) << sideways;
        }
    }
}

TEST(FaceDetector, NoFaceOnBlankOrNoise) {
    FaceDetector detector;
    cv::Mat noise(480, 640, CV_8UC3);
    cv::theRNG().state = 12345;
    cv::randu(noise, 0, 256);
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const cv::Mat& image : {blank, noise}) {
        cv::Rect face(1, 2, 3, 4);
        float confidence = 7;
        EXPECT_FALSE(detector.detectConfidentFace(image, face, &confidence, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
        EXPECT_EQ(face, cv::Rect(0, 0, 0, 0));
        EXPECT_FALSE(detector.detectCentralFace(image, face, nullptr, DEVICE_ORIENTATION_PORTRAIT));
        EXPECT_EQ(face, cv::Rect(0, 0, 0, 0));
    }
}

// Inside a pool task the detector scans every level in that one task; the result is
// the same as with the levels spread over the pool.
TEST(FaceDetector, SameFacesInsideAPoolTask) {
    const cv::Mat photo = portrait();
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    FaceDetector detector;
    vantor::fvec<vantor::rect_detection> spread;
    detector.detect(grey, spread, DEVICE_ORIENTATION_LANDSCAPE_LEFT, nullptr, true);
    ASSERT_GT(spread.size, 0u);

    struct Job {
        FaceDetector* detector;
        cv::Mat* image;
        vantor::fvec<vantor::rect_detection> results[2];
    } job{&detector, &grey, {}};
    const int openCVThreads = cv::getNumThreads();
    do_parallel(
        [](void* arg) {
            Job* j = static_cast<Job*>(arg);
            const int id = get_task_id();
            if (id < 0 || id > 1) return;
            j->detector->detect(*j->image, j->results[id], DEVICE_ORIENTATION_LANDSCAPE_LEFT, nullptr, true);
        },
        &job, 2, 0);
    // The detections side by side share OpenCV's process-wide thread count: the last one
    // to finish puts back the count from before, not the 1 another one had set.
    EXPECT_EQ(cv::getNumThreads(), openCVThreads);
    for (const auto& inner : job.results) {
        ASSERT_EQ(inner.size, spread.size);
        for (uint64_t i = 0; i < spread.size; ++i) {
            EXPECT_EQ(inner[i].rect, spread[i].rect);
            EXPECT_EQ(inner[i].score, spread[i].score);
        }
    }
}

TEST(FaceDetector, CentralFaceIndex) {
    FaceDetector detector;
    const cv::Size size(640, 480);
    struct Case {
        std::vector<cv::Rect> faces;
        int index;
    };
    const Case cases[] = {
        {{{270, 190, 100, 100}, {50, 50, 100, 100}}, 0},  // centred at (320, 240) and (100, 100)
        {{{50, 50, 100, 100}, {270, 190, 100, 100}}, 1},
        {{{0, 0, 40, 40}, {600, 440, 40, 40}}, 0},  // equally far: the first
        {{}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(detector.findCentralFaceIndex(size, c.faces), c.index);
}

TEST(FaceDetector, TrackFaceFollowsThePreviousBox) {
    const cv::Mat photo = portrait();
    FaceDetector detector;
    cv::Rect face;
    ASSERT_TRUE(detector.detectConfidentFace(photo, face, nullptr, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
    cv::Rect tracked;
    float score = 0;
    EXPECT_TRUE(detector.trackFace(photo, face + cv::Point(10, 5), tracked, &score, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
    EXPECT_EQ(tracked, face);
    EXPECT_GT(score, 0.0f);
    EXPECT_FALSE(detector.trackFace(photo, cv::Rect(0, 400, 60, 60), tracked, &score, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
    EXPECT_EQ(tracked, cv::Rect(0, 0, 0, 0));
}

TEST(FaceDetector, ChinSide) {
    struct Case {
        DeviceOrientation orientation;
        int x1, y1, x2, y2;
    };
    const Case cases[] = {
        {DEVICE_ORIENTATION_PORTRAIT, 40, 20, 40, 60},
        {DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, 10, 20, 10, 60},
        {DEVICE_ORIENTATION_LANDSCAPE_LEFT, 10, 60, 40, 60},
        {DEVICE_ORIENTATION_UNKNOWN, 10, 60, 40, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
        vantor::findChinSideOfFaceRect(cv::Rect(10, 20, 30, 40), x1, y1, x2, y2, c.orientation);
        EXPECT_EQ(cv::Vec4i(x1, y1, x2, y2), cv::Vec4i(c.x1, c.y1, c.x2, c.y2));
    }
}

// A face that disappears is reported as its last box for three frames; on the fourth
// the finder gives up and pauses: the next six frames return false without running
// the detector (released here, so a detection would throw), the seventh detects again.
TEST(ScannedFaceFinder, HoldsALostFaceThenPauses) {
    const cv::Mat photo = portrait();
    const cv::Mat blank(photo.size(), photo.type(), cv::Scalar(90, 90, 90));
    vantor::ScannedFaceFinder finder;
    cv::Rect first, again, held;
    ASSERT_TRUE(finder.findScannedFace(photo, first, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
    EXPECT_GT(iou(first, kHandMarkedFace), 0.7f) << first;
    // The next frame scans only near the face and finds it again.
    ASSERT_TRUE(finder.findScannedFace(photo, again, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
    EXPECT_EQ(again, first);

    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        held = cv::Rect();
        EXPECT_TRUE(finder.findScannedFace(blank, held, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
        EXPECT_EQ(held, first);
    }
    EXPECT_FALSE(finder.findScannedFace(blank, held, DEVICE_ORIENTATION_LANDSCAPE_LEFT));

    finder.release();
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        bool found = true;
        EXPECT_NO_THROW(found = finder.findScannedFace(blank, held, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
        EXPECT_FALSE(found);
    }
    EXPECT_ANY_THROW(finder.findScannedFace(blank, held, DEVICE_ORIENTATION_LANDSCAPE_LEFT));
}

}  // namespace

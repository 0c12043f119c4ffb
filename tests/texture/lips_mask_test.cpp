#include "texture/lips_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/conversions.h"
#include "mesh/mesh.h"
#include "test_support.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 68 landmarks whose mouth (48..67) is an ellipse pair around `centre`: the outer lips
// with radii (a, b), the opening with radii (a * 0.6, b * 0.25). The others are unused.
std::vector<cv::Point2f> mouthLandmarks(cv::Point2f centre, float a, float b) {
    std::vector<cv::Point2f> landmarks(68, cv::Point2f(0.f, 0.f));
    for (int i = 0; i < 12; ++i) {
        const double t = 2 * CV_PI * i / 12;
        landmarks[48 + i] = centre + cv::Point2f(a * static_cast<float>(std::cos(t)), b * static_cast<float>(std::sin(t)));
    }
    for (int i = 0; i < 8; ++i) {
        const double t = 2 * CV_PI * i / 8;
        landmarks[60 + i] =
            centre + cv::Point2f(0.6f * a * static_cast<float>(std::cos(t)), 0.25f * b * static_cast<float>(std::sin(t)));
    }
    return landmarks;
}

// A textured square of side 0.2 in the plane z = 0, seen face-on by the frontal camera
// (at depth 0.4). Its 64 by 64 texture is flat (30, 40, 200); texel (u, v) lies at
// x = u / 320 - 0.1, y = 0.1 - v / 320.
vantor::Mesh facePlane() {
    vantor::Mesh mesh("");
    mesh.vertices = {{-0.1f, 0.1f, 0.f}, {0.1f, 0.1f, 0.f}, {0.1f, -0.1f, 0.f}, {-0.1f, -0.1f, 0.f}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    mesh.parametrization.uvMapping = {{{0, 0}, {64, 0}, {64, 64}}, {{0, 0}, {64, 64}, {0, 64}}};
    mesh.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar(30, 40, 200));
    return mesh;
}

// Detectors for the computer: no face found, and a mouth drawn around the world point
// (0, -0.03) with radii 0.04 by 0.015 (texels (32, 41.6), radii 12.8 by 4.8), projected
// into the rendering. The box handed to the landmark finder is kept.
struct InjectedDetectors {
    cv::Rect box;
    vantor::LipsInfoComputer* computer = nullptr;
    cv::Point2f mouthOffset{0.f, 0.f};  // moves the mouth in rendering pixels

    vantor::LipsLandmarkDetectors make() {
        vantor::LipsLandmarkDetectors detectors;
        detectors.detectFace = [](const cv::Mat&, cv::Rect&) { return false; };
        detectors.findLandmarks = [this](const cv::Mat&, const cv::Rect& face, std::vector<cv::Point2f>& landmarks) {
            box = face;
            const cv::Point2f centre = computer->camera.projectPoints(cv::Point3f(0.f, -0.03f, 0.f), computer->pose);
            const cv::Point2f edge = computer->camera.projectPoints(cv::Point3f(0.04f, -0.045f, 0.f), computer->pose);
            const cv::Point2f origin(static_cast<float>(computer->renderedRect.x), static_cast<float>(computer->renderedRect.y));
            landmarks = mouthLandmarks(centre - origin + mouthOffset, edge.x - centre.x, edge.y - centre.y);
        };
        return detectors;
    }
};

}  // namespace

TEST(LipsInfoComputer, FrontalCameraAndPose) {
    const vantor::LipsInfoComputer computer;
    EXPECT_EQ(computer.camera.imageSize, cv::Size(300, 400));
    double fx, fy, cx, cy;
    computer.camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    EXPECT_EQ(fx, static_cast<double>(fov2focal(45.f, 400)));
    EXPECT_NEAR(fx, 481.63562, 1e-4);
    EXPECT_EQ(fy, fx);
    EXPECT_EQ(cx, 150.0);
    EXPECT_EQ(cy, 200.0);
    // A point of the plane z = 0 is seen upright at depth 0.4: y up in the world is up
    // in the image.
    const cv::Point2f above = computer.camera.projectPoints(cv::Point3f(0.f, 0.1f, 0.f), computer.pose);
    EXPECT_NEAR(above.x, 150.f, 1e-3);
    EXPECT_NEAR(above.y, 200.f - 481.63562f * 0.25f, 1e-2);
}

// The whole road on a synthetic rendering: the lips region of the texture is 255 in its
// middle, falls off at its border and is 0 far from it, on texels the template does not
// allow (170) and outside the template's lips area.
TEST(LipsInfoComputer, LipsMaskFromARenderingWithInjectedLandmarks) {
    const vantor::Mesh mesh = facePlane();
    cv::Mat templateMask(64, 64, CV_8UC1, cv::Scalar(255));
    templateMask(cv::Rect(0, 0, 64, 8)).setTo(0);
    templateMask(cv::Rect(0, 8, 64, 4)).setTo(85);
    templateMask(cv::Rect(40, 36, 6, 12)).setTo(170);

    InjectedDetectors injected;
    vantor::LipsInfoComputer computer(injected.make());
    injected.computer = &computer;
    computer.precompute(mesh);
    // No face: the landmarks are looked for in the centred square of the rendering.
    const int side = std::min(computer.render.rows, computer.render.cols);
    EXPECT_EQ(injected.box, cv::Rect((computer.render.cols - side) / 2, (computer.render.rows - side) / 2, side, side));
    EXPECT_EQ(computer.landmarks.size(), 68u);

    computer.compute(mesh, templateMask);
    const cv::Mat& mask = computer.lipsMask;
    ASSERT_EQ(mask.size(), cv::Size(64, 64));
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_GE(mask.at<uchar>(41, 26), 200);                                 // inside the lips
    EXPECT_GT(mask.at<uchar>(41, 26), mask.at<uchar>(45, 26));             // falling off towards the border
    EXPECT_EQ(mask.at<uchar>(41, 10), 0);                                  // outside the lips
    EXPECT_EQ(mask.at<uchar>(20, 32), 0);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(40, 36, 6, 12))), 0);         // template 170
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, 64, 12))), 0);          // template 0 and 85
    EXPECT_EQ(cv::countNonZero(mask.colRange(0, 5)), 0);                   // outside the fill box
    EXPECT_NEAR(computer.lipsColor[0], 30, 1);
    EXPECT_NEAR(computer.lipsColor[2], 200, 1);
    EXPECT_TRUE(computer.render.empty());  // released
    EXPECT_TRUE(computer.landmarks.empty());
}

TEST(LipsInfoComputer, EmptyResultsAndFailures) {
    const vantor::Mesh mesh = facePlane();
    {
        SCOPED_TRACE("template of 0 and 85 only");
        cv::Mat templateMask(64, 64, CV_8UC1, cv::Scalar(85));
        templateMask.rowRange(0, 32).setTo(0);
        InjectedDetectors injected;
        vantor::LipsInfoComputer computer(injected.make());
        injected.computer = &computer;
        computer.precompute(mesh);
        computer.compute(mesh, templateMask);
        EXPECT_EQ(computer.lipsMask.size(), cv::Size(64, 64));
        EXPECT_EQ(cv::countNonZero(computer.lipsMask), 0);
    }
    {
        SCOPED_TRACE("mouth beside the rendering");
        InjectedDetectors injected;
        injected.mouthOffset = cv::Point2f(-500.f, 0.f);
        vantor::LipsInfoComputer computer(injected.make());
        injected.computer = &computer;
        computer.precompute(mesh);
        computer.compute(mesh, cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)));
        EXPECT_EQ(computer.lipsMask.size(), cv::Size(64, 64));
        EXPECT_EQ(cv::countNonZero(computer.lipsMask), 0);
    }
    // A failure in either step reaches the caller, who decides what the avatar does
    // without the mask; no partial mask is left behind.
    {
        SCOPED_TRACE("a face box of zero area fails its check");
        vantor::LipsLandmarkDetectors detectors;
        detectors.detectFace = [](const cv::Mat&, cv::Rect& face) {
            face = cv::Rect(3, 3, 0, 0);
            return true;
        };
        bool called = false;
        detectors.findLandmarks = [&](const cv::Mat&, const cv::Rect&, std::vector<cv::Point2f>&) { called = true; };
        vantor::LipsInfoComputer computer(detectors);
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { computer.precompute(mesh); }, "detectedFace.area() > 0"));
        EXPECT_FALSE(called);
    }
    {
        SCOPED_TRACE("a throwing landmark finder");
        vantor::LipsLandmarkDetectors detectors;
        detectors.detectFace = [](const cv::Mat&, cv::Rect&) { return false; };
        detectors.findLandmarks = [](const cv::Mat&, const cv::Rect&, std::vector<cv::Point2f>&) {
            throw std::runtime_error("no network");
        };
        vantor::LipsInfoComputer computer(detectors);
        EXPECT_THROW(computer.precompute(mesh), std::runtime_error);
    }
    {
        SCOPED_TRACE("fewer than 68 landmarks, after an earlier mask");
        InjectedDetectors injected;
        vantor::LipsInfoComputer computer(injected.make());
        injected.computer = &computer;
        computer.precompute(mesh);
        computer.compute(mesh, cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)));
        ASSERT_FALSE(computer.lipsMask.empty());
        computer.landmarks.assign(20, cv::Point2f(5.f, 5.f));
        bool threw = false;
        vantor_test::captureStderr([&] {
            try {
                computer.compute(mesh, cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)));
            } catch (const std::exception&) {
                threw = true;
            }
        });
        EXPECT_TRUE(threw);
        EXPECT_TRUE(computer.lipsMask.empty());
    }
}

// computeLipsMask on its own: texel (x, y) projects to rendering pixel (4x + 0.5,
// 4y + 0.5) of a 100 by 100 rendering with the mouth around (50, 50). A texel with an
// unknown projection inside the box is filled from its neighbours; the mouth opening
// counts for the weights but not for the colour.
TEST(ComputeLipsMask, WeightsFillAndColour) {
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(10, 10, 10));
    const std::vector<cv::Point2f> landmarks = mouthLandmarks(cv::Point2f(50.f, 50.f), 30.f, 16.f);
    cv::Mat drawn = cv::Mat::zeros(image.size(), CV_8UC1);
    vantor::fillLipsMask(drawn, landmarks);
    image.setTo(cv::Scalar(0, 0, 250), drawn == 255);
    image.setTo(cv::Scalar(255, 255, 255), drawn == 127);  // the opening: excluded from the colour
    EXPECT_EQ(drawn.at<uchar>(50, 50), 127);
    EXPECT_EQ(drawn.at<uchar>(38, 50), 255);
    EXPECT_EQ(drawn.at<uchar>(10, 10), 0);

    const cv::Size textureSize(25, 25);
    std::vector<int> indices(25 * 25);
    std::vector<cv::Point2f> projections(25 * 25);
    for (int i = 0; i < 25 * 25; ++i) {
        indices[i] = i;
        projections[i] = cv::Point2f(4.f * (i % 25) + 0.5f, 4.f * (i / 25) + 0.5f);
    }
    projections[12 + 25 * 10] = cv::Point2f(kNaN, kNaN);  // texel (12, 10), inside the lips
    indices[0] = -1;                                    // a texel that takes no part
    cv::Mat mask;
    cv::Scalar colour;
    vantor::computeLipsMask(image, landmarks, textureSize, projections, indices, mask, colour);
    EXPECT_EQ(colour, cv::Scalar(0, 0, 250, 0));
    ASSERT_EQ(mask.size(), textureSize);
    EXPECT_GE(mask.at<uchar>(12, 12), 200);   // deep inside (the opening counts as inside)
    EXPECT_GT(mask.at<uchar>(10, 12), 100);   // filled from its neighbours
    EXPECT_EQ(mask.at<uchar>(0, 0), 0);
    EXPECT_EQ(cv::countNonZero(mask.rowRange(0, 2)), 0);  // outside the box plus margin
    EXPECT_EQ(cv::countNonZero(mask.rowRange(23, 25)), 0);
}

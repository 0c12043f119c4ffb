/*
 * Tests vantor::computeSimplificationWeights, which multiplies the weight of a vertex that
 * projects into a detected face rectangle of some view by a factor and leaves hidden or outside
 * vertices unchanged. Scene builds a dense sheet plus three probe vertices, camera200 projects
 * them, params fixes every option except image width, gain and cap, and face builds detections.
 * The cases expect the factor to equal gain times the summed scores of the views, clamped between
 * 1 and maxFactor. A second test checks that mismatched input sizes fail with the expected check
 * messages.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"
#include "meshtools/simplification_weights.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

namespace {

// 200 x 100 pixels, focal length 100, principal point (100, 50).
PinholeCamera camera200() {
    // fx = fy = 100 and principal point (100, 50), so a point (x, y, z) lands at (100 + 100x/z, 50
    // + 100y/z).
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 100, 0, 100, 0, 100, 50, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(200, 100));
}

// A dense sheet of vertices at z = 2 (one per full-size pixel around the centre), then
// the probes: 0 a vertex at the centre, 1 a vertex hidden behind the sheet, 2 one at the
// right of the image, outside every rectangle below.
struct Scene {
    std::vector<cv::Point3f> vertices;
    size_t centre, hidden, outside;
};

Scene scene() {
    Scene s;
    // 41 x 41 points spaced 0.02 at z = 2 project one pixel apart (0.02 * 100 / 2), covering
    // pixels 80 to 120 across and 30 to 70 down.
    for (int y = -20; y <= 20; ++y)
        for (int x = -20; x <= 20; ++x) s.vertices.emplace_back(x * 0.02f, y * 0.02f, 2.f);
    s.centre = s.vertices.size();
    // Projects to about (100.05, 50.05), inside the middle rectangle.
    s.vertices.emplace_back(0.001f, 0.001f, 2.f);
    s.hidden = s.vertices.size();
    // Projects to about (100.5, 50.5) at depth 3, behind sheet points at depth 2; the gap of 1 is
    // far beyond depthTolerance 0.1, so it is expected to stay unweighted.
    s.vertices.emplace_back(0.0151f, 0.0151f, 3.f);
    s.outside = s.vertices.size();
    // Projects to x = 100 + 100 * 1.5 / 2 = 175, right of every rectangle used here.
    s.vertices.emplace_back(1.5f, 0.f, 2.f);
    return s;
}

vantor::ComputeSimplificationWeightsParams params(int width, float gain, float maxFactor) {
    vantor::ComputeSimplificationWeightsParams p;
    p.imageWidth = width;
    p.erosionSize = 3;
    p.depthTolerance = 0.1f;
    p.confidenceGain = gain;
    p.maxFactor = maxFactor;
    return p;
}

vantor::DetectedFace face(cv::Rect rect, float score) {
    vantor::DetectedFace f;
    f.rect = rect;
    f.score = score;
    return f;
}

}  // namespace

TEST(ComputeSimplificationWeights, CreditsVisibleVerticesInFaceRectangles) {
    const Scene s = scene();
    const PinholeCamera camera = camera200();
    const std::vector<Pose> poses = {Pose(PoseRT()), Pose(PoseRT())};
    struct Case {
        const char* name;
        int imageWidth;
        std::vector<std::vector<vantor::DetectedFace>> faces;
        float gain, maxFactor;
        float centreFactor;
    };
    // Spans x 80 to 119 and y 30 to 69, containing the centre probe's pixel.
    const cv::Rect middle(80, 30, 40, 40);
    // Worked factors: 0.9 * 2 = 1.8; two views 2 * 1.8 = 3.6; 0.9 * 10 * 2 = 18 capped to 5; 0.1 *
    // 2 = 0.2 raised to 1; a second overlapping rectangle adds nothing; a rectangle at x 250 lies
    // past the 200-pixel image and gives 1.
    const Case cases[] = {
        {"one view", 200, {{face(middle, 0.9f)}, {}}, 2.f, 5.f, 1.8f},
        {"two views add up", 200, {{face(middle, 0.9f)}, {face(middle, 0.9f)}}, 2.f, 5.f, 3.6f},
        {"capped at maxFactor", 200, {{face(middle, 0.9f)}, {face(middle, 0.9f)}}, 10.f, 5.f, 5.f},
        {"never below 1", 200, {{face(middle, 0.1f)}, {}}, 2.f, 5.f, 1.f},
        {"first overlapping rectangle counts", 200, {{face(middle, 0.9f), face(middle, 0.2f)}, {}}, 2.f, 5.f, 1.8f},
        {"rectangles scaled with the camera", 100, {{face(middle, 0.9f)}, {}}, 2.f, 5.f, 1.8f},
        {"rectangle cut to nothing", 200, {{face(cv::Rect(250, 30, 40, 40), 0.9f)}, {}}, 2.f, 5.f, 1.f},
    };
    for (const Case& c : cases) {
        // Starting weights of 2 make a multiplied weight distinguishable from an untouched one:
        // the expected centre weight is 2 times the factor.
        std::vector<float> weights(s.vertices.size(), 2.f);
        const std::string log = meshtools_test::captureVerbose([&] {
            vantor::computeSimplificationWeights(s.vertices, camera, poses, c.faces, weights,
                                                 params(c.imageWidth, c.gain, c.maxFactor));
        });
        // A float comparison for the product; the hidden and outside weights are compared exactly
        // because they must not be written.
        EXPECT_FLOAT_EQ(weights[s.centre], 2.f * c.centreFactor) << c.name;
        EXPECT_EQ(weights[s.hidden], 2.f) << c.name;
        EXPECT_EQ(weights[s.outside], 2.f) << c.name;
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Computing simplification weights...")) << log;
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "done.")) << log;
    }
}

TEST(ComputeSimplificationWeights, SizesAreChecked) {
    const Scene s = scene();
    const std::vector<Pose> poses = {Pose(PoseRT())};
    std::vector<float> weights(3, 1.f);
    // Three weights against 41 * 41 + 3 = 1684 vertices.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSimplificationWeights(s.vertices, camera200(), poses, {{}}, weights, params(200, 1, 1)); },
        "Check failed: vertices.size() == verticesWeights.size()"));
    weights.assign(s.vertices.size(), 1.f);
    // One pose but an empty detection list, so the check message reports 1 vs. 0.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSimplificationWeights(s.vertices, camera200(), poses, {}, weights, params(200, 1, 1)); },
        "Check failed: poses.size() == allDetectedFaces.size() (1 vs. 0)"));
}

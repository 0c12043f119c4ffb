#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fitting/closest_point_finder.h"
#include "fitting/nicp.h"
#include "fitting_fixtures.h"
#include "test_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A head-sized problem: a sphere of radius 0.1 fitted onto an ellipsoid, the twelve
// icosahedron corners serving as landmarks.
const cv::Point3f kAxes(0.12f, 0.09f, 0.105f);

struct FitProblem {
    fitting_test::TriangleMesh templateMesh, target;
    std::vector<std::pair<cv::Point3f, cv::Point3f>> landmarks;
};

FitProblem ellipsoidProblem(int templateLevels) {
    FitProblem p;
    p.templateMesh = fitting_test::icosphere(templateLevels, 0.1f);
    const fitting_test::TriangleMesh unit = fitting_test::icosphere(4);
    p.target = {fitting_test::scaled(unit.vertices, kAxes), unit.faces};
    for (size_t i = 0; i < 12; ++i) {
        const cv::Point3f& t = p.templateMesh.vertices[i];
        p.landmarks.emplace_back(t, cv::Point3f(t.x * kAxes.x, t.y * kAxes.y, t.z * kAxes.z) * 10.0f);
    }
    return p;
}

double largestEllipsoidDistance(const std::vector<cv::Point3f>& points) {
    double worst = 0;
    for (const cv::Point3f& p : points) worst = std::max(worst, fitting_test::ellipsoidDistance(p, kAxes));
    return worst;
}

}  // namespace

TEST(Nicp, IcosphereLandsOnAnEllipsoid) {
    const FitProblem p = ellipsoidProblem(3);
    // A few vertices are never matched and follow their neighbours.
    std::vector<float> weights(p.templateMesh.vertices.size(), 1.0f);
    for (size_t i = 300; i < 306; ++i) weights[i] = i % 2 ? 0.0f : -1.0f;
    std::vector<cv::Point3f> fitted;
    transformTemplateToTargetFast(p.templateMesh.vertices, weights, p.templateMesh.faces, p.landmarks,
                                  p.target.vertices, p.target.faces, fitted, 30, 0.1f, false);
    ASSERT_EQ(fitted.size(), p.templateMesh.vertices.size());
    // The sphere starts up to 2 cm off the ellipsoid and ends within 0.5 mm of it.
    EXPECT_GT(largestEllipsoidDistance(p.templateMesh.vertices), 0.015);
    EXPECT_LT(largestEllipsoidDistance(fitted), 0.0005);
    // Landmark vertices end on their targets.
    for (size_t i = 0; i < 12; ++i) EXPECT_LT(cv::norm(fitted[i] - p.landmarks[i].second), 0.002) << i;
}

TEST(Nicp, ZeroIterationsIsOneLandmarkSolve) {
    // All landmarks move by one vector: the single solve translates the whole template.
    const FitProblem p = ellipsoidProblem(2);
    std::vector<std::pair<cv::Point3f, cv::Point3f>> landmarks;
    const cv::Point3f shift(0.03f, -0.01f, 0.02f);
    for (const auto& pair : p.landmarks) landmarks.emplace_back(pair.first, pair.first + shift);
    std::vector<float> weights(p.templateMesh.vertices.size(), 1.0f);
    weights[20] = 0.0f;  // a never-matched vertex changes nothing here
    std::vector<cv::Point3f> fitted = {{1, 2, 3}};
    transformTemplateToTargetFast(p.templateMesh.vertices, weights, p.templateMesh.faces, landmarks, p.target.vertices,
                                  p.target.faces, fitted, 0, 0.1f, false);
    ASSERT_EQ(fitted.size(), p.templateMesh.vertices.size());
    for (size_t i = 0; i < fitted.size(); ++i) EXPECT_LT(cv::norm(fitted[i] - p.templateMesh.vertices[i] - shift), 1e-5) << i;
}

TEST(Nicp, EveryLandmarkWithinReachActs) {
    // One loose template vertex at the origin: two landmarks at its position pull with
    // equal weight (their displacements average), one 0.02 away is out of reach.
    const std::vector<cv::Point3f> templateVertices = {{0, 0, 0}};
    const std::vector<std::pair<cv::Point3f, cv::Point3f>> landmarks = {
        {{0, 0, 0}, {0.01f, 0, 0}}, {{0, 0, 0}, {0, 0.02f, 0}}, {{0.02f, 0, 0}, {1, 1, 1}}};
    const std::vector<cv::Point3f> target = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    std::vector<cv::Point3f> fitted;
    transformTemplateToTargetFast(templateVertices, {1.0f}, {}, landmarks, target, {{0, 1, 2}}, fitted, 0, 0.1f, false);
    ASSERT_EQ(fitted.size(), 1u);
    EXPECT_LT(cv::norm(fitted[0] - cv::Point3f(0.005f, 0.01f, 0)), 1e-7);
}

TEST(Nicp, MatchingWeights) {
    // Target: one triangle of the plane z = 0 facing +z.
    const std::vector<cv::Point3f> targetVertices = {{-1, -1, 0}, {1, -1, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> targetFaces = {{0, 1, 2}};
    const ClosestPointFinder finder(targetVertices, targetFaces);
    const std::vector<cv::Point3f> targetNormals = {{0, 0, 1}};
    struct Case {
        const char* what;
        float preset, height;
        cv::Point3f normal;
        float expectedWeight;
        bool written;
    };
    const Case cases[] = {
        {"preset 0: skipped", 0.0f, 0.02f, {0, 0, 1}, -7.0f, false},
        {"preset -1: skipped", -1.0f, 0.02f, {0, 0, 1}, -7.0f, false},
        {"facing the same way", 1.0f, 0.02f, {0, 0, 1}, 10000.0f * 0.8f, true},
        {"tilted normal and preset 2", 2.0f, 0.02f, {0, 0.6f, 0.8f}, 0.8f * 10000.0f * 0.8f * 2.0f, true},
        {"facing away: weight 0", 1.0f, 0.02f, {0, 0, -1}, 0.0f, true},
        {"beyond the threshold: weight 0", 1.0f, 0.2f, {0, 0, 1}, 0.0f, true},
        {"undefined normal: weight 0", 1.0f, 0.02f, {kNaN, kNaN, kNaN}, 0.0f, true},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<float> presets, weights(n, -7.0f);
    std::vector<cv::Point3f> positions, normals, matches(n, cv::Point3f(-7, -7, -7));
    for (const Case& c : cases) {
        presets.push_back(c.preset);
        positions.emplace_back(0.1f, 0.2f, c.height);
        normals.push_back(c.normal);
    }
    const float threshold = 0.1f, matchWeight = 10000.0f;
    NicpMatchingBody body(&matches, &weights, &presets, &positions, &finder, &normals, &targetNormals, &threshold,
                          &matchWeight);
    body(cv::Range(0, static_cast<int>(n)));
    for (size_t i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(weights[i], cases[i].expectedWeight) << cases[i].what;
        EXPECT_EQ(matches[i], cases[i].written ? cv::Point3f(0.1f, 0.2f, 0) : cv::Point3f(-7, -7, -7)) << cases[i].what;
    }

    // A NaN preset weight is matched and fails the weight check.
    presets = {kNaN};
    positions = {{0.1f, 0.2f, 0.02f}};
    normals = {{0, 0, 1}};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { body(cv::Range(0, 1)); }, "Check failed: weight > 0.0f "));
}

TEST(Nicp, ApplyTransforms) {
    const std::vector<cv::Point3f> v = {{1, 2, 3}, {-1, 0, 4}};
    std::vector<cv::Point3f> out = {{9, 9, 9}};
    applyTransforms(v, {}, out);
    EXPECT_EQ(out, v);
    // x gets 2y + 1 at vertex 0 and -x at vertex 1; y gets z at vertex 1.
    const cv::Mat tx = (cv::Mat_<float>(1, 8) << 0, 2, 0, 1, -1, 0, 0, 0);
    const cv::Mat ty = (cv::Mat_<float>(1, 8) << 0, 0, 0, 0, 0, 0, 1, 0);
    applyTransforms(v, {tx, ty}, out);
    EXPECT_EQ(out, (std::vector<cv::Point3f>{{6, 2, 3}, {0, 4, 4}}));
}

// The dense variant on the fast variant's problem, with the ellipsoid moved away: the
// landmarks' similarity brings the sphere over, the matching bends it onto the surface.
// A template that already lies on its target stays where it is.
TEST(Nicp, DenseVariantLandsAnIcosphereOnAMovedEllipsoid) {
    FitProblem p = ellipsoidProblem(2);
    const cv::Point3f shift(0.05f, -0.02f, 0.03f);
    for (cv::Point3f& v : p.target.vertices) v += shift;
    for (auto& pair : p.landmarks) pair.second += shift;
    std::vector<cv::Point3f> fitted;
    transformTemplateToTarget(p.templateMesh.vertices, std::vector<float>(p.templateMesh.vertices.size(), 1.0f),
                              p.templateMesh.faces, p.landmarks, p.target.vertices, p.target.faces, fitted, false);
    ASSERT_EQ(fitted.size(), p.templateMesh.vertices.size());
    std::vector<cv::Point3f> back;
    for (const cv::Point3f& v : fitted) back.push_back(v - shift);
    EXPECT_GT(largestEllipsoidDistance(p.templateMesh.vertices), 0.015);
    EXPECT_LT(largestEllipsoidDistance(back), 0.0005);
    for (size_t i = 0; i < 12; ++i) EXPECT_LT(cv::norm(fitted[i] - p.landmarks[i].second), 0.002) << i;

    const fitting_test::TriangleMesh sphere = fitting_test::icosphere(2, 0.1f);
    std::vector<std::pair<cv::Point3f, cv::Point3f>> fixedLandmarks;
    for (size_t i = 0; i < 12; ++i) fixedLandmarks.emplace_back(sphere.vertices[i], sphere.vertices[i]);
    transformTemplateToTarget(sphere.vertices, std::vector<float>(sphere.vertices.size(), 1.0f), sphere.faces,
                              fixedLandmarks, sphere.vertices, sphere.faces, fitted, false);
    ASSERT_EQ(fitted.size(), sphere.vertices.size());
    for (size_t i = 0; i < fitted.size(); ++i) EXPECT_LT(cv::norm(fitted[i] - sphere.vertices[i]), 1e-4) << i;
}

TEST(Nicp, FailedChecks) {
    const fitting_test::TriangleMesh sphere = fitting_test::icosphere(1, 0.1f);
    std::vector<cv::Point3f> fitted;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            transformTemplateToTargetFast(sphere.vertices, {1.0f}, sphere.faces, {}, sphere.vertices, sphere.faces,
                                          fitted, 3, 0.1f, false);
        },
        "templateVerticesPresetMatchesWeights.size() == verticesCount (1 vs. 42)"));
}

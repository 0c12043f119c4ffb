#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

#include "fitting/closest_point_finder.h"
#include "fitting/template_transfers.h"
#include "geometry/rigid_transform.h"
#include "fitting_fixtures.h"

namespace {

TEST(TemplateTransfers, YaTransferTransformPinsConstrainedVertices) {
    const auto mesh = fitting_test::icosphere(2, 0.1f);
    std::vector<cv::Point3f> target;
    for (const cv::Point3f& p : mesh.vertices) target.push_back(1.1f * p + cv::Point3f(0.01f, 0, 0));
    auto all = mesh.vertices;
    yaTransferTransform(all, mesh.faces, target, std::vector<float>(all.size(), 1.0f), false, 0.001f, 0.001f, 0.0001f,
                        1.0f, nullptr);
    EXPECT_EQ(all, target);

    // Half constrained: the others follow the similarity closely.
    std::vector<float> weights(mesh.vertices.size(), 0.0f);
    for (size_t i = 0; i < weights.size(); i += 2) weights[i] = 1.0f;
    auto half = mesh.vertices;
    PoseRT pose;
    yaTransferTransform(half, mesh.faces, target, weights, false, 0.001f, 0.001f, 0.0001f, 1.0f, &pose);
    for (size_t i = 0; i < half.size(); ++i) EXPECT_LT(cv::norm(half[i] - target[i]), 1e-4) << i;
    EXPECT_NEAR(pose.getTvec().at<double>(0), 0.01, 1e-4);
}

TEST(TemplateTransfers, HairKeepsItsPlaneOffsets) {
    const auto head = fitting_test::icosphere(2, 0.1f);
    std::vector<cv::Point3f> hair = {{0, 0.105f, 0}, {0.08f, 0.07f, 0}, {0, 0, -0.11f}};
    auto same = hair;
    transferTransform_hair(head.vertices, head.faces, head.vertices, same, 0.0f);
    for (size_t i = 0; i < hair.size(); ++i) EXPECT_LT(cv::norm(same[i] - hair[i]), 1e-4) << i;

    auto raised = hair;
    transferTransform_hair(head.vertices, head.faces, head.vertices, raised, 0.002f);
    for (size_t i = 0; i < hair.size(); ++i) EXPECT_NEAR(cv::norm(raised[i]) - cv::norm(hair[i]), 0.002, 3e-4) << i;

    EXPECT_THROW(transferTransform_hair(head.vertices, head.faces, {}, raised, 0.0f), std::exception);
}

// The model: a sphere of radius 0.1 with an x and a z stretch, each component moving a
// vertex by its coordinate over the radius (up to 1 per unit coefficient). The target is
// the model at coefficients (0.02, -0.015), scaled by 1.05, turned and moved; the fit
// starts from the mean at the identity, so only a working fit reaches it.
TEST(TemplateTransfers, ShapeModelFitFindsCoefficientsAndPlacement) {
    const auto mean = fitting_test::icosphere(3, 0.1f);
    std::vector<std::vector<cv::Point3f>> components(2);
    for (const cv::Point3f& p : mean.vertices) {
        components[0].push_back(cv::Point3f(p.x / 0.1f, 0, 0));
        components[1].push_back(cv::Point3f(0, 0, p.z / 0.1f));
    }
    std::vector<cv::Point3f> shape;
    for (size_t i = 0; i < mean.vertices.size(); ++i)
        shape.push_back(mean.vertices[i] + 0.02f * components[0][i] - 0.015f * components[1][i]);
    PoseRT placement;
    placement.setRvec(0.05, -0.1, 0.03);
    placement.setTvec(0.01, -0.005, 0.008);
    std::vector<cv::Point3f> target;
    project3dPoints(shape, 1.05f, placement, target);

    std::vector<cv::Point3f> fitted;
    transformPcaModelToTarget(target, mean.faces, mean.vertices, components, fitted, 1.0, PoseRT());
    ASSERT_EQ(fitted.size(), target.size());
    double worstStart = 0, worst = 0;
    for (size_t i = 0; i < fitted.size(); ++i) {
        worstStart = std::max(worstStart, cv::norm(mean.vertices[i] - target[i]));
        worst = std::max(worst, cv::norm(fitted[i] - target[i]));
    }
    const ClosestPointFinder surface(target, mean.faces);
    double worstSurface = 0;
    for (const cv::Point3f& v : fitted)
        worstSurface = std::max(worstSurface, cv::norm(surface.getClosestPoint(v, nullptr) - v));
    // Closest points fit surfaces: the vertices end on the target's surface and may
    // slide a little along it.
    EXPECT_GT(worstStart, 0.02);
    EXPECT_LT(worstSurface, 0.001);
    EXPECT_LT(worst, 0.004);

    std::vector<cv::Point3f> empty;
    EXPECT_THROW(transformPcaModelToTarget(mean.vertices, mean.faces, empty, {}, fitted, 1.0, PoseRT()),
                 std::exception);
}

}  // namespace

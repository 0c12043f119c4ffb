#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <vector>

#include "fitting/template_transfers.h"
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

TEST(TemplateTransfers, ShapeModelFitConvergesOnItsMean) {
    const auto target = fitting_test::icosphere(3, 0.1f);
    std::vector<std::vector<cv::Point3f>> components(2);
    for (const cv::Point3f& p : target.vertices) {
        components[0].push_back(cv::Point3f(0.1f * p.x, 0, 0));
        components[1].push_back(cv::Point3f(0, 0, 0.1f * p.z));
    }
    std::vector<cv::Point3f> fitted;
    transformPcaModelToTarget(target.vertices, target.faces, target.vertices, components, fitted, 1.0, PoseRT());
    ASSERT_EQ(fitted.size(), target.vertices.size());
    for (size_t i = 0; i < fitted.size(); ++i) EXPECT_LT(cv::norm(fitted[i] - target.vertices[i]), 1e-4) << i;

    std::vector<cv::Point3f> empty;
    EXPECT_THROW(transformPcaModelToTarget(target.vertices, target.faces, empty, {}, fitted, 1.0, PoseRT()),
                 std::exception);
}

}  // namespace

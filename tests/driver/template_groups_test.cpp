// The template stage and avatar finishing as groups, on the synthetic resource kit:
// the fitting path ("head/mobile") and the merge path ("bust/mobile") with their
// progress values, from a reconstructed head built from the kit's analytic head.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "driver/avatar_finishing.h"
#include "driver/head_pipeline_run.h"
#include "driver/template_stage.h"
#include "face_networks.h"
#include "head_mesh.h"
#include "head_shape.h"
#include "meshtools/mesh_rendering.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "texture/lips_mask.h"
#include "texture/mesh_landmarks.h"
#include "test_support.h"
#include "utils/path_join.h"

namespace {

using vantor::HeadPipelineRun;
using vantor::Mesh;

const std::string kKit = std::string(VANTOR_KIT_DIR) + "/plain";

// A reconstructed head in the reconstruction frame: the kit mesh with the kit texture.
Mesh reconstructedHead(const kit::KitMesh& source, const std::string& textureFile) {
    Mesh head{std::string()};
    for (const cv::Point3d& p : source.positions) head.vertices.emplace_back(p);
    head.faces = source.faces;
    head.parametrization.texture = cv::imread(textureFile, cv::IMREAD_COLOR);
    const cv::Size size = head.parametrization.texture.size();
    for (const std::vector<cv::Point2d>& face : source.uv) {
        std::vector<cv::Point2d> corners;
        for (const cv::Point2d& uv : face) corners.emplace_back(uv.x * size.width, uv.y * size.height);
        head.parametrization.uvMapping.push_back(corners);
    }
    return head;
}

// Finds the kit head's landmarks on the rendering where they really are: their known
// positions projected by the render camera.
class KnownLandmarks : public vantor::FaceLandmarkDetector {
public:
    explicit KnownLandmarks(const Mesh& head) {
        const PinholeCamera camera = vantor::templateRenderCamera();
        const PoseRT pose = vantor::templateRenderPose();
        cv::Rect rect;
        vantor::renderMesh(head, camera, pose, rect);
        std::vector<cv::Point3f> targets;
        for (const cv::Point3d& p : kit::landmarkTargets()) targets.emplace_back(p);
        camera.projectPoints(targets, pose, landmarks_);
        for (cv::Point2f& p : landmarks_) p -= cv::Point2f(static_cast<float>(rect.x), static_cast<float>(rect.y));
    }
    bool detectFace(const cv::Mat&, cv::Rect& face) override {
        face = cv::boundingRect(landmarks_);
        return true;
    }
    void detectLandmarks(const cv::Mat&, const cv::Rect&, std::vector<cv::Point2f>& landmarks) override {
        landmarks = landmarks_;
    }

private:
    std::vector<cv::Point2f> landmarks_;
};

// Standard error with INFO and WARNING lines included.
std::string captureLog(const std::function<void()>& body) {
    vantor_test::VerboseLog verbose;
    return vantor_test::captureStderr(body);
}

struct KitRun {
    explicit KitRun(HeadPipelineSubtype subtype) : resources(kKit), params(std::string()) {
        params.initDefaultParams(subtype);
        run = std::make_unique<HeadPipelineRun>(params, output.path(), std::string(),
                                                [this](float value) { progress.push_back(value); }, nullptr);
        run->subtype = subtype;
        run->templateFolder = pathJoin("templates", HeadPipelineSubtypeName[subtype]);
        run->internal = std::make_unique<HeadPipelineInternalParameters>(subtype);
        run->templateStage = true;
    }
    face_test::ResourceFolder resources;
    vantor_test::TempDir output;
    HeadPipelineParameters params;
    std::vector<float> progress;
    std::unique_ptr<HeadPipelineRun> run;
};

double meanDistance(const std::vector<cv::Point3f>& a, const std::vector<cv::Point3f>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += cv::norm(a[i] - b[i]);
    return a.empty() ? 0.0 : sum / static_cast<double>(a.size());
}

TEST(TemplateGroups, FittingPathReplacesTheHeadByTheFittedTemplate) {
    KitRun k(HEAD_MOBILE);
    HeadPipelineRun& run = *k.run;
    run.head = reconstructedHead(kit::makeFullTemplate(), kKit + "/templates/head/mobile/texture.jpg");
    const cv::Size texture = run.head.parametrization.texture.size();
    run.reconstructionRect = cv::Rect(0, 0, texture.width, texture.height);
    run.skinColorWanted = true;
    // The skin rebuild and its blending (seam lists included) on the kit's masks.
    run.internal->recolorSkin = true;
    // The first key ending in "female_neck" (weight 0) ends the neck search: the second,
    // whose resources do not exist, is never read, and the shape modifications skip both.
    k.params.shapeModifications = {{"a/female_neck", 0.f}, {"b/female_neck", 1.f}};
    KnownLandmarks detector(run.head);

    const std::string log = captureLog([&] {
        vantor::runTemplateStage(run, detector);
        vantor::finishAvatar(run, vantor::LipsLandmarkDetectors());
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Transfer texture..."));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Regularizing mesh..."));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Applying shape modifications..."));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'I', "Repacking texture..."));
    EXPECT_EQ(k.progress, (std::vector<float>{0.65f, 0.66f, 0.67f, 0.68f, 0.7f, 0.71f, 0.72f, 0.74f, 0.75f, 0.8f,
                                              0.85f, 0.94f}));

    // The head is now the fitted template, in the template's frame: the kit head is the
    // template's own shape, so it lands on the stored template.
    ASSERT_EQ(run.head.vertices.size(), run.templateVertices.size());
    EXPECT_LT(meanDistance(run.head.vertices, run.templateVertices), 0.002);
    EXPECT_EQ(run.head.parametrization.uvMapping.size(), run.head.faces.size());
    EXPECT_FALSE(run.head.parametrization.texture.empty());
    EXPECT_TRUE(run.fittedTemplate.vertices.empty());
    // The skin colour was measured on the rendering: the kit's skin is not black.
    EXPECT_GT(run.skinColor[2], 50.0);
}

TEST(TemplateGroups, MergePathKeepsTheBustAndRepacksTheTexture) {
    KitRun k(BUST_MOBILE);
    HeadPipelineRun& run = *k.run;
    run.head = reconstructedHead(kit::makeBaseHead(), kKit + "/templates/bust/mobile/texture.jpg");
    const size_t headVertices = run.head.vertices.size();
    run.reconstructionPoint = cv::Point2d(1024, 1024);
    // The merged head is no fitted template: a shape modification is reported and left
    // out before any resource is read (this kit has none), a zero weight is no request.
    k.params.shapeModifications = {{"demo/slim_face", 1.f}, {"demo/off", 0.f}};
    KnownLandmarks detector(run.head);

    const std::string log = captureLog([&] {
        vantor::runTemplateStage(run, detector);
        vantor::finishAvatar(run, vantor::LipsLandmarkDetectors());
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Shape modification \"demo/slim_face\" not applied"));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'E', "demo/off"));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'I', "Applying shape modifications..."));
    EXPECT_EQ(log.find("Check failed"), std::string::npos) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Repacking texture..."));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'I', "Regularizing mesh..."));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'E', "Unsuspected texture size!"));
    EXPECT_EQ(k.progress, (std::vector<float>{0.65f, 0.74f, 0.75f, 0.8f, 0.85f, 0.94f}));

    // The avatar is the merged mesh: neither the bust alone nor the whole template.
    EXPECT_FALSE(run.head.faces.empty());
    EXPECT_NE(run.head.vertices.size(), headVertices);
    EXPECT_NE(run.head.vertices.size(), run.fittedTemplate.vertices.size());
    EXPECT_EQ(run.head.parametrization.uvMapping.size(), run.head.faces.size());
    // The fitted template stays for the finishing steps; LOD and skeleton get its vertices.
    EXPECT_EQ(run.fittedTemplate.vertices.size(), run.templateVertices.size());
    EXPECT_EQ(run.fittedTemplateVertices.size(), run.templateVertices.size());
    // The merged 4096 x 2048 atlas was repacked into 2048 x 2048.
    EXPECT_EQ(run.head.parametrization.texture.size(), cv::Size(2048, 2048));
    EXPECT_EQ(run.textureRepacker.outputSize, cv::Size(2048, 2048));
}

}  // namespace

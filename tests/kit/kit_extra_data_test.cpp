// The kit's optional data read by the program's own code: the body map's blend data,
// the parameters file that asks for every optional feature, and the right sides of
// the deformation transfer demos.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avatar_checks.h"
#include "extra_data.h"
#include "fitting/blendshape_creation.h"
#include "head_mesh.h"
#include "head_shape.h"
#include "io/ply.h"
#include "kit_writer.h"
#include "pipeline/head_pipeline_parameters.h"
#include "resources/resource_manager.h"
#include "rig_data.h"
#include "template_extras.h"
#include "test_support.h"
#include "texture/additional_textures.h"

namespace fs = std::filesystem;

namespace {

class KitExtraData : public ::testing::Test {
protected:
    KitExtraData() { vantor::ResourceManager::initializeResourceManager(&manager); }
    ~KitExtraData() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    vantor_test::TempDir dir;
    vantor::ResourceManagerFilesystem manager{dir.path(), nullptr};
};

// The program blends the body map into the avatar texture along the matched segments:
// with an avatar whose neck band is red, the top of the map turns red and the cloth at
// the bottom keeps its colour.
TEST_F(KitExtraData, BodyMapBlendsIntoTheNeckOfTheAvatar) {
    kit::KitWriter writer(dir.path());
    const std::string folder = "templates/demo";
    const std::string body = folder + "/additional_textures/body";
    const cv::Vec3b skin(120, 150, 200);
    kit::writeBodyTexture(writer, body, skin);
    const kit::KitMesh full = kit::makeFullTemplate();
    kit::writeBodyBlendData(writer, body, full, cv::Size(2048, 2048));
    const cv::Mat before = cv::imread((fs::path(dir.path()) / body / "texture.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(before.empty());

    const cv::Mat avatar(2048, 2048, CV_8UC3, cv::Scalar(40, 40, 220));
    const cv::Scalar skinColour(skin[0], skin[1], skin[2]);
    const std::vector<vantor::RecoloredMap> blended = vantor::recolorAdditionalTextures(
        {"body"}, folder, skinColour, cv::Scalar(0, 0, 0), nullptr, nullptr, &avatar, nullptr);
    ASSERT_EQ(blended.size(), 1u);
    const cv::Mat& after = blended[0].image;
    ASSERT_EQ(after.size(), before.size());
    const cv::Scalar top = cv::mean(after.rowRange(0, 16));
    EXPECT_NEAR(top[0], 40, 12) << top;
    EXPECT_NEAR(top[2], 220, 12) << top;
    const cv::Scalar cloth = cv::mean(after.rowRange(900, 1024)), clothBefore = cv::mean(before.rowRange(900, 1024));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(cloth[c], clothBefore[c], 8) << cloth << " " << clothBefore;

    // Without an avatar texture there is nothing to blend with: the map is only recoloured.
    const std::vector<vantor::RecoloredMap> recoloured = vantor::recolorAdditionalTextures(
        {"body"}, folder, skinColour, cv::Scalar(0, 0, 0), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(recoloured.size(), 1u);
    const cv::Scalar plain = cv::mean(recoloured[0].image.rowRange(0, 16));
    EXPECT_NEAR(plain[2], skin[2], 12) << plain;
}

// Every switch of the file reaches the program's parameters, and every name in it is
// one that the full kit writes.
TEST(KitParameters, AllFeaturesFileAsksForEveryOptionalFeature) {
    std::istringstream in(kit::allFeaturesParameters());
    HeadPipelineParameters params{std::string()};
    ASSERT_TRUE(params.initParams(&in, true));
    EXPECT_EQ(params.subtype, HEAD_MOBILE);
    for (bool flag : {params.modelInfoGender, params.modelInfoRace, params.modelInfoAge, params.modelInfoHairColor,
                      params.modelInfoPredictHaircut, params.modelInfoSkinColor, params.modelInfoEyeScleraColor,
                      params.modelInfoEyeIrisColor, params.modelInfoFacialLandmarks68, params.lipsMask,
                      params.metallicMap, params.roughnessMap, params.normalMap, params.enhanceLighting,
                      params.parametricEyesTexture, params.addGlare, params.addEyelidShadow, params.withWatermarks,
                      params.removeSmile, params.removeGlasses, params.removeStubble})
        EXPECT_TRUE(flag);
    EXPECT_EQ(params.haircuts, (std::vector<std::string>{"base/short_01", "female/bob", "female/long", "male/crew"}));
    EXPECT_EQ(params.blendshapes, (std::vector<std::string>{"basic", "solver_demo"}));
    EXPECT_EQ(params.shapeModifications.size(), 2u);
    EXPECT_EQ(params.shapeModifications.count("demo/slim_face"), 1u);
    EXPECT_EQ(params.shapeModifications.count("demo/female_neck"), 1u);
}

// The solver demo set, solved by the program for the base head itself, gives the
// designed jaw and smile shapes.
TEST_F(KitExtraData, SolverDemoRightSidesGiveTheirTargetShapes) {
    kit::KitWriter writer(dir.path());
    kit::writeSolverDemoSet(writer);
    kit::KitMesh base = kit::makeBaseHead();
    const std::vector<cv::Point3f> neutral = kit::templatePositions(base);
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltas;
    createBlendshapes(neutral, base.faces, neutral, "blendshapes/solver_demo", names, deltas);
    ASSERT_EQ(names, (std::vector<std::string>{"jawOpen", "smile"}));
    ASSERT_EQ(deltas.size(), 2u);
    for (size_t b = 0; b < 2; ++b) {
        const std::vector<cv::Point3f> target = kit::solverDemoTarget(names[b]);
        double worst = 0, largest = 0;
        for (size_t v = 0; v < neutral.size(); ++v) {
            worst = std::max(worst, cv::norm(neutral[v] + deltas[b][v] - target[v]));
            largest = std::max(largest, cv::norm(target[v] - neutral[v]));
        }
        EXPECT_LT(worst, 1e-4) << names[b];
        EXPECT_GT(largest, 1e-3) << names[b];
    }
}

// Every haircut of the library wraps the full template from outside, the long one
// included where it hangs past the neck toward the shoulders.
TEST_F(KitExtraData, HaircutsLieOutsideTheHead) {
    kit::KitWriter writer(dir.path());
    kit::writeHaircutLibrary(writer);
    const kit::KitMesh full = kit::makeFullTemplate();
    const std::vector<cv::Point3f> head = kit::templatePositions(full);
    for (const char* name : {"base/short_01", "female/bob", "female/long", "male/crew"}) {
        SCOPED_TRACE(name);
        std::ifstream in(dir.file(std::string("haircuts/") + name + "/mesh.ply"), std::ios::binary);
        ASSERT_TRUE(in.good());
        std::vector<cv::Point3f> haircut;
        tesmo::loadModelFromBinPLY(in, &haircut, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_FALSE(haircut.empty());
        const e2e::HaircutPlacement placement = e2e::haircutPlacement(haircut, head, full.faces);
        EXPECT_GE(placement.deepest, -0.001);
        EXPECT_LE(placement.farthest, 0.05);
    }
}

// The eye blinks carried by the program onto a head that differs from the base head in
// centimetre-sized detail (as a fitted head does around the eyes) move the lid of
// their own eye and nothing beyond 2 cm of that eye's centre. The side in a name is
// the subject's own: "eyeBlinkLeft" closes the subject's left eye (landmarks 42-47).
TEST_F(KitExtraData, EyeBlinksStayAroundTheirEye) {
    kit::KitWriter writer(dir.path());
    kit::writeBlendshapeSets(writer);
    // Only the blinks: the other shapes take another road through the program.
    std::ofstream(dir.file("blendshapes/basic/list.txt")) << "eyeBlinkLeft eyeBlinkRight\n";
    const kit::KitMesh base = kit::makeBaseHead();
    const std::vector<cv::Point3f> neutral = kit::templatePositions(base);
    std::vector<cv::Point3f> avatar = neutral;
    const double wave = 2 * kit::kPi / 0.03;
    for (cv::Point3f& p : avatar) p.z += static_cast<float>(0.003 * std::sin(wave * p.x) * std::sin(wave * p.y));
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltas;
    createBlendshapes(avatar, base.faces, neutral, "blendshapes/basic", names, deltas);
    ASSERT_EQ(deltas.size(), names.size());
    const std::array<cv::Point3d, 68> landmarks = kit::landmarkTargets();
    for (const auto& blink : {std::make_pair("eyeBlinkLeft", 42), std::make_pair("eyeBlinkRight", 36)}) {
        SCOPED_TRACE(blink.first);
        const auto found = std::find(names.begin(), names.end(), blink.first);
        ASSERT_NE(found, names.end());
        const std::vector<cv::Point3f>& delta = deltas[static_cast<size_t>(found - names.begin())];
        cv::Point3d eye(0, 0, 0);
        for (int k = blink.second; k < blink.second + 6; ++k) eye += kit::toTemplateFrame(landmarks[k]) * (1.0 / 6);
        double farthest = 0, largestDrop = 0;
        for (size_t v = 0; v < neutral.size(); ++v) {
            if (cv::norm(delta[v]) > 1e-4) farthest = std::max(farthest, cv::norm(cv::Point3d(neutral[v]) - eye));
            largestDrop = std::max(largestDrop, -static_cast<double>(delta[v].y));
        }
        EXPECT_LT(farthest, 0.02);
        EXPECT_GT(largestDrop, 0.003);
    }
}

// The rig names sides as the blendshapes do: the subject's own left, which lies at
// x > 0 in the kit's frames (landmarks 42-47, on the image's right). Each eye joint
// sits over its eye; the other left-named joints are on the same side.
TEST(KitRig, JointNamesFollowTheSubjectsOwnSides) {
    const std::array<cv::Point3d, 68> landmarks = kit::landmarkTargets();
    cv::Point3d leftEye(0, 0, 0), rightEye(0, 0, 0);
    for (int k = 0; k < 6; ++k) {
        leftEye += landmarks[42 + k] * (1.0 / 6);
        rightEye += landmarks[36 + k] * (1.0 / 6);
    }
    EXPECT_GT(leftEye.x, 0.02);
    EXPECT_LT(rightEye.x, -0.02);
    std::map<std::string, cv::Point3d> joints;
    for (const kit::SkeletonNode& node : kit::skeletonNodes()) joints[node.name] = node.position;
    EXPECT_NEAR(joints["LeftEye"].x, leftEye.x, 0.005);
    EXPECT_NEAR(joints["RightEye"].x, rightEye.x, 0.005);
    for (const auto& pair : {std::make_pair("BrowL", "BrowR"), std::make_pair("LeftShoulder", "RightShoulder"),
                             std::make_pair("LeftHand", "RightHand"), std::make_pair("LeftFoot", "RightFoot")}) {
        SCOPED_TRACE(pair.first);
        ASSERT_EQ(joints.count(pair.first) + joints.count(pair.second), 2u);
        EXPECT_GT(joints[pair.first].x, 0.0);
        EXPECT_LT(joints[pair.second].x, 0.0);
    }
}

}  // namespace

// The template stage's own decisions: the render camera, the coincident-vertex table,
// the skin rebuild maths, the merge level choice and the repacked layout.
#include "driver/template_stage.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "driver/template_resources.h"
#include "face_networks.h"
#include "geometry/conversions.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "texture/additional_textures.h"
#include "texture/texture_repacker.h"
#include "test_support.h"

namespace {

using vantor::Mesh;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TemplateStage, RenderCameraLooksAtTheHeadFromAFixedDistance) {
    const PinholeCamera camera = vantor::templateRenderCamera();
    EXPECT_EQ(camera.imageSize, cv::Size(300, 400));
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    EXPECT_DOUBLE_EQ(fx, fov2focal(45.f, 400));
    EXPECT_DOUBLE_EQ(fy, fov2focal(45.f, 400));
    EXPECT_DOUBLE_EQ(cx, 150.0);
    EXPECT_DOUBLE_EQ(cy, 200.0);

    const PoseRT pose = vantor::templateRenderPose();
    EXPECT_EQ(cv::norm(pose.getRvec()), 0.0);
    const cv::Mat t = pose.getTvec();
    EXPECT_DOUBLE_EQ(t.at<double>(0), 0.0);
    EXPECT_DOUBLE_EQ(t.at<double>(1), 0.0);
    EXPECT_DOUBLE_EQ(t.at<double>(2), 0.4);
}

// The ambient-occlusion image multiplies the three-channel texture, so it comes in
// colour whether it was stored grey, with alpha or in colour.
TEST(TemplateStage, ColourTemplateImagesHaveThreeChannelsWhateverIsStored) {
    vantor_test::TempDir folder;
    const cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(200));
    const cv::Mat bgra(4, 6, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    const cv::Mat bgr(4, 6, CV_8UC3, cv::Scalar(50, 60, 70));
    ASSERT_TRUE(cv::imwrite(folder.path() + "/grey.png", grey));
    ASSERT_TRUE(cv::imwrite(folder.path() + "/alpha.png", bgra));
    ASSERT_TRUE(cv::imwrite(folder.path() + "/colour.png", bgr));
    face_test::ResourceFolder resources(folder.path());
    const std::vector<std::pair<std::string, cv::Scalar>> cases = {
        {"grey.png", cv::Scalar(200, 200, 200)},
        {"alpha.png", cv::Scalar(10, 20, 30)},
        {"colour.png", cv::Scalar(50, 60, 70)}};
    for (const auto& c : cases) {
        const cv::Mat image = vantor::readTemplateColorImage(c.first);
        ASSERT_EQ(image.type(), CV_8UC3) << c.first;
        EXPECT_EQ(image.size(), cv::Size(6, 4)) << c.first;
        EXPECT_EQ(cv::norm(image, cv::Mat(4, 6, CV_8UC3, c.second), cv::NORM_INF), 0.0) << c.first;
        // The texture product the template stage takes.
        const cv::Mat texture(4, 6, CV_8UC3, cv::Scalar(255, 255, 255));
        const cv::Mat product = texture.mul(image, 1.0 / 255.0);
        EXPECT_EQ(product.at<cv::Vec3b>(0, 0)[0], c.second[0]) << c.first;
    }
}

TEST(TemplateStage, CoincidentVertexTablePointsAtTheFirstTwin) {
    const cv::Point3f a(0.1f, 0.2f, 0.3f), b(1, 2, 3), n(kNaN, 0, 0);
    struct Case {
        std::vector<cv::Point3f> vertices;
        std::vector<size_t> table;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{a}, {0}},
        {{a, b, a, b, a}, {0, 1, 0, 1, 0}},
        // NaN never equals itself, so NaN vertices keep their own index.
        {{n, a, n, a}, {0, 1, 2, 1}},
        // Equality is exact: a vertex one ulp away is another vertex.
        {{a, cv::Point3f(std::nextafter(0.1f, 1.f), 0.2f, 0.3f), a}, {0, 1, 0}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(vantor::coincidentVertexTable(cases[i].vertices), cases[i].table) << "case " << i;
    }
}

TEST(TemplateStage, SecondTextureShareIsTheClampedProjection) {
    const cv::Scalar first(100, 120, 140, 0), second(60, 100, 200, 0);
    EXPECT_DOUBLE_EQ(vantor::secondTextureShare(first, first, second), 0.0);
    EXPECT_DOUBLE_EQ(vantor::secondTextureShare(second, first, second), 1.0);
    EXPECT_DOUBLE_EQ(vantor::secondTextureShare((first + second) * 0.5, first, second), 0.5);
    // Beyond either end the share stays at the end.
    EXPECT_DOUBLE_EQ(vantor::secondTextureShare(second + (second - first), first, second), 1.0);
    EXPECT_DOUBLE_EQ(vantor::secondTextureShare(first - (second - first), first, second), 0.0);
    // A component across the axis does not count.
    EXPECT_DOUBLE_EQ(vantor::secondTextureShare(first + cv::Scalar(0, 0, 0, 50), first, second), 0.0);
}

// The table blend of two 8-bit textures is OpenCV's blend with weight images, byte for
// byte, at any share, channel count and row length; other images take OpenCV's path.
TEST(TemplateStage, UniformBlendIsOpenCvsBlendWithoutWeightImages) {
    cv::RNG rng(7);
    for (const int type : {CV_8UC3, CV_8UC1, CV_8UC4}) {
        for (const cv::Size size : {cv::Size(37, 23), cv::Size(256, 9), cv::Size(1, 1)}) {
            cv::Mat first(size, type), second(size, type);
            rng.fill(first, cv::RNG::UNIFORM, 0, 256);
            rng.fill(second, cv::RNG::UNIFORM, 0, 256);
            for (const double t : {0.0, 0.2869, 0.5, 0.77, 1.0}) {
                SCOPED_TRACE(::testing::Message() << "type " << type << " size " << size << " t " << t);
                cv::Mat expected;
                cv::blendLinear(first, second, cv::Mat(size, CV_32FC1, cv::Scalar(1.0 - t)),
                                cv::Mat(size, CV_32FC1, cv::Scalar(t)), expected);
                cv::Mat texture = first.clone();
                vantor::blendLinearUniform(texture, second, t);
                ASSERT_EQ(texture.type(), type);
                EXPECT_EQ(cv::norm(texture, expected, cv::NORM_INF), 0.0);
            }
        }
    }
    // A view into a wider image is blended in place, its surroundings untouched.
    cv::Mat wide(8, 20, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat view = wide(cv::Rect(5, 2, 6, 4));
    vantor::blendLinearUniform(view, cv::Mat(4, 6, CV_8UC3, cv::Scalar(110, 120, 130)), 0.5);
    EXPECT_EQ(wide.at<cv::Vec3b>(3, 7), cv::Vec3b(60, 70, 80));
    EXPECT_EQ(wide.at<cv::Vec3b>(3, 4), cv::Vec3b(10, 20, 30));

    cv::Mat floats(4, 4, CV_32FC3, cv::Scalar(0.25, 0.5, 1.0));
    vantor::blendLinearUniform(floats, cv::Mat(4, 4, CV_32FC3, cv::Scalar(1, 1, 1)), 0.5);
    EXPECT_NEAR(floats.at<cv::Vec3f>(1, 1)[0], 0.625f, 1e-5f);
    cv::Mat small(4, 4, CV_8UC3);
    EXPECT_THROW(vantor::blendLinearUniform(small, cv::Mat(5, 4, CV_8UC3), 0.5), cv::Exception);
}

// The recoloured template keeps only the box of the codes the transfer rewrites; the
// exchange of places trades the two boxes' contents, leaving one image outside them.
TEST(TemplateStage, RecoloredTemplateKeepsTheBoxTheTransferRewrites) {
    cv::Mat recoloured(12, 16, CV_8UC3);
    cv::randu(recoloured, 0, 256);
    cv::Mat mask(12, 16, CV_8UC1, cv::Scalar(85));
    mask(cv::Rect(3, 2, 5, 4)).setTo(255);
    mask.at<uchar>(9, 11) = 0;
    vantor::RecoloredTemplate kept(recoloured, mask);
    EXPECT_EQ(kept.size(), cv::Size(16, 12));
    EXPECT_EQ(kept.box, cv::Rect(3, 2, 9, 8));
    EXPECT_EQ(cv::norm(kept.inside, recoloured(kept.box), cv::NORM_INF), 0.0);

    cv::Mat fitted = recoloured.clone();
    fitted(kept.box).setTo(cv::Scalar(1, 2, 3));  // what a transfer would leave
    const cv::Mat fittedBefore = fitted.clone();
    kept.exchangeWith(fitted);
    EXPECT_EQ(cv::norm(fitted, recoloured, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(kept.inside, fittedBefore(kept.box), cv::NORM_INF), 0.0);

    // A mask the transfer will refuse keeps the whole texture; a mask of 85 alone, none.
    const vantor::RecoloredTemplate whole(recoloured, cv::Mat(12, 16, CV_8UC3, cv::Scalar::all(85)));
    EXPECT_EQ(whole.box, cv::Rect(0, 0, 16, 12));
    const vantor::RecoloredTemplate none(recoloured, cv::Mat(12, 16, CV_8UC1, cv::Scalar(85)));
    EXPECT_TRUE(none.box.empty());
    EXPECT_EQ(none.size(), cv::Size(16, 12));
}

TEST(TemplateStage, HsvShiftWrapsTheHueOnce) {
    struct Case {
        uchar hue;
        float dh;
        int expected;
    };
    const std::vector<Case> cases = {{178, 5.f, 3}, {178, -181.f, 177}, {10, -15.f, 175}, {90, 0.4f, 90},
                                     {90, 0.6f, 91}, {0, 179.f, 179}};
    for (const Case& c : cases) {
        cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(c.hue, 100, 100));
        vantor::shiftSkinHsv(hsv, c.dh, 1.f, 0.f, 100.f);
        EXPECT_EQ(hsv.at<cv::Vec3b>(0, 0)[0], c.expected) << int(c.hue) << " + " << c.dh;
    }
    cv::Mat low(1, 1, CV_8UC3, cv::Scalar(0, 100, 100));
    const std::string log = vantor_test::captureStderr([&] {
        EXPECT_ANY_THROW(vantor::shiftSkinHsv(low, -181.f, 1.f, 0.f, 100.f));
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', "Check failed: hue >= 0"));
    cv::Mat high(1, 1, CV_8UC3, cv::Scalar(179, 100, 100));
    const std::string log2 = vantor_test::captureStderr([&] {
        EXPECT_ANY_THROW(vantor::shiftSkinHsv(high, 181.f, 1.f, 0.f, 100.f));
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log2, 'F', "Check failed: hue < 180"));
}

TEST(TemplateStage, HsvShiftScalesSaturationAndMovesValueNearTheReference) {
    // Value shift weight: 1 at the reference value, falling linearly to 0 at 200 away.
    cv::Mat hsv(1, 3, CV_8UC3);
    hsv.at<cv::Vec3b>(0, 0) = cv::Vec3b(30, 100, 50);   // |v - 50| = 0: +20
    hsv.at<cv::Vec3b>(0, 1) = cv::Vec3b(30, 200, 150);  // |v - 50| = 100: +10
    hsv.at<cv::Vec3b>(0, 2) = cv::Vec3b(30, 10, 250);   // |v - 50| = 200: +0
    vantor::shiftSkinHsv(hsv, 0.f, 1.5f, 20.f, 50.f);
    EXPECT_EQ(hsv.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 150, 70));
    EXPECT_EQ(hsv.at<cv::Vec3b>(0, 1), cv::Vec3b(30, 255, 160));  // 300 saturates
    EXPECT_EQ(hsv.at<cv::Vec3b>(0, 2), cv::Vec3b(30, 15, 250));
}

TEST(TemplateStage, HueRecolouringMovesSkinAndKeepsTexelsOutsideTheMask) {
    const cv::Scalar reference(140, 170, 220, 0), skin(90, 120, 180, 0);
    cv::Mat texture(2, 2, CV_8UC3, reference);
    texture.at<cv::Vec3b>(1, 1) = cv::Vec3b(10, 200, 30);
    cv::Mat mask(2, 2, CV_8UC1, cv::Scalar(255));
    mask.at<uchar>(0, 1) = 254;
    const cv::Mat before = texture.clone();
    vantor::recolorSkinByHue(texture, mask, skin, reference);

    // A texel of the reference colour lands on the skin colour up to the HSV rounding.
    const cv::Vec3b moved = texture.at<cv::Vec3b>(0, 0);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(moved[c], skin[c], 4) << c;
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 1), before.at<cv::Vec3b>(0, 1));  // mask not 255
    EXPECT_NE(texture.at<cv::Vec3b>(1, 1), before.at<cv::Vec3b>(1, 1));
}

TEST(TemplateStage, DistanceWeightsFollowDistanceAndDirection) {
    // reference (200, 100, 100), skin (250, 100, 100): the shift points along blue.
    const cv::Scalar reference(200, 100, 100, 0), skin(250, 100, 100, 0);
    const std::vector<cv::Vec3b> texels = {
        {200, 100, 100},  // the reference itself: 255
        {80, 100, 100},   // diff (120, 0, 0) along the shift: 2 * 255 * 0.4 = 204
        {200, 150, 100},  // diff (0, -50, 0) across: 255 * 0.75 = 191.25 -> 191
        {250, 100, 100},  // diff (-50, 0, 0) against: 191
        {0, 0, 0},        // farther than 200: 0
        {200, 100, 100},  // mask value 85: 0
    };
    cv::Mat texture(1, static_cast<int>(texels.size()), CV_8UC3);
    for (size_t i = 0; i < texels.size(); ++i) texture.at<cv::Vec3b>(0, static_cast<int>(i)) = texels[i];
    cv::Mat mask(texture.size(), CV_8UC1, cv::Scalar(255));
    mask.at<uchar>(0, 5) = 85;
    const cv::Mat weights = vantor::skinDistanceWeights(texture, mask, skin, reference);
    ASSERT_EQ(weights.type(), CV_8UC1);
    const std::vector<int> expected = {255, 204, 191, 191, 0, 0};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(weights.at<uchar>(0, static_cast<int>(i)), expected[i]) << "texel " << i;
    }
}

TEST(TemplateStage, DistanceRecolouringTakesTheReferenceToTheSkin) {
    const cv::Scalar reference(140, 170, 220, 0), skin(100, 150, 230, 0);
    cv::Mat texture(1, 2, CV_8UC3, reference);
    cv::Mat mask(texture.size(), CV_8UC1, cv::Scalar(255));
    mask.at<uchar>(0, 1) = 85;
    vantor::recolorSkinByDistance(texture, mask, skin, reference);
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 150, 230));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 1), cv::Vec3b(140, 170, 220));
}

TEST(TemplateStage, SkinFillFollowsTheBlendingWeights) {
    const cv::Scalar skin(100, 150, 200, 0);
    cv::Mat weights(1, 5, CV_32FC1);
    const std::vector<float> w = {0.f, 0.25f, 1.f, 1.5f, -0.5f};
    for (int i = 0; i < 5; ++i) weights.at<float>(0, i) = w[i];
    const auto filled = [&](bool weightIsSkinShare) {
        cv::Mat texture(1, 5, CV_8UC3, cv::Scalar(20, 30, 40));
        vantor::fillSkin(texture, weights, weightIsSkinShare, skin, cv::Rect(4, 0, 1, 1));
        return texture;
    };
    // Share 1 - w: all skin at w = 0, three quarters at 0.25, none at 1 and beyond.
    const cv::Mat plain = filled(false);
    EXPECT_EQ(plain.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 150, 200));
    EXPECT_EQ(plain.at<cv::Vec3b>(0, 1), cv::Vec3b(80, 120, 160));
    EXPECT_EQ(plain.at<cv::Vec3b>(0, 2), cv::Vec3b(20, 30, 40));
    EXPECT_EQ(plain.at<cv::Vec3b>(0, 3), cv::Vec3b(20, 30, 40));
    // Share w (inverted blending mask): a quarter of the way at 0.25.
    const cv::Mat inverted = filled(true);
    EXPECT_EQ(inverted.at<cv::Vec3b>(0, 0), cv::Vec3b(20, 30, 40));
    EXPECT_EQ(inverted.at<cv::Vec3b>(0, 1), cv::Vec3b(40, 60, 80));
    EXPECT_EQ(inverted.at<cv::Vec3b>(0, 3), cv::Vec3b(100, 150, 200));
    // The fill rectangle is skin whatever its weight.
    EXPECT_EQ(plain.at<cv::Vec3b>(0, 4), cv::Vec3b(100, 150, 200));
    EXPECT_EQ(inverted.at<cv::Vec3b>(0, 4), cv::Vec3b(100, 150, 200));
}

TEST(TemplateStage, CroppedTextureUvFactorNeverCollapses) {
    EXPECT_EQ(vantor::croppedTextureUvFactor(1024), 2.f);
    EXPECT_EQ(vantor::croppedTextureUvFactor(2048), 1.f);
    EXPECT_EQ(vantor::croppedTextureUvFactor(1500), 1.f);
    // Wider textures keep pixel UVs that already address the crop.
    EXPECT_EQ(vantor::croppedTextureUvFactor(2560), 1.f);
    EXPECT_EQ(vantor::croppedTextureUvFactor(8192), 1.f);
}

TEST(TemplateStage, NeckStylingTakesTheFirstFemaleNeckKey) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    const std::vector<cv::Point3f> base = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<cv::Point3f> target = {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}};
    const auto put = [&](const std::string& name, const std::vector<cv::Point3f>& vertices) {
        const std::string path = dir.file("shape_modifications/" + name + "/mesh.ply");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        tesmo::saveModelToBinPLY(path, &vertices, nullptr, nullptr, nullptr, std::string(), nullptr, nullptr,
                                 nullptr, PHYSICAL_UNITS_METERS, false);
    };
    put("styles/female_neck", target);
    put("short_female_neck", {{0, 0, 2}});
    put("long_female_neck", {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}});

    // Halfway towards the modification's mesh.
    const auto half = vantor::styledNeckTemplate(base, {{"slim_face", 1.f}, {"styles/female_neck", 0.5f}});
    EXPECT_EQ(half, (std::vector<cv::Point3f>{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}));
    // The first key in key order ends the search, even with weight 0; no key, no change.
    EXPECT_EQ(vantor::styledNeckTemplate(base, {{"a_female_neck", 0.f}, {"styles/female_neck", 1.f}}), base);
    EXPECT_EQ(vantor::styledNeckTemplate(base, {{"slim_face", 1.f}}), base);

    // The styling is an optional item: whatever keeps it from being made, a mesh that
    // does not fit the template included, leaves the template unstyled with one ERROR
    // line naming it and the cause, never a failed check, and the run goes on.
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float weight;
        const char* cause;
    } cases[] = {
        {"../styles/female_neck", 1.f, "shape modification name \"../styles/female_neck\" leaves its folder"},
        {"/abs/female_neck", 1.f, "shape modification name \"/abs/female_neck\" leaves its folder"},
        {"missing_female_neck", 1.f, "resource 'shape_modifications/missing_female_neck/mesh.ply' is missing"},
        {"styles/female_neck", inf, "its weight inf is not a finite float"},
        {"styles/female_neck", -3e38f, "its result is not finite"},
        {"styles/female_neck", 10.f, "its result moves a vertex by 20, more than the size of the whole mesh (1.41421)"},
        {"short_female_neck", 1.f,
         "resource 'shape_modifications/short_female_neck/mesh.ply' does not fit the template (a vertex count of 1, "
         "the template's is 3)"},
        {"long_female_neck", 1.f,
         "resource 'shape_modifications/long_female_neck/mesh.ply' does not fit the template (a vertex count of 4, "
         "the template's is 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point3f> styled;
        const std::string log =
            vantor_test::captureStderr([&] { styled = vantor::styledNeckTemplate(base, {{c.name, c.weight}}); });
        EXPECT_EQ(styled, base);
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', std::string("Shape modification ") + c.name + " skipped: " + c.cause))
            << log;
        EXPECT_EQ(log.find("Check failed"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

// A damaged neck mesh (a byte flipped in its packed file) is left out like a missing one.
TEST(TemplateStage, DamagedNeckStylingLeavesTheTemplateUnstyled) {
    vantor_test::TempDir plain, packed;
    const std::vector<cv::Point3f> base = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<cv::Point3f> target = {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}};
    tesmo::saveModelToBinPLY(plain.file("mesh.ply"), &target, nullptr, nullptr, nullptr, std::string(), nullptr,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    vantor::ResourceManagerFilesystem manager(
        packed.path(), new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    const std::string name = "shape_modifications/female_neck/mesh.ply";
    manager.putResource(name, plain.file("mesh.ply"));
    {
        const std::string stored = manager.getResourcePath(name);
        std::ifstream in(stored, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        bytes[bytes.size() / 2] ^= 0x10;
        std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
    }
    vantor::ResourceManager::initializeResourceManager(&manager);
    std::vector<cv::Point3f> styled;
    const std::string log =
        vantor_test::captureStderr([&] { styled = vantor::styledNeckTemplate(base, {{"female_neck", 1.f}}); });
    vantor::ResourceManager::cleanResourceManager();
    EXPECT_EQ(styled, base);
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E',
                                        "Shape modification female_neck skipped: resource '" + name +
                                            "' is damaged or was packed with other keys ("))
        << log;
    EXPECT_EQ(log.find("Check failed"), std::string::npos) << log;
}

// A uma2 template texture: 2560 x 1024, head part grey, eye squares red and green.
Mesh umaTemplate() {
    Mesh fitted{std::string()};
    fitted.parametrization.texture = cv::Mat(1024, 2560, CV_8UC3, cv::Scalar(128, 128, 128));
    fitted.parametrization.texture(cv::Rect(2048, 0, 512, 512)).setTo(cv::Scalar(0, 0, 255));
    fitted.parametrization.texture(cv::Rect(2048, 512, 512, 512)).setTo(cv::Scalar(0, 255, 0));
    fitted.faces = {{0, 1, 2}};
    fitted.parametrization.uvMapping = {{{100, 200}, {-1, 5}, {2047, 1023}}};
    return fitted;
}

TEST(TemplateStage, UmaTextureCropKeepsUvsOnTheHeadPart) {
    Mesh fitted = umaTemplate();
    // The recoloured template's kept box straddles the crop's right side.
    cv::Mat mask(fitted.parametrization.texture.size(), CV_8UC1, cv::Scalar(85));
    mask(cv::Rect(2000, 900, 200, 100)).setTo(255);
    vantor::RecoloredTemplate recolored(fitted.parametrization.texture, mask);
    std::vector<std::string> names = {"body"};
    std::vector<vantor::RecoloredMap> maps(1, {"body.jpg", cv::Mat()});
    vantor::cropUmaTemplateTexture(fitted, &recolored, false, &maps, names);

    EXPECT_EQ(fitted.parametrization.texture.size(), cv::Size(2048, 1024));
    EXPECT_EQ(recolored.size(), cv::Size(2048, 1024));
    EXPECT_EQ(recolored.box, cv::Rect(2000, 900, 48, 100));
    EXPECT_EQ(cv::norm(recolored.inside, fitted.parametrization.texture(recolored.box), cv::NORM_INF), 0.0);
    // Pixel UVs of the 2560-wide texture already address the crop: they stay (a factor
    // of 2048 / 2560 in integers would have put every u at 0).
    const std::vector<cv::Point2d> uvs = {{100, 200}, {-1, 5}, {2047, 1023}};
    EXPECT_EQ(fitted.parametrization.uvMapping[0], uvs);
    EXPECT_EQ(names, (std::vector<std::string>{"body"}));

    // The eyes map joins the maps already made.
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].filename, "body.jpg");
    EXPECT_EQ(maps[1].filename, "eyes_texture.jpg");
    const cv::Mat& eyes = maps[1].image;
    ASSERT_EQ(eyes.size(), cv::Size(1024, 512));
    ASSERT_EQ(eyes.type(), CV_8UC3);
    EXPECT_EQ(eyes.at<cv::Vec3b>(256, 256), cv::Vec3b(0, 0, 255));  // red on the left
    EXPECT_EQ(eyes.at<cv::Vec3b>(256, 768), cv::Vec3b(0, 255, 0));  // green on the right

    // With the parametric eyes texture no map is made and the eyes map joins the list;
    // without a recoloured texture only the template's is cropped.
    Mesh parametric = umaTemplate();
    std::vector<vantor::RecoloredMap> parametricMaps;
    vantor::cropUmaTemplateTexture(parametric, nullptr, true, &parametricMaps, names);
    EXPECT_EQ(names, (std::vector<std::string>{"body", "eyes_texture"}));
    EXPECT_TRUE(parametricMaps.empty());
    EXPECT_EQ(parametric.parametrization.texture.size(), cv::Size(2048, 1024));

    // A run that writes no files takes no maps: the texture is cropped all the same.
    Mesh unsaved = umaTemplate();
    vantor::RecoloredTemplate unsavedRecolored(unsaved.parametrization.texture, mask);
    std::vector<std::string> unsavedNames;
    vantor::cropUmaTemplateTexture(unsaved, &unsavedRecolored, false, nullptr, unsavedNames);
    EXPECT_EQ(unsaved.parametrization.texture.size(), cv::Size(2048, 1024));
    EXPECT_EQ(unsavedRecolored.size(), cv::Size(2048, 1024));
    EXPECT_TRUE(unsavedNames.empty());
}

// A flat head: the unit square at z = 0 in two triangles.
Mesh flatHead() {
    Mesh head{std::string()};
    head.vertices = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    head.faces = {{0, 1, 2}, {0, 2, 3}};
    return head;
}

TEST(TemplateStage, MergeLevelsScoreClippedDistances) {
    const Mesh head = flatHead();
    Mesh fitted{std::string()};
    fitted.vertices = {{0, 0, 0.004f}, {0.1f, 0, 0.006f},  // level 0.5: mean 0.005
                       {0, 0.1f, 0.001f},                   // level 2: 0.001
                       {0, 0, 0.5f},                        // level 3: clipped to 0.01
                       {kNaN, 0, 0},                        // level 3: no closest point, 0.01
                       {0, 0, 0.2f}, {0, 0, 0.3f}};         // NaN and negative weights: no part
    fitted.verticesWeights = {0.5f, 0.5f, 2.f, 3.f, 3.f, kNaN, -1.f};
    const vantor::MergeLevelScores scores = vantor::scoreMergeLevels(fitted, head);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_NEAR(scores.at(0.5f).first, 0.010, 1e-6);
    EXPECT_EQ(scores.at(0.5f).second, 2u);
    EXPECT_NEAR(scores.at(2.f).first, 0.001, 1e-6);
    EXPECT_NEAR(scores.at(3.f).first, 0.02, 1e-9);
    EXPECT_EQ(scores.at(3.f).second, 2u);
    EXPECT_EQ(vantor::bestMergeLevel(scores), 2.f);
}

TEST(TemplateStage, BestMergeLevelTakesTheSmallerOfEqualMeans) {
    vantor::MergeLevelScores scores;
    scores[3.f] = {0.004, 2};
    scores[1.f] = {0.006, 3};
    scores[2.f] = {0.009, 2};
    EXPECT_EQ(vantor::bestMergeLevel(scores), 1.f);

    Mesh fitted{std::string()};
    fitted.vertices = {{0, 0, 0}, {1, 0, 0}};
    fitted.verticesWeights = {kNaN, -0.5f};
    const vantor::MergeLevelScores none = vantor::scoreMergeLevels(fitted, flatHead());
    EXPECT_TRUE(none.empty());
    const std::string log = vantor_test::captureStderr([&] { EXPECT_ANY_THROW(vantor::bestMergeLevel(none)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', "Check failed: !indicesScores.empty()"));
}

TEST(TemplateStage, KeptPartDropsFacesBelowTheLevel) {
    Mesh fitted{std::string()};
    fitted.vertices.assign(6, cv::Point3f(0, 0, 0));
    fitted.verticesWeights = {1.f, 2.f, 2.f, 0.5f, kNaN, 3.f};
    fitted.faces = {{0, 1, 2}, {1, 2, 5}, {2, 3, 5}, {4, 5, 1}};
    for (size_t f = 0; f < fitted.faces.size(); ++f) {
        const double u = static_cast<double>(f);
        fitted.parametrization.uvMapping.push_back({{u, 0}, {u, 1}, {u, 2}});
    }
    fitted.parametrization.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));

    Mesh kept{std::string()};
    std::vector<float> weights;
    vantor::keepMergeLevel(fitted, 1.f, kept, weights);
    // Face 0 holds level 1 (not below 1); face 2 holds 0.5; face 3's NaN is never below.
    const std::vector<std::vector<size_t>> keptFaces = {{0, 1, 2}, {1, 2, 5}, {4, 5, 1}};
    EXPECT_EQ(kept.faces, keptFaces);
    ASSERT_EQ(kept.parametrization.uvMapping.size(), 3u);
    EXPECT_EQ(kept.parametrization.uvMapping[2][0], cv::Point2d(3, 0));
    EXPECT_EQ(kept.parametrization.texture.data, fitted.parametrization.texture.data);
    ASSERT_EQ(weights.size(), 6u);
    for (size_t v : {2u, 3u, 5u}) EXPECT_TRUE(std::isnan(weights[v])) << v;
    for (size_t v : {0u, 1u, 4u}) EXPECT_EQ(weights[v], 1.f) << v;
}

TEST(TemplateStage, MergedTextureRepackerRectangles) {
    const vantor::TextureRepacker repacker = vantor::mergedTextureRepacker(cv::Point2d(100.7, 200.2));
    const std::vector<cv::Rect> sources = {{0, 0, 2048, 2048}, {2128, 48, 624, 528}, {2132, 184, 32, 32}};
    const std::vector<cv::Rect> destinations = {{0, 0, 2048, 2048}, {1024, 0, 624, 528}, {0, 0, 32, 32}};
    EXPECT_EQ(repacker.sourceRects, sources);
    EXPECT_EQ(repacker.destinationRects, destinations);
    EXPECT_EQ(repacker.outputSize, cv::Size(2048, 2048));
    EXPECT_EQ(repacker.fallbackUv, cv::Point2d(16.0, 48.0));
}

TEST(TemplateStage, OnlyTheMergedAtlasIsRepacked) {
    const vantor::TextureRepacker repacker = vantor::mergedTextureRepacker(cv::Point2d(100, 200));
    Mesh mesh{std::string()};
    mesh.faces = {{0, 1, 2}, {0, 1, 2}};
    mesh.parametrization.uvMapping = {{{10, 10}, {20, 10}, {10, 20}}, {{2200, 100}, {2210, 100}, {2200, 110}}};
    mesh.parametrization.texture = cv::Mat(2048, 4096, CV_8UC3, cv::Scalar(0, 0, 0));
    mesh.parametrization.texture(cv::Rect(2128, 48, 624, 528)).setTo(cv::Scalar(0, 0, 255));
    mesh.additionalTextures["lips_mask.png"] = cv::Mat(2048, 4096, CV_8UC1, cv::Scalar(7));
    ASSERT_TRUE(vantor::repackMergedTexture(mesh, repacker));
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(2048, 2048));
    EXPECT_EQ(mesh.parametrization.texture.at<cv::Vec3b>(10, 1030), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(mesh.additionalTextures["lips_mask.png"].size(), cv::Size(2048, 2048));
    EXPECT_EQ(mesh.parametrization.uvMapping[0][0], cv::Point2d(10, 10));
    EXPECT_EQ(mesh.parametrization.uvMapping[1][0], cv::Point2d(2200 - 2128 + 1024, 100 - 48));

    Mesh square{std::string()};
    square.parametrization.texture = cv::Mat(2048, 2048, CV_8UC3, cv::Scalar(1, 2, 3));
    square.parametrization.uvMapping = {{{5, 5}, {6, 5}, {5, 6}}};
    bool repacked = true;
    const std::string log =
        vantor_test::captureStderr([&] { repacked = vantor::repackMergedTexture(square, repacker); });
    EXPECT_FALSE(repacked);
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unsuspected texture size!"));
    EXPECT_EQ(square.parametrization.texture.size(), cv::Size(2048, 2048));
    EXPECT_EQ(square.parametrization.uvMapping[0][0], cv::Point2d(5, 5));
}

}  // namespace

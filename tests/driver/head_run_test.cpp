// The driver's steps from the face stage to the eye colours, on small networks of known
// outputs: the face stage's removal keys, the head prediction (hair colour, network
// colour, yaw, the six images, texture and geometry), the head reconstruction with its
// material maps, the generated haircut's thread, the bust's bottom and the eye colours,
// and the whole run up to the first stage that is not built yet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <xgboost/c_api.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <json/json.h>

#include "attribute_fixtures.h"
#include "attributes/hair_color.h"
#include "dnn/dnn_manager.h"
#include "driver/bust_finishing.h"
#include "driver/head_pipeline.h"
#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "driver/head_prediction.h"
#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "mesh/mesh.h"
#include "pipeline/internal_parameters.h"
#include "texture/eye_colors.h"
#include "sanitizer_build.h"
#include "test_support.h"

#ifdef VANTOR_TEST_UNDER_ASAN
// The code-14 test limits the address space and expects the head network's own failure
// path, so allocations that cannot be mapped must fail as with the plain allocator, and
// freed memory held back for use-after-free checks must not fill the margin first.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:quarantine_size_mb=16"; }
#endif

#ifdef VANTOR_TEST_UNDER_TSAN
// ThreadSanitizer's allocator also aborts on an allocation it cannot map unless told
// to return null, as above.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using cnn_test::NetBuilder;
using cnn_test::Record;

constexpr float kBig = 60.0f;  // tanh(+-60) is exactly +-1
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The head network's planes: bald texture BGR (0, 127, 255), hair multiplier 1, hair
// mask 1 (0 on the last row), bald geometry 0.5, full geometry 0.503.
const std::vector<float> kHeadPlanes = {kBig, 0, -kBig, 0, kBig, 0, -kBig};
const cv::Vec3b kBald(0, 127, 255);

// A yaw model that gives `angle` for every landmark set: no tree changes its base score.
std::string constantYawModel(float angle, const std::string& scratch) {
    std::vector<float> rows(2 * 136, 0.0f);
    rows[136] = 1.0f;
    const float labels[] = {angle, angle};
    DMatrixHandle data = nullptr;
    EXPECT_EQ(XGDMatrixCreateFromMat(rows.data(), 2, 136, std::nanf(""), &data), 0);
    EXPECT_EQ(XGDMatrixSetFloatInfo(data, "label", labels, 2), 0);
    BoosterHandle booster = nullptr;
    EXPECT_EQ(XGBoosterCreate(&data, 1, &booster), 0);
    const std::string base = std::to_string(angle);
    const char* params[][2] = {{"objective", "reg:squarederror"}, {"eta", "0"}, {"base_score", base.c_str()},
                               {"nthread", "1"}, {"max_depth", "1"}};
    for (const auto& p : params) EXPECT_EQ(XGBoosterSetParam(booster, p[0], p[1]), 0);
    EXPECT_EQ(XGBoosterUpdateOneIter(booster, 0, data), 0);
    EXPECT_EQ(XGBoosterSaveModel(booster, scratch.c_str()), 0);
    XGBoosterFree(booster);
    XGDMatrixFree(data);
    std::ifstream in(scratch, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A classifier whose score is its last bias (zero weights everywhere).
std::string constantClassifier(float score) {
    NetBuilder n;
    for (int k = 0; k < 8; ++k) n.conv(3, 3, 1, 256, 1, false);
    Record& fc = n.dense(3, 3, std::vector<float>(3 * 3 * 256 * 256, 0.0f), {0, 0, 0});
    fc.in_w = fc.in_h = 256;
    n.dense(3, 1, {0, 0, 0}, {score});
    return n.bytes();
}

// A resources folder with every network the driver runs up to the eye colours: the mark
// face finder, hair segmentation (all hair or none), the yaw model and the head networks.
class HeadRunTest : public attributes_test::ResourceTest {
protected:
    void SetUp() override {
        const auto face = [](const std::string& name) { return "face_analysis/" + name; };
        std::filesystem::create_directories(path("face_analysis"));
        face_test::writeMarkDetector(0.18f, 8.0f, path(face("facenet.bin")));
        face_test::writeMarkStage0(96, 72.0f, path(face("danv2_stage1r.bin")));
        face_test::writeMeanShape(face_test::headLayout(96), path(face("danv2_mean_shape1.csv")));
        face_test::writeText(path(face("danv2_config1.json")), face_test::config(96));
        face_test::writeZeroStage1(path(face("danv2_stage2r.bin")));
        face_test::writeMeanShape(face_test::headLayout(64), path(face("danv2_mean_shape2.csv")));
        face_test::writeText(path(face("danv2_config2.json")), face_test::config(64));
        put("hair_resources/hair_segmentation/canonic_landmarks.csv",
            attributes_test::layoutText(256, 256, getCanonicLandmarks_head(cv::Size(256, 256))));
        setHair(true);
        setYaw(0.0f);
        put("deep_learning/net.bin", cnn_test::headNetwork(12, kHeadPlanes));
    }

    void setHair(bool hair) {
        put("hair_resources/hair_segmentation/network/model.bin", cnn_test::hairNetwork({hair ? 1.0f : 0.0f}));
    }
    void setYaw(float angle) {
        put("rotation_predictor/angle.model", constantYawModel(angle, path("yaw.json")));
    }

    // A run of the driver's state after the face stage: a grey photo with the head
    // layout's landmarks, a plain face region, the subtype's internal parameters.
    // The run refers to `params`, which must outlive it.
    std::unique_ptr<vantor::HeadPipelineRun> makeRun(const HeadPipelineParameters& params) {
        auto run = std::make_unique<vantor::HeadPipelineRun>(
            params, path("out"), "", [this](float f) { progress.push_back(f); }, nullptr);
        run->photo = cv::Mat(400, 400, CV_8UC3, cv::Scalar(60, 50, 40));
        run->landmarks = attributes_test::headLandmarks(256, 1.0f, {40, 40});
        run->roi = cv::Mat(512, 512, CV_8UC3, cv::Scalar(10, 200, 90));
        run->subtype = params.subtype;
        run->internal = std::make_unique<HeadPipelineInternalParameters>(run->subtype);
        return run;
    }

    std::unique_ptr<vantor::HeadPipelineRun> makeRun(HeadPipelineParameters&&) = delete;

    static HeadPipelineParameters parameters(HeadPipelineSubtype subtype) {
        HeadPipelineParameters params{std::string()};
        params.subtype = subtype;
        return params;
    }

    // The colour the segmented hair of makeRun's photo measures.
    static cv::Scalar measuredHair() {
        return vantor::estimateHairColor(cv::Mat(256, 256, CV_8UC3, cv::Scalar(60, 50, 40)),
                                         cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)), true);
    }

    std::vector<float> progress;
};

cv::Vec3b rounded(const cv::Scalar& c) {
    return cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]), cv::saturate_cast<uchar>(c[2]));
}

// Which colour the network gets, which texture and geometry image the head gets.
TEST_F(HeadRunTest, HairColourTextureAndGeometryChoice) {
    struct Case {
        const char* label;
        HeadPipelineSubtype subtype;
        bool hair;            // the segmentation finds hair
        cv::Scalar requested; // "hair_color" of the avatar modifications
        bool modelInfoHairColor;
        bool hairless, blended;
        cv::Scalar networkColour;  // expected, when blended
    };
    const cv::Scalar measured = measuredHair();
    const cv::Scalar brows = vantor::estimateBrowsColor(cv::Mat(400, 400, CV_8UC3, cv::Scalar(60, 50, 40)),
                                                        attributes_test::headLandmarks(256, 1.0f, {40, 40}));
    ASSERT_TRUE(vantor::isHairColorValid(measured));
    // The colour given to the network when one NaN component hides the request is
    // covered by networkHairColor's own test.
    const Case cases[] = {
        {"measured colour", BUST_STATIC, true, cv::Scalar(kNaN, kNaN, kNaN, kNaN), false, false, true, measured},
        {"requested colour", BUST_STATIC, true, cv::Scalar(10, 20, 30, 0), true, false, true, {10, 20, 30}},
        {"no hair: bald head, brows stand in", BUST_STATIC, false, cv::Scalar(kNaN, kNaN, kNaN, kNaN), true, true,
         false, {}},
        {"bald-head subtype", HEAD_MOBILE, true, cv::Scalar(kNaN, kNaN, kNaN, kNaN), false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setHair(c.hair);
        HeadPipelineParameters params = parameters(c.subtype);
        params.hairColor = c.requested;
        params.modelInfoHairColor = c.modelInfoHairColor;
        progress.clear();
        auto run = makeRun(params);
        ASSERT_EQ(vantor::predictHead(*run), 0);
        EXPECT_EQ(progress, (std::vector<float>{0.05f, 0.5f, 0.51f, 0.52f}));
        EXPECT_EQ(run->hairless, c.hairless);
        // The measured colour stays the run's colour whatever the network got.
        if (c.hairless) {
            EXPECT_EQ(run->hairColor, brows);
        } else if (c.subtype == BUST_STATIC) {
            EXPECT_EQ(run->hairColor, measured);
        }
        ASSERT_EQ(run->texture.type(), CV_8UC3);
        ASSERT_EQ(run->texture.size(), cv::Size(512, 512));
        ASSERT_EQ(run->geometryImage.size(), cv::Size(256, 256));
        // Mask 1: the hair texture, the network's colour; mask 0 on the last row: bald.
        EXPECT_EQ(run->texture.at<cv::Vec3b>(0, 0), c.blended ? rounded(c.networkColour) : kBald);
        EXPECT_EQ(run->texture.at<cv::Vec3b>(511, 100), kBald);
        // Geometry images scaled by one third: full 0.503 with the hair, bald 0.5 without.
        const double scale = static_cast<double>(1.0f / 3.0f);
        EXPECT_NEAR(run->geometryImage.at<float>(100, 100), (c.blended ? 0.503 : 0.5) * scale, 1e-6);
        // Every prediction is released (no generated haircut here).
        EXPECT_TRUE(run->hairTexture.empty() && run->fullGeometry.empty() && run->baldTexture.empty() &&
                    run->baldGeometry.empty() && run->hairMask.empty() && run->haircutMask.empty());
    }
}

// The rotation network is used only for a yaw strictly above the threshold; each case
// holds only the network it must pick.
TEST_F(HeadRunTest, YawThresholdPicksTheNetwork) {
    for (const float yaw : {14.0f, -14.0001f}) {
        SCOPED_TRACE(yaw);
        const bool rotation = std::abs(yaw) > 14.0f;
        std::filesystem::remove(path("deep_learning/net.bin"));
        std::filesystem::remove(path("deep_learning/net_rotations.bin"));
        put(rotation ? "deep_learning/net_rotations.bin" : "deep_learning/net.bin",
            cnn_test::headNetwork(12, kHeadPlanes));
        setYaw(yaw);
        const HeadPipelineParameters params = parameters(BUST_STATIC);
        auto run = makeRun(params);
        vantor_test::VerboseLog verbose;
        int code = -1;
        const std::string log = vantor_test::captureStderr([&] { code = vantor::predictHead(*run); });
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(vantor_test::hasLogLine(log, 'I', "Correction of the Y rotation should be applied"), rotation) << log;
        EXPECT_NE(log.find("Predicted angle of Y rotation: " + std::string(yaw < 0 ? "-" : "") + "14"),
                  std::string::npos)
            << log;
    }
}

// The optional steps of the stretch: relighting of the face region, where what lay
// outside the photo turns neutral grey, and the default watermark stamped into the
// chosen texture.
TEST_F(HeadRunTest, OptionalRelightingAndWatermark) {
    HeadPipelineParameters params = parameters(BUST_STATIC);
    params.enhanceLighting = true;
    params.withWatermarks = true;
    // A relighting network whose output is the colour (0, 128, 255).
    put("relighting/net_small_qntz.bin", cnn_test::hairNetwork({60.0f, 0.0f, -60.0f}));
    std::filesystem::create_directories(path("watermarks"));
    ASSERT_TRUE(cv::imwrite(path("watermarks/logo.png"), cv::Mat(8, 8, CV_8UC4, cv::Scalar(7, 7, 7, 255))));
    ASSERT_TRUE(cv::imwrite(path("watermarks/mask.png"), cv::Mat(64, 64, CV_8UC1, cv::Scalar(255))));
    auto run = makeRun(params);
    run->outsidePhotoMask = cv::Mat::zeros(512, 512, CV_8UC1);
    run->outsidePhotoMask.rowRange(400, 512).setTo(1);
    vantor_test::VerboseLog verbose;
    int code = -1;
    const std::string log = vantor_test::captureStderr([&] { code = vantor::predictHead(*run); });
    ASSERT_EQ(code, 0) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Lighting removal time: ")) << log;
    EXPECT_EQ(run->roi.at<cv::Vec3b>(450, 20), cv::Vec3b(127, 127, 127));
    EXPECT_EQ(run->roi.at<cv::Vec3b>(511, 511), cv::Vec3b(127, 127, 127));
    const cv::Vec3b relit = run->roi.at<cv::Vec3b>(200, 200);
    EXPECT_LE(std::abs(relit[0] - 0) + std::abs(relit[1] - 128) + std::abs(relit[2] - 255), 3) << relit;

    EXPECT_EQ(progress, (std::vector<float>{0.05f, 0.5f, 0.51f, 0.52f}));
    // The logo's 8 x 8 pixels of (7, 7, 7), a colour neither texture has.
    cv::Mat stamped;
    cv::inRange(run->texture, cv::Scalar::all(7), cv::Scalar::all(7), stamped);
    EXPECT_EQ(cv::countNonZero(stamped), 64);
}

TEST(HeadReconstruction, ArgumentsPerSubtype) {
    struct Case {
        HeadPipelineSubtype subtype;
        cv::Size textureSize;
        bool cutAndCap;
        bool median, pad, cap;
        size_t faces;
    };
    const size_t all = std::numeric_limits<size_t>::max();
    const Case cases[] = {
        {BUST_STATIC, {0, 0}, true, true, true, true, 1000},
        {BUST_STATIC, {1024, 1024}, true, true, false, true, 1000},
        {BUST_STATIC, {0, 1024}, false, true, true, false, 1000},  // a zero side sets no size
        {BUST_MOBILE, {0, 0}, true, true, true, true, 1000},
        {HEAD_MOBILE, {1024, 1024}, true, false, false, false, all},
        {HEAD_MOBILE, {0, 0}, true, false, false, false, all},
        {UMA2_MALE, {0, 0}, true, false, false, false, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        HeadPipelineParameters params{std::string()};
        params.subtype = c.subtype;
        params.textureSize = c.textureSize;
        params.cutAndCapBottom = c.cutAndCap;
        params.reconstructionFacesCount = 1000;
        const HeadPipelineInternalParameters internal(c.subtype);
        const vantor::ReconstructionOptions o = vantor::reconstructionOptions(params, internal);
        EXPECT_EQ(o.fillWithMedian, c.median);
        EXPECT_EQ(o.padTo1024, c.pad);
        EXPECT_EQ(o.capAndReconstruct, c.cap);
        EXPECT_EQ(o.facesCount, c.faces);
    }
}

TEST(HeadReconstruction, EyeColoursConditionTable) {
    struct Case {
        const char* label;
        HeadPipelineSubtype requested, resolved;
        bool eyes1, eyes2, sclera, iris;
        bool needed;
    };
    const Case cases[] = {
        {"bust/static, nothing asked", BUST_STATIC, BUST_STATIC, false, false, false, false, false},
        {"uma2/male", UMA2_MALE, UMA2_MALE, false, false, false, false, true},
        {"uma2/female", UMA2_FEMALE, UMA2_FEMALE, false, false, false, false, true},
        {"tindra resolved", TINDRA_AUTO, TINDRA_FEMALE, false, false, false, false, true},
        {"tindra/auto itself", TINDRA_AUTO, TINDRA_AUTO, false, false, false, false, false},
        {"recolouring allowed", HEAD_MOBILE, HEAD_MOBILE, true, false, false, false, true},
        {"second scheme", BUST_MOBILE, BUST_MOBILE, false, true, false, false, true},
        {"recolouring not allowed", BUST_STATIC, BUST_STATIC, true, true, false, false, false},
        {"sclera for model.json", BUST_STATIC, BUST_STATIC, false, false, true, false, true},
        {"iris for model.json", BUST_STATIC, BUST_STATIC, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeadPipelineParameters params{std::string()};
        params.subtype = c.requested;
        params.parametricEyesTexture = c.eyes1;
        params.parametricEyesTextureV2 = c.eyes2;
        params.modelInfoEyeScleraColor = c.sclera;
        params.modelInfoEyeIrisColor = c.iris;
        const HeadPipelineInternalParameters internal(c.resolved);
        EXPECT_EQ(vantor::eyeColorsNeeded(params, c.resolved, internal), c.needed);
    }
}

// Material maps of the shared template folder, each cut to the head texture's size.
TEST_F(HeadRunTest, MaterialMapsComeFromTheSharedTemplateFolder) {
    std::filesystem::create_directories(path("templates/shared"));
    std::filesystem::create_directories(path("templates/head/mobile"));
    ASSERT_TRUE(cv::imwrite(path("templates/shared/metallic_map.jpg"), cv::Mat(1200, 1100, CV_8UC3, cv::Scalar(40))));
    ASSERT_TRUE(cv::imwrite(path("templates/shared/roughness_map.jpg"), cv::Mat(1100, 1200, CV_8UC1, cv::Scalar(90))));
    // A map of the subtype's own folder is never read.
    ASSERT_TRUE(cv::imwrite(path("templates/head/mobile/metallic_map.jpg"), cv::Mat(8, 8, CV_8UC3)));

    struct Case {
        bool metallic, roughness;
    };
    for (const Case& c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.metallic) + std::to_string(c.roughness));
        vantor::Mesh mesh{std::string()};
        mesh.parametrization.texture = cv::Mat(1024, 1024, CV_8UC3, cv::Scalar::all(0));
        mesh.additionalTextures["roughness_map.jpg"] = cv::Mat(2, 2, CV_8UC1);
        HeadPipelineParameters params = parameters(HEAD_MOBILE);
        params.metallicMap = c.metallic;
        params.roughnessMap = c.roughness;
        vantor::attachMaterialMaps(mesh, params);
        EXPECT_EQ(mesh.additionalTextures.count("metallic_map.jpg"), c.metallic ? 1u : 0u);
        if (c.metallic) {
            const cv::Mat& m = mesh.additionalTextures["metallic_map.jpg"];
            EXPECT_EQ(m.size(), cv::Size(1024, 1024));
            EXPECT_EQ(m.type(), CV_8UC3);
        }
        // A requested map replaces an entry of its name.
        const cv::Mat& r = mesh.additionalTextures["roughness_map.jpg"];
        EXPECT_EQ(r.size(), c.roughness ? cv::Size(1024, 1024) : cv::Size(2, 2));
        if (c.roughness) {
            EXPECT_EQ(r.type(), CV_8UC1);
            EXPECT_NEAR(cv::mean(r)[0], 90, 1);
        }
    }
}

// bust/static: the reconstruction is cut flat at the neck (and curved on request),
// with the progress values of the stretch.
TEST_F(HeadRunTest, BustIsCutAtTheNeck) {
    HeadPipelineParameters params = parameters(BUST_STATIC);
    params.reconstructionFacesCount = 4000;
    cv::Mat texture, geometryImage;
    {
        auto predicted = makeRun(params);
        ASSERT_EQ(vantor::predictHead(*predicted), 0);
        texture = predicted->texture;
        geometryImage = predicted->geometryImage;
    }
    for (const bool curved : {false, true}) {
        SCOPED_TRACE(curved);
        params.curvedBottom = curved;
        auto run = makeRun(params);
        run->texture = texture.clone();
        run->geometryImage = geometryImage.clone();
        progress.clear();
        vantor::reconstructHead(*run);
        EXPECT_EQ(progress, (std::vector<float>{0.53f, 0.54f, 0.55f}));
        EXPECT_TRUE(run->texture.empty() && run->geometryImage.empty());
        ASSERT_FALSE(run->head.vertices.empty());
        EXPECT_FALSE(run->haircutThread);
        float maxY = -1.0f;
        for (const cv::Point3f& v : run->head.vertices) maxY = std::max(maxY, v.y);
        // The neck ends at cylinderTopY (0.25); the cut lies about 1.5 mm above it and
        // the curve lifts the centre line by 0.05.
        if (curved) {
            EXPECT_GT(maxY, 0.29f);
            EXPECT_LT(maxY, 0.30f);
        } else {
            EXPECT_LT(maxY, 0.2495f);
            EXPECT_GT(maxY, 0.248f);
        }
        // No eye colours are needed on bust/static without a request.
        EXPECT_EQ(run->irisColor, cv::Scalar());
        EXPECT_EQ(run->scleraColor, cv::Scalar());
    }
}

// head/mobile: every face kept, no cut, the requested material map; the eye colours
// are measured for recolouring.
TEST_F(HeadRunTest, FittingSubtypeKeepsTheWholeHeadAndMeasuresTheEyes) {
    HeadPipelineParameters params = parameters(HEAD_MOBILE);
    params.parametricEyesTexture = true;
    params.roughnessMap = true;
    std::filesystem::create_directories(path("templates/shared"));
    ASSERT_TRUE(cv::imwrite(path("templates/shared/roughness_map.jpg"), cv::Mat(2048, 2048, CV_8UC1, cv::Scalar(90))));
    auto run = makeRun(params);
    ASSERT_EQ(vantor::predictHead(*run), 0);
    EXPECT_TRUE(run->templateStage);
    vantor::reconstructHead(*run);
    EXPECT_EQ(progress, (std::vector<float>{0.05f, 0.5f, 0.51f, 0.52f, 0.53f, 0.54f, 0.55f}));
    float maxY = -1.0f;
    for (const cv::Point3f& v : run->head.vertices) maxY = std::max(maxY, v.y);
    EXPECT_GE(maxY, 0.2499f);  // the neck's end (0.25) is not cut
    ASSERT_EQ(run->head.additionalTextures.count("roughness_map.jpg"), 1u);
    EXPECT_EQ(run->head.additionalTextures["roughness_map.jpg"].size(), run->head.parametrization.texture.size());
    EXPECT_TRUE(run->eyeRecoloringWanted);
    EXPECT_TRUE(run->skinColorWanted);
    cv::Scalar iris, sclera;
    vantor::computeEyeColors(run->photo, run->landmarks, &iris, &sclera);
    EXPECT_EQ(run->irisColor, iris);
    EXPECT_EQ(run->scleraColor, sclera);
}

// The generated haircut's thread: started by the reconstruction stretch on the images
// it needs, and joined by the run's state also when a later step throws.
TEST_F(HeadRunTest, GeneratedHaircutThreadStartsAndIsJoinedWhenALaterStepThrows) {
    HeadPipelineParameters params = parameters(HEAD_MOBILE);
    params.haircuts = {"base/generated"};
    params.generatedHaircutFacesCount = 500;

    // Waited for as finishing will: the haircut mesh is built.
    cv::Mat predictions[6];
    {
        auto run = makeRun(params);
        ASSERT_EQ(vantor::predictHead(*run), 0);
        EXPECT_TRUE(run->generatedHaircutRequested);
        EXPECT_TRUE(run->haircuts.empty());
        // Only the bald texture's reference is dropped.
        EXPECT_TRUE(run->baldTexture.empty());
        EXPECT_FALSE(run->hairTexture.empty() || run->fullGeometry.empty() || run->baldGeometry.empty() ||
                     run->hairMask.empty() || run->haircutMask.empty());
        const cv::Mat* kept[6] = {&run->hairTexture, &run->haircutMask, &run->fullGeometry,
                                  &run->baldGeometry, &run->texture,     &run->geometryImage};
        for (int i = 0; i < 6; ++i) predictions[i] = kept[i]->clone();
        vantor::reconstructHead(*run);
        ASSERT_TRUE(run->haircutThread);
        run->haircutThread->wait();
        EXPECT_FALSE(run->generatedHaircut.vertices.empty());
        EXPECT_FALSE(run->generatedHaircut.faces.empty());
    }

    // Left by an exception while the haircut is still being built (it takes seconds):
    // the run's state joins the thread before its images go. A thread left running
    // would end the process; once joined, its shares of the images it read are gone
    // and the images are as they were.
    const cv::Mat hairTexture = predictions[0];
    const cv::Mat before = hairTexture.clone();
    try {
        auto run = makeRun(params);
        run->internal = std::make_unique<HeadPipelineInternalParameters>(HEAD_MOBILE);
        run->generatedHaircutRequested = true;
        cv::Mat* fields[6] = {&run->hairTexture, &run->haircutMask, &run->fullGeometry,
                              &run->baldGeometry, &run->texture,     &run->geometryImage};
        for (int i = 0; i < 6; ++i) *fields[i] = predictions[i];
        vantor::reconstructHead(*run);
        ASSERT_TRUE(run->haircutThread);
        throw std::runtime_error("a later step");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a later step");
    }
    ASSERT_NE(hairTexture.u, nullptr);
    EXPECT_EQ(hairTexture.u->refcount, 2);  // predictions[0] and hairTexture
    EXPECT_EQ(cv::norm(hairTexture, before, cv::NORM_INF), 0.0);
}

// No hair measured on a bald-head subtype: the generated haircut is dropped.
TEST_F(HeadRunTest, NoHairCancelsTheGeneratedHaircut) {
    setHair(false);
    HeadPipelineParameters params = parameters(HEAD_MOBILE);
    params.haircuts = {"base/generated", "short/one"};
    auto run = makeRun(params);
    ASSERT_EQ(vantor::predictHead(*run), 0);
    EXPECT_TRUE(run->hairless);
    EXPECT_FALSE(run->generatedHaircutRequested);
    EXPECT_EQ(run->generatedHaircutName, "base/generated");
    EXPECT_EQ(run->haircuts, std::vector<std::string>{"short/one"});
    EXPECT_TRUE(run->hairTexture.empty() && run->fullGeometry.empty());
}

// A photo with the red-above-blue marks the face networks follow.
cv::Mat markedPhoto() {
    cv::Mat photo(360, 480, CV_8UC3, cv::Scalar::all(127));
    cv::rectangle(photo, cv::Rect(150, 120, 40, 40), cv::Scalar(0, 0, 255), cv::FILLED);
    cv::rectangle(photo, cv::Rect(150, 165, 40, 40), cv::Scalar(255, 0, 0), cv::FILLED);
    return photo;
}

// Each requested removal records whether its feature was found and removed.
TEST_F(HeadRunTest, FaceStageRecordsTheRequestedRemovals) {
    std::filesystem::create_directories(path("deep_learning"));
    put("deep_learning/glasses_detection_net.bin", constantClassifier(5.0f));  // no glasses
    put("deep_learning/beard_classify_net.bin", constantClassifier(-3.0f));    // stubble
    put("deep_learning/beard_removal_net.bin", cnn_test::removalNetwork({0, 0.5f, 0}, {0, 0, 0}));
    struct Case {
        bool smile, glasses, stubble;
        const char* keys;
    };
    const Case cases[] = {
        {false, false, false, "{}"},
        {false, true, false, "{\"remove_glasses\":false}"},
        {false, true, true, "{\"remove_glasses\":false,\"remove_stubble\":true}"},
    };
    DANV2Inference landmarkDetector;
    FaceDetectorCNN faceDetector;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        HeadPipelineParameters params = parameters(BUST_STATIC);
        params.removeSmile = c.smile;
        params.removeGlasses = c.glasses;
        params.removeStubble = c.stubble;
        vantor::HeadPipelineRun run(params, path("out"), "", [](float) {}, nullptr);
        cv::resize(markedPhoto(), run.photo, cv::Size(1280, 960));
        run.landmarkDetector = &landmarkDetector;
        run.faceDetector = &faceDetector;
        vantor::runFaceStage(run);
        ASSERT_EQ(run.landmarks.size(), 68u);
        EXPECT_EQ(run.roi.size(), cv::Size(512, 512));
        Json::FastWriter writer;
        std::string text = run.modelInfo.isNull() ? "{}\n" : writer.write(run.modelInfo);
        EXPECT_EQ(text, std::string(c.keys) + "\n");
    }
}

// Runs the face stage: what it threw (empty when it went on), its log into `log`.
std::string faceStageRefusal(vantor::HeadPipelineRun& run, std::string* log) {
    std::string refusal;
    const std::string text = vantor_test::captureStderr([&] {
        try {
            vantor::runFaceStage(run);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
    });
    if (log) *log = text;
    return refusal;
}

// The photo's face against what the networks take in and what a texture can be taken
// from: the working photo is the same, the photo as given is ten times smaller (the face,
// 31 pixels wide, blown up: one warning), larger (none) or 27 times smaller (the face
// about 12 pixels wide: refused as no usable face, with its size).
TEST_F(HeadRunTest, SmallFaceInThePhotoIsWarnedAboutOrRefused) {
    DANV2Inference landmarkDetector;
    FaceDetectorCNN faceDetector;
    const struct {
        cv::Size given;
        bool warned;
        const char* refusal;
    } cases[] = {{cv::Size(128, 96), true, ""},
                 {cv::Size(12800, 9600), false, ""},
                 {cv::Size(48, 36), false,
                  "no usable face (the face is about 12 pixels wide in the photo, the smallest the program "
                  "can take a texture from is 16)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const HeadPipelineParameters params = parameters(BUST_STATIC);
        vantor::HeadPipelineRun run(params, path("out"), "", [](float) {}, nullptr);
        cv::resize(markedPhoto(), run.photo, cv::Size(1280, 960));
        run.inputPhotoSize = c.given;
        run.landmarkDetector = &landmarkDetector;
        run.faceDetector = &faceDetector;
        std::string log;
        EXPECT_EQ(faceStageRefusal(run, &log), c.refusal);
        ASSERT_EQ(run.landmarks.size(), 68u);
        EXPECT_EQ(vantor_test::hasLogLine(log, 'W', "pixels wide in the photo, less than the 154 the face networks take in"),
                  c.warned)
            << log;
    }
}

// A second landmark stage that gives offsets that are not numbers: the face passes the
// search's first-stage filter, its refined landmarks are not numbers, and it is refused
// before any warp is made of them.
TEST_F(HeadRunTest, FaceWhoseLandmarksAreNotNumbersIsRefused) {
    face_test::writeConstantStage1(std::numeric_limits<float>::quiet_NaN(), path("face_analysis/danv2_stage2r.bin"));
    DANV2Inference landmarkDetector;
    FaceDetectorCNN faceDetector;
    const HeadPipelineParameters params = parameters(BUST_STATIC);
    vantor::HeadPipelineRun run(params, path("out"), "", [](float) {}, nullptr);
    cv::resize(markedPhoto(), run.photo, cv::Size(1280, 960));
    run.landmarkDetector = &landmarkDetector;
    run.faceDetector = &faceDetector;
    EXPECT_EQ(faceStageRefusal(run, nullptr), "no usable face (its landmarks are not finite numbers)");
    EXPECT_TRUE(run.roi.empty());
}

struct PipelineRun {
    int code = -1;
    bool threw = false;
    std::vector<float> progress;
    std::string log;
};

PipelineRun runPipeline(const HeadPipelineParameters& params, const std::string& outputFolder) {
    vantor::InputImageData input;
    input.image = markedPhoto();
    PipelineRun run;
    const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
    vantor_test::VerboseLog verbose;
    run.log = vantor_test::captureStderr([&] {
        try {
            run.code = vantor::runHeadPipelineApp(*manager, input, params, outputFolder, "",
                                                  [&run](float f) { run.progress.push_back(f); }, nullptr);
        } catch (...) {
            run.threw = true;
        }
    });
    return run;
}

// The whole run as far as it is built: every progress value up to 0.55, in order.
TEST_F(HeadRunTest, WholeRunReportsItsProgressThroughTheEyeColours) {
    HeadPipelineParameters params = parameters(BUST_STATIC);
    params.reconstructionFacesCount = 4000;
    const PipelineRun run = runPipeline(params, path("avatar"));
    const std::vector<float> expected = {0.f, 0.01f, 0.02f, 0.03f, 0.05f, 0.5f, 0.51f, 0.52f, 0.53f, 0.54f, 0.55f};
    ASSERT_GE(run.progress.size(), expected.size()) << run.log;
    EXPECT_EQ(std::vector<float>(run.progress.begin(), run.progress.begin() + expected.size()), expected);
    EXPECT_TRUE(vantor_test::hasLogLine(run.log, 'I', "Predicted angle of Y rotation: 0")) << run.log;
    // Until the finishing stages are built the run ends in their exception.
    EXPECT_TRUE(run.threw || run.code == 0) << run.code;
}

// A network of the face stage that is missing still gives 26, but the one ERROR line
// names it: the kit is broken, not the photo. No check fails.
TEST_F(HeadRunTest, FaceStageFailureTellsItsCause) {
    HeadPipelineParameters params = parameters(BUST_STATIC);
    params.removeGlasses = true;
    const PipelineRun run = runPipeline(params, path("avatar"));
    EXPECT_EQ(run.code, 26);
    EXPECT_TRUE(vantor_test::hasLogLine(
        run.log, 'E', "Face stage failed on the photo: resource 'deep_learning/glasses_detection_net.bin' is missing"))
        << run.log;
    EXPECT_EQ(run.log.find("Check failed"), std::string::npos) << run.log;
    EXPECT_FALSE(vantor_test::hasLogLine(run.log, 'F', "")) << run.log;
}

// The head network that cannot reserve its work buffers ends the run with its code 14
// right after 0.05, before anything is written.
TEST_F(HeadRunTest, HeadNetworkFailureEndsTheRunWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One thread in the child: the address-space limit leaves no room for more stacks.
    const char* threads = std::getenv("OMP_NUM_THREADS");
    const std::string savedThreads = threads ? threads : "";
    setenv("OMP_NUM_THREADS", "1", 1);
    const std::string folder = path("avatar");
    const auto child = [&] {
        cv::setNumThreads(1);
        HeadPipelineParameters params = parameters(HEAD_MOBILE);
        vantor::InputImageData input;
        input.image = markedPhoto();
        const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
        std::vector<float> seen;
        vantor_test::limitAddressSpace(size_t{200} << 20);
        const int code = vantor::runHeadPipelineApp(*manager, input, params, folder, "",
                                                    [&](float f) { seen.push_back(f); }, nullptr);
        const std::vector<float> expected = {0.f, 0.01f, 0.02f, 0.03f, 0.05f};
        _exit(code == 14 && seen == expected && std::filesystem::is_empty(folder) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "Unable to allocate memory");
    if (threads) {
        setenv("OMP_NUM_THREADS", savedThreads.c_str(), 1);
    } else {
        unsetenv("OMP_NUM_THREADS");
    }
}

}  // namespace

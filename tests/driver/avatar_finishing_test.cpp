// Avatar finishing step by step on a run state filled by the test: decomposition
// dispatch, eyes, blendshape sets with their guard, the lips mask and the generated
// haircut's join.
#include "driver/avatar_finishing.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "driver/head_pipeline_run.h"
#include "face_networks.h"
#include "io/ply.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "stages/generated_haircut.h"
#include "texture/lips_mask.h"
#include "test_support.h"
#include "utils/path_join.h"

namespace {

using vantor::HeadPipelineRun;
using vantor::Mesh;

// Standard error with INFO and WARNING lines included.
std::string captureLog(const std::function<void()>& body) {
    vantor_test::VerboseLog verbose;
    return vantor_test::captureStderr(body);
}

// A run of `subtype` as the earlier stages leave it, with the progress values recorded.
struct RunFixture {
    explicit RunFixture(HeadPipelineSubtype subtype, const std::string& outputFolder = "/nonexistent/output")
        : params(std::string()) {
        params.initDefaultParams(subtype);
        make(subtype, outputFolder);
    }
    void make(HeadPipelineSubtype subtype, const std::string& outputFolder) {
        run = std::make_unique<HeadPipelineRun>(params, outputFolder, std::string(),
                                                [this](float value) { progress.push_back(value); }, nullptr);
        run->subtype = subtype;
        run->templateFolder = pathJoin("templates", HeadPipelineSubtypeName[subtype]);
        run->internal = std::make_unique<HeadPipelineInternalParameters>(subtype);
    }
    HeadPipelineParameters params;
    std::vector<float> progress;
    std::unique_ptr<HeadPipelineRun> run;
};

void writePly(const std::string& path, const std::vector<cv::Point3f>& vertices,
              const std::vector<std::vector<size_t>>& faces = {}) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tesmo::saveModelToBinPLY(path, &vertices, nullptr, faces.empty() ? nullptr : &faces, nullptr, std::string(),
                             nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
}

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

void writeImage(const std::string& path, const cv::Mat& image) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

// A gently curved 4 x 3 grid of vertices (rows of four), two triangles per cell.
void curvedGrid(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces) {
    vertices.clear();
    faces.clear();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            const float x = 0.02f * c, y = 0.02f * r;
            vertices.emplace_back(x, y, 5.f * (x * x + y * y) + 0.01f * c * r);
        }
    }
    for (size_t r = 0; r + 1 < 3; ++r) {
        for (size_t c = 0; c + 1 < 4; ++c) {
            const size_t a = r * 4 + c;
            faces.push_back({a, a + 1, a + 5});
            faces.push_back({a, a + 5, a + 4});
        }
    }
}

TEST(AvatarFinishing, DecompositionFollowsTheRequestedAndResolvedSubtypes) {
    using vantor::Decomposition;
    struct Case {
        HeadPipelineSubtype requested, resolved;
        Decomposition expected;
    };
    const std::vector<Case> cases = {
        {UMA2_MALE, UMA2_MALE, Decomposition::Skeleton},
        {UMA2_FEMALE, UMA2_FEMALE, Decomposition::Skeleton},
        {TINDRA_AUTO, TINDRA_FEMALE, Decomposition::Coefficients},
        {TINDRA_MALE, TINDRA_MALE, Decomposition::Coefficients},
        {HEAD_MOBILE, HEAD_MOBILE, Decomposition::None},
        {BUST_MOBILE, BUST_MOBILE, Decomposition::None},
        {NEMBLE_WATERTIGHT, NEMBLE_WATERTIGHT, Decomposition::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantor::decompositionFor(c.requested, c.resolved), c.expected)
            << HeadPipelineSubtypeName[c.requested] << " -> " << HeadPipelineSubtypeName[c.resolved];
    }

    RunFixture none(HEAD_MOBILE);
    const std::string log = captureLog([&] { vantor::decomposeFittedHead(*none.run); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "There is no decomposition for this subtype"));

    // The coefficients decomposition reads the template folder's rig: with an empty
    // resources folder it fails there, which shows it was the one called.
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    RunFixture tindra(TINDRA_MALE);
    const std::string log2 = captureLog([&] {
        EXPECT_ANY_THROW(vantor::decomposeFittedHead(*tindra.run));
    });
    EXPECT_FALSE(vantor_test::hasLogLine(log2, 'W', "There is no decomposition"));
}

// Template folder fixture of both eye schemes on a 2048 x 2048 head texture.
struct EyesFixture {
    EyesFixture() : resources(dir.path()) {
        const std::string folder = dir.file("templates/head/mobile");
        cv::Mat mask(2048, 2048, CV_8UC1, cv::Scalar(0));
        mask(eyeRect).setTo(255);
        writeImage(folder + "/template_eyes_mask.png", mask);
        writeImage(folder + "/template_eyes.png", cv::Mat(512, 512, CV_8UC3, cv::Scalar(40, 160, 90)));
        writeImage(folder + "/parametric_eyes_texture_v2/template_full.jpg",
                   cv::Mat(2048, 2048, CV_8UC3, cv::Scalar(200, 200, 200)));
        writeImage(folder + "/parametric_eyes_texture_v2/template_eyes_mask.png",
                   cv::Mat(2048, 2048, CV_8UC1, cv::Scalar(0)));
    }
    const cv::Rect eyeRect{1700, 1480, 40, 40};
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources;
};

TEST(AvatarFinishing, EyesTakeTheFirstOrTheSecondScheme) {
    EyesFixture eyes;
    const auto recolor = [&](bool first, bool second) {
        RunFixture f(HEAD_MOBILE);
        f.params.parametricEyesTexture = first;
        f.params.parametricEyesTextureV2 = second;
        f.run->irisColor = cv::Scalar(60, 90, 120, 0);
        f.run->scleraColor = cv::Scalar(220, 225, 230, 0);
        f.run->head.parametrization.texture = cv::Mat(2048, 2048, CV_8UC3, cv::Scalar(0, 0, 0));
        const std::string log = captureLog([&] { vantor::recolorAvatarEyes(*f.run); });
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Recoloring eyes..."));
        return f.run->head.parametrization.texture.clone();
    };
    const cv::Point inside(eyes.eyeRect.x + 20, eyes.eyeRect.y + 20);

    // First scheme: only the eye texels of the mask change; it wins when both are asked.
    const cv::Mat first = recolor(true, false);
    EXPECT_NE(first.at<cv::Vec3b>(inside), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(cv::countNonZero(first.reshape(1)(cv::Rect(0, 0, 3 * 2048, 1400))), 0);
    EXPECT_EQ(cv::norm(first, recolor(true, true), cv::NORM_INF), 0.0);

    // Second scheme: the full eye template pasted through the template's eyes mask
    // (its own recolouring mask is empty here, so the paste stays as it is).
    const cv::Mat second = recolor(false, true);
    const cv::Vec3b eye = second.at<cv::Vec3b>(inside);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(eye[c], 200, 2);
    EXPECT_EQ(second.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(cv::countNonZero(second.reshape(1)), 3 * eyes.eyeRect.area());
    EXPECT_GT(cv::norm(first, second, cv::NORM_INF), 0.0);
}

// Blendshape sets: "good" (list of one mesh blendshape over the first two grid rows),
// "broken" (neither list nor right side); "missing" has no vertices.ply.
struct BlendshapeFixture {
    BlendshapeFixture() : resources(dir.path()) {
        curvedGrid(head, faces);
        setVertices.assign(head.begin(), head.begin() + 8);
        std::vector<cv::Point3f> raised = setVertices;
        raised[5].z += 0.01f;
        writePly(dir.file("blendshapes/good/vertices.ply"), setVertices);
        writeText(dir.file("blendshapes/good/list.txt"), "raise\n");
        writePly(dir.file("blendshapes/good/blendshapes/raise.ply"), raised);
        writePly(dir.file("blendshapes/broken/vertices.ply"), setVertices);
    }
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources;
    std::vector<cv::Point3f> head, setVertices;
    std::vector<std::vector<size_t>> faces;
};

TEST(AvatarFinishing, BlendshapeSetsSkipTheBadOnesWithAnError) {
    BlendshapeFixture fixture;
    RunFixture f(HEAD_MOBILE);
    f.run->head.vertices = fixture.head;
    f.run->head.faces = fixture.faces;
    f.params.blendshapes = {"broken", "../good", "/good", "good"};
    const std::string log = captureLog([&] { vantor::createBlendshapeSets(*f.run); });

    // The line says why: the set has neither a list nor a right side. Missing files are
    // not a failed check.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E',
                                        "Can't create blendshapes set from folder: blendshapes/broken (resource "
                                        "'blendshapes/broken/list.txt' is missing, and so is "
                                        "'blendshapes/broken/right_side.bin')"))
        << log;
    EXPECT_EQ(log.find("Check failed"), std::string::npos) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "\"../good\""));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "\"/good\""));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Creating blendshapes..."));
    ASSERT_EQ(f.run->blendshapes.size(), 1u);
    const auto& set = f.run->blendshapes.at("good");
    ASSERT_EQ(set.size(), 1u);
    const std::vector<cv::Point3f>& raise = set.at("raise");
    // One offset per head vertex: the set's eight, then zeros for the rest of the head.
    ASSERT_EQ(raise.size(), fixture.head.size());
    EXPECT_NEAR(raise[5].z, 0.01f, 1e-3f);
    EXPECT_NEAR(cv::norm(raise[0]), 0.0, 1e-3);
    for (size_t v = 8; v < raise.size(); ++v) EXPECT_EQ(raise[v], cv::Point3f(0, 0, 0)) << v;

    // A set without its vertices, or whose vertices are damaged, is left out like any
    // other failing set; the sets after it are still made.
    writeText(fixture.dir.file("blendshapes/damaged/vertices.ply"), "ply\nformat binary");
    RunFixture g(HEAD_MOBILE);
    g.run->head.vertices = fixture.head;
    g.run->head.faces = fixture.faces;
    g.params.blendshapes = {"missing", "damaged", "good"};
    const std::string log2 = captureLog([&] { vantor::createBlendshapeSets(*g.run); });
    EXPECT_TRUE(vantor_test::hasLogLine(log2, 'E',
                                        "Can't create blendshapes set from folder: blendshapes/missing (resource "
                                        "'blendshapes/missing/vertices.ply' is missing)"))
        << log2;
    EXPECT_TRUE(vantor_test::hasLogLine(log2, 'E', "Can't create blendshapes set from folder: blendshapes/damaged ("))
        << log2;
    EXPECT_EQ(g.run->blendshapes.size(), 1u);
    EXPECT_EQ(g.run->blendshapes.count("good"), 1u);
}

TEST(AvatarFinishing, BlendshapesFollowTheCoincidentVertexTable) {
    BlendshapeFixture fixture;
    RunFixture f(HEAD_MOBILE);
    f.run->internal->mergeCoincidentVertices = true;
    f.run->head.vertices = fixture.head;
    f.run->head.faces = fixture.faces;
    f.run->reindexation = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5};
    f.params.blendshapes = {"good"};
    captureLog([&] { vantor::createBlendshapeSets(*f.run); });
    const std::vector<cv::Point3f>& raise = f.run->blendshapes.at("good").at("raise");
    EXPECT_EQ(raise[11], raise[5]);
    EXPECT_NEAR(raise[11].z, 0.01f, 1e-3f);

    f.run->blendshapes.clear();
    f.run->reindexation.pop_back();
    const std::string log = captureLog([&] { EXPECT_ANY_THROW(vantor::createBlendshapeSets(*f.run)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', "blendshape.second.size() == reindexation.size()"));
}

// A textured quad facing the lips camera (half a turn about x, 0.4 in front).
Mesh texturedQuad() {
    Mesh mesh{std::string()};
    mesh.vertices = {{-0.1f, -0.1f, 0}, {0.1f, -0.1f, 0}, {0.1f, 0.1f, 0}, {-0.1f, 0.1f, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    mesh.parametrization.uvMapping = {{{0, 63}, {63, 63}, {63, 0}}, {{0, 63}, {63, 0}, {0, 0}}};
    mesh.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 120, 200));
    return mesh;
}

vantor::LipsLandmarkDetectors fixedLandmarks() {
    vantor::LipsLandmarkDetectors detectors;
    detectors.detectFace = [](const cv::Mat&, cv::Rect&) { return false; };
    detectors.findLandmarks = [](const cv::Mat& image, const cv::Rect&, std::vector<cv::Point2f>& landmarks) {
        // A mouth in the middle of the rendering: outer lips 48..59, inner 60..67.
        landmarks.assign(68, cv::Point2f(image.cols / 2.f, image.rows / 4.f));
        for (int i = 48; i < 68; ++i) {
            const bool outer = i < 60;
            const double angle = 2 * CV_PI * (outer ? i - 48 : i - 60) / (outer ? 12 : 8);
            landmarks[i] = cv::Point2f(image.cols / 2.f + (outer ? 40.f : 20.f) * static_cast<float>(std::cos(angle)),
                                       image.rows / 2.f + (outer ? 20.f : 5.f) * static_cast<float>(std::sin(angle)));
        }
    };
    return detectors;
}

TEST(AvatarFinishing, LipsMaskOnlyFromTheTemplatesMask) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());

    // The lips mask is an optional item: a missing or damaged template mask, one of the
    // wrong size, or a failure of the computation leaves it out with one ERROR line that
    // says why, and the run goes on.
    RunFixture f(HEAD_MOBILE);
    f.run->head = texturedQuad();
    const std::string templateMask = dir.file("templates/head/mobile/lips_mask.png");
    vantor::LipsLandmarkDetectors failing = fixedLandmarks();
    failing.findLandmarks = [](const cv::Mat&, const cv::Rect&, std::vector<cv::Point2f>&) {
        throw std::runtime_error("no landmark network");
    };
    const struct {
        const char* what;
        std::function<void()> prepare;
        const vantor::LipsLandmarkDetectors* detectors;
        std::string cause;
    } cases[] = {
        {"missing", [] {}, nullptr, "resource 'templates/head/mobile/lips_mask.png' is missing"},
        {"no image", [&] { writeText(templateMask, "not an image"); }, nullptr,
         "resource 'templates/head/mobile/lips_mask.png' is damaged or was packed with other keys (its content does "
         "not decode as an image)"},
        {"wrong size", [&] { writeImage(templateMask, cv::Mat(32, 32, CV_8UC1, cv::Scalar(255))); }, nullptr,
         "Check failed: initialTextureMask.size() == mesh.parametrization.texture.size()"},
        {"failing computation", [&] { writeImage(templateMask, cv::Mat(64, 64, CV_8UC1, cv::Scalar(255))); }, &failing,
         "no landmark network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const std::string log = captureLog([&] {
            EXPECT_NO_THROW(vantor::addLipsMask(*f.run, c.detectors ? *c.detectors : fixedLandmarks()));
        });
        EXPECT_TRUE(f.run->head.additionalTextures.empty());
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "The lips mask is left out (" + c.cause)) << log;
        EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "")) << log;
    }

    // The template's mask of the texture's size gives the lips mask as an extra texture.
    writeImage(dir.file("templates/head/mobile/lips_mask.png"), cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)));
    captureLog([&] { vantor::addLipsMask(*f.run, fixedLandmarks()); });
    ASSERT_EQ(f.run->head.additionalTextures.count("lips_mask.png"), 1u);
    const cv::Mat& lips = f.run->head.additionalTextures.at("lips_mask.png");
    EXPECT_EQ(lips.size(), cv::Size(64, 64));
    EXPECT_EQ(lips.type(), CV_8UC1);
    EXPECT_GT(cv::countNonZero(lips), 0);
}

// A small triangle haircut far above a flat head.
void placeHaircut(HeadPipelineRun& run) {
    run.head.vertices = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    run.head.faces = {{0, 1, 2}, {0, 2, 3}};
    run.generatedHaircut.vertices = {{0, 0, 0.5f}, {0.1f, 0, 0.5f}, {0, 0.1f, 0.5f}};
    run.generatedHaircut.faces = {{0, 1, 2}};
    run.generatedHaircutRequested = true;
}

TEST(AvatarFinishing, GeneratedHaircutFollowsTheHead) {
    // Merge path: the haircut moves into the viewing frame with the head.
    {
        RunFixture f(BUST_MOBILE);
        placeHaircut(*f.run);
        f.run->viewingPose = PoseRT(cv::Mat::zeros(3, 1, CV_64F), cv::Mat((cv::Mat_<double>(3, 1) << 0, 0, 1)));
        vantor::joinGeneratedHaircut(*f.run);
        EXPECT_TRUE(f.run->generatedHaircutRequested);
        ASSERT_EQ(f.run->generatedHaircut.vertices.size(), 3u);
        EXPECT_NEAR(f.run->generatedHaircut.vertices[1].x, 0.1f, 1e-6f);
        EXPECT_NEAR(f.run->generatedHaircut.vertices[1].z, 1.5f, 1e-6f);
    }
    // Fitting path: the haircut takes the template-to-head motion (here a shift).
    {
        RunFixture f(HEAD_MOBILE);
        placeHaircut(*f.run);
        for (const cv::Point3f& v : f.run->head.vertices) {
            f.run->fittedTemplateVertices.push_back(v - cv::Point3f(0, 0, 0.1f));
        }
        captureLog([&] { vantor::joinGeneratedHaircut(*f.run); });
        EXPECT_TRUE(f.run->generatedHaircutRequested);
        ASSERT_EQ(f.run->generatedHaircut.vertices.size(), 3u);
        EXPECT_NEAR(f.run->generatedHaircut.vertices[0].z, 0.6f, 1e-3f);
        EXPECT_NEAR(f.run->generatedHaircut.vertices[1].x, 0.1f, 1e-3f);
    }
}

TEST(AvatarFinishing, FailedHaircutThreadDropsTheGeneratedHaircut) {
    RunFixture f(BUST_MOBILE);
    placeHaircut(*f.run);
    // Images the generation refuses: the thread ends with an exception.
    f.run->hairTexture = cv::Mat(4, 4, CV_8UC1);
    f.run->haircutMask = cv::Mat(4, 4, CV_32FC1);
    f.run->haircutThread = std::make_unique<vantor::GeneratedHaircutThread>(
        f.run->hairTexture, f.run->haircutMask, f.run->fullGeometry, f.run->baldGeometry, f.params,
        f.run->generatedHaircut);
    const std::string log = captureLog([&] { vantor::joinGeneratedHaircut(*f.run); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unsuspected error generated haircut processing!"));
    EXPECT_FALSE(f.run->generatedHaircutRequested);
    EXPECT_TRUE(f.run->generatedHaircut.vertices.empty());
    EXPECT_TRUE(f.run->haircutThread == nullptr);
    EXPECT_TRUE(f.run->hairTexture.empty());
}

TEST(AvatarFinishing, HaircutThreadIsJoinedWhenFinishingThrows) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    bool threw = false;
    {
        RunFixture f(HEAD_MOBILE);
        f.run->templateStage = true;
        // No haircut template: finishing throws.
        f.run->internal->useHaircutTemplate = true;
        f.run->haircuts = {"any"};
        placeHaircut(*f.run);
        f.run->hairTexture = cv::Mat(4, 4, CV_8UC1);
        f.run->haircutMask = cv::Mat(4, 4, CV_32FC1);
        f.run->haircutThread = std::make_unique<vantor::GeneratedHaircutThread>(
            f.run->hairTexture, f.run->haircutMask, f.run->fullGeometry, f.run->baldGeometry, f.params,
            f.run->generatedHaircut);
        captureLog([&] {
            try {
                vantor::finishAvatar(*f.run, fixedLandmarks());
            } catch (const std::exception&) {
                threw = true;
            }
        });
        EXPECT_TRUE(f.run->haircutThread != nullptr);  // the join was not reached
        EXPECT_EQ(f.progress, (std::vector<float>{0.74f, 0.75f}));
    }
    // Leaving the scope joined the thread: an unjoined std::thread would have ended the process.
    EXPECT_TRUE(threw);
}

TEST(AvatarFinishing, WithoutTemplateStageOnlyTheLaterSteps) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    RunFixture f(BUST_STATIC);
    f.run->templateStage = false;
    f.run->head = texturedQuad();
    for (cv::Point3f& v : f.run->head.vertices) v += cv::Point3f(1, 2, 3);
    f.params.textureSize = cv::Size(32, 32);
    f.params.blendshapes = {"missing"};  // never read without the template stage
    captureLog([&] { vantor::finishAvatar(*f.run, fixedLandmarks()); });
    EXPECT_EQ(f.progress, (std::vector<float>{0.85f, 0.94f}));
    EXPECT_TRUE(f.run->blendshapes.empty());
    // The head moved into the viewing frame: its centre at the origin.
    cv::Point3f centre(0, 0, 0);
    for (const cv::Point3f& v : f.run->head.vertices) centre += v * 0.25f;
    EXPECT_NEAR(cv::norm(centre), 0.0, 1e-5);
    EXPECT_EQ(f.run->head.parametrization.texture.size(), cv::Size(32, 32));
}

}  // namespace

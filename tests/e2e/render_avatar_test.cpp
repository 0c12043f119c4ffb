// The frontal rendering of finished avatars: orientation on a small textured fixture,
// and the command-line tool on a template of the synthetic kit.
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "avatar_render.h"
#include "mesh/mesh.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Colours are in OpenCV's BGR order, so kBlue is (255, 0, 0), kRed is (0, 0, 255) and yellow mixes
// green and red; pixels are compared against these exact values.
const cv::Vec3b kBlue(255, 0, 0), kGreen(0, 255, 0), kRed(0, 0, 255), kWhite(255, 255, 255), kYellow(0, 255, 255);

// A square card 0.2 m wide, facing +z at z = 0.05, whose texture shows four colours
// by quadrant (as seen from +z: upper left blue, upper right green, lower left red,
// lower right white), and a yellow card behind it at z = -0.05 facing -z.
vantor::Mesh cardFixture() {
    vantor::Mesh mesh("");
    // The texture is 100 wide and 120 tall. The quadrants fill the top 100 rows, and the last 20
    // rows keep the yellow fill that the back card samples.
    cv::Mat texture(120, 100, CV_8UC3, cv::Scalar(kYellow));
    texture(cv::Rect(0, 0, 50, 50)).setTo(cv::Scalar(kBlue));
    texture(cv::Rect(50, 0, 50, 50)).setTo(cv::Scalar(kGreen));
    texture(cv::Rect(0, 50, 50, 50)).setTo(cv::Scalar(kRed));
    texture(cv::Rect(50, 50, 50, 50)).setTo(cv::Scalar(kWhite));
    const float h = 0.1f;
    mesh.vertices = {{-h, -h, 0.05f}, {h, -h, 0.05f}, {h, h, 0.05f}, {-h, h, 0.05f},
                     {-h, -h, -0.05f}, {h, -h, -0.05f}, {h, h, -0.05f}, {-h, h, -0.05f}};
    // The front triangles run counter-clockwise seen from +z, for example from (-0.1, -0.1) to
    // (0.1, -0.1) to (0.1, 0.1); the back ones list their corners in the opposite turn.
    mesh.faces = {{0, 1, 2}, {0, 2, 3}, {4, 6, 5}, {4, 7, 6}};
    // UVs are in texture pixels with y flipped, so the card's top lands in row 0. Corner (-0.1,
    // 0.1) maps to (0, 0) in blue, and (0.1, -0.1) maps to (100, 100) at white's far corner.
    auto uv = [](const cv::Point3f& p) { return cv::Point2d((p.x + 0.1) * 500.0, (0.1 - p.y) * 500.0); };
    for (size_t f = 0; f < 2; ++f) {
        std::vector<cv::Point2d> corners;
        for (size_t v : mesh.faces[f]) corners.push_back(uv(mesh.vertices[v]));
        mesh.parametrization.uvMapping.push_back(corners);
    }
    // Both back triangles sample a small patch in rows 105 to 115, inside the yellow strip, so any
    // visible back face shows as pure yellow.
    for (size_t f = 2; f < 4; ++f) mesh.parametrization.uvMapping.push_back({{50, 110}, {40, 105}, {60, 115}});
    mesh.parametrization.texture = texture;
    return mesh;
}

TEST(RenderFront, ShowsTheFrontUprightAndUnmirrored) {
    const vantor::Mesh card = cardFixture();
    // Sample offsets are multiplied by the scale, so the same card points are checked at 300 x 400
    // and at 600 x 800.
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        cv::Mat coverage;
        const cv::Mat image = avatar_render::renderFront(card, scale, cv::Scalar(7, 7, 7), &coverage);
        ASSERT_EQ(image.type(), CV_8UC3);
        ASSERT_EQ(image.size(), cv::Size(int(300 * scale), int(400 * scale)));
        ASSERT_EQ(coverage.size(), image.size());
        // The card's corner (+-0.1, +-0.1) at 0.35 m projects about 138 pixels from the centre.
        const auto at = [&](int dx, int dy) {
            return image.at<cv::Vec3b>(int(200 * scale + dy * scale), int(150 * scale + dx * scale));
        };
        EXPECT_EQ(at(-60, -60), kBlue);
        EXPECT_EQ(at(60, -60), kGreen);
        EXPECT_EQ(at(-60, 60), kRed);
        EXPECT_EQ(at(60, 60), kWhite);
        // This point is pixel (5, 5) at scale 1. It lies beyond the card's roughly 138-pixel
        // half-width, so it must show the background.
        EXPECT_EQ(at(-145, -195), cv::Vec3b(7, 7, 7));
        EXPECT_EQ(coverage.at<uchar>(int(200 * scale), int(150 * scale)), 255);
        EXPECT_EQ(coverage.at<uchar>(2, 2), 0);
        cv::Mat yellow;
        cv::inRange(image, cv::Scalar(kYellow), cv::Scalar(kYellow), yellow);
        // Any yellow pixel would mean the back card showed through the front one.
        EXPECT_EQ(cv::countNonZero(yellow), 0) << "the card behind must stay hidden";
    }
}

TEST(RenderFront, FramingCentresTheModelAndBringsItsTopIntoView) {
    // The front card alone, its unused vertices moved onto it: the card is centred in depth.
    vantor::Mesh card = cardFixture();
    card.faces.resize(2);
    card.parametrization.uvMapping.resize(2);
    for (size_t v = 4; v < 8; ++v) card.vertices[v].z = 0.05f;
    // The shift takes the card out of view when the last argument is false; when it is true, the
    // rendering must bring the card back to the middle.
    for (cv::Point3f& v : card.vertices) v += cv::Point3f(0.3f, -0.5f, 0.02f);
    cv::Mat coverage;
    avatar_render::renderFront(card, 1.0, cv::Scalar(0, 0, 0), &coverage, false);
    EXPECT_EQ(cv::countNonZero(coverage), 0) << "the moved card is out of view";

    const cv::Mat image = avatar_render::renderFront(card, 1.0, cv::Scalar(0, 0, 0), &coverage, true);
    const cv::Rect seen = cv::boundingRect(coverage);
    ASSERT_FALSE(seen.empty());
    // The covered box's middle must be within a pixel of column 150. Its top works out to 200 −
    // 481.6 × 0.389 ≈ 12.6 pixels.
    EXPECT_NEAR(seen.x + seen.width / 2.0, 150.0, 1.0);
    // The top of the card lies 1 cm below the top of the view at 0.4 m.
    EXPECT_NEAR(seen.y, 200 - 481.6 * (0.4 * std::tan(CV_PI / 8) - 0.01) / 0.4, 1.5);
    // Blue near the box's top left and white near its bottom right show that the framed card is
    // still upright and unmirrored.
    EXPECT_EQ(image.at<cv::Vec3b>(seen.y + 5, seen.x + 5), kBlue);
    EXPECT_EQ(image.at<cv::Vec3b>(seen.br().y - 5, seen.br().x - 5), kWhite);
}

TEST(RenderFront, RefusesWhatItCannotDraw) {
    vantor::Mesh card = cardFixture();
    EXPECT_THROW(avatar_render::renderFront(card, 0.0), std::runtime_error);
    EXPECT_THROW(avatar_render::renderFront(card, 17.0), std::runtime_error);
    // With one UV list short, four faces meet only three UV lists, and the call must be refused.
    card.parametrization.uvMapping.pop_back();
    EXPECT_THROW(avatar_render::renderFront(card), std::runtime_error);
    card = cardFixture();
    card.parametrization.texture = cv::Mat();
    EXPECT_THROW(avatar_render::renderFront(card), std::runtime_error);
}

TEST(RenderFront, PhotoStandsLeftAtTheRenderingsHeight) {
    const cv::Mat rendering(400, 300, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat photo(800, 1000, CV_8UC3, cv::Scalar(200, 100, 50));
    const cv::Mat both = avatar_render::photoBesideRendering(photo, rendering);
    // The 1000 x 800 photo is scaled to the rendering's height of 400 with its aspect kept. It
    // becomes 500 wide, giving 800 x 400 side by side.
    ASSERT_EQ(both.size(), cv::Size(500 + 300, 400));
    EXPECT_EQ(both.at<cv::Vec3b>(200, 10), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(both.at<cv::Vec3b>(200, 790), cv::Vec3b(1, 2, 3));
}

// The tool on the head template of the kit, with and without the photo.
TEST(RenderAvatarTool, RendersAKitTemplateBesideThePhoto) {
    // VANTOR_KIT_DIR gives the kit's location; the test stops at once if the template is absent.
    const std::string model = std::string(VANTOR_KIT_DIR) + "/plain/templates/head/mobile/template_full.ply";
    ASSERT_TRUE(fs::exists(model)) << model;
    vantor_test::TempDir dir;
    const std::string tool = vantor_test::builtProgram("vantor-render-avatar");

    const std::string alone = dir.file("alone.png");
    vantor_test::ProgramRun run = vantor_test::runProgramSeparately({tool, model, alone});
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat picture = cv::imread(alone, cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(300, 400));
    // The head fills the middle of the view, and is roughly mirror-symmetric.
    cv::Mat seen;
    // A pixel counts as seen only if each of its three channels is at least 1.
    cv::inRange(picture, cv::Scalar(1, 1, 1), cv::Scalar(255, 255, 255), seen);
    EXPECT_GT(cv::countNonZero(seen), 300 * 400 / 5);
    EXPECT_NE(seen.at<uchar>(200, 150), 0);
    cv::Mat mirrored, differ;
    cv::flip(seen, mirrored, 1);
    cv::bitwise_xor(seen, mirrored, differ);
    // XOR of the mask with its left-right mirror leaves the asymmetric pixels, which must be under
    // a tenth of the seen ones.
    EXPECT_LT(cv::countNonZero(differ), cv::countNonZero(seen) / 10);

    const std::string photoPath = dir.file("photo.png");
    ASSERT_TRUE(cv::imwrite(photoPath, cv::Mat(200, 100, CV_8UC3, cv::Scalar(10, 200, 30))));
    const std::string withPhoto = dir.file("both.png");
    // At scale 0.5 the rendering is 150 x 200, and the 100 x 200 photo already has that height.
    // The result is therefore 250 x 200, with the photo unchanged on the left.
    run = vantor_test::runProgramSeparately({tool, model, withPhoto, "--photo", photoPath, "--scale", "0.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat both = cv::imread(withPhoto, cv::IMREAD_COLOR);
    ASSERT_EQ(both.size(), cv::Size(100 + 150, 200));
    EXPECT_EQ(both.at<cv::Vec3b>(100, 50), cv::Vec3b(10, 200, 30));
}

TEST(RenderAvatarTool, FailsWithoutWritingOnBadInput) {
    vantor_test::TempDir dir;
    const std::string tool = vantor_test::builtProgram("vantor-render-avatar");
    const std::string output = dir.file("out.png");
    const std::string model = std::string(VANTOR_KIT_DIR) + "/plain/templates/head/mobile/template_full.ply";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case must exit with status 1 and name its fault on stderr. The third case gives a
    // non-numeric scale, and the last has no output argument.
    const Case cases[] = {
        {{tool, dir.file("absent.ply"), output}, "no such model file"},
        {{tool, model, output, "--photo", dir.file("absent.png")}, "cannot read the photo"},
        {{tool, model, output, "--scale", "big"}, "usage"},
        {{tool, model}, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const vantor_test::ProgramRun run = vantor_test::runProgramSeparately(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // All cases share one output path, so this also shows that no earlier case left a file
        // behind.
        EXPECT_FALSE(fs::exists(output));
    }
}

}  // namespace

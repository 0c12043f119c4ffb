/*
 * Tests MeshAnimation::readAnimation on input files written into a temporary folder. The cases
 * cover plain-text frames, an OpenCV YAML matrix named "Animation", and the errors for unreadable
 * inputs. Each case checks that blendshapesCoeffs is replaced and which other members are kept.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mesh/mesh_animation.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::MeshAnimation;
using Rows = std::vector<std::vector<float>>;

namespace {

// Writes the text and returns its path, so a case can pass its file straight to readAnimation.
std::string writeFile(const vantor_test::TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
}

}  // namespace

TEST(MeshAnimation, TextFramesAreWhitespaceTokensOfCommaSeparatedValues) {
    vantor_test::TempDir dir;
    struct Case {
        std::string text;
        Rows rows;
    };
    // Whitespace splits frames and commas split values. Empty fields are dropped, so ",,0.3, ,"
    // gives {0.3} then {}. A token that does not parse, such as "x", counts as 0.
    const std::vector<Case> cases = {
        {"0,0.25,1\n0.5,0,0\n", {{0, 0.25f, 1}, {0.5f, 0, 0}}},
        {"0.5, 1", {{0.5f}, {1}}},
        {",,0.3, ,", {{0.3f}, {}}},
        {"x 2e-1,-3", {{0}, {0.2f, -3}}},
        {"", {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        MeshAnimation animation;
        animation.readAnimation(writeFile(dir, "anim" + std::to_string(i) + ".txt", cases[i].text), "");
        EXPECT_EQ(animation.blendshapesCoeffs, cases[i].rows) << "case " << i;
    }
}

TEST(MeshAnimation, YamlMatrixAndReplacement) {
    vantor_test::TempDir dir;
    const std::string path = dir.file("anim.yml");
    {
        cv::FileStorage storage(path, cv::FileStorage::WRITE);
        storage << "Animation" << (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
    }
    MeshAnimation animation;
    // The defaults are fps 30 and maxWeight 1.
    EXPECT_EQ(animation.fps, 30.0);
    EXPECT_EQ(animation.maxWeight, 1.0);
    animation.blendshapesNames = {"a", "b", "c"};
    animation.poses.resize(2);
    animation.timestamps = {0, 0.5};
    animation.fps = 24;
    animation.readAnimation(writeFile(dir, "first.txt", "9,9"), "");
    // The YAML read replaces the coefficients from "9,9" but keeps names, poses, timestamps and
    // the fps of 24.
    animation.readAnimation(path, "");
    EXPECT_EQ(animation.blendshapesCoeffs, (Rows{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(animation.blendshapesNames.size(), 3u);
    EXPECT_EQ(animation.poses.size(), 2u);
    EXPECT_EQ(animation.timestamps.size(), 2u);
    EXPECT_EQ(animation.fps, 24.0);

    const std::string doubles = dir.file("doubles.yml");
    {
        cv::FileStorage storage(doubles, cv::FileStorage::WRITE);
        storage << "Animation" << cv::Mat(1, 2, CV_64F, cv::Scalar(1));
    }
    const std::string floatType = "mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))";
    // Only float matrices pass. A double matrix fails the type check, and a missing file reads as
    // an empty matrix of type 0.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { animation.readAnimation(doubles, ""); }, floatType + " (6 vs. 5)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { animation.readAnimation(dir.file("absent.yml"), ""); },
                                            floatType + " (0 vs. 5)"));
}

TEST(MeshAnimation, UnsupportedFilesAndListsAreReported) {
    vantor_test::TempDir dir;
    MeshAnimation animation;
    animation.blendshapesCoeffs = {{1}};
    // The extension match is case-sensitive, so ".YML" is refused, and the earlier coefficients
    // are still cleared.
    std::string log = captureVerbose([&] { animation.readAnimation(writeFile(dir, "a.YML", "x"), ""); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unsupported animation file: " + dir.file("a.YML")));
    EXPECT_TRUE(animation.blendshapesCoeffs.empty());

    // A blendshape list that cannot be read is logged, and both the coefficients and the names are
    // left empty.
    log = captureVerbose([&] { animation.readAnimation(dir.file("absent.txt"), dir.file("list.txt")); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unable to read blendshapes list from file: " + dir.file("list.txt")));
    EXPECT_TRUE(animation.blendshapesCoeffs.empty());
    EXPECT_TRUE(animation.blendshapesNames.empty());
}

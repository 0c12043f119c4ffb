/*
 * Exercises the small helpers behind model-file reading and writing: the label and units lines,
 * basename extraction, float parsing, line cleaning, comment skipping, saving streams with and
 * without encryption, and loading a texture from beside a model. Each test builds its input in a
 * TempDir or in memory and compares the result exactly. Failures are matched either by
 * failsWithCheck against the start of the check message or by reading captured stderr. For INFO
 * lines to reach the capture, a VerboseLog must be alive while it runs.
 */
#include "io/model_file_utils.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::TempDir;

TEST(ModelFileUtils, LabelUnitsAndBasename) {
    EXPECT_EQ(getLabel(), "Created by Vantor");
    EXPECT_EQ(getPhysicalUnitsLine(PHYSICAL_UNITS_UNKNOWN), "Physical units: unknown");
    EXPECT_EQ(getPhysicalUnitsLine(PHYSICAL_UNITS_CENTIMETRES), "Physical units: centimetres");

    // Both '/' and '\\' count as separators, so the last one of either kind splits the name off,
    // and a trailing separator leaves an empty name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b\\model.jpg", "model.jpg"}, {"model.jpg", "model.jpg"}, {"out/", ""}, {"/x/y.png", "y.png"}};
    for (const auto& c : cases) {
        EXPECT_EQ(getBasename(c.first), c.second) << c.first;
    }
}

TEST(ModelFileUtils, String2Floats) {
    struct Case {
        std::string line;
        char delimiter;
        std::vector<float> expected;
    };
    // Parsing stops at the first empty field, so "1  2" gives only 1 and a leading blank gives
    // nothing. A non-numeric word becomes 0 and parsing goes on past it. A trailing delimiter adds
    // no value, and a trailing '\r' does not spoil the last number.
    const std::vector<Case> cases = {
        {"1 2.5 word 4", ' ', {1.f, 2.5f, 0.f, 4.f}},
        {"1  2", ' ', {1.f}},
        {" 1 2", ' ', {}},
        {"", ' ', {}},
        {"3,4,", ',', {3.f, 4.f}},
        {"-1e2 7\r", ' ', {-100.f, 7.f}},
    };
    // values starts non-empty and is reused across cases, so each expected vector also shows that
    // string2floats clears its output before filling it.
    std::vector<float> values{9.f};
    for (const Case& c : cases) {
        string2floats(c.line, values, c.delimiter);
        EXPECT_EQ(values, c.expected) << c.line;
    }
}

TEST(ModelFileUtils, CleanLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"map_Kd model.jpg \r", "map_Kd model.jpg"}, {"...", "..."}, {"", ""}, {"a1;\xc3\xa9", "a1"}};
    for (const auto& c : cases) {
        std::string line = c.first;
        cleanLine(line);
        EXPECT_EQ(line, c.second) << c.first;
    }
}

TEST(ModelFileUtils, ReadNextNonCommentedLineKeepsTheLineUntrimmed) {
    TempDir dir;
    // Comment lines are recognised after leading whitespace, so "   //second" is skipped, but the
    // line that is returned keeps its own leading tab and trailing '\r'.
    writeBytes(dir.file("a.txt"), "//first\n   //second\n\tvalue\r\n\n//last\n");
    std::ifstream in(dir.file("a.txt"));
    std::string line;
    ASSERT_TRUE(readNextNonCommentedLine(in, line, "//"));
    EXPECT_EQ(line, "\tvalue\r");
    ASSERT_TRUE(readNextNonCommentedLine(in, line, "//"));
    EXPECT_EQ(line, "");  // a blank line is not a comment
    // Only "//last" remains after the blank line, so the third call finds nothing more and reports
    // false.
    EXPECT_FALSE(readNextNonCommentedLine(in, line, "//"));

    std::ifstream again(dir.file("a.txt"));
    // An empty prefix matches every line, the blank one included, so no line is ever returned.
    EXPECT_FALSE(readNextNonCommentedLine(again, line, ""));  // every line is a comment
}

TEST(ModelFileUtils, SaveStreamToFileWritesOrReportsFailure) {
    TempDir dir;
    std::stringstream empty;
    // An empty stream still creates the file, with zero bytes.
    saveStreamToFile(empty, dir.file("empty.bin"), false);
    EXPECT_EQ(readBytes(dir.file("empty.bin")), "");

    std::stringstream content("ply\nbody");
    saveStreamToFile(content, dir.file("a.bin"), false);
    EXPECT_EQ(readBytes(dir.file("a.bin")), "ply\nbody");

    std::stringstream lost("data");
    // A missing parent folder is not created; the call fails a check instead of writing.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveStreamToFile(lost, dir.file("missing/a.bin"), false); },
                                            "Could not open file for writing, file: "));
}

TEST(ModelFileUtils, EncryptedFilesAreBareCipherText) {
    TempDir dir;
    std::stringstream empty;
    saveStreamToFile(empty, dir.file("empty.enc"), true);
    // The sizes fit whole 16-byte blocks with at least one byte of padding and no header: 0 bytes
    // of input give 16, and exactly 16 bytes give 32.
    EXPECT_EQ(readBytes(dir.file("empty.enc")).size(), 16u);

    const std::string block(16, 'x');
    std::stringstream sixteen(block);
    saveStreamToFile(sixteen, dir.file("block.enc"), true);
    const std::string cipher = readBytes(dir.file("block.enc"));
    EXPECT_EQ(cipher.size(), 32u);
    // The plaintext block must not appear anywhere verbatim in the output.
    EXPECT_EQ(cipher.find(block), std::string::npos);

    std::ifstream in(dir.file("block.enc"), std::ios::binary);
    std::stringstream plain;
    decryptIfstream(in, plain);
    EXPECT_EQ(plain.str(), block);

    writeBytes(dir.file("plain.txt"), "not a cipher text");
    std::ifstream bad(dir.file("plain.txt"), std::ios::binary);
    std::stringstream ignored;
    // Bytes that are not valid cipher text make decryptIfstream throw.
    EXPECT_THROW(decryptIfstream(bad, ignored), std::exception);
}

TEST(ModelFileUtils, LoadTextureFromTheModelFolder) {
    TempDir dir;
    const cv::Mat image(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    ASSERT_TRUE(cv::imwrite(dir.file("skin.png"), image));

    cv::Mat texture;
    std::string texturePath;
    // The texture name is resolved against the model file's folder, and the full resolved path is
    // handed back.
    loadTexture(dir.file("model.ply"), "skin.png", &texture, &texturePath);
    EXPECT_EQ(texturePath, dir.file("skin.png"));
    ASSERT_EQ(texture.type(), CV_8UC4);  // read unchanged: alpha kept
    EXPECT_EQ(cv::norm(texture, image, cv::NORM_INF), 0);

    // A missing image leaves the output Mat empty, and a null path pointer is accepted.
    loadTexture(dir.file("model.ply"), "absent.png", &texture, nullptr);
    EXPECT_TRUE(texture.empty());

    VerboseLog verbose;
    // With an empty name and no path to report, nothing is logged. Given a path pointer, an INFO
    // line appears and the pointed-to string keeps its earlier value.
    std::string log = vantor_test::captureStderr([&] { loadTexture(dir.file("model.ply"), "", nullptr, nullptr); });
    EXPECT_EQ(log, "");
    texturePath = "kept";
    log = vantor_test::captureStderr([&] { loadTexture(dir.file("model.ply"), "", nullptr, &texturePath); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Error: textureName doesn't exist in mesh file."));
    EXPECT_EQ(texturePath, "kept");
}

TEST(ModelFileUtils, LoadTextureRefusesNamesOutsideTheModelFolder) {
    TempDir dir;
    cv::Mat texture;
    // Parent-folder steps, absolute paths and the backslash form are each refused with a check.
    for (const std::string name : {"../secret.png", "a/../../b.png", "/etc/passwd", "..\\x.png"}) {
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { loadTexture(dir.file("m.ply"), name, &texture, nullptr); },
                                                "Texture name must"))
            << name;
    }
}

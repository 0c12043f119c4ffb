/*
 * Tests the text matrix reader and writer and the word-list reader. Matrices are read as
 * whitespace-separated numbers regardless of line breaks, and running short, meeting a non-number,
 * a zero size or a missing file stops with a check. The writer's exact text is fixed, and word
 * lists append to the caller's vector and report failure by returning false.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "io/text_files.h"
#include "test_support.h"

namespace {

// Binary mode keeps the newlines exactly as given.
std::string writeText(const vantor_test::TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Size and type are compared first because cv::norm on two arrays needs them to match; an infinity
// norm of zero then means every element is equal.
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

TEST(TextFiles, FloatMatricesIgnoreLineStructure) {
    vantor_test::TempDir dir;
    const cv::Mat expected = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
    // The last text holds extra tokens after the six numbers, which are never read, so trailing
    // content is ignored once rows times cols values are taken.
    for (const char* text : {"1 2 3\n4 5 6\n", "1 2 3 4 5 6", "1\n2\n3\n4\n5\n6", "1 2 3\t4 5 6 7 x y"}) {
        const cv::Mat mat = loadFloatMatFromCSV(writeText(dir, "m.txt", text), 2, 3);
        EXPECT_TRUE(sameMat(mat, expected)) << text;
        EXPECT_TRUE(mat.isContinuous());
    }
    // Exponent form, a leading plus and a missing leading digit are all accepted.
    std::istringstream stream("-1.5e1 +2 .25");
    EXPECT_TRUE(sameMat(loadFloatMatFromStream(stream, cv::Size(3, 1)), (cv::Mat_<float>(1, 3) << -15, 2, 0.25f)));

    // Running out of numbers, or meeting a non-number, fails; so does the last value.
    const std::string five = writeText(dir, "five.txt", "1 2 3 4 5");
    // The file reader takes all five values even though the last one ends at end of file.
    EXPECT_TRUE(sameMat(loadFloatMatFromCSV(five, 1, 5), (cv::Mat_<float>(1, 5) << 1, 2, 3, 4, 5)));
    // Sizes are (cols, rows): 3x2 needs six values from five; a comma is not whitespace, so
    // "1,2,3" fails at the second value; "1 2 " and "1 2 x" run out or hit a letter at the third;
    // the empty text has nothing for 1x1.
    const std::vector<std::pair<std::string, cv::Size>> bad = {
        {"1 2 3 4 5", {3, 2}},   {"1,2,3", {3, 1}}, {"1 2 ", {3, 1}},
        {"1 2 x", {3, 1}},       {"", {1, 1}},
    };
    for (const auto& c : bad) {
        std::istringstream in(c.first);
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { loadFloatMatFromStream(in, c.second); }, "stream.good()"))
            << c.first;
    }
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { loadFloatMatFromCSV(five, 0, 5); }, "rows > 0 && cols > 0"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { loadFloatMatFromCSV(dir.file("absent"), 1, 1); },
                                            "fin.is_open() " + dir.file("absent")));
}

TEST(TextFiles, FloatMatrixWriterRoundTrips) {
    vantor_test::TempDir dir;
    const cv::Mat mat = (cv::Mat_<float>(2, 2) << 0.5f, 2, 1e-07f, 3);
    const std::string path = dir.file("out.txt");
    saveFloatMatToCSV(path, mat);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each value is followed by a space and each row ends with a newline; 1e-07 comes out in
    // exponent form.
    EXPECT_EQ(text, "0.5 2 \n1e-07 3 \n");
    EXPECT_TRUE(sameMat(loadFloatMatFromCSV(path, 2, 2), mat));

    // The expected text is the check with CV_32F spelt out as its macro expansion, so the double
    // matrix (type 6) is refused against float (5).
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveFloatMatToCSV(path, cv::Mat(1, 1, CV_64F)); },
                                            "mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) (6 vs. 5)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveFloatMatToCSV(dir.file("no/dir.txt"), mat); },
                                            "Could not open file for writing, file: " + dir.file("no/dir.txt")));
}

TEST(TextFiles, WordLists) {
    vantor_test::TempDir dir;
    std::vector<std::string> words = {"old"};
    // Words are split on any whitespace, not on lines: the blank line and the leading spaces add
    // nothing, and the words go after the existing "old".
    EXPECT_TRUE(loadLinesFromTextFile(writeText(dir, "w.txt", "a b\n\n   c"), words));
    EXPECT_EQ(words, (std::vector<std::string>{"old", "a", "b", "c"}));
    // A missing file returns false and leaves the vector untouched.
    EXPECT_FALSE(loadLinesFromTextFile(dir.file("absent.txt"), words));
    EXPECT_EQ(words.size(), 4u);

    std::istringstream empty("");
    // An empty stream still counts as success and adds nothing.
    EXPECT_TRUE(loadLinesFromTextFile(empty, words));
    std::istringstream failed("x");
    // A stream already in a failed state is refused before anything is read.
    failed.setstate(std::ios::failbit);
    EXPECT_FALSE(loadLinesFromTextFile(failed, words));
    EXPECT_EQ(words.size(), 4u);
}

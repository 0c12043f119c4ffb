/*
 * Tests the JSON helpers used by the pipeline parameters. They cover path-suffix matching and
 * flattening nested JSON into slash-joined path lists and coefficient maps. They also cover
 * reading colours and sizes, parsing hex colours, reading the pipeline subtype from a file, and
 * deciding whether a name stays inside its base folder. Each case feeds small inline JSON through
 * the local parse helper and compares the outputs. Failure paths are checked through captured
 * stderr and check-failure messages from test_support.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "pipeline/json_reader.h"
#include "pipeline/parameters_json.h"
#include "test_support.h"

namespace {

// Parses text into a Json::Value. A parse error is recorded as a non-fatal failure carrying the
// parser's error text, and the root is still returned so the caller's checks run.
Json::Value parse(const std::string& text) {
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(parseJson(in, root, errors)) << errors;
    return root;
}

}  // namespace

TEST(ParametersJson, EndPath) {
    EXPECT_TRUE(endPath("gender", "gender"));
    EXPECT_TRUE(endPath("group/gender", "gender"));
    EXPECT_TRUE(endPath("group\\gender", "gender"));
    // "group_gender" is rejected because only '/' or '\\' counts as a boundary before the name.
    // "gender/x" is rejected because the name must end the path.
    EXPECT_FALSE(endPath("group_gender", "gender"));
    EXPECT_FALSE(endPath("gender/x", "gender"));
}

TEST(ParametersJson, LoadListsSkipsOnlyAtTheFirstLevel) {
    const Json::Value root =
        parse(R"({"default": ["a"], "extra": {"default": ["b"], "z": [true, null]}, "more": ["c", {"x": 1}]})");
    std::vector<std::string> items{"kept"};
    // Keys equal to "default" are dropped only at the top level: ["a"] vanishes, but
    // extra/default/b survives. Leaves become text, so true gives "true" and null gives an empty
    // last part. The object {"x": 1} inside an array yields nothing. New items are appended after
    // "kept".
    loadLists(root, items, "", "default");
    EXPECT_EQ(items, (std::vector<std::string>{"kept", "extra/default/b", "extra/z/true", "extra/z/", "more/c"}));

    items.clear();
    // A non-empty prefix is joined with '/', so "c" becomes "pre/c".
    loadLists(root["more"], items, "pre", "");
    EXPECT_EQ(items, std::vector<std::string>{"pre/c"});
}

TEST(ParametersJson, LoadCoeffs) {
    std::map<std::string, float> coeffs{{"a/b", 9.f}};
    // The existing "a/b" value 9 is overwritten by 0.25. Empty arrays and objects, the array [1]
    // and null add no float entry, while true converts to 1.
    loadCoeffs(parse(R"({"a": {"b": 0.25, "c": [], "d": {}}, "e": [1], "f": true, "g": null})"), coeffs, "");
    EXPECT_EQ(coeffs, (std::map<std::string, float>{{"a/b", 0.25f}, {"f", 1.f}}));

    std::map<std::string, Json::Value> leaves;
    // With Json::Value as the map's value type, the array [1] is kept whole as a leaf under "e",
    // but null is still dropped.
    loadCoeffs(parse(R"({"e": [1], "g": null})"), leaves, "");
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_TRUE(leaves["e"].isArray());

    // A single number at the top becomes the entry with the empty path.
    coeffs.clear();
    loadCoeffs(Json::Value(0.5), coeffs, "");
    EXPECT_EQ(coeffs, (std::map<std::string, float>{{"", 0.5f}}));
}

TEST(ParametersJson, ExtractColorAndSize) {
    // Sentinel value: any rejected input must leave all four channels at 7.
    const cv::Scalar untouched(7, 7, 7, 7);
    struct ColorCase {
        const char* json;
        cv::Scalar expected;
    };
    // Arrays fill channels 0, 1, 2 in order, and objects map blue, green, red to channels 0, 1, 2.
    // Channel 3 is set to 0 on success, even when alpha or a fourth element is given. Fewer than
    // three elements, a non-number, a missing key or a string leave the colour untouched.
    const std::vector<ColorCase> colors = {
        {R"([1, 2, 3])", {1, 2, 3, 0}},
        {R"({"red": 3, "blue": 1, "green": 2, "alpha": 9})", {1, 2, 3, 0}},
        {R"([1, 2, 3, 4])", {1, 2, 3, 0}},  // extra elements are ignored
        {R"([1, 2])", untouched},
        {R"([1, "x", 3])", untouched},
        {R"({"red": 3, "green": 2})", untouched},
        {R"("FF0000")", untouched},
    };
    for (const ColorCase& c : colors) {
        cv::Scalar color = untouched;
        // Each case is wrapped as {"v": ...} so bare arrays and strings go through the same object
        // parser.
        extractColor(parse(std::string("{\"v\": ") + c.json + "}")["v"], color);
        EXPECT_EQ(color, c.expected) << c.json;
    }

    const cv::Size bound(4096, 4096);
    cv::Size size(1, 1);
    // Width 5000 is clamped to the bound 4096, while height 1024 is within bounds and kept.
    extractSize(parse(R"({"width": 5000, "height": 1024})"), size, bound);
    EXPECT_EQ(size, cv::Size(4096, 1024));
    // A negative width, a missing height, a string width and the array form are all rejected
    // without changing the size.
    for (const char* bad : {R"({"width": -5, "height": 10})", R"({"width": 10})", R"({"width": "10", "height": 10})",
                            R"([10, 10])"}) {
        cv::Size kept(3, 4);
        extractSize(parse(bad), kept, bound);
        EXPECT_EQ(kept, cv::Size(3, 4)) << bad;
    }
}

TEST(ParametersJson, Hex2Color) {
    // Digits are read as RR GG BB and stored in OpenCV's B, G, R order: "FF8000" gives (0, 128,
    // 255, 0). The second case shows the digits are case-insensitive.
    EXPECT_EQ(hex2color("FF8000"), cv::Scalar(0, 128, 255, 0));
    EXPECT_EQ(hex2color("0a0B0c"), cv::Scalar(12, 11, 10, 0));
    // Empty input, non-hex digits and the wrong length all return NaN in every channel.
    for (const char* invalid : {"", "GG0000", "FF80"}) {
        const cv::Scalar c = hex2color(invalid);
        EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]) && std::isnan(c[2]) && std::isnan(c[3])) << invalid;
    }
    // The wrong length also writes an 'F'-severity line naming the failed length check, yet the
    // call above still returned NaN.
    const std::string log = vantor_test::captureStderr([] { hex2color("FF80"); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', "Check failed: colorString.length() == 6")) << log;
}

TEST(ParametersJson, ImportPipelineSubtype) {
    vantor_test::TempDir dir;
    std::ofstream(dir.file("p.json")) << R"({"pipeline_subtype": "head/legacy"})";
    std::ofstream(dir.file("empty.json")) << "{}";
    std::ofstream(dir.file("bad.json")) << "{";
    EXPECT_EQ(importPipelineSubtype(dir.file("p.json")), "head/legacy");
    // A document without the key yields an empty subtype. An unparsable file and a missing file
    // each fail a check with its own message.
    EXPECT_EQ(importPipelineSubtype(dir.file("empty.json")), "");
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { importPipelineSubtype(dir.file("bad.json")); },
                                            "Check failed: isParsingSuccessful Cannot parse"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { importPipelineSubtype(dir.file("none.json")); },
                                            "Check failed: fin.is_open() Cannot open the file"));
}

TEST(ParametersJson, NamesInsideTheirBaseFolder) {
    // Relative names are accepted, including the empty name, "./" steps, and ".." when it is only
    // part of a component ("a..b", "..a").
    for (const char* inside : {"long_01", "female/long_01", "base\\generated", "a..b/c", "..a", "", "x/./y"}) {
        EXPECT_TRUE(isNameInsideBaseFolder(inside)) << inside;
    }
    // Rejected: a leading '/' or '\\', and any component that is exactly "..", whichever separator
    // surrounds it.
    for (const char* outside : {"/etc", "\\share", "..", "../x", "a/../../b", "a\\..", "a/..\\b"}) {
        EXPECT_FALSE(isNameInsideBaseFolder(outside)) << outside;
    }
    // The explicit length 8 keeps the text after the embedded NUL, so the "/../x" behind it must
    // still be seen and rejected.
    EXPECT_FALSE(isNameInsideBaseFolder(std::string("ok\0/../x", 8)));
}

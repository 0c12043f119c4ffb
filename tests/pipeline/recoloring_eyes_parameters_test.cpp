/*
 * Tests building RecoloringEyesParameters from a file path or an input stream. Every fallback must
 * yield the same defaults: an empty path, an empty object, wrong-typed scalars, unparsable JSON
 * and a missing file. Of these, only the parse and open failures log an error. A full document
 * must set every field. Malformed colour or centre arrays must fail a check whose message names
 * the array.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "pipeline/recoloring_eyes_parameters.h"
#include "test_support.h"

using vantor_test::captureStderr;
using vantor_test::failsWithCheck;
using vantor_test::hasLogLine;

namespace {

// Builds from a stream instead of a path, so no files are needed.
RecoloringEyesParameters fromJson(const std::string& json) {
    std::istringstream in(json);
    return RecoloringEyesParameters(in);
}

// The values every fallback must reproduce exactly.
void expectDefaults(const RecoloringEyesParameters& p) {
    EXPECT_FALSE(p.addGlare);
    EXPECT_FALSE(p.addEyelidShadow);
    EXPECT_TRUE(p.ignoreBlackPixels);
    EXPECT_EQ(p.scleraDefaultColor, cv::Scalar(194, 194, 194, 0));
    EXPECT_EQ(p.irisDefaultColor, cv::Scalar(40, 40, 40, 0));
    EXPECT_EQ(p.eyeCenter, cv::Point2f(255, 256));
    EXPECT_EQ(p.irisMinRadius, 100.f);
    EXPECT_EQ(p.irisMaxRadius, 107.f);
    EXPECT_EQ(p.pupilMaxColorValue, 50.f);
    EXPECT_EQ(p.scleraShiftScale, 1.f);
}

}  // namespace

TEST(RecoloringEyesParameters, DefaultsFromEveryFallback) {
    // An empty path silently falls back to the defaults without logging anything.
    std::string log = captureStderr([] { expectDefaults(RecoloringEyesParameters(std::string())); });
    EXPECT_EQ(log, "");
    expectDefaults(fromJson("{}"));
    // Wrong types outside the arrays keep the defaults silently.
    log = captureStderr([] { expectDefaults(fromJson(R"({"irisDefaultColor": "red", "irisMinRadius": "big"})")); });
    EXPECT_EQ(log, "");
    log = captureStderr([] { expectDefaults(fromJson("{")); });
    EXPECT_TRUE(hasLogLine(log, 'E', "Cannot parse json configuration file.")) << log;
    // A missing file logs an 'E' line with its path but still builds the defaults.
    log = captureStderr([] { expectDefaults(RecoloringEyesParameters("/nonexistent/params.json")); });
    EXPECT_TRUE(hasLogLine(log, 'E', "Cannot open the file /nonexistent/params.json")) << log;
}

TEST(RecoloringEyesParameters, ReadsEveryKey) {
    // addEyelidShadow given as 1 shows integers are accepted for booleans. Colour arrays take
    // three numbers and leave channel 3 at 0.
    const RecoloringEyesParameters p = fromJson(R"({
        "addGlare": true, "addEyelidShadow": 1, "ignoreBlackPixels": false,
        "scleraDefaultColor": [1, 2, 3], "irisDefaultColor": [4.5, 5, 6],
        "eyeCenter": [250, 260], "irisMinRadius": 90.5, "irisMaxRadius": 95,
        "pupilMaxColorValue": 10, "scleraShiftScale": 0.5})");
    EXPECT_TRUE(p.addGlare);
    EXPECT_TRUE(p.addEyelidShadow);
    EXPECT_FALSE(p.ignoreBlackPixels);
    EXPECT_EQ(p.scleraDefaultColor, cv::Scalar(1, 2, 3, 0));
    EXPECT_EQ(p.irisDefaultColor, cv::Scalar(4.5, 5, 6, 0));
    EXPECT_EQ(p.eyeCenter, cv::Point2f(250, 260));
    EXPECT_EQ(p.irisMinRadius, 90.5f);
    EXPECT_EQ(p.irisMaxRadius, 95.f);
    EXPECT_EQ(p.pupilMaxColorValue, 10.f);
    EXPECT_EQ(p.scleraShiftScale, 0.5f);
}

// Arrays are strict, unlike scalars: a wrong length fails a size check whose message shows both
// sizes, and a non-numeric element fails a per-element conversion check.
TEST(RecoloringEyesParameters, MalformedArraysFailTheirChecks) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"scleraDefaultColor": [1, 2, 3, 4]})", "Check failed: scleraDefaultColorValue.size() == 3 (4 vs. 3)"},
        {R"({"irisDefaultColor": [1, "x", 3]})",
         "Check failed: irisDefaultColorValue[i].isConvertibleTo(Json::realValue)"},
        {R"({"eyeCenter": [1]})", "Check failed: eyeCenterValue.size() == 2 (1 vs. 2)"},
        {R"({"eyeCenter": [1, [2]]})", "Check failed: eyeCenterValue[i].isConvertibleTo(Json::realValue)"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(failsWithCheck([&] { fromJson(c.first); }, c.second)) << c.first;
    }
}

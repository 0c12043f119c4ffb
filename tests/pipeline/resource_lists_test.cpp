/*
 * Tests the readers that pick haircut and blendshape names for a pipeline subtype from a resources
 * JSON document. A subtype "a/b" selects the entry at root[a][b]. Names under "default" come out
 * bare in the default reader, and names under other keys get their key as a prefix in the other
 * reader. Results are appended to the caller's vectors.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "pipeline/resource_lists.h"
#include "test_support.h"

namespace {

// The default blendshapes entry is an object, so its item comes out as "set/mobile_51". The nemble
// entry has no blendshapes at all.
const char kDocument[] = R"({
  "bust": {"mobile": {
      "haircuts": {"default": ["short", "long"], "extra": ["curly"]},
      "blendshapes": {"default": {"set": ["mobile_51"]}, "custom": ["visemes"]}}},
  "nemble": {"watertight": {"haircuts": {"default": ["bald"]}}}
})";

}  // namespace

TEST(ResourceLists, DefaultAndOtherLists) {
    struct Case {
        std::string subtype;
        bool defaults;
        std::vector<std::string> haircuts;
        std::vector<std::string> blendshapes;
    };
    const std::vector<Case> cases = {
        {"bust/mobile", true, {"short", "long"}, {"set/mobile_51"}},
        {"bust/mobile", false, {"extra/curly"}, {"custom/visemes"}},
        {"nemble/watertight", true, {"bald"}, {}},
        {"head/mobile", true, {}, {}},
        {"bust", false, {}, {}},
    };
    // Each case reads a fresh stream because parsing consumes it. haircuts starts with "before" to
    // show the readers append rather than replace. Unknown subtypes and the one-part "bust" still
    // return 0 and add nothing.
    for (const Case& c : cases) {
        std::istringstream in(kDocument);
        std::vector<std::string> haircuts{"before"};
        std::vector<std::string> blendshapes;
        const int result = c.defaults ? vantor::getDefaultResourcesForPipelineSubtype(in, c.subtype, &haircuts, &blendshapes)
                                      : vantor::getResourcesForPipelineSubtype(in, c.subtype, &haircuts, &blendshapes);
        EXPECT_EQ(result, 0);
        std::vector<std::string> expected{"before"};
        expected.insert(expected.end(), c.haircuts.begin(), c.haircuts.end());
        EXPECT_EQ(haircuts, expected) << c.subtype;
        EXPECT_EQ(blendshapes, c.blendshapes) << c.subtype;
    }

    std::istringstream in(kDocument);
    // Null output pointers are accepted and the call still succeeds.
    EXPECT_EQ(vantor::getResourcesForPipelineSubtype(in, "bust/mobile", nullptr, nullptr), 0);
}

TEST(ResourceLists, InvalidJsonLeavesOutputsUnchanged) {
    // Truncated JSON makes the reader return 1 and log two 'E' lines, one with the parser's error
    // text, and leave the outputs as they were.
    std::istringstream in("{\"bust\": ");
    std::vector<std::string> haircuts{"kept"};
    int result = 0;
    const std::string log = vantor_test::captureStderr(
        [&] { result = vantor::getDefaultResourcesForPipelineSubtype(in, "bust/mobile", &haircuts, nullptr); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(haircuts, std::vector<std::string>{"kept"});
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unable to parse resources json!")) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "error: ")) << log;
}

TEST(ResourceLists, SubtypeEntryIsFoundPartByPart) {
    Json::Value root;
    // The subtype's parts are looked up one level at a time, nemble first, then watertight.
    root["nemble"]["watertight"]["k"] = 1;
    std::string subtype = "nemble/watertight";
    EXPECT_EQ(vantor::getResourcesJsonForPipelineSubtype(root, subtype)["k"].asInt(), 1);
}

/*
 * Tests the shared enum converters in both directions, the unit conversion factor, the grouping of
 * device identifiers and the defaults of two parameter records. Converting an out-of-range value
 * to text returns an empty string and writes an error line. Converting an unknown name back
 * returns 0 and writes nothing. captureStderr collects that output so each test can check it. The
 * device tests also read the DeviceTypeName table to check the size of each group.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/records.h"
#include "core/types.h"
#include "test_support.h"

using vantor_test::captureStderr;

namespace {

// One table row: an enum's integer value and the exact text it must convert to and from. It is
// kept as int so that one row type serves every enum.
struct NameCase {
    int value;
    const char* name;
};

// Checks each row both ways. The value cast to Enum must print as the name, and parsing the name
// must give back the value, compared as an integer.
template <typename Enum>
void expectRoundTrips(const std::vector<NameCase>& cases, std::string (*toString)(Enum),
                      Enum (*fromString)(const std::string&)) {
    for (const NameCase& c : cases) {
        EXPECT_EQ(toString(static_cast<Enum>(c.value)), c.name);
        EXPECT_EQ(fromString(c.name), c.value) << c.name;
    }
}

}  // namespace

// Each row pairs a value with its exact spelling, including "centimetres" and the singular "foot",
// so any change to a converter's table breaks this test.
TEST(SharedEnums, EveryNameConvertsBothWays) {
    expectRoundTrips<DeviceOrientation>({{0, "unknown"}, {1, "portrait"}, {2, "portrait_upside_down"},
                                         {3, "landscape_left"}, {4, "landscape_right"}, {5, "face_up"},
                                         {6, "face_down"}},
                                        deviceOrientation2string, string2deviceOrientation);
    expectRoundTrips<ScanningType>({{0, "unknown"}, {1, "object_scanning"}, {2, "face_scanning"},
                                    {3, "full_body_scanning"}, {4, "environment_scanning"}},
                                   scanningType2string, string2scanningType);
    expectRoundTrips<PipelineType>({{0, "unknown_pipeline"}, {1, "object_pipeline"}, {2, "face_pipeline"},
                                    {3, "full_body_pipeline"}, {4, "environment_pipeline"}},
                                   pipelineType2string, string2pipelineType);
    expectRoundTrips<PhysicalUnits>({{0, "unknown"}, {1, "meters"}, {2, "millimeters"}, {3, "centimetres"},
                                     {4, "inches"}, {5, "foot"}},
                                    physicalUnits2string, string2physicalUnits);
    expectRoundTrips<ModelOrientation>({{0, "unknown"}, {1, "default"}, {2, "X"}, {3, "Y"}, {4, "Z"}},
                                       modelOrientation2string, string2modelOrientation);
}

TEST(SharedEnums, ValueOutsideTableGivesEmptyNameAndErrorLine) {
    struct Case {
        std::function<std::string()> convert;
        const char* message;
    };
    // Each value is one past the last entry of its table (for example device orientation has seven
    // names, 0 to 6, so 7), or -1. The message must carry the raw integer.
    const std::vector<Case> cases = {
        {[] { return deviceOrientation2string(static_cast<DeviceOrientation>(7)); }, "invalid device orientation: 7"},
        {[] { return scanningType2string(static_cast<ScanningType>(5)); }, "invalid scanning type: 5"},
        {[] { return pipelineType2string(static_cast<PipelineType>(-1)); }, "invalid pipeline type: -1"},
        {[] { return physicalUnits2string(static_cast<PhysicalUnits>(6)); }, "invalid physical units: 6"},
        {[] { return modelOrientation2string(static_cast<ModelOrientation>(5)); }, "invalid model orientation: 5"},
    };
    for (const Case& c : cases) {
        // Seeded with non-empty text, so the empty-result check proves the converter ran and
        // returned "".
        std::string result = "not called";
        const std::string log = captureStderr([&] { result = c.convert(); });
        EXPECT_EQ(result, "");
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', c.message)) << log;
    }
}

// Parsing is exact: any name not in the table yields 0, however close it is to a valid name.
TEST(SharedEnums, UnknownNameGivesZeroSilently) {
    const std::string log = captureStderr([] {
        EXPECT_EQ(string2physicalUnits("Meters"), 0);  // case matters
        EXPECT_EQ(string2pipelineType("unknown"), 0);  // value 0 is "unknown_pipeline"
        EXPECT_EQ(string2deviceOrientation(""), 0);
        EXPECT_EQ(string2modelOrientation("x"), 0);
        EXPECT_EQ(string2scanningType(" face_scanning"), 0);  // nothing is trimmed
    });
    // Unlike printing an out-of-range value, a failed parse writes nothing at all.
    EXPECT_EQ(log, "");
}

// The result multiplies a length in the first unit to give it in the second: millimetres to meters
// 0.001, centimetres to millimeters 10, feet to inches 12. An unknown source unit gives 1 against
// meters.
TEST(SharedEnums, TranslatePhysicalUnits) {
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PHYSICAL_UNITS_UNKNOWN, PHYSICAL_UNITS_METERS), 1.0f);
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PHYSICAL_UNITS_MILLIMETERS, PHYSICAL_UNITS_METERS), 0.001f);
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PHYSICAL_UNITS_CENTIMETRES, PHYSICAL_UNITS_MILLIMETERS), 10.0f);
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PHYSICAL_UNITS_FOOT, PHYSICAL_UNITS_INCHES), 12.0f);

    // With any argument out of range, the factor falls back to 1.0.
    float factor = 0;
    const std::string log = captureStderr(
        [&] { factor = translatePhysicalUnits(static_cast<PhysicalUnits>(7), static_cast<PhysicalUnits>(9)); });
    EXPECT_EQ(factor, 1.0f);
    EXPECT_NE(log.find("invalid physical units: 7"), std::string::npos);
    EXPECT_EQ(log.find("invalid physical units: 9"), std::string::npos) << "only the first bad argument is named";
}

// Identifiers must match exactly, case included. An identifier in no group, an empty string and
// the word "unknown" all give 0.
TEST(DeviceTypes, IdentifiersMapToTheirGroup) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"iPad4,5", 5}, {"IntelRealSense D415", 16}, {"TangoDevice", 19}, {"iPad3,4", 1}, {"iPad7,6", 11},
        {"iPad11,2", 8}, {"unknown", 0}, {"", 0}, {"iPad9,9", 0}, {"intelrealsense", 0}};
    for (const auto& [identifier, type] : cases) {
        EXPECT_EQ(string2deviceType(identifier), type) << identifier;
    }
}

TEST(DeviceTypes, RepresentativesAndGroupSizes) {
    // Printing a type gives a single identifier of its group. Type 11 prints as "iPad6,11",
    // although "iPad7,6" also parses to 11 above.
    EXPECT_EQ(deviceType2string(static_cast<DeviceType>(19)), "TangoDevice");
    EXPECT_EQ(deviceType2string(static_cast<DeviceType>(11)), "iPad6,11");
    EXPECT_EQ(deviceType2string(static_cast<DeviceType>(1)), "iPad3,4");
    std::string result = "not called";
    // 20 is one past the last group (0 to 19), so the call logs an error and returns "".
    const std::string log = captureStderr([&] { result = deviceType2string(static_cast<DeviceType>(20)); });
    EXPECT_EQ(result, "");
    EXPECT_NE(log.find("invalid device type: 20"), std::string::npos);

    // Filled once, however many calls came before.
    const std::vector<size_t> sizes = {1, 3, 3, 2, 3, 3, 3, 2, 2, 2, 2, 4, 2, 2, 4, 1, 1, 1, 1, 1};
    // DeviceTypeName has one entry per type, each holding that group's identifiers. For example
    // type 11 has four and type 0 one.
    ASSERT_EQ(DeviceTypeName.size(), sizes.size());
    for (size_t t = 0; t < sizes.size(); ++t) {
        EXPECT_EQ(DeviceTypeName[t].size(), sizes[t]) << "type " << t;
    }
}

// The constructor takes faces target, faces limit, regularizer and maximum cost, in that order.
// Swapping the first two would still compile but fails here.
TEST(SharedRecords, SimplificationRuleKeepsFieldOrder) {
    const SimplificationRule rule(5000, 4000, 0.0001f, std::numeric_limits<float>::max());
    EXPECT_EQ(rule.facesTarget, 5000u);
    EXPECT_EQ(rule.facesLimit, 4000u);
    EXPECT_FLOAT_EQ(rule.regularizer, 0.0001f);
    EXPECT_EQ(rule.maxCost, std::numeric_limits<float>::max());
}

// A default-constructed record must hold these exact values. value5 is the largest finite float,
// written as a literal.
TEST(SharedRecords, PrintingPreparationDefaults) {
    const PrintingPreparationParams p;
    EXPECT_FALSE(p.flag1);
    EXPECT_FALSE(p.flag2);
    EXPECT_EQ(p.value1, 1.0f);
    EXPECT_EQ(p.value2, -1.0f);
    EXPECT_EQ(p.count1, 1);
    EXPECT_EQ(p.count2, 3);
    EXPECT_FALSE(p.flag3);
    EXPECT_EQ(p.value3, 0.003f);
    EXPECT_EQ(p.value4, 0.0f);
    EXPECT_EQ(p.value5, 3.4028235e38f);
    EXPECT_FALSE(p.flag4);
    EXPECT_EQ(p.value6, 0.0015f);
    EXPECT_EQ(p.value7, -1.0f);
    EXPECT_EQ(p.value8, -1.0f);
    EXPECT_EQ(p.count3, -1);
}

/*
 * Tests the text conversions for HeadPipelineSubtype and MeshFormat, plus the mesh file names and
 * extensions built from a format. It also checks what unknown input returns and logs.
 * captureStderr runs a body and returns what it wrote to standard error, so each fallback value is
 * checked together with its log line.
 */
#include <gtest/gtest.h>

#include "core/pipeline_config.h"
#include "test_support.h"

using vantor_test::captureStderr;

TEST(HeadPipelineSubtypes, EveryNameConvertsBothWays) {
    // Values 0 through 14 must each have a non-empty name that parses back to the same value; 15
    // is treated as invalid below.
    for (int value = 0; value < 15; ++value) {
        const std::string name = headPipelineSubtype2string(static_cast<HeadPipelineSubtype>(value));
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(string2headPipelineSubtype(name), value) << name;
    }
    EXPECT_EQ(string2headPipelineSubtype("tindra/auto"), TINDRA_AUTO);
    EXPECT_EQ(headPipelineSubtype2string(BUST_MOBILE), "bust/mobile");
    EXPECT_EQ(headPipelineSubtype2string(NEMBLE_WATERTIGHT), "nemble/watertight");
}

TEST(HeadPipelineSubtypes, BadArgumentsGiveFallbacks) {
    struct Case {
        std::function<std::string()> call;
        std::string result;
        std::string log;  // empty: nothing is logged
    };
    const std::vector<Case> cases = {
        {[] { return std::to_string(string2headPipelineSubtype("")); }, "0", ""},
        {[] { return std::to_string(string2headPipelineSubtype("Head/mobile")); }, "0",
         "Unknown head pipeline subtype: Head/mobile"},
        {[] { return headPipelineSubtype2string(static_cast<HeadPipelineSubtype>(15)); }, "",
         "invalid head pipeline subtype: 15"},
        {[] { return headPipelineSubtype2string(static_cast<HeadPipelineSubtype>(-2)); }, "",
         "invalid head pipeline subtype: -2"},
    };
    for (const Case& c : cases) {
        std::string result;
        const std::string log = captureStderr([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
}

TEST(MeshFormats, NamesFilesAndExtensions) {
    const std::vector<std::tuple<MeshFormat, std::string, std::string>> cases = {
        {MESH_FORMAT_PLY, "ply", "model.ply"},    {MESH_FORMAT_OBJ, "obj", "model.obj"},
        {MESH_FORMAT_FBX, "fbx", "model.fbx"},    {MESH_FORMAT_GLTF, "gltf", "model.gltf"},
        {MESH_FORMAT_GLB, "glb", "model.glb"},
    };
    for (const auto& [format, name, file] : cases) {
        EXPECT_EQ(meshFormatToString(format), name);
        EXPECT_EQ(stringToMeshFormat(name), format);
        EXPECT_EQ(getAvatarMeshFilename(format), file);
        // The extension is "." followed by the format name, for example ".ply".
        EXPECT_EQ(getFileExtensionForMeshFormat(format), "." + name);
    }
}

TEST(MeshFormats, UnknownFormatsFallBack) {
    MeshFormat parsed = MESH_FORMAT_PLY;
    // Format parsing is case-sensitive too: "PLY" gives MESH_FORMAT_UNKNOWN.
    std::string log = captureStderr([&] { parsed = stringToMeshFormat("PLY"); });
    EXPECT_EQ(parsed, MESH_FORMAT_UNKNOWN);
    EXPECT_NE(log.find("Invalid mesh format string: PLY"), std::string::npos);
    log = captureStderr([&] { parsed = stringToMeshFormat(""); });
    EXPECT_EQ(parsed, MESH_FORMAT_UNKNOWN);
    EXPECT_NE(log.find("Invalid mesh format string: "), std::string::npos);

    std::string text;
    log = captureStderr([&] { text = meshFormatToString(MESH_FORMAT_UNKNOWN); });
    EXPECT_EQ(text, "");
    // MESH_FORMAT_UNKNOWN appears as 5 in the log.
    EXPECT_NE(log.find("Unknown mesh format: 5"), std::string::npos);
    log = captureStderr([&] { text = getFileExtensionForMeshFormat(MESH_FORMAT_UNKNOWN); });
    // The unknown format's name is empty, so its extension is just ".".
    EXPECT_EQ(text, ".");
    log = captureStderr([&] { text = getAvatarMeshFilename(MESH_FORMAT_UNKNOWN); });
    // The mesh file name falls back to the PLY name, and a warning says so.
    EXPECT_EQ(text, "model.ply");
    EXPECT_NE(log.find("Unknown mesh format: 5. PLY format will be used."), std::string::npos) << log;
}

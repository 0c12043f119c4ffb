/*
 * Tests how head pipeline parameters get their defaults and how they are read from a JSON
 * parameters file. A record is built from a path, which is empty for no file. initDefaultParams
 * resets the fields that depend on the subtype, and initParams reads a stream and reports problems
 * on stderr. readParams wraps one read with stderr capture and optional verbose logging.
 * runReadCases compares each resulting record with its expected log line, and also checks that the
 * line appears without verbose logging.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "core/check.h"
#include "pipeline/head_pipeline_parameters.h"
#include "test_support.h"

using vantor_test::captureStderr;
using vantor_test::hasLogLine;
using vantor_test::VerboseLog;

namespace {

// Unset colours are all-NaN scalars, so each of the four channels is tested on its own. An
// equality comparison cannot be used because NaN never equals NaN.
bool allNaN(const cv::Scalar& c) {
    return std::isnan(c[0]) && std::isnan(c[1]) && std::isnan(c[2]) && std::isnan(c[3]);
}

}  // namespace

TEST(HeadPipelineParameters, EmptyPathGivesBustStaticDefaultsSilently) {
    std::string log;
    std::unique_ptr<HeadPipelineParameters> p;
    {
        VerboseLog verbose;
        // captureStderr runs the lambda and returns what it wrote to stderr. The record is built
        // inside the lambda so that the constructor's output is caught.
        log = captureStderr([&] { p = std::make_unique<HeadPipelineParameters>(std::string()); });
    }
    EXPECT_EQ(log, "");
    EXPECT_EQ(p->subtype, BUST_STATIC);
    EXPECT_EQ(p->outputMeshFormat, MESH_FORMAT_PLY);
    EXPECT_FALSE(p->parametricEyesTexture);
    EXPECT_FALSE(p->modelInfoGender || p->modelInfoFacialLandmarks68 || p->removeSmile || p->addEyelidShadow);
    EXPECT_TRUE(allNaN(p->eyeScleraColor) && allNaN(p->eyeIrisColor) && allNaN(p->hairColor) && allNaN(p->teethColor));
    EXPECT_TRUE(p->allowModifyNeck && p->allowModifyVertices && p->cutAndCapBottom && p->saveLodTexture);
    // A texture size of 0 x 0 is the default.
    EXPECT_EQ(p->textureSize, cv::Size(0, 0));
    EXPECT_EQ(p->generatedHaircutFacesCount, 5000u);
    EXPECT_EQ(p->reconstructionFacesCount, 45000u);
    EXPECT_EQ(p->outputMode, 1);
    EXPECT_FLOAT_EQ(p->yRotationThreshold, 14.0f);
    EXPECT_TRUE(p->haircuts.empty() && p->blendshapes.empty() && p->watermarks.empty());
    EXPECT_TRUE(p->shapeModifications.empty());

    // The parametrisation constants fit the geometry image exactly.
    const CylinderPipelineParameters& c = p->cylinderPipelineParameters;
    // The geometry image has exactly one pixel for each hat and cylinder point, none left over.
    EXPECT_EQ(c.cylinderWithHatGeometryImageSize.area(),
              c.hatRings * c.hatPointsPerRing + c.cylinderRings * c.cylinderPointsPerRing);
    EXPECT_EQ(c.inputImageShortSide, 960);
    EXPECT_EQ(c.parametrizationCenter, cv::Point3f(0.f, -0.1f, 0.05f));
    // The UV mapping fraction of the texture width comes to 96 pixels.
    EXPECT_FLOAT_EQ(c.uvMappingFraction * c.cylinderWithHatTextureImageSize.width, 96.f);
}

TEST(HeadPipelineParameters, SubtypeDefaults) {
    HeadPipelineParameters p{std::string()};

    // initDefaultParams is called again and again on one record. Each call must set its fields,
    // not only switch them on.
    p.initDefaultParams(UMA2_MALE);
    EXPECT_TRUE(p.parametricEyesTexture);
    p.initDefaultParams(UMA2_FEMALE);
    EXPECT_TRUE(p.parametricEyesTexture);
    // TINDRA_AUTO turns parametric eyes off again after the UMA2 calls, which shows the field is
    // reset on every call.
    p.initDefaultParams(TINDRA_AUTO);
    EXPECT_FALSE(p.parametricEyesTexture);

    // Subtype 8 sets its shape modification even over an existing value, keeps other entries
    // and lists, and switches to glb; a later subtype restores ply but keeps the entry.
    p.haircuts = {"female/long_01"};
    p.shapeModifications = {{"corvale/corvale_body_00", 0.3f}, {"other", 0.7f}};
    p.removeSmile = true;
    // Over the earlier 0.3 the corvale entry is expected to become 1.0. The "other" entry is
    // expected to keep 0.7, and removeSmile is expected to be cleared.
    p.initDefaultParams(CORVALE_UNIFIED);
    EXPECT_EQ(p.subtype, CORVALE_UNIFIED);
    EXPECT_FLOAT_EQ(p.shapeModifications.at("corvale/corvale_body_00"), 1.0f);
    EXPECT_FLOAT_EQ(p.shapeModifications.at("other"), 0.7f);
    EXPECT_EQ(p.outputMeshFormat, MESH_FORMAT_GLB);
    EXPECT_FALSE(p.removeSmile);
    // Going back to a bust subtype restores ply but does not remove the shape modification entry
    // added for subtype 8.
    p.initDefaultParams(BUST_MOBILE);
    EXPECT_EQ(p.outputMeshFormat, MESH_FORMAT_PLY);
    EXPECT_EQ(p.shapeModifications.count("corvale/corvale_body_00"), 1u);
    EXPECT_EQ(p.haircuts, std::vector<std::string>{"female/long_01"});
}

namespace {

// ok holds initParams' return value, and log holds everything the read wrote to stderr.
struct ReadResult {
    bool ok = false;
    std::string log;
};

// Reads `json` with applyDefaults into `p`, showing WARNING lines too (as with -log)
// unless `verbose` is false (the program's level without -log).
ReadResult readParams(HeadPipelineParameters& p, const std::string& json, bool verbose = true) {
    ReadResult r;
    // The optional holds a VerboseLog only when verbose is set, and it lasts until the function
    // returns, after the capture.
    std::optional<VerboseLog> shown;
    if (verbose) {
        shown.emplace();
    }
    std::istringstream in(json);
    // The true argument is applyDefaults, so the read starts from subtype defaults rather than
    // merging into the record's current values.
    r.log = captureStderr([&] { r.ok = p.initParams(&in, true); });
    return r;
}

struct ReadCase {
    std::string json;
    std::function<void(const HeadPipelineParameters&)> check;
    const char* log;  // expected line: severity letter then text ("EUnknown ..."); empty for none
};

// Reads each case into a fresh record whose subtype is head/mobile, as the front end
// leaves it before the file is read. The expected line is meant for the user: it is
// shown without -log too.
void runReadCases(const std::vector<ReadCase>& cases, const std::string& before, const std::string& after) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.json);
        HeadPipelineParameters p{std::string()};
        // The "{}" case expects BUST_STATIC after this HEAD_MOBILE start, which shows that a read
        // with defaults resets the subtype when the file names none.
        p.subtype = HEAD_MOBILE;
        const ReadResult r = readParams(p, before + c.json + after);
        EXPECT_TRUE(r.ok);
        c.check(p);
        // An empty expected line is a lone '\0', so this branch runs only when a line is expected.
        if (*c.log) {
            EXPECT_TRUE(hasLogLine(r.log, c.log[0], c.log + 1)) << r.log;
            // The second read uses a fresh record without verbose logging. Only its log is
            // compared, which shows the line is printed at the program's default level too.
            HeadPipelineParameters quiet{std::string()};
            const ReadResult withoutLog = readParams(quiet, before + c.json + after, false);
            EXPECT_TRUE(hasLogLine(withoutLog.log, c.log[0], c.log + 1)) << "without -log: " << withoutLog.log;
        } else {
            // With no expected line, stderr must stay empty even at the verbose level.
            EXPECT_EQ(r.log, "");
        }
    }
}

}  // namespace

TEST(ParametersFile, TopLevelKeys) {
    using Case = ReadCase;
    // A number in place of a subtype name is reported as unknown and leaves bust/static. An
    // unknown format string leaves MESH_FORMAT_UNKNOWN in place of the default.
    const std::vector<Case> cases = {
        {"{}", [](const HeadPipelineParameters& p) { EXPECT_EQ(p.subtype, BUST_STATIC); }, ""},
        {R"({"pipeline_subtype": "head/mobile", "output_mesh_format": "obj"})",
         [](const HeadPipelineParameters& p) {
             EXPECT_EQ(p.subtype, HEAD_MOBILE);
             EXPECT_EQ(p.outputMeshFormat, MESH_FORMAT_OBJ);
         },
         ""},
        // The subtype's defaults come before the file's other keys.
        {R"({"pipeline_subtype": "corvale/corvale_unified"})",
         [](const HeadPipelineParameters& p) { EXPECT_EQ(p.outputMeshFormat, MESH_FORMAT_GLB); }, ""},
        {R"({"pipeline_subtype": 7})", [](const HeadPipelineParameters& p) { EXPECT_EQ(p.subtype, BUST_STATIC); },
         "EUnknown head pipeline subtype: 7"},
        {R"({"output_mesh_format": "stl"})",
         [](const HeadPipelineParameters& p) { EXPECT_EQ(p.outputMeshFormat, MESH_FORMAT_UNKNOWN); },
         "EInvalid mesh format string: stl"},
        // A number is a switch; a string is not, and is named.
        {R"({"save_haircut_meshes": "yes", "with_watermarks": 1})",
         [](const HeadPipelineParameters& p) {
             // The string "yes" is refused with an error naming the type found, so the switch
             // keeps false. The number 1 turns with_watermarks on.
             EXPECT_FALSE(p.saveHaircutMeshes);
             EXPECT_TRUE(p.withWatermarks);
         },
         "EWrong type of field: save_haircut_meshes, expected type: bool (found a string)"},
        {R"({"haircuts": {"base": ["generated"], "female": ["long_01"]}, "blendshapes": ["mobile_51"]})",
         [](const HeadPipelineParameters& p) {
             // A haircuts object groups names under folder keys, and each name is stored as
             // folder/name.
             EXPECT_EQ(p.haircuts, (std::vector<std::string>{"base/generated", "female/long_01"}));
             EXPECT_EQ(p.blendshapes, std::vector<std::string>{"mobile_51"});
         },
         ""},
        {R"({"model_info": ["gender", "group/age", "eyes"], "additional_textures": {"g": ["lips_mask"]}})",
         [](const HeadPipelineParameters& p) {
             // "group/age" sets the age flag because key paths match at their end. The
             // additional_textures group "g" with "lips_mask" sets lipsMask but leaves the normal
             // map off.
             EXPECT_TRUE(p.modelInfoGender);
             EXPECT_TRUE(p.modelInfoAge);
             EXPECT_FALSE(p.modelInfoRace || p.modelInfoEyeIrisColor || p.modelInfoEyeScleraColor);
             EXPECT_TRUE(p.lipsMask);
             EXPECT_FALSE(p.normalMap);
         },
         ""},
        {R"({"model_info": {"group": ["hair_color"]}})",
         [](const HeadPipelineParameters& p) { EXPECT_TRUE(p.modelInfoHairColor); }, ""},
        {R"({"shape_modifications": {"corvale": {"corvale_body_00": 0.5}, "demo": {}}})",
         [](const HeadPipelineParameters& p) {
             // The empty group "demo" adds no entry, and each weight is stored under its
             // group/name key.
             EXPECT_EQ(p.shapeModifications, (std::map<std::string, float>{{"corvale/corvale_body_00", 0.5f}}));
         },
         ""},
        // Weights beyond float's range are infinities of their sign, refused when applied.
        {R"({"shape_modifications": {"demo": {"slim_face": 1e308, "female_neck": -1e308, "x": 3e38}}})",
         [](const HeadPipelineParameters& p) {
             // 1e308 and -1e308 are beyond float's range and become infinities of their sign. 3e38
             // is just below float's maximum of about 3.4e38 and stays finite.
             const float inf = std::numeric_limits<float>::infinity();
             EXPECT_EQ(p.shapeModifications, (std::map<std::string, float>{
                                                 {"demo/slim_face", inf}, {"demo/female_neck", -inf}, {"demo/x", 3e38f}}));
         },
         ""},
        // Comments are accepted.
        {"// a comment\n{\"pipeline_subtype\": \"uma2/male\" /* inline */}",
         [](const HeadPipelineParameters& p) {
             // JSON comments are accepted, and naming a UMA2 subtype brings in its defaults, here
             // parametric eyes.
             EXPECT_EQ(p.subtype, UMA2_MALE);
             EXPECT_TRUE(p.parametricEyesTexture);
         },
         ""},
    };
    // With an empty prefix and suffix, each case's JSON is the whole file.
    runReadCases(cases, "", "");
}

TEST(ParametersFile, AvatarModifications) {
    using Case = ReadCase;
    // Each case is the value of "avatar_modifications". The other cases show that a fractional
    // count is cut to 1200 and that a text count draws only a warning and keeps the default.
    const std::vector<Case> cases = {
        {R"({"remove_smile": 1, "hair_color": [10, 20, 30], "texture_size": {"width": 5000, "height": 1024}})",
         [](const HeadPipelineParameters& p) {
             // The width 5000 is cut to 4096 while the height 1024 is kept. A three-number colour
             // gets 0 as its fourth channel.
             EXPECT_TRUE(p.removeSmile);
             EXPECT_EQ(p.hairColor, cv::Scalar(10, 20, 30, 0));
             EXPECT_EQ(p.textureSize, cv::Size(4096, 1024));
         },
         ""},
        {R"({"hair_color": {"red": 1, "green": 2}, "eye_iris_color": {"blue": 1, "green": 2, "red": 3}})",
         [](const HeadPipelineParameters& p) {
             // A colour object that lacks a channel is not used, so the hair colour stays NaN. A
             // full object in any key order is stored as blue, green, red.
             EXPECT_TRUE(allNaN(p.hairColor));
             EXPECT_EQ(p.eyeIrisColor, cv::Scalar(1, 2, 3, 0));
         },
         ""},
        // The own level is read before the group, so the group's value wins.
        {R"({"group": {"remove_glasses": true}, "remove_glasses": false})",
         [](const HeadPipelineParameters& p) { EXPECT_TRUE(p.removeGlasses); }, ""},
        // Deeper groups are read after shallower ones; key paths match at their end.
        {R"({"a": {"b": {"teeth_color": [1, 1, 1]}}, "c": {"teeth_color": [2, 2, 2]}, "x/add_glare": true})",
         [](const HeadPipelineParameters& p) {
             // "a/b" is two levels deep and is read after the one-level "c", so 1, 1, 1 wins.
             // "x/add_glare" still sets addGlare through its end match.
             EXPECT_EQ(p.teethColor, cv::Scalar(1, 1, 1, 0));
             EXPECT_TRUE(p.addGlare);
         },
         ""},
        {R"({"generated_haircut_faces_count": 0, "generated_haircut_texture_size": {"width": 0, "height": 5}})",
         [](const HeadPipelineParameters& p) {
             // A zero face count keeps 5000. A texture size with zero width is not used as given
             // (it is not 0 x 5), and the field keeps 0 x 0.
             EXPECT_EQ(p.generatedHaircutFacesCount, 5000u);
             EXPECT_EQ(p.generatedHaircutTextureSize, cv::Size(0, 0));
         },
         ""},
        {R"({"generated_haircut_faces_count": 1200.7})",
         [](const HeadPipelineParameters& p) { EXPECT_EQ(p.generatedHaircutFacesCount, 1200u); }, ""},
        {R"({"generated_haircut_faces_count": "many"})",
         [](const HeadPipelineParameters& p) { EXPECT_EQ(p.generatedHaircutFacesCount, 5000u); },
         "WWrong type of field: generated_haircut_faces_count, expected type: int"},
        {R"({"remove_stubble": "true", "allow_modify_neck": false})",
         [](const HeadPipelineParameters& p) {
             // The text "true" is not a bool, so remove_stubble keeps false with a warning.
             // allow_modify_neck false overrides its default of true.
             EXPECT_FALSE(p.removeStubble);
             EXPECT_FALSE(p.allowModifyNeck);
         },
         "WWrong type of field: remove_stubble, expected type: bool"},
        // No object of modifications: nothing of it is used, and the key is named.
        {R"(["remove_smile"])", [](const HeadPipelineParameters& p) { EXPECT_FALSE(p.removeSmile); },
         "EWrong type of field: avatar_modifications, expected type: object of modifications by name (found a list)"},
    };
    // Each case's JSON is put in as the value of the avatar_modifications key.
    runReadCases(cases, "{\"avatar_modifications\": ", "}");
}

TEST(ParametersFile, FailuresLeaveTheRecordUnchanged) {
    struct Case {
        const char* json;
        std::vector<const char*> logs;
    };
    // A cut-off document fails to parse and logs two error lines. A top-level list or number
    // parses but is not an object, and gives the generic error.
    const std::vector<Case> cases = {
        {"{\"pipeline_subtype\": ", {"Cannot parse json configuration file.", "error: "}},
        {"[\"head/mobile\"]", {"Unsuspected error during parsing parameters"}},
        {"42", {"Unsuspected error during parsing parameters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        HeadPipelineParameters p{std::string()};
        p.subtype = HEAD_MOBILE;
        // Values that differ from the defaults are set first, so the checks after the read show
        // that a failed read does not reset them, even with defaults asked for.
        p.removeSmile = true;
        const ReadResult r = readParams(p, c.json);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(p.subtype, HEAD_MOBILE);
        EXPECT_TRUE(p.removeSmile);
        for (const char* line : c.logs) {
            EXPECT_TRUE(hasLogLine(r.log, 'E', line)) << r.log;
        }
    }

    HeadPipelineParameters p{std::string()};
    // A null stream is refused with false.
    EXPECT_FALSE(p.initParams(static_cast<std::istream*>(nullptr), true));
}

TEST(ParametersFile, PathFormAndConstructor) {
    vantor_test::TempDir dir;
    const std::string path = dir.file("params.json");
    // The temporary ofstream is flushed and closed at the end of the statement, before the
    // constructor opens the file.
    std::ofstream(path) << R"({"pipeline_subtype": "tindra/auto", "avatar_modifications": {"remove_smile": true}})";

    const HeadPipelineParameters fromFile(path);
    EXPECT_EQ(fromFile.subtype, TINDRA_AUTO);
    EXPECT_TRUE(fromFile.removeSmile);

    // An unreadable file is a warning only; the constructor falls back to "bust/static".
    std::unique_ptr<HeadPipelineParameters> missing;
    // The missing-file line is a warning, so verbose logging must be on for it to show.
    VerboseLog verbose;
    const std::string log =
        captureStderr([&] { missing = std::make_unique<HeadPipelineParameters>(dir.file("missing.json")); });
    EXPECT_TRUE(hasLogLine(log, 'W', "Cannot open the file " + dir.file("missing.json"))) << log;
    EXPECT_EQ(missing->subtype, BUST_STATIC);
}

// Names from the file are joined to resource folders: they must stay inside them.
TEST(ParametersFile, NamesLeavingTheirFolderAreRefused) {
    HeadPipelineParameters p{std::string()};
    const ReadResult r = readParams(p, R"({
        "haircuts": {"female": ["long_01", "../../secret"], "base": ["generated"]},
        "blendshapes": ["/etc/passwd", "mobile_51", "sets\\..\\up"],
        "watermarks": ["..", "logo"],
        "shape_modifications": {"..": {"x": 1}, "corvale": {"body..00": 0.5}}
    })");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(p.haircuts, (std::vector<std::string>{"base/generated", "female/long_01"}));
    EXPECT_EQ(p.blendshapes, std::vector<std::string>{"mobile_51"});
    EXPECT_EQ(p.watermarks, std::vector<std::string>{"logo"});
    EXPECT_EQ(p.shapeModifications, (std::map<std::string, float>{{"corvale/body..00", 0.5f}}));
    // Refused names are logged in their joined form, for example "female/../../secret", and a ".."
    // group shows as "../x".
    for (const char* refused : {"female/../../secret", "/etc/passwd", "sets\\..\\up", "../x"}) {
        EXPECT_TRUE(hasLogLine(
            r.log, 'E', std::string("Name refused in parameters file (absolute path or \"..\" component): ") + refused))
            << r.log;
    }
}

// An empty watermark list asks for the default watermark; a list whose names were all
// refused, or a value that is no list of names, asks for none, and the default is not
// stamped in their place. A name list of the wrong JSON type (haircuts, blendshape
// sets, watermarks, model information, additional textures), a list element that is not
// a text, a shape modification that is not a weight, and a top-level text or switch of
// the wrong type are each named in an ERROR line with the form expected, and left out.
TEST(ParametersFile, RefusedOrWrongTypedNamesAreLeftOutAndTheDefaultWatermarkIsNotStamped) {
    using Names = std::vector<std::string>;
    using Shapes = std::map<std::string, float>;
    const std::string refused = "Name refused in parameters file";
    const std::string wrongNames = "expected type: list of names (";
    struct Case {
        std::string json;
        bool withWatermarks;
        Names watermarks;
        // Each expected line is matched as a part of an ERROR line, as with the bare prefix in
        // refused.
        std::vector<std::string> errors;  // expected ERROR lines (parts); none: no line at all
        Names haircuts = {};
        Names blendshapes = {};
        Shapes shapes = {};
        // By default a case adds no further check.
        std::function<void(const HeadPipelineParameters&)> check = [](const HeadPipelineParameters&) {};
    };
    // When every given watermark is refused, withWatermarks ends false even though the file set it
    // true. If one name survives, it stays true with that name.
    const std::vector<Case> cases = {
        {R"({"with_watermarks": true, "watermarks": ["sub/../../x"]})", false, {}, {refused}},
        {R"({"with_watermarks": true, "watermarks": ["/abs", ".."]})", false, {}, {refused}},
        {R"({"watermarks": {"sub": [".."]}, "avatar_modifications": {"with_watermarks": true}})", false, {}, {refused}},
        {R"({"with_watermarks": true, "watermarks": ["..", "logo"]})", true, {"logo"}, {refused}},
        // No name given: the default watermark.
        {R"({"with_watermarks": true})", true, {}, {}},
        {R"({"with_watermarks": true, "watermarks": []})", true, {}, {}},
        {R"({"with_watermarks": true, "watermarks": null})", true, {}, {}},
        // Something given that is no list of names: no watermark.
        {R"({"with_watermarks": true, "watermarks": "logo"})", false, {},
         {"Wrong type of field: watermarks, " + wrongNames + "found a string)"}},
        {R"({"with_watermarks": true, "watermarks": 5})", false, {},
         {"Wrong type of field: watermarks, " + wrongNames + "found a number)"}},
        {R"({"with_watermarks": true, "watermarks": true})", false, {},
         {"Wrong type of field: watermarks, " + wrongNames + "found a boolean)"}},
        {R"({"with_watermarks": true, "watermarks": {"sub": "logo"}})", false, {},
         {"Wrong type of field: watermarks/sub, " + wrongNames + "found a string)"}},
        {R"({"with_watermarks": true, "watermarks": [null, ["logo"], {"a": "b"}]})", false, {},
         {"Wrong type of field: watermarks, " + wrongNames + "element 0 is null)",
          "Wrong type of field: watermarks, " + wrongNames + "element 1 is a list)",
          "Wrong type of field: watermarks, " + wrongNames + "element 2 is an object)"}},
        {R"({"with_watermarks": true, "watermarks": ["logo", 5]})", true, {"logo"},
         {"Wrong type of field: watermarks, " + wrongNames + "element 1 is a number)"}},
        // The other name lists: the names of the right type stay.
        {R"({"haircuts": {"base": ["generated"], "female": ["long_01", 5, ["inner"]], "male": "crew"},
             "blendshapes": "plain"})",
         false, {},
         {"Wrong type of field: haircuts/female, " + wrongNames + "element 1 is a number)",
          "Wrong type of field: haircuts/female, " + wrongNames + "element 2 is a list)",
          "Wrong type of field: haircuts/male, " + wrongNames + "found a string)",
          "Wrong type of field: blendshapes, " + wrongNames + "found a string)"},
         {"base/generated", "female/long_01"}},
        {R"({"haircuts": 3, "blendshapes": {"sets": ["mobile_51", false]}})", false, {},
         {"Wrong type of field: haircuts, " + wrongNames + "found a number)",
          "Wrong type of field: blendshapes/sets, " + wrongNames + "element 1 is a boolean)"},
         {}, {"sets/mobile_51"}},
        {R"({"shape_modifications": {"corvale": {"corvale_body_00": 0.5, "x": "text"}, "y": [1], "z": null}})", false,
         {},
         {"Wrong type of field: shape_modifications/corvale/x, expected type: number (found a string)",
          "Wrong type of field: shape_modifications/y, expected type: number (found a list)",
          "Wrong type of field: shape_modifications/z, expected type: number (found null)"},
         {}, {}, {{"corvale/corvale_body_00", 0.5f}}},
        {R"({"shape_modifications": 0.5})", false, {},
         {"Wrong type of field: shape_modifications, expected type: object of weights by name (found a number)"}},
        {R"({"shape_modifications": ["demo/slim_face"]})", false, {},
         {"Wrong type of field: shape_modifications, expected type: object of weights by name (found a list)"}},
        // The requests of model information and extra textures are name lists too.
        {R"({"model_info": "gender", "additional_textures": {"maps": "lips_mask"}})", false, {},
         {"Wrong type of field: model_info, " + wrongNames + "found a string)",
          "Wrong type of field: additional_textures/maps, " + wrongNames + "found a string)"},
         {}, {}, {},
         [](const HeadPipelineParameters& p) {
             // A text where a list of names is expected sets no flag, and a texture group holding
             // a text sets no texture either.
             EXPECT_FALSE(p.modelInfoGender);
             EXPECT_FALSE(p.lipsMask);
         }},
        {R"({"model_info": ["gender", 5], "additional_textures": 1})", false, {},
         {"Wrong type of field: model_info, " + wrongNames + "element 1 is a number)",
          "Wrong type of field: additional_textures, " + wrongNames + "found a number)"},
         {}, {}, {},
         [](const HeadPipelineParameters& p) {
             // The text entry of the list is kept and only the number is dropped, while a number
             // in place of the texture list sets no texture flag.
             EXPECT_TRUE(p.modelInfoGender);
             EXPECT_FALSE(p.lipsMask || p.metallicMap || p.roughnessMap || p.normalMap);
         }},
        // Top-level texts and switches: the default stays.
        {R"({"pipeline_subtype": ["head/mobile"], "output_mesh_format": {"format": "obj"}})", false, {},
         {"Wrong type of field: pipeline_subtype, expected type: text (found a list)",
          "Wrong type of field: output_mesh_format, expected type: text (found an object)"},
         {}, {}, {},
         [](const HeadPipelineParameters& p) {
             // Text keys of the wrong type leave the defaults bust/static and ply.
             EXPECT_EQ(p.subtype, BUST_STATIC);
             EXPECT_EQ(p.outputMeshFormat, MESH_FORMAT_PLY);
         }},
        {R"({"save_haircut_meshes": "true", "with_watermarks": [true]})", false, {},
         {"Wrong type of field: save_haircut_meshes, expected type: bool (found a string)",
          "Wrong type of field: with_watermarks, expected type: bool (found a list)"},
         {}, {}, {}, [](const HeadPipelineParameters& p) { EXPECT_FALSE(p.saveHaircutMeshes); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        HeadPipelineParameters p{std::string()};
        const ReadResult r = readParams(p, c.json);
        EXPECT_TRUE(r.ok);
        // withWatermarks is compared in every case, so a watermark list that yields nothing must
        // also switch stamping off.
        EXPECT_EQ(p.withWatermarks, c.withWatermarks);
        EXPECT_EQ(p.watermarks, c.watermarks);
        EXPECT_EQ(p.haircuts, c.haircuts);
        EXPECT_EQ(p.blendshapes, c.blendshapes);
        EXPECT_EQ(p.shapeModifications, c.shapes);
        c.check(p);
        for (const std::string& line : c.errors) EXPECT_TRUE(hasLogLine(r.log, 'E', line)) << line << "\n" << r.log;
        // Cases with no expected error must leave stderr empty, even at the verbose level that
        // readParams turns on by default.
        if (c.errors.empty()) {
            EXPECT_EQ(r.log, "");
        }
    }
}

/*
 * Specifies how morph poses are read. Entries of the form name=weight come from a list of strings,
 * a text file, or a folder of ".txt" files, and land in MorphPose::weights. Malformed entries are
 * skipped with an error naming their source and line, while well-formed neighbours on the same
 * line are still taken. The last test builds target names with blendshapeTargetNames from a
 * model's blendshape sets. It then has morphPoseShapeWeights map pose names onto those sets and
 * collect the names that match no shape.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "io/model_io.h"
#include "io/morph_pose.h"
#include "test_support.h"

using Weights = std::map<std::string, float>;

namespace {

// The temporary ofstream is flushed and closed at the end of the statement, before any reader
// opens the file.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(MorphPose, EntriesAndTheirWeights) {
    struct Case {
        std::vector<std::string> entries;
        Weights weights;
    };
    // Blanks split a string into several entries. The weight is read up to the first character
    // that does not fit a number: "0.5=0.7" gives 0.5, "abc" gives 0, "1e3x" gives 1000 and "0x10"
    // gives 16. Entries with an empty name are dropped, and a later duplicate overwrites an
    // earlier one.
    const std::vector<Case> cases = {
        {{"smile=0.5", "blink=1"}, {{"smile", 0.5f}, {"blink", 1.0f}}},
        {{"smile=0.5 blink=1"}, {{"smile", 0.5f}, {"blink", 1.0f}}},
        {{"smile", "=", "0.5"}, {}},
        {{"smile=0.5=0.7"}, {{"smile", 0.5f}}},
        {{"smile=abc"}, {{"smile", 0.0f}}},
        {{"=1", "a=2", "a=3"}, {{"a", 3.0f}}},
        {{"hex=0x10", "big=1e3x"}, {{"hex", 16.0f}, {"big", 1000.0f}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The "kept" weight set beforehand survives, which shows that loading merges into the map
        // rather than replacing it.
        MorphPose pose;
        pose.weights["kept"] = 7;
        EXPECT_TRUE(loadMorphPose(cases[i].entries, pose));
        Weights expected = cases[i].weights;
        expected["kept"] = 7;
        EXPECT_EQ(pose.weights, expected) << "case " << i;
    }
    MorphPose pose;
    // Entries are numbered from 1 in the log, and "nan" is accepted as a weight.
    const std::string log = vantor_test::captureStderr([&] { loadMorphPose(std::vector<std::string>{"smile", "x=nan"}, pose); });
    EXPECT_TRUE(vantor_test::hasLogLine(
        log, 'E', "Morph pose: line 1: \"smile\" is not a name=weight entry (no blanks around \"=\"); it is skipped"));
    EXPECT_TRUE(std::isnan(pose.weights["x"]));
}

// Each refused entry is named with its file and line; what is well formed on the same
// line is still taken, and nothing with an empty name is.
TEST(MorphPose, MalformedEntriesAreNamedWithTheirFileAndLine) {
    const std::string notEntry = "\" is not a name=weight entry (no blanks around \"=\"); it is skipped";
    const std::string noName = "\" has no blendshape name; it is skipped";
    struct Case {
        const char* text;
        Weights weights;
        std::vector<std::string> lines;  // after "Morph pose file <path>: "
    };
    // "jawOpen = 1" splits into three words that are judged alone: two lack '=' and the bare "="
    // has an empty name. "blink= 0.5" gives blink an empty weight, read as 0, and leaves "0.5" as
    // a stray word. The '\r' is gone from the logged "=0.3".
    const std::vector<Case> cases = {
        {"jawOpen = 1\n", {}, {"line 1: \"jawOpen" + notEntry, "line 1: \"=" + noName, "line 1: \"1" + notEntry}},
        {"smile=1\njawOpen =1\n", {{"smile", 1.0f}}, {"line 2: \"jawOpen" + notEntry, "line 2: \"=1" + noName}},
        {"\n\nblink= 0.5 smile=1", {{"smile", 1.0f}, {"blink", 0.0f}}, {"line 3: \"0.5" + notEntry}},
        {"=0.3\r\n", {}, {"line 1: \"=0.3" + noName}},
        {"jawOpen:1", {}, {"line 1: \"jawOpen:1" + notEntry}},
    };
    vantor_test::TempDir dir;
    const std::string path = dir.file("pose.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(path, c.text);
        MorphPose pose;
        std::string log;
        {
            vantor_test::VerboseLog verbose;
            log = vantor_test::captureStderr([&] { EXPECT_TRUE(loadMorphPose(path, pose)); });
        }
        EXPECT_EQ(pose.weights, c.weights);
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Morph pose file " + path + ": " + line)) << log;
        }
        // Counting newlines shows that exactly one log line was written per expected message and
        // nothing else.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.lines.size())) << log;
    }
}

TEST(MorphPose, FilesAndFolders) {
    vantor_test::TempDir dir;
    writeText(dir.file("b.txt"), "smile=0.5\nblink=1\n");
    writeText(dir.file("a.txt"), "smile=0.5 blink=1");
    writeText(dir.file("c.TXT"), "x=1");
    writeText(dir.file("notes.md"), "x=1");
    writeText(dir.file("empty.txt"), "");

    // Only lower-case ".txt" files are read, in name order, each named by its stem. "c.TXT" and
    // "notes.md" are ignored, and an empty file still yields a pose with no weights.
    std::vector<MorphPose> poses(3);
    loadMorphPosesFromTextFiles(dir.path(), poses);
    ASSERT_EQ(poses.size(), 3u);
    EXPECT_EQ(poses[0].name, "a");
    EXPECT_EQ(poses[0].path, dir.file("a.txt"));
    EXPECT_EQ(poses[1].name, "b");
    EXPECT_EQ(poses[2].name, "empty");
    // One entry per line and several entries on one line yield the same weights.
    EXPECT_EQ(poses[0].weights, poses[1].weights);
    EXPECT_TRUE(poses[2].weights.empty());

    MorphPose untouched;
    untouched.name = "keep";
    // A missing file reports false and leaves the pose as it was.
    EXPECT_FALSE(loadMorphPose(dir.file("absent.txt"), untouched));
    EXPECT_EQ(untouched.name, "keep");

    vantor_test::TempDir empty;
    // An empty folder clears the vector, which shows the list is replaced, not appended to.
    loadMorphPosesFromTextFiles(empty.path(), poses);
    EXPECT_TRUE(poses.empty());
    // A folder that does not exist fails a check instead.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { loadMorphPosesFromTextFiles(dir.file("absent"), poses); },
                                            "dir != 0"));
}

// Two sets share "jawOpen", which the model files name "basic/jawOpen" and
// "solver_demo/jawOpen"; "smile" is basic's only and keeps its name.
TEST(MorphPose, ShapesAreNamedAsTheModelFilesShowThem) {
    std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> sets;
    sets["basic"] = {{"jawOpen", {}}, {"smile", {}}};
    sets["solver_demo"] = {{"jawOpen", {}}};
    // Target names are derived once from the sets and reused for every case.
    const auto targetNames = tesmo::blendshapeTargetNames(sets);
    using ShapeWeights = std::map<std::string, std::map<std::string, float>>;
    struct Case {
        Weights entries;
        ShapeWeights weights;
        std::vector<std::string> unmatched;
    };
    // A set with no matched shape is absent from the result, not present with an empty map.
    const std::vector<Case> cases = {
        // A bare shared name moves the shape of every set.
        {{{"jawOpen", 1.0f}}, {{"basic", {{"jawOpen", 1.0f}}}, {"solver_demo", {{"jawOpen", 1.0f}}}}, {}},
        // The model's own name moves that set's shape only.
        {{{"basic/jawOpen", 1.0f}}, {{"basic", {{"jawOpen", 1.0f}}}}, {}},
        {{{"solver_demo/jawOpen", 0.5f}, {"smile", 2.0f}},
         {{"basic", {{"smile", 2.0f}}}, {"solver_demo", {{"jawOpen", 0.5f}}}},
         {}},
        // A qualified name is understood for a shape no other set shares, too.
        {{{"basic/smile", 1.0f}}, {{"basic", {{"smile", 1.0f}}}}, {}},
        // The set's own entry wins over the bare one, which still names the shape.
        {{{"jawOpen", 1.0f}, {"basic/jawOpen", 0.0f}},
         {{"basic", {{"jawOpen", 0.0f}}}, {"solver_demo", {{"jawOpen", 1.0f}}}},
         {}},
        {{{"smile", 1.0f}, {"basic/smile", 3.0f}}, {{"basic", {{"smile", 3.0f}}}}, {}},
        // Names of no shape, in sorted order: the case counts, a set has only its own shapes.
        {{{"basic/jawOpn", 1.0f},
          {"JawOpen", 1.0f},
          {"", 1.0f},
          {"other/jawOpen", 1.0f},
          {"basic/", 1.0f},
          {"basic", 1.0f},
          {"solver_demo/smile", 1.0f},
          {"smile", 0.25f}},
         {{"basic", {{"smile", 0.25f}}}},
         {"", "JawOpen", "basic", "basic/", "basic/jawOpn", "other/jawOpen", "solver_demo/smile"}},
    };
    // unmatched starts with a stale entry, so each expectation also shows it is cleared first. The
    // nullptr run shows the list is optional and does not change the weights.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        MorphPose pose;
        pose.weights = cases[i].entries;
        std::vector<std::string> unmatched = {"stale"};
        EXPECT_EQ(morphPoseShapeWeights(pose, targetNames, &unmatched), cases[i].weights);
        EXPECT_EQ(unmatched, cases[i].unmatched);
        EXPECT_EQ(morphPoseShapeWeights(pose, targetNames, nullptr), cases[i].weights);
    }
}

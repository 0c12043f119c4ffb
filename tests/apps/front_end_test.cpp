#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "compute/cpu_features.h"
#include "core/check.h"
#include "dnn/layer_rules.h"
#include "front_end.h"
#include "photo_fixture.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "test_support.h"
#include "tiff_fixture.h"

namespace fs = std::filesystem;
using vantor_test::captureStderr;
using vantor_test::hasLogLine;
using vantor_test::TempDir;

namespace {

const char kUsage[] =
    "usage: <inputImageFilename> <outputFolder> <resourcesPath>\n"
    "Optional arguments:\n"
    "-pipelineSubtype <bust|head> : pipeline subtype; bust subtype is default\n"
    "-paramsFile <path>           : parameters JSON file\n"
    "-f <ply|obj|fbx>             : format of the generated mesh; ply is default\n"
    "-lod <N>                     : level of details for head/mobile subtype; [1,..7] available values\n"
    "-morphPosesDir <path>        : directory with *.txt files that contains\n"
    "                             : blendshapes' coefficients to modify mesh\n";

// argv-style view of a list of strings (the strings must outlive it).
struct Argv {
    explicit Argv(std::vector<std::string>& args) {
        for (std::string& a : args) pointers.push_back(a.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(pointers.size()) - 1; }
    char** argv() { return pointers.data(); }
    std::vector<char*> pointers;
};

// Runs the built program with `args` (after the program name); no shell involved.
vantor_test::ProgramRun runProgram(std::vector<std::string> args) {
    if (std::getenv("VANTOR_BIN_DIR") == nullptr) {
        throw std::runtime_error("VANTOR_BIN_DIR is not set");
    }
    args.insert(args.begin(), vantor_test::builtProgram("vantor-avatar"));
    return vantor_test::runProgramSeparately(args);
}

// Runs the front end in-process with the given processor feature word.
int runInProcess(std::vector<std::string> args, int cpuFeatures, std::string& out, std::string& log) {
    args.insert(args.begin(), "vantor-avatar");
    Argv argv(args);
    std::ostringstream console;
    int code = 0;
    log = captureStderr([&] { code = runVantorAvatar(argv.argc(), argv.argv(), cpuFeatures, console); });
    out = console.str();
    return code;
}

// The dynamic loader of this test program, and of the program built beside it: the
// path its PT_INTERP header names.
std::string dynamicLoader() {
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string*>(out) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                }
            }
            return 1;  // the main program only
        },
        &path);
    return path;
}

// The first `name` on the search path, or an empty string.
std::string onSearchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return folder + "/" + name;
    }
    return "";
}

void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A small PNG: a photo that passes the program's checks of the photo file, so that a
// run goes on to the output folder.
void writePhoto(const std::string& path) {
    if (!cv::imwrite(path, cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(128)))) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Every entry below `folder`, as paths relative to it, sorted.
std::vector<std::string> treeEntries(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Makes a chain of folders below `root` whose innermost path is `length` bytes long,
// one call per level through folder descriptors, so that no call is given the long
// path. Returns the innermost path; `innermost` is an open descriptor of it.
std::string makeDeepFolder(const std::string& root, size_t length, int& innermost) {
    std::string path = root;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    while (fd >= 0 && path.size() + 2 <= length) {
        const std::string name(std::min<size_t>(200, length - path.size() - 1), 'd');
        const int next = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
        path += "/" + name;
    }
    innermost = fd;
    return path;
}

// Removes `name` below the folder `parentFd` with everything in it, through descriptors
// (a path longer than the system allows cannot be removed by name).
void removeTreeAt(int parentFd, const std::string& name) {
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        unlinkat(parentFd, name.c_str(), 0);
        return;
    }
    DIR* dir = fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    for (const std::string& entryName : names) removeTreeAt(fd, entryName);
    if (dir != nullptr) closedir(dir);
    unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// Makes a folder one in which no file can be created, for the object's lifetime:
// immutable where the file system and the process allow it (root included), else
// without write permission (which stops everyone but root).
class UnwritableFolder {
public:
    explicit UnwritableFolder(std::string path) : path_(std::move(path)) {
        immutable_ = setImmutable(true);
        if (!immutable_) chmod(path_.c_str(), 0555);
        const std::string probe = path_ + "/probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        works_ = fd < 0;
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
        }
    }
    ~UnwritableFolder() {
        if (immutable_) setImmutable(false);
        chmod(path_.c_str(), 0755);
    }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;
    // Whether a file can indeed not be created there (root on a file system without
    // the immutable flag can still create one).
    bool works() const { return works_; }
    // The system's reason for a creation refused there.
    const char* reason() const { return immutable_ ? "Operation not permitted" : "Permission denied"; }

private:
    bool setImmutable(bool on) {
        const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }

    std::string path_;
    bool immutable_ = false;
    bool works_ = false;
};

}  // namespace

TEST(CommandLine, TooFewArgumentsPrintUsage) {
    TempDir dir;
    const std::string output = dir.file("out");
    const std::vector<std::vector<std::string>> cases = {{}, {"photo.png"}, {"photo.png", output}};
    for (const auto& args : cases) {
        const vantor_test::ProgramRun r = runProgram(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(output));
}

TEST(CommandLine, OptionLookup) {
    struct Case {
        std::vector<std::string> args;  // after the program name
        std::string subtype, format, params, lod;
    };
    // Expected values are written as the overloads return them: subtype and format as ints.
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, "1", "0", "", "0"},
        {{"a", "b", "c", "-pipelineSubtype", "head", "-f", "obj", "-lod", "3"}, "2", "1", "", "3"},
        {{"a", "b", "c", "-pipelineSubtype", "Head", "-f", "gltf"}, "1", "0", "", "0"},
        {{"a", "b", "c", "-f", "OBJ", "-lod", "x"}, "1", "0", "", "0"},
        {{"a", "b", "c", "-f", "fbx", "-f", "obj"}, "1", "2", "", "0"},       // first occurrence wins
        {{"a", "b", "c", "-f"}, "1", "0", "", "0"},                           // no value follows
        {{"a", "b", "c", "-f", "-f", "obj"}, "1", "0", "", "0"},              // "-f" is the value of the first
        {{"a", "b", "c", "-paramsFile", "-log"}, "1", "0", "-log", "0"},      // values may start with "-"
        {{"-lod", "7", "c", "-lod", "2"}, "1", "0", "", "7"},                 // positional ones take part
        {{"a", "b", "c", "-lod", " -12abc"}, "1", "0", "", "-12"},            // strtol
        {{"a", "b", "c", "-paramsFile", "p.json", "-paramsFile", "q.json"}, "1", "0", "p.json", "0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "vantor-avatar");
        Argv argv(args);
        const int n = argv.argc();
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(std::to_string(getArgValue(n, argv.argv(), "-pipelineSubtype", BUST_MOBILE)), c.subtype);
        EXPECT_EQ(std::to_string(getArgValue(n, argv.argv(), "-f", MESH_FORMAT_PLY)), c.format);
        EXPECT_EQ(getArgValue(n, argv.argv(), "-paramsFile", std::string()), c.params);
        EXPECT_EQ(std::to_string(getArgValue(n, argv.argv(), "-lod", 0)), c.lod);
    }
}

TEST(CommandLine, ProgressLines) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.f, "Progress: 0%\n"}, {0.5f, "Progress: 50%\n"}, {0.95f, "Progress: 95%\n"}, {1.f, "Progress: 100%\n"},
        {0.123456f, "Progress: 12.3456%\n"}};
    for (const auto& c : cases) {
        std::ostringstream out;
        reportProgress(out, c.first);
        EXPECT_EQ(out.str(), c.second);
    }
}

TEST(ExitCodes, EscapedExceptions) {
    struct Case {
        std::function<int()> body;
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[]() -> int { throw std::logic_error("bad logic"); }, -1, "Logic error: bad logic"},
        {[]() -> int { throw std::out_of_range("index"); }, -1, "Logic error: index"},
        {[]() -> int { throw std::runtime_error("bad run"); }, -2, "Runtime error: bad run"},
        {[]() -> int { throw std::range_error("range"); }, -2, "Runtime error: range"},
        // OpenCV's text without its prefix (the version, the source path and line).
        {[]() -> int { CV_Error(cv::Error::StsBadArg, "bad arg"); }, -3, "Exception: (-5:Bad argument) bad arg"},
        {[]() -> int { vantor::dnn::failNetworkFile("layer \"x\" has stride 0, below 1"); }, -3,
         "Exception: Network file: layer \"x\" has stride 0, below 1"},
        {[]() -> int {
             CHECK(1 + 1 == 3) << "arithmetic";
             return 0;
         },
         -3, "Exception: Check failed: 1 + 1 == 3 arithmetic"},
        {[]() -> int { throw 42; }, -4, "Unknown exception."},
        {[]() -> int { return 26; }, 26, ""},
    };
    for (const Case& c : cases) {
        int code = 0;
        const std::string log = captureStderr([&] { code = runWithExitCodes(c.body); });
        EXPECT_EQ(code, c.code) << c.line;
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLogLine(log, 'E', c.line)) << log;
        }
        EXPECT_EQ(log.find("OpenCV("), std::string::npos) << log;
    }
}

// Locals of the guarded region are gone before the handler logs the exception.
TEST(ExitCodes, LocalsAreDestroyedBeforeTheMessage) {
    struct Local {
        ~Local() { LOG(ERROR) << "local destroyed"; }
    };
    const std::string log = captureStderr([] {
        runWithExitCodes([]() -> int {
            Local local;
            throw std::runtime_error("late");
        });
    });
    EXPECT_LT(log.find("local destroyed"), log.find("Runtime error: late")) << log;
}

TEST(ExitCodes, NoAvxStopsBeforeAnythingIsBuilt) {
    TempDir dir;
    const std::string output = dir.file("out/nested");
    std::string out;
    std::string log;
    // Every other feature bit set: only AVX counts.
    EXPECT_EQ(runInProcess({"photo.png", output, dir.path()}, ~kCpuFeatureAvx, out, log), -5);
    EXPECT_TRUE(hasLogLine(log, 'E', "CPU isn't supported!")) << log;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(dir.file("out")));
    EXPECT_EQ(vantor::ResourceManager::instance(), nullptr);
}

// The run's resource manager is installed for the run only: after it, nothing can reach
// the destroyed manager.
TEST(ExitCodes, ResourceManagerIsUninstalledAfterTheRun) {
    TempDir dir;
    std::string out;
    std::string log;
    EXPECT_EQ(runInProcess({dir.file("photo.png"), dir.file("out"), dir.file("res")}, kCpuFeatureAvx, out, log), 13);
    EXPECT_EQ(vantor::ResourceManager::instance(), nullptr);
}

// The photo is missing: the run must fail with the pipeline's code (13) before any
// work, never claim success, and create no output folder.
TEST(ExitCodes, PipelineCodeReachesTheShell) {
    TempDir dir;
    const std::string output = dir.file("out/nested");
    fs::create_directory(dir.file("res"));
    const vantor_test::ProgramRun r = runProgram({dir.file("photo.png"), output, dir.file("res"), "-pipelineSubtype", "head"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err, 'E', "Avatar generation failed with error: 13")) << r.err;
    EXPECT_FALSE(hasLogLine(r.err, 'I', "Vantor version: ")) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

// Photos the program does not read end as an unreadable photo (13) with the reason,
// shown without -log: a PNG or JPEG when its header declares the size, any other format
// by OpenCV's own limit, which the program sets to its own before OpenCV reads it.
TEST(ExitCodes, OversizedPhotosAreUnreadablePhotos) {
    TempDir dir;
    fs::create_directory(dir.file("res"));
    // 100000 x 100000 pixels declared, and nothing to decode.
    std::ofstream(dir.file("claims.png"), std::ios::binary)
        << std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\x01\x86\xA0\0\x01\x86\xA0\x08\x02\0\0\0", 29);
    // 16384 x 16384 pixels declared: within OpenCV's default limit, beyond the program's.
    std::ofstream(dir.file("large.ppm"), std::ios::binary) << "P6\n16384 16384\n255\n" << std::string(3000, '\x55');
    struct Case {
        const char* photo;
        char severity;
        const char* reason;
    };
    const Case cases[] = {
        {"claims.png", 'E', "The photo is 100000 x 100000 pixels, more than the 134217728 pixels this program reads"},
        {"large.ppm", 'W', "pixels <= CV_IO_MAX_IMAGE_PIXELS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        const vantor_test::ProgramRun r = runProgram({dir.file(c.photo), dir.file("out"), dir.file("res")});
        EXPECT_EQ(r.status, 13);
        EXPECT_TRUE(hasLogLine(r.err, c.severity, c.reason)) << r.err;
        EXPECT_TRUE(hasLogLine(r.err, 'E', "Avatar generation failed with error: 13")) << r.err;
    }
}

// Started through the dynamic loader ("ld-linux-x86-64.so.2 vantor-avatar PHOTO OUT
// RES"), /proc/self/exe is the loader: run again, it would run the photo argument as the
// program (echo, printing the other arguments). The program goes on without the
// decoder's limit, says so without -log, and still refuses a photo too large by its header.
TEST(CommandLine, StartedThroughTheLoaderItDoesNotRunItselfAgain) {
    const std::string loader = dynamicLoader();
    const std::string echo = onSearchPath("echo");
    ASSERT_FALSE(loader.empty());
    ASSERT_FALSE(echo.empty());
    TempDir dir;
    fs::create_directory(dir.file("res"));
    std::ofstream(dir.file("large.tif"), std::ios::binary) << vantor_test::tiffFile(
        {{256, vantor_test::kTiffShort, {16384}}, {257, vantor_test::kTiffShort, {8193}}});
    struct Case {
        std::string photo;
        std::string reason;
    };
    const Case cases[] = {
        {echo, "Empty image: " + echo},
        {dir.file("large.tif"), "The photo is 16384 x 8193 pixels, more than the 134217728 pixels this program reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        const vantor_test::ProgramRun r = vantor_test::runProgramSeparately(
            {loader, vantor_test::builtProgram("vantor-avatar"), c.photo, dir.file("out"), dir.file("res")});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(r.out.find(dir.file("out")), std::string::npos) << r.out;
        EXPECT_TRUE(hasLogLine(r.err, 'W', "The decoder's pixel limit is not in force: the program could not run "
                                           "itself again to set it (/proc/self/exe is not"))
            << r.err;
        EXPECT_TRUE(hasLogLine(r.err, 'W', "Photos other than PNG, JPEG and TIFF are decoded before their size is "
                                           "checked"))
            << r.err;
        EXPECT_TRUE(hasLogLine(r.err, 'E', c.reason)) << r.err;
        // The WARNING comes before logging is set up, in the same line format.
        EXPECT_EQ(r.err.find("Logging before InitGoogleLogging"), std::string::npos) << r.err;
    }
}

TEST(ExitCodes, NegativeCodesReachTheShellModulo256) {
    TempDir dir;
    // Emptying the resources folder is refused with a runtime error: -2, seen as 254.
    touch(dir.file("resource.bytes"));
    writePhoto(dir.file("photo.png"));
    const vantor_test::ProgramRun r = runProgram({dir.file("photo.png"), dir.path(), dir.path()});
    EXPECT_EQ(r.status, 254);
    EXPECT_TRUE(hasLogLine(r.err, 'E', "Runtime error: Refusing to empty the output folder")) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("resource.bytes")));
    EXPECT_EQ(r.out, "");
}

TEST(CommandLine, LogFlagCountsFromTheFourthArgument) {
    TempDir dir;
    // "-log" is the value of -paramsFile and the flag at once.
    vantor_test::ProgramRun r = runProgram({dir.file("photo.png"), dir.file("out"), dir.file("res"), "-paramsFile", "-log"});
    EXPECT_EQ(r.status, 13);
    EXPECT_TRUE(hasLogLine(r.err, 'I', "Vantor version: ")) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, 'W', "Cannot open the file -log")) << r.err;

    // As the input photo, "-log" is positional.
    r = runProgram({"-log", dir.file("out"), dir.file("res")});
    EXPECT_EQ(r.status, 13);
    EXPECT_FALSE(hasLogLine(r.err, 'I', "Vantor version: ")) << r.err;
}

// The network kernels are installed once per run, before the pipeline starts.
TEST(CommandLine, NetworkKernelsAreInstalledBeforeThePipeline) {
    TempDir dir;
    const vantor_test::ProgramRun r = runProgram({dir.file("photo.png"), dir.file("out"), dir.file("res"), "-log"});
    EXPECT_EQ(r.status, 13);
    const std::string line = "AVX support enabled, set_fast_ops enabled";
    const size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
    EXPECT_LT(at, r.err.find("Avatar generation failed with error")) << r.err;
}

// Lines of `log` that start with `severity`.
size_t countLogLines(const std::string& log, char severity) {
    std::istringstream lines(log);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty() && line[0] == severity;
    return n;
}

// A value that cannot be used falls back as before, and the user is told so in one
// WARNING line without -log (the tests run at the ERROR minimum level, like the program
// without -log).
TEST(CommandLine, ValuesThatCannotBeUsedAreWarnedAbout) {
    TempDir dir;
    std::ofstream(dir.file("gltf.json")) << R"({"pipeline_subtype": "bust/mobile", "output_mesh_format": "gltf"})";
    std::ofstream(dir.file("obj.json")) << R"({"pipeline_subtype": "bust/mobile", "output_mesh_format": "obj"})";
    std::ofstream(dir.file("broken.json")) << R"({"output_mesh_format": )";
    // No format named: the subtype's default (ply, glb for corvale) is no request.
    std::ofstream(dir.file("noformat.json")) << R"({"pipeline_subtype": "bust/mobile"})";
    std::ofstream(dir.file("corvale.json")) << R"({"pipeline_subtype": "corvale/corvale_unified"})";
    std::ofstream(dir.file("static.json")) << R"({"pipeline_subtype": "bust/static"})";
    struct Case {
        std::vector<std::string> options;
        std::string warning;  // empty: none
        int code = 13;        // the photo is missing
    };
    const std::vector<Case> cases = {
        {{"-f", "glb"}, "-f glb is not a format the command line writes (ply, obj or fbx): ply is used"},
        {{"-pipelineSubtype", "Head"}, "-pipelineSubtype Head is neither bust nor head: bust/mobile is used"},
        {{"-lod", "9", "-pipelineSubtype", "head"}, "-lod 9 is not a level from 1 to 7: no levels of detail are written"},
        // bust/mobile writes LOD0 to LOD7 whatever -lod says: the line must not deny them.
        {{"-lod", "3"},
         "-lod 3 is not made on bust/mobile (-lod reduces head/mobile avatars only): bust/mobile writes its own "
         "levels, LOD/LOD0 to LOD/LOD7"},
        {{"-lod", "0", "-pipelineSubtype", "bust"},
         "-lod 0 is not a level from 1 to 7: bust/mobile writes its own levels, LOD/LOD0 to LOD/LOD7"},
        {{"-lod", "7", "-paramsFile", dir.file("static.json")},
         "-lod 7 is not made on bust/static (-lod reduces head/mobile avatars only): no levels of detail are written"},
        {{"-paramsFile", dir.file("none.json"), "-pipelineSubtype", "head"},
         "Parameters file " + dir.file("none.json") +
             " ignored (cannot be opened: No such file or directory): the defaults of head/mobile are used"},
        {{"-paramsFile", dir.file("broken.json")},
         "Parameters file " + dir.file("broken.json") +
             " ignored (it is not a valid parameters JSON file): the defaults of bust/mobile are used"},
        {{"-paramsFile", dir.file("gltf.json")},
         "The parameters ask for mesh format gltf; the command line writes ply (-f chooses ply, obj or fbx)"},
        {{"-paramsFile", dir.file("gltf.json"), "-f", "obj"},
         "The parameters ask for mesh format gltf; the command line writes obj"},
        {{"-paramsFile", dir.file("obj.json")}, "The parameters ask for mesh format obj; the command line writes ply"},
        // Values that are used: nothing to say.
        // (the level is missing from this empty kit)
        {{"-f", "fbx", "-pipelineSubtype", "head", "-lod", "3"}, "", -3},
        {{"-paramsFile", dir.file("obj.json"), "-f", "obj"}, ""},
        {{"-paramsFile", dir.file("noformat.json"), "-f", "fbx"}, ""},
        {{"-paramsFile", dir.file("noformat.json"), "-f", "obj"}, ""},
        {{"-paramsFile", dir.file("corvale.json")}, ""},
        {{"-pipelineSubtype", "bust", "-f", "ply"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args = {dir.file("photo.png"), dir.file("out"), dir.file("res")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string out;
        std::string log;
        EXPECT_EQ(runInProcess(args, kCpuFeatureAvx, out, log), c.code);
        EXPECT_EQ(countLogLines(log, 'W'), c.warning.empty() ? 0u : 1u) << log;
        if (!c.warning.empty()) {
            EXPECT_TRUE(hasLogLine(log, 'W', c.warning)) << log;
        }
    }
}

// A parameters file that is not a regular file is ignored with the reason, as one that
// cannot be opened, and is never opened: a FIFO would block the opening until a writer
// comes, a device could be read without end. The program runs under a time limit, so
// that a file that blocks it fails the test instead of hanging it.
TEST(CommandLine, ParametersFileThatIsNoRegularFileIsIgnoredWithTheReason) {
    TempDir dir;
    fs::create_directory(dir.file("res"));
    ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    fs::create_directory(dir.file("folder.json"));
    const std::pair<std::string, std::string> files[] = {
        {dir.file("fifo.json"), "not a regular file: a FIFO"},
        {dir.file("folder.json"), "not a regular file: a folder"},
        {"/dev/null", "not a regular file: a character device"},
    };
    for (const auto& [file, reason] : files) {
        SCOPED_TRACE(file);
        // Status 124: the program was still running after a minute, and was stopped.
        const vantor_test::ProgramRun r = vantor_test::runProgramSeparately(
            {"timeout", "--kill-after=10", "60", vantor_test::builtProgram("vantor-avatar"), dir.file("photo.png"),
             dir.file("out"), dir.file("res"), "-paramsFile", file, "-pipelineSubtype", "head"});
        // 13: the photo is missing, refused before any work.
        EXPECT_EQ(r.status, 13) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(hasLogLine(r.err, 'W',
                               "Parameters file " + file + " ignored (" + reason +
                                   "): the defaults of head/mobile are used"))
            << r.err;
    }
}

// A poses folder that does not exist ends the run before anything is built or emptied,
// with the code a failed read of it gives (-3).
TEST(CommandLine, MissingMorphPosesFolderFailsBeforeTheRun) {
    TempDir dir;
    fs::create_directory(dir.file("out"));
    touch(dir.file("out/old"));
    touch(dir.file("file"));
    for (const std::string& poses : {dir.file("none"), dir.file("file")}) {
        std::string out;
        std::string log;
        EXPECT_EQ(runInProcess({dir.file("photo.png"), dir.file("out"), dir.file("res"), "-morphPosesDir", poses},
                               kCpuFeatureAvx, out, log),
                  -3);
        EXPECT_TRUE(hasLogLine(log, 'E', "Exception: -morphPosesDir " + poses + " is not a folder")) << log;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(fs::exists(dir.file("out/old")));
    }
}

// -lod on head/mobile reads its level before any work: a level that is missing, damaged
// or no level at all ends the run at once (-3) with a plain line that gives the option,
// the resource's own name and why, and the output folder keeps what it holds.
TEST(CommandLine, LevelOfDetailThatCannotBeReadEndsTheRunBeforeAnyWork) {
    TempDir dir;
    writePhoto(dir.file("photo.png"));
    fs::create_directory(dir.file("out"));
    std::ofstream(dir.file("out/model.ply")) << "an earlier avatar";
    std::ofstream(dir.file("level.ply")) << "This is text, named as a level of detail.\n";
    const std::string name = "templates/head/mobile/LOD/LOD3.ply";
    struct Case {
        std::string kit;
        std::string cause;  // after the resource's name
    };
    const Case cases[] = {
        {"missing", "' is missing"},
        {"damaged", "' is damaged or was packed with other keys ("},
        {"text", "' does not read as a level of detail (Check failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kit);
        const std::string resources = dir.file(c.kit);
        fs::create_directory(resources);
        if (c.kit != "missing") {
            vantor::ResourceManagerFilesystem manager(
                resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor()));
            manager.putResource(name, dir.file("level.ply"));
            if (c.kit == "damaged") {
                std::fstream stored(manager.getResourcePath(name), std::ios::in | std::ios::out | std::ios::binary);
                stored.seekp(static_cast<std::streamoff>(fs::file_size(manager.getResourcePath(name)) / 2));
                stored.put('\x5A');
            }
        }
        const vantor_test::ProgramRun r =
            runProgram({dir.file("photo.png"), dir.file("out"), resources, "-pipelineSubtype", "head", "-lod", "3"});
        EXPECT_EQ(r.status, 253);
        EXPECT_TRUE(hasLogLine(r.err, 'E', "Exception: -lod 3: resource '" + name + c.cause)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(treeEntries(dir.file("out")), std::vector<std::string>{"model.ply"});
        std::ifstream model(dir.file("out/model.ply"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), "an earlier avatar");
    }
}

// Log lines going to a file or a pipe carry no colour codes, whatever the terminal type.
TEST(CommandLine, LogLinesOutsideATerminalHaveNoColour) {
    const char* saved = std::getenv("TERM");
    const std::string savedTerm = saved ? saved : "";
    setenv("TERM", "xterm-256color", 1);
    TempDir dir;
    const vantor_test::ProgramRun r = runProgram({dir.file("photo.png"), dir.file("out"), dir.file("res"), "-f", "glb"});
    if (saved) {
        setenv("TERM", savedTerm.c_str(), 1);
    } else {
        unsetenv("TERM");
    }
    EXPECT_EQ(r.status, 13);
    EXPECT_TRUE(hasLogLine(r.err, 'E', "Avatar generation failed with error: 13")) << r.err;
    EXPECT_TRUE(hasLogLine(r.err, 'W', "-f glb is not a format")) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST(AvatarParameters, CommandLineAndParametersFile) {
    TempDir dir;
    writePhoto(dir.file("photo.png"));
    const std::string output = dir.file("out");
    struct Case {
        std::string json;  // empty: no parameters file
        std::vector<std::string> options;
        std::string subtypeLine;
    };
    const std::vector<Case> cases = {
        {"", {}, "bust/mobile"},
        {"", {"-pipelineSubtype", "head"}, "head/mobile"},
        {"", {"-pipelineSubtype", "Head"}, "bust/mobile"},
        // A readable file always sets the subtype: from its key, else bust/static.
        {R"({"pipeline_subtype": "uma2/female"})", {"-pipelineSubtype", "head"}, "uma2/female"},
        {R"({"output_mesh_format": "obj"})", {"-pipelineSubtype", "head"}, "bust/static"},
        {R"({"pipeline_subtype": "no/such"})", {}, "bust/static"},
        // Unreadable JSON leaves the command-line subtype.
        {R"({"pipeline_subtype": )", {"-pipelineSubtype", "head"}, "head/mobile"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {dir.file("photo.png"), output, dir.file("res")};
        if (!c.json.empty()) {
            std::ofstream(dir.file("params.json")) << c.json;
            args.push_back("-paramsFile");
            args.push_back(dir.file("params.json"));
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string out;
        std::string log;
        // The kit is empty: the run ends on its first resource, after the console lines.
        EXPECT_NE(runInProcess(args, kCpuFeatureAvx, out, log), 0);
        const std::string lines = "Generating avatar subtype: " + c.subtypeLine + "\nAvatar generation started...\n";
        EXPECT_EQ(out.substr(0, lines.size()), lines) << c.json;
    }
}

TEST(OutputFolder, ExistingFolderIsEmptiedWithoutFollowingLinks) {
    TempDir dir;
    const std::string output = dir.file("out");
    fs::create_directories(output + "/sub/deeper");
    touch(output + "/model.ply");
    touch(output + "/sub/deeper/file");
    fs::create_directory(dir.file("outside"));
    touch(dir.file("outside/keep"));
    fs::create_directory_symlink(dir.file("outside"), output + "/link");
    fs::create_symlink(dir.file("outside/keep"), output + "/filelink");

    // The check removes nothing: the emptying waits for the run's first file.
    const std::vector<std::string> before = treeEntries(output);
    checkOutputFolder(output, dir.file("res"), dir.file("photo.png"));
    EXPECT_EQ(treeEntries(output), before);
    emptyOutputFolder(output);

    EXPECT_TRUE(fs::is_directory(output));
    EXPECT_TRUE(fs::is_empty(output));
    EXPECT_TRUE(fs::exists(dir.file("outside/keep")));

    // A missing folder is created with its parents.
    checkOutputFolder(dir.file("a/b/c"), dir.file("res"), dir.file("photo.png"));
    EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
}

// Sets HOME for the object's lifetime.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& home) {
        const char* old = std::getenv("HOME");
        hadHome_ = old != nullptr;
        if (hadHome_) saved_ = old;
        setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (hadHome_) {
            setenv("HOME", saved_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    bool hadHome_ = false;
    std::string saved_;
};

// The output folder is emptied only right before the run's first file: a run that ends
// before it (here on the missing resources, after the photo is read and the folder
// checked) leaves every entry as it was. An entry that cannot be removed then fails the
// emptying with the cause, which a run gives as a runtime error (-2), so that old and
// new files never mix. Tests may run as root, whom no permission stops, so the entry is
// one no user can remove by its name: a file whose path is longer than the system's
// limit (4096 bytes) in a folder whose own path is not, so that the folder can still be
// listed.
TEST(OutputFolder, RunThatEndsBeforeItsFirstFileLeavesTheFolderAndEmptyingNamesTheStuckEntry) {
    TempDir dir;
    const std::string output = dir.file("out");
    fs::create_directory(output);
    std::ofstream(output + "/model.ply") << "an earlier avatar";
    int innermost = -1;
    const std::string deep = makeDeepFolder(output, 4000, innermost);
    ASSERT_GE(innermost, 0);
    const std::string stuckName(200, 'f');
    const int stuck = openat(innermost, stuckName.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(stuck, 0);
    close(stuck);
    writePhoto(dir.file("photo.png"));

    std::string out;
    std::string log;
    EXPECT_EQ(runInProcess({dir.file("photo.png"), output, dir.file("res")}, kCpuFeatureAvx, out, log), -3);
    EXPECT_FALSE(hasLogLine(log, 'E', "Could not empty the output folder")) << log.substr(0, 1000);
    std::ifstream model(output + "/model.ply");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), "an earlier avatar");
    EXPECT_EQ(faccessat(innermost, stuckName.c_str(), F_OK, 0), 0);

    try {
        emptyOutputFolder(output);
        ADD_FAILURE() << "the stuck entry did not stop the emptying";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not empty the output folder " + output + ": cannot remove " + deep +
                                             "/" + stuckName + ": File name too long");
    }
    EXPECT_EQ(faccessat(innermost, stuckName.c_str(), F_OK, 0), 0);

    close(innermost);
    const int outputFd = open(output.c_str(), O_RDONLY | O_DIRECTORY);
    removeTreeAt(outputFd, std::string(200, 'd'));
    close(outputFd);
    EXPECT_TRUE(fs::is_empty(output));
}

// "/" and the home folder are refused, each for its own reason. The home folder is a
// temporary $HOME. note: "/" also holds that home, the resources and the photo, so a
// broken root check would still be refused, for another reason (failing the message
// check) and without removing anything.
TEST(OutputFolder, RefusesTheRootAndTheHomeFolder) {
    TempDir dir;
    const std::string home = dir.file("home");
    fs::create_directories(home + "/docs");
    touch(home + "/docs/letter.txt");
    touch(home + "/notes.txt");
    fs::create_directory_symlink(home, dir.file("alias"));
    const ScopedHome scoped(home);
    struct Case {
        std::string output;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"/", "it is the root folder"},
        {"/.", "it is the root folder"},
        {"//", "it is the root folder"},
        {dir.path() + "/../../../../../../../..", "it is the root folder"},
        {home, "it is or holds the home folder"},
        {home + "/", "it is or holds the home folder"},
        {home + "/docs/..", "it is or holds the home folder"},
        {dir.file("alias"), "it is or holds the home folder"},
        {dir.path(), "it is or holds the home folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        try {
            checkOutputFolder(c.output, dir.file("res"), dir.file("photo.png"));
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Refusing to empty the output folder " + c.output + ": " + c.reason),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::exists(home + "/docs/letter.txt"));
        EXPECT_TRUE(fs::exists(home + "/notes.txt"));
    }
    // A folder inside the home folder is an ordinary output folder.
    checkOutputFolder(home + "/docs", dir.file("res"), dir.file("photo.png"));
    emptyOutputFolder(home + "/docs");
    EXPECT_TRUE(fs::is_empty(home + "/docs"));
    EXPECT_TRUE(fs::exists(home + "/notes.txt"));
}

TEST(OutputFolder, RefusesToEmptyFoldersThatHoldInputs) {
    TempDir dir;
    fs::create_directories(dir.file("work/res"));
    fs::create_directories(dir.file("work/photos"));
    touch(dir.file("work/photos/me.png"));
    touch(dir.file("work/res/r.bytes"));
    fs::create_directory_symlink(dir.file("work"), dir.file("alias"));
    struct Case {
        std::string output;
        std::string resources;
        std::string photo;
    };
    const std::vector<Case> cases = {
        {dir.file("work/res"), dir.file("work/res"), dir.file("elsewhere.png")},
        {dir.file("work"), dir.file("work/res"), dir.file("elsewhere.png")},
        {dir.file("work/photos"), dir.file("res"), dir.file("work/photos/me.png")},
        {dir.file("work/res/.."), dir.file("res"), dir.file("work/photos/me.png")},
        {dir.file("alias"), dir.file("work/res/"), dir.file("elsewhere.png")},
        // Inside the resources folder, existing or not.
        {dir.file("work/res/inner"), dir.file("work/res"), dir.file("elsewhere.png")},
        {dir.file("alias/res/new"), dir.file("work/res"), dir.file("elsewhere.png")},
    };
    fs::create_directories(dir.file("work/res/inner"));
    touch(dir.file("work/res/inner/r.bytes"));
    for (const Case& c : cases) {
        EXPECT_THROW(checkOutputFolder(c.output, c.resources, c.photo), std::runtime_error) << c.output;
        EXPECT_TRUE(fs::exists(dir.file("work/photos/me.png")));
        EXPECT_TRUE(fs::exists(dir.file("work/res/r.bytes")));
        EXPECT_TRUE(fs::exists(dir.file("work/res/inner/r.bytes")));
    }
    EXPECT_FALSE(fs::exists(dir.file("work/res/new")));
    // A sibling whose name starts like the resources folder is not inside it.
    fs::create_directories(dir.file("work/res2"));
    touch(dir.file("work/res2/old"));
    checkOutputFolder(dir.file("work/res2"), dir.file("work/res"), dir.file("work/photos/me.png"));
    emptyOutputFolder(dir.file("work/res2"));
    EXPECT_TRUE(fs::is_empty(dir.file("work/res2")));
}

// A photo that cannot be opened (a mistyped name, a folder) ends the run as before, with
// the pipeline's code and line, and the output folder keeps the avatar of an earlier run.
TEST(OutputFolder, PhotoThatCannotBeOpenedLeavesTheFolderAsItWas) {
    TempDir dir;
    const std::string output = dir.file("out");
    fs::create_directories(output + "/haircuts");
    touch(output + "/model.ply");
    touch(output + "/haircuts/bob.ply");
    fs::create_directory(dir.file("folder.png"));
    const std::pair<std::string, std::string> photos[] = {
        {dir.file("mistyped.png"), "(cannot be opened: No such file or directory)"},
        {dir.file("folder.png"), "(not a regular file: a folder)"}};
    for (const auto& [photo, reason] : photos) {
        SCOPED_TRACE(photo);
        std::string out;
        std::string log;
        EXPECT_EQ(runInProcess({photo, output, dir.file("res")}, kCpuFeatureAvx, out, log), 13);
        EXPECT_TRUE(hasLogLine(log, 'E', "Empty image: " + photo + " " + reason)) << log;
        EXPECT_TRUE(hasLogLine(log, 'E', "Avatar generation failed with error: 13")) << log;
        EXPECT_TRUE(fs::exists(output + "/model.ply"));
        EXPECT_TRUE(fs::exists(output + "/haircuts/bob.ply"));
    }
    // Nor is a missing output folder created.
    std::string out;
    std::string log;
    EXPECT_EQ(runInProcess({dir.file("mistyped.png"), dir.file("new"), dir.file("res")}, kCpuFeatureAvx, out, log), 13);
    EXPECT_FALSE(fs::exists(dir.file("new")));
}

// A photo that is not a regular file (a FIFO, whose opening blocks until a writer comes),
// not an image (text named .png, an empty file), too large by the size its header
// declares or that does not decode (cut short: a PNG, a JPEG before its picture data, a
// TIFF, a BMP, a WebP) ends the run with 13 and the reason before the output folder is
// touched. The program runs under a time limit, so that a photo that blocks it fails the
// test instead of hanging it.
TEST(OutputFolder, PhotoThatIsNoImageFileLeavesTheFolderAsItWas) {
    TempDir dir;
    fs::create_directory(dir.file("res"));
    const std::string output = dir.file("out");
    fs::create_directories(output + "/haircuts");
    std::ofstream(output + "/model.ply") << "an earlier avatar";
    touch(output + "/haircuts/bob.ply");
    std::ofstream(dir.file("garbage.png")) << "This is text, named as a photo.\n";
    std::ofstream(dir.file("empty.png")).close();
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    const cv::Mat small(16, 16, CV_8UC3, cv::Scalar::all(128));
    std::ofstream(dir.file("huge.png"), std::ios::binary) << vantor_test::pngHeaderOnly(20000, 20000);
    std::ofstream(dir.file("tall.png"), std::ios::binary) << vantor_test::pngHeaderOnly(1000, 4001);
    std::ofstream(dir.file("huge.jpg"), std::ios::binary) << vantor_test::jpegDeclaring(small, 20000, 20000);
    std::ofstream(dir.file("tiles.tif"), std::ios::binary) << vantor_test::tileBomb(16384, 16368);
    // Cut at 60 % (a JPEG within its tables, before any picture data: cut later, it is
    // taken with its rest grey).
    cv::Mat picture(48, 64, CV_8UC3);
    cv::randu(picture, 0, 256);
    for (const char* extension : {".png", ".jpg", ".tif", ".bmp", ".webp"}) {
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(extension, picture, bytes));
        const size_t kept = std::string(extension) == ".jpg" ? 300 : bytes.size() * 6 / 10;
        std::ofstream(dir.file(std::string("cut") + extension), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(kept));
    }
    const std::vector<std::string> before = treeEntries(output);
    const std::string notAnImage = "(not an image: its first bytes are those of no format the program reads)";
    const std::string pixelBound = " pixels, more than the 134217728 pixels this program reads: ";
    const std::string notDecoded =
        "(cannot be decoded: its data is damaged, cut short or of a kind the decoder does not read)";
    struct Case {
        const char* photo;
        std::string line;  // the ERROR line's text, before the photo's path when it ends in ": "
    };
    const Case cases[] = {
        {"fifo.png", "(not a regular file: a FIFO)"},
        {"garbage.png", notAnImage},
        {"empty.png", notAnImage},
        {"huge.png", "The photo is 20000 x 20000" + pixelBound},
        {"tall.png",
         "The photo is 1000 x 4001 pixels: its longer side is more than 4 times its shorter side, which this "
         "program does not read: "},
        {"huge.jpg", "The photo is 20000 x 20000" + pixelBound},
        {"tiles.tif", "The photo's TIFF tiles are 16384 x 16368" + pixelBound},
        {"cut.png", "(cannot be decoded: PNG chunk at byte "},
        {"cut.jpg", "(cannot be decoded: JPEG data is corrupt: Premature end of JPEG file)"},
        {"cut.tif", notDecoded},
        {"cut.bmp", notDecoded},
        {"cut.webp", notDecoded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        const std::string photo = dir.file(c.photo);
        // Status 124: the program was still running after a minute, and was stopped.
        const vantor_test::ProgramRun r = vantor_test::runProgramSeparately(
            {"timeout", "--kill-after=10", "60", vantor_test::builtProgram("vantor-avatar"), photo, output,
             dir.file("res")});
        EXPECT_EQ(r.status, 13) << r.err;
        const std::string line =
            c.line.front() == '(' ? "Empty image: " + photo + " " + c.line : c.line + photo;
        EXPECT_TRUE(hasLogLine(r.err, 'E', line)) << r.err;
        EXPECT_TRUE(hasLogLine(r.err, 'E', "Avatar generation failed with error: 13")) << r.err;
        EXPECT_EQ(treeEntries(output), before);
        std::ifstream model(output + "/model.ply");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), "an earlier avatar");
    }
}

// An output folder that cannot be created ends the run before any work, with the reason.
// A parent that is a file stops root too; a parent no file can be created in is tried
// where the file system allows it.
TEST(OutputFolder, OneThatCannotBeCreatedEndsTheRunWithTheReason) {
    TempDir dir;
    writePhoto(dir.file("photo.png"));
    touch(dir.file("file"));
    fs::create_directory(dir.file("locked"));
    const UnwritableFolder locked(dir.file("locked"));
    struct Case {
        std::string output;
        std::string reason;
    };
    std::vector<Case> cases = {{dir.file("file/out"), "Not a directory"}, {dir.file("file/a/b"), "Not a directory"}};
    if (locked.works()) {
        cases.push_back({dir.file("locked/out"), locked.reason()});
    } else {
        std::cout << "note: no folder here refuses new files to this process; that case is left out\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::string out;
        std::string log;
        EXPECT_EQ(runInProcess({dir.file("photo.png"), c.output, dir.file("res")}, kCpuFeatureAvx, out, log), -2);
        EXPECT_TRUE(hasLogLine(log, 'E',
                               "Runtime error: Could not create the output folder " + c.output + ": " + c.reason))
            << log;
        EXPECT_EQ(out, "");
    }
}

// An existing output folder in which no file can be created ends the run before any
// work and before anything in it is removed, instead of at the first write after the
// whole run. Tests may run as root, whom no permission stops: the folder is one whose
// path leaves no room for a file name within the system's limit (4096 bytes), and an
// immutable folder where the file system allows it.
TEST(OutputFolder, OneNoFileCanBeCreatedInEndsTheRunBeforeAnyWork) {
    TempDir dir;
    writePhoto(dir.file("photo.png"));
    int innermost = -1;
    const std::string deep = makeDeepFolder(dir.path(), 4085, innermost);
    ASSERT_GE(innermost, 0);
    const int kept = openat(innermost, "m", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(kept, 0);
    close(kept);

    fs::create_directory(dir.file("locked"));
    touch(dir.file("locked/model.ply"));
    const UnwritableFolder locked(dir.file("locked"));
    struct Case {
        std::string output;
        std::string reason;
        std::function<bool()> oldFileKept;
    };
    std::vector<Case> cases = {
        {deep, "File name too long", [&] { return faccessat(innermost, "m", F_OK, 0) == 0; }},
    };
    if (locked.works()) {
        cases.push_back({dir.file("locked"), locked.reason(), [&] { return fs::exists(dir.file("locked/model.ply")); }});
    } else {
        std::cout << "note: no folder here refuses new files to this process; that case is left out\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.substr(0, 200));
        std::string out;
        std::string log;
        EXPECT_EQ(runInProcess({dir.file("photo.png"), c.output, dir.file("res")}, kCpuFeatureAvx, out, log), -2);
        EXPECT_TRUE(hasLogLine(log, 'E',
                               "Runtime error: Could not write into the output folder " + c.output + ": " + c.reason))
            << log.substr(0, 1000);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(c.oldFileKept());
    }

    close(innermost);
    const int rootFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    removeTreeAt(rootFd, std::string(200, 'd'));
    close(rootFd);
}

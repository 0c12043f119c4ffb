#include "utils/output_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.h"

namespace fs = std::filesystem;
using vantor_test::failsWithCheck;
using vantor_test::FileSizeLimit;
using vantor_test::folderEntries;
using vantor_test::TempDir;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writePlainly(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

}  // namespace

// A new file, a longer one replaced by a shorter one (nothing of the old tail is left)
// and an empty one; the folder holds nothing else afterwards, and a new file gets the
// permissions a plain ofstream would have given it.
TEST(OutputFile, WritesAndReplacesWholeFiles) {
    TempDir dir;
    const std::string path = dir.file("model.obj");
    writeFileAtomically(path, std::string("a longer earlier content"));
    EXPECT_EQ(readFile(path), "a longer earlier content");
    writeFileAtomically(path, std::string("short"));
    EXPECT_EQ(readFile(path), "short");
    writeFileAtomically(dir.file("empty.bin"), std::string());
    EXPECT_TRUE(fs::exists(dir.file("empty.bin")));
    EXPECT_EQ(fs::file_size(dir.file("empty.bin")), 0u);

    writePlainly(dir.file("plain"), "x");
    EXPECT_EQ(modeOf(path), modeOf(dir.file("plain")));
    // A replaced file keeps its permissions.
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    writeFileAtomically(path, std::string("again"));
    EXPECT_EQ(modeOf(path) & 07777, 0604u);
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"empty.bin", "model.obj", "plain"}));
}

// A write that fails part-way (the file size limit stands in for a full disk) leaves
// the earlier file as it was, or no file when there was none, and no temporary.
TEST(OutputFile, FailedWriteKeepsTheEarlierFileOrNone) {
    const std::string content(64 * 1024, 'n');
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "earlier file" : "no earlier file");
        TempDir dir;
        const std::string path = dir.file("model.obj");
        if (earlier) writePlainly(path, "earlier whole content");

        std::string error;
        bool written = true;
        {
            const FileSizeLimit limit(4096);
            written = tryWriteFileAtomically(path, content.data(), content.size(), error);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(error, "Could not write file: " + path + " (File too large)");
        if (earlier) {
            EXPECT_EQ(readFile(path), "earlier whole content");
            EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"model.obj"});
        } else {
            EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{});
        }

        // The throwing form fails the same way, through the check layer.
        {
            const FileSizeLimit limit(4096);
            EXPECT_TRUE(failsWithCheck([&] { writeFileAtomically(path, content); }, "Could not write file: " + path));
        }
        EXPECT_EQ(folderEntries(dir.path()).size(), earlier ? 1u : 0u);
    }
}

// Destinations that cannot take a file: nothing is created and the error names the path.
TEST(OutputFile, UnwritableDestinationsAreErrors) {
    TempDir dir;
    fs::create_directory(dir.file("folder"));
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.file("missing/model.obj"),
         "Could not open file for writing, file: " + dir.file("missing/model.obj") + " (No such file or directory)"},
        // note: an empty folder would be replaced by rename(); it must stay a folder.
        {dir.file("folder"), "Could not open file for writing, file: " + dir.file("folder") + " (Is a directory)"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(tryWriteFileAtomically(c.path, "x", 1, error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(canCreateFileAt(c.path)) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(dir.file("folder")));
    EXPECT_TRUE(fs::is_empty(dir.file("folder")));
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"folder"});
    EXPECT_TRUE(canCreateFileAt(dir.file("new.fbx")));
    EXPECT_FALSE(fs::exists(dir.file("new.fbx")));
}

// A symbolic link keeps pointing where it did, at the new content; a pipe is written
// into, never replaced by a regular file.
TEST(OutputFile, LinksAndPipesAreWrittenThrough) {
    TempDir dir;
    fs::create_directory(dir.file("elsewhere"));
    writePlainly(dir.file("elsewhere/target"), "old");
    fs::create_symlink(dir.file("elsewhere/target"), dir.file("link"));
    writeFileAtomically(dir.file("link"), std::string("new"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(readFile(dir.file("elsewhere/target")), "new");
    EXPECT_EQ(folderEntries(dir.file("elsewhere")), std::vector<std::string>{"target"});

    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is opened first, so that opening the writing end does not wait.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    writeFileAtomically(fifo, std::string("through"));
    char received[16] = {};
    EXPECT_EQ(read(reader, received, sizeof(received)), 7);
    close(reader);
    EXPECT_EQ(std::string(received), "through");
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
}

// Images get exactly the bytes cv::imwrite writes; one that cannot be encoded fails
// before anything is created.
TEST(OutputFile, ImagesHaveTheBytesOfImwrite) {
    TempDir dir;
    cv::Mat image(37, 53, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    const struct {
        const char* name;
        std::vector<int> params;
    } cases[] = {{"a.png", {}}, {"a.jpg", {}}, {"b.jpg", {cv::IMWRITE_JPEG_QUALITY, 100}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(cv::imwrite(dir.file(std::string("reference-") + c.name), image, c.params));
        writeImageAtomically(dir.file(c.name), image, c.params);
        EXPECT_EQ(readFile(dir.file(c.name)), readFile(dir.file(std::string("reference-") + c.name))) << c.name;
    }

    TempDir empty;
    for (const std::string name : {"a.unknown", "no_extension", "folder.d/no_extension"}) {
        EXPECT_ANY_THROW(vantor_test::captureStderr([&] { writeImageAtomically(empty.file(name), image); })) << name;
    }
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

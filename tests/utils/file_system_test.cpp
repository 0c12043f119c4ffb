/*
 * Checks the path and file helpers from utils/file_system. These are the string-only path
 * splitting, existence tests, opening a regular file, filesize, creating, listing, cleaning,
 * copying, moving and comparing folders, and reading lines. Each test works in its own TempDir. A
 * failing check is matched by failsWithCheck against its message, and a failing OpenCV error
 * through the cv::Exception fields.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "test_support.h"
#include "utils/file_system.h"

namespace fs = std::filesystem;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` with the working directory set to `dir`, restoring it afterwards.
template <typename Body>
void inDirectory(const std::string& dir, Body body) {
    // The working directory belongs to the whole process, so it is restored even when body throws.
    const fs::path saved = fs::current_path();
    fs::current_path(dir);
    try {
        body();
    } catch (...) {
        fs::current_path(saved);
        throw;
    }
    fs::current_path(saved);
}

}  // namespace

TEST(PathJoin, JoinsWithOneSlashAndNormalisesNothing) {
    // One '/' is placed between parts without looking at them. A trailing slash doubles, an empty
    // part gives "//", an empty first part gives a leading '/', and a backslash stays as it is.
    EXPECT_EQ(pathJoin(std::string("out"), std::string("model.ply")), "out/model.ply");
    EXPECT_EQ(pathJoin(std::string("out/"), std::string("m")), "out//m");
    EXPECT_EQ(pathJoin(std::string("a"), std::string(""), std::string("c")), "a//c");
    EXPECT_EQ(pathJoin(std::string(""), std::string("x")), "/x");
    EXPECT_EQ(pathJoin(std::string("out"), std::string("")), "out/");
    EXPECT_EQ(pathJoin(std::string("a"), std::string("b"), std::string("c"), std::string("d")), "a/b/c/d");
    EXPECT_EQ(pathJoin("root", std::string("f")), "root/f");
    EXPECT_EQ(pathJoin(std::string("root"), "f"), "root/f");
    EXPECT_EQ(pathJoin(std::string("a"), std::string("b"), "c.txt"), "a/b/c.txt");
    EXPECT_EQ(pathJoin(std::string("a\\b"), std::string("c")), "a\\b/c");
}

TEST(PathStrings, SplitPathsAtTheirOwnSeparators) {
    struct Case {
        std::string path, filename, directory, withoutExtension, extension;
    };
    const std::vector<Case> cases = {
        {"a/b.ply", "b.ply", "a", "b", "ply"},
        {"a\\b", "b", "a", "b", "a\\b"},
        {"dir/", "", "dir", "", "dir/"},
        {"x", "x", "x", "x", "x"},
        {"a/b/c.obj", "c.obj", "a/b", "c", "obj"},
        {"/c", "c", "", "c", "/c"},
        {"model.ply", "model.ply", "model.ply", "model", "ply"},
        {"d.x/m.tar.gz", "m.tar.gz", "d.x", "m.tar", "gz"},
        {"a.d/m", "m", "a.d", "m", "d/m"},
        {"a/.hidden", ".hidden", "a", "", "hidden"},
        {"dir\\sub\\tex.jpg", "tex.jpg", "dir\\sub", "tex", "jpg"},
        {"noext", "noext", "noext", "noext", "noext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pathToFilename(c.path), c.filename);
        EXPECT_EQ(getDirectory(c.path), c.directory);
        EXPECT_EQ(getFilenameWithoutExtension(c.path), c.withoutExtension);
        EXPECT_EQ(getFilenameExtension(c.path), c.extension);
    }
}

TEST(PathStrings, ExtractBasenameIgnoresTrailingSeparators) {
    const std::string set = "\\/";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b/c", "c"}, {"a/b/", "b"}, {"a\\b//", "b"}, {"c", "c"}, {"a/b///", "b"}, {"///", ""}, {"", ""},
        {"/x", "x"}};
    // Trailing separators are stripped before the last part is taken, so "a/b///" gives "b" and
    // "///" gives an empty string.
    for (const auto& c : cases) EXPECT_EQ(extractBasename(c.first, set), c.second) << c.first;
    EXPECT_EQ(extractBasename("a:b:", ":"), "b");
}

TEST(PathStrings, GetBasePathLooksForAFolderOnlyWithoutSlash) {
    TempDir dir;
    fs::create_directory(dir.file("out"));
    writeFile(dir.file("model.ply"), "x");
    // With a slash, the result is the text before the last one. Without a slash, it is the name
    // itself if a folder by that name exists in the working directory, and "." otherwise.
    EXPECT_EQ(getBasePath("a/b/c"), "a/b");
    EXPECT_EQ(getBasePath("/c"), "");
    inDirectory(dir.path(), [] {
        EXPECT_EQ(getBasePath("out"), "out");
        EXPECT_EQ(getBasePath("model.ply"), ".");
        EXPECT_EQ(getBasePath("missing"), ".");
    });
}

TEST(FileSystem, ExistenceTests) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    fs::create_directory(dir.file("d"));
    fs::create_directory_symlink(dir.file("d"), dir.file("link"));
    EXPECT_TRUE(doesFileExist(dir.file("f")));
    // doesFileExist is also true for a folder, and doesDirectoryExist follows a symbolic link to a
    // folder.
    EXPECT_TRUE(doesFileExist(dir.file("d")));
    EXPECT_FALSE(doesFileExist(dir.file("missing")));
    EXPECT_FALSE(doesDirectoryExist(dir.file("f")));
    EXPECT_TRUE(doesDirectoryExist(dir.file("d")));
    EXPECT_TRUE(doesDirectoryExist(dir.file("link")));
    EXPECT_FALSE(doesDirectoryExist(dir.file("missing")));
}

// Only a regular file is opened, links followed; anything else is refused with the
// reason and never opened. A FIFO without a writer would block the opening: the calls
// run in a child that an alarm ends, so that a blocking open fails the test instead of
// hanging it.
TEST(FileSystem, RegularFilesAreOpenedAndNothingElseIs) {
    // The threadsafe style starts the child as a fresh run of the test binary, not a bare fork of
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    writeFile(dir.file("f"), "some text");
    fs::create_symlink(dir.file("f"), dir.file("link"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.file("fifo"), dir.file("fifolink"));
    fs::create_directory(dir.file("d"));
    struct Case {
        std::string path;
        std::string reason;  // empty: opened
    };
    const std::vector<Case> cases = {
        {dir.file("f"), ""},
        {dir.file("link"), ""},
        {dir.file("fifo"), "not a regular file: a FIFO"},
        {dir.file("fifolink"), "not a regular file: a FIFO"},
        {dir.file("d"), "not a regular file: a folder"},
        {"/dev/null", "not a regular file: a character device"},
        {dir.file("missing"), "cannot be opened: No such file or directory"},
        {dir.file("f/below"), "cannot be opened: Not a directory"},
    };
    const auto child = [&] {
        // If opening blocks, SIGALRM ends the child after 60 seconds with a signal, not exit code
        // 0, so the test fails instead of waiting forever.
        alarm(60);
        bool allAsExpected = true;
        for (const Case& c : cases) {
            // Both strings start as "unchanged" so that a success can be seen to leave them
            // untouched.
            std::string checked = "unchanged";
            std::string opened = "unchanged";
            std::ifstream stream;
            const bool isRegular = checkRegularFile(c.path, checked);
            const bool isOpen = openRegularFile(c.path, stream, opened);
            // A stream that never opened reads as empty.
            const std::string text(std::istreambuf_iterator<char>(stream), {});
            const bool asExpected = c.reason.empty()
                                        ? isRegular && isOpen && stream.is_open() && text == "some text" &&
                                              checked == "unchanged" && opened == "unchanged"
                                        : !isRegular && !isOpen && !stream.is_open() && checked == c.reason &&
                                              opened == c.reason;
            if (!asExpected) std::fprintf(stderr, "%s: %s / %s\n", c.path.c_str(), checked.c_str(), opened.c_str());
            allAsExpected = allAsExpected && asExpected;
        }
        // _exit ends the child right here, so none of the rest of the test runs there; a mismatch
        // shows up as exit code 1, with stderr explaining it.
        _exit(allAsExpected ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(FileSystem, FilesizeCountsBytesAndReportsMissingFiles) {
    TempDir dir;
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("five"), std::string("ab\0cd", 5));
    // A missing file gives pos_type(-1). The NUL inside "five" still counts, for 5.
    EXPECT_EQ(filesize(dir.file("missing").c_str()), std::ifstream::pos_type(-1));
    EXPECT_EQ(filesize(dir.file("empty").c_str()), std::ifstream::pos_type(0));
    EXPECT_EQ(filesize(dir.file("five").c_str()), std::ifstream::pos_type(5));
}

TEST(MakeDirectory, CreatesParentsAndAcceptsWhatExists) {
    TempDir dir;
    const std::string target = dir.file("x/y/");
    makeDirectoryWithParents(target);
    EXPECT_TRUE(doesDirectoryExist(dir.file("x")));
    EXPECT_TRUE(doesDirectoryExist(dir.file("x/y")));
    writeFile(dir.file("x/y/keep"), "k");
    makeDirectoryWithParents(target);
    // Doubled slashes and levels that already exist are accepted, and what is already in them is
    // kept.
    makeDirectoryWithParents(dir.path() + "//x//y//z");
    EXPECT_TRUE(doesDirectoryExist(dir.file("x/y/z")));
    EXPECT_EQ(readFile(dir.file("x/y/keep")), "k");
    // makeDirectory on a folder that already exists does not fail.
    makeDirectory(dir.file("x"));
}

TEST(MakeDirectory, FailsWithoutParentOrOverAFile) {
    TempDir dir;
    const std::string orphan = dir.file("missing/child");
    // makeDirectory creates no parents. The failed check carries the errno text and the path whose
    // creation failed.
    EXPECT_TRUE(failsWithCheck([&] { makeDirectory(orphan); },
                               "Check failed: status == 0 (-1 vs. 0) " + orphan + ": No such file or directory"));
    EXPECT_FALSE(doesFileExist(orphan));

    writeFile(dir.file("file"), "x");
    // With parents, creating fails at the first part that is a regular file, and names that part.
    EXPECT_TRUE(failsWithCheck([&] { makeDirectoryWithParents(dir.file("file/sub")); },
                               "status == 0 (-1 vs. 0) " + dir.file("file") + ": File exists"));
}

TEST(MakeDirectory, RefusesAPathTooLongInsteadOfCuttingIt) {
    TempDir dir;
    // Cut to 4095 characters, this path would name a different, shorter folder.
    std::string path = dir.path() + "/" + std::string(100, 'a');
    while (path.size() < 4096) path += "/" + std::string(100, 'b');
    // Segments are added until the path has at least 4096 characters; it is refused before
    // anything is created, as the next check shows.
    EXPECT_TRUE(failsWithCheck([&] { makeDirectoryWithParents(path); }, "path is too long"));
    EXPECT_FALSE(doesFileExist(dir.path() + "/" + std::string(100, 'a')));
}

TEST(MakeDirectory, ConcurrentCreationOfSharedParentsSucceeds) {
    TempDir dir;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                try {
                    // The eight threads share each r<i>/s parent, so two of them may create the
                    // same folder at the same time, and that must not count as an error.
                    makeDirectoryWithParents(dir.path() + "/r" + std::to_string(i) + "/s/t" + std::to_string(t));
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(doesDirectoryExist(dir.path() + "/r149/s/t7"));
}

TEST(Listing, SortsBytewiseSkipsHiddenAndKeepsLinksAmongFiles) {
    TempDir dir;
    writeFile(dir.file("b.txt"), "");
    writeFile(dir.file(".hidden"), "");
    writeFile(dir.file("A.txt"), "");
    writeFile(dir.file("a10"), "");
    writeFile(dir.file("a2"), "");
    fs::create_directory(dir.file("sub"));
    fs::create_directory(dir.file(".git"));
    fs::create_directory_symlink(dir.file("sub"), dir.file("link"));

    std::vector<std::string> files = {"stale"};
    std::vector<std::string> folders = {"stale"};
    listFilesInDirectory(dir.path(), files);
    listFoldersInDirectory(dir.path(), folders);
    // Names are in byte order ("A" before "a", "a10" before "a2"). Hidden entries are skipped. A
    // link to a folder is listed among the files, not the folders. The stale entries are replaced.
    EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "a10", "a2", "b.txt", "link"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"sub"}));

    listContentInDirectory(dir.path(), &folders, &files, false);
    // Passing false keeps hidden entries, including "." and "..".
    EXPECT_EQ(folders, (std::vector<std::string>{".", "..", ".git", "sub"}));
    EXPECT_EQ(files, (std::vector<std::string>{".hidden", "A.txt", "a10", "a2", "b.txt", "link"}));
    // A null folder list is skipped; with true, the hidden file is dropped and leaves 5 files.
    listContentInDirectory(dir.path(), nullptr, &files, true);
    EXPECT_EQ(files.size(), 5u);
}

TEST(Listing, MissingFolderFailsTheCheck) {
    TempDir dir;
    std::vector<std::string> files;
    const std::string missing = dir.file("missing");
    // A folder that cannot be opened fails the check "dir != 0", with the path.
    EXPECT_TRUE(failsWithCheck([&] { listFilesInDirectory(missing, files); }, "Check failed: dir != 0 " + missing));
    EXPECT_TRUE(failsWithCheck([&] { cleanDirectory(missing, true); }, "dir != 0"));
}

TEST(CleanDirectory, RemovesLinksNotTheirTargetsAndKeepsHiddenEntries) {
    TempDir dir;
    TempDir outside;
    writeFile(outside.file("precious"), "p");
    const std::string root = dir.file("out");
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(root + "/d/e");
    writeFile(root + "/top.txt", "t");
    writeFile(root + "/a/b/c/.keep", "k");
    writeFile(root + "/a/b/c/gone.txt", "g");
    writeFile(root + "/d/e/gone.txt", "g");
    writeFile(root + "/.config", "c");
    fs::create_directory_symlink(outside.path(), root + "/linkdir");
    fs::create_directory_symlink(outside.path(), root + "/d/linkdir");
    fs::create_symlink(outside.file("precious"), root + "/linkfile");

    // With false, non-hidden files and links are removed, but not what they point to. Folders left
    // empty go too (d and d/e); a stays because of .keep, and root itself is kept.
    cleanDirectory(root, false);

    EXPECT_EQ(readFile(outside.file("precious")), "p");
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        left.push_back(entry.path().string().substr(root.size()));
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/.config", "/a", "/a/b", "/a/b/c", "/a/b/c/.keep"}));

    // true also removes the folder given, but only once it is empty; here .keep holds a in place.
    cleanDirectory(root + "/a", true);
    EXPECT_TRUE(doesFileExist(root + "/a/b/c/.keep"));
    fs::remove(root + "/a/b/c/.keep");
    cleanDirectory(root, true);
    // After a is gone, the hidden .config is still inside root, which keeps root.
    EXPECT_TRUE(doesFileExist(root));  // .config is hidden
    fs::remove(root + "/.config");
    cleanDirectory(root, true);
    EXPECT_FALSE(doesFileExist(root));
}

TEST(ReadLines, KeepsCarriageReturnsAndDropsOnlyTheFinalNewline) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a\r\nb", {"a\r", "b"}},
        {"x\n", {"x"}},
        {"x\n\ny\n", {"x", "", "y"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("lines.txt"), c.first);
        std::vector<std::string> lines = {"stale"};
        // Lines are split at '\n' only. A final newline adds no empty line, and an empty file
        // gives no lines; the stale entry is replaced.
        readLinesInFile(dir.file("lines.txt"), lines);
        EXPECT_EQ(lines, c.second);
    }
}

TEST(ReadLines, MissingFileThrowsBadArgument) {
    TempDir dir;
    std::vector<std::string> lines = {"stale"};
    const std::string missing = dir.file("missing.txt");
    try {
        readLinesInFile(missing, lines);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsBadArg);
        EXPECT_EQ(e.err, "Cannot open file " + missing);
        EXPECT_EQ(e.func, "readLinesInFile");
    }
    // The list is emptied even though opening fails.
    EXPECT_TRUE(lines.empty());
}

TEST(CopyAndMove, FilesLandWhereTheToolsWouldPutThemWithoutAShell) {
    TempDir dir;
    // Blanks and shell metacharacters are ordinary characters here.
    const std::string source = dir.file("a b;touch injected$(echo x)'.txt");
    // The name holds a blank, a semicolon, $( ) and a quote. The two checks for injectedx show
    // that none of them was acted on, in this folder or in the working directory.
    writeFile(source, "content");
    fs::create_directory(dir.file("into"));

    EXPECT_EQ(copyFile(source, dir.file("copy.txt")), 0);
    EXPECT_EQ(readFile(dir.file("copy.txt")), "content");
    // Copying into a folder keeps the source's filename.
    EXPECT_EQ(copyFile(source, dir.file("into")), 0);
    EXPECT_EQ(readFile(dir.file("into/") + pathToFilename(source)), "content");
    writeFile(dir.file("old.txt"), "older and longer");
    EXPECT_EQ(copyFile(source, dir.file("old.txt")), 0);
    // The longer old text is gone completely, so the target is replaced rather than overwritten in
    // place.
    EXPECT_EQ(readFile(dir.file("old.txt")), "content");
    EXPECT_FALSE(doesFileExist(dir.file("injectedx")));
    EXPECT_FALSE(doesFileExist("injectedx"));

    EXPECT_EQ(moveFile(dir.file("copy.txt"), dir.file("moved.txt")), 0);
    EXPECT_FALSE(doesFileExist(dir.file("copy.txt")));
    EXPECT_EQ(readFile(dir.file("moved.txt")), "content");
    EXPECT_EQ(moveFile(dir.file("moved.txt"), dir.file("into")), 0);
    EXPECT_EQ(readFile(dir.file("into/moved.txt")), "content");
    // moveFile also renames a folder, contents included.
    EXPECT_EQ(moveFile(dir.file("into"), dir.file("renamed")), 0);
    EXPECT_TRUE(doesFileExist(dir.file("renamed/moved.txt")));
}

TEST(CopyAndMove, FailuresGiveNonZero) {
    TempDir dir;
    fs::create_directory(dir.file("folder"));
    writeFile(dir.file("f"), "x");
    EXPECT_NE(copyFile(dir.file("missing"), dir.file("t")), 0);
    EXPECT_NE(copyFile(dir.file("folder"), dir.file("t")), 0);  // a folder needs copyDirectory
    // Copying a file onto itself fails and leaves its contents as they were.
    EXPECT_NE(copyFile(dir.file("f"), dir.file("f")), 0);
    EXPECT_EQ(readFile(dir.file("f")), "x");
    EXPECT_NE(moveFile(dir.file("missing"), dir.file("t")), 0);
    // A folder cannot be moved or copied into itself.
    EXPECT_NE(moveFile(dir.file("folder"), dir.file("folder/inside")), 0);
    EXPECT_NE(copyDirectory(dir.file("missing"), dir.file("t")), 0);
    EXPECT_NE(copyDirectory(dir.file("folder"), dir.file("folder/inside")), 0);
    EXPECT_NE(copyFile(dir.file("f"), dir.file("nofolder/t")), 0);
    // A call that fails must create no target.
    EXPECT_FALSE(doesFileExist(dir.file("t")));
}

TEST(CopyAndMove, CopyDirectoryCopiesTreesAndLinksAsLinks) {
    TempDir dir;
    const std::string src = dir.file("src");
    fs::create_directories(src + "/sub/deeper");
    writeFile(src + "/one.txt", "1");
    writeFile(src + "/sub/deeper/two.bin", std::string("\0\1\2", 3));
    writeFile(src + "/.hidden", "h");
    fs::create_symlink("one.txt", src + "/link");

    EXPECT_EQ(copyDirectory(src, dir.file("dst")), 0);
    EXPECT_EQ(readFile(dir.file("dst/sub/deeper/two.bin")), std::string("\0\1\2", 3));
    EXPECT_EQ(readFile(dir.file("dst/.hidden")), "h");
    // A link is copied as a link, not as the file it points to.
    EXPECT_TRUE(fs::is_symlink(dir.file("dst/link")));
    EXPECT_TRUE(areFoldersIdentical(src, dir.file("dst")));

    // An existing target folder receives the tree under its own name.
    EXPECT_EQ(copyDirectory(src + "/", dir.file("dst")), 0);
    // copyDirectory also copies a single file to a new name.
    EXPECT_EQ(readFile(dir.file("dst/src/one.txt")), "1");
    EXPECT_EQ(copyDirectory(src + "/one.txt", dir.file("single.txt")), 0);
    EXPECT_EQ(readFile(dir.file("single.txt")), "1");
}

TEST(Compare, FilesNeedTheSameNameAndBytes) {
    TempDir dir;
    fs::create_directory(dir.file("x"));
    fs::create_directory(dir.file("y"));
    writeFile(dir.file("x/a.bin"), "same");
    writeFile(dir.file("y/b.bin"), "same");
    writeFile(dir.file("y/a.bin"), "same");
    // The names and bytes match here.
    EXPECT_TRUE(areFilesIdentical(dir.file("x/a.bin"), dir.file("y/a.bin")));

    std::string log = vantor_test::captureStderr([&] { EXPECT_FALSE(areFilesIdentical(dir.file("x/a.bin"), dir.file("y/b.bin"))); });
    // Equal bytes are not enough: the two filenames must also be equal.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "have different names"));
    writeFile(dir.file("y/a.bin"), "same+");
    log = vantor_test::captureStderr([&] { EXPECT_FALSE(areFilesIdentical(dir.file("x/a.bin"), dir.file("y/a.bin"))); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "have different size"));
    writeFile(dir.file("y/a.bin"), "sane");
    // Same size, different bytes: false. This case logs nothing that the test checks.
    EXPECT_FALSE(areFilesIdentical(dir.file("x/a.bin"), dir.file("y/a.bin")));
    fs::create_directory(dir.file("z"));
    log = vantor_test::captureStderr([&] { EXPECT_FALSE(areFilesIdentical(dir.file("x/a.bin"), dir.file("z/a.bin"))); });
    // A missing second file is logged with its full path.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Error: can't open file from " + dir.file("z/a.bin")));
}

TEST(Compare, FoldersReportTheirFirstDifference) {
    TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    fs::create_directories(a + "/s/t");
    writeFile(a + "/s/t/f.txt", "deep");
    writeFile(a + "/g.txt", "top");
    writeFile(a + "/.ignored", "1");
    ASSERT_EQ(copyDirectory(a, b), 0);
    writeFile(b + "/.ignored", "2");
    // Hidden files are ignored in the comparison, so a different .ignored still counts as
    // identical.
    EXPECT_TRUE(areFoldersIdentical(a, b));

    writeFile(b + "/s/t/f.txt", "DEEP");
    std::string log = vantor_test::captureStderr([&] { EXPECT_FALSE(areFoldersIdentical(a, b)); });
    // Changed contents are reported by the two filenames.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "f.txt and f.txt not identical"));

    writeFile(b + "/s/t/f.txt", "deep");
    fs::create_directory(b + "/u");
    log = vantor_test::captureStderr([&] { EXPECT_FALSE(areFoldersIdentical(a, b)); });
    // An extra folder and an extra file are each reported as a difference in counts.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "have different number of folders"));
    fs::remove(b + "/u");
    writeFile(b + "/h.txt", "");
    log = vantor_test::captureStderr([&] { EXPECT_FALSE(areFoldersIdentical(a, b)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "have different number of files"));
}

#include "driver/photo_intake.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo_fixture.h"
#include "sanitizer_build.h"
#include "test_support.h"
#include "tiff_fixture.h"
#include "utils/color_conversion.h"

// The variable that holds the options of the sanitizer this test is built with, if any.
#if defined(VANTOR_TEST_UNDER_ASAN)
#define VANTOR_INTAKE_TEST_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif defined(VANTOR_TEST_UNDER_TSAN)
#define VANTOR_INTAKE_TEST_SANITIZER_OPTIONS "TSAN_OPTIONS"
#endif

namespace {

TEST(PhotoIntake, ShorterSideBecomes960) {
    struct Case {
        cv::Size in;
        cv::Size out;
    };
    const Case cases[] = {
        {{4000, 3000}, {1280, 960}},  // down
        {{480, 640}, {960, 1280}},    // up
        {{960, 2000}, {960, 2000}},   // already there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        cv::Mat photo(c.in, CV_8UC3, cv::Scalar(10, 20, 30));
        const uchar* before = photo.data;
        vantor::normalizeInputPhoto(photo, cv::ICC_NONE);
        EXPECT_EQ(photo.size(), c.out);
        EXPECT_EQ(photo.type(), CV_8UC3);
        EXPECT_EQ(photo.data == before, c.in == c.out);
        EXPECT_EQ(photo.at<cv::Vec3b>(photo.rows / 2, photo.cols / 2), cv::Vec3b(10, 20, 30));
    }
}

// The colour conversion is applied to the resized photo, not before the resize.
TEST(PhotoIntake, ColourSpaceIsConvertedAfterTheResize) {
    cv::Mat photo(480, 400, CV_8UC3);
    cv::randu(photo, 0, 256);
    cv::Mat expected;
    cv::resize(photo, expected, cv::Size(), 2.4, 2.4, cv::INTER_CUBIC);
    convertColorSpace(expected, cv::ICC_ADOBE_RGB_1998);
    cv::Mat otherOrder = photo.clone();
    convertColorSpace(otherOrder, cv::ICC_ADOBE_RGB_1998);
    cv::resize(otherOrder, otherOrder, cv::Size(), 2.4, 2.4, cv::INTER_CUBIC);
    ASSERT_GT(cv::norm(expected, otherOrder, cv::NORM_INF), 0.0);

    vantor::normalizeInputPhoto(photo, cv::ICC_ADOBE_RGB_1998);
    ASSERT_EQ(photo.size(), expected.size());
    EXPECT_EQ(cv::norm(photo, expected, cv::NORM_INF), 0.0);
}

TEST(PhotoIntake, InMemoryImageWinsAndBadInputsGive13) {
    cv::Mat image(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat photo;
    cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;

    vantor::InputImageData input;
    input.image = image;
    input.imageFilename = "/nonexistent/photo.jpg";
    EXPECT_EQ(vantor::takeInputPhoto(input, photo, space), 0);
    EXPECT_EQ(photo.data, image.data);  // shared, the path ignored
    EXPECT_EQ(space, cv::ICC_NONE);
    // The colour space it was read with goes with it.
    input.colorSpace = cv::ICC_ADOBE_RGB_1998;
    EXPECT_EQ(vantor::takeInputPhoto(input, photo, space), 0);
    EXPECT_EQ(space, cv::ICC_ADOBE_RGB_1998);

    vantor::InputImageData wide;
    wide.wideImageFilename = L"photo.jpg";
    wide.imageFilename = "/nonexistent/photo.jpg";
    std::string log = vantor_test::captureStderr([&] { EXPECT_EQ(vantor::takeInputPhoto(wide, photo, space), 13); });
    EXPECT_NE(log.find("Wide-characters names are allowed only on Windows platform."), std::string::npos) << log;
    EXPECT_TRUE(photo.empty());

    vantor::InputImageData missing;
    missing.imageFilename = "/nonexistent/photo.jpg";
    log = vantor_test::captureStderr([&] { EXPECT_EQ(vantor::takeInputPhoto(missing, photo, space), 13); });
    EXPECT_NE(log.find("Empty image: /nonexistent/photo.jpg"), std::string::npos) << log;
}

TEST(PhotoIntake, EmptyInMemoryImageReadsThePath) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "driver_intake_photo.png";
    cv::Mat onDisk(12, 16, CV_8UC3, cv::Scalar(40, 50, 60));
    ASSERT_TRUE(cv::imwrite(file.string(), onDisk));
    vantor::InputImageData input;
    input.image = cv::Mat(0, 0, CV_8UC3);
    input.imageFilename = file.string();
    cv::Mat photo;
    cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;
    EXPECT_EQ(vantor::takeInputPhoto(input, photo, space), 0);
    EXPECT_EQ(photo.size(), onDisk.size());
    EXPECT_EQ(cv::norm(photo, onDisk, cv::NORM_INF), 0.0);
    EXPECT_EQ(space, cv::ICC_NONE);
    std::filesystem::remove(file);
}

}  // namespace

namespace {

using vantor_test::jpegDeclaring;
using vantor_test::pngHeaderOnly;
using vantor_test::tileBomb;

std::string encoded(const std::string& extension, const cv::Mat& image) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes));
    return std::string(bytes.begin(), bytes.end());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets an environment variable for the object's lifetime; the earlier value (or its
// absence) comes back on destruction.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Photos beyond the pixel count or the ratio of the sides are refused as unreadable
// photos, and those whose header gives the size before anything is decoded: the
// child's address space could not hold any of the large ones decoded.
TEST(PhotoIntake, OversizedPhotosAreRefusedBeforeDecoding) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vantor_test::TempDir dir;
    const cv::Mat small(16, 16, CV_8UC3, cv::Scalar(90, 120, 200));
    struct Case {
        const char* file;
        std::string bytes;
        const char* reason;  // the ERROR line's text; empty when the size is accepted
    };
    const std::vector<Case> cases = {
        {"claims.png", pngHeaderOnly(100000, 100000), "100000 x 100000 pixels, more than the 134217728 pixels"},
        {"bomb.png", pngHeaderOnly(30000, 30000), "30000 x 30000 pixels, more than the 134217728 pixels"},
        {"over.png", pngHeaderOnly(16385, 8192), "16385 x 8192 pixels, more than the 134217728 pixels"},
        {"strip.png", encoded(".png", cv::Mat(2, 3000, CV_8UC3, cv::Scalar::all(128))),
         "3000 x 2 pixels: its longer side is more than 4 times its shorter side"},
        {"tall.png", pngHeaderOnly(1000, 4001), "1000 x 4001 pixels: its longer side is more than 4 times"},
        {"claims.jpg", jpegDeclaring(small, 20000, 20000), "20000 x 20000 pixels, more than the 134217728 pixels"},
        {"strip.jpg", jpegDeclaring(small, 60000, 20), "60000 x 20 pixels: its longer side is more than 4 times"},
        {"over.tif",
         vantor_test::tiffFile({{256, vantor_test::kTiffShort, {16384}}, {257, vantor_test::kTiffShort, {8193}}}),
         "16384 x 8193 pixels, more than the 134217728 pixels"},
        // The decoder bounds the photo, not the tile it decodes into (1 GB here).
        {"tile.tif", tileBomb(16384, 16368),
         "The photo's TIFF tiles are 16384 x 16368 pixels, more than the 134217728 pixels this program reads"},
        // At the bounds: taken, then left to the decoder (which finds no data).
        {"limit.png", pngHeaderOnly(16384, 8192), ""},
        {"limit.tif", tileBomb(16384, 8192), ""},
        {"ratio.png", pngHeaderOnly(4000, 1000), ""},
    };
    for (const Case& c : cases) writeBytes(dir.file(c.file), c.bytes);
    // The tile at the bound reaches the decoder, which asks for the whole tile at four
    // bytes a pixel (512 MiB): beyond the child's margin, so it fails as an empty image.
    const std::string atTheTileBound = "limit.tif";
#ifdef VANTOR_INTAKE_TEST_SANITIZER_OPTIONS
    // A sanitizer's operator new cannot fail softly: where the plain one throws
    // std::bad_alloc, it reports the allocation and ends the process (whatever
    // allocator_may_return_null says). So that tile is taken in a child of its own,
    // which must end in that report for exactly the tile's 512 MiB: the tile was let
    // through to the decoder, not refused by the tile bound. The report is expected and
    // checked here, so it goes to standard error, not to the run's report folder. The
    // other cases keep the same margin as without sanitizers.
    const bool takenOnItsOwn = true;
#else
    const bool takenOnItsOwn = false;
#endif
    const auto take = [&](const Case& c) {
        vantor::InputImageData input;
        input.imageFilename = dir.file(c.file);
        cv::Mat photo;
        cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;
        int code = 0;
        const std::string log = vantor_test::captureStderr([&] { code = vantor::takeInputPhoto(input, photo, space); });
        const bool refused = *c.reason != '\0';
        const bool asExpected = code == 13 && photo.empty() && space == cv::ICC_NONE &&
                                vantor_test::hasLogLine(log, 'E', c.reason) &&
                                refused != vantor_test::hasLogLine(log, 'E', "Empty image: ");
        if (!asExpected) std::fprintf(stderr, "%s: code %d\n%s\n", c.file, code, log.c_str());
        return asExpected;
    };
    const auto child = [&] {
        vantor_test::limitAddressSpace(size_t{256} << 20);
        bool allAsExpected = true;
        for (const Case& c : cases) {
            if (takenOnItsOwn && c.file == atTheTileBound) continue;
            allAsExpected = take(c) && allAsExpected;
        }
        _exit(allAsExpected ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#ifdef VANTOR_INTAKE_TEST_SANITIZER_OPTIONS
    // note: standard error is not captured here, so that the report reaches the test.
    const auto tileChild = [&] {
        vantor_test::limitAddressSpace(size_t{256} << 20);
        vantor::InputImageData input;
        input.imageFilename = dir.file(atTheTileBound);
        cv::Mat photo;
        cv::ICCProfileColorSpace space;
        vantor::takeInputPhoto(input, photo, space);
        _exit(0);
    };
    // The runtime reads UBSAN_OPTIONS after its own variable, and some runtimes (clang's
    // ThreadSanitizer and AddressSanitizer) take a log_path found there over their own:
    // both variables name standard error.
    const auto reportingToStderr = [](const char* variable) {
        const char* const options = std::getenv(variable);
        return std::string(options ? options : "") + ":log_path=stderr";
    };
    const ScopedVariable reportToStderr(VANTOR_INTAKE_TEST_SANITIZER_OPTIONS,
                                        reportingToStderr(VANTOR_INTAKE_TEST_SANITIZER_OPTIONS));
    const ScopedVariable undefinedReportToStderr("UBSAN_OPTIONS", reportingToStderr("UBSAN_OPTIONS"));
    EXPECT_DEATH(tileChild(), "out of memory.*allocate 0x20000000 bytes");
#endif
}

// Tiled TIFFs within the bounds are read, in either byte order, classic and BigTIFF;
// so are TIFFs in strips.
TEST(PhotoIntake, TiffsWithinTheBoundsAreRead) {
    vantor_test::TempDir dir;
    cv::Mat grey(48, 64, CV_8UC1);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) grey.at<uchar>(y, x) = static_cast<uchar>((x + 2 * y) % 251);
    cv::Mat expected;
    cv::cvtColor(grey, expected, cv::COLOR_GRAY2BGR);
    struct Case {
        const char* file;
        std::string bytes;
    };
    const Case cases[] = {
        {"tiled.tif", vantor_test::tiledGreyTiff(64, 48, 32, 16)},
        {"tiled-big-endian.tif", vantor_test::tiledGreyTiff(64, 48, 32, 16, {true, false})},
        {"tiled-bigtiff.tif", vantor_test::tiledGreyTiff(64, 48, 32, 16, {false, true})},
        {"tiled-bigtiff-big-endian.tif", vantor_test::tiledGreyTiff(64, 48, 32, 16, {true, true})},
        {"one-tile.tif", vantor_test::tiledGreyTiff(64, 48, 64, 48)},
        {"strips.tif", encoded(".tiff", grey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeBytes(dir.file(c.file), c.bytes);
        vantor::InputImageData input;
        input.imageFilename = dir.file(c.file);
        cv::Mat photo;
        cv::ICCProfileColorSpace space;
        int code = -1;
        const std::string log = vantor_test::captureStderr([&] { code = vantor::takeInputPhoto(input, photo, space); });
        EXPECT_EQ(code, 0) << log;
        ASSERT_EQ(photo.size(), expected.size());
        EXPECT_EQ(cv::norm(photo, expected, cv::NORM_INF), 0.0);
    }
}

TEST(PhotoIntake, InMemoryImagesBeyondTheRatioAreRefused) {
    struct Case {
        cv::Size size;
        int code;
    };
    const Case cases[] = {{{3000, 2}, 13}, {{2, 3000}, 13}, {{4001, 1000}, 13}, {{4000, 1000}, 0}, {{1000, 4000}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        vantor::InputImageData input;
        input.image = cv::Mat(c.size, CV_8UC3, cv::Scalar::all(7));
        cv::Mat photo;
        cv::ICCProfileColorSpace space;
        int code = -1;
        const std::string log = vantor_test::captureStderr([&] { code = vantor::takeInputPhoto(input, photo, space); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(photo.empty(), c.code != 0);
        EXPECT_EQ(vantor_test::hasLogLine(log, 'E', "its longer side is more than 4 times its shorter side"), c.code != 0)
            << log;
    }
}

// A JPEG whose data ends early decodes (the rest grey) and is taken, with a WARNING
// that is shown without -log (the tests' minimum level is ERROR).
TEST(PhotoIntake, TruncatedJpegIsTakenWithAWarning) {
    vantor_test::TempDir dir;
    cv::Mat picture(64, 48, CV_8UC3);
    cv::randu(picture, 0, 256);
    const std::string jpeg = encoded(".jpg", picture);
    writeBytes(dir.file("whole.jpg"), jpeg);
    writeBytes(dir.file("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
    writeBytes(dir.file("trailer.jpg"), jpeg + "a camera's trailer");
    for (const char* file : {"whole.jpg", "cut.jpg", "trailer.jpg"}) {
        SCOPED_TRACE(file);
        vantor::InputImageData input;
        input.imageFilename = dir.file(file);
        cv::Mat photo;
        cv::ICCProfileColorSpace space;
        int code = -1;
        const std::string log = vantor_test::captureStderr([&] { code = vantor::takeInputPhoto(input, photo, space); });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(photo.size(), picture.size());
        EXPECT_EQ(vantor_test::hasLogLine(log, 'W', "The photo's JPEG data ends early; what is missing was decoded "
                                                    "as grey: " + input.imageFilename),
                  std::string(file) == "cut.jpg")
            << log;
    }
}

// Files that are no photo are refused with the reason before a decoder sees them. The
// FIFO has no writer, so opening it would block: the calls run in a child that an
// alarm ends, and a blocking open fails the test instead of hanging it.
TEST(PhotoIntake, FilesThatAreNoImageAreRefusedWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vantor_test::TempDir dir;
    writeBytes(dir.file("garbage.png"), "This is text, named as a photo.\n");
    writeBytes(dir.file("empty.jpg"), "");
    // A PNG signature cut short: not enough for the decoder to take it for a PNG.
    writeBytes(dir.file("cut.png"), "\x89PN");
    std::filesystem::create_directory(dir.file("folder.png"));
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    const std::string notAnImage = "(not an image: its first bytes are those of no format the program reads)";
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir.file("fifo.png"), "(not a regular file: a FIFO)"},
        {dir.file("folder.png"), "(not a regular file: a folder)"},
        {"/dev/null", "(not a regular file: a character device)"},
        {dir.file("missing.png"), "(cannot be opened: No such file or directory)"},
        {dir.file("garbage.png"), notAnImage},
        {dir.file("empty.jpg"), notAnImage},
        {dir.file("cut.png"), notAnImage},
    };
    const auto child = [&] {
        alarm(60);
        bool allAsExpected = true;
        for (const Case& c : cases) {
            std::string reason;
            const bool accepted = vantor::checkPhotoFile(c.path, reason);
            vantor::InputImageData input;
            input.imageFilename = c.path;
            cv::Mat photo;
            cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;
            int code = 0;
            const std::string log =
                vantor_test::captureStderr([&] { code = vantor::takeInputPhoto(input, photo, space); });
            const bool asExpected = !accepted && "(" + reason + ")" == c.reason && code == 13 && photo.empty() &&
                                    space == cv::ICC_NONE &&
                                    vantor_test::hasLogLine(log, 'E', "Empty image: " + c.path + " " + c.reason);
            if (!asExpected) std::fprintf(stderr, "%s: code %d, reason %s\n%s\n", c.path.c_str(), code, reason.c_str(), log.c_str());
            allAsExpected = allAsExpected && asExpected;
        }
        _exit(allAsExpected ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Every format the library writes (and reads) passes the check and is read.
TEST(PhotoIntake, PhotosInEveryFormatTheLibraryReadsAreTaken) {
    vantor_test::TempDir dir;
    // note: the JPEG 2000 writer needs 32 pixels a side at least.
    cv::Mat picture(48, 64, CV_8UC3);
    cv::randu(picture, 0, 256);
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    cv::Mat linear;
    picture.convertTo(linear, CV_32FC3, 1.0 / 255);
    struct Case {
        const char* extension;
        const cv::Mat& image;
    };
    const Case cases[] = {{".png", picture}, {".jpg", picture}, {".webp", picture}, {".bmp", picture},
                          {".tiff", picture}, {".ppm", picture}, {".pgm", grey},   {".pam", picture},
                          {".jp2", picture}, {".sr", picture},   {".ras", picture}, {".hdr", linear},
                          {".exr", linear},  {".pfm", linear}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        // The name does not count, only the bytes.
        const std::string path = dir.file(std::string("photo") + c.extension + ".data");
        writeBytes(path, encoded(c.extension, c.image));
        std::string reason;
        EXPECT_TRUE(vantor::checkPhotoFile(path, reason)) << reason;
        vantor::InputImageData input;
        input.imageFilename = path;
        cv::Mat photo;
        cv::ICCProfileColorSpace space;
        int code = -1;
        const std::string log = vantor_test::captureStderr([&] { code = vantor::takeInputPhoto(input, photo, space); });
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(photo.size(), picture.size());
    }
}

}  // namespace

/*
 * Tests readImageFileHeader and isJpegCutShort on bytes read through an istringstream. Inputs are
 * either pictures that OpenCV encodes from one random 37 by 23 image, or byte strings built here
 * (PNG heads, JPEG marker segments) or by the TIFF fixture (tiffFile, tiledGreyTiff).
 * readImageFileHeader must name the format from the leading bytes and give width, height and, for
 * TIFF, tile sizes. A header that is cut or malformed keeps its format but gives zero for every
 * size. isJpegCutShort tells whether a JPEG stream stops before its end marker.
 */
#include "utils/image_header.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tiff_fixture.h"

namespace {

using namespace std::string_literals;
using vantor::ImageFileFormat;
using vantor_test::TiffEntry;
using vantor_test::tiffFile;
using vantor_test::TiffLayout;

// A 37 by 23 picture with detail everywhere, so that every scan carries data.
cv::Mat pattern() {
    // cv::Mat takes rows first, so this is 23 high and 37 wide; every channel of every pixel is
    // uniform noise over 0 to 255.
    cv::Mat image(23, 37, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// Encodes the pattern in the format its extension names; options are flag and value pairs such as
// IMWRITE_JPEG_PROGRESSIVE, 1.
std::string encoded(const std::string& extension, const std::vector<int>& options = {}) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, pattern(), bytes, options));
    return std::string(bytes.begin(), bytes.end());
}

// Writes the low `bytes` bytes of value, most significant first, and drops higher bits: (0x12345,
// 2) gives 0x23, 0x45.
std::string bigEndian(uint32_t value, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
}

// A marker segment with a length field: FF, code, big-endian length, payload.
std::string segment(unsigned char code, const std::string& payload) {
    // The length counts its own two bytes and the payload but not the marker: segment(0xFE,
    // "note") is FF FE 00 06 followed by note.
    return std::string{'\xFF', static_cast<char>(code)} + bigEndian(static_cast<uint32_t>(payload.size() + 2), 2) +
           payload;
}

std::string pngSignature() { return std::string("\x89PNG\r\n\x1A\n", 8); }

// The signature and an IHDR chunk of `length` bytes declaring the size (no checksum).
std::string pngHead(uint32_t width, uint32_t height, uint32_t length = 13) {
    // The IHDR body is width, height, bit depth 8, colour type 2 and three zero method bytes, 13
    // bytes in all; the s suffix keeps the embedded zeros. length is written as given, so a wrong
    // one can be tested.
    return pngSignature() + bigEndian(length, 4) + "IHDR" + bigEndian(width, 4) + bigEndian(height, 4) +
           "\x08\x02\x00\x00\x00"s;
}

// A baseline frame header (SOF0) of three components.
std::string frameHeader(uint32_t width, uint32_t height) {
    // The SOF0 payload is precision 8, height before width, then three components with their id,
    // sampling and table bytes, so the length field comes to 17.
    return segment(0xC0, std::string(1, '\x08') + bigEndian(height, 2) + bigEndian(width, 2) +
                             "\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"s);
}

const std::string kSoi("\xFF\xD8", 2);

vantor::ImageFileHeader headerOf(const std::string& bytes) {
    std::istringstream in(bytes);
    return vantor::readImageFileHeader(in);
}

bool cutShort(const std::string& bytes) {
    std::istringstream in(bytes);
    return vantor::isJpegCutShort(in);
}

TEST(ImageFileHeader, SizesOfPngAndJpegFiles) {
    const std::string jpeg = encoded(".jpg");
    struct Case {
        const char* name;
        std::string bytes;
        ImageFileFormat format;
        uint32_t width;
        uint32_t height;
    };
    // The hand-built JPEG carries FF D9 inside its APP1 payload, so segments must be skipped by
    // their length rather than scanned for markers; fill and stray bytes sit between segments, and
    // 70000 - 65536 is a width of 4464. The SOF2 case writes height 5 before width 9, so swapped
    // fields would show. 0x7FFFFFFF is the largest size a PNG allows.
    const Case cases[] = {
        {"png", encoded(".png"), ImageFileFormat::Png, 37, 23},
        {"baseline jpeg", jpeg, ImageFileFormat::Jpeg, 37, 23},
        {"progressive jpeg", encoded(".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), ImageFileFormat::Jpeg, 37, 23},
        // APP1 and comment segments before the frame header, a fill byte and stray
        // bytes between segments (the decoder passes over them too).
        {"jpeg with segments before its frame",
         kSoi + segment(0xE1, "Exif\0\0 and a thumbnail \xFF\xD9"s) + "\xFF\xFF" + segment(0xFE, "note") + "xy" +
             frameHeader(70000 - 65536, 0xFFFF),
         ImageFileFormat::Jpeg, 70000 - 65536, 0xFFFF},
        {"progressive frame header", kSoi + segment(0xC2, "\x08"s + bigEndian(5, 2) + bigEndian(9, 2) + "\x01\x01\x11\x00"s),
         ImageFileFormat::Jpeg, 9, 5},
        {"png of the largest size", pngHead(0x7FFFFFFF, 0x7FFFFFFF), ImageFileFormat::Png, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantor::ImageFileHeader header = headerOf(c.bytes);
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
    }
}

TEST(ImageFileHeader, CutOrMalformedHeadersGiveNoSize) {
    const std::string png = pngHead(640, 480);
    struct Case {
        const char* name;
        std::string bytes;
        ImageFileFormat format;
    };
    // "png cut in its size" keeps 20 bytes: signature 8, chunk length 4, IHDR 4 and the width,
    // with no height. The tEXt case keeps a good head from its width onward. The JPEG cut keeps 8
    // bytes, ending in the first height byte. A scan or end marker before any frame header ends
    // the search, so a frame header after it is never used. A frame length of 7 gives no size
    // though height and width follow, and a height of zero gives none either.
    const Case cases[] = {
        {"empty", "", ImageFileFormat::Other},
        {"bmp", encoded(".bmp"), ImageFileFormat::Other},
        {"png signature only", pngSignature(), ImageFileFormat::Png},
        {"png cut in its size", png.substr(0, 20), ImageFileFormat::Png},
        {"png whose first chunk is not IHDR", pngSignature() + bigEndian(13, 4) + "tEXt" + png.substr(16),
         ImageFileFormat::Png},
        {"png whose IHDR has the wrong length", pngHead(640, 480, 12), ImageFileFormat::Png},
        {"png with a zero width", pngHead(0, 480), ImageFileFormat::Png},
        {"jpeg start only", kSoi + "\xFF", ImageFileFormat::Jpeg},
        {"jpeg scan before any frame", kSoi + segment(0xDA, std::string(10, '\0')) + frameHeader(64, 64),
         ImageFileFormat::Jpeg},
        {"jpeg end before any frame", kSoi + "\xFF\xD9" + frameHeader(64, 64), ImageFileFormat::Jpeg},
        {"jpeg cut in its frame header", (kSoi + frameHeader(64, 64)).substr(0, 8), ImageFileFormat::Jpeg},
        {"jpeg segment longer than the file", kSoi + "\xFF\xE0\x40\x00JFIF"s, ImageFileFormat::Jpeg},
        {"jpeg segment length below 2", kSoi + "\xFF\xE0\x00\x01"s + frameHeader(64, 64), ImageFileFormat::Jpeg},
        {"jpeg frame length below 8", kSoi + "\xFF\xC0\x00\x07\x08\x00\x40\x00\x40"s, ImageFileFormat::Jpeg},
        {"jpeg height left to a DNL segment", kSoi + frameHeader(64, 0), ImageFileFormat::Jpeg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantor::ImageFileHeader header = headerOf(c.bytes);
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, 0u);
        EXPECT_EQ(header.height, 0u);
    }
}

// The photo's size and the tile size from a TIFF's first directory, in both byte
// orders, classic and BigTIFF, with the entry types the TIFF library takes for them.
TEST(ImageFileHeader, SizesAndTilesOfTiffFiles) {
    using namespace vantor_test;
    // Tags 256 and 257 are the TIFF image width and length, and 322 and 323 the tile width and
    // length. The tile in bomb is far larger than its 64 by 64 picture, and it is still reported
    // as stored.
    const TiffLayout bigEndian{true, false};
    const TiffLayout bigTiff{false, true};
    const TiffLayout bigTiffBigEndian{true, true};
    // A 64 x 64 photo in one 16384 x 16368 tile.
    const std::vector<TiffEntry> bomb = {{256, kTiffShort, {64}}, {257, kTiffShort, {64}},
                                         {322, kTiffLong, {16384}}, {323, kTiffLong, {16368}}};
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t width, height, tileWidth, tileHeight;
    };
    // OpenCV writes its TIFF in strips, so its tile sizes are zero. BYTE, SSHORT, SLONG and LONG8
    // entries are all taken as sizes. Of repeated tags the larger value wins: width 10 then 20
    // gives 20, and tile width 65536 then 16 gives 65536.
    const Case cases[] = {
        {"written by the decoder's library (strips)", encoded(".tiff"), 37, 23, 0, 0},
        {"tiled", tiledGreyTiff(64, 48, 32, 16), 64, 48, 32, 16},
        {"tiled, big-endian", tiledGreyTiff(64, 48, 32, 16, bigEndian), 64, 48, 32, 16},
        {"tiled BigTIFF", tiledGreyTiff(64, 48, 32, 16, bigTiff), 64, 48, 32, 16},
        {"tiled BigTIFF, big-endian", tiledGreyTiff(64, 48, 32, 16, bigTiffBigEndian), 64, 48, 32, 16},
        {"one huge tile", tiffFile(bomb), 64, 64, 16384, 16368},
        {"one huge tile, big-endian", tiffFile(bomb, "", bigEndian), 64, 64, 16384, 16368},
        {"one huge tile, BigTIFF", tiffFile(bomb, "", bigTiffBigEndian), 64, 64, 16384, 16368},
        {"other integer types",
         tiffFile({{256, kTiffByte, {200}}, {257, kTiffSShort, {300}}, {322, kTiffSLong, {70000}},
                   {323, kTiffLong8, {0xFFFFFFFF}}}),
         200, 300, 70000, 0xFFFFFFFF},
        {"LONG8 values in BigTIFF entries",
         tiffFile({{256, kTiffLong8, {5}}, {257, kTiffLong8, {6}}, {322, kTiffLong8, {7}}, {323, kTiffLong8, {8}}}, "",
                  bigTiff),
         5, 6, 7, 8},
        {"largest of repeated entries",
         tiffFile({{256, kTiffShort, {10}}, {257, kTiffShort, {9}}, {322, kTiffLong, {65536}}, {322, kTiffShort, {16}},
                   {323, kTiffShort, {16}}, {256, kTiffShort, {20}}}),
         20, 9, 65536, 16},
        // Tiles are read on their own: a directory whose size cannot be read still
        // gives them.
        {"tiles without the photo's size", tiffFile({{322, kTiffLong, {16384}}, {323, kTiffLong, {16368}}}), 0, 0,
         16384, 16368},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantor::ImageFileHeader header = headerOf(c.bytes);
        EXPECT_EQ(header.format, ImageFileFormat::Tiff);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(header.tileWidth, c.tileWidth);
        EXPECT_EQ(header.tileHeight, c.tileHeight);
    }
}

// Offsets are checked against the data present and values against their entry; what
// cannot be read gives no value, never a read beyond the data.
TEST(ImageFileHeader, MalformedTiffDirectoriesGiveNoValue) {
    using namespace vantor_test;
    // A well-formed four-entry file. "other version" and "byte orders mixed" replace only its
    // four-byte lead: version 0x2C is neither 42 nor 43, and MI is neither II nor MM. These give
    // the format Other, while every later fault keeps Tiff with zero sizes.
    const std::string good = tiffFile({{256, kTiffLong, {64}}, {257, kTiffLong, {64}}, {322, kTiffLong, {16384}},
                                       {323, kTiffLong, {16384}}});
    // Overwrites bytes 4 to 7, where a classic TIFF keeps its first directory's offset, and leaves
    // the rest of good as it is.
    const auto withDirectoryAt = [&](uint32_t offset) {
        std::string bytes = good;
        bytes.replace(4, 4, tiffNumber(offset, 4, {}));
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        ImageFileFormat format;
    };
    // 0xFFFFFFF0 puts the directory near the top of 32 bits, far past the data. A LONG8 is too
    // wide for a classic entry's four-byte field, so its value lies at the offset here overwritten
    // with 0x7FFFFFFF. A count of 2 gives no size. 0xFFC0 and 0xFFFFC000 read as -64 and -16384.
    // 2^32 does not fit 32 bits, a BigTIFF header must give offsets of 8 bytes, and 2^40 entries
    // run far past the data.
    const Case cases[] = {
        {"lead only", "II*", ImageFileFormat::Other},
        {"other version", "II\x2C\x00"s + good.substr(4), ImageFileFormat::Other},
        {"byte orders mixed", "MI*\x00"s + good.substr(4), ImageFileFormat::Other},
        {"cut in the directory offset", good.substr(0, 6), ImageFileFormat::Tiff},
        {"directory at 0", withDirectoryAt(0), ImageFileFormat::Tiff},
        {"directory beyond the data", withDirectoryAt(0xFFFFFFF0), ImageFileFormat::Tiff},
        {"directory cut in its first entry", good.substr(0, 15), ImageFileFormat::Tiff},
        {"value beyond the data",
         tiffFile({{256, kTiffLong8, {64}}}).replace(18, 4, tiffNumber(0x7FFFFFFF, 4, {})), ImageFileFormat::Tiff},
        {"value of two entries", tiffFile({{256, kTiffShort, {64, 64}}, {322, kTiffLong, {16, 16}}}),
         ImageFileFormat::Tiff},
        {"count above the values", tiffFile({{322, kTiffLong, {16384}, false, 3}}), ImageFileFormat::Tiff},
        {"not an integer", tiffFile({{256, kTiffRational, {64}}, {322, kTiffRational, {16384}}}),
         ImageFileFormat::Tiff},
        {"negative", tiffFile({{256, kTiffSShort, {0xFFC0}}, {322, kTiffSLong, {0xFFFFC000}}}), ImageFileFormat::Tiff},
        {"beyond 32 bits", tiffFile({{322, kTiffLong8, {uint64_t{1} << 32}}}, "", {false, true}),
         ImageFileFormat::Tiff},
        {"BigTIFF with 4-byte offsets", "II\x2B\x00\x04\x00\x00\x00"s + good.substr(4), ImageFileFormat::Tiff},
        {"BigTIFF directory of 2^40 entries",
         tiffFile({{256, kTiffLong, {64}}}, "", {false, true}).replace(16, 8, tiffNumber(uint64_t{1} << 40, 8, {})),
         ImageFileFormat::Tiff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantor::ImageFileHeader header = headerOf(c.bytes);
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, 0u);
        EXPECT_EQ(header.height, 0u);
        // Tile sizes must be zero as well, even where the tile entries alone are well-formed.
        EXPECT_EQ(header.tileWidth, 0u);
        EXPECT_EQ(header.tileHeight, 0u);
    }
}

TEST(ImageFileHeader, JpegsThatEndBeforeTheirEndMarker) {
    const std::string baseline = encoded(".jpg");
    const std::string progressive = encoded(".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::string restarts = encoded(".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
    // Makes sure a marker FF D3 occurs, so the later cut after the last one has something to
    // follow.
    ASSERT_NE(restarts.find("\xFF\xD3"), std::string::npos);
    // The main picture's scan is cut while an APP1 segment before it holds a whole
    // thumbnail with its own end marker.
    const std::string withThumbnail = kSoi + segment(0xE1, "Exif\0\0"s + baseline) + baseline.substr(2);
    struct Case {
        const char* name;
        std::string bytes;
        bool cut;
    };
    // withThumbnail is SOI, an APP1 holding a whole baseline JPEG with its own FF D9, then the
    // baseline without its SOI. That inner end marker must not count, so losing 100 bytes of the
    // outer scan still reads as cut. A picture followed by another is complete. The restart cut
    // keeps FF D3 and one byte after it, "headers only" stops just before the scan marker FF DA,
    // and a PNG is never reported as cut.
    const Case cases[] = {
        {"complete", baseline, false},
        {"complete, another picture after it", baseline + progressive, false},
        {"complete progressive", progressive, false},
        {"complete with restart markers", restarts, false},
        {"cut in its scan", baseline.substr(0, baseline.size() * 6 / 10), true},
        {"only the end marker missing", baseline.substr(0, baseline.size() - 2), true},
        {"progressive cut in a later scan", progressive.substr(0, progressive.size() - 40), true},
        {"cut after a restart marker", restarts.substr(0, restarts.rfind("\xFF\xD3") + 3), true},
        {"cut with a thumbnail before its scan", withThumbnail.substr(0, withThumbnail.size() - 100), true},
        {"complete with a thumbnail", withThumbnail, false},
        {"headers only", baseline.substr(0, baseline.find("\xFF\xDA")), true},
        {"not a jpeg", encoded(".png"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutShort(c.bytes), c.cut);
    }
}

}  // namespace

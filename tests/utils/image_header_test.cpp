#include "utils/image_header.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace std::string_literals;
using vantor::ImageFileFormat;

// A 37 by 23 picture with detail everywhere, so that every scan carries data.
cv::Mat pattern() {
    cv::Mat image(23, 37, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

std::string encoded(const std::string& extension, const std::vector<int>& options = {}) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, pattern(), bytes, options));
    return std::string(bytes.begin(), bytes.end());
}

std::string bigEndian(uint32_t value, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
}

// A marker segment with a length field: FF, code, big-endian length, payload.
std::string segment(unsigned char code, const std::string& payload) {
    return std::string{'\xFF', static_cast<char>(code)} + bigEndian(static_cast<uint32_t>(payload.size() + 2), 2) +
           payload;
}

std::string pngSignature() { return std::string("\x89PNG\r\n\x1A\n", 8); }

// The signature and an IHDR chunk of `length` bytes declaring the size (no checksum).
std::string pngHead(uint32_t width, uint32_t height, uint32_t length = 13) {
    return pngSignature() + bigEndian(length, 4) + "IHDR" + bigEndian(width, 4) + bigEndian(height, 4) +
           "\x08\x02\x00\x00\x00"s;
}

// A baseline frame header (SOF0) of three components.
std::string frameHeader(uint32_t width, uint32_t height) {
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

TEST(ImageFileHeader, JpegsThatEndBeforeTheirEndMarker) {
    const std::string baseline = encoded(".jpg");
    const std::string progressive = encoded(".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::string restarts = encoded(".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
    ASSERT_NE(restarts.find("\xFF\xD3"), std::string::npos);
    // The main picture's scan is cut while an APP1 segment before it holds a whole
    // thumbnail with its own end marker.
    const std::string withThumbnail = kSoi + segment(0xE1, "Exif\0\0"s + baseline) + baseline.substr(2);
    struct Case {
        const char* name;
        std::string bytes;
        bool cut;
    };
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

#include "utils/image_integrity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace {

// A 96 by 64 picture with smooth shading and fine detail, the same on every run.
cv::Mat pattern(int type) {
    cv::Mat image(64, 96, type);
    cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

std::string encoded(const cv::Mat& image, const std::string& extension, const std::vector<int>& options = {}) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes, options));
    return std::string(bytes.begin(), bytes.end());
}

// Where the first chunk of that type starts (its length field).
size_t pngChunk(const std::string& png, const std::string& type) {
    const size_t at = png.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    return at - 4;
}

// Where the entropy-coded data of the first scan starts: after the SOS segment.
size_t jpegScanData(const std::string& jpeg) {
    const size_t sos = jpeg.find("\xFF\xDA");
    EXPECT_NE(sos, std::string::npos);
    const size_t length = (static_cast<unsigned char>(jpeg[sos + 2]) << 8) | static_cast<unsigned char>(jpeg[sos + 3]);
    return sos + 2 + length;
}

}  // namespace

TEST(ImageIntegrity, WholeImagesPass) {
    const std::vector<std::string> images = {
        encoded(pattern(CV_8UC3), ".png"),
        encoded(pattern(CV_8UC1), ".png"),
        encoded(pattern(CV_8UC4), ".png"),
        encoded(pattern(CV_16UC3), ".png"),
        encoded(pattern(CV_8UC3), ".jpg"),
        encoded(pattern(CV_8UC1), ".jpg"),
        encoded(pattern(CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
        encoded(pattern(CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 2}),
        // A trailer after the end marker (a camera's, a second picture) is no damage.
        encoded(pattern(CV_8UC3), ".jpg") + "trailer",
    };
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vantor::findImageDamage(images[i]), "");
    }
}

// A byte changed or cut away anywhere in a PNG: the chunk checksums and the chunk walk
// find it, also where libpng would decode the picture anyway.
TEST(ImageIntegrity, DamagedPngsAreFound) {
    const std::string png = encoded(pattern(CV_8UC3), ".png");
    const size_t idat = pngChunk(png, "IDAT");
    const size_t idatLength = (static_cast<unsigned char>(png[idat + 2]) << 8) | static_cast<unsigned char>(png[idat + 3]);
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string reason;
    } cases[] = {
        {"a byte in the middle of the image data", [&](std::string& b) { b[idat + 8 + idatLength / 2] ^= 0x10; },
         "PNG chunk IDAT at byte " + std::to_string(idat) + " fails its CRC"},
        {"a byte of the image data's checksum", [&](std::string& b) { b[idat + 8 + idatLength] ^= 0x01; },
         "PNG chunk IDAT at byte " + std::to_string(idat) + " fails its CRC"},
        {"a byte of the header's size", [](std::string& b) { b[19] ^= 0x01; }, "PNG chunk IHDR at byte 8 fails its CRC"},
        {"a damaged chunk type", [&](std::string& b) { b[idat + 4] = '\x01'; },
         "PNG chunk at byte " + std::to_string(idat) + " fails its CRC"},
        {"a chunk length beyond the data", [&](std::string& b) { b[idat] = '\x7F'; },
         "PNG chunk at byte " + std::to_string(idat) + " is longer than the data that follows"},
        {"the end chunk cut away", [](std::string& b) { b.resize(b.size() - 12); },
         "the PNG data ends before its IEND chunk"},
        {"cut in the middle", [](std::string& b) { b.resize(b.size() / 2); },
         "PNG chunk at byte 33 is longer than the data that follows"},
        {"the header chunk missing", [](std::string& b) { b.erase(8, 25); },
         "the PNG data does not start with its IHDR chunk"},
        {"the signature damaged", [](std::string& b) { b[1] = 'p'; }, "neither a PNG nor a JPEG image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = png;
        c.damage(bytes);
        EXPECT_EQ(vantor::findImageDamage(bytes), c.reason);
    }
}

// A JPEG has no checksum: the decoder's own complaints about its data tell. Every case
// decodes through OpenCV without an error; libjpeg only prints a warning.
TEST(ImageIntegrity, DamagedJpegsAreFound) {
    const std::string jpeg = encoded(pattern(CV_8UC3), ".jpg");
    const size_t data = jpegScanData(jpeg);
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
        const char* reason;
    } cases[] = {
        {"cut before its end", [](std::string& b) { b.resize(b.size() * 3 / 4); },
         "JPEG data is corrupt: Premature end of JPEG file"},
        {"bytes inserted before the end marker", [](std::string& b) { b.insert(b.size() - 2, "\x12\x34\x56"); },
         "JPEG data is corrupt: Corrupt JPEG data: 3 extraneous bytes before marker 0xd9"},
        {"a marker in the middle of the scan", [&](std::string& b) { b[data + 40] = '\xFF', b[data + 41] = '\xC4'; },
         "JPEG data is corrupt: "},
        {"a byte changed in the scan", [&](std::string& b) { b[data + 100] ^= 0x5A; }, "JPEG data is corrupt: "},
        {"its frame header cut away", [&](std::string& b) { b.erase(b.find("\xFF\xC0"), 19); },
         "JPEG data is corrupt: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = jpeg;
        c.damage(bytes);
        const std::string reason = vantor::findImageDamage(bytes);
        EXPECT_EQ(reason.compare(0, std::string(c.reason).size(), c.reason), 0) << reason;
        EXPECT_GT(reason.size(), std::string("JPEG data is corrupt: ").size()) << reason;
    }
}

// The checks themselves never write to the error stream, where libjpeg and libpng put
// their own lines.
TEST(ImageIntegrity, SilentOnDamage) {
    std::string jpeg = encoded(pattern(CV_8UC3), ".jpg");
    jpeg.resize(jpeg.size() / 2);
    std::string png = encoded(pattern(CV_8UC3), ".png");
    png[png.size() / 2] ^= 0x01;
    const std::string log = vantor_test::captureStderr([&] {
        EXPECT_NE(vantor::findImageDamage(jpeg), "");
        EXPECT_NE(vantor::findImageDamage(png), "");
    });
    EXPECT_EQ(log, "");
}

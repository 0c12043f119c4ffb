/*
 * Builds JPEG byte streams by splicing hand-made marker segments (EXIF orientation, ICC_PROFILE
 * APP2 chunks, foreign or malformed segments) in after the encoder's APP0. It then checks how
 * cv::ICCProfileReader classifies the embedded profile. The profile payloads are only a
 * description string between binary bytes, so the classification is expected to rest on that text.
 * The imread overload with a colour-space out parameter must report the same class for decoded
 * JPEGs and ICC_NONE for other formats or failed reads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "test_support.h"
#include "utils/image_reading.h"

using vantor_test::TempDir;

namespace {

// A marker segment with a length field: FF, code, big-endian length, payload.
std::string segment(unsigned char code, const std::string& payload) {
    // The length field counts its own two bytes but not FF and the code: a 5-byte payload gives 7,
    // stored as 00 07.
    const size_t length = payload.size() + 2;
    std::string s = {'\xFF', static_cast<char>(code), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    return s + payload;
}

std::string iccChunk(int sequence, int count, const std::string& data) {
    // The identifier with its NUL, then one byte each for the 1-based chunk number and the chunk
    // count: 14 bytes before the profile data.
    return segment(0xE2, std::string("ICC_PROFILE", 11) + '\0' + static_cast<char>(sequence) +
                             static_cast<char>(count) + data);
}

// Text as 16-bit big-endian characters, as profile descriptions are often stored.
std::string utf16(const std::string& text) {
    std::string s;
    // Each character is preceded by a zero byte, so "Display P3" cannot be found as a plain byte
    // run.
    for (char c : text) s += std::string(1, '\0') + c;
    return s;
}

// A profile-like byte run: binary header bytes around the description text.
std::string profileWith(const std::string& description) {
    // The header holds zero bytes, so its length of 24 is given explicitly instead of stopping at
    // the first NUL.
    return std::string("\x00\x00\x02\x30lcms\x02\x10\x00\x00mntrRGB XYZ ", 24) + "desc" + description +
           std::string("\x00\x01\xFF\x7F", 4);
}

std::string encodedJpeg() {
    cv::Mat image(8, 16, CV_8UC3);
    cv::randu(image, 0, 255);
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The encoder's JPEG with `segments` inserted after its APP0 segment.
std::string jpegWith(const std::string& segments) {
    const std::string jpeg = encodedJpeg();
    // The encoder's output is expected to start with SOI and then APP0; otherwise the splice below
    // would land in the wrong place.
    EXPECT_EQ(jpeg.substr(0, 4), "\xFF\xD8\xFF\xE0");
    // APP0's length at bytes 4 and 5 counts itself, so 4 + length is the offset just past APP0.
    const size_t app0End = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
    return jpeg.substr(0, app0End) + segments + jpeg.substr(app0End);
}

// An EXIF APP1 segment holding only the orientation tag.
std::string exifOrientation(int orientation) {
    // A little-endian TIFF header whose first IFD sits at offset 8, directly after it.
    std::string tiff("II*\0\x08\0\0\0", 8);
    tiff += std::string("\x01\0", 2);                                  // one entry
    tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);                // orientation, SHORT, count 1
    // A SHORT value stored in the low byte of the entry's 4-byte value field, as little-endian
    // order needs.
    tiff += std::string(1, static_cast<char>(orientation)) + std::string(3, '\0');
    tiff += std::string(4, '\0');                                      // no next IFD
    return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

cv::ICCProfileColorSpace detect(const std::string& bytes) {
    // The reader takes a stream, so the bytes are served from memory without a file.
    std::istringstream stream(bytes);
    cv::ICCProfileReader reader(stream);
    return reader.getColorSpace();
}

const std::string kAdobe = profileWith("Adobe RGB (1998)");
const std::string kDisplayP3Utf16 = profileWith(utf16("Display P3"));
const std::string kSrgb = profileWith("sRGB IEC61966-2.1");

}  // namespace

TEST(IccProfile, ProfilesAreClassifiedByTheirText) {
    struct Case {
        const char* name;
        std::string segments;
        cv::ICCProfileColorSpace expected;
    };
    const std::string soi = "\xFF\xD8";
    // The table fixes these rules: a profile after an APP1 is found; UTF-16 text is recognised;
    // sRGB and lower case give none; Adobe wins when both names appear; only a first APP2 that is
    // ICC counts; chunks are joined in order, so text crossing chunk borders is found; mismatched
    // counts, a missing chunk and sequence numbers of 0 or above the count give none; a stray FF
    // or a length below 2 ends the walk; and 15 cannot hold the 2 length bytes plus the 14-byte
    // header.
    const std::vector<Case> cases = {
        {"Adobe RGB after APP1", exifOrientation(1) + iccChunk(1, 1, kAdobe), cv::ICC_ADOBE_RGB_1998},
        {"Display P3 as UTF-16", iccChunk(1, 1, kDisplayP3Utf16), cv::ICC_DISPLAY_P3},
        {"sRGB", iccChunk(1, 1, kSrgb), cv::ICC_NONE},
        {"both names", iccChunk(1, 1, profileWith("Display P3 Adobe RGB (1998)")), cv::ICC_ADOBE_RGB_1998},
        {"lower case", iccChunk(1, 1, profileWith("adobe rgb (1998)")), cv::ICC_NONE},
        {"no APP2", "", cv::ICC_NONE},
        {"foreign APP2 first", segment(0xE2, "MPF\0\0\0\0\0\0\0\0\0\0\0\0\0") + iccChunk(1, 1, kAdobe), cv::ICC_NONE},
        {"three chunks", iccChunk(1, 3, "xxAdobe R") + iccChunk(2, 3, "GB (19") + iccChunk(3, 3, "98)xx"),
         cv::ICC_ADOBE_RGB_1998},
        {"counts 3 3 2", iccChunk(1, 3, "xxAdobe R") + iccChunk(2, 3, "GB (19") + iccChunk(3, 2, "98)xx"),
         cv::ICC_NONE},
        {"missing last chunk", iccChunk(1, 2, kAdobe), cv::ICC_NONE},
        {"sequence 0", iccChunk(0, 1, kAdobe), cv::ICC_NONE},
        {"sequence above count", iccChunk(2, 1, kAdobe), cv::ICC_NONE},
        {"fill byte", std::string("\xFF", 1) + iccChunk(1, 1, kAdobe), cv::ICC_NONE},
        {"length 1", std::string("\xFF\xE1\x00\x01", 4) + iccChunk(1, 1, kAdobe), cv::ICC_NONE},
        {"length 0", std::string("\xFF\xE1\x00\x00", 4) + iccChunk(1, 1, kAdobe), cv::ICC_NONE},
        {"APP2 length 15", std::string("\xFF\xE2\x00\x0F", 4) + std::string("ICC_PROFILE\0\x01\x01", 14) + kAdobe,
         cv::ICC_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect(jpegWith(c.segments)), c.expected);
    }
}

TEST(IccProfile, TruncatedFilesNeverReadPastTheirEnd) {
    const std::string soi("\xFF\xD8", 2);
    // Data cut inside the chunk: what was read is searched.
    const std::string chunk = iccChunk(1, 1, kAdobe + std::string(200, 'z'));
    // Cutting 150 bytes off the end removes only 'z' padding, so the Adobe text is still read and
    // found.
    EXPECT_EQ(detect(soi + chunk.substr(0, chunk.size() - 150)), cv::ICC_ADOBE_RGB_1998);
    EXPECT_EQ(detect(soi + chunk.substr(0, 20)), cv::ICC_NONE);
    // Every shorter prefix ends the walk without a profile or with the part read.
    for (size_t cut = 0; cut < 2 + 18 + 16; ++cut) {
        EXPECT_EQ(detect((soi + chunk).substr(0, cut)), cv::ICC_NONE) << cut;
    }
    // A skipped segment whose length runs past the end.
    EXPECT_EQ(detect(soi + std::string("\xFF\xE1\xFF\xFF", 4) + "short"), cv::ICC_NONE);
    EXPECT_EQ(detect(""), cv::ICC_NONE);
}

TEST(IccProfile, FieldSizeIsBigEndianOrZero) {
    std::istringstream two(std::string("\x12\x34", 2));
    // The field is read as two big-endian bytes, and a stream with fewer than two bytes gives 0.
    EXPECT_EQ(cv::ICCProfileReader(two).getFieldSize(), 0x1234u);
    std::istringstream one(std::string("\x12", 1));
    EXPECT_EQ(cv::ICCProfileReader(one).getFieldSize(), 0u);
}

TEST(ImageReading, ReportsTheColourSpaceOfDecodedJpegs) {
    TempDir dir;
    const std::vector<std::pair<std::string, cv::ICCProfileColorSpace>> files = {
        {jpegWith(iccChunk(1, 1, kAdobe)), cv::ICC_ADOBE_RGB_1998},
        {jpegWith(iccChunk(1, 1, kDisplayP3Utf16)), cv::ICC_DISPLAY_P3},
        {jpegWith(iccChunk(1, 1, kSrgb)), cv::ICC_NONE},
        {jpegWith(""), cv::ICC_NONE},
    };
    for (const auto& f : files) {
        std::ofstream(dir.file("photo.jpg"), std::ios::binary) << f.first;
        // It is preset to a value other than each expected one, so a call that left the parameter
        // unwritten would fail the ICC_NONE cases.
        cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;
        const cv::Mat image = cv::imread(dir.file("photo.jpg"), cv::IMREAD_COLOR, &space);
        EXPECT_EQ(image.size(), cv::Size(16, 8));
        EXPECT_EQ(image.type(), CV_8UC3);
        EXPECT_EQ(space, f.second);
        // A null out parameter is accepted and still decodes.
        EXPECT_EQ(cv::imread(dir.file("photo.jpg"), cv::IMREAD_COLOR, nullptr).size(), cv::Size(16, 8));
    }
}

TEST(ImageReading, OtherFormatsAndUnreadableFilesGiveNone) {
    TempDir dir;
    cv::Mat image(8, 16, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_TRUE(cv::imwrite(dir.file("photo.png"), image));
    cv::ICCProfileColorSpace space = cv::ICC_ADOBE_RGB_1998;
    EXPECT_EQ(cv::imread(dir.file("photo.png"), cv::IMREAD_COLOR, &space).size(), cv::Size(16, 8));
    // A PNG reports ICC_NONE even though the preset value was Adobe.
    EXPECT_EQ(space, cv::ICC_NONE);

    space = cv::ICC_ADOBE_RGB_1998;
    EXPECT_TRUE(cv::imread(dir.file("missing.jpg"), cv::IMREAD_COLOR, &space).empty());
    EXPECT_EQ(space, cv::ICC_NONE);

    // Looks like a JPEG with an Adobe profile, but does not decode.
    const std::string broken = jpegWith(iccChunk(1, 1, kAdobe));
    // The file is cut at the first DQT marker, so the ICC chunk is present but the image cannot
    // decode, and the colour space must still come back as ICC_NONE.
    std::ofstream(dir.file("broken.jpg"), std::ios::binary) << broken.substr(0, broken.find("\xFF\xDB"));
    space = cv::ICC_ADOBE_RGB_1998;
    EXPECT_TRUE(cv::imread(dir.file("broken.jpg"), cv::IMREAD_COLOR, &space).empty());
    EXPECT_EQ(space, cv::ICC_NONE);
}

TEST(ImageReading, ExifOrientationFollowsTheFlags) {
    TempDir dir;
    // Orientation 6: the stored image is shown turned by 90 degrees.
    std::ofstream(dir.file("turned.jpg"), std::ios::binary)
        << jpegWith(exifOrientation(6) + iccChunk(1, 1, kAdobe));
    cv::ICCProfileColorSpace space = cv::ICC_NONE;
    // Under IMREAD_COLOR, orientation 6 swaps the sides: the stored 16x8 image comes back 8 wide
    // and 16 high.
    EXPECT_EQ(cv::imread(dir.file("turned.jpg"), cv::IMREAD_COLOR, &space).size(), cv::Size(8, 16));
    EXPECT_EQ(space, cv::ICC_ADOBE_RGB_1998);
    // IMREAD_UNCHANGED and IMREAD_IGNORE_ORIENTATION keep the stored 16x8 size, and the profile is
    // reported either way.
    EXPECT_EQ(cv::imread(dir.file("turned.jpg"), cv::IMREAD_UNCHANGED, &space).size(), cv::Size(16, 8));
    EXPECT_EQ(space, cv::ICC_ADOBE_RGB_1998);
    EXPECT_EQ(cv::imread(dir.file("turned.jpg"), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &space).size(),
              cv::Size(16, 8));
}

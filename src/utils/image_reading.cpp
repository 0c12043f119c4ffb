/*
 * Decodes an image with OpenCV and, for files that start like a JPEG, reopens them to read the ICC
 * profile and name its colour space. imread catches the decoder's exceptions and checks the
 * leading bytes with hasJpegSignature. It then hands a fresh stream to an ICCProfileReader, whose
 * getColorSpace calls readProfile. readProfile walks the marker segments, and for each marker
 * classifyMarker decides whether it stands alone, is skipped by its length, is an ICC chunk, or
 * ends the walk. The joined profile bytes are then reduced to letters and digits and searched.
 */
#include "utils/image_reading.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core/user_log.h"

namespace cv {
namespace {

// Segment headers as counted from the byte after the marker.
constexpr size_t kLengthBytes = 2;
// With the 2 length bytes this gives 16, the smallest length an ICC chunk may declare.
constexpr size_t kIccHeaderBytes = 14;  // "ICC_PROFILE", 0, sequence number, count
constexpr size_t kIccMinLength = kLengthBytes + kIccHeaderBytes;
// A length is 16 bits, so no chunk holds more than this.
constexpr size_t kMaxChunkData = 0xFFFF - kIccMinLength;

enum class MarkerKind { SkipByLength, Standalone, IccChunk, Unknown };

// SOI and EOI (D8, D9) carry no length, APP2 (E2) may hold ICC data and the listed codes are
// skipped; every other code, the fill byte FF included, is Unknown and ends the walk.
MarkerKind classifyMarker(uchar code) {
    if (code == 0xD8 || code == 0xD9) return MarkerKind::Standalone;
    if (code == 0xE2) return MarkerKind::IccChunk;
    // note: the restart codes D0..D7 are skipped by a length like the rest of this
    // group, not as bare markers.
    if (code == 0xC0 || code == 0xC2 || code == 0xC4 || (code >= 0xD0 && code <= 0xD7) || code == 0xDA ||
        code == 0xDB || code == 0xDD || code == 0xE0 || code == 0xE1 || (code >= 0xE3 && code <= 0xEF) ||
        code == 0xFE) {
        return MarkerKind::SkipByLength;
    }
    return MarkerKind::Unknown;
}

// Whether the file begins like the files the library hands to its JPEG or JPEG 2000
// decoder.
bool hasJpegSignature(const String& filename) {
    static const uchar kJpeg[] = {0xFF, 0xD8, 0xFF};
    static const uchar kJpeg2000[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    std::ifstream file(filename, std::ios::binary);
    // Zero-initialised, and gcount tells how many bytes arrived; a missing or unreadable file
    // reads 0 bytes and gives false.
    std::array<uchar, sizeof(kJpeg2000)> head{};
    file.read(reinterpret_cast<char*>(head.data()), head.size());
    const size_t got = static_cast<size_t>(file.gcount());
    if (got >= sizeof(kJpeg) && std::memcmp(head.data(), kJpeg, sizeof(kJpeg)) == 0) return true;
    return got == sizeof(kJpeg2000) && std::memcmp(head.data(), kJpeg2000, sizeof(kJpeg2000)) == 0;
}

}  // namespace

Mat imread(const String& filename, int flags, ICCProfileColorSpace* colorSpace) {
    Mat image;
    try {
        image = cv::imread(filename, flags);
    } catch (const cv::Exception& e) {
        // note: the library's reader lets some refusals out as exceptions (a size
        // beyond its pixel limit among them); a file that cannot be decoded is an
        // empty image here, whatever the reason.
        USER_LOG(WARNING) << "Cannot decode " << filename << ": " << e.err;
        // Drops anything partly assigned, so a caught failure always yields an empty Mat.
        image.release();
    }
    if (colorSpace == nullptr) return image;
    *colorSpace = ICC_NONE;
    // A fresh stream starts at byte 0, as ICCProfileReader requires, independently of how
    // cv::imread read the file.
    if (!image.empty() && hasJpegSignature(filename)) {
        std::ifstream file(filename, std::ios::binary);
        ICCProfileReader reader(file);
        *colorSpace = reader.getColorSpace();
    }
    return image;
}

ICCProfileReader::ICCProfileReader(std::istream& stream) : stream(stream) {}

size_t ICCProfileReader::getFieldSize() {
    uchar bytes[2];
    stream.read(reinterpret_cast<char*>(bytes), 2);
    if (stream.gcount() < 2) return 0;
    return (size_t(bytes[0]) << 8) | bytes[1];
}

bool ICCProfileReader::readProfile() {
    profile.clear();
    try {
        size_t expectedCount = 0;
        size_t chunksRead = 0;
        // A 16-bit length of at most 65535 less the 16 header bytes leaves 65519, so dataLength
        // never exceeds this buffer.
        std::vector<uchar> chunk(kMaxChunkData);
        while (!stream.eof()) {
            uchar marker[2];
            stream.read(reinterpret_cast<char*>(marker), 2);
            if (stream.gcount() < 2 || marker[0] != 0xFF) return false;
            const MarkerKind kind = classifyMarker(marker[1]);
            if (kind == MarkerKind::Unknown) return false;
            // SOI and EOI have no length field; after EOI the next read finds the end and the walk
            // returns false.
            if (kind == MarkerKind::Standalone) continue;

            uchar lengthBytes[2];
            stream.read(reinterpret_cast<char*>(lengthBytes), 2);
            if (stream.gcount() < 2) return false;
            const size_t length = (size_t(lengthBytes[0]) << 8) | lengthBytes[1];

            if (kind == MarkerKind::SkipByLength) {
                if (length < kLengthBytes) return false;
                // The length counts its own two bytes, so 0x0010 means 14 payload bytes to skip;
                // lengths 0 and 1 were refused just above.
                stream.seekg(static_cast<std::streamoff>(length - kLengthBytes), std::ios::cur);
                if (stream.fail()) return false;
                continue;
            }

            // An ICC chunk.
            if (length < kIccMinLength) return false;
            uchar header[kIccHeaderBytes];
            stream.read(reinterpret_cast<char*>(header), kIccHeaderBytes);
            if (stream.gcount() < static_cast<std::streamsize>(kIccHeaderBytes)) return false;
            if (std::memcmp(header, "ICC_PROFILE", 11) != 0 || header[11] != 0) return false;
            const size_t sequence = header[12];
            const size_t count = header[13];
            // Sequence numbers start at 1, and the first chunk fixes the count that later chunks
            // must repeat; a count of 0 fails the next check for any sequence.
            if (sequence == 0) return false;
            if (chunksRead == 0) {
                expectedCount = count;
            } else if (count != expectedCount) {
                return false;
            }
            if (sequence > expectedCount) return false;
            // For example, length 0x0110 (272) leaves 256 profile bytes.
            const size_t dataLength = length - kIccMinLength;
            stream.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(dataLength));
            const size_t got = static_cast<size_t>(stream.gcount());
            // Only the bytes actually read are kept; a short read sets eof, the loop ends, and a
            // non-empty partial profile counts as gathered.
            profile.insert(profile.end(), chunk.begin(), chunk.begin() + got);
            // With count 2, the second chunk read returns true, whatever segments follow.
            if (++chunksRead == expectedCount) return true;
        }
        return !profile.empty();
    } catch (...) {
        // A stream with exceptions enabled or a failed allocation lands here; the profile is
        // emptied and the result is false.
        profile.clear();
        return false;
    }
}

ICCProfileColorSpace ICCProfileReader::getColorSpace() {
    if (!readProfile()) return ICC_NONE;
    std::string text;
    text.reserve(profile.size());
    // Dropping spaces, punctuation and zero bytes turns "Display P3" into "DisplayP3".
    for (const uchar c : profile) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) text.push_back(char(c));
    }
    // Adobe RGB is tested first, so a profile whose text holds both names is ICC_ADOBE_RGB_1998.
    if (text.find("AdobeRGB1998") != std::string::npos) return ICC_ADOBE_RGB_1998;
    if (text.find("DisplayP3") != std::string::npos) return ICC_DISPLAY_P3;
    return ICC_NONE;
}

}  // namespace cv

/*
 * Tells whether a PNG or JPEG held whole in memory is damaged, returning an empty string when it
 * is not and a one-line reason when it is. findImageDamage picks the check by the leading bytes. A
 * PNG has its chunks walked from the signature to IEND, with each CRC recomputed through zlib. A
 * JPEG is decoded in full by libjpeg at an eighth of its size into one reused row; decoder errors
 * and corrupt-data warnings longjmp back to a false result, with the message kept in JpegReport.
 */
#include "utils/image_integrity.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <zlib.h>

namespace vantor {
namespace {

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t bigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// `at` never passes `size`, because each chunk's length is checked against the bytes left before
// `at` moves past the chunk. Bytes after IEND are not looked at. Example: an IHDR of length 13
// takes 25 bytes, and its CRC covers the 17 bytes of type and data.
std::string findPngDamage(const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    size_t at = sizeof(kPngSignature);
    for (bool first = true;; first = false) {
        // Length, type, data, CRC.
        if (size - at < 12) return "the PNG data ends before its IEND chunk";
        const uint32_t length = bigEndian32(data + at);
        const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
        // PNG chunk lengths stop at 2^31 - 1; the second test keeps the CRC read at the chunk's
        // end inside the buffer.
        if (length > 0x7FFFFFFFu || length > size - at - 12) {
            return "PNG chunk at byte " + std::to_string(at) + " is longer than the data that follows";
        }
        if (first && type != "IHDR") return "the PNG data does not start with its IHDR chunk";
        // Cannot overflow uInt, since length is at most 0x7FFFFFFF here.
        const uInt crcBytes = static_cast<uInt>(4 + length);
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), data + at + 4, crcBytes);
        if (crc != bigEndian32(data + at + 8 + length)) {
            // note: a damaged type is no name to show.
            const bool printable = type.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") == std::string::npos;
            return "PNG chunk " + (printable ? type + " " : std::string()) + "at byte " + std::to_string(at) +
                   " fails its CRC";
        }
        if (type == "IEND") return std::string();
        at += 12 + length;
    }
}

// The decoder's error manager: an error jumps back to the decoding call, a warning that
// the data is corrupt is kept and stops the decoding the same way.
struct JpegReport {
    // Must stay the first member: onJpegError casts decoder->err, which points at it, back to the
    // whole JpegReport.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

bool isCorruptDataWarning(int code) {
    switch (code) {
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
            return true;
        default:
            return false;
    }
}

void onJpegError(j_common_ptr decoder) {
    JpegReport* report = reinterpret_cast<JpegReport*>(decoder->err);
    (*decoder->err->format_message)(decoder, report->message);
    std::longjmp(report->jump, 1);
}

// Levels below 0 are warnings; trace messages and warnings not about corrupt data are dropped.
void onJpegMessage(j_common_ptr decoder, int level) {
    if (level < 0 && isCorruptDataWarning(decoder->err->msg_code)) onJpegError(decoder);
}

// note: no object with a destructor lives in this frame, as the decoder leaves it by
// longjmp.
bool decodesWithoutComplaint(const unsigned char* data, size_t size, unsigned char* row, size_t rowSize,
                             JpegReport& report) {
    jpeg_decompress_struct decoder;
    // Set before jpeg_create_decompress, which already reports through it.
    decoder.err = jpeg_std_error(&report.manager);
    report.manager.error_exit = onJpegError;
    report.manager.emit_message = onJpegMessage;
    report.message[0] = '\0';
    // Returns here a second time, through longjmp from onJpegError, with report.message already
    // filled.
    if (setjmp(report.jump) != 0) {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder, TRUE);
    // At an eighth of the size the entropy-coded data of every scan is still read, so damage is
    // still found, while rows are eight times narrower.
    decoder.scale_num = 1;
    decoder.scale_denom = 8;
    jpeg_calc_output_dimensions(&decoder);
    // A row wider than `row` can hold is refused before anything is written into it.
    if (static_cast<size_t>(decoder.output_width) * static_cast<size_t>(decoder.output_components) > rowSize) {
        std::snprintf(report.message, sizeof(report.message), "a row of %u samples of %d components",
                      decoder.output_width, decoder.output_components);
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    jpeg_start_decompress(&decoder);
    // Every row overwrites the same buffer; only whether the decoder complained is kept.
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&decoder, rows, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return true;
}

std::string findJpegDamage(const std::string& bytes) {
    // One output row of the eighth-size picture, sized by the largest width (65535) and
    // component count (4) a JPEG can declare, so that nothing is allocated by a size
    // read from the data.
    std::vector<unsigned char> row((65535 / 8 + 1) * 4);
    JpegReport report;
    if (decodesWithoutComplaint(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), row.data(),
                                row.size(), report)) {
        return std::string();
    }
    return std::string("JPEG data is corrupt: ") + report.message;
}

}  // namespace

std::string findImageDamage(const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= sizeof(kPngSignature) && std::memcmp(data, kPngSignature, sizeof(kPngSignature)) == 0) {
        return findPngDamage(bytes);
    }
    if (bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return findJpegDamage(bytes);
    return "neither a PNG nor a JPEG image";
}

}  // namespace vantor

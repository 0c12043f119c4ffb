#include "utils/image_header.h"

#include <cstring>
#include <streambuf>
#include <string>

namespace vantor {
namespace {

constexpr int kEnd = std::char_traits<char>::eof();
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kIhdr = 0x49484452;  // "IHDR"

// JPEG marker codes.
constexpr int kStartOfImage = 0xD8;
constexpr int kEndOfImage = 0xD9;
constexpr int kStartOfScan = 0xDA;

// Markers that stand alone, without a length: TEM, the restarts RST0..RST7, SOI, EOI.
bool hasNoLength(int code) { return code == 0x01 || (code >= 0xD0 && code <= kEndOfImage); }

// SOF0..SOF15, which hold the frame's size; C4, C8 and CC are DHT, JPG and DAC.
bool isFrameHeader(int code) { return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC; }

// The bytes of a stream one at a time, through its buffer; kEnd once it is exhausted.
class ByteReader {
public:
    explicit ByteReader(std::istream& stream) : buffer(stream.rdbuf()) {}

    int next() { return buffer == nullptr ? kEnd : buffer->sbumpc(); }

    // A big-endian number of `count` bytes (at most 4); false at the end.
    bool number(int count, uint32_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            const int c = next();
            if (c == kEnd) return false;
            value = (value << 8) | static_cast<uint32_t>(c);
        }
        return true;
    }

    bool skip(uint32_t count) {
        for (; count > 0; --count) {
            if (next() == kEnd) return false;
        }
        return true;
    }

    // The code of the next JPEG marker, `c` being the first byte to look at. Bytes
    // before its 0xFF, fill bytes (0xFF) and stuffed zeros (FF 00) are passed over, as
    // the decoder passes them over; so are a scan's entropy-coded data. kEnd at the end.
    int nextMarker(int c) {
        for (;;) {
            while (c != 0xFF) {
                if (c == kEnd) return kEnd;
                c = next();
            }
            do {
                c = next();
            } while (c == 0xFF);
            if (c != 0x00) return c;
            c = next();
        }
    }

private:
    std::streambuf* buffer;
};

void readPngSize(ByteReader& bytes, ImageFileHeader& header) {
    uint32_t length = 0;
    uint32_t type = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    if (!bytes.number(4, length) || length != 13 || !bytes.number(4, type) || type != kIhdr ||
        !bytes.number(4, width) || !bytes.number(4, height)) {
        return;
    }
    header.width = width;
    header.height = height;
}

// `code` is the marker after the start of the image.
void readJpegSize(ByteReader& bytes, int code, ImageFileHeader& header) {
    for (;;) {
        // The first scan, or the end, before any frame header: no size.
        if (code == kEnd || code == kStartOfScan || code == kEndOfImage) return;
        if (!hasNoLength(code)) {
            uint32_t length = 0;
            if (!bytes.number(2, length) || length < 2) return;
            if (isFrameHeader(code)) {
                uint32_t precision = 0;
                uint32_t height = 0;
                uint32_t width = 0;
                if (length < 8 || !bytes.number(1, precision) || !bytes.number(2, height) ||
                    !bytes.number(2, width)) {
                    return;
                }
                header.width = width;
                header.height = height;
                return;
            }
            if (!bytes.skip(length - 2)) return;
        }
        code = bytes.nextMarker(bytes.next());
    }
}

}  // namespace

ImageFileHeader readImageFileHeader(std::istream& stream) {
    ImageFileHeader header;
    try {
        ByteReader bytes(stream);
        unsigned char lead[sizeof(kPngSignature)] = {};
        size_t got = 0;
        for (; got < 3; ++got) {
            const int c = bytes.next();
            if (c == kEnd) return header;
            lead[got] = static_cast<unsigned char>(c);
        }
        if (lead[0] == 0xFF && lead[1] == kStartOfImage && lead[2] == 0xFF) {
            header.format = ImageFileFormat::Jpeg;
            // note: the third byte is the 0xFF of the next marker.
            readJpegSize(bytes, bytes.nextMarker(0xFF), header);
        } else {
            for (; got < sizeof(lead); ++got) {
                const int c = bytes.next();
                if (c == kEnd) return header;
                lead[got] = static_cast<unsigned char>(c);
            }
            if (std::memcmp(lead, kPngSignature, sizeof(lead)) != 0) return header;
            header.format = ImageFileFormat::Png;
            readPngSize(bytes, header);
        }
    } catch (...) {
        header.width = 0;
    }
    // A size with a zero side (a JPEG's height left to a later DNL segment) is no size.
    if (header.width == 0 || header.height == 0) header.width = header.height = 0;
    return header;
}

bool isJpegCutShort(std::istream& stream) {
    try {
        ByteReader bytes(stream);
        if (bytes.next() != 0xFF || bytes.next() != kStartOfImage) return false;
        int code = bytes.nextMarker(bytes.next());
        for (;;) {
            if (code == kEnd) return true;
            if (code == kEndOfImage) return false;
            if (!hasNoLength(code)) {
                uint32_t length = 0;
                if (!bytes.number(2, length)) return true;
                // note: a length the decoder would have refused is no sign of a short file.
                if (length < 2) return false;
                if (!bytes.skip(length - 2)) return true;
            }
            // After a scan's header the search for the next marker runs over the scan's
            // entropy-coded data, whose restart markers come back here and are passed over.
            code = bytes.nextMarker(bytes.next());
        }
    } catch (...) {
        return false;
    }
}

}  // namespace vantor

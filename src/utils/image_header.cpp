#include "utils/image_header.h"

#include <algorithm>
#include <cstring>
#include <limits>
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
    explicit ByteReader(std::istream& stream)
        : buffer(stream.rdbuf()),
          start(buffer == nullptr ? std::streampos(-1) : buffer->pubseekoff(0, std::ios::cur, std::ios::in)) {}

    // Moves to `offset` bytes after the position the reader started at; false when the
    // stream cannot seek there.
    bool seek(uint64_t offset) {
        if (buffer == nullptr || start == std::streampos(-1) ||
            offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max() - std::streamoff(start))) {
            return false;
        }
        const std::streampos target = start + static_cast<std::streamoff>(offset);
        return buffer->pubseekpos(target, std::ios::in) == target;
    }

    int next() { return buffer == nullptr ? kEnd : buffer->sbumpc(); }

    // A big-endian number of `count` bytes (at most 4); false at the end.
    bool number(int count, uint32_t& value) {
        uint64_t wide = 0;
        const bool read = number(count, true, wide);
        value = static_cast<uint32_t>(wide);
        return read;
    }

    // A number of `count` bytes (at most 8) in either byte order; false at the end.
    bool number(int count, bool bigEndian, uint64_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            const int c = next();
            if (c == kEnd) return false;
            const uint64_t byte = static_cast<uint64_t>(c);
            value = bigEndian ? (value << 8) | byte : value | (byte << (8 * i));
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
    std::streampos start;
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

// TIFF entry tags, and the most entries a directory may have.
constexpr uint64_t kImageWidth = 256;
constexpr uint64_t kImageLength = 257;
constexpr uint64_t kTileWidth = 322;
constexpr uint64_t kTileLength = 323;
constexpr uint64_t kMaxTiffEntries = 65535;

// The size in bytes of a value of an integer field type the TIFF library takes for a
// size (BYTE, SHORT, LONG, IFD, LONG8, IFD8 and their signed forms), and whether it is
// signed; 0 for any other type.
int tiffIntegerBytes(uint64_t type, bool& isSigned) {
    isSigned = type == 6 || type == 8 || type == 9 || type == 17;
    switch (type) {
        case 1:  // BYTE
        case 6:  // SBYTE
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 13:  // IFD
            return 4;
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            return 8;
        default:
            return 0;
    }
}

// Whether a signed value of `size` bytes is negative.
bool isNegative(uint64_t value, int size) { return ((value >> (8 * size - 1)) & 1) != 0; }

// The header field an entry's tag gives, or null.
uint32_t* tiffField(uint64_t tag, ImageFileHeader& header) {
    switch (tag) {
        case kImageWidth:
            return &header.width;
        case kImageLength:
            return &header.height;
        case kTileWidth:
            return &header.tileWidth;
        case kTileLength:
            return &header.tileHeight;
        default:
            return nullptr;
    }
}

// The first directory's entries of a TIFF whose 4-byte lead `lead` says which form and
// byte order it has; the reader is past the lead.
void readTiffSize(ByteReader& bytes, const unsigned char* lead, ImageFileHeader& header) {
    const bool bigEndian = lead[0] == 'M';
    const bool big = (bigEndian ? lead[3] : lead[2]) == 43;
    // BigTIFF: offset size 8 and a reserved 0, then 8-byte offsets and counts.
    const int offsetBytes = big ? 8 : 4;
    uint64_t offset = 0;
    if (big) {
        uint64_t offsetSize = 0;
        uint64_t reserved = 0;
        if (!bytes.number(2, bigEndian, offsetSize) || offsetSize != 8 || !bytes.number(2, bigEndian, reserved) ||
            reserved != 0) {
            return;
        }
    }
    if (!bytes.number(offsetBytes, bigEndian, offset) || offset == 0 || !bytes.seek(offset)) return;
    uint64_t entries = 0;
    if (!bytes.number(big ? 8 : 2, bigEndian, entries) || entries > kMaxTiffEntries) return;
    const uint64_t entryBytes = big ? 20 : 12;
    const uint64_t first = offset + static_cast<uint64_t>(big ? 8 : 2);
    for (uint64_t i = 0; i < entries; ++i) {
        uint64_t tag = 0;
        uint64_t type = 0;
        uint64_t count = 0;
        if (!bytes.seek(first + i * entryBytes) || !bytes.number(2, bigEndian, tag) ||
            !bytes.number(2, bigEndian, type) || !bytes.number(offsetBytes, bigEndian, count)) {
            return;
        }
        uint32_t* field = tiffField(tag, header);
        if (field == nullptr) continue;
        bool isSigned = false;
        const int size = tiffIntegerBytes(type, isSigned);
        if (size == 0 || count != 1) continue;
        // A value that does not fit in the entry is where the entry points.
        if (size > offsetBytes) {
            uint64_t at = 0;
            if (!bytes.number(offsetBytes, bigEndian, at) || !bytes.seek(at)) continue;
        }
        uint64_t value = 0;
        if (!bytes.number(size, bigEndian, value)) continue;
        if ((isSigned && isNegative(value, size)) || value > std::numeric_limits<uint32_t>::max()) continue;
        *field = std::max(*field, static_cast<uint32_t>(value));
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
        } else if (lead[0] == lead[1] && (lead[0] == 'I' || lead[0] == 'M')) {
            const int c = bytes.next();
            if (c == kEnd) return header;
            lead[3] = static_cast<unsigned char>(c);
            // The version, 42 or 43, as a 2-byte number in the file's byte order.
            const unsigned char version = lead[0] == 'I' ? lead[2] : lead[3];
            const unsigned char high = lead[0] == 'I' ? lead[3] : lead[2];
            if ((version != 42 && version != 43) || high != 0) return header;
            header.format = ImageFileFormat::Tiff;
            readTiffSize(bytes, lead, header);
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

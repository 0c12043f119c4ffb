// What an image file says about itself before its pixels are decoded: its format by
// its leading bytes, the size a PNG or JPEG header declares, and whether a JPEG's data
// stops before its end. The readers walk the file's structure only; they never decode,
// never allocate by a size from the file, and never throw.
#pragma once

#include <cstdint>
#include <istream>

namespace vantor {

enum class ImageFileFormat {
    Other,  // anything else, an empty or unreadable file included
    Png,    // the 8-byte PNG signature
    Jpeg,   // FF D8 FF, the bytes by which the decoders take a file for a JPEG
};

struct ImageFileHeader {
    ImageFileFormat format = ImageFileFormat::Other;
    // The declared size in pixels (before any EXIF rotation); both 0 when the format
    // is Other or the header is cut short or malformed.
    uint32_t width = 0;
    uint32_t height = 0;
};

// Reads from the stream's position, the first byte of the file: a PNG's size from its
// IHDR chunk, which must come first; a JPEG's from its first frame header (SOF0 to
// SOF15 but DHT, JPG and DAC), walking the segments before it and, as the decoder
// does, skipping stray bytes between them. Stops there.
ImageFileHeader readImageFileHeader(std::istream& stream);

// Whether a JPEG ends before its end-of-image marker: walks the segments and the
// entropy-coded data of every scan from the stream's position (the first byte of the
// file) up to that marker and answers true when the stream ends first. The decoder
// fills what is missing with grey and reports success. A complete file gives false
// whatever follows its end marker (a second picture, a camera's trailer).
bool isJpegCutShort(std::istream& stream);

}  // namespace vantor

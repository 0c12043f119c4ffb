// What an image file says about itself before its pixels are decoded: its format by
// its leading bytes, the size a PNG, JPEG or TIFF header declares (and a TIFF's tile
// size), and whether a JPEG's data stops before its end. The readers walk the file's structure only; they never decode,
// never allocate by a size from the file, and never throw.
#pragma once

#include <cstdint>
#include <istream>

namespace vantor {

enum class ImageFileFormat {
    Other,  // anything else, an empty or unreadable file included
    Png,    // the 8-byte PNG signature
    Jpeg,   // FF D8 FF, the bytes by which the decoders take a file for a JPEG
    Tiff,   // "II" or "MM" and 42 (TIFF) or 43 (BigTIFF) in that byte order
};

struct ImageFileHeader {
    ImageFileFormat format = ImageFileFormat::Other;
    // The declared size in pixels (before any EXIF rotation); both 0 when the format
    // is Other or the header is cut short or malformed.
    uint32_t width = 0;
    uint32_t height = 0;
    // A TIFF's tile size as its first directory declares it, each read on its own (so
    // also when the photo's size is not); 0 where the directory has no such entry or
    // it cannot be read. The decoder sizes its buffer by the tile, whatever the photo's
    // size.
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
};

// Reads from the stream's position, the first byte of the file: a PNG's size from its
// IHDR chunk, which must come first; a JPEG's from its first frame header (SOF0 to
// SOF15 but DHT, JPG and DAC), walking the segments before it and, as the decoder
// does, skipping stray bytes between them. Stops there. A TIFF's (or BigTIFF's), in
// either byte order, from the entries ImageWidth, ImageLength, TileWidth and
// TileLength of its first directory: one value each, of any integer type the TIFF
// library takes for them (BYTE, SHORT, LONG, LONG8, IFD and IFD8, or a signed one that
// is not negative), in the entry or where it points; of an entry repeated, the largest
// value. Reads seek, so the stream must be seekable; an offset beyond the data
// present, a directory cut short or of more than 65535 entries, a value of another
// kind or a value above 2^32 - 1 gives no value.
ImageFileHeader readImageFileHeader(std::istream& stream);

// Whether a JPEG ends before its end-of-image marker: walks the segments and the
// entropy-coded data of every scan from the stream's position (the first byte of the
// file) up to that marker and answers true when the stream ends first. The decoder
// fills what is missing with grey and reports success. A complete file gives false
// whatever follows its end marker (a second picture, a camera's trailer).
bool isJpegCutShort(std::istream& stream);

}  // namespace vantor

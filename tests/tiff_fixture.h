// TIFF files made byte by byte for the tests: any directory entries, in either byte
// order, classic or BigTIFF; small tiled grey photos the decoder reads, and tiled
// photos whose tiles are larger than the photo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor_test {

// TIFF field types.
constexpr uint16_t kTiffByte = 1;
constexpr uint16_t kTiffShort = 3;
constexpr uint16_t kTiffLong = 4;
constexpr uint16_t kTiffRational = 5;
constexpr uint16_t kTiffSShort = 8;
constexpr uint16_t kTiffSLong = 9;
constexpr uint16_t kTiffLong8 = 16;

struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint64_t> values;  // written with the type's size; the count is their number
    bool atData = false;           // the values are offsets into the data: the data's place is added
    uint64_t count = 0;            // when not 0, the count written instead of the number of values
};

struct TiffLayout {
    bool bigEndian = false;
    bool bigTiff = false;
};

inline int tiffTypeBytes(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        default:
            return 8;
    }
}

// A number of `bytes` bytes in the layout's byte order.
inline std::string tiffNumber(uint64_t value, int bytes, const TiffLayout& layout) {
    std::string s(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) {
        const int at = layout.bigEndian ? bytes - 1 - i : i;
        s[static_cast<size_t>(at)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return s;
}

// The header, the first directory right after it (entries in the given order, no next
// directory), the values that do not fit in their entry, then `data`.
inline std::string tiffFile(const std::vector<TiffEntry>& entries, const std::string& data = "",
                            const TiffLayout& layout = {}) {
    const int word = layout.bigTiff ? 8 : 4;
    const uint64_t headerBytes = layout.bigTiff ? 16 : 8;
    const uint64_t directoryBytes = (layout.bigTiff ? 8 : 2) + entries.size() * (layout.bigTiff ? 20 : 12) + word;
    uint64_t outside = 0;
    for (const TiffEntry& e : entries) {
        const uint64_t bytes = e.values.size() * tiffTypeBytes(e.type);
        if (bytes > static_cast<uint64_t>(word)) outside += bytes;
    }
    const uint64_t dataAt = headerBytes + directoryBytes + outside;

    std::string file = layout.bigEndian ? "MM" : "II";
    file += tiffNumber(layout.bigTiff ? 43 : 42, 2, layout);
    if (layout.bigTiff) file += tiffNumber(8, 2, layout) + tiffNumber(0, 2, layout);
    file += tiffNumber(headerBytes, word, layout);
    file += tiffNumber(entries.size(), layout.bigTiff ? 8 : 2, layout);
    std::string values;
    for (const TiffEntry& e : entries) {
        std::string packed;
        for (uint64_t v : e.values) packed += tiffNumber(e.atData ? v + dataAt : v, tiffTypeBytes(e.type), layout);
        file += tiffNumber(e.tag, 2, layout) + tiffNumber(e.type, 2, layout) +
                tiffNumber(e.count != 0 ? e.count : e.values.size(), word, layout);
        if (packed.size() > static_cast<size_t>(word)) {
            file += tiffNumber(headerBytes + directoryBytes + values.size(), word, layout);
            values += packed;
        } else {
            file += packed + std::string(static_cast<size_t>(word) - packed.size(), '\0');
        }
    }
    file += tiffNumber(0, word, layout);
    return file + values + data;
}

// A grey photo of width x height pixels, 8 bits, uncompressed, in tiles of the given
// size (whole tiles, as the format stores them); pixel (x, y) is (x + 2y) % 251.
inline std::string tiledGreyTiff(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                                 const TiffLayout& layout = {}) {
    const uint32_t across = (width + tileWidth - 1) / tileWidth;
    const uint32_t down = (height + tileHeight - 1) / tileHeight;
    std::string data;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> counts;
    for (uint32_t ty = 0; ty < down; ++ty) {
        for (uint32_t tx = 0; tx < across; ++tx) {
            offsets.push_back(data.size());
            counts.push_back(uint64_t{tileWidth} * tileHeight);
            for (uint32_t y = ty * tileHeight; y < (ty + 1) * tileHeight; ++y)
                for (uint32_t x = tx * tileWidth; x < (tx + 1) * tileWidth; ++x)
                    data += static_cast<char>((x + 2 * y) % 251);
        }
    }
    return tiffFile({{256, kTiffLong, {width}},
                     {257, kTiffLong, {height}},
                     {258, kTiffShort, {8}},
                     {259, kTiffShort, {1}},
                     {262, kTiffShort, {1}},
                     {277, kTiffShort, {1}},
                     {322, kTiffShort, {tileWidth}},
                     {323, kTiffShort, {tileHeight}},
                     {324, kTiffLong, offsets, true},
                     {325, kTiffLong, counts}},
                    data, layout);
}

// A 64 x 64 grey photo in one tile of the given size, whose data is missing.
inline std::string tileBomb(uint32_t tileWidth, uint32_t tileHeight) {
    return tiffFile({{256, kTiffShort, {64}},
                     {257, kTiffShort, {64}},
                     {258, kTiffShort, {8}},
                     {259, kTiffShort, {1}},
                     {262, kTiffShort, {1}},
                     {277, kTiffShort, {1}},
                     {322, kTiffLong, {tileWidth}},
                     {323, kTiffLong, {tileHeight}},
                     {324, kTiffLong, {0}, true},
                     {325, kTiffLong, {0}}});
}

}  // namespace vantor_test

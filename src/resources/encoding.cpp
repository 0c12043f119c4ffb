#include "resources/encoding.h"

#include <algorithm>
#include <vector>

#include "resources/cencode.h"

namespace vantor {

std::string base64Encode(const void* data, size_t length, bool urlSafe) {
    // Chunks keep the scratch buffer small; the codec state carries each unfinished
    // group into the next chunk, so the text is that of the input in one piece.
    const size_t chunkSize = 65536;
    std::vector<char> buffer(2 * chunkSize);
    const bool standardAlphabet = !urlSafe;

    std::string text;
    text.reserve((length + 2) / 3 * 4);
    base64_encodestate state;
    base64_init_encodestate(&state);
    const char* in = static_cast<const char*>(data);
    for (size_t offset = 0; offset < length; offset += chunkSize) {
        const size_t n = std::min(chunkSize, length - offset);
        const int written =
            base64_encode_block(in + offset, static_cast<int>(n), buffer.data(), &state, standardAlphabet, false);
        text.append(buffer.data(), static_cast<size_t>(written));
    }
    const int written = base64_encode_blockend(buffer.data(), &state, standardAlphabet, false);
    text.append(buffer.data(), static_cast<size_t>(written));
    return text;
}

std::string base16Encode(const void* data, size_t length, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string text(2 * length, '0');
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace vantor

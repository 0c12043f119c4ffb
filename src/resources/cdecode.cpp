/*
 * Decodes Base64 text in blocks whose output can be split anywhere, carrying each unfinished
 * four-character group in a base64_decodestate between calls. Characters outside the standard
 * alphabet are dropped, one at a time, before they reach the group logic. Each character adds six
 * bits to the pending byte, and each of the second, third and fourth characters of a group
 * completes one output byte.
 */
#include "resources/cdecode.h"

namespace {

// Values of the characters '+' (43) to 'z' (122); -1 marks a character outside the
// standard alphabet, -2 the padding character '='.
const signed char decodingTable[] = {
    62, -1, -1, -1, 63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -2, -1, -1, -1, 0,  1,  2,  3,
    4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1,
    -1, -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
    50, 51};

}  // namespace

void base64_init_decodestate(base64_decodestate* state) {
    state->step = 0;
    state->plainchar = 0;
}

int base64_decode_value(char c) {
    const int index = static_cast<unsigned char>(c) - '+';
    if (index < 0 || index >= static_cast<int>(sizeof(decodingTable))) return -1;
    return decodingTable[index];
}

int base64_decode_block(const char* in, int length, char* out, base64_decodestate* state) {
    char* const start = out;
    for (int i = 0; i < length; ++i) {
        const int value = base64_decode_value(in[i]);
        // Both -1 and -2 are skipped here without touching the state, so "=" or a line feed inside
        // a group leaves the group's progress intact.
        if (value < 0) continue;
        const unsigned char v = static_cast<unsigned char>(value);
        const unsigned char partial = static_cast<unsigned char>(state->plainchar);
        // Example: values 19, 22, 5, 46 give plainchar 76, then byte 76|1=77, then 96|1=97, then
        // 64|46=110.
        switch (state->step) {
            case 0:
                state->plainchar = static_cast<char>(v << 2);
                state->step = 1;
                break;
            case 1:
                *out++ = static_cast<char>(partial | (v >> 4));
                state->plainchar = static_cast<char>((v & 0x0f) << 4);
                state->step = 2;
                break;
            case 2:
                *out++ = static_cast<char>(partial | (v >> 2));
                state->plainchar = static_cast<char>((v & 0x03) << 6);
                state->step = 3;
                break;
            default:
                *out++ = static_cast<char>(partial | v);
                state->plainchar = 0;
                state->step = 0;
                break;
        }
    }
    // Counts only the bytes completed in this call; bits still pending stay in the state.
    return static_cast<int>(out - start);
}

/*
 * Encodes bytes as Base64 in blocks, holding an unfinished three-byte group in a
 * base64_encodestate between calls. The block function writes complete characters as bytes arrive
 * and can insert line breaks. The end function then writes the group's last character and its "="
 * padding. A state must be initialised, fed any number of blocks and finished once with
 * base64_encode_blockend.
 */
#include "resources/cencode.h"

namespace {

const char standardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char urlSafeChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Four characters per group, so a line holds 72 characters.
const int groupsPerLine = 18;

}  // namespace

void base64_init_encodestate(base64_encodestate* state) {
    state->step = 0;
    state->result = 0;
    state->stepcount = 0;
}

char base64_encode_value(char value, bool standardAlphabet) {
    const unsigned char v = static_cast<unsigned char>(value);
    // Every call in this file passes at most 63, because each argument is built from at most six
    // bits.
    if (v > 63) return '=';
    return standardAlphabet ? standardChars[v] : urlSafeChars[v];
}

int base64_encode_block(const char* in, int length, char* out, base64_encodestate* state, bool standardAlphabet,
                        bool lineBreaks) {
    char* const start = out;
    for (int i = 0; i < length; ++i) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        switch (state->step) {
            // Example: bytes 77, 97, 110 write 77>>2=19, then 16|6=22, then 4|1=5 and 110&63=46.
            case 0:
                *out++ = base64_encode_value(static_cast<char>(b >> 2), standardAlphabet);
                state->result = static_cast<char>((b & 0x03) << 4);
                state->step = 1;
                break;
            case 1:
                *out++ = base64_encode_value(static_cast<char>(state->result | (b >> 4)), standardAlphabet);
                state->result = static_cast<char>((b & 0x0f) << 2);
                state->step = 2;
                break;
            default:
                *out++ = base64_encode_value(static_cast<char>(state->result | (b >> 6)), standardAlphabet);
                *out++ = base64_encode_value(static_cast<char>(b & 0x3f), standardAlphabet);
                // Counts complete groups whether or not breaks are wanted, and restarts at zero
                // after 18.
                if (++state->stepcount == groupsPerLine) {
                    if (lineBreaks) *out++ = '\n';
                    state->stepcount = 0;
                }
                state->step = 0;
                break;
        }
    }
    return static_cast<int>(out - start);
}

int base64_encode_blockend(char* out, base64_encodestate* state, bool standardAlphabet, bool lineBreaks) {
    char* const start = out;
    // Step 1 leaves one byte pending, whose two low bits become one character plus "==". Step 2
    // leaves two bytes pending, giving one character plus "=". Step 0 adds no character.
    switch (state->step) {
        case 1:
            *out++ = base64_encode_value(state->result, standardAlphabet);
            *out++ = '=';
            *out++ = '=';
            break;
        case 2:
            *out++ = base64_encode_value(state->result, standardAlphabet);
            *out++ = '=';
            break;
        default:
            break;
    }
    // The newline is written even when no group was pending.
    if (lineBreaks) *out++ = '\n';
    return static_cast<int>(out - start);
}

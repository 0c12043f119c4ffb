// Streaming Base64 decoder (standard alphabet) working on blocks of characters.
//
// Characters outside the standard alphabet ("=", line feeds, spaces, and also the
// URL-safe "-" and "_") are skipped wherever they stand, so text with inserted
// white space decodes like the text without it. A byte under assembly stays in the
// state for the next call.
#pragma once

struct base64_decodestate {
    // How many characters of the current four-character group have been taken (0..3).
    int step;
    // The byte being assembled.
    char plainchar;
};

// Step 0, no partial byte.
void base64_init_decodestate(base64_decodestate* state);

// The 6-bit value of a standard-alphabet character; -2 for "=", -1 for any other.
int base64_decode_value(char c);

// Decodes `length` characters, continuing the group held by `state`, into `out`
// (which must hold at least length * 3 / 4 + 1 bytes). Returns the number of
// complete bytes written.
int base64_decode_block(const char* in, int length, char* out, base64_decodestate* state);

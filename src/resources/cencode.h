// Streaming Base64 encoder working on blocks of bytes.
//
// The encoder takes its input in any number of blocks: the state carries a
// three-byte group that a block left unfinished into the next call, so encoding
// a buffer in pieces gives the same text as encoding it at once. Both RFC 4648
// alphabets are supported: the standard one (table 1, "+" and "/") and the URL-
// and filename-safe one (table 2, "-" and "_"); both pad with "=".
#pragma once

struct base64_encodestate {
    // 0 when the next byte starts a three-byte group, 1 or 2 when that many bytes
    // of the group have been taken.
    int step;
    // High bits of the next output character, carried over from the last byte taken.
    char result;
    // Complete groups written on the current output line (18 groups = 72 characters).
    int stepcount;
};

// Step 0, nothing pending, no groups on the line.
void base64_init_encodestate(base64_encodestate* state);

// The character of a 6-bit value: "=" for a value above 63; otherwise from the
// standard alphabet when `standardAlphabet` is set, the URL-safe one when not.
char base64_encode_value(char value, bool standardAlphabet);

// Encodes `length` bytes of `in`, continuing the group held by `state`, into `out`,
// which must hold at least 2 * length bytes. With `lineBreaks` a "\n" follows every
// 72 characters. Returns the number of characters written.
int base64_encode_block(const char* in, int length, char* out, base64_encodestate* state, bool standardAlphabet,
                        bool lineBreaks);

// Finishes the text: the pending character and its "=" padding, then "\n" when
// `lineBreaks` is set. Writes at most 4 characters and returns how many.
int base64_encode_blockend(char* out, base64_encodestate* state, bool standardAlphabet, bool lineBreaks);

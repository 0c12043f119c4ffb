/*
 * Tests the base64 and base16 encoders from vantor and the C-style block codec underneath.
 * vantor::base64Encode takes a flag that picks the URL-safe alphabet; the block encoder and
 * decoder keep unfinished groups in a state struct, so input can arrive in pieces, and the encoder
 * can break lines. The decode helper runs a whole text through the block decoder, which is used to
 * check that encoded text decodes back. The tests cover the RFC vectors, alphabet differences,
 * padding, long input, line breaks, piecewise coding and which characters the decoder skips.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/cdecode.h"
#include "resources/cencode.h"
#include "resources/encoding.h"

namespace {

std::string b64(const std::string& s, bool urlSafe) { return vantor::base64Encode(s.data(), s.size(), urlSafe); }

// Decoding gives at most 3 bytes per 4 characters, so text.size() + 1 bytes is always enough; the
// returned count n trims the buffer to the bytes actually written.
std::string decode(const std::string& text) {
    std::vector<char> out(text.size() + 1);
    base64_decodestate state;
    base64_init_decodestate(&state);
    const int n = base64_decode_block(text.data(), static_cast<int>(text.size()), out.data(), &state);
    return std::string(out.data(), static_cast<size_t>(n));
}

// Deterministic test bytes. The i / 7 term shifts the sequence so that it does not simply repeat
// every 256 bytes; for example, i = 7 gives (917 + 1) & 0xff = 150.
std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// RFC 4648 section 10 vectors hold only characters common to both alphabets.
TEST(Base64, RfcVectorsInBothAlphabetsAndBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64(c.first, false), c.second) << c.first;
        EXPECT_EQ(b64(c.first, true), c.second) << c.first;
        EXPECT_EQ(decode(c.second), c.first) << c.second;
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
    // 0xfb 0xff 0xbf: six-bit groups 62, 63, 62, 63.
    const std::string bytes = "\xfb\xff\xbf";
    EXPECT_EQ(b64(bytes, false), "+/+/");
    EXPECT_EQ(b64(bytes, true), "-_-_");
    // Every value 0..63 appears; only "+" and "/" change.
    std::string all;
    // Each pass packs four six-bit values v to v+3 into three bytes. For v = 0 the bytes are 0, 16
    // and 131, which split into the groups 0, 1, 2 and 3. Sixteen passes give 48 bytes and 64
    // characters with no padding.
    for (int v = 0; v < 64; v += 4) {
        all += static_cast<char>(v << 2 | (v + 1) >> 4);
        all += static_cast<char>(((v + 1) & 15) << 4 | (v + 2) >> 2);
        all += static_cast<char>(((v + 2) & 3) << 6 | (v + 3));
    }
    const std::string standard = b64(all, false);
    EXPECT_EQ(standard, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_EQ(b64(all, true), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    EXPECT_EQ(decode(standard), all);
}

// Six bytes make 8 characters; the last two bytes make 3 characters plus one "=". The URL-safe
// alphabet still pads with "=".
TEST(Base64, EightBytesGiveTwelveCharactersWithOnePad) {
    const std::string text = b64("\x01\x02\x03\x04\x05\x06\x07\x08", true);
    EXPECT_EQ(text, "AQIDBAUGBwg=");
}

TEST(Base64, LongInputEncodesAsOnePieceAcrossChunks) {
    // 65,536 is not a multiple of 3, so the group state must carry from one chunk to
    // the next; encoding two pieces split at a multiple of 3 gives the same text.
    const std::string data = patternBytes(200001);
    const std::string whole = b64(data, false);
    // 200001 is a multiple of 3 (66667 groups), so the text has exactly 4 × 66667 characters and
    // no padding.
    EXPECT_EQ(whole.size(), 4u * ((data.size() + 2) / 3));
    EXPECT_EQ(whole.find('\n'), std::string::npos);
    // 90000 is a multiple of 3, so the first piece ends on a group boundary without padding, and
    // the two pieces simply concatenate.
    const size_t split = 3 * 30000;
    EXPECT_EQ(whole, b64(data.substr(0, split), false) + b64(data.substr(split), false));
    EXPECT_EQ(decode(whole), data);
}

TEST(Base64, BlockCodecWithLineBreaks) {
    // The 18 full groups give 72 characters, and the last byte gives "xx==", so the encoder must
    // break the line after character 72 and end the text with a newline from blockend.
    const std::string data = patternBytes(55);  // 18 groups (72 characters) and one byte
    std::vector<char> out(2 * data.size() + 8);
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = base64_encode_block(data.data(), static_cast<int>(data.size()), out.data(), &state, true, true);
    n += base64_encode_blockend(out.data() + n, &state, true, true);
    const std::string text(out.data(), static_cast<size_t>(n));
    const std::string plain = b64(data, false);
    EXPECT_EQ(text, plain.substr(0, 72) + "\n" + plain.substr(72) + "\n");
}

TEST(Base64, BlockCodecContinuesGroupsAcrossCalls) {
    const std::string data = "any carnal pleasure";
    std::vector<char> out(2 * data.size() + 8);
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = 0;
    // One byte per call leaves a partial group in the state almost every time. The 19 bytes make 6
    // full groups and one leftover byte, which blockend writes as "ZQ==".
    for (char c : data) n += base64_encode_block(&c, 1, out.data() + n, &state, true, false);
    n += base64_encode_blockend(out.data() + n, &state, true, false);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), "YW55IGNhcm5hbCBwbGVhc3VyZQ==");
}

TEST(Base64, DecoderSkipsForeignCharacters) {
    EXPECT_EQ(decode("Zm9v\nYm F y"), "foobar");
    EXPECT_EQ(decode(" Z\tm9vY\r\ng=="), "foob");
    // "=" maps to -2 and characters outside the standard alphabet map to -1. The decoder skips -1
    // characters, which is why the whitespace above and the "-" and "_" below are ignored.
    EXPECT_EQ(base64_decode_value('='), -2);
    EXPECT_EQ(base64_decode_value('-'), -1);
    EXPECT_EQ(base64_decode_value('_'), -1);
    EXPECT_EQ(base64_decode_value('{'), -1);
    EXPECT_EQ(base64_decode_value('\xff'), -1);
    // "z" is the last lower-case letter: 26 + 25 = 51.
    EXPECT_EQ(base64_decode_value('z'), 51);
    // URL-safe text loses its "-" and "_" and so decodes to other bytes.
    EXPECT_NE(decode("-_-_"), "\xfb\xff\xbf");
    EXPECT_EQ(decode("-_-_"), "");
}

TEST(Base64, DecoderKeepsPartialByteBetweenCalls) {
    const std::string text = "Zm9vYmFy";
    std::vector<char> out(8);
    base64_decodestate state;
    base64_init_decodestate(&state);
    int n = 0;
    // A character carries only 6 bits, so whole bytes finish only across calls; the decode state
    // must keep the partial byte between them.
    for (char c : text) n += base64_decode_block(&c, 1, out.data() + n, &state);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), "foobar");
}

// The flag selects upper-case hex digits; a length of 0 gives an empty string, and the pointer may
// be to unsigned char.
TEST(Base16, Digits) {
    const std::string bytes = "foo\x0a\xff";
    EXPECT_EQ(vantor::base16Encode(bytes.data(), bytes.size(), false), "666f6f0aff");
    EXPECT_EQ(vantor::base16Encode(bytes.data(), bytes.size(), true), "666F6F0AFF");
    EXPECT_EQ(vantor::base16Encode(bytes.data(), 0, true), "");
    const unsigned char zero = 0;
    EXPECT_EQ(vantor::base16Encode(&zero, 1, false), "00");
}

}  // namespace

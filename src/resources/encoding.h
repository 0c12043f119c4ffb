// Binary-to-text encoders.
#pragma once

#include <cstddef>
#include <string>

namespace vantor {

// RFC 4648 Base64 of `length` bytes at `data`: the URL- and filename-safe alphabet
// ("-" and "_") when `urlSafe` is set, the standard one ("+" and "/") otherwise;
// "=" padding in both cases and no line breaks, so the text has exactly
// 4 * ceil(length / 3) characters. No bytes give the empty string.
std::string base64Encode(const void* data, size_t length, bool urlSafe);

// Two hexadecimal digits per byte, most significant first; "a".."f" in lower case
// unless `upperCase` is set. No bytes give the empty string.
std::string base16Encode(const void* data, size_t length, bool upperCase);

}  // namespace vantor

/*
 * Byte-wise helpers built on std::string searches; splitString first cuts both the text and the
 * delimiter set at their first zero byte, then collects the runs between delimiters.
 */
#include "utils/string_utils.h"

#include <algorithm>
#include <cctype>

namespace vantor {

std::string trimString(const std::string& text, const std::string& characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(characters);
    // " ab " trimmed of " " gives first 1 and last 2, so substr(1, 2) is "ab"; an empty or
    // all-trimmed text was already returned empty.
    return text.substr(first, last - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && std::equal(suffix.rbegin(), suffix.rend(), text.rbegin());
}

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

std::string toUpper(const std::string& text) {
    std::string result = text;
    // Each byte is cast through unsigned char, since toupper of a negative value other than EOF is
    // undefined.
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiters) {
    // Like a C tokenizer: the text stops at a zero byte, and so does the delimiter set.
    const std::string body = text.substr(0, text.find('\0'));
    const std::string set = delimiters.substr(0, delimiters.find('\0'));
    std::vector<std::string> tokens;
    size_t begin = body.find_first_not_of(set);
    // ",a,,b" split at ",": begin 1 and end 2 give "a", the next begin skips both commas to 4, and
    // "b" runs to the end; with an empty set the whole text is one token.
    while (begin != std::string::npos) {
        const size_t end = body.find_first_of(set, begin);
        tokens.push_back(body.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) break;
        begin = body.find_first_not_of(set, end);
    }
    return tokens;
}

}  // namespace vantor

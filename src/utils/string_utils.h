// Small text helpers. Comparisons are byte-wise and case-sensitive; only toUpper
// depends on the process's locale.
#pragma once

#include <string>
#include <vector>

namespace vantor {

// The text without leading and trailing characters that belong to `characters`;
// empty when only such characters remain. An empty set returns the text unchanged.
std::string trimString(const std::string& text, const std::string& characters);
// An empty prefix, suffix or fragment matches every text, the empty text included.
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& fragment);
// Each byte replaced by toupper of it.
std::string toUpper(const std::string& text);
// Maximal runs of characters not in `delimiters`, in order: no empty tokens, an empty
// list for an empty text. The text ends at its first zero byte, if it holds one.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiters);

}  // namespace vantor

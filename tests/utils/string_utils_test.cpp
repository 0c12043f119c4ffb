/*
 * Pins the string helpers on edge cases. Trimming uses a set of characters, and splitting uses any
 * of a set of delimiters and drops empty tokens. Prefix, suffix and substring tests compare bytes
 * exactly, and upper-casing leaves non-ASCII bytes alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/string_utils.h"

using vantor::contains;
using vantor::endsWith;
using vantor::splitString;
using vantor::startsWith;
using vantor::toUpper;
using vantor::trimString;

TEST(StringUtils, TrimRemovesOnlyTheEnds) {
    EXPECT_EQ(trimString("  a b  ", " "), "a b");
    EXPECT_EQ(trimString(" \t\r\n \n", " \t\r\n"), "");
    EXPECT_EQ(trimString("", " "), "");
    // An empty set of characters trims nothing.
    EXPECT_EQ(trimString(" x ", ""), " x ");
    EXPECT_EQ(trimString("xxaxbxx", "x"), "axb");
    EXPECT_EQ(trimString("\r\nv 1 2 3\r", "\r\n"), "v 1 2 3");
}

TEST(StringUtils, SplitDropsEmptyTokens) {
    // Delimiters act as single characters, so ", " on "x, y" yields x and y with no empty token
    // between. The last row expects splitting to stop at the embedded NUL, so "c" is not returned.
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
        {"a,,b,", ",", {"a", "b"}},
        {"x, y", ", ", {"x", "y"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"whole text", "", {"whole text"}},
        {",lead", ",", {"lead"}},
        {"a.b/c", "./", {"a", "b", "c"}},
        {std::string("a,b\0,c", 6), ",", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitString(std::get<0>(c), std::get<1>(c)), std::get<2>(c)) << std::get<0>(c);
    }
}

TEST(StringUtils, PrefixSuffixAndFragmentAreBytewise) {
    EXPECT_FALSE(endsWith("model.PLY", ".ply"));
    EXPECT_TRUE(endsWith(".ply", ".ply"));
    EXPECT_FALSE(endsWith("ply", ".ply"));
    EXPECT_TRUE(endsWith("a/model.ply", ".ply"));
    EXPECT_TRUE(endsWith("", ""));
    EXPECT_TRUE(startsWith("anything", ""));
    EXPECT_TRUE(startsWith("", ""));
    EXPECT_TRUE(startsWith("data:image/png", "data:"));
    EXPECT_FALSE(startsWith("da", "data"));
    EXPECT_FALSE(startsWith("Data", "data"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_TRUE(contains("abc", "bc"));
    EXPECT_FALSE(contains("abc", "cb"));
    // Embedded NUL bytes count as ordinary bytes on both sides.
    EXPECT_TRUE(contains(std::string("a\0b", 3), std::string("\0b", 2)));
}

TEST(StringUtils, ToUpperChangesOnlyLetters) {
    EXPECT_EQ(toUpper("model_1.obj"), "MODEL_1.OBJ");
    // Only the ASCII letter changes, and the byte 0xE9 passes through unchanged.
    EXPECT_EQ(toUpper("\xe9z"), "\xe9Z");
}

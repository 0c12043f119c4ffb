/*
 * Table-driven check of isPlainNameComponent and isRelativeNameInside. Every row is run through
 * both functions, and the name is printed on a mismatch.
 */
#include "utils/path_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    std::string name;
    bool plainComponent;
    bool relativeInside;
};

TEST(PathNames, PlainComponentsAndRelativeNamesInsideTheirFolder) {
    // The rows cover both separators, dot components that stay inside or climb out, absolute
    // names, and embedded NULs. The NUL rows use an explicit length so the string keeps the bytes
    // after the NUL.
    const NameCase cases[] = {
        {"long_01", true, true},
        {"a..b", true, true},
        {"..a", true, true},
        {"female/long_01", false, true},
        {"base\\generated", false, true},
        {"x/./y", false, true},
        {"", false, true},
        {".", false, true},
        {"..", false, false},
        {"../x", false, false},
        {"a/../../b", false, false},
        {"a\\..", false, false},
        {"a/..\\b", false, false},
        {"/etc", false, false},
        {"\\share", false, false},
        {std::string("ok\0/../x", 8), false, false},
        {std::string("ok\0", 3), false, false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(vantor::isPlainNameComponent(c.name), c.plainComponent) << '"' << c.name << '"';
        EXPECT_EQ(vantor::isRelativeNameInside(c.name), c.relativeInside) << '"' << c.name << '"';
    }
}

}  // namespace

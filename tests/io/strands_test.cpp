/*
 * Tests the binary strand-list writer and reader: a list survives a save and load, the file size
 * follows the layout, a null list is refused, and a missing, cut or count-inflated file leaves the
 * caller's list as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "io/strands.h"
#include "test_support.h"

using Strands = std::vector<std::vector<cv::Point3f>>;

namespace {

// Reads in binary mode so the size counts every byte written.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Strands, RoundTripAndLayout) {
    vantor_test::TempDir dir;
    const std::vector<Strands> cases = {
        {{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}}},
        {},
        {{}, {{1, 1, 1}}},
    };
    // The sizes fit a 4-byte strand count, then per strand a 4-byte point count and 12 bytes per
    // point: case 0 is 4 + (4 + 2·12) + (4 + 12) = 48, and case 2 is 4 + 4 for the empty strand +
    // 4 + 12 = 24.
    const std::vector<size_t> sizes = {48, 4, 4 + 4 + 16};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = dir.file("hair" + std::to_string(i) + ".bin");
        tesmo::saveStrands(path, &cases[i]);
        EXPECT_EQ(readBytes(path).size(), sizes[i]) << "case " << i;
        // Pre-filled with a point so the comparison proves loading replaces the list instead of
        // appending to it.
        Strands read = {{{9, 9, 9}}};
        tesmo::loadStrands(path, &read);
        EXPECT_EQ(read, cases[i]) << "case " << i;
    }
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { tesmo::saveStrands(dir.file("x.bin"), nullptr); }, "strands != 0"));
}

TEST(Strands, BadFilesLeaveTheListUnchanged) {
    vantor_test::TempDir dir;
    const Strands original = {{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}}};
    const std::string path = dir.file("hair.bin");
    tesmo::saveStrands(path, &original);
    const std::string bytes = readBytes(path);

    Strands kept = {{{5, 5, 5}}};
    const std::string log = vantor_test::captureStderr([&] { tesmo::loadStrands(dir.file("absent.bin"), &kept); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Can't load haicut from " + dir.file("absent.bin")));
    EXPECT_EQ(kept, (Strands{{{5, 5, 5}}}));

    std::string hugeCount = bytes;
    // Raises a byte of the leading count so the file claims more strands than it holds.
    hugeCount[3] = '\x7f';
    // Dropping one byte cuts the last float; keeping two bytes cuts the strand count itself.
    for (const std::string& damaged : {bytes.substr(0, 47), bytes.substr(0, 2), hugeCount}) {
        const std::string cut = dir.file("cut.bin");
        std::ofstream(cut, std::ios::binary) << damaged;
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { tesmo::loadStrands(cut, &kept); }, "strand file ends early"))
            << damaged.size();
        EXPECT_EQ(kept, (Strands{{{5, 5, 5}}}));
    }
}

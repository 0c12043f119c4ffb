/*
 * Checks the gzip helpers in the vantor namespace by round trips and by refusals. gzipDeflate
 * builds one gzip member, and gzipInflate must hand back exactly the bytes that went in.
 * Truncated, corrupted, zlib-wrapped or non-gzip input must be refused with the output emptied.
 * Exact caps on input and output size are exercised through the detail functions, and the last
 * test runs in a child process with a capped address space.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "utils/gzip.h"

using vantor::gzipDeflate;
using vantor::gzipInflate;

namespace {

// Takes the low byte of each mt19937 draw, so a given seed always yields the same bytes and a
// failing case repeats; such noise barely compresses.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// EXPECT_TRUE rather than ASSERT_TRUE, since gtest's fatal assertions only return from void
// functions; on failure the test goes on with whatever out holds.
std::string deflated(const std::string& in) {
    std::string out;
    EXPECT_TRUE(gzipDeflate(in, out));
    return out;
}

}  // namespace

TEST(Gzip, EmptyInputsGiveEmptyOutputsAndAComplete20ByteMember) {
    const std::string member = deflated("");
    // Twenty bytes is a 10-byte gzip header, a 2-byte empty final deflate block and the 8-byte
    // trailer of CRC-32 and length; 0x1f 0x8b is the gzip magic.
    ASSERT_EQ(member.size(), 20u);
    EXPECT_EQ(static_cast<unsigned char>(member[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(member[1]), 0x8b);
    // Starting from "stale" shows that success replaces the output rather than appending; an empty
    // input, with not even a header, also succeeds.
    std::string out = "stale";
    EXPECT_TRUE(gzipInflate(member, out));
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_TRUE(gzipInflate("", out));
    EXPECT_EQ(out, "");
}

TEST(Gzip, RoundTripsGiveTheBufferBack) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of some model file\n";
    // Sizes come in pairs one byte apart (64 and 65, 256 KiB and one more), so an off-by-one at
    // either size would separate them; 16 MiB of zeros shrinks to a small member and tests a large
    // expansion.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one byte", "x"},
        {"64 bytes", randomBytes(64, 1)},
        {"65 bytes", randomBytes(65, 2)},
        {"zero bytes", std::string(1000, '\0')},
        {"text", text},
        {"random 256 KiB", randomBytes(256 << 10, 5)},
        {"random 256 KiB + 1", randomBytes((256 << 10) + 1, 6)},
        {"random 3 MiB", randomBytes(3 << 20, 3)},
        {"zeros 16 MiB", std::string(16 << 20, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string member = deflated(c.second);
        std::string back;
        ASSERT_TRUE(gzipInflate(member, back));
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing megabytes of both
        // buffers.
        EXPECT_TRUE(back == c.second);
    }
}

TEST(Gzip, TruncatedCorruptAndZlibWrappedStreamsAreRefused) {
    const std::string plain = randomBytes(5000, 4);
    const std::string member = deflated(plain);
    std::string corrupt = member;
    // Flipping a middle byte damages the deflate data; member.size() - 6 falls in the CRC-32,
    // which fills the four bytes before the final four-byte length.
    corrupt[member.size() / 2] ^= 0x5a;
    std::string badCrc = member;
    badCrc[member.size() - 6] ^= 0x01;

    std::vector<unsigned char> zlibWrapped(compressBound(plain.size()));
    uLongf zlibSize = zlibWrapped.size();
    // compress writes the zlib format, with its own two-byte header and Adler-32 trailer, and
    // shrinks zlibSize to the bytes written; gzipInflate must not take it for gzip.
    ASSERT_EQ(compress(zlibWrapped.data(), &zlibSize, reinterpret_cast<const Bytef*>(plain.data()), plain.size()), Z_OK);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cut trailer", member.substr(0, member.size() - 3)},
        {"cut in the middle", member.substr(0, member.size() / 2)},
        {"flipped data byte", corrupt},
        {"wrong checksum", badCrc},
        {"zlib wrapper", std::string(reinterpret_cast<char*>(zlibWrapped.data()), zlibSize)},
        {"one byte", "\x1f"},
        {"not compressed", "plain text, not gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string out = "stale";
        EXPECT_FALSE(gzipInflate(c.second, out));
        // A refused stream leaves the output empty, never a partial result.
        EXPECT_EQ(out, "");
    }
}

TEST(Gzip, BytesAfterTheMemberAreIgnored) {
    std::string out;
    // Only the first member is decoded; bytes after its trailer neither fail the call nor reach
    // the output.
    EXPECT_TRUE(gzipInflate(deflated("payload") + "trailing garbage", out));
    EXPECT_EQ(out, "payload");
}

TEST(Gzip, SizesBeyondTheLimitsAreRefusedNotWrapped) {
    const std::string plain(1000, 'a');
    const std::string member = deflated(plain);
    std::string out;
    // The two numbers cap input and output bytes, and each cap is exact: the member's own size and
    // the plain size pass, while one byte less on either side fails.
    EXPECT_TRUE(vantor::detail::gzipInflateLimited(member, out, member.size(), plain.size()));
    EXPECT_EQ(out, plain);
    out = "stale";
    EXPECT_FALSE(vantor::detail::gzipInflateLimited(member, out, member.size(), plain.size() - 1));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(vantor::detail::gzipInflateLimited(member, out, member.size() - 1, plain.size()));
    // The caller's output limit.
    EXPECT_FALSE(vantor::gzipInflate(member, out, plain.size() - 1));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(vantor::gzipInflate(member, out, plain.size()));
    EXPECT_EQ(out, plain);

    // Deflating an input one byte over its cap keeps the output as it was, unlike inflating, and
    // logs an error line; with the cap at the input size the result matches gzipDeflate's member
    // byte for byte.
    out = "kept";
    const std::string log = vantor_test::captureStderr(
        [&] { EXPECT_FALSE(vantor::detail::gzipDeflateLimited(plain, out, plain.size() - 1)); });
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "ZLIB deflate error"));
    EXPECT_TRUE(vantor::detail::gzipDeflateLimited(plain, out, plain.size()));
    EXPECT_EQ(out, member);
}

// The output's room is taken once: with the address space capped at the output and
// the input plus a little, 48 MiB still inflate (a buffer grown to the output and then
// copied needs twice that).
TEST(Gzip, InflatingTakesRoomForTheOutputOnce) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // so the address-space cap holds only there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t size = size_t(48) << 20;
    const std::string member = deflated(std::string(size, '\7'));
    const auto child = [&] {
        // Room for the 48 MiB output, the member and 12 MiB more; an inflate that grew a buffer to
        // the output and then copied it would need about 96 MiB and fail.
        vantor_test::limitAddressSpace(size + member.size() + (size_t(12) << 20));
        std::string out;
        const bool ok = gzipInflate(member, out);
        // _exit ends the child at once, with code 0 only when inflating succeeded and gave the
        // full run of '\7' bytes; EXPECT_EXIT checks that code.
        _exit(ok && out.size() == size && out.find_first_not_of('\7') == std::string::npos ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

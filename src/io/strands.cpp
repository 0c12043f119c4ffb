/*
 * Writes and reads hair strand files. saveStrands builds the bytes in a string stream, each count
 * before its data, and hands them to saveStreamToFile. loadStrands reads the whole file into
 * memory and walks it with a byte offset, checking each count against the bytes left before
 * allocating. It fills a local list that replaces the caller's only after every strand has been
 * read.
 */
#include "io/strands.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/check.h"
#include "io/model_file_utils.h"

namespace tesmo {

namespace {

const uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

void writeCount(std::stringstream& out, size_t count) {
    // Callers check the count against kMaxCount first, so the cast never truncates.
    const uint32_t value = static_cast<uint32_t>(count);
    out.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

void saveStrands(const std::string& path, const std::vector<std::vector<cv::Point3f>>* strands) {
    CHECK(strands != 0);
    CHECK_LE(strands->size(), kMaxCount) << "too many strands";
    std::stringstream out;
    writeCount(out, strands->size());
    for (const std::vector<cv::Point3f>& strand : *strands) {
        CHECK_LE(strand.size(), kMaxCount) << "too many points in a strand";
        writeCount(out, strand.size());
        // Points are written as the vector's raw memory, three floats each.
        if (!strand.empty())
            out.write(reinterpret_cast<const char*>(strand.data()),
                      static_cast<std::streamsize>(strand.size() * sizeof(cv::Point3f)));
    }
    saveStreamToFile(out, path, false);
}

void loadStrands(const std::string& path, std::vector<std::vector<cv::Point3f>>* strands) {
    CHECK_NOTNULL(strands);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        LOG(ERROR) << "Can't load haicut from " << path << "\n";
        return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t offset = 0;
    auto readCount = [&]() {
        // Written against the remaining size so the test cannot overflow; offset never passes the
        // size, since every advance is checked first.
        CHECK(sizeof(uint32_t) <= bytes.size() - offset) << "strand file ends early: " << path;
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        offset += sizeof(value);
        return static_cast<size_t>(value);
    };
    CHECK(bytes.size() >= sizeof(uint32_t)) << "strand file ends early: " << path;
    const size_t strandCount = readCount();
    // Every strand needs at least its count: a larger claim cannot be true.
    CHECK(strandCount <= (bytes.size() - offset) / sizeof(uint32_t)) << "strand file ends early: " << path;
    // Example: a 20-byte file has 16 bytes after the strand count, so at most 4 strands pass the
    // check above.
    std::vector<std::vector<cv::Point3f>> result(strandCount);
    for (std::vector<cv::Point3f>& strand : result) {
        const size_t pointCount = readCount();
        // Example: 12 bytes left allow at most one point.
        CHECK(pointCount <= (bytes.size() - offset) / sizeof(cv::Point3f)) << "strand file ends early: " << path;
        strand.resize(pointCount);
        if (pointCount > 0) std::memcpy(strand.data(), bytes.data() + offset, pointCount * sizeof(cv::Point3f));
        offset += pointCount * sizeof(cv::Point3f);
    }
    // Bytes after the last strand are not read and are ignored.
    strands->swap(result);
}

}  // namespace tesmo

#include "resources/file_bytes.h"

#include <fstream>
#include <iterator>

#include "core/check.h"

namespace vantor {
namespace detail {

bool readRemainingBytes(std::istream& in, std::string& out) {
    try {
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return !in.bad();
}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    CHECK(in.is_open()) << "Could not open file for reading, file: " << path;
    std::string bytes;
    CHECK(readRemainingBytes(in, bytes)) << "Could not read file: " << path;
    return bytes;
}

void writeFileBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    CHECK(out.is_open()) << "Could not open file for writing, file: " << path;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    CHECK(!out.fail()) << "Could not write file: " << path;
}

}  // namespace detail
}  // namespace vantor

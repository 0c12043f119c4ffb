/*
 * Reads whole files into strings, turning open and read failures into failed checks.
 */
#include "resources/file_bytes.h"

#include <fstream>
#include <iterator>

#include "core/check.h"

namespace vantor {
namespace detail {

bool readRemainingBytes(std::istream& in, std::string& out) {
    try {
        // Reads byte by byte until end of stream. A throwing stream buffer surfaces as
        // std::ios_base::failure.
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    // Catches read errors that set badbit instead of throwing.
    return !in.bad();
}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    CHECK(in.is_open()) << "Could not open file for reading, file: " << path;
    std::string bytes;
    CHECK(readRemainingBytes(in, bytes)) << "Could not read file: " << path;
    return bytes;
}

}  // namespace detail
}  // namespace vantor

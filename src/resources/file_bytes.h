// Whole-file reading and writing for the resource module, with every failure
// reported as a failed check that names the path.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace vantor {
namespace detail {

// Appends what remains of the stream to `out`; false when the read itself failed
// (a directory, an I/O error), which the file buffer signals by throwing rather
// than by a stream flag.
bool readRemainingBytes(std::istream& in, std::string& out);

// The file's bytes. A file that cannot be opened fails with "Could not open file for
// reading, file: " and the path; one that cannot be read (a directory, an I/O error)
// with "Could not read file: " and the path.
std::string readFileBytes(const std::string& path);

// Replaces the file's content by `size` bytes at `data`. A file that cannot be opened
// fails with "Could not open file for writing, file: " and the path; an incomplete
// write with "Could not write file: " and the path.
void writeFileBytes(const std::string& path, const void* data, size_t size);

}  // namespace detail
}  // namespace vantor

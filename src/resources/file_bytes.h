// Whole-file reading for the resource module, with every failure reported as a failed
// check that names the path. (Files are written by writeFileAtomically, utils/output_file.h.)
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

}  // namespace detail
}  // namespace vantor

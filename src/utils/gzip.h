// Whole-buffer gzip (RFC 1952) compression and decompression with zlib.
//
// Buffers are std::string used as byte arrays and may hold zero bytes. The compressed
// form is one gzip member with zlib's default header (no name, comment or time),
// default level, deflate method, 32 KiB window, memory level 8, default strategy.
#pragma once

#include <cstddef>
#include <string>

namespace vantor {

// Decompresses one gzip member; bytes after it are ignored. Only the gzip wrapper is
// accepted (zlib-wrapped and raw deflate data fail). An empty input gives an empty
// output. On failure (corrupt or truncated data, or an input or output of 4 GiB or
// more, which zlib's 32-bit counts cannot describe) returns false with `out` empty.
// Logs nothing.
// Memory: an output above 256 KiB is inflated twice, first only to learn its size,
// then into one buffer of exactly that size that becomes `out`; so the peak is the
// input plus the output (what `out` held before is released first), and data that
// would exceed a limit is refused before anything is allocated for it.
bool gzipInflate(const std::string& in, std::string& out);
// The same, failing as well when the output would exceed `maxOutput` bytes (a limit
// of 4 GiB or more means 4 GiB); nothing beyond the limit is ever allocated.
bool gzipInflate(const std::string& in, std::string& out, size_t maxOutput);
// Compresses `in` into one gzip member. Inputs of 1 GiB or more are refused. On
// failure logs an ERROR line and returns false, leaving `out` as it was.
bool gzipDeflate(const std::string& in, std::string& out);

namespace detail {
// The two functions above with their size limits as arguments, so that the refusal
// paths can be exercised without gigabyte buffers.
bool gzipInflateLimited(const std::string& in, std::string& out, size_t maxInput, size_t maxOutput);
bool gzipDeflateLimited(const std::string& in, std::string& out, size_t maxInput);
}  // namespace detail

}  // namespace vantor

#include "utils/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "core/check.h"

namespace vantor {
namespace {

// 15 window bits plus 16 for the gzip wrapper instead of zlib's.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;
// Below 4 GiB: zlib counts input and output in 32-bit unsigned integers.
constexpr size_t kMaxInflateSize = UINT_MAX;
// The deflate buffer is twice the input, counted in a signed 32-bit int.
constexpr size_t kMaxDeflateInput = (size_t(1) << 30) - 1;
// Output space of the first pass: an output that fits is kept from it, a larger one
// is only counted there.
constexpr size_t kFirstPassBytes = size_t(256) << 10;

// Inflates the member at the start of `in` into `room` bytes at `target`, over and
// over: each time the room is full the next bytes overwrite it from its start. Stops
// at the member's end, at an error, or once more than `maxOutput` bytes came out.
// Returns true when the member ended cleanly within `maxOutput` bytes; `produced`
// is the count of bytes inflated either way.
bool inflateMember(const std::string& in, char* target, size_t room, size_t maxOutput, size_t& produced) {
    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    produced = 0;
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return false;
    int status = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(target);
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_SYNC_FLUSH);
        produced = stream.total_out;
    } while (status == Z_OK && produced <= maxOutput);
    const int endStatus = inflateEnd(&stream);
    return status == Z_STREAM_END && endStatus == Z_OK && produced <= maxOutput;
}

}  // namespace

namespace detail {

bool gzipInflateLimited(const std::string& in, std::string& out, size_t maxInput, size_t maxOutput) {
    // note: swapped out rather than cleared, so that a large earlier content is
    // released before the new one is made.
    std::string().swap(out);
    if (in.empty()) return true;
    if (in.size() > maxInput) return false;
    maxOutput = std::min(maxOutput, kMaxInflateSize);

    // First pass: the output's size, and the output itself when it is small.
    std::string buffer(std::min(kFirstPassBytes, maxOutput + 1), '\0');
    size_t size = 0;
    if (!inflateMember(in, &buffer[0], buffer.size(), maxOutput, size)) return false;
    if (size > buffer.size()) {
        // Second pass straight into a buffer of the exact size: the output is never
        // grown by copying nor copied once complete, so the peak is the output itself.
        std::string().swap(buffer);
        buffer.assign(size, '\0');
        size_t again = 0;
        if (!inflateMember(in, &buffer[0], size, size, again) || again != size) return false;
    }
    buffer.resize(size);
    out.swap(buffer);
    return true;
}

bool gzipDeflateLimited(const std::string& in, std::string& out, size_t maxInput) {
    if (in.size() > maxInput) {
        LOG(ERROR) << "ZLIB deflate error: input of " << in.size() << " bytes is too large";
        return false;
    }
    std::vector<char> buffer(in.size() <= 64 ? 128 : 2 * in.size());

    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int initStatus =
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (initStatus != Z_OK) {
        LOG(ERROR) << "ZLIB deflateInit error: " << initStatus;
        return false;
    }
    const int status = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        LOG(ERROR) << "ZLIB deflate error: " << status;
        return false;
    }
    out.assign(buffer.data(), stream.total_out);
    return true;
}

}  // namespace detail

bool gzipInflate(const std::string& in, std::string& out) {
    return detail::gzipInflateLimited(in, out, kMaxInflateSize, kMaxInflateSize);
}

bool gzipInflate(const std::string& in, std::string& out, size_t maxOutput) {
    return detail::gzipInflateLimited(in, out, kMaxInflateSize, std::min(maxOutput, kMaxInflateSize));
}

bool gzipDeflate(const std::string& in, std::string& out) { return detail::gzipDeflateLimited(in, out, kMaxDeflateInput); }

}  // namespace vantor

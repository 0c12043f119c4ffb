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

}  // namespace

namespace detail {

bool gzipInflateLimited(const std::string& in, std::string& out, size_t maxInput, size_t maxOutput) {
    out.clear();
    if (in.empty()) return true;
    if (in.size() > maxInput) return false;

    std::vector<char> buffer(in.size());
    const size_t step = std::max<size_t>(in.size() / 2, 1);

    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return false;

    int status = Z_OK;
    bool tooLarge = false;
    do {
        if (stream.total_out >= buffer.size()) {
            // One byte beyond the limit tells an output of exactly the limit from a
            // larger one.
            if (buffer.size() > maxOutput) {
                tooLarge = true;
                break;
            }
            // note: grows geometrically once the buffer exceeds the step, so that highly
            // compressed data is not copied thousands of times.
            buffer.resize(std::min(buffer.size() + std::max(step, buffer.size()), maxOutput + 1));
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size() - stream.total_out, UINT_MAX));
        status = inflate(&stream, Z_SYNC_FLUSH);
    } while (status == Z_OK);

    const size_t produced = stream.total_out;
    const int endStatus = inflateEnd(&stream);
    if (tooLarge || produced > maxOutput || status != Z_STREAM_END || endStatus != Z_OK) return false;
    out.assign(buffer.data(), produced);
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

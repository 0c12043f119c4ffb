/*
 * Measures how many bytes remain in a stream before anything is read. A seekable stream is
 * measured by seeking to its end and back. Any other stream is copied whole into an in-memory
 * stream. read then refuses any request larger than the remaining count.
 */
#include "cnn/byte_source.h"

#include <iterator>

namespace vantor {
namespace cnn_detail {

ByteSource::ByteSource(std::istream& in) : in_(&in) {
    const std::istream::pos_type start = in.tellg();
    // If tellg reports -1, the stream cannot be measured in place and the fallback copy is taken.
    if (start != std::istream::pos_type(-1)) {
        in.seekg(0, std::ios::end);
        const std::istream::pos_type end = in.tellg();
        in.seekg(start);
        if (end != std::istream::pos_type(-1) && in && end >= start) {
            left_ = static_cast<uint64_t>(end - start);
            return;
        }
    }
    // Not seekable: hold the rest in memory so that its length is known.
    in.clear();
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    left_ = rest.size();
    copy_ = std::make_unique<std::istringstream>(std::move(rest));
    // Reads are redirected to the copy, which copy_ owns and keeps alive as long as this object.
    in_ = copy_.get();
}

bool ByteSource::read(void* dst, uint64_t n) {
    if (n > left_) return false;
    if (n == 0) return true;
    in_->read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    const uint64_t got = static_cast<uint64_t>(in_->gcount());
    // Counts only the bytes actually read, so after a short read left_ still matches what remains.
    left_ -= got;
    return got == n;
}

}  // namespace cnn_detail
}  // namespace vantor

// Bounded reading from a stream whose remaining length is known before anything is
// read, so that counts taken from a file can be checked against the bytes present.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

namespace vantor {
namespace cnn_detail {

class ByteSource {
public:
    // A seekable stream is measured in place; any other is read to its end first.
    explicit ByteSource(std::istream& in);

    uint64_t left() const { return left_; }
    // Reads exactly n bytes; the caller has checked n <= left(). False on a read error.
    bool read(void* dst, uint64_t n);

private:
    std::istream* in_;
    std::unique_ptr<std::istringstream> copy_;
    uint64_t left_ = 0;
};

}  // namespace cnn_detail
}  // namespace vantor

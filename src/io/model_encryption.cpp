#include "core/check.h"
#include "io/io_detail.h"

namespace tesmo {
namespace detail {

// The symmetric encryption lives in the resources module, which this module does
// not link yet: encrypted model files are refused until it does.
std::vector<unsigned char> encryptBytes(const std::vector<unsigned char>&) {
    LOG(FATAL) << "Encrypted model files are not supported by this build";
    return {};
}

std::vector<unsigned char> decryptBytes(const std::vector<unsigned char>&) {
    LOG(FATAL) << "Encrypted model files are not supported by this build";
    return {};
}

}  // namespace detail
}  // namespace tesmo

// The runner frame and the helpers the runners share.
#include "cnn/runner_frame.h"

#include <cmath>
#include <cstring>

#include "cnn/layers.h"
#include "compute/tensor_kernels.h"
#include "core/check.h"
#include "resources/resource_manager.h"

namespace vantor {
namespace cnn_detail {

namespace {
constexpr float kByteScale = 0.0078431377f;  // 2/255 in single precision
}

RunnerFrame::RunnerFrame(const std::string& resource, const char* debugFolder, bool logTime, uint64_t layerCount,
                         const network_plan& plan) {
    // Timing starts before the fetch, so the logged time covers fetching, reading and checking the
    // network.
    const int64_t start = cv::getTickCount();
    // A missing network is the kit's fault, told by its name, not a failed check.
    networkResource = getPresentResource(resource);
    if (debugFolder) reference.open(std::string(debugFolder) + "/netin.bin", std::ios::binary);
    // Null when there is no debug folder or netin.bin did not open; read_net then reads without a
    // reference.
    std::istream* ref = reference.is_open() ? &reference : nullptr;
    // The destructor does not run when a constructor throws, so the network read so far is cleared
    // here before the failure propagates.
    try {
        read_net(networkResource->getStream(), net, ref, 1, resource);
        // The count is checked before the cost check, because the plan's layer indices are written
        // for the runner's count.
        CHECK_EQ(net.size, layerCount) << "Network " << resource << " does not have the runner's layer count";
        check_network_cost(net.data, net.size, resource, plan);
    } catch (...) {
        net.clear();
        throw;
    }
    if (ref) l0 = net.data;
    if (logTime)
        LOG(INFO) << "loading neural network time: "
                  << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

RunnerFrame::~RunnerFrame() {
    // note: l0 would dangle once the layers are gone
    if (l0 && l0 >= net.data && l0 < net.data + net.size) l0 = nullptr;
    net.clear();
}

void prepare_input(const cv::Mat& image, fvec<float>& in) { prepare_input(image, cv::Mat(), in); }

void prepare_input(const cv::Mat& image, const cv::Mat& extraPlane, fvec<float>& in) {
    CHECK(image.type() == CV_8UC3 && image.isContinuous()) << "Network input must be a continuous 8-bit colour image";
    const uint64_t n = image.total();
    const bool extra = !extraPlane.empty();
    if (extra)
        CHECK(extraPlane.type() == CV_8UC1 && extraPlane.isContinuous() && extraPlane.size() == image.size())
            << "Network mask must be a continuous 8-bit image of the input's size";
    in.resize_for_overwrite((extra ? 4 : 3) * n);
    const uint8_t* p = image.ptr<uint8_t>();
    float* r = in.data;
    float* g = r + n;
    float* b = g + n;
    // OpenCV's interleaved bytes are blue, green, red, so byte 3i + 2 goes to the first plane. For
    // example, bytes 0, 128 and 255 give -1, about 0.0039 and about 1.
    for (uint64_t i = 0; i < n; ++i) {
        b[i] = p[3 * i] * kByteScale - 1;
        g[i] = p[3 * i + 1] * kByteScale - 1;
        r[i] = p[3 * i + 2] * kByteScale - 1;
    }
    if (extra) {
        const uint8_t* m = extraPlane.ptr<uint8_t>();
        float* e = b + n;
        for (uint64_t i = 0; i < n; ++i) e[i] = m[i] * kByteScale - 1;
    }
}

uint8_t texture_byte(float v) {
    // For example, -1, 0 and 1 scale to 0, 127.49999 and 254.99998, which give the bytes 0, 127
    // and 255.
    const float scaled = (v + 1) * 127.49999f;
    return static_cast<uint8_t>(static_cast<long>(std::nearbyint(scaled)) & 0xff);
}

void planes_to_texture(const float* planes, int rows, int cols, cv::Mat& out) {
    // Computed in 64 bits so that rows x cols cannot overflow int.
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    cv::Mat texture(rows, cols, CV_8UC3);
    uint8_t* t = texture.ptr<uint8_t>();
    // Plane 2 becomes each pixel's first (blue) byte, which reverses prepare_input's order.
    for (uint64_t i = 0; i < n; ++i) {
        t[3 * i] = texture_byte(planes[2 * n + i]);
        t[3 * i + 1] = texture_byte(planes[n + i]);
        t[3 * i + 2] = texture_byte(planes[i]);
    }
    out = texture;
}

void copy_with_room(const fvec<float>& src, fvec<float>& dst, uint64_t room) {
    // For example, 5 values with room 8 reserve 8, copy 5 and zero 3. A room below the size
    // reserves just the size and zeros nothing.
    const uint64_t total = std::max(room, src.size);
    dst.reserve_for_overwrite(total);
    if (src.size) std::memcpy(dst.data, src.data, src.size * sizeof(float));
    if (total > src.size) std::memset(dst.data + src.size, 0, (total - src.size) * sizeof(float));
    // The size stays src's, and the zeros lie past it in the reserved storage.
    dst.size = src.size;
}

// The call with null buffers and no values is made only for its result.
bool blocked_kernels() { return reorder_input(nullptr, nullptr, 0, 0) != 0; }

}  // namespace cnn_detail
}  // namespace vantor

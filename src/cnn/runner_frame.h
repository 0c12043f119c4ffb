// What every network runner of the engine shares: reading the network anew through
// the resource system, the optional debug reference, the loading-time line, the input
// conversion and the clean-up on every way out. Internal to the runners.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "cnn/fvec.h"
#include "cnn/network.h"
#include "cnn/network_cost.h"
#include "resources/resource.h"

namespace vantor {
namespace cnn_detail {

// One runner call's network. The constructor fetches `resource` from the installed
// ResourceManager (getPresentResource: a missing one throws vantor::Failure "resource
// '<name>' is missing", logging nothing), opens "<debugFolder>/netin.bin" as the reference when debugFolder is not
// null and the file opens, reads the network with quantised records, and logs
// "loading neural network time: <s>s" when logTime is set. A network without exactly
// `layerCount` records fails a check: every schedule indexes its layers by number.
// Then check_network_cost checks the network against `plan` (the runner's input size
// and wiring) before anything runs. The destructor releases the network, the
// reference and the resource.
class RunnerFrame {
public:
    RunnerFrame(const std::string& resource, const char* debugFolder, bool logTime, uint64_t layerCount,
                const network_plan& plan);
    ~RunnerFrame();
    RunnerFrame(const RunnerFrame&) = delete;
    RunnerFrame& operator=(const RunnerFrame&) = delete;

    const net_layer* layers() const { return net.data; }

private:
    fvec<net_layer> net;
    std::unique_ptr<Resource> networkResource;
    std::ifstream reference;
};

// Planes red, green, blue (then `extra` planes from further 8-bit one-channel images
// of the same size) of a continuous 8-bit image, each byte v as v*(2/255) - 1 in
// single precision.
void prepare_input(const cv::Mat& image, fvec<float>& in);
void prepare_input(const cv::Mat& image, const cv::Mat& extraPlane, fvec<float>& in);

// The byte of a tanh-activated value: (v + 1)*127.49999 rounded to nearest, ties to
// even, low 8 bits kept.
uint8_t texture_byte(float v);

// Three planes of n values as an 8-bit blue, green, red image: bytes of planes 2, 1, 0.
void planes_to_texture(const float* planes, int rows, int cols, cv::Mat& out);

// dst = src's values, with storage for at least `room` values and zeros from
// src.size up to room.
void copy_with_room(const fvec<float>& src, fvec<float>& dst, uint64_t room);
inline void copy_tensor(const fvec<float>& src, fvec<float>& dst) { copy_with_room(src, dst, src.size); }

// Whether the blocked (AVX) tensor kernels are selected.
bool blocked_kernels();

// Steps of the head network shared by the head and the smile-removal runner: from
// the prepared 512 x 512 input through the full-resolution output pair (layers 57,
// 58, tanh) into H. eChannels: channels of the first block's kept output (12 head,
// 16 smile). x and tmp are the reserved work buffers.
// The head network's plan for a rows x cols image (512 x 512) and eChannels.
network_plan head_schedule_plan(int64_t rows, int64_t cols, int64_t eChannels);
void run_head_schedule(const net_layer* N, const fvec<float>& in, fvec<float>& x, fvec<float>& tmp,
                       fvec<float>& H, uint64_t eChannels);

// The head network's decoder (layers 34 to 51): for k = 34, 37, .., 49 merges the
// upsampled tmp with skip G[5], G[4], .., G[0] (each released after use) and runs
// block k, channel-blocked when the blocked kernels are selected. Result in tmp.
void run_head_decoder(const net_layer* N, fvec<float>& x, fvec<float>& tmp, fvec<float>& offsets, fvec<float>* G);

// Steps of the hair segmentation network (also the relighting network) up to the
// last decoder block: reserves x and tmp (failing "input.data" / "output.data" with
// "Unable to allocate memory" when they cannot be had), runs layers 0 to 41 and
// leaves the decoder's output in tmp.
// The hair network's plan (its layer 42 pair included) for a rows x cols image.
network_plan hair_schedule_plan(int64_t rows, int64_t cols);
void run_hair_schedule(const net_layer* N, const fvec<float>& in, fvec<float>& x, fvec<float>& tmp,
                       fvec<float>& offsets);

}  // namespace cnn_detail
}  // namespace vantor

// The check that a network read from a file fits the schedule that runs it and stays
// within what one pass may cost (core/network_limits.h), made once before the network
// runs for the first time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cnn/network.h"

namespace vantor {

// What a runner knows of its network before running it: the extents of the tensors it
// hands to layers from outside the network (its prepared image, a pooled or bordered
// copy), and which layers read which layer's output as they are. Every index is below
// the network's layer count.
struct network_plan {
    struct input {
        uint64_t layer;
        int64_t channels, rows, cols;
    };
    struct link {
        uint64_t layer, from;
        int64_t border;  // added to the rows and the columns (2: a one-pixel border)
    };
    std::vector<input> inputs;
    // First layers of blocks (offset convolution, deformable convolution, convolution on
    // the deformable one's output) and of pairs (offset and deformable convolution).
    std::vector<uint64_t> blocks, pairs;
    std::vector<link> links;

    network_plan& reads(uint64_t layer, int64_t channels, int64_t rows, int64_t cols) {
        inputs.push_back({layer, channels, rows, cols});
        return *this;
    }
    // Layer `layer` reads layer `from`'s output (a dense layer reads it flattened).
    network_plan& after(uint64_t layer, uint64_t from, int64_t border = 0) {
        links.push_back({layer, from, border});
        return *this;
    }
    // Blocks first, first + 3, .. up to last.
    network_plan& block_run(uint64_t first, uint64_t last) {
        for (uint64_t b = first; b <= last; b += 3) blocks.push_back(b);
        return *this;
    }
};

// Values of all layer outputs and elementary operations of one pass.
struct network_cost {
    int64_t values = 0;
    int64_t operations = 0;
};

// Works out, in 64-bit arithmetic that cannot overflow, every layer's input and output
// from its record and checks it before anything runs:
//   - a convolution (depthwise ones included) has a kernel and stride of at least 1, a
//     padding below its kernel, a kernel within its padded input and no output larger
//     than its input gives (the engine's convolutions never upscale); a grouped one
//     has channel counts that divide by its groups;
//   - every input and output of a layer holds at most kMaxLayerOutputValues values;
//     the layers' outputs together at most kMaxNetworkValues and the pass at most
//     kMaxNetworkOperations multiply-adds (a deformable layer adds 4 for every tap of
//     every input channel at every output pixel, its bilinear samples);
//   - each layer the plan names reads exactly what the plan hands it: the runner's
//     tensors, the output of the layer before (the flattened output for a dense layer),
//     and inside a block or pair the offset convolution's input, its offsets (2 x the
//     deformable layer's taps x its offset groups planes of its output's extents) and
//     the deformable convolution's output.
// The first failure throws, naming `name` and the layer's index. Returns the network's
// cost. A plan without entries checks the records and the bounds only.
network_cost check_network_cost(const net_layer* layers, uint64_t count, const std::string& name,
                                const network_plan& plan);

}  // namespace vantor

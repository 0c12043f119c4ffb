// The check that a network read from a file fits the schedule that runs it and stays
// within what one pass may cost (core/network_limits.h), made once before the network
// runs for the first time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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
    // A part of an input the runner assembles: `channels` planes of layer `from`'s
    // output (kAll: all of them, kValid: its out_c_valid), `scale` times upsampled,
    // then bordered (2: a one-pixel border).
    static constexpr int64_t kAll = -1, kValid = -2;
    struct part {
        uint64_t from;
        int64_t channels = kAll;
        int64_t scale = 1, border = 0;
    };
    struct join {
        uint64_t layer;
        std::vector<part> parts;
        int64_t extra;  // planes the runner adds of its own (zeros, a scalar)
    };
    std::vector<input> inputs;
    // First layers of blocks (offset convolution, deformable convolution, convolution on
    // the deformable one's output) and of pairs (offset and deformable convolution).
    std::vector<uint64_t> blocks, pairs;
    std::vector<link> links;
    std::vector<join> joins;

    network_plan& reads(uint64_t layer, int64_t channels, int64_t rows, int64_t cols) {
        inputs.push_back({layer, channels, rows, cols});
        return *this;
    }
    // Layer `layer` reads layer `from`'s output (a dense layer reads it flattened).
    network_plan& after(uint64_t layer, uint64_t from, int64_t border = 0) {
        links.push_back({layer, from, border});
        return *this;
    }
    // Layer `layer` reads the parts one after another, then `extra` planes of its own
    // extents from the runner (a dense layer reads them all flattened: `extra` values).
    network_plan& joined(uint64_t layer, std::vector<part> parts, int64_t extra = 0) {
        joins.push_back({layer, std::move(parts), extra});
        return *this;
    }
    // A decoder of six blocks from `first`: block first + 3i reads the output of layer
    // first - 1 + 3i upsampled 2x, then the skip skips[i], both bordered by `border`.
    network_plan& decoder(uint64_t first, const std::vector<uint64_t>& skips, int64_t border) {
        for (uint64_t i = 0; i < skips.size(); ++i)
            joined(first + 3 * i, {{first - 1 + 3 * i, kAll, 2, border}, {skips[i], kAll, 1, border}});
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
//     the runner's joins (as many channels as the parts and extra planes give, each
//     part of the layer's extents and of no more channels than its layer gives),
//     and inside a block or pair the offset convolution's input, its offsets (2 x the
//     deformable layer's taps x its offset groups planes of its output's extents) and
//     the deformable convolution's output;
//   - no layer's operation needs more than kMaxLayerWorkBytes of working memory
//     (layer_working_bytes: the matrix product's packing and the like).
// The first failure throws, naming `name` and the layer's index. Returns the network's
// cost. A plan without entries checks the records and the bounds only.
network_cost check_network_cost(const net_layer* layers, uint64_t count, const std::string& name,
                                const network_plan& plan);

// What check_network_cost checks of one record without a plan, for read_net to check
// before it reads and packs the record's weights: the record's own checks above, its
// input and output within kMaxLayerOutputValues, its own operations within
// kMaxNetworkOperations, and its working memory within kMaxLayerWorkBytes, each in
// whichever role a plan gives it (an ordinary layer's operations, the least of an
// ordinary and a deformable layer's working memory). k_block must hold the block length the weights will be packed
// with. Fails as check_network_cost does, naming layer `index` of network `name` ("of
// the network file" when the name is empty).
void check_layer_record(const net_layer& layer, uint64_t index, const std::string& name);

}  // namespace vantor

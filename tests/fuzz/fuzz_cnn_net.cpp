// Fuzz target: network files of the own CNN engine, read as plain float files and as
// files with precision records, then run: the records one after another, each fed the
// output of the one before, the first an input of its own extents.
//
// How a record runs follows from its fields, as the runners' schedules would place
// it: a dense record (kernel_h -1) as the dense layer; a per-channel one (groups -1,
// or as many groups as channels) as the depthwise convolution; a record whose output
// channels are the offsets the next one reads (2 x its taps x its offset groups) as
// an offset convolution, with the next as the deformable convolution and, when a
// third record follows, that as the block's last convolution; any other as a
// convolution with the leaky rectifier.
//
// Every network read goes through the check the runners make before a first pass
// (check_network_cost, without a runner's plan: the records and the bounds), whatever
// its size; one that passes it but whose tensors or work exceed the caps below is not
// run, so that one input stays cheap.
#include <algorithm>
#include <sstream>
#include <string>

#include "fuzz_support.h"

#include "cnn/layers.h"
#include "cnn/network.h"
#include "cnn/network_cost.h"

namespace {

using vantor::fvec;
using vantor::net_layer;

constexpr double kMaxValues = 1 << 20;  // values of any one tensor
constexpr double kMaxWork = 1 << 25;    // multiply-adds of the whole run

double values(int64_t c, int64_t w, int64_t h) {
    return static_cast<double>(c) * static_cast<double>(w) * static_cast<double>(h);
}

bool denseRecord(const net_layer& L) { return L.kernel_h == -1; }
bool perChannelRecord(const net_layer& L) {
    return L.groups == -1 || (L.groups > 1 && L.groups == L.in_c && L.out_c == L.in_c);
}
// Whether L's output is the offsets that D reads.
bool offsetRecord(const net_layer& L, const net_layer& D) {
    return !denseRecord(L) && !denseRecord(D) && !perChannelRecord(D) &&
           static_cast<double>(L.out_c) == 2.0 * static_cast<double>(D.kernel_h) *
                                               static_cast<double>(D.kernel_w) * std::max(D.deform_groups, 1);
}

// Multiply-adds of a record, and false when one of its tensors is beyond the cap.
bool measure(const net_layer& L, double& work) {
    const double in = values(L.in_c, L.in_w, L.in_h), out = values(L.out_c, L.out_w, L.out_h);
    if (in > kMaxValues || out > kMaxValues) return false;
    const double taps = static_cast<double>(L.kernel_w) * static_cast<double>(L.kernel_h);
    if (denseRecord(L)) {
        work += in * L.out_c;
    } else if (perChannelRecord(L)) {
        work += values(L.in_c, L.out_w, L.out_h) * taps;
    } else {
        // note: a deformable tap samples four input values; the taps of every output
        // pixel are walked (a gather table built) even without channels
        work += 4 * values(std::max(L.out_c, 1), L.out_w, L.out_h) * taps *
                std::max(static_cast<double>(L.in_c) / std::max(L.groups, 1), 1.0);
    }
    return work <= kMaxWork;
}

void run(fvec<net_layer>& net) {
    double work = 0;
    for (uint64_t i = 0; i < net.size; ++i)
        if (!measure(net[i], work)) return;
    if (net.size == 0) return;
    fvec<float> x, y, offsets;
    const net_layer& first = net[0];
    x.resize(static_cast<uint64_t>(values(first.in_c, first.in_w, first.in_h)));
    for (uint64_t k = 0; k < x.size; ++k) x.data[k] = static_cast<float>(k % 7) * 0.25f - 0.5f;
    for (uint64_t i = 0; i < net.size; ++i) {
        net_layer* L = &net[i];
        if (denseRecord(*L)) {
            vantor::fully_connected(L, x, y);
        } else if (perChannelRecord(*L)) {
            vantor::depth_conv(L, x, y, 1, 0, 0.2f);
        } else if (i + 2 < net.size && offsetRecord(*L, L[1]) && !denseRecord(L[2]) && !perChannelRecord(L[2])) {
            vantor::head_pipeline_block(L, x, offsets, y, 0.2f);
            i += 2;
        } else if (i + 1 < net.size && offsetRecord(*L, L[1])) {
            vantor::conv_pair(L, x, offsets, y, 1);
            ++i;
        } else {
            vantor::conv(L, x, y, 0, true, 0.2f);
        }
        x.swap(y);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int quantised : {0, 1}) {
        vantor_fuzz::runReader([&] {
            std::istringstream in(bytes);
            fvec<net_layer> net;
            vantor::read_net(in, net, nullptr, quantised);
            vantor::check_network_cost(net.data, net.size, "fuzz input", vantor::network_plan());
            run(net);
        });
    }
    return 0;
}

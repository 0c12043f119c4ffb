#include "removal_networks.h"

#include <stdexcept>
#include <vector>

#include "core/filenames.h"
#include "designed_layers.h"

namespace kit {

using namespace designed;

namespace {

// Offset convolution, deformable convolution and 1 x 1 convolution at 512 whose
// output carries R+1, G+1, B+1, 1 in its first four of `outC` channels.
void colourBlock(std::vector<Layer>& net, int outC) {
    net.push_back(square(3, 18, 3, 512, 1, true));
    Layer sample = square(3, 8, 3, 512, 1, true, true);
    for (int c = 0; c < 3; ++c) {
        sample.w(c, c, 1, 1) = 1.0f;
        sample.bias[static_cast<size_t>(c)] = 1.0f;
    }
    sample.bias[3] = 1.0f;
    net.push_back(sample);
    Layer keep = square(8, outC, 1, 512, 1, false);
    for (int c = 0; c < 4; ++c) keep.w(c, c, 0, 0) = 1.0f;
    net.push_back(keep);
}

// The encoder below 128 and the decoder: plumbing from layer 16 to layer 51.
void plumbingMiddle(std::vector<Layer>& net) {
    for (int W = 128; W > 8; W /= 2) plumbingBlock(net, 8, W, 2, true);
    plumbingBlock(net, 8, 8, 2, true);
    plumbingBlock(net, 8, 6, 1, false);
    for (int W = 10; W <= 258; W = 2 * (W - 2) + 2) plumbingBlock(net, 16, W, 1, false);
}

// The sampled colours at 512: a deformable layer of `inC` inputs whose centre tap takes
// R+1, G+1, B+1 from channels first.. (out: the three, then 1).
Layer colourSample(int inC, int first) {
    Layer l = square(inC, 8, 3, 514, 1, false, true);
    for (int c = 0; c < 3; ++c) l.w(c, first + c, 1, 1) = 1.0f;
    l.bias[3] = 1.0f;
    return l;
}

// From (R+1, G+1, B+1, 1, ...) to b + 1 and the hinges leaky(b - knot) of each colour.
Layer hinges(const std::vector<double>& knots) {
    const int count = static_cast<int>(knots.size()) - 2;
    Layer l = square(8, 3 + 3 * count + 1, 1, 512, 1, false);
    for (int c = 0; c < 3; ++c) {
        l.w(c, c, 0, 0) = 1.0f;
        for (int m = 0; m < count; ++m) {
            const int out = 3 + c * count + m;
            l.w(out, c, 0, 0) = 1.0f;
            l.bias[static_cast<size_t>(out)] = static_cast<float>(-1.0 - knots[static_cast<size_t>(m + 1)]);
        }
    }
    l.bias.back() = 1.0f;
    return l;
}

// The last pair: no offsets, gain * inverse tanh of each colour.
void inverseTanhPair(std::vector<Layer>& net, const std::vector<double>& knots, double gain) {
    const int count = static_cast<int>(knots.size()) - 2, width = 3 + 3 * count + 1;
    net.push_back(square(width, 2, 1, 512, 1, false));
    Layer out = square(width, 3, 1, 512, 1, false, true);
    for (int c = 0; c < 3; ++c) inverseTanhOutput(out, c, c, 3 + c * count, knots, gain);
    net.push_back(out);
}

}  // namespace

std::string smileRemovalNetwork() {
    const std::vector<double> knots = inverseTanhKnots();
    std::vector<Layer> net;
    colourBlock(net, 16);  // 0-2: E, 16 channels
    plumbingBlock(net, 16, 512, 2, true);
    plumbingBlock(net, 8, 256, 2, true);
    plumbingBlock(net, 3, 256, 1, true);  // 9: the half-resolution branch
    plumbingBlock(net, 8, 256, 2, true);
    net.push_back(plumbing(square(16, 8, 1, 128, 1, false)));  // 15
    plumbingMiddle(net);
    // 52, 53: half-resolution output of 8 zero channels.
    net.push_back(square(8, 18, 3, 256, 1, true));
    Layer half = square(8, 8, 3, 256, 1, true, true);
    half.outValid = 8;
    net.push_back(half);
    // 54-56: input = decoder (8), half-resolution output (8), E (16), all bordered.
    net.push_back(square(32, 18, 3, 514, 1, false));
    net.push_back(colourSample(32, 16));
    net.push_back(hinges(knots));
    inverseTanhPair(net, knots, 1.0);  // 57, 58
    if (net.size() != 59) throw std::logic_error("the smile removal network must have 59 layers");
    return fileOf(net);
}

std::string featureRemovalNetwork() {
    const std::vector<double> knots = inverseTanhKnots();
    std::vector<Layer> net;
    plumbingBlock(net, 3, 256, 1, true);   // 0: G0, half-resolution input
    plumbingBlock(net, 8, 256, 2, true);   // 3: J
    colourBlock(net, 16);                  // 6: K, full resolution
    plumbingBlock(net, 16, 512, 2, true);  // 9
    plumbingBlock(net, 8, 256, 2, true);   // 12
    net.push_back(square(16, 8, 1, 128, 1, false));  // 15: nothing added to J
    plumbingMiddle(net);
    // 52, 53: the half-resolution prediction, zero (its upsampled copy adds nothing).
    net.push_back(square(8, 18, 3, 256, 1, true));
    Layer half = square(8, 3, 3, 256, 1, true, true);
    half.outValid = 3;
    net.push_back(half);
    net.push_back(square(11, 8, 3, 256, 1, true));  // 54
    // 55-57: input = layer 54 upsampled (8) and K (16), bordered.
    net.push_back(square(24, 18, 3, 514, 1, false));
    net.push_back(colourSample(24, 8));
    net.push_back(hinges(knots));
    // 58, 59: the runner adds a tenth of this output before its tanh.
    inverseTanhPair(net, knots, 10.0);
    if (net.size() != 60) throw std::logic_error("the removal network must have 60 layers");
    return fileOf(net);
}

void writeRemovalNetworks(KitWriter& writer) {
    const std::string folder = filenames::deepLearingResourcesFolder;
    writer.text(folder + "/smile_removal_net.bin", smileRemovalNetwork());
    const std::string removal = featureRemovalNetwork();
    writer.text(folder + "/glasses_removal_net.bin", removal);
    writer.text(folder + "/beard_removal_net.bin", removal);
}

}  // namespace kit

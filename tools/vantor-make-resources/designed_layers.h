// Building blocks of the kit's engine-format networks with designed weights: layer
// records (float32 weights, so designed values are stored exactly), plumbing blocks
// that carry a constant, and the piecewise-linear inverse tanh made of hinges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {
namespace designed {

// One layer record; weights (out, in, ky, kx), all zero when made. A dense layer has
// kh == -1 (kw 1) and weights (out, in * inW * inW).
struct Layer {
    int64_t kh = 3, kw = 3, stride = 1, padY = 1, padX = 1;
    int32_t outValid = 0, deformGroups = 1;
    int32_t inC = 1, outC = 1, inW = 1, outW = 1;
    std::vector<float> weights;
    std::vector<float> bias;

    float& w(int oc, int ic, int ky, int kx) {
        return weights[((static_cast<size_t>(oc) * inC + ic) * kh + ky) * kw + kx];
    }
    void append(std::string& s) const;
};

// A convolution of inC x W x W into outC channels, weights and biases zero. Zero
// padding makes it valid (a deformable 1 x 1 layer is never valid).
Layer layer(int inC, int outC, int kh, int kw, int W, int stride, int padY, int padX, bool deformable = false);
// Square kernel k; same: padding k / 2.
Layer square(int inC, int outC, int k, int W, int stride, bool same, bool deformable = false);
// A dense layer over inC x inW x inW inputs, weights and biases zero.
Layer dense(int inC, int outC, int inW);
// The layer with bias 1 on its first channel: what every block outside the designed
// paths carries.
Layer plumbing(Layer l);
// Offset convolution, deformable convolution (3 x 3) and a 1 x 1 convolution, all
// plumbing (8 channels out).
void plumbingBlock(std::vector<Layer>& net, int inC, int W, int stride, bool same);
// Adds the [1 2 1] x [1 2 1] / 16 taps from input `in` to output `out`, times `gain`.
void blurTaps(Layer& l, int out, int in, float gain);

std::string fileOf(const std::vector<Layer>& net);

// The inverse tanh, clamped to +-4 (tanh 4 gives byte 255 or 0).
double clampedAtanh(double v);
// Knots of the piecewise-linear inverse tanh: -1, the hinges, 1. Chosen so that
// tanh of the approximation comes back within a quarter of a byte level everywhere.
std::vector<double> inverseTanhKnots();
// The piecewise-linear inverse tanh through the knots.
double designedAtanh(const std::vector<double>& knots, double v);

// Sets output `out` of a 1 x 1 layer to gain * designedAtanh(b), from input channel
// bPlusOne holding b + 1 and the channels firstHinge.. holding leaky(b - knot) for
// the inner knots (leaky slope 0.2; relu(z) = 1.25 leaky(z) - 0.25 z).
void inverseTanhOutput(Layer& l, int out, int bPlusOne, int firstHinge, const std::vector<double>& knots,
                       double gain);

}  // namespace designed
}  // namespace kit

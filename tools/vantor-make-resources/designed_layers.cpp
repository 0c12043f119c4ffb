/*
 * Builds networks with hand-set weights as a flat file of layer records. The constructors make
 * zero-filled layers and work out each output width from the input width, stride and padding.
 * Callers then set weights through Layer::w, blurTaps or inverseTanhOutput, and fileOf writes the
 * list out in order. The inverse tanh is a piecewise-linear curve: inverseTanhKnots picks its
 * knots by checking designedAtanh against tanh, and inverseTanhOutput turns those knots into a 1 x
 * 1 layer fed by hinge channels.
 */
#include "designed_layers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kit {
namespace designed {

namespace {

// Both ends of the inverse tanh and the segments next to them rest on this bound.
constexpr double kPreActivationLimit = 4.0;

void putI64(std::string& s, int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
void putI32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void putF32(std::string& s, float v) { s.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

void Layer::append(std::string& s) const {
    // A dense layer has one tap per input position (inW 7 gives 49 per input channel); a
    // convolution has kh * kw.
    const size_t taps = kh == -1 ? static_cast<size_t>(inW) * inW : static_cast<size_t>(kh) * kw;
    if (weights.size() != static_cast<size_t>(outC) * inC * taps || bias.size() != static_cast<size_t>(outC))
        throw std::logic_error("layer record with inconsistent weight or bias counts");
    for (int64_t v : {kh, kw, stride, stride, int64_t{0}, int64_t{0}, padX, padY}) putI64(s, v);
    // valid output channels, groups, deform groups, reserved, "no reference" flag
    for (int32_t v : {outValid ? outValid : outC, 1, deformGroups, 0, 1}) putI32(s, v);
    for (int32_t v : {inW, inW, inC, outC, outW, outW}) putI32(s, v);
    putI32(s, 0);  // float32 weights
    putF32(s, 0.0f);
    putF32(s, 0.0f);
    // Weights go out raw as host-order float32 in their stored (out, in, ky, kx) order, followed
    // by one bias per output channel.
    s.append(reinterpret_cast<const char*>(weights.data()), 4 * weights.size());
    for (float b : bias) putF32(s, b);
}

Layer layer(int inC, int outC, int kh, int kw, int W, int stride, int padY, int padX, bool deformable) {
    Layer l;
    l.kh = kh;
    l.kw = kw;
    l.stride = stride;
    l.padY = padY;
    l.padX = padX;
    l.inC = inC;
    l.outC = outC;
    l.inW = W;
    // A deformable 1 x 1 layer keeps the same-size output even with no padding. Example: W 32, k
    // 3, stride 2 gives 15 when valid ((32 - 3 + 1) / 2) and 16 otherwise ((32 - 1) / 2 + 1).
    const bool valid = padX == 0 && padY == 0 && (!deformable || kh * kw > 1);
    const int outH = valid ? (W - kh + 1) / stride : (W - 1) / stride + 1;
    l.outW = valid ? (W - kw + 1) / stride : (W - 1) / stride + 1;
    if (outH != l.outW) throw std::logic_error("designed layer with a non-square output");
    l.weights.assign(static_cast<size_t>(outC) * inC * kh * kw, 0.0f);
    l.bias.assign(static_cast<size_t>(outC), 0.0f);
    return l;
}

Layer square(int inC, int outC, int k, int W, int stride, bool same, bool deformable) {
    const int pad = same ? k / 2 : 0;
    return layer(inC, outC, k, k, W, stride, pad, pad, deformable);
}

Layer dense(int inC, int outC, int inW) {
    Layer l;
    l.kh = -1;
    l.kw = 1;
    l.stride = 1;
    l.padY = l.padX = 0;
    l.inC = inC;
    l.outC = outC;
    l.inW = inW;
    l.outW = 1;
    l.weights.assign(static_cast<size_t>(outC) * inC * inW * inW, 0.0f);
    l.bias.assign(static_cast<size_t>(outC), 0.0f);
    return l;
}

Layer plumbing(Layer l) {
    l.bias[0] = 1.0f;
    return l;
}

void blurTaps(Layer& l, int out, int in, float gain) {
    const float k[3] = {1.0f, 2.0f, 1.0f};
    // The taps sum to 16 / 16, so a flat input comes out times gain. Because += is used, calls on
    // one output add up. The layer needs at least 3 x 3 taps.
    for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) l.w(out, in, ky, kx) += gain * k[ky] * k[kx] / 16.0f;
}

void plumbingBlock(std::vector<Layer>& net, int inC, int W, int stride, bool same) {
    // The three layers go into net in this order, and only the last two carry the constant bias.
    // The 1 x 1 layer takes the deformable layer's output width.
    net.push_back(square(inC, 18, 3, W, stride, same));
    net.push_back(plumbing(square(inC, 8, 3, W, stride, same, true)));
    net.push_back(plumbing(square(8, 8, 1, net.back().outW, 1, false)));
}

std::string fileOf(const std::vector<Layer>& net) {
    std::string bytes;
    for (const Layer& l : net) l.append(bytes);
    return bytes;
}

double clampedAtanh(double v) {
    // atanh is infinite at +-1, so both ends return the limit directly.
    if (v <= -1.0) return -kPreActivationLimit;
    if (v >= 1.0) return kPreActivationLimit;
    return std::max(-kPreActivationLimit, std::min(kPreActivationLimit, std::atanh(v)));
}

// Starts from the ends and the clamp points, then adds the worst point (and its mirror)
// until every value comes back within a quarter level.
std::vector<double> inverseTanhKnots() {
    const double clamp = std::tanh(kPreActivationLimit);
    std::vector<double> knots = {-1.0, -clamp, 0.0, clamp, 1.0};
    // Each round adds at most two knots. The 8193 samples step through [-1, 1] by 1 / 4096, and
    // the error is scaled by 127.5 so that it counts byte levels of the 0..255 range.
    for (int round = 0; round < 64; ++round) {
        double worst = 0.0, where = 0.0;
        for (int k = 0; k <= 8192; ++k) {
            const double v = -1.0 + k / 4096.0;
            const double e = std::abs(std::tanh(designedAtanh(knots, v)) - v) * 127.5;
            if (e > worst) {
                worst = e;
                where = v;
            }
        }
        if (worst <= 0.25) return knots;
        knots.push_back(where);
        knots.push_back(-where);
        std::sort(knots.begin(), knots.end());
        knots.erase(std::unique(knots.begin(), knots.end()), knots.end());
    }
    throw std::logic_error("the inverse tanh does not converge");
}

double designedAtanh(const std::vector<double>& knots, double v) {
    // m stops at the first segment whose upper knot is at or above v, or at the last segment, so a
    // v beyond +-1 extends the end segments. Example with knots {-1, -tanh 4, 0, tanh 4, 1} and v
    // 0.5: m is 2, giving 4 * 0.5 / tanh 4 ≈ 2.0. Its tanh, 0.96, is about 59 levels off, so more
    // knots get added. Between -1 and -tanh 4 both ends clamp to -4, so that segment is flat.
    size_t m = 0;
    while (m + 2 < knots.size() && v > knots[m + 1]) ++m;
    const double y0 = clampedAtanh(knots[m]), y1 = clampedAtanh(knots[m + 1]);
    return y0 + (y1 - y0) * (v - knots[m]) / (knots[m + 1] - knots[m]);
}

void inverseTanhOutput(Layer& l, int out, int bPlusOne, int firstHinge, const std::vector<double>& knots,
                       double gain) {
    // y(b) = y(k0) + s0 (b - k0) + sum_m (s_m - s_{m-1}) relu(b - k_m) with b = (b + 1) - 1.
    std::vector<double> slope(knots.size() - 1);
    for (size_t m = 0; m + 1 < knots.size(); ++m)
        slope[m] = (clampedAtanh(knots[m + 1]) - clampedAtanh(knots[m])) / (knots[m + 1] - knots[m]);
    // s0 (b - k0) is rewritten on b + 1 as s0 (b + 1) + s0 (-1 - k0); the bias starts from that
    // constant.
    double onB = slope[0], bias = clampedAtanh(knots[0]) + slope[0] * (-1.0 - knots[0]);
    for (size_t m = 1; m + 1 < knots.size(); ++m) {
        const double w = slope[m] - slope[m - 1];
        // Each relu(b - k_m) becomes 1.25 leaky((b + 1) - (1 + k_m)) - 0.25 (b + 1) + 0.25 (1 +
        // k_m). The first term is this hinge weight, and the other two move into onB and the bias.
        // Inner knot m reads channel firstHinge + m - 1, so knots.size() - 2 hinge channels are
        // used.
        l.w(out, firstHinge + static_cast<int>(m) - 1, 0, 0) = static_cast<float>(gain * 1.25 * w);
        onB -= 0.25 * w;
        bias += 0.25 * w * (1.0 + knots[m]);
    }
    // Weights and bias are assigned rather than added, so this output's earlier values are
    // replaced. Only tap (0, 0) is set, matching a 1 x 1 layer.
    l.w(out, bPlusOne, 0, 0) = static_cast<float>(gain * onB);
    l.bias[static_cast<size_t>(out)] = static_cast<float>(gain * bias);
}

}  // namespace designed
}  // namespace kit

#include "face_networks.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/filenames.h"
#include "core/pose_rt.h"
#include "geometry/conversions.h"
#include "geometry/pinhole_camera.h"
#include "head_mesh.h"
#include "head_shape.h"
#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"
#include "meshtools/mesh_rendering.h"
#include "painter.h"
#include "face/canonical_landmarks.h"
#include "face/danv2_inference.h"
#include "kit_tree.h"
#include "utils/pyramidal_resize.h"

namespace fs = std::filesystem;

namespace kit {

namespace {

using vantor::dnn::Net;

// Detector input: 300 x 300 BGR minus this mean, scale 1. Landmark input: 128 x 128,
// each byte v as v * 2/255 - 1.
constexpr int kDetectorSide = 300;
const double kDetectorMean[3] = {104.0, 177.0, 123.0};
constexpr int kLandmarkSide = 128;

// The rule, per network. A detail is a pixel darker than its surroundings in all eight
// directions (at each of `scales`: distance, side of the averaged block), by more than
// `darkThreshold` (the excess capped at `darkCap`), whose own colour is neither skin nor
// red (irises, lashes, brows; not the shadows of the skin, not lips or nostrils), that lies
// inside skin (the mean of the skin map over a `box` side box at least `gateLow`) and
// has skin on both sides across at one of the `beside` distances (a horizontal line such as
// the shadow under the chin or a collar's edge has itself there). What counts are mostly
// the eyes.
//
// The moments are taken under a window w = max(0, 1 - 4 (falloffX x^2 + falloffY (y -
// windowY)^2)), x and y from the input's centre in sides.
//
// Detector: several scales, since it sees faces of any size; then a second pass under a
// window refineRadius first-pass spreads across wide, centred across on the skin and down
// refineShift spreads above the first centroid, which leaves out details far from the
// eyes (the second pass gives the row of the box, the skin its column and the first pass
// its size).
// Landmark stage 0: one scale (its crop fixes the face's size); each detail spread over a
// `pool` side box and capped at `poolCap`, so that each eye counts by the area its details
// cover; the window sits on the eyes' row of a well placed crop and falls off steeply
// down the crop (the chin and neck lie low in it) but gently across (the averaged passes
// shift the crop sideways); and the face is placed across by the centroid of the skin,
// which does not lean toward the eye with the darker lashes.
struct RuleShape {
    std::vector<std::pair<int, int>> scales;
    double darkThreshold = 10.0;
    double darkCap = 16.0;
    int box = 15;
    double gateLow = 0.45;
    std::vector<std::pair<int, int>> beside;  // (distance, block side)
    double falloffX = 0.5, falloffY = 0.5, windowY = 0.0;
    double refineShift = 0.0, refineRadius = 0.0;  // no second pass while the radius is 0
    int pool = 1;
    double poolCap = 0.0;
    bool skinCentre = false;
};

RuleShape detectorRule() {
    RuleShape rule;
    rule.scales = {{2, 1}, {4, 1}, {8, 1}};
    rule.box = 15;
    rule.gateLow = 0.45;
    rule.beside = {{6, 5}, {12, 7}, {24, 9}};
    rule.falloffX = rule.falloffY = 0.5;
    rule.refineShift = -0.6;
    rule.refineRadius = 1.5;
    rule.skinCentre = true;
    return rule;
}

RuleShape landmarkRule() {
    RuleShape rule;
    rule.scales = {{4, 3}};
    rule.box = 25;
    rule.gateLow = 0.4;
    rule.beside = {{8, 5}, {14, 7}};
    rule.falloffX = 0.25;
    rule.falloffY = 1.4;
    rule.windowY = -0.15;
    rule.pool = 7;
    rule.poolCap = 1.0;
    rule.skinCentre = true;
    return rule;
}

const RuleShape kDetectorRule = detectorRule();
const RuleShape kLandmarkRule = landmarkRule();

// ---- The rule, in byte units of the BGR image.

// A linear form of the three channels: aB*B + aG*G + aR*R + d.
struct ByteForm {
    double b, g, r, d;
};

// Skin: 1 - (sum of the violations) / kSkinMargin, clipped at 0. Skin has red above
// green (R - G from 20 to 70: grey, beige and greenish tones fall below, orange and red
// above), green above blue by at least 5 but by less than 0.9 (R - G) (blond hair and
// yellow tones exceed it), and a brightness of at least 40.
const ByteForm kSkinViolations[5] = {
    {0.0, 1.0, -1.0, 20.0},        // 20 - (R - G)
    {0.0, -1.0, 1.0, -70.0},       // (R - G) - 70
    {1.0, -1.0, 0.0, 5.0},         // 5 - (G - B)
    {-1.0, 1.9, -0.9, 0.0},        // (G - B) - 0.9 (R - G)
    {-0.114, -0.587, -0.299, 40.0} // 40 - Y
};
constexpr double kSkinMargin = 10.0;
const ByteForm kLuminance = {0.114, 0.587, 0.299, 0.0};
// Inside skin: clamp((local skin mean - low) / kGateWidth, 0, 1).
constexpr double kGateWidth = 0.3;
// Skin beside a detail: clamp(sum over the distances of relu(min(left, right) - kBesideLow)
// / kBesideWidth, 0, 1), left and right the skin map's means over the blocks.
constexpr double kBesideLow = 0.5;
constexpr double kBesideWidth = 0.3;
// Not red: clamp((kRedLimit - (R - G)) / kRedWidth, 0, 1).
constexpr double kRedLimit = 40.0;
constexpr double kRedWidth = 30.0;
// Added to the mass before dividing by it, so that an image without any detail divides
// by a small positive number.
constexpr double kMassEpsilon = 1e-3;

// How the network input maps to bytes: byte_c = scale * x_c + offset_c.
struct InputMap {
    double scale;
    double offset[3];
};

const InputMap kDetectorInput = {1.0, {kDetectorMean[0], kDetectorMean[1], kDetectorMean[2]}};
const InputMap kLandmarkInput = {127.5, {127.5, 127.5, 127.5}};

// ---- Layer building.

struct Pin {
    int id;
    int out;
};

class Builder {
public:
    explicit Builder(Net& net) : net_(net) {}

    Pin add(const std::string& name, const std::string& type, const cv::dnn::LayerParams& params,
            const std::vector<Pin>& inputs) {
        const int id = net_.addLayer(name, type, params);
        for (size_t k = 0; k < inputs.size(); ++k) net_.connect(inputs[k].id, inputs[k].out, id, static_cast<int>(k));
        return Pin{id, 0};
    }

    // A k x k convolution with zero padding that keeps the size; weights (out, in, k, k).
    Pin conv(const std::string& name, Pin input, int inC, int outC, int k, const std::vector<float>& weights,
             const std::vector<float>& bias) {
        if (weights.size() != static_cast<size_t>(outC) * inC * k * k || bias.size() != static_cast<size_t>(outC))
            throw std::logic_error("convolution \"" + name + "\" with inconsistent weights");
        cv::dnn::LayerParams p;
        p.set("num_output", outC);
        p.set("kernel_size", k);
        p.set("stride", 1);
        p.set("pad", k / 2);
        p.set("bias_term", true);
        const int shape[4] = {outC, inC, k, k};
        p.blobs.push_back(cv::Mat(4, shape, CV_32F, const_cast<float*>(weights.data())).clone());
        p.blobs.push_back(cv::Mat(bias, true).reshape(1, 1));
        return add(name, "Convolution", p, {input});
    }

    Pin dense(const std::string& name, Pin input, int inner, int outputs, const std::vector<float>& weights,
              const std::vector<float>& bias) {
        if (weights.size() != static_cast<size_t>(inner) * outputs || bias.size() != static_cast<size_t>(outputs))
            throw std::logic_error("dense layer \"" + name + "\" with inconsistent weights");
        cv::dnn::LayerParams p;
        p.set("num_output", outputs);
        p.set("bias_term", true);
        p.blobs.push_back(cv::Mat(weights, true).reshape(1, outputs));
        p.blobs.push_back(cv::Mat(bias, true).reshape(1, 1));
        return add(name, "InnerProduct", p, {input});
    }

    Pin relu(const std::string& name, Pin input) { return add(name, "ReLU", cv::dnn::LayerParams(), {input}); }

    // (shift + scale * x) ^ power
    Pin power(const std::string& name, Pin input, double power, double scale, double shift) {
        cv::dnn::LayerParams p;
        p.set("power", power);
        p.set("scale", scale);
        p.set("shift", shift);
        return add(name, "Power", p, {input});
    }

    Pin product(const std::string& name, Pin a, Pin b) {
        cv::dnn::LayerParams p;
        p.set("operation", "prod");
        return add(name, "Eltwise", p, {a, b});
    }

    Pin sum(const std::string& name, const std::vector<Pin>& inputs, std::vector<double> coefficients) {
        cv::dnn::LayerParams p;
        p.set("operation", "sum");
        p.set("coeff", cv::dnn::DictValue::arrayReal(coefficients.data(), static_cast<int>(coefficients.size())));
        return add(name, "Eltwise", p, inputs);
    }

    Pin concat(const std::string& name, const std::vector<Pin>& inputs) {
        cv::dnn::LayerParams p;
        p.set("axis", 1);
        return add(name, "Concat", p, inputs);
    }

private:
    Net& net_;
};

// A 1 x 1 convolution's weights and bias for byte forms applied to the network input.
void appendForm(const ByteForm& form, const InputMap& input, std::vector<float>& weights, std::vector<float>& bias) {
    const double a[3] = {form.b, form.g, form.r};
    double b = form.d;
    for (int c = 0; c < 3; ++c) {
        weights.push_back(static_cast<float>(a[c] * input.scale));
        b += a[c] * input.offset[c];
    }
    bias.push_back(static_cast<float>(b));
}

// Outputs of the shared part: the mass of the feature map and its first and second
// moments about the image centre, divided by the mass (coordinates in image sides).
struct MomentPins {
    Pin mass, mx, my, mxx, myy;
    Pin skinX{-1, 0};         // centroid across of the skin map, when the rule asks for it
    Pin firstSpreadX{-1, 0};  // spread across of the first pass, when there is a second
};

// clamp((x - low) / width, 0, 1) of a one-channel map.
Pin addRamp(Builder& b, const std::string& name, Pin x, double low, double width) {
    const float g = static_cast<float>(1.0 / width);
    const float g0 = static_cast<float>(-low / width);
    const Pin ramps = b.relu(name + "_relu", b.conv(name + "_lin", x, 1, 2, 1, {g, g}, {g0, g0 - 1.0f}));
    return b.conv(name, ramps, 2, 1, 1, {1.0f, -1.0f}, {0.0f});
}

// min(a, b) clipped at 0 for two channel pairs of `in`: relu(relu(a) - relu(a - b)).
// `pairs` lists (a, b) channel indices of `in` (which has `channels` channels).
Pin addPairMinima(Builder& b, const std::string& name, Pin in, int channels, const std::vector<std::pair<int, int>>& pairs) {
    const int n = static_cast<int>(pairs.size());
    std::vector<float> w(static_cast<size_t>(2 * n) * channels, 0.0f);
    for (int k = 0; k < n; ++k) {
        w[static_cast<size_t>(2 * k) * channels + pairs[k].first] = 1.0f;
        w[static_cast<size_t>(2 * k + 1) * channels + pairs[k].first] = 1.0f;
        w[static_cast<size_t>(2 * k + 1) * channels + pairs[k].second] = -1.0f;
    }
    const Pin parts = b.relu(name + "_parts_relu",
                             b.conv(name + "_parts", in, channels, 2 * n, 1, w, std::vector<float>(2 * n, 0.0f)));
    std::vector<float> d(static_cast<size_t>(n) * 2 * n, 0.0f);
    for (int k = 0; k < n; ++k) {
        d[static_cast<size_t>(k) * 2 * n + 2 * k] = 1.0f;
        d[static_cast<size_t>(k) * 2 * n + 2 * k + 1] = -1.0f;
    }
    return b.relu(name + "_relu", b.conv(name, parts, 2 * n, n, 1, d, std::vector<float>(n, 0.0f)));
}

// Dark details enclosed by brighter surroundings: per scale (d, s), the mean brightness of
// an s x s block d pixels to the left, to the right, above and below each pixel; the
// response is the least of the four excesses over the pixel's brightness, less the
// threshold, clipped at 0, summed over the scales. Small dark blobs (irises, nostrils,
// mouth corners) answer; edges and long dark bands (a jaw line, a collar, the border
// between the face and a dark background) do not, since one side of them is as dark.
Pin addEnclosedDarkness(Builder& b, Pin lum, const RuleShape& rule) {
    std::vector<Pin> responses;
    for (size_t s = 0; s < rule.scales.size(); ++s) {
        const int d = rule.scales[s].first, block = rule.scales[s].second;
        const int k = 2 * d + block;
        const std::string tag = std::to_string(s);
        // Eight directions: along the axes at distance d, along the diagonals at about d.
        const int q = static_cast<int>(std::lround(d / std::sqrt(2.0)));
        const int offsets[8][2] = {{0, -d}, {0, d}, {-d, 0}, {d, 0}, {-q, -q}, {q, q}, {-q, q}, {q, -q}};
        std::vector<float> w(static_cast<size_t>(8) * k * k, 0.0f);
        const int c = k / 2;
        const float tap = 1.0f / static_cast<float>(block * block);
        for (int o = 0; o < 8; ++o)
            for (int r = -block / 2; r <= block / 2; ++r)
                for (int x = -block / 2; x <= block / 2; ++x)
                    w[(static_cast<size_t>(o) * k + (c + offsets[o][0] + r)) * k + (c + offsets[o][1] + x)] = tap;
        const Pin ring = b.conv("ring" + tag, lum, 1, 8, k, w, std::vector<float>(8, 0.0f));
        const Pin both = b.concat("ring_lum" + tag, {ring, lum});
        std::vector<float> e(8 * 9, 0.0f);
        for (int o = 0; o < 8; ++o) {
            e[static_cast<size_t>(o) * 9 + o] = 1.0f;
            e[static_cast<size_t>(o) * 9 + 8] = -1.0f;
        }
        const float threshold = static_cast<float>(-rule.darkThreshold);
        const Pin excess = b.conv("excess" + tag, both, 9, 8, 1, e, std::vector<float>(8, threshold));
        const Pin fours = addPairMinima(b, "min_a" + tag, excess, 8, {{0, 1}, {2, 3}, {4, 5}, {6, 7}});
        const Pin pairs = addPairMinima(b, "min_c" + tag, fours, 4, {{0, 1}, {2, 3}});
        Pin response = addPairMinima(b, "min_b" + tag, pairs, 2, {{0, 1}});
        responses.push_back(response);
    }
    if (responses.size() == 1) return responses[0];
    return b.sum("dark", responses, std::vector<double>(responses.size(), 1.0));
}

Pin addSpread(Builder& b, const std::string& name, const std::vector<Pin>& inputs, const std::vector<double>& coeff);

// The name of the layer holding the final pass's moment `name` ("mx", "my", ...).
std::string momentName(const RuleShape& rule, const std::string& name) {
    return (rule.refineRadius > 0 ? "p2_" : "") + name;
}

// Mass, centroid and second moments (about the image centre, divided by the mass) of a
// feature map under per-pixel weights `mw` (5 rows: w, w x, w y, w x^2, w y^2). The
// outputs of the unprefixed pass are named mx, my, mxx, myy.
MomentPins addMoments(Builder& b, const std::string& prefix, Pin feat, const std::vector<float>& mw, int side) {
    const int n = side * side;
    const Pin moments = b.dense(prefix + "moments", feat, n, 5, mw, std::vector<float>(5, 0.0f));
    cv::dnn::LayerParams slice;
    slice.set("axis", 1);
    const std::vector<int> points = {1, 2, 3, 4};
    slice.set("slice_point", cv::dnn::DictValue::arrayInt(points.data(), static_cast<int>(points.size())));
    const Pin parts = b.add(prefix + "slice", "Slice", slice, {moments});
    MomentPins out;
    out.mass = Pin{parts.id, 0};
    const Pin inverse = b.power(prefix + "inv_mass", out.mass, -1.0, 1.0, kMassEpsilon);
    out.mx = b.product(prefix + "mx", Pin{parts.id, 1}, inverse);
    out.my = b.product(prefix + "my", Pin{parts.id, 2}, inverse);
    out.mxx = b.product(prefix + "mxx", Pin{parts.id, 3}, inverse);
    out.myy = b.product(prefix + "myy", Pin{parts.id, 4}, inverse);
    return out;
}

MomentPins addFeatureMoments(Builder& b, Pin image, int side, const RuleShape& rule, const InputMap& input) {
    const int box = rule.box;
    std::vector<float> w, bias;
    for (const ByteForm& form : kSkinViolations) appendForm(form, input, w, bias);
    const Pin violations = b.relu("skin_relu", b.conv("skin_lin", image, 3, 5, 1, w, bias));
    const float m = static_cast<float>(-1.0 / kSkinMargin);
    const Pin skin = b.relu("skin_clip", b.conv("skin", violations, 5, 1, 1, {m, m, m, m, m}, {1.0f}));

    w.clear();
    bias.clear();
    appendForm(kLuminance, input, w, bias);
    const Pin lum = b.conv("lum", image, 3, 1, 1, w, bias);

    // Inside skin: the local mean of the skin map over a box.
    std::vector<float> boxWeights(static_cast<size_t>(box) * box, 1.0f / static_cast<float>(box * box));
    const Pin skinMean = b.conv("box", skin, 1, 1, box, boxWeights, {0.0f});
    const Pin gate = addRamp(b, "gate", skinMean, rule.gateLow, kGateWidth);

    Pin dark = addEnclosedDarkness(b, lum, rule);
    // min(dark, cap) = dark - relu(dark - cap)
    const Pin over = b.relu("dark_over_relu", b.power("dark_over", dark, 1.0, 1.0, -rule.darkCap));
    dark = b.sum("dark_capped", {dark, over}, {1.0, -1.0});
    Pin feat = b.product("feat_dark", dark, gate);
    // Shadows keep the colour of skin; irises, lashes and brows do not.
    const Pin other = b.conv("not_skin", skin, 1, 1, 1, {-1.0f}, {1.0f});
    feat = b.product("feat_not_skin", feat, other);
    // Irises are grey or brown; the lips, the mouth's corners and nostrils are red.
    std::vector<float> rw, rb;
    appendForm(ByteForm{0.0, 1.0, -1.0, 0.0}, input, rw, rb);  // G - R
    const Pin notRed = addRamp(b, "not_red", b.conv("green_red", image, 3, 1, 1, rw, rb), -kRedLimit, kRedWidth);
    feat = b.product("feat_colour", feat, notRed);

    // Skin on both sides at one of the distances: a detail of the face has skin beside it,
    // a horizontal line (a collar, the line under the chin) has itself.
    std::vector<Pin> sums;
    for (size_t s = 0; s < rule.beside.size(); ++s) {
        const int d = rule.beside[s].first, block = rule.beside[s].second;
        const int k = 2 * d + block, c = k / 2;
        std::vector<float> sw(static_cast<size_t>(2) * k * k, 0.0f);
        const float tap = 1.0f / static_cast<float>(block * block);
        for (int o = 0; o < 2; ++o)
            for (int r = -block / 2; r <= block / 2; ++r)
                for (int q = -block / 2; q <= block / 2; ++q)
                    sw[(static_cast<size_t>(o) * k + (c + r)) * k + (c + (o == 0 ? -d : d) + q)] = tap;
        const std::string tag = std::to_string(s);
        const Pin sides = b.conv("beside" + tag, skin, 1, 2, k, sw, {0.0f, 0.0f});
        const Pin least = addPairMinima(b, "beside_min" + tag, sides, 2, {{0, 1}});
        sums.push_back(b.relu("beside_over_relu" + tag, b.power("beside_over" + tag, least, 1.0, 1.0, -kBesideLow)));
    }
    const Pin sum = sums.size() == 1 ? sums[0] : b.sum("beside_sum", sums, std::vector<double>(sums.size(), 1.0));
    feat = b.product("feat", feat, addRamp(b, "beside_gate", sum, 0.0, kBesideWidth));

    if (rule.pool > 1) {
        // Each detail spread over its neighbourhood and capped: an eye counts by the area its
        // details cover, not by how many dark details it shows.
        const int k = rule.pool;
        const Pin pooled = b.conv("pool", feat, 1, 1, k, std::vector<float>(static_cast<size_t>(k) * k, 1.0f / (k * k)),
                                  {0.0f});
        const Pin excess = b.relu("pool_over_relu", b.power("pool_over", pooled, 1.0, 1.0, -rule.poolCap));
        feat = b.sum("pool_capped", {pooled, excess}, {1.0, -1.0});
    }

    // Moments under the window.
    const size_t n = static_cast<size_t>(side) * side;
    std::vector<float> mw(5 * n);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            const double x = (c + 0.5) / side - 0.5;
            const double y = (r + 0.5) / side - 0.5;
            const double dy = y - rule.windowY;
            const double window = std::max(0.0, 1.0 - 4.0 * (rule.falloffX * x * x + rule.falloffY * dy * dy));
            const size_t i = static_cast<size_t>(r) * side + c;
            const double row[5] = {window, window * x, window * y, window * x * x, window * y * y};
            for (int k = 0; k < 5; ++k) mw[k * n + i] = static_cast<float>(row[k]);
        }
    MomentPins first = addMoments(b, "", feat, mw, side);
    if (rule.skinCentre) {
        // The skin's centroid across: the face's middle, whatever the eyes' details weigh.
        const std::vector<float> sw(mw.begin(), mw.begin() + 2 * static_cast<std::ptrdiff_t>(n));
        const Pin moments = b.dense("skin_moments", skin, static_cast<int>(n), 2, sw, {0.0f, 0.0f});
        cv::dnn::LayerParams slice;
        slice.set("axis", 1);
        slice.set("slice_point", 1);
        const Pin parts = b.add("skin_slice", "Slice", slice, {moments});
        first.skinX = b.product("skin_mx", Pin{parts.id, 1}, b.power("skin_inv", Pin{parts.id, 0}, -1.0, 1.0, kMassEpsilon));
    }
    if (rule.refineRadius <= 0) return first;

    // Second pass: the moments again under a window around the first pass's eye line,
    // (x, cy + shift * sx) with radius refineRadius * sx, x the skin's centroid (or the
    // first pass's), which leaves out what lies far below the eyes (the line under the
    // chin, a collar) or beside the face.
    const Pin mx2 = b.power("p1_mx2", first.mx, 2.0, 1.0, 0.0);
    const Pin sx = addSpread(b, "p1_sx", {first.mxx, mx2}, {1.0, -1.0});
    const Pin inv = b.power("w_inv", sx, -2.0, rule.refineRadius, kMassEpsilon);  // 1 / radius^2
    const Pin a = rule.skinCentre ? first.skinX : first.mx;
    const Pin c = b.sum("w_cy", {first.my, sx}, {1.0, rule.refineShift});
    const Pin aInv = b.product("w_a", a, inv);
    const Pin cInv = b.product("w_c", c, inv);
    const Pin rr = b.sum("w_rr", {b.power("w_a2", a, 2.0, 1.0, 0.0), b.power("w_c2", c, 2.0, 1.0, 0.0)}, {1.0, 1.0});
    const Pin rrInv = b.product("w_rr_inv", rr, inv);
    const Pin coefficients = b.concat("w_in", {inv, aInv, cInv, rrInv});
    std::vector<float> ww(4 * n);  // output i: 1 - |p_i - centre|^2 / radius^2 before the clip
    for (int r = 0; r < side; ++r)
        for (int q = 0; q < side; ++q) {
            const double x = (q + 0.5) / side - 0.5;
            const double y = (r + 0.5) / side - 0.5;
            const size_t i = static_cast<size_t>(r) * side + q;
            const double row[4] = {-(x * x + y * y), 2.0 * x, 2.0 * y, -1.0};
            for (int k = 0; k < 4; ++k) ww[i * 4 + k] = static_cast<float>(row[k]);
        }
    const Pin window = b.relu("w_relu", b.dense("w", coefficients, 4, static_cast<int>(n), ww, std::vector<float>(n, 1.0f)));
    cv::dnn::LayerParams reshape;
    const std::vector<int> dims = {1, 1, side, side};
    reshape.set("dim", cv::dnn::DictValue::arrayInt(dims.data(), 4));
    const Pin windowMap = b.add("w_map", "Reshape", reshape, {window});
    const Pin feat2 = b.product("feat2", feat, windowMap);
    std::vector<float> plain(5 * n);
    for (int r = 0; r < side; ++r)
        for (int q = 0; q < side; ++q) {
            const double x = (q + 0.5) / side - 0.5;
            const double y = (r + 0.5) / side - 0.5;
            const size_t i = static_cast<size_t>(r) * side + q;
            const double row[5] = {1.0, x, y, x * x, y * y};
            for (int k = 0; k < 5; ++k) plain[k * n + i] = static_cast<float>(row[k]);
        }
    MomentPins second = addMoments(b, "p2_", feat2, plain, side);
    second.mass = first.mass;  // the confidence stays with the whole face
    second.skinX = first.skinX;
    second.firstSpreadX = sx;
    return second;
}

// sqrt(max(0, sum of coefficient * input))
Pin addSpread(Builder& b, const std::string& name, const std::vector<Pin>& inputs, const std::vector<double>& coeff) {
    const Pin variance = b.relu(name + "_var_relu", b.sum(name + "_var", inputs, coeff));
    return b.power(name, variance, 0.5, 1.0, 0.0);
}

// ---- The detector.

struct DetectorPlacement {
    double left = 1.0, top = 1.0, bottom = 1.0;  // box extents in spreads from the centroid
    double fullMass = 1.0;                        // mass that counts as confidence 1
};

std::unique_ptr<Net> buildDetector(const DetectorPlacement& placement) {
    auto net = std::make_unique<Net>();
    net->setInputsNames({"data"});
    Builder b(*net);
    const MomentPins m = addFeatureMoments(b, Pin{0, 0}, kDetectorSide, kDetectorRule, kDetectorInput);
    const Pin mx2 = b.power("mx2", m.mx, 2.0, 1.0, 0.0);
    // The size from the first pass's spread: the second sees the eyes' neighbourhood only.
    const Pin sigmaX = m.firstSpreadX.id >= 0 ? m.firstSpreadX : addSpread(b, "sigma_x", {m.mxx, mx2}, {1.0, -1.0});
    // Confidence min(mass / full mass, 1) = x - relu(x - 1).
    const Pin scaled = b.power("conf_scaled", m.mass, 1.0, 1.0 / placement.fullMass, 0.0);
    const Pin excess = b.relu("conf_excess_relu", b.power("conf_excess", scaled, 1.0, 1.0, -1.0));
    const Pin conf = b.sum("conf", {scaled, excess}, {1.0, -1.0});
    const Pin in = b.concat("box_in", {kDetectorRule.skinCentre ? m.skinX : m.mx, m.my, sigmaX, conf});
    const float k = static_cast<float>(placement.left);
    const float kt = static_cast<float>(placement.top);
    const float kb = static_cast<float>(placement.bottom);
    // One detection: image 0, label 1, confidence, x1, y1, x2, y2 (fractions of the image).
    // Columns: mx, my, sigma_x, conf. The features are mostly the eyes, whose vertical
    // spread says little about the face's height: both extents follow the spread across.
    const std::vector<float> w = {0, 0, 0,   0,   // image index
                                  0, 0, 0,   0,   // label (bias 1)
                                  0, 0, 0,   1,   // confidence
                                  1, 0, -k,  0,   // x1
                                  0, 1, -kt, 0,   // y1
                                  1, 0, k,   0,   // x2
                                  0, 1, kb,  0};  // y2
    const Pin box = b.dense("box_out", in, 4, 7, w, {0.0f, 1.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f});
    cv::dnn::LayerParams reshape;
    const std::vector<int> dims = {1, 1, 1, 7};
    reshape.set("dim", cv::dnn::DictValue::arrayInt(dims.data(), 4));
    b.add("detection_out", "Reshape", reshape, {box});
    return net;
}

// ---- Landmark stage 0.

struct LandmarkPlacement {
    // Per point (x, y): the canonical point relative to the centroid, in spreads.
    std::vector<cv::Point2d> relative = std::vector<cv::Point2d>(68, cv::Point2d(0, 0));
    std::vector<float> meanShape = std::vector<float>(136, 0.0f);
};

std::unique_ptr<Net> buildStage0(const LandmarkPlacement& placement) {
    auto net = std::make_unique<Net>();
    net->setInputsNames({"Image"});
    Builder b(*net);
    const MomentPins m = addFeatureMoments(b, Pin{0, 0}, kLandmarkSide, kLandmarkRule, kLandmarkInput);
    const Pin mx2 = b.power("mx2", m.mx, 2.0, 1.0, 0.0);
    // The spread across: the eyes dominate the features and lie side by side.
    const Pin sigma = addSpread(b, "sigma", {m.mxx, mx2}, {1.0, -1.0});
    const Pin in = b.concat("shape_in", {kLandmarkRule.skinCentre ? m.skinX : m.mx, m.my, sigma});
    // Offset of point i from the mean shape, in input pixels: side * (centre + sigma * T_i) - mean_i.
    const float side = static_cast<float>(kLandmarkSide);
    std::vector<float> w, bias;
    for (int i = 0; i < 68; ++i) {
        const cv::Point2d& t = placement.relative[static_cast<size_t>(i)];
        w.insert(w.end(), {side, 0.0f, static_cast<float>(side * t.x)});
        bias.push_back(0.5f * side - placement.meanShape[2 * static_cast<size_t>(i)]);
        w.insert(w.end(), {0.0f, side, static_cast<float>(side * t.y)});
        bias.push_back(0.5f * side - placement.meanShape[2 * static_cast<size_t>(i) + 1]);
    }
    b.dense("landmarks", in, 3, 136, w, bias);
    return net;
}

// ---- Calibration on the painted face.

// The 68 canonical points scaled to `side`.
std::vector<cv::Point2d> canonicalPoints(int side) {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    std::vector<cv::Point2d> points;
    for (int i = 0; i < 68; ++i)
        points.emplace_back(layout.at<float>(i, 0) * side / 512.0, layout.at<float>(i, 1) * side / 512.0);
    return points;
}

// The mean shape as the program reads it back from the kit's text file.
std::vector<float> meanShapeFromText() {
    std::istringstream in(layoutText(kLandmarkSide, false));
    std::vector<float> values;
    float v;
    while (in >> v) values.push_back(v);
    if (values.size() != 136) throw std::logic_error("mean shape text does not hold 68 points");
    return values;
}

std::vector<float> forwardScalars(Net& net, const std::string& input, const cv::Mat& blob,
                                  const std::vector<cv::String>& outputs) {
    net.net().setInput(blob, input);
    std::vector<cv::Mat> results;
    net.net().forward(results, outputs);
    std::vector<float> values;
    for (const cv::Mat& r : results) {
        if (r.total() != 1) throw std::logic_error("calibration output is not a scalar");
        values.push_back(r.ptr<float>()[0]);
    }
    return values;
}

cv::Rect2d canonicalBounds(const std::vector<cv::Point2d>& points) {
    double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (const cv::Point2d& p : points) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return cv::Rect2d(x0, y0, x1 - x0, y1 - y0);
}

// The painted face's side for the calibration, and the ratio of the detector's box to
// the layout's bounding box.
constexpr int kCalibrationSide = 512;
constexpr double kBoxToLayout = 1.2;
// A face whose mass is this share of the painted face's counts as fully confident.
constexpr double kFullMassShare = 0.125;

DetectorPlacement calibrateDetector() {
    // On the rendering of the template in the view where the program looks for the face on
    // the reconstructed head: the box is kBoxToLayout times the bounding box of the
    // template's landmarks there.
    std::vector<cv::Point2d> points;
    const cv::Mat view = renderTemplateHead(&points);
    const cv::Mat blob = cv::dnn::blobFromImage(view, 1.0, cv::Size(kDetectorSide, kDetectorSide),
                                                cv::Scalar(kDetectorMean[0], kDetectorMean[1], kDetectorMean[2]),
                                                false, false);
    std::unique_ptr<Net> probe = buildDetector(DetectorPlacement());
    const std::vector<float> v = forwardScalars(*probe, "data", blob, {kDetectorRule.skinCentre ? "skin_mx" : momentName(kDetectorRule, "mx"), momentName(kDetectorRule, "my"), kDetectorRule.refineRadius > 0 ? "p1_sx" : "sigma_x", "conf_scaled"});
    const double cy = 0.5 + v[1], sx = v[2], mass = v[3];
    if (!(mass > 0 && sx > 0)) throw std::logic_error("the template's rendering shows no facial features");

    const cv::Rect2d bounds = canonicalBounds(points);
    const double W = view.cols, H = view.rows;
    const double by = (bounds.y + 0.5 * bounds.height) / H;
    const double hw = 0.5 * kBoxToLayout * bounds.width / W, hh = 0.5 * kBoxToLayout * bounds.height / H;
    DetectorPlacement placement;
    placement.left = hw / sx;
    placement.top = (cy - (by - hh)) / sx;
    placement.bottom = (by + hh - cy) / sx;
    placement.fullMass = kFullMassShare * mass;
    return placement;
}

// The crop a landmark pass sees on a face whose detector box is kBoxToLayout times the
// layout: the box enlarged by 10 % on every side (the averaged passes' base crop).
cv::Rect calibrationCrop(const cv::Rect2d& bounds) {
    const double side = kBoxToLayout * 1.2 * std::max(bounds.width, bounds.height);
    const double cx = bounds.x + 0.5 * bounds.width, cy = bounds.y + 0.5 * bounds.height;
    const int s = static_cast<int>(std::lround(side));
    return cv::Rect(static_cast<int>(std::lround(cx - 0.5 * side)), static_cast<int>(std::lround(cy - 0.5 * side)), s,
                    s);
}

LandmarkPlacement calibrateStage0() {
    const cv::Mat face = paintCanonicalFace(kCalibrationSide);
    const std::vector<cv::Point2d> points = canonicalPoints(kCalibrationSide);
    const cv::Rect crop = calibrationCrop(canonicalBounds(points));
    if ((crop & cv::Rect(0, 0, face.cols, face.rows)) != crop) throw std::logic_error("calibration crop too large");
    const cv::Mat resized = vantor::resizeImagePyramidal(face(crop), cv::Size(kLandmarkSide, kLandmarkSide), 0, 0,
                                                         cv::INTER_LINEAR);
    const cv::Mat normalised = DANV2Inference::normalizeImage(resized);
    const cv::Mat blob = cv::dnn::blobFromImage(normalised, 1.0, normalised.size(), cv::Scalar(), false, false);
    LandmarkPlacement placement;
    std::unique_ptr<Net> probe = buildStage0(placement);
    const std::vector<float> v = forwardScalars(*probe, "Image", blob, {kLandmarkRule.skinCentre ? "skin_mx" : momentName(kLandmarkRule, "mx"), momentName(kLandmarkRule, "my"), "sigma"});
    const double cx = 0.5 + v[0], cy = 0.5 + v[1], sigma = v[2];
    if (!(sigma > 0)) throw std::logic_error("the painted face shows no facial features");
    for (size_t i = 0; i < 68; ++i) {
        const double lx = (points[i].x - crop.x) / crop.width;
        const double ly = (points[i].y - crop.y) / crop.height;
        placement.relative[i] = cv::Point2d((lx - cx) / sigma, (ly - cy) / sigma);
    }
    placement.meanShape = meanShapeFromText();
    return placement;
}

void writeNet(KitWriter& writer, const std::string& name, const Net& net) {
    const fs::path path = writer.root() / name;
    fs::create_directories(path.parent_path());
    if (!net.write(path.string().c_str(), 0)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

cv::Mat renderTemplateHead(std::vector<cv::Point2d>* landmarks) {
    // Built once: the full template with the default skin is the same every time.
    static const std::pair<cv::Mat, std::vector<cv::Point2d>> view = [] {
        const KitMesh full = makeFullTemplate();
        const PaintedLayout painted = paintLayout(full, kTemplateSkin);
        vantor::Mesh mesh(std::string(), false, false);
        for (const cv::Point3d& p : full.positions)
            mesh.vertices.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
        mesh.faces = full.faces;
        mesh.parametrization.uvMapping = full.uv;
        vantor::denormalizeMapping(mesh.parametrization.uvMapping, painted.texture.size());
        mesh.parametrization.texture = painted.texture;

        // The program's view of the reconstructed head: 300 x 400, 45 degrees vertically,
        // the head 0.4 m in front of the camera, unturned.
        const cv::Size size(300, 400);
        const double f = fov2focal(45.f, size.height);
        PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
        camera.imageSize = size;
        camera.setIntrinsicParameters(f, f, size.width / 2.0, size.height / 2.0);
        const PoseRT pose(cv::Mat::zeros(3, 1, CV_64F), cv::Mat((cv::Mat_<double>(3, 1) << 0.0, 0.0, 0.4)));
        cv::Rect rect;
        cv::Mat mask, image;
        vantor::renderMesh(mesh, camera, pose, rect, &mask, nullptr, nullptr, &image);
        cv::Mat picture(size, CV_8UC3, cv::Scalar(0, 0, 0));
        if (!rect.empty() && !image.empty()) image.copyTo(picture(rect), mask);

        std::vector<cv::Point2d> points;
        for (const cv::Point3d& t : landmarkTargets())
            points.emplace_back(size.width / 2.0 + f * t.x / (t.z + 0.4), size.height / 2.0 + f * t.y / (t.z + 0.4));
        return std::make_pair(picture, points);
    }();
    if (landmarks) *landmarks = view.second;
    return view.first.clone();
}

cv::Mat paintCanonicalFace(int side) {
    const double f = side / 512.0;
    const std::vector<cv::Point2d> p = canonicalPoints(side);
    // Drawing with 4 fractional bits.
    constexpr int kShift = 4;
    const auto fixed = [&](const cv::Point2d& q) {
        return cv::Point(static_cast<int>(std::lround(q.x * (1 << kShift))),
                         static_cast<int>(std::lround(q.y * (1 << kShift))));
    };
    const auto polyline = [&](int first, int last) {
        std::vector<cv::Point> poly;
        for (int i = first; i <= last; ++i) poly.push_back(fixed(p[static_cast<size_t>(i)]));
        return poly;
    };
    const auto scaled = [&](double v) { return static_cast<int>(std::lround(v * f * (1 << kShift))); };
    const auto thickness = [&](double v) { return std::max(1, static_cast<int>(std::lround(v * f))); };

    cv::Mat image(side, side, CV_8UC3, cv::Scalar(128, 128, 128));
    const cv::Scalar skin(140, 170, 220);
    // Head: an ellipse from the forehead to just under the chin.
    cv::ellipse(image, fixed(cv::Point2d(256 * f, 214 * f)), cv::Size(scaled(86), scaled(116)), 0, 0, 360, skin,
                cv::FILLED, cv::LINE_AA, kShift);
    // Brows.
    for (int first : {17, 22})
        cv::polylines(image, std::vector<std::vector<cv::Point>>{polyline(first, first + 4)}, false,
                      cv::Scalar(70, 85, 110), thickness(4), cv::LINE_AA, kShift);
    // Eyes: whites, an iris inside the lids, the lid line.
    for (int first : {36, 42}) {
        const std::vector<cv::Point> lids = polyline(first, first + 5);
        cv::Mat eyeMask = cv::Mat::zeros(image.size(), CV_8U);
        cv::fillPoly(eyeMask, std::vector<std::vector<cv::Point>>{lids}, cv::Scalar(255), cv::LINE_AA, kShift);
        cv::Mat iris = image.clone();
        iris.setTo(cv::Scalar(225, 228, 232));
        cv::Point2d centre(0, 0);
        for (int i = first; i < first + 6; ++i) centre += p[static_cast<size_t>(i)] / 6.0;
        cv::circle(iris, fixed(centre), scaled(6.5), cv::Scalar(60, 50, 40), cv::FILLED, cv::LINE_AA, kShift);
        iris.copyTo(image, eyeMask);
        cv::polylines(image, std::vector<std::vector<cv::Point>>{lids}, true, cv::Scalar(45, 45, 60), thickness(2),
                      cv::LINE_AA, kShift);
    }
    // Nostrils.
    for (int i : {32, 34})
        cv::ellipse(image, fixed(p[static_cast<size_t>(i)] + cv::Point2d(0, -1.5 * f)),
                    cv::Size(scaled(5), scaled(3)), 0, 0, 360, cv::Scalar(50, 60, 95), cv::FILLED, cv::LINE_AA,
                    kShift);
    // Lips and the line between them.
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{polyline(48, 59)}, cv::Scalar(100, 100, 175),
                 cv::LINE_AA, kShift);
    cv::polylines(image, std::vector<std::vector<cv::Point>>{polyline(60, 67)}, true, cv::Scalar(40, 35, 70),
                  thickness(4), cv::LINE_AA, kShift);
    cv::GaussianBlur(image, image, cv::Size(0, 0), std::max(0.5, f));
    return image;
}

std::unique_ptr<vantor::dnn::Net> faceDetectorNetwork() { return buildDetector(calibrateDetector()); }

std::unique_ptr<vantor::dnn::Net> landmarkStage0Network() { return buildStage0(calibrateStage0()); }

std::unique_ptr<vantor::dnn::Net> landmarkStage1Network() {
    // Zero offsets: the refined landmarks are the mean shape mapped back, that is the
    // stage-0 landmarks.
    auto net = std::make_unique<Net>();
    net->setInputsNames({"Image", "HeatMap"});
    Builder b(*net);
    const Pin both = b.concat("inputs", {Pin{0, 0}, Pin{0, 1}});
    const Pin zero = b.conv("mix", both, 4, 1, 1, std::vector<float>(4, 0.0f), {0.0f});
    cv::dnn::LayerParams pool;
    pool.set("pool", "AVE");
    pool.set("global_pooling", true);
    const Pin pooled = b.add("pool", "Pooling", pool, {zero});
    b.dense("landmarks", pooled, 1, 136, std::vector<float>(136, 0.0f), std::vector<float>(136, 0.0f));
    return net;
}

std::vector<float> detectionOf(vantor::dnn::Net& detector, const cv::Mat& image) {
    const cv::Mat blob = cv::dnn::blobFromImage(image, 1.0, cv::Size(kDetectorSide, kDetectorSide),
                                                cv::Scalar(kDetectorMean[0], kDetectorMean[1], kDetectorMean[2]),
                                                false, false);
    detector.net().setInput(blob, "data");
    const cv::Mat out = detector.net().forward("detection_out");
    if (out.total() != 7 || out.type() != CV_32F) throw std::runtime_error("one detection row of 7 values expected");
    return std::vector<float>(out.ptr<float>(), out.ptr<float>() + 7);
}

void writeFaceNetworks(KitWriter& writer) {
    const std::string folder = filenames::faceAnalysisResourcesFolder + "/";
    writeNet(writer, folder + filenames::fdModelBinary, *faceDetectorNetwork());
    writeNet(writer, folder + filenames::danv2Stage0, *landmarkStage0Network());
    writeNet(writer, folder + filenames::danv2Stage1, *landmarkStage1Network());
    // Both stages take the 128 crop; stage 1's mean shape is stage 0's, so that the
    // stage-0 landmarks are a similarity image of it.
    writer.text(folder + filenames::danv2MeanShape0, layoutText(kLandmarkSide, false));
    writer.text(folder + filenames::danv2MeanShape1, layoutText(kLandmarkSide, false));
    const std::string config = "{\"resolution\": " + std::to_string(kLandmarkSide) + "}\n";
    writer.text(folder + filenames::danv2Config0, config);
    writer.text(folder + filenames::danv2Config1, config);
}

}  // namespace kit

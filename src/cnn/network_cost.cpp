// The shape and cost check of a network before its first pass.
#include "cnn/network_cost.h"

#include <algorithm>
#include <limits>

#include "cnn/layers.h"
#include "core/check.h"
#include "core/network_limits.h"

namespace vantor {

namespace {

// Ceiling for the saturating arithmetic below: a count that would overflow sticks here, so it
// still compares as too large against any bound below the int64 maximum instead of wrapping to a
// small or negative number.
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

// Product of non-negative factors, kSaturated when it passes the 64-bit range.
int64_t product(std::initializer_list<int64_t> factors) {
    // Factors must be non-negative. A zero factor returns 0 at once, even after saturation:
    // {kSaturated, 0} gives 0. Overflow is caught by division before multiplying: {2^40, 2^40}
    // finds 2^40 above (2^63 - 1)/2^40, about 2^23, and saturates. A saturated p stays saturated
    // for every later factor of 1 or more.
    int64_t p = 1;
    for (int64_t f : factors) {
        if (f == 0) return 0;
        if (p > kSaturated / f) p = kSaturated;
        else p *= f;
    }
    return p;
}

// Saturating addition for non-negative b: when a + b would pass the int64 maximum the result is
// kSaturated.
int64_t sum(int64_t a, int64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

// A tensor's channels, rows and columns. Equality compares all three, so 8x4x2 and 4x8x2 differ
// although both hold 64 values.
struct Extents {
    int64_t c = 0, h = 0, w = 0;
    int64_t values() const { return product({c, h, w}); }
    bool operator==(const Extents& o) const { return c == o.c && h == o.h && w == o.w; }
};

// The same markers the reader uses: kernel_h -1 is fully connected, groups -1 is per input
// channel.
bool dense(const net_layer& L) { return L.kernel_h == -1; }
bool depthwise(const net_layer& L) { return L.groups == -1; }

Extents inputOf(const net_layer& L) { return {L.in_c, L.in_h, L.in_w}; }
// What the layer operations write: a dense layer out_c values, a depthwise one a plane
// per input channel.
Extents outputOf(const net_layer& L) {
    if (dense(L)) return {L.out_c, 1, 1};
    // A depthwise layer's out_c is not used for its output; it writes in_c planes of out_h x
    // out_w.
    return {depthwise(L) ? L.in_c : L.out_c, L.out_h, L.out_w};
}

// Fails naming the layer: "Layer <i> of network <name> <what>" ("of the network file"
// without a name).
// note: logged and thrown as the failure's own text, without the check's expression
void refuseLayerUnless(uint64_t i, const std::string& name, bool holds, const std::string& what) {
    if (!holds) {
        LOG(FATAL) << "Layer " << i << (name.empty() ? std::string(" of the network file") : " of network " + name)
                   << " " << what;
    }
}

std::string text(const Extents& e) {
    return std::to_string(e.c) + "x" + std::to_string(e.h) + "x" + std::to_string(e.w);
}

// The record's own checks; returns its operations.
int64_t recordChecks(const net_layer& L, uint64_t i, const std::string& name, bool deformableLayer) {
    // Binds the layer index and network name, so each check below passes only its condition and
    // its message tail.
    const auto refuse = [&](bool holds, const std::string& what) { refuseLayerUnless(i, name, holds, what); };
    // note: the reader refuses these; the products below take non-negative factors
    refuse(L.in_c >= 0 && L.in_h >= 0 && L.in_w >= 0 && L.out_c >= 0 && L.out_h >= 0 && L.out_w >= 0,
           "has a negative size");
    const Extents in = inputOf(L), out = outputOf(L);
    // Both the input and the output extents are bounded, because the layer operations size tensors
    // by either one.
    refuse(in.values() <= kMaxLayerOutputValues,
           "reads " + text(in) + " values, more than the " + std::to_string(kMaxLayerOutputValues) +
               " one layer may take");
    refuse(out.values() <= kMaxLayerOutputValues,
           "gives " + text(out) + " values, more than the " + std::to_string(kMaxLayerOutputValues) +
               " one layer may give");
    // A dense layer costs one multiply per weight, out_c times in_c*in_h*in_w; for example 10
    // outputs over 64x4x4 inputs give 10240. It returns before the kernel checks, since its
    // kernel_h is -1 and its strides are not used.
    if (dense(L)) return product({L.out_c, in.values()});

    // Strides of at least 1 are required before they are used as divisors for the output bounds
    // below.
    refuse(L.kernel_h >= 1 && L.kernel_w >= 1 && L.stride_x >= 1 && L.stride_y >= 1,
           "has kernel " + std::to_string(L.kernel_h) + "x" + std::to_string(L.kernel_w) + " and stride " +
               std::to_string(L.stride_x) + "x" + std::to_string(L.stride_y));
    // Padding must be smaller than the kernel in each direction; 0 and 0 means a valid
    // convolution.
    refuse(L.pad_x >= 0 && L.pad_y >= 0 && L.pad_x < L.kernel_w && L.pad_y < L.kernel_h,
           "has padding " + std::to_string(L.pad_x) + "x" + std::to_string(L.pad_y) + " for kernel " +
               std::to_string(L.kernel_h) + "x" + std::to_string(L.kernel_w));
    // The padded extent is the input plus padding on both sides; for example in_w 3 with pad_x 1
    // gives 5, which admits a kernel of width up to 5.
    const int64_t paddedW = sum(L.in_w, sum(L.pad_x, L.pad_x)), paddedH = sum(L.in_h, sum(L.pad_y, L.pad_y));
    refuse(L.kernel_w <= paddedW && L.kernel_h <= paddedH,
           "has kernel " + std::to_string(L.kernel_h) + "x" + std::to_string(L.kernel_w) +
               " beyond its padded input of " + std::to_string(paddedH) + "x" + std::to_string(paddedW));
    // This is the most output columns a stride allows, ceil(in_w / stride_x). For example, 128
    // columns with stride 2 give 127/2 + 1 = 64. An empty input allows none, and a smaller out_w
    // still passes.
    const int64_t mostW = L.in_w > 0 ? (L.in_w - 1) / L.stride_x + 1 : 0;
    const int64_t mostH = L.in_h > 0 ? (L.in_h - 1) / L.stride_y + 1 : 0;
    refuse(L.out_w <= mostW && L.out_h <= mostH,
           "gives " + std::to_string(L.out_h) + "x" + std::to_string(L.out_w) + " from an input of " +
               std::to_string(L.in_h) + "x" + std::to_string(L.in_w) + " with stride " + std::to_string(L.stride_y) +
               "x" + std::to_string(L.stride_x));
    const int64_t taps = product({L.kernel_h, L.kernel_w});
    // A depthwise layer costs out.values() (in_c planes) times the taps; it skips the group
    // divisibility check.
    if (depthwise(L)) return product({out.values(), taps});

    // groups 0 and 1 both mean one group; any larger count must divide both in_c and out_c.
    const int64_t g = L.groups > 1 ? L.groups : 1;
    refuse(L.in_c % g == 0 && L.out_c % g == 0,
           "has " + std::to_string(L.in_c) + " input and " + std::to_string(L.out_c) + " output channels in " +
               std::to_string(g) + " groups");
    // note: the taps of every output pixel are walked even without input channels
    const int64_t perOutput = product({std::max<int64_t>(L.in_c / g, 1), taps});
    // An output count of zero is costed as one channel, so a record without output channels still
    // carries the cost of its pixels.
    const int64_t ops = product({std::max<int64_t>(L.out_c, 1), L.out_h, L.out_w, perOutput});
    // a deformable layer first samples every tap of every input channel bilinearly
    return deformableLayer ? sum(ops, product({std::max<int64_t>(L.in_c, 1), taps, L.out_h, L.out_w, 4})) : ops;
}

// Every layer's working memory is held to the same per-layer bound. The check names the layer and
// the byte count.
void workCheck(uint64_t i, const std::string& name, uint64_t work) {
    refuseLayerUnless(i, name, work <= static_cast<uint64_t>(kMaxLayerWorkBytes),
                 "needs " + std::to_string(work) + " bytes of working memory, more than the " +
                     std::to_string(kMaxLayerWorkBytes) + " one layer may take");
}

// Holds the layer array, its length and a reference to the network name. The name must outlive the
// Checker, which holds for the temporary built in check_network_cost.
class Checker {
public:
    Checker(const net_layer* layers, uint64_t count, const std::string& name)
        : N(layers), count(count), name(name) {}

    network_cost run(const network_plan& plan) {
        // The records and the bounds first: they hold whatever the runner makes of the
        // layers, so a layer past a bound is named as such even when it also breaks the
        // wiring below.
        std::vector<bool> deformable(count, false);
        // Both plain pairs and blocks make layer p + 1 deformable. markDeformable checks p + 1
        // against count before it writes the flag.
        for (uint64_t p : plan.pairs) markDeformable(p, deformable);
        for (uint64_t b : plan.blocks) markDeformable(b, deformable);
        network_cost cost;
        // The totals accumulate layer by layer. A cumulative bound is refused at the first layer
        // that crosses it, and that layer is named.
        for (uint64_t i = 0; i < count; ++i) {
            const int64_t ops = recordChecks(N[i], i, name, deformable[i]);
            cost.values = sum(cost.values, outputOf(N[i]).values());
            cost.operations = sum(cost.operations, ops);
            refuseUnless(i, cost.values <= kMaxNetworkValues,
                         "brings the outputs of the layers up to it to " + std::to_string(cost.values) +
                             " values, more than the " + std::to_string(kMaxNetworkValues) +
                             " a network's outputs may hold together");
            refuseUnless(i, cost.operations <= kMaxNetworkOperations,
                         "brings the operations of one pass up to it to " + std::to_string(cost.operations) +
                             ", more than the " + std::to_string(kMaxNetworkOperations) + " allowed");
            workCheck(i, name, layer_working_bytes(N[i], deformable[i]));
        }

        // Each runner-fed layer must read exactly the extents the runner hands it, in all three
        // dimensions.
        for (const network_plan::input& in : plan.inputs) {
            CHECK_LT(in.layer, count) << "Network input for layer " << in.layer << " is past the network's end";
            const Extents want{in.channels, in.rows, in.cols};
            refuseUnless(in.layer, inputOf(N[in.layer]) == want,
                         "reads " + text(inputOf(N[in.layer])) + " values where the runner hands it " + text(want));
        }
        for (uint64_t p : plan.pairs) pairChecks(p);
        // A block is a pair plus the layer after it. For a block at 4, layers 4 and 5 are the
        // offset and deformable convolutions, and layer 6 must read layer 5's output unbordered.
        for (uint64_t b : plan.blocks) {
            pairChecks(b);
            CHECK_LT(b + 2, count) << "Block at layer " << b << " is past the network's end";
            linkCheck(b + 2, b + 1, 0);
        }
        for (const network_plan::link& l : plan.links) linkCheck(l.layer, l.from, l.border);
        for (const network_plan::join& j : plan.joins) joinCheck(j);
        return cost;
    }

private:
    const net_layer* N;
    uint64_t count;
    // A reference, not a copy; it is bound for the lifetime of the Checker.
    const std::string& name;

    void refuseUnless(uint64_t i, bool holds, const std::string& what) const {
        refuseLayerUnless(i, name, holds, what);
    }

    // Layer `layer` reads layer `from`'s output, bordered.
    void linkCheck(uint64_t layer, uint64_t from, int64_t border) const {
        CHECK(layer < count && from < count) << "Network link " << from << " -> " << layer << " is past its end";
        const net_layer& L = N[layer];
        Extents got = outputOf(N[from]);
        // A dense layer reads its source flattened, so only the value totals must agree, and the
        // border is ignored.
        if (dense(L)) {
            refuseUnless(layer, inputOf(L).values() == got.values(),
                         "reads " + std::to_string(inputOf(L).values()) + " values where layer " +
                             std::to_string(from) + " gives " + std::to_string(got.values()));
            return;
        }
        // The border is added once to each of rows and columns. For example, a 16x16 output with
        // border 2 must feed a layer that reads 18x18.
        got.h = sum(got.h, border);
        got.w = sum(got.w, border);
        refuseUnless(layer, inputOf(L) == got,
                     "reads " + text(inputOf(L)) + " values where it is handed " + text(got) + " from layer " +
                         std::to_string(from));
    }

    // Layer j.layer reads the parts one after another, then the runner's planes.
    void joinCheck(const network_plan::join& j) const {
        CHECK_LT(j.layer, count) << "Network join at layer " << j.layer << " is past its end";
        const net_layer& L = N[j.layer];
        const Extents in = inputOf(L);
        // Counting starts with the planes (or, for a dense reader, the values) that the runner
        // appends after the parts.
        int64_t planes = j.extra;
        std::string from;
        for (const network_plan::part& p : j.parts) {
            CHECK_LT(p.from, count) << "Network join " << p.from << " -> " << j.layer << " is past its end";
            const Extents got = outputOf(N[p.from]);
            // kAll takes every plane of the source and kValid takes its out_c_valid; any other
            // value is a literal plane count, which must lie within 0..got.c.
            const int64_t c = p.channels == network_plan::kAll     ? got.c
                              : p.channels == network_plan::kValid ? N[p.from].out_c_valid
                                                                   : p.channels;
            refuseUnless(p.from, c >= 0 && c <= got.c,
                         "gives " + text(got) + " values where layer " + std::to_string(j.layer) + " takes " +
                             std::to_string(c) + " of its planes");
            // A part's size is the source's rows and columns times the part's scale, plus its
            // border.
            const Extents part{c, sum(product({got.h, p.scale}), p.border), sum(product({got.w, p.scale}), p.border)};
            if (dense(L)) {
                // A dense reader takes each part flattened, counted as c*h*w values; scale and
                // border are not applied in this case.
                planes = sum(planes, product({c, got.h, got.w}));
            } else {
                refuseUnless(j.layer, part.h == in.h && part.w == in.w,
                             "reads " + text(in) + " values where it is handed " + text(part) + " from layer " +
                                 std::to_string(p.from));
                // Each part's spatial size must match the input. Its planes add to the total, so
                // parts of 16 and 8 planes with no extra need in_c = 24.
                planes = sum(planes, c);
            }
            from += (from.empty() ? "" : ", ") + std::to_string(p.from);
        }
        const int64_t reads = dense(L) ? in.values() : in.c;
        // A dense reader compares values and any other layer compares planes. The runner's extra
        // planes count in both cases.
        refuseUnless(j.layer, reads == planes,
                     "reads " + text(in) + " values where it is handed " + std::to_string(planes) +
                         (dense(L) ? " values" : " planes") + " joined from layers " + from +
                         (j.extra ? " and the runner" : ""));
    }

    // Offset convolution p, deformable convolution p + 1 on the same input.
    void markDeformable(uint64_t p, std::vector<bool>& deformable) const {
        // Checked before indexing, so a pair at the last layer fails here instead of writing past
        // the flags.
        CHECK_LT(p + 1, count) << "Pair at layer " << p << " is past the network's end";
        deformable[p + 1] = true;
    }

    void pairChecks(uint64_t p) const {
        const net_layer& O = N[p];
        const net_layer& D = N[p + 1];
        // Both layers must be ordinary or grouped convolutions, neither fully connected nor
        // per-channel.
        refuseUnless(p, !dense(O) && !depthwise(O) && !dense(D) && !depthwise(D),
                     "and the next are no offset and deformable convolution");
        refuseUnless(p + 1, inputOf(D) == inputOf(O),
                     "reads " + text(inputOf(D)) + " values where its offset convolution's input is " +
                         text(inputOf(O)));
        const int64_t G = std::max<int64_t>(D.deform_groups, 1);
        // The offset layer gives one (x, y) pair per tap per offset group, at the deformable
        // layer's output size. For example, a 3x3 kernel with one group needs 18 channels.
        const Extents offsets{product({2, D.kernel_h, D.kernel_w, G}), D.out_h, D.out_w};
        refuseUnless(p, outputOf(O) == offsets,
                     "gives " + text(outputOf(O)) + " values where layer " + std::to_string(p + 1) +
                         " reads offsets of " + text(offsets));
        refuseUnless(p + 1, D.in_c % G == 0,
                     "has " + std::to_string(G) + " offset groups for " + std::to_string(D.in_c) + " input channels");
    }

};

}  // namespace

network_cost check_network_cost(const net_layer* layers, uint64_t count, const std::string& name,
                                const network_plan& plan) {
    return Checker(layers, count, name).run(plan);
}

void check_layer_record(const net_layer& layer, uint64_t index, const std::string& name) {
    // note: an ordinary layer's operations and the lesser working memory of both roles
    // are what the layer costs whatever role the plan gives it
    const int64_t ops = recordChecks(layer, index, name, false);
    refuseLayerUnless(index, name, ops <= kMaxNetworkOperations,
                      "takes " + std::to_string(ops) + " operations, more than the " +
                          std::to_string(kMaxNetworkOperations) + " one pass may take");
    // The lesser of the two roles' working memory is checked, so a record is refused only when it
    // is over the bound in either role.
    workCheck(index, name, std::min(layer_working_bytes(layer, false), layer_working_bytes(layer, true)));
}

}  // namespace vantor

#include "hair_networks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/filenames.h"
#include "designed_layers.h"
#include "kit_tree.h"
#include "kit_writer.h"

namespace kit {

namespace {

using designed::Layer;

// The centre tap of (oc, ic).
float& centre(Layer& l, int oc, int ic) {
    return l.w(oc, ic, static_cast<int>(l.kh / 2), static_cast<int>(l.kw / 2));
}

// Channel counts of one block: the offset convolution (18 offsets), the deformable
// convolution (mid) and the closing 3 x 3 convolution (out).
struct BlockShape {
    int in = 8, mid = 8, out = 8;
};

// The 44 records of the hair architecture with zero weights: encoder blocks 0-21 on
// one-pixel bordered inputs (valid 3 x 3; 256 at stride 1, then stride 2 down to 8,
// 4, and 4 at stride 1), decoder blocks 24-39 on bordered 2x upsampled inputs with the
// skips G5..G0 appended (8 up to 256), each block closed by a 1 x 1 convolution, and
// the closing 1 x 1 offset and deformable pair at 256 with `outPlanes` planes.
std::vector<Layer> hairSkeleton(const BlockShape (&encoder)[8], const BlockShape (&decoder)[6], int outPlanes) {
    std::vector<Layer> L;
    auto block = [&](const BlockShape& s, int W, int stride) {
        L.push_back(designed::layer(s.in, 18, 3, 3, W, stride, 0, 0));
        L.push_back(designed::layer(s.in, s.mid, 3, 3, W, stride, 0, 0, true));
        L.push_back(designed::layer(s.mid, s.out, 1, 1, L.back().outW, 1, 0, 0));
    };
    const int encoderInput[8] = {258, 258, 130, 66, 34, 18, 10, 6};
    for (int b = 0; b < 8; ++b) block(encoder[b], encoderInput[b], b == 0 || b == 7 ? 1 : 2);
    int W = 10;
    for (int d = 0; d < 6; ++d, W = 2 * (W - 2) + 2) block(decoder[d], W, 1);
    L.push_back(designed::layer(decoder[5].out, 2, 1, 1, 256, 1, 0, 0));
    L.push_back(designed::layer(decoder[5].out, outPlanes, 1, 1, 256, 1, 0, 0, true));
    return L;
}

std::string bytesOf(const std::vector<Layer>& layers) {
    if (layers.size() != 44) throw std::logic_error("the hair architecture has 44 layers");
    return designed::fileOf(layers);
}

// ---- The colour rule. Violations are linear in the pixel's bytes; each costs its
// hinge: rule = 1 - sum relu(violation). Scaled so that one violation of `margin`
// levels rejects.
struct Violation {
    double red, green, blue, constant;  // violation = red*R + green*G + blue*B + constant (bytes)
};

// Too bright (luma above 135, margin 25): skin in light, background, highlights.
// Not warm (red less than 12 levels above blue, margin 15): grey and blue background,
// the collar and shadows in grey.
const Violation kViolations[] = {
    {0.299 / 25, 0.587 / 25, 0.114 / 25, -135.0 / 25},
    {-1.0 / 15, 0.0, 1.0 / 15, 12.0 / 15},
};
constexpr int kViolationCount = sizeof(kViolations) / sizeof(kViolations[0]);

double smoothInside(double value) { return std::min(1.0, std::max(0.0, value)); }

// The 32 x 32 table of the prior: the value at the centre of each 8 x 8 cell.
constexpr int kTable = 32;

std::vector<float> priorTable() {
    std::vector<float> table(kTable * kTable);
    for (int r = 0; r < kTable; ++r)
        for (int c = 0; c < kTable; ++c) table[static_cast<size_t>(r * kTable + c)] = hairPrior(8.0f * c + 3.5f, 8.0f * r + 3.5f);
    return table;
}

}  // namespace

float hairPrior(float x, float y) {
    // Inside the skull outline (top of the crop to below the ears) ...
    const double sx = (x - 128.0) / 80.0, sy = (y - 100.0) / 100.0;
    const double skull = smoothInside((1.0 - std::sqrt(sx * sx + sy * sy)) / 0.12 + 0.5);
    // ... outside the face (brows to below the chin, cheek to cheek) ...
    const double fx = (x - 128.0) / 44.0, fy = (y - 120.0) / 58.0;
    const double face = smoothInside((std::sqrt(fx * fx + fy * fy) - 1.0) / 0.15 + 0.5);
    // ... and above the ear lobes: nothing at the chin or below.
    const double low = smoothInside((135.0 - y) / 15.0);
    return static_cast<float>(skull * face * low);
}

float hairColourRule(int blue, int green, int red) {
    double rule = 1.0;
    for (const Violation& v : kViolations)
        rule -= std::max(0.0, v.red * red + v.green * green + v.blue * blue + v.constant);
    return static_cast<float>(rule);
}

std::string hairSegmentationNetwork() {
    BlockShape encoder[8];
    encoder[0] = {3, 8, 8};
    encoder[3] = {8, 8, 3 + 2 * kTable};  // 32 x 32: C, X, Y and the hinges of X and Y
    encoder[4] = {3 + 2 * kTable, 8, 8};
    const int cells = kTable * kTable;
    BlockShape decoder[6];
    for (BlockShape& d : decoder) d = {16, 8, 8};
    decoder[2] = {8 + encoder[3].out, cells + 2 * kTable, 8};
    std::vector<Layer> L = hairSkeleton(encoder, decoder, 1);

    // Block 0 at 256. Layer 1: C = 1, the colours shifted to R+1, G+1, B+1 (bytes/127.5,
    // never negative, so the leaky rectifier keeps them) and the violations.
    // Layer 2: C and the rule h = leaky(1 - sum relu(z)), relu(z) = (leaky(z) - 0.2 z)/0.8.
    Layer& colour = L[1];
    colour.bias[0] = 1.0f;
    for (int c = 0; c < 3; ++c) {
        centre(colour, 1 + c, c) = 1.0f;
        colour.bias[static_cast<size_t>(1 + c)] = 1.0f;
    }
    // Plane c holds v = byte/127.5 - 1 (red, green, blue), so byte = 127.5 (v + 1).
    Layer& rule = L[2];
    centre(rule, 0, 0) = 1.0f;
    double ruleBias = 1.0;
    for (int k = 0; k < kViolationCount; ++k) {
        const Violation& v = kViolations[k];
        const double perPlane[3] = {127.5 * v.red, 127.5 * v.green, 127.5 * v.blue};
        const double constant = 127.5 * (v.red + v.green + v.blue) + v.constant;
        for (int c = 0; c < 3; ++c) centre(colour, 4 + k, c) = static_cast<float>(perPlane[c]);
        colour.bias[static_cast<size_t>(4 + k)] = static_cast<float>(constant);
        // z = sum perPlane[c] * s_c + (constant - sum perPlane[c]) with s_c = v_c + 1.
        centre(rule, 1, 4 + k) = -1.25f;
        for (int c = 0; c < 3; ++c) centre(rule, 1, 1 + c) += static_cast<float>(0.25 * perPlane[c]);
        ruleBias += 0.25 * (constant - (perPlane[0] + perPlane[1] + perPlane[2]));
    }
    rule.bias[1] = static_cast<float>(ruleBias);

    // Block 6 at 64: C from the bias; layer 8 counts the in-image taps to the left with
    // a 1 x 64 kernel padded 63 on the left, which is the column X (0..63).
    L[7].bias[0] = 1.0f;
    Layer ramp = designed::layer(8, 8, 1, 64, 64, 1, 0, 63);
    ramp.w(0, 0, 0, 63) = 1.0f;
    for (int kx = 0; kx < 63; ++kx) ramp.w(1, 0, 0, kx) = 1.0f;
    L[8] = ramp;

    // Block 9 at 32: the stride-2 sample keeps C and X32 = 2j (centre tap of the
    // bordered window is image pixel 2j); layer 11 counts the rows above with a 32 x 1
    // kernel padded 31 on top (the row Y), and makes the hinges leaky(X - 2k) and
    // leaky(Y - k), k = 0..31.
    L[10].bias[0] = 1.0f;
    centre(L[10], 1, 1) = 1.0f;
    Layer rows = designed::layer(8, 3 + 2 * kTable, 32, 1, 32, 1, 31, 0);
    rows.w(0, 0, 31, 0) = 1.0f;
    rows.w(1, 1, 31, 0) = 1.0f;
    for (int ky = 0; ky < 31; ++ky) rows.w(2, 0, ky, 0) = 1.0f;
    for (int k = 0; k < kTable; ++k) {
        rows.w(3 + k, 1, 31, 0) = 1.0f;
        rows.bias[static_cast<size_t>(3 + k)] = -2.0f * k;
        for (int ky = 0; ky < 31; ++ky) rows.w(3 + kTable + k, 0, ky, 0) = 1.0f;
        rows.bias[static_cast<size_t>(3 + kTable + k)] = -1.0f * k;
    }
    L[11] = rows;

    // Decoder 30 at 32: input planes 0..7 upsampled (zero), then the skip: C at 8, X at
    // 9, Y at 10, leaky(X - 2k) at 11 + k, leaky(Y - k) at 43 + k. With
    // r_k = relu(X - 2k) = 1.25 leaky(X - 2k) - 0.25 X + 0.5 k, the column indicator
    // [X = 2c] = (r_{c-1} - 2 r_c + r_{c+1})/2 is linear (r_{-1} = X + 2, r_32 = 0), and
    // so is the row indicator [Y = r] = s_{r-1} - 2 s_r + s_{r+1} with s_k = relu(Y - k).
    // Layer 31 makes leaky(x_c + y_r - 1) for every cell and passes x_c and y_r;
    // layer 32 turns them into the one-hot code, (leaky(z) - 0.2 z)/0.8, times the table.
    const int inX = 9, inY = 10, inHx = 11, inHy = 11 + kTable;
    // A linear form over the 75 input planes plus a constant.
    struct Form {
        std::vector<double> w = std::vector<double>(static_cast<size_t>(8 + 3 + 2 * kTable), 0.0);
        double constant = 0;
        void add(const Form& o, double f) {
            for (size_t i = 0; i < w.size(); ++i) w[i] += f * o.w[i];
            constant += f * o.constant;
        }
    };
    auto hinge = [&](int k, bool column) {
        Form f;
        const int ramp = column ? inX : inY;
        const double step = column ? 2.0 : 1.0;
        if (k < 0) {
            f.w[static_cast<size_t>(ramp)] = 1.0;
            f.constant = step;
        } else if (k < kTable) {
            f.w[static_cast<size_t>((column ? inHx : inHy) + k)] = 1.25;
            f.w[static_cast<size_t>(ramp)] = -0.25;
            f.constant = 0.25 * step * k;
        }
        return f;
    };
    auto indicator = [&](int i, bool column) {
        Form f;
        const double scale = column ? 0.5 : 1.0;
        f.add(hinge(i - 1, column), scale);
        f.add(hinge(i, column), -2.0 * scale);
        f.add(hinge(i + 1, column), scale);
        return f;
    };
    Layer& cellLayer = L[31];
    auto setForm = [&](int oc, const Form& f, double extra) {
        for (size_t i = 0; i < f.w.size(); ++i)
            if (f.w[i] != 0.0) centre(cellLayer, oc, static_cast<int>(i)) = static_cast<float>(f.w[i]);
        cellLayer.bias[static_cast<size_t>(oc)] = static_cast<float>(f.constant + extra);
    };
    std::vector<Form> columns, rowsOf;
    for (int i = 0; i < kTable; ++i) {
        columns.push_back(indicator(i, true));
        rowsOf.push_back(indicator(i, false));
    }
    for (int r = 0; r < kTable; ++r)
        for (int c = 0; c < kTable; ++c) {
            Form f = columns[static_cast<size_t>(c)];
            f.add(rowsOf[static_cast<size_t>(r)], 1.0);
            setForm(r * kTable + c, f, -1.0);
        }
    for (int i = 0; i < kTable; ++i) {
        setForm(cells + i, columns[static_cast<size_t>(i)], 0.0);
        setForm(cells + kTable + i, rowsOf[static_cast<size_t>(i)], 0.0);
    }
    const std::vector<float> table = priorTable();
    Layer& tableLayer = L[32];
    double tableBias = 0.0;
    std::vector<double> columnSums(kTable, 0.0), rowSums(kTable, 0.0);
    for (int r = 0; r < kTable; ++r)
        for (int c = 0; c < kTable; ++c) {
            const double t = table[static_cast<size_t>(r * kTable + c)];
            centre(tableLayer, 0, r * kTable + c) = static_cast<float>(1.25 * t);
            columnSums[static_cast<size_t>(c)] += t;
            rowSums[static_cast<size_t>(r)] += t;
            tableBias += 0.25 * t;
        }
    for (int i = 0; i < kTable; ++i) {
        centre(tableLayer, 0, cells + i) = static_cast<float>(-0.25 * columnSums[static_cast<size_t>(i)]);
        centre(tableLayer, 0, cells + kTable + i) = static_cast<float>(-0.25 * rowSums[static_cast<size_t>(i)]);
    }
    tableLayer.bias[0] = static_cast<float>(tableBias);

    // Decoders 33 and 36: bilinear 2x of the prior (plane 0), passed on.
    for (int d : {33, 36}) {
        designed::blurTaps(L[static_cast<size_t>(d + 1)], 0, 0, 1.0f);
        centre(L[static_cast<size_t>(d + 2)], 0, 0) = 1.0f;
    }
    // Decoder 39 at 256: the prior (plane 0) to full size; the rule (skip plane 9)
    // shifted by 10 to stay positive. Layer 41: q = leaky(prior + rule - 1), and passes
    // both on; the output p = 1.3 relu(prior + rule - 1) = 1.625 (q - 0.2 z).
    designed::blurTaps(L[40], 0, 0, 1.0f);
    centre(L[40], 1, 9) = 1.0f;
    L[40].bias[1] = 10.0f;
    Layer& gate = L[41];
    centre(gate, 0, 0) = 1.0f;
    centre(gate, 0, 1) = 1.0f;
    gate.bias[0] = -11.0f;
    centre(gate, 1, 0) = 1.0f;
    centre(gate, 2, 1) = 1.0f;
    Layer& out = L[43];
    centre(out, 0, 0) = 1.625f;
    centre(out, 0, 1) = -0.325f;
    centre(out, 0, 2) = -0.325f;
    out.bias[0] = 0.325f * 11.0f;
    return bytesOf(L);
}

std::string relightingNetwork() {
    // Knots -1, the inner knots, 1 of the piecewise-linear inverse tanh.
    const std::vector<double> knots = designed::inverseTanhKnots();
    const int inner = static_cast<int>(knots.size()) - 2;
    BlockShape encoder[8];
    encoder[0] = {3, 8, 8};
    BlockShape decoder[6];
    for (BlockShape& d : decoder) d = {16, 8, 8};
    decoder[5] = {16, 8, 3 + 3 * inner};
    std::vector<Layer> L = hairSkeleton(encoder, decoder, 3);

    // Block 0 carries s = v + 1 of red, green and blue (bytes/127.5) into G0.
    for (int c = 0; c < 3; ++c) {
        centre(L[1], c, c) = 1.0f;
        L[1].bias[static_cast<size_t>(c)] = 1.0f;
        centre(L[2], c, c) = 1.0f;
    }
    // Decoder 39: s from the skip (planes 8..10); layer 41 passes s and makes the
    // hinges leaky(v - knot); layer 43 sums the inverse of tanh from them, and the
    // runner's tanh gives v back.
    for (int c = 0; c < 3; ++c) centre(L[40], c, 8 + c) = 1.0f;
    Layer& hinges = L[41];
    for (int c = 0; c < 3; ++c) {
        centre(hinges, c, c) = 1.0f;
        for (int m = 0; m < inner; ++m) {
            const int channel = 3 + c * inner + m;
            centre(hinges, channel, c) = 1.0f;
            hinges.bias[static_cast<size_t>(channel)] = static_cast<float>(-1.0 - knots[static_cast<size_t>(m + 1)]);
        }
        designed::inverseTanhOutput(L[43], c, c, 3 + c * inner, knots, 1.0);
    }
    return bytesOf(L);
}

void writeHairNetworks(KitWriter& writer, const KitContents& contents) {
    namespace fn = ::filenames;
    const std::string segmentation = join(join(join(fn::hairResourcesFolder, fn::hairSegmentationFolder),
                                               fn::hairNetworkFolder),
                                          fn::hairNetworkFilename);
    writer.text(segmentation, hairSegmentationNetwork());
    if (contents.full) writer.text(join(fn::relightingFolder, fn::relightingSmallNetFilename), relightingNetwork());
}

}  // namespace kit

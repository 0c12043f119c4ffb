#include "head_network.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/filenames.h"
#include "designed_layers.h"
#include "head_shape.h"
#include "painter.h"
#include "stages/texture_filling.h"

namespace kit {

using namespace designed;

namespace {

// ---- The template head in the layout of the predicted texture and geometry.

// Shifts that keep every field positive through the leaky rectifiers.
constexpr double kWarpShift = 600.0;
constexpr double kWindowShift = 1.0;
constexpr double kFieldShift = 5.0;

// The table's cells, and the channels of layer 41 that code them.
constexpr int kCells = 32;
constexpr int kCellChannels = kCells * kCells;
constexpr int kOneHotChannels = kCellChannels + 2 * kCells + 8;  // cells, x_j, y_i, constant, spare

double shiftOf(int field) {
    if (field == kFieldWarpY || field == kFieldWarpX) return kWarpShift;
    if (field == kFieldWindow) return kWindowShift;
    return kFieldShift;
}

// Angle from the front meridian (positive toward +x) of a fractional geometry column.
double layoutAngle(double column) {
    const double a = vantor::getParameterizationAngle(static_cast<float>(column), 256);
    double psi = kPi - a;
    while (psi >= kPi) psi -= 2.0 * kPi;
    while (psi < -kPi) psi += 2.0 * kPi;
    return psi;
}

constexpr int kHatRows = 50;
constexpr int kCylinderRows = 206;
const cv::Point3d kHatCentre(0.0, kCylinderTop, kAxisZ);

struct SurfaceSample {
    cv::Point3d point;  // frame R
    double radius;      // from the axis (cylinder) or the hat centre (hat)
    double psi;
};

// The template surface along the ray of a fractional geometry pixel.
SurfaceSample surfaceAt(double row, double column) {
    SurfaceSample s;
    s.psi = layoutAngle(column);
    if (row <= kHatRows - 1) {
        const double phi = std::max(0.0, row + 1.0) / kHatRows * (kPi / 2);
        const double r = radius(s.psi, kCylinderTop);
        s.radius = 1.0 / std::sqrt(std::pow(std::sin(phi) / r, 2) + std::pow(std::cos(phi) / kHatHeight, 2));
        const cv::Point3d direction(std::sin(s.psi) * std::sin(phi), -std::cos(phi), -std::cos(s.psi) * std::sin(phi));
        s.point = kHatCentre + s.radius * direction;
    } else {
        const double y = kCylinderTop + (kCylinderBottom - kCylinderTop) * (row - (kHatRows - 1)) / kCylinderRows;
        s.radius = radius(s.psi, y);
        s.point = cylinderPoint(s.psi, y);
    }
    return s;
}

// Geometry coordinates of a texel of the 512 texture (two texels per sample; sample row
// i sits at texel row 2i + 1).
SurfaceSample surfaceAtTexel(double x, double y) { return surfaceAt((y - 1.0) / 2.0, x / 2.0); }

// Face window of the canonical frame (the templates' skin blending uses the same one).
double windowAt(const SurfaceSample& s) {
    if (std::abs(s.psi) >= kPi * 75 / 180 || s.point.y < kCylinderTop - 0.03) return 0.0;
    const cv::Point2d q = projectToRoi(s.point);
    const double ex = (q.x - 256.0) / 88.0, ey = (q.y - 235.0) / 118.0;
    const double rho = std::sqrt(ex * ex + ey * ey);
    if (rho <= 0.8) return 1.0;
    if (rho >= 1.0) return 0.0;
    return 0.5 * (1.0 + std::cos(kPi * (rho - 0.8) / 0.2));
}

// Height of the hairline over the angle from the front: forehead, temples, above the
// ears, nape.
double hairline(double psi) {
    const double a = std::abs(psi);
    const double knots[4][2] = {{0.0, -0.12}, {0.7, -0.06}, {kPi / 2, -0.03}, {kPi, 0.04}};
    double h = knots[0][1];
    for (int k = 1; k < 4; ++k) h += (knots[k][1] - knots[k - 1][1]) * smoothstep(knots[k - 1][0], knots[k][0], a);
    return h;
}

double capAt(const SurfaceSample& s) {
    const double h = hairline(s.psi);
    return 1.0 - smoothstep(h - 0.005, h + 0.005, s.point.y);
}

// Hair thickness (metres): 8 mm at the hairline growing to 15 mm at the crown.
double thicknessAt(const SurfaceSample& s) {
    const double h = hairline(s.psi);
    const double top = kCylinderTop - kHatHeight;
    return 0.008 + 0.007 * smoothstep(h, top, s.point.y);
}

// One level of the decoder's interpolation along an axis: n values to 2n.
cv::Mat levelMatrix(int n, bool wrap) {
    cv::Mat m = cv::Mat::zeros(2 * n, n, CV_64F);
    auto source = [&](int k) {  // coarse index of upsampled position k, with the border
        if (k < 0) return wrap ? n - 1 : 0;
        if (k >= 2 * n) return wrap ? 0 : n - 1;
        return k / 2;
    };
    for (int p = 0; p < 2 * n; ++p) {
        m.at<double>(p, source(p - 1)) += 0.25;
        m.at<double>(p, source(p)) += 0.5;
        m.at<double>(p, source(p + 1)) += 0.25;
    }
    return m;
}

// The interpolation from the 32 cells to `side` values along one axis.
cv::Mat chainMatrix(int side, bool wrap) {
    cv::Mat a = cv::Mat::eye(kCells, kCells, CV_64F);
    for (int n = kCells; n < side; n *= 2) a = levelMatrix(n, wrap) * a;
    if (a.rows != side) throw std::invalid_argument("table sizes are 32 times a power of two");
    return a;
}

// The bald geometry table: least squares over every geometry pixel, which the runner
// reads at texel (2i, 2j) of the 512 field.
cv::Mat baldTable() {
    cv::Mat target(256, 256, CV_64F);
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; ++j) target.at<double>(i, j) = clampedAtanh(6.0 * templateRadius(i, j) - 1.0);
    const cv::Mat rows = chainMatrix(512, false), columns = chainMatrix(512, true);
    cv::Mat bv(256, kCells, CV_64F), bh(256, kCells, CV_64F);
    for (int i = 0; i < 256; ++i) {
        rows.row(2 * i).copyTo(bv.row(i));
        columns.row(2 * i).copyTo(bh.row(i));
    }
    cv::Mat pv, ph;
    cv::invert(bv, pv, cv::DECOMP_SVD);
    cv::invert(bh, ph, cv::DECOMP_SVD);
    return pv * target * ph.t();
}

}  // namespace

double templateRadius(double row, double column) { return surfaceAt(row, column).radius; }

cv::Mat interpolateTable(const cv::Mat& table, int side) {
    return chainMatrix(side, false) * table * chainMatrix(side, true).t();
}

HeadNetworkDesign headNetworkDesign() {
    HeadNetworkDesign d;
    for (cv::Mat& t : d.tables) t = cv::Mat::zeros(kCells, kCells, CV_64F);
    for (int r = 0; r < kCells; ++r) {
        for (int c = 0; c < kCells; ++c) {
            const double x = 16.0 * c + 7.5, y = 16.0 * r + 7.5;
            const SurfaceSample s = surfaceAtTexel(x, y);
            cv::Point2d q = projectToRoi(s.point);
            q.x = std::min(510.0, std::max(1.0, q.x));
            q.y = std::min(510.0, std::max(1.0, q.y));
            d.tables[kFieldWarpY].at<double>(r, c) = q.y - y;
            d.tables[kFieldWarpX].at<double>(r, c) = q.x - x;
            d.tables[kFieldWindow].at<double>(r, c) = windowAt(s);
            d.tables[kFieldMask].at<double>(r, c) = clampedAtanh(2.0 * capAt(s) - 1.0);
            d.tables[kFieldThickness].at<double>(r, c) = clampedAtanh(2.0 * (3.0 * thicknessAt(s) - 0.003) - 1.0);
        }
    }
    d.tables[kFieldBald] = baldTable();
    d.knots = inverseTanhKnots();
    const cv::Vec3b skin = kTemplateSkin;  // blue, green, red
    for (int c = 0; c < 3; ++c) d.scalp[c] = skin[2 - c] * (2.0 / 255.0) - 1.0;
    return d;
}

std::string headNetworkFile(const HeadNetworkDesign& design) {
    std::vector<Layer> net;
    // 0-2: E = (R+1, G+1, B+1, 1, 0 x 8): the colours kept positive through the rectifiers.
    net.push_back(square(3, 18, 3, 512, 1, true));
    Layer first = square(3, 8, 3, 512, 1, true, true);
    for (int c = 0; c < 3; ++c) {
        first.w(c, c, 1, 1) = 1.0f;
        first.bias[c] = 1.0f;
    }
    first.bias[3] = 1.0f;
    net.push_back(first);
    Layer e = square(8, 12, 1, 512, 1, false);
    for (int c = 0; c < 4; ++c) e.w(c, c, 0, 0) = 1.0f;
    net.push_back(e);
    // 3-14: encoder and the half-resolution branch.
    plumbingBlock(net, 12, 512, 2, true);
    plumbingBlock(net, 8, 256, 2, true);
    plumbingBlock(net, 3, 256, 1, true);
    plumbingBlock(net, 8, 256, 2, true);
    net.push_back(plumbing(square(16, 8, 1, 128, 1, false)));  // 15
    // 16-18: at 64, channel 0 = 1 and channel 1 = the column index (the in-image taps
    // left of the current one).
    net.push_back(square(8, 18, 3, 128, 2, true));
    net.push_back(plumbing(square(8, 8, 3, 128, 2, true, true)));
    Layer columns = layer(8, 8, 1, 64, 64, 1, 0, 63);
    columns.w(0, 0, 0, 63) = 1.0f;
    for (int k = 0; k < 63; ++k) columns.w(1, 0, 0, k) = 1.0f;
    net.push_back(columns);
    // 19-21: at 32, X = 2j (sampled at even columns), Y = i, and their hinges.
    net.push_back(square(8, 18, 3, 64, 2, true));
    Layer sample = square(8, 8, 3, 64, 2, true, true);
    sample.w(0, 0, 1, 1) = 1.0f;
    sample.w(1, 1, 1, 1) = 1.0f;
    net.push_back(sample);
    Layer ramps = layer(8, 72, 32, 1, 32, 1, 31, 0);
    ramps.w(0, 0, 31, 0) = 1.0f;
    ramps.w(1, 1, 31, 0) = 1.0f;
    for (int k = 0; k < 31; ++k) ramps.w(2, 0, k, 0) = 1.0f;
    for (int k = 0; k < kCells; ++k) {
        ramps.w(3 + k, 1, 31, 0) = 1.0f;
        ramps.bias[3 + k] = -2.0f * k;
        for (int t = 0; t < 31; ++t) ramps.w(35 + k, 0, t, 0) = 1.0f;
        ramps.bias[35 + k] = -1.0f * k;
    }
    net.push_back(ramps);
    // 22-33: the rest of the encoder.
    plumbingBlock(net, 72, 32, 2, true);
    plumbingBlock(net, 8, 16, 2, true);
    plumbingBlock(net, 8, 8, 2, true);
    plumbingBlock(net, 8, 6, 1, false);
    // 34-39: decoder up to 16.
    plumbingBlock(net, 16, 10, 1, false);
    plumbingBlock(net, 16, 18, 1, false);

    // 40-42 at 32: one-hot cells, then the table. Input channel 8 + g is channel g of
    // the ramps: 0 constant, 1 X, 2 Y, 3 + k leaky(X - 2k), 35 + k leaky(Y - k).
    net.push_back(square(80, 18, 3, 34, 1, false));
    {
        // Linear forms over the ramp channels (last entry: constant). With
        // relu(z) = 1.25 leaky(z) - 0.25 z: r_k = relu(X - 2k), s_k = relu(Y - k), and
        // x_j = [X = 2j] = (r_{j-1} - 2 r_j + r_{j+1}) / 2, y_i = s_{i-1} - 2 s_i + s_{i+1}.
        using Form = std::array<double, 73>;
        auto hinge = [&](int k, bool columnsAxis) {
            Form f{};
            if (k >= kCells) return f;  // beyond every index: zero
            const int value = columnsAxis ? 1 : 2;
            const double step = columnsAxis ? 2.0 : 1.0;
            if (k < 0) {  // relu of a positive argument: the argument itself
                f[value] = 1.0;
                f[72] = step;
                return f;
            }
            f[(columnsAxis ? 3 : 35) + k] = 1.25;
            f[value] = -0.25;
            f[72] = 0.25 * step * k;
            return f;
        };
        auto indicator = [&](int k, bool columnsAxis) {
            const Form a = hinge(k - 1, columnsAxis), b = hinge(k, columnsAxis), c = hinge(k + 1, columnsAxis);
            Form f{};
            const double scale = columnsAxis ? 0.5 : 1.0;
            for (size_t n = 0; n < f.size(); ++n) f[n] = scale * (a[n] - 2.0 * b[n] + c[n]);
            return f;
        };
        Layer cells = square(80, kOneHotChannels, 3, 34, 1, false, true);
        auto put = [&](int out, const Form& f, double extraBias) {
            for (int g = 0; g < 72; ++g) cells.w(out, 8 + g, 1, 1) = static_cast<float>(f[static_cast<size_t>(g)]);
            cells.bias[static_cast<size_t>(out)] = static_cast<float>(f[72] + extraBias);
        };
        std::vector<Form> xs, ys;
        for (int k = 0; k < kCells; ++k) {
            xs.push_back(indicator(k, true));
            ys.push_back(indicator(k, false));
        }
        for (int i = 0; i < kCells; ++i)
            for (int j = 0; j < kCells; ++j) {
                Form f{};
                for (size_t n = 0; n < f.size(); ++n) f[n] = xs[j][n] + ys[i][n];
                put(i * kCells + j, f, -1.0);
            }
        for (int k = 0; k < kCells; ++k) {
            put(kCellChannels + k, xs[k], 0.0);
            put(kCellChannels + kCells + k, ys[k], 0.0);
        }
        cells.bias[kCellChannels + 2 * kCells] = 1.0f;
        net.push_back(cells);

        // field = shift + sum T(i, j) onehot(i, j), onehot = 1.25 leaky(z) - 0.25 z with
        // z = x_j + y_i - 1. The table's mean moves into the bias to keep the sums small.
        Layer table = square(kOneHotChannels, 8, 1, 32, 1, false);
        for (int f = 0; f < kHeadFieldCount; ++f) {
            const cv::Mat& t = design.tables[static_cast<size_t>(f)];
            const double mean = cv::mean(t)[0];
            for (int i = 0; i < kCells; ++i)
                for (int j = 0; j < kCells; ++j) {
                    const double v = t.at<double>(i, j) - mean;
                    table.w(f, i * kCells + j, 0, 0) = static_cast<float>(1.25 * v);
                    table.w(f, kCellChannels + j, 0, 0) -= static_cast<float>(0.25 * v);
                    table.w(f, kCellChannels + kCells + i, 0, 0) -= static_cast<float>(0.25 * v);
                }
            table.bias[static_cast<size_t>(f)] = static_cast<float>(shiftOf(f) + mean);
        }
        table.bias[7] = 1.0f;
        net.push_back(table);
    }
    // 43-51: the fields interpolated up to 256.
    for (int W = 66; W <= 258; W = 2 * (W - 2) + 2) {
        net.push_back(square(16, 18, 3, W, 1, false));
        Layer blur = square(16, 8, 3, W, 1, false, true);
        for (int f = 0; f < 8; ++f) blurTaps(blur, f, f, 1.0f);
        net.push_back(blur);
        Layer pass = square(8, 8, 1, W - 2, 1, false);
        for (int f = 0; f < 8; ++f) pass.w(f, f, 0, 0) = 1.0f;
        net.push_back(pass);
    }
    // 52, 53: the half-resolution output, zero.
    net.push_back(square(8, 18, 3, 256, 1, true));
    Layer half = square(8, 4, 3, 256, 1, true, true);
    half.outValid = 4;
    net.push_back(half);

    // 54-56 at 512. Input: fields 0-7 (upsampled, bordered), H 8-11, E 12-23 (bordered).
    // Group 1's centre tap moves to the warp: dy, dx = the last interpolation step of
    // the warp fields.
    Layer offsets = square(24, 36, 3, 514, 1, false);
    blurTaps(offsets, 18 + 2 * 4, kFieldWarpY, 1.0f);
    blurTaps(offsets, 18 + 2 * 4 + 1, kFieldWarpX, 1.0f);
    offsets.bias[18 + 2 * 4] = static_cast<float>(-kWarpShift);
    offsets.bias[18 + 2 * 4 + 1] = static_cast<float>(-kWarpShift);
    net.push_back(offsets);
    // Gate: with d = v - t and beta = 2 (1 - alpha), P1 = d - beta and P2 = -d - beta,
    // where v + 1 = S is the sampled colour. Then b = t + relu(P1) - relu(P2) is v in
    // the window and t outside it.
    Layer gate = square(24, 16, 3, 514, 1, false, true);
    gate.deformGroups = 2;
    for (int c = 0; c < 3; ++c) {
        const double t = design.scalp[static_cast<size_t>(c)];
        gate.w(c, 12 + c, 1, 1) = 1.0f;
        blurTaps(gate, c, kFieldWindow, 2.0f);
        gate.bias[static_cast<size_t>(c)] = static_cast<float>(-(3.0 + t) - 2.0 * kWindowShift);
        gate.w(3 + c, 12 + c, 1, 1) = -1.0f;
        blurTaps(gate, 3 + c, kFieldWindow, 2.0f);
        gate.bias[static_cast<size_t>(3 + c)] = static_cast<float>((t - 1.0) - 2.0 * kWindowShift);
        gate.w(6 + c, 12 + c, 1, 1) = 1.0f;
    }
    for (int q = 0; q < 4; ++q) blurTaps(gate, 9 + q, kFieldMultiplier + q, 1.0f);
    gate.bias[13] = 1.0f;
    net.push_back(gate);
    // b = 1.25 (leaky P1 - leaky P2) - 0.5 S + 1.5 t + 0.5; out: b + 1, the hinges
    // leaky(b - knot), the four shifted fields, 1.
    const int hinges = static_cast<int>(design.knots.size()) - 2;
    const int width = 3 + 3 * hinges + 5;
    Layer colours = square(16, width, 1, 512, 1, false);
    for (int c = 0; c < 3; ++c) {
        const double t = design.scalp[static_cast<size_t>(c)];
        auto setB = [&](int out, double bias) {
            colours.w(out, c, 0, 0) = 1.25f;
            colours.w(out, 3 + c, 0, 0) = -1.25f;
            colours.w(out, 6 + c, 0, 0) = -0.5f;
            colours.bias[static_cast<size_t>(out)] = static_cast<float>(1.5 * t + 0.5 + bias);
        };
        setB(c, 1.0);
        for (int m = 0; m < hinges; ++m) setB(3 + c * hinges + m, -design.knots[static_cast<size_t>(m + 1)]);
    }
    for (int q = 0; q < 4; ++q) colours.w(3 + 3 * hinges + q, 9 + q, 0, 0) = 1.0f;
    colours.bias[static_cast<size_t>(3 + 3 * hinges + 4)] = 1.0f;
    net.push_back(colours);
    // 57, 58: no offsets; the inverse tanh of the colours and the fields without their
    // shifts, then the runner's tanh.
    net.push_back(square(width, 2, 1, 512, 1, false));
    Layer out = square(width, 7, 1, 512, 1, false, true);
    for (int c = 0; c < 3; ++c) inverseTanhOutput(out, c, c, 3 + c * hinges, design.knots, 1.0);
    for (int q = 0; q < 4; ++q) {
        out.w(3 + q, 3 + 3 * hinges + q, 0, 0) = 1.0f;
        out.bias[static_cast<size_t>(3 + q)] = static_cast<float>(-kFieldShift);
    }
    net.push_back(out);

    if (net.size() != 59) throw std::logic_error("the head network must have 59 layers");
    return fileOf(net);
}

void writeHeadNetworks(KitWriter& writer) {
    const std::string bytes = headNetworkFile(headNetworkDesign());
    const std::string folder = filenames::deepLearingResourcesFolder;
    writer.text(folder + "/net.bin", bytes);
    writer.text(folder + "/net_rotations.bin", bytes);
}

}  // namespace kit

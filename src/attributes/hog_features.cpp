/*
 * Turns an 8-bit image into HOG feature planes. Each scanned pixel's central-difference gradient
 * looks up its orientation bin in grad_bins, which compute_bins builds once. The gradient's
 * magnitude is added to four neighbouring cells of a bordered histogram with bilinear weights.
 * Cell energies then give four 2 by 2 block norms per cell, and each histogram value is normalised
 * by each norm, truncated and summed into planes offset to leave a zero border for the filter
 * size. compute_hog_features calls compute_bins itself, so the table is ready before its first
 * read.
 */
#include "attributes/hog_features.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/check.h"

namespace vantor {

uint8_t grad_bins[512 * 512];
bool bins_computed = false;

namespace {

constexpr int kBins = 18;
constexpr int kPlanes = 31;

// Nine orientations 20 degrees apart, as unit vectors.
constexpr float kDirections[9][2] = {{1.0f, 0.0f},     {0.9397f, 0.3420f},  {0.7660f, 0.6428f},
                                     {0.5f, 0.8660f},  {0.1736f, 0.9848f},  {-0.1736f, 0.9848f},
                                     {-0.5f, 0.8660f}, {-0.7660f, 0.6428f}, {-0.9397f, 0.3420f}};

std::once_flag g_binsOnce;

// Each integer gradient gets the direction with the largest absolute dot product: bin o when the
// product is positive, o + 9 when negative. Strict comparisons keep the lower bin on ties and give
// bin 0 to (0, 0). Example: dx = -10, dy = 0 gives -10 on direction 0, so bin 9.
void fillBins() {
    for (int dy = -255; dy <= 255; ++dy) {
        for (int dx = -255; dx <= 255; ++dx) {
            float best = 0.0f;
            int bin = 0;
            for (int o = 0; o < 9; ++o) {
                const float d = kDirections[o][0] * static_cast<float>(dx) + kDirections[o][1] * static_cast<float>(dy);
                if (d > best) {
                    best = d;
                    bin = o;
                } else if (-d > best) {
                    best = -d;
                    bin = o + 9;
                }
            }
            // The offset of 256 maps -255..255 onto 1..511 in each row and column.
            grad_bins[(dy + 256) * 512 + (dx + 256)] = static_cast<uint8_t>(bin);
        }
    }
    // Set after the table is full; call_once makes the fill finish before any caller of
    // compute_bins returns.
    bins_computed = true;
}

// Bilinear interpolation of a pixel coordinate onto cell centres: the cell index of
// the lower neighbour (in the bordered histogram, so + 1) and the two weights.
struct CellVote {
    int cell;
    float w0;  // weight of cell + 1
    float w1;  // weight of cell
};

CellVote cellVote(int pixel, int cellSize) {
    // Example with cellSize 8 and pixel 12: p = 12.5 / 8 - 0.5 = 1.0625, so bordered cell 2 gets
    // 0.9375 and cell 3 gets 0.0625. Pixel 0 gives p = -0.4375, putting 0.4375 into border cell 0
    // and 0.5625 into cell 1.
    const float p = (static_cast<float>(pixel) + 0.5f) / static_cast<float>(cellSize) - 0.5f;
    const float ip = std::floor(p);
    const float w0 = p - ip;
    return {static_cast<int>(ip) + 1, w0, 1.0f - w0};
}

}  // namespace

void compute_bins() { std::call_once(g_binsOnce, fillBins); }

void compute_hog_features(const cv::Mat& image, hog_data* hog, int cellSize, int filterRows, int filterCols,
                          const int* point) {
    CHECK_NOTNULL(hog);
    CHECK(image.type() == CV_8UC1) << "HOG features need an 8-bit single-channel image";
    CHECK_GT(cellSize, 0);
    compute_bins();

    const int rows = image.rows, cols = image.cols;
    // Cell counts are rounded: 100 rows give 13 cells, while 99 rows give 12 cells and only 96
    // visible rows.
    const int cellsR = static_cast<int>(static_cast<double>(rows) / cellSize + 0.5);
    const int cellsC = static_cast<int>(static_cast<double>(cols) / cellSize + 0.5);
    hog->values.size = 0;
    if (cellsR < 3 || cellsC < 3) return;

    // Example: 13 cells and a 10-row filter give 11 interior cells plus 9 rows of zero border, 20
    // rows in all, with the interior starting at row 4.
    const int outRows = cellsR - 2 + filterRows - 1;
    const int outCols = cellsC - 2 + filterCols - 1;
    const int rowOffset = (filterRows - 1) / 2, colOffset = (filterCols - 1) / 2;
    hog->rows = outRows;
    hog->cols = outCols;
    const size_t planeSize = static_cast<size_t>(outRows) * outCols;
    // note: the values of an earlier image are not kept when the array grows
    hog->values.resize_for_overwrite(kPlanes * planeSize);
    float* out = hog->values.data;
    // Zeroed on every call because only interior positions are written below.
    std::fill(out, out + kPlanes * planeSize, 0.0f);

    // Histogram with a one-cell border on every side.
    const int hCols = cellsC + 2;
    std::vector<float> hist(static_cast<size_t>(cellsR + 2) * hCols * kBins, 0.0f);
    auto H = [&](int r, int c) { return hist.data() + (static_cast<size_t>(r) * hCols + c) * kBins; };

    const int visibleR = std::min(rows, cellsR * cellSize);
    const int visibleC = std::min(cols, cellsC * cellSize);

    // Rows and columns stop one short of each edge, since the central difference reads both
    // neighbours.
    int rowLo = 1, rowHi = visibleR - 1, colLo = 1, colHi = visibleC - 1;
    if (point) {
        const int px = point[0], py = point[1];
        // About an eighth of each side around the point, clipped to the same limits as the full
        // scan.
        rowLo = std::max(py - rows / 8, 1);
        rowHi = std::min(py + rows / 8, visibleR - 1);
        colLo = std::max(px - cols / 8, 1);
        colHi = std::min(px + cols / 8, visibleC - 1);
    }
    // The columns visited in every row: groups of four starting at 1, 5, 9, ... (a
    // group is taken whole when its start lies in [colLo, colHi]; the first start past
    // colHi ends the row), then the last columns one by one up to colHi.
    std::vector<int> columns;
    {
        int g = 1;
        bool ended = false;
        // Example with visibleC 100 and no point: groups start at 1 through 93, then 97 and 98 are
        // added one by one. With colLo 40 and colHi 60, the group at 37 is skipped, groups 41 to
        // 57 are taken (columns 41 to 60), and 61 ends the row.
        for (; g < visibleC - 4; g += 4) {
            if (g < colLo) continue;
            if (g > colHi) {
                ended = true;
                break;
            }
            for (int k = 0; k < 4; ++k) columns.push_back(g + k);
        }
        if (!ended)
            for (int x = g; x < colHi; ++x) columns.push_back(x);
    }
    std::vector<CellVote> xVotes(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) xVotes[i] = cellVote(columns[i], cellSize);

    // Bytes per image row, so row[x + step] and row[x - step] are the pixels below and above.
    const int step = static_cast<int>(image.step[0]);
    for (int y = rowLo; y < rowHi; ++y) {
        const uint8_t* row = image.ptr<uint8_t>(y);
        const CellVote yv = cellVote(y, cellSize);
        float* h00 = H(yv.cell, 0);
        float* h10 = H(yv.cell + 1, 0);
        for (size_t i = 0; i < columns.size(); ++i) {
            const int x = columns[i];
            const int dx = static_cast<int>(row[x + 1]) - static_cast<int>(row[x - 1]);
            const int dy = static_cast<int>(row[x + step]) - static_cast<int>(row[x - step]);
            const float m = std::sqrt(static_cast<float>(dx * dx + dy * dy));
            const int bin = grad_bins[(dy + 256) * 512 + (dx + 256)];
            const CellVote& xv = xVotes[i];
            const size_t c0 = static_cast<size_t>(xv.cell) * kBins + bin;
            const size_t c1 = c0 + kBins;
            // The magnitude is split among the two rows and two columns of cells around the pixel;
            // the four weights sum to 1.
            h00[c0] += yv.w1 * xv.w1 * m;
            h00[c1] += yv.w1 * xv.w0 * m;
            h10[c0] += yv.w0 * xv.w1 * m;
            h10[c1] += yv.w0 * xv.w0 * m;
        }
    }

    // Gradient energy of every cell, contrast-insensitive.
    std::vector<float> energy(static_cast<size_t>(cellsR) * cellsC);
    // Energy of each visible cell, read at its bordered position (r + 1, c + 1).
    for (int r = 0; r < cellsR; ++r) {
        for (int c = 0; c < cellsC; ++c) {
            const float* h = H(r + 1, c + 1);
            float e = 0.0f;
            for (int o = 0; o < 9; ++o) {
                const float v = h[o] + h[o + 9];
                e += v * v;
            }
            energy[static_cast<size_t>(r) * cellsC + c] = e;
        }
    }
    auto E = [&](int r, int c) { return energy[static_cast<size_t>(r) * cellsC + c]; };

    // Only cells with a neighbour on every side are output: output (r, c) is visible cell (r + 1,
    // c + 1), which is bordered histogram cell (r + 2, c + 2).
    for (int r = 0; r < cellsR - 2; ++r) {
        for (int c = 0; c < cellsC - 2; ++c) {
            // Sums over the four 2 by 2 blocks holding the cell: below-right, above-right,
            // below-left and above-left.
            const float s[4] = {
                E(r + 1, c + 1) + E(r + 1, c + 2) + E(r + 2, c + 1) + E(r + 2, c + 2),
                E(r, c + 1) + E(r, c + 2) + E(r + 1, c + 1) + E(r + 1, c + 2),
                E(r + 1, c) + E(r + 1, c + 1) + E(r + 2, c) + E(r + 2, c + 1),
                E(r, c) + E(r, c + 1) + E(r + 1, c) + E(r + 1, c + 1),
            };
            float t[4], g[4], texture[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int k = 0; k < 4; ++k) {
                // min(h, t) * g equals 0.5 * min(h / n, 0.2) with n = sqrt(s + 0.0001), so
                // truncation needs no division per bin. The 0.0001 keeps t positive for an empty
                // block.
                t[k] = 0.2f * std::sqrt(s[k] + 0.0001f);
                g[k] = 0.1f / t[k];
            }
            const float* h = H(r + 2, c + 2);
            float* o0 = out + static_cast<size_t>(r + rowOffset) * outCols + (c + colOffset);
            for (int o = 0; o < kBins; ++o) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) {
                    const float v = std::min(h[o], t[k]) * g[k];
                    sum += v;
                    // texture[k] sums the 18 sensitive values for block k and feeds planes 27 to
                    // 30.
                    texture[k] += v;
                }
                // Plane o lies o * planeSize floats after plane 0.
                o0[o * planeSize] = sum;
            }
            for (int o = 0; o < 9; ++o) {
                const float v = h[o] + h[o + 9];
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum += std::min(v, t[k]) * g[k];
                o0[(kBins + o) * planeSize] = sum;
            }
            for (int k = 0; k < 4; ++k) o0[(27 + k) * planeSize] = 0.4714f * texture[k];
        }
    }
}

}  // namespace vantor

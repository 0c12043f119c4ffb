#include "texture/smooth_map_solves.h"

#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fitting/sparse_ldlt.h"
#include "texture/texture_checks.h"

namespace vantor {
namespace {

// Neighbour offsets (column, row) in the order every grid solve visits them.
constexpr int kNeighbourOffsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// The grid neighbour of (row, col) at offset `k`, or false when there is none. Rows
// never wrap; columns wrap when `wrapColumns` is set.
bool gridNeighbour(int row, int col, int k, int rows, int cols, bool wrapColumns, int& nrow, int& ncol) {
    nrow = row + kNeighbourOffsets[k][1];
    ncol = col + kNeighbourOffsets[k][0];
    if (nrow < 0 || nrow >= rows) return false;
    if (ncol < 0 || ncol >= cols) {
        if (!wrapColumns) return false;
        ncol += ncol < 0 ? cols : -cols;
    }
    return true;
}

// Inserts one column's entries, the diagonal last as the assembly rule has it; only the
// lower triangle is read by the factorisation, so the whole column may be inserted.
void insertColumn(SparseMatrixF& matrix, int column, const std::vector<int>& rows, float diagonal) {
    for (int row : rows) matrix.insert(row, column) = -1.f;
    matrix.insert(column, column) = diagonal;
}

}  // namespace

void interpolateWeights(cv::Mat& weights, float weight) {
    CHECK(!weights.empty());
    TEXTURE_CHECK(weights.type() == CV_32FC1);
    const int rows = weights.rows;
    const int cols = weights.cols;
    const int count = rows * cols;

    SparseMatrixF matrix(count, count);
    matrix.reserve(Eigen::VectorXi::Constant(count, 5));
    Eigen::VectorXf rhs = Eigen::VectorXf::Zero(count);
    std::vector<int> neighbours;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const int p = row * cols + col;
            neighbours.clear();
            for (int k = 0; k < 4; ++k) {
                int nrow, ncol;
                if (gridNeighbour(row, col, k, rows, cols, false, nrow, ncol)) neighbours.push_back(nrow * cols + ncol);
            }
            const float v = weights.at<float>(row, col);
            float diagonal = static_cast<float>(neighbours.size());
            if (!std::isnan(v)) {
                diagonal += weight;
                rhs[p] = v * weight;
            }
            insertColumn(matrix, p, neighbours, diagonal);
        }
    }
    matrix.makeCompressed();

    SparseLdlt solver(SparseLdlt::Ordering::kNestedDissection);
    solver.compute(matrix);
    const Eigen::VectorXf x = solver.solve(rhs);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) weights.at<float>(row, col) = x[row * cols + col];
}

void regularizeHairMultipliers(cv::Mat& hairMultipliers) {
    if (hairMultipliers.empty()) return;
    TEXTURE_CHECK(hairMultipliers.type() == CV_32FC1);
    const int rows = hairMultipliers.rows;
    const int cols = hairMultipliers.cols;
    const int count = rows * cols;

    SparseMatrixF matrix(count, count);
    matrix.reserve(Eigen::VectorXi::Constant(count, 5));
    Eigen::VectorXf rhs = Eigen::VectorXf::Zero(count);
    std::vector<int> neighbours;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const int p = row * cols + col;
            const float v = hairMultipliers.at<float>(row, col);
            if (v > 1.f) rhs[p] = 0.001f * (1.f - v);
            neighbours.clear();
            float diagonal = 0.001f;
            for (int k = 0; k < 4; ++k) {
                int nrow, ncol;
                if (!gridNeighbour(row, col, k, rows, cols, true, nrow, ncol)) continue;
                const int q = nrow * cols + ncol;
                // note: a map one or two columns wide wraps onto itself or onto the same
                // neighbour twice; summing keeps the Laplacian consistent.
                if (q == p) continue;
                neighbours.push_back(q);
                diagonal += 1.f;
            }
            std::sort(neighbours.begin(), neighbours.end());
            std::vector<int> unique;
            std::vector<float> values;
            for (int q : neighbours) {
                if (!unique.empty() && unique.back() == q) {
                    values.back() -= 1.f;
                } else {
                    unique.push_back(q);
                    values.push_back(-1.f);
                }
            }
            for (size_t i = 0; i < unique.size(); ++i) matrix.insert(unique[i], p) = values[i];
            matrix.insert(p, p) = diagonal;
        }
    }
    matrix.makeCompressed();

    SparseLdlt solver(SparseLdlt::Ordering::kNestedDissection);
    solver.compute(matrix);
    const Eigen::VectorXf x = solver.solve(rhs);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) hairMultipliers.at<float>(row, col) += x[row * cols + col];
}

void fixGeometryMap(const cv::Mat& baldMap, cv::Mat& hairMap, const cv::Mat& hairMask) {
    const cv::Size size = hairMask.size();
    CHECK(baldMap.size() == size);
    CHECK(hairMap.size() == size);
    TEXTURE_CHECK(baldMap.type() == CV_32FC1);
    TEXTURE_CHECK(hairMap.type() == CV_32FC1);
    TEXTURE_CHECK(hairMask.type() == CV_32FC1);
    const int rows = size.height;
    const int cols = size.width;

    // Pin or free every pixel.
    cv::Mat result(size, CV_32FC1);
    std::vector<int> variableOf(static_cast<size_t>(rows) * cols, -1);
    std::vector<int> pixelOf;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const float mask = hairMask.at<float>(row, col);
            const float m = std::min(std::max(mask, 0.f), 1.f);
            const float target = baldMap.at<float>(row, col) + 0.001f * m;
            const float hair = hairMap.at<float>(row, col);
            if (hair >= target && mask >= 1.f) {
                variableOf[row * cols + col] = static_cast<int>(pixelOf.size());
                pixelOf.push_back(row * cols + col);
            } else {
                result.at<float>(row, col) = target;
            }
        }
    }
    if (pixelOf.empty()) {
        hairMap = result;
        return;
    }

    // Free pixels: a screened Laplace equation for the offset, with the pinned pixels'
    // offsets as boundary values.
    const int count = static_cast<int>(pixelOf.size());
    SparseMatrixF matrix(count, count);
    matrix.reserve(Eigen::VectorXi::Constant(count, 5));
    Eigen::VectorXf rhs = Eigen::VectorXf::Zero(count);
    std::vector<std::pair<int, float>> entries;
    for (int k = 0; k < count; ++k) {
        const int row = pixelOf[k] / cols;
        const int col = pixelOf[k] % cols;
        float diagonal = 0.001f;
        entries.clear();
        for (int n = 0; n < 4; ++n) {
            int nrow, ncol;
            if (!gridNeighbour(row, col, n, rows, cols, true, nrow, ncol)) continue;
            diagonal += 1.f;
            const int q = nrow * cols + ncol;
            if (variableOf[q] >= 0) {
                entries.emplace_back(variableOf[q], -1.f);
            } else {
                rhs[k] += result.at<float>(nrow, ncol) - hairMap.at<float>(nrow, ncol);
            }
        }
        // note: in maps one or two columns wide a neighbour can repeat, or be the pixel
        // itself; repeated entries are summed so the matrix stays symmetric.
        std::sort(entries.begin(), entries.end());
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].first == k) {
                diagonal += entries[i].second;
                continue;
            }
            float value = entries[i].second;
            while (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) value += entries[++i].second;
            matrix.insert(entries[i].first, k) = value;
        }
        matrix.insert(k, k) = diagonal;
    }
    matrix.makeCompressed();

    SparseLdlt solver(SparseLdlt::Ordering::kNestedDissection);
    solver.compute(matrix);
    const Eigen::VectorXf x = solver.solve(rhs);
    for (int k = 0; k < count; ++k) {
        const int row = pixelOf[k] / cols;
        const int col = pixelOf[k] % cols;
        result.at<float>(row, col) = hairMap.at<float>(row, col) + x[k];
    }
    hairMap = result;
}

}  // namespace vantor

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

// The orthonormal DCT-II matrix of size n (row k is the k-th basis vector): the
// eigenvectors of the open path Laplacian, k-th eigenvalue 2 - 2 cos(pi k / n).
cv::Mat cosineBasis(int n) {
    cv::Mat basis(n, n, CV_64FC1);
    for (int k = 0; k < n; ++k) {
        const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / n);
        for (int i = 0; i < n; ++i) basis.at<double>(k, i) = scale * std::cos(CV_PI * k * (i + 0.5) / n);
    }
    return basis;
}

// Solves (screen + L) x = b for a map whose columns wrap and whose rows are open, L
// the 4-neighbour grid Laplacian. L is the sum of a cyclic path Laplacian along each
// row and an open one along each column, so a real DFT of the rows and a DCT-II of
// the columns diagonalise it and the solve is one division per coefficient. A map
// one or two columns wide fits too: its wrapped neighbour is itself (no edge) or the
// same pixel twice (a doubled edge), which are the cyclic eigenvalues for 1 and 2.
cv::Mat solveScreenedCylinder(const cv::Mat& b, double screen) {
    const int rows = b.rows, cols = b.cols;
    cv::Mat rowSpectrum, spectrum;
    cv::dft(b, rowSpectrum, cv::DFT_ROWS);  // CCS packing: Re0, Re1, Im1, Re2, Im2, ...
    const cv::Mat basis = cosineBasis(rows);  // DCT-II of the columns, and its inverse below
    cv::gemm(basis, rowSpectrum, 1.0, cv::noArray(), 0.0, spectrum);
    std::vector<double> columnEigen(static_cast<size_t>(cols));
    for (int j = 0; j < cols; ++j) {
        const int k = (j + 1) / 2;  // frequency of packed position j
        columnEigen[static_cast<size_t>(j)] = 2.0 - 2.0 * std::cos(2.0 * CV_PI * k / cols);
    }
    for (int r = 0; r < rows; ++r) {
        const double rowEigen = 2.0 - 2.0 * std::cos(CV_PI * r / rows);
        double* s = spectrum.ptr<double>(r);
        for (int j = 0; j < cols; ++j) s[j] /= screen + rowEigen + columnEigen[static_cast<size_t>(j)];
    }
    cv::gemm(basis, spectrum, 1.0, cv::noArray(), 0.0, rowSpectrum, cv::GEMM_1_T);
    cv::Mat x;
    cv::dft(rowSpectrum, x, cv::DFT_ROWS | cv::DFT_INVERSE | cv::DFT_SCALE);
    return x;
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

    cv::Mat rhs(rows, cols, CV_64FC1);
    bool anyAboveOne = false;
    for (int row = 0; row < rows; ++row) {
        const float* v = hairMultipliers.ptr<float>(row);
        double* b = rhs.ptr<double>(row);
        for (int col = 0; col < cols; ++col) {
            b[col] = v[col] > 1.f ? 0.001 * (1.0 - static_cast<double>(v[col])) : 0.0;
            anyAboveOne = anyAboveOne || v[col] > 1.f;
        }
    }
    if (!anyAboveOne) return;  // the correction is zero

    const cv::Mat x = solveScreenedCylinder(rhs, 0.001);
    for (int row = 0; row < rows; ++row) {
        float* v = hairMultipliers.ptr<float>(row);
        const double* d = x.ptr<double>(row);
        for (int col = 0; col < cols; ++col) v[col] += static_cast<float>(d[col]);
    }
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

// Row-compressed sparse matrices of floats with int columns, the kernels the solver runs
// on them (product, reciprocal diagonal, multi-colour Gauss-Seidel sweep) and conjugate
// gradients over any operator.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace poisson {

template <typename T, typename IndexType>
struct MatrixEntry {
    IndexType column = 0;
    T value = 0;
};

// Rows in the order written; several entries of one row may share a column (they add up).
// Columns may be negative or beyond the row count: callers pass vectors positioned so
// that they are valid.
class SparseMatrix {
public:
    using Entry = MatrixEntry<float, int>;

    void resize(size_t rows) { rows_.assign(rows, std::vector<Entry>()); }
    // Throws for a row at or beyond the row count.
    void setRowSize(size_t row, size_t count);
    size_t rows() const { return rows_.size(); }
    size_t rowSize(size_t row) const { return rows_[row].size(); }
    Entry* begin(size_t row) { return rows_[row].data(); }
    const Entry* begin(size_t row) const { return rows_[row].data(); }
    const Entry* end(size_t row) const { return rows_[row].data() + rows_[row].size(); }

    // out[i] = sum of in[column] x value over row i (accumulate: out[i] += ...).
    void multiply(const float* in, float* out, bool accumulate = false) const;
    // 1 / (sum of the row's entries in column i), or 0 when that sum is 0.
    void setDiagonalR(float* diagonalR) const;
    // One sweep over the listed rows, colour by colour (forward: first to last); each row
    // j: x[j] += (b[j] - sum value x[column]) x diagonalR[j].
    void gsIteration(const std::vector<std::vector<int>>& colours, const float* diagonalR, const float* b, float* x,
                     bool forward) const;

private:
    std::vector<std::vector<Entry>> rows_;
};

// Conjugate gradients on M (out = M in, vectors of dim floats): improves x in place and
// returns the iterations performed; stops at iters, at a relative residual eps, or when
// the search direction has zero energy.
int SolveCG(const std::function<void(const float*, float*)>& M, int dim, const float* b, int iters, float* x,
            double eps);

}  // namespace poisson

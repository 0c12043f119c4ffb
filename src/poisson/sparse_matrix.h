// Row-compressed sparse matrices of the linear systems, their kernels (product, reciprocal
// diagonal, multi-colour Gauss-Seidel sweep), transpose and product, and conjugate
// gradients on any operator.
//
// Rows keep their entries in the order they were written: nothing sorts them, and a row
// may hold several entries with the same column, whose values then add in every kernel.
// Row loops run as OpenMP parallel loops with the static schedule; each writes one output
// element per row, so results do not depend on the thread count. Only <float, int> is
// instantiated (sparse_matrix.cpp).
#pragma once

#include <cstddef>
#include <vector>

namespace poisson {

template <typename T, typename IndexType>
struct MatrixEntry {
    IndexType column;
    T value;
    MatrixEntry() : column(0), value(0) {}
    MatrixEntry(IndexType column, T value) : column(column), value(value) {}
};

// Flags of SparseMatrixInterface::multiply.
enum MultiplyFlag : char {
    MULTIPLY_ADD = 1,     // out += M in instead of out = M in
    MULTIPLY_NEGATE = 2,  // negate M in before writing or adding
};

// Read interface over the rows of a matrix; the kernels reach entries only through the
// four row operations. Not meant for deletion through a base pointer.
template <typename T, typename ConstRowIterator>
class SparseMatrixInterface {
public:
    virtual ConstRowIterator begin(size_t row) const = 0;
    virtual ConstRowIterator end(size_t row) const = 0;
    virtual size_t rows() const = 0;
    virtual size_t rowSize(size_t row) const = 0;

    // out[i] = sum of in[column] * value over row i, summed in row order; flags as above.
    // `in` has at least (largest column + 1) elements, `out` rows(); they must not overlap.
    void multiply(const T* in, T* out, char multiplyFlag = 0) const;
    // diagonalR[i] = 1 / (sum of the values of row i whose column is i), or 0 when that sum
    // is 0 (a row without a diagonal entry, or an empty row).
    void setDiagonalR(T* diagonalR) const;
    // One Gauss-Seidel sweep over the rows listed in `multiColorIndices` (colour by colour,
    // first to last when forward, else last to first; no two rows of one colour may be
    // coupled). Row j: x[j] += (b[j] - sum of x[column] * value) * diagonal[j], or divided by
    // diagonal[j] when the diagonal is not reciprocal.
    void gsIteration(const std::vector<std::vector<int>>& multiColorIndices, const T* diagonal, const T* b, T* x,
                     bool forward, bool diagonalIsReciprocal = true) const;

protected:
    ~SparseMatrixInterface() = default;
};

// Owns its rows: one heap block per row (null for an empty row) and two tables. Move-only:
// moving exchanges the storage. Rows are sized with setRowSize and then written in place
// through operator[].
template <typename T, typename IndexType>
class SparseMatrix : public SparseMatrixInterface<T, const MatrixEntry<T, IndexType>*> {
public:
    using Entry = MatrixEntry<T, IndexType>;

    SparseMatrix() = default;
    ~SparseMatrix() { resize(0); }
    SparseMatrix(const SparseMatrix&) = delete;
    SparseMatrix& operator=(const SparseMatrix&) = delete;
    SparseMatrix(SparseMatrix&& other) noexcept { swap(other); }
    SparseMatrix& operator=(SparseMatrix&& other) noexcept {
        swap(other);
        return *this;
    }
    void swap(SparseMatrix& other) noexcept;

    // Frees every row; n rows without entries.
    void resize(size_t n);
    // Replaces the row's entries by `count` zero entries (column 0, value 0). A row at or
    // beyond rows() prints "[ERROR] SparseMatrix::setRowSize: Row is out of bounds: ..." on
    // standard error and throws std::runtime_error with that text.
    void setRowSize(size_t row, size_t count);

    const Entry* begin(size_t row) const override { return rowTable_[row]; }
    const Entry* end(size_t row) const override { return rowTable_[row] + rowLengths_[row]; }
    size_t rows() const override { return rowCount_; }
    size_t rowSize(size_t row) const override { return rowLengths_[row]; }
    Entry* begin(size_t row) { return rowTable_[row]; }
    Entry* operator[](size_t row) { return rowTable_[row]; }
    const Entry* operator[](size_t row) const { return rowTable_[row]; }

    // Row c of the result lists (i, value) for every source entry (c, value) of row i, in
    // increasing i. Rows: largest column + 1 (0 without entries). Columns must not be
    // negative.
    SparseMatrix transpose() const;
    // this x B; rows of this matrix's rows. Entries of a product row come in the order of a
    // hash map, not sorted by column. B with fewer rows than this matrix's largest column + 1
    // prints "[Error] SparseMatrix::operator *: Matrix sizes do not support multiplication
    // ..." on standard error and throws std::runtime_error with that text.
    SparseMatrix operator*(const SparseMatrix& B) const;

private:
    // Largest column + 1, 0 without entries.
    size_t columnCount() const;

    Entry** rowTable_ = nullptr;
    size_t rowCount_ = 0;
    size_t* rowLengths_ = nullptr;
};

// Conjugate gradients on the operator M (M(in, out) writes out = M in for `dim` values),
// improving x in place. Stops when the residual norm falls to eps times the initial one,
// after `iters` iterations, or when a search direction has zero energy; an initial residual
// of norm at most eps ends it at once. Every 50th iteration recomputes the residual as
// b - M x. Reductions are serial, so the result does not depend on the thread count.
// Returns the number of iterations performed.
template <typename MatrixFunctor, typename T, typename DotFunctor>
int SolveCG(MatrixFunctor M, int dim, const T* b, int iters, T* x, double eps, DotFunctor Dot) {
    const double eps2 = eps * eps;
    std::vector<T> r(dim), d(dim), q(dim);
    const long long n = dim;

    M(static_cast<const T*>(x), r.data());
    T delta = 0;
    for (long long i = 0; i < n; i++) {
        r[i] = b[i] - r[i];
        d[i] = r[i];
        delta += Dot(r[i], r[i]);
    }
    const T delta0 = delta;
    if (eps2 >= static_cast<double>(delta)) return 0;
    if (iters <= 0 || static_cast<double>(delta) <= eps2 * static_cast<double>(delta0)) return 0;

    int k = 0;
    for (;;) {
        M(static_cast<const T*>(d.data()), q.data());
        T dq = 0;
        for (long long i = 0; i < n; i++) dq += Dot(d[i], q[i]);
        if (dq == T(0)) return k;

        const T alpha = delta / dq;
        const T deltaOld = delta;
        delta = 0;
        if (k % 50 == 49) {
            // note: refreshing from x removes the drift of the running residual update
#pragma omp parallel for schedule(static)
            for (long long i = 0; i < n; i++) x[i] += d[i] * alpha;
            M(static_cast<const T*>(x), r.data());
            for (long long i = 0; i < n; i++) {
                r[i] = b[i] - r[i];
                delta += Dot(r[i], r[i]);
            }
        } else {
            for (long long i = 0; i < n; i++) {
                r[i] -= q[i] * alpha;
                delta += Dot(r[i], r[i]);
                x[i] += d[i] * alpha;
            }
        }
        const T beta = delta / deltaOld;
#pragma omp parallel for schedule(static)
        for (long long i = 0; i < n; i++) d[i] = d[i] * beta + r[i];

        k++;
        if (k == iters || static_cast<double>(delta) <= eps2 * static_cast<double>(delta0)) return k;
    }
}

// The same with the plain product of two coefficients.
template <typename MatrixFunctor, typename T>
int SolveCG(MatrixFunctor M, int dim, const T* b, int iters, T* x, double eps) {
    return SolveCG(M, dim, b, iters, x, eps, [](T a, T c) { return a * c; });
}

extern template class SparseMatrixInterface<float, const MatrixEntry<float, int>*>;
extern template class SparseMatrix<float, int>;

}  // namespace poisson

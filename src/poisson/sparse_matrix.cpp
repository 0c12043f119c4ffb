/*
 * Implements the row-table sparse matrix used by the solver: each row is its own calloc'd array of
 * column and value entries, with its length kept in rowLengths_. resize discards every row and
 * gives n empty ones; setRowSize then allocates one row, which callers fill through rowTable_.
 * multiply, setDiagonalR and gsIteration split rows across OpenMP threads, each thread writing
 * only the outputs of its own rows. transpose and operator* build new matrices from this one. Size
 * errors are printed and then thrown through fail.
 */
#include "poisson/sparse_matrix.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace poisson {

namespace {

// Internal failures are reported with their message and thrown; the process goes on.
[[noreturn]] void fail(const char* message) {
    // The message is printed as given, then thrown without its trailing newline.
    std::fputs(message, stderr);
    std::string text(message);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    throw std::runtime_error(text);
}

template <typename P>
P* allocate(size_t count) {
    // calloc zeroes the block and a null result becomes std::bad_alloc; both callers ask only for
    // counts above 0.
    void* p = std::calloc(count, sizeof(P));
    if (!p) throw std::bad_alloc();
    return static_cast<P*>(p);
}

}  // namespace

template <typename T, typename ConstRowIterator>
void SparseMatrixInterface<T, ConstRowIterator>::multiply(const T* in, T* out, char multiplyFlag) const {
    const long long n = static_cast<long long>(rows());
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < n; i++) {
        T s = 0;
        for (ConstRowIterator e = begin(i), last = end(i); e != last; ++e) s += in[e->column] * e->value;
        // NEGATE and ADD can be combined to subtract the product from out.
        if (multiplyFlag & MULTIPLY_NEGATE) s = -s;
        if (multiplyFlag & MULTIPLY_ADD)
            out[i] += s;
        else
            out[i] = s;
    }
}

template <typename T, typename ConstRowIterator>
void SparseMatrixInterface<T, ConstRowIterator>::setDiagonalR(T* diagonalR) const {
    const long long n = static_cast<long long>(rows());
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < n; i++) {
        T sum = 0;
        for (ConstRowIterator e = begin(i), last = end(i); e != last; ++e)
            if (static_cast<long long>(e->column) == i) sum += e->value;
        // Every entry in column i is summed, so repeated diagonal entries add up: 2 and 2 give
        // 1/4. A row with no diagonal or a zero sum gets 0.
        diagonalR[i] = sum != T(0) ? T(1) / sum : T(0);
    }
}

template <typename T, typename ConstRowIterator>
void SparseMatrixInterface<T, ConstRowIterator>::gsIteration(const std::vector<std::vector<int>>& multiColorIndices,
                                                             const T* diagonal, const T* b, T* x, bool forward,
                                                             bool diagonalIsReciprocal) const {
    const long long colours = static_cast<long long>(multiColorIndices.size());
    for (long long c = 0; c < colours; c++) {
        const std::vector<int>& rowsOfColour = multiColorIndices[forward ? c : colours - 1 - c];
        const long long n = static_cast<long long>(rowsOfColour.size());
        // note: rows of one colour are not coupled, so the order inside a colour is free
#pragma omp parallel for schedule(static)
        for (long long k = 0; k < n; k++) {
            const int j = rowsOfColour[k];
            T v = b[j];
            for (ConstRowIterator e = begin(j), last = end(j); e != last; ++e) v -= x[e->column] * e->value;
            // Multiplies by a stored reciprocal (as setDiagonalR produces) or divides by the
            // diagonal itself.
            if (diagonalIsReciprocal)
                x[j] += v * diagonal[j];
            else
                x[j] += v / diagonal[j];
        }
    }
}

template <typename T, typename IndexType>
void SparseMatrix<T, IndexType>::swap(SparseMatrix& other) noexcept {
    // Only the pointers and the count change hands; no row is copied or freed.
    std::swap(rowTable_, other.rowTable_);
    std::swap(rowCount_, other.rowCount_);
    std::swap(rowLengths_, other.rowLengths_);
}

template <typename T, typename IndexType>
void SparseMatrix<T, IndexType>::resize(size_t n) {
    // Every old row and both tables are freed first, so resize never keeps contents; n = 0 leaves
    // both pointers null.
    if (rowTable_) {
        for (size_t i = 0; i < rowCount_; i++) std::free(rowTable_[i]);
    }
    std::free(rowTable_);
    std::free(rowLengths_);
    rowTable_ = nullptr;
    rowLengths_ = nullptr;
    rowCount_ = n;
    if (n > 0) {
        rowLengths_ = allocate<size_t>(n);
        rowTable_ = allocate<Entry*>(n);
    }
}

template <typename T, typename IndexType>
void SparseMatrix<T, IndexType>::setRowSize(size_t row, size_t count) {
    if (row >= rowCount_) {
        char message[160];
        std::snprintf(message, sizeof(message), "[ERROR] SparseMatrix::setRowSize: Row is out of bounds: 0 <= %d < %d\n",
                      static_cast<int>(row), static_cast<int>(rowCount_));
        fail(message);
    }
    // Any previous storage of the row is freed, so its entries are lost; the new entries start
    // zeroed for the caller to fill.
    std::free(rowTable_[row]);
    rowTable_[row] = nullptr;
    rowLengths_[row] = 0;
    // note: an all-zero block is column 0, value 0 for the integer and float types in use
    if (count > 0) rowTable_[row] = allocate<Entry>(count);
    rowLengths_[row] = count;
}

template <typename T, typename IndexType>
size_t SparseMatrix<T, IndexType>::columnCount() const {
    // The largest column index plus one, e.g. indices 0, 4, 2 give 5; with no entries the result
    // is 0.
    long long largest = -1;
    for (size_t i = 0; i < rowCount_; i++)
        for (const Entry* e = begin(i); e != end(i); ++e)
            if (static_cast<long long>(e->column) > largest) largest = e->column;
    return static_cast<size_t>(largest + 1);
}

template <typename T, typename IndexType>
SparseMatrix<T, IndexType> SparseMatrix<T, IndexType>::transpose() const {
    SparseMatrix result;
    const size_t columns = columnCount();
    result.resize(columns);
    if (columns == 0) return result;

    // Count the entries of every column.
    std::vector<std::atomic<size_t>> counts(columns);
    const long long n = static_cast<long long>(rowCount_);
#pragma omp parallel for schedule(static)
    // Rows are counted in parallel; atomic increments keep concurrent hits on one column exact.
    for (long long i = 0; i < n; i++)
        for (const Entry* e = begin(i); e != end(i); ++e) counts[e->column].fetch_add(1, std::memory_order_relaxed);

    // Size the result rows; the fill count of each starts again at 0.
    const long long m = static_cast<long long>(columns);
#pragma omp parallel for schedule(static)
    for (long long c = 0; c < m; c++) {
        result.setRowSize(c, counts[c].load());
        // The counts are reused as fill cursors, so each starts at 0 again once its result row is
        // sized.
        counts[c] = 0;
    }

    // Fill in source row order so every result row lists its sources in increasing order.
    for (size_t i = 0; i < rowCount_; i++)
        for (const Entry* e = begin(i); e != end(i); ++e) {
            const size_t c = static_cast<size_t>(e->column);
            // This fill runs on one thread in source row order, which keeps each result row sorted
            // by source row.
            result.rowTable_[c][counts[c]++] = Entry(static_cast<IndexType>(i), e->value);
        }
    return result;
}

template <typename T, typename IndexType>
SparseMatrix<T, IndexType> SparseMatrix<T, IndexType>::operator*(const SparseMatrix& B) const {
    const size_t aColumns = columnCount();
    // B needs at least as many rows as A has columns; more rows are allowed.
    if (B.rows() < aColumns) {
        char message[200];
        std::snprintf(message, sizeof(message),
                      "[Error] SparseMatrix::operator *: Matrix sizes do not support multiplication %lld x %lld * "
                      "%lld x %lld\n",
                      static_cast<long long>(rowCount_), static_cast<long long>(aColumns),
                      static_cast<long long>(B.rows()), static_cast<long long>(B.columnCount()));
        fail(message);
    }

    SparseMatrix result;
    result.resize(rowCount_);
    const long long n = static_cast<long long>(rowCount_);
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < n; i++) {
        // A hash map merges every product landing on the same column; the result row then lists
        // its entries in the map's iteration order, not by column.
        std::unordered_map<IndexType, T> row(10);
        row.max_load_factor(1.f);
        for (const Entry* a = begin(i); a != end(i); ++a) {
            const size_t j = static_cast<size_t>(a->column);
            for (const Entry* e = B.begin(j); e != B.end(j); ++e) {
                auto it = row.find(e->column);
                if (it == row.end())
                    row.emplace(e->column, e->value * a->value);
                else
                    it->second += e->value * a->value;
            }
        }
        result.setRowSize(i, row.size());
        Entry* out = result.rowTable_[i];
        for (const auto& kv : row) *out++ = Entry(kv.first, kv.second);
    }
    return result;
}

// Only float values with int column indices are instantiated here.
template class SparseMatrixInterface<float, const MatrixEntry<float, int>*>;
template class SparseMatrix<float, int>;

}  // namespace poisson

// The sparse symmetric solver shared by the fitting solves (module-internal).
//
// A single-precision matrix in column-major storage is factorised once by a simplicial
// LDLT on its lower triangle (the upper triangle is never read) with approximate
// minimum degree ordering, and the factorisation serves any number of right-hand sides.
// A factorisation or a solve that does not succeed fails the check
// "solver.info() == Eigen::Success"; a solve that turns a finite right-hand side into a
// non-finite solution (a numerically singular system the factorisation let through)
// fails as well, so a caller never goes on with a meaningless result. Both run with
// denormal floats flushed to zero on the calling thread (its mode is put back after).
//
// Two fill-reducing orderings are offered. Approximate minimum degree suits the small,
// irregular systems of the mesh fits. Nested dissection (recursive bisection of the
// matrix graph by breadth-first level separators) suits large grid-like systems, such as
// the image-sized Laplacians of the texture solves, where it keeps the factor several
// sparser and the factorisation several times faster. With nested dissection asked for,
// both orders are analysed and the one whose factor takes less arithmetic is kept (long
// links such as texture seams can defeat the level separators). The ordering changes the
// solution only by float rounding.
#pragma once

#include <Eigen/SparseCore>

#include <memory>

using SparseMatrixF = Eigen::SparseMatrix<float, Eigen::ColMajor, int>;

class SparseLdlt {
public:
    enum class Ordering {
        kMinimumDegree,     // approximate minimum degree (the default)
        kNestedDissection,  // for large grid-like systems; falls back to minimum degree
                            // where that gives the cheaper factor
    };

    explicit SparseLdlt(Ordering ordering = Ordering::kMinimumDegree);
    ~SparseLdlt();
    SparseLdlt(const SparseLdlt&) = delete;
    SparseLdlt& operator=(const SparseLdlt&) = delete;

    // Computes the ordering and the symbolic factorisation of the matrix's pattern. A
    // later `factorize` of a matrix with the same pattern may skip this step.
    void analyzePattern(const SparseMatrixF& matrix);
    // Numeric factorisation of a matrix with the analysed pattern; false when the
    // factorisation reports failure (no check, for callers that retry).
    bool tryFactorize(const SparseMatrixF& matrix);
    // Numeric factorisation of a matrix with the analysed pattern, failing the check on
    // failure.
    void factorize(const SparseMatrixF& matrix);
    // analyzePattern + factorisation, failing the check on failure.
    void compute(const SparseMatrixF& matrix);
    // Whether the analysed pattern is factorised in nested dissection order.
    bool usesNestedDissection() const;
    // Solves with the current factorisation; checks the result as described above.
    Eigen::VectorXf solve(const Eigen::VectorXf& rhs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

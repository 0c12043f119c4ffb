// The sparse symmetric solver shared by the fitting solves (module-internal).
//
// A single-precision matrix in column-major storage is factorised once as LDLᵀ from its
// lower triangle (the upper triangle is never read) with approximate minimum degree
// ordering, and the factorisation serves any number of right-hand sides. The
// factorisation is supernodal and runs on the task pool (supernodal_ldlt.h), the same
// bit for bit on any number of threads; the simplicial one, column by column on the
// calling thread, is kept as the reference it is tested against. The two agree to float
// rounding.
//
// A factorisation that meets an exactly zero pivot (a singular system) or a solve that
// does not succeed fails the check "solver.info() == Eigen::Success". A supernodal
// factorisation that meets a pivot within a few roundings of zero (a singular system's
// last pivot is seldom exactly zero, but ill-conditioned systems come as close) is done
// again by the simplicial one, which decides as it always did and then serves the
// solves. So a singular system is mostly factorised, and its solves are what catches it:
// every solution of a finite right-hand side b is checked before it is returned. One
// with an infinite or NaN entry fails "x.allFinite()" ("the sparse solve produced a
// non-finite solution"); one that leaves more than a tenth of b unexplained,
// ‖b − A x‖ > 0.1 ‖b‖ (computed in double precision from A's lower triangle), fails
// "relativeResidual <= kMaxRelativeResidual" with the share found. A singular system
// leaves at least b's share in its null space (all of it for a Laplacian whose every
// row sums to zero and a constant b), while the well-posed systems of the fits leave a
// few millionths. What the check cannot see: a singular system whose b lies in its
// range, or all but a tenth of it, is solved, and x is then one of its many solutions,
// its null-space part arbitrary and possibly huge. A non-finite b is not checked. The
// check changes no result it passes. Factorisations and solves run with denormal floats
// flushed to zero on the calling thread (its mode is put back after).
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
#include <vector>

using SparseMatrixF = Eigen::SparseMatrix<float, Eigen::ColMajor, int>;

class SparseLdlt {
public:
    enum class Ordering {
        kMinimumDegree,     // approximate minimum degree (the default)
        kNestedDissection,  // for large grid-like systems; falls back to minimum degree
                            // where that gives the cheaper factor
    };

    enum class Method {
        kSupernodal,  // dense supernode fronts on the task pool (the default)
        kSimplicial,  // column by column on the calling thread; the reference
    };

    // The method a solver takes when none is given: supernodal, unless the calling thread
    // holds a ScopedMethod.
    static Method defaultMethod();
    // Sets the calling thread's default method while it lives (the tests run whole fits
    // with the reference this way).
    class ScopedMethod {
    public:
        explicit ScopedMethod(Method method);
        ~ScopedMethod();
        ScopedMethod(const ScopedMethod&) = delete;
        ScopedMethod& operator=(const ScopedMethod&) = delete;

    private:
        Method previous_;
    };

    explicit SparseLdlt(Ordering ordering = Ordering::kMinimumDegree, Method method = defaultMethod());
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
    // The same, false instead of a failed check when there is no factorisation (x is
    // left as it was) or the solution is refused (x holds it); for callers that retry.
    bool trySolve(const Eigen::VectorXf& rhs, Eigen::VectorXf& x) const;
    // The same for several right-hand sides, which the supernodal method solves side by
    // side on the task pool (on the calling thread alone when that is a pool task or
    // runs a parallel loop's body). The solutions do not depend on the thread count.
    std::vector<Eigen::VectorXf> solve(const std::vector<Eigen::VectorXf>& rhs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

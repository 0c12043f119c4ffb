// The supernodal multifrontal LDLᵀ factorisation behind SparseLdlt (module-internal).
//
// A symmetric matrix given by its lower triangle (the upper triangle is never read) is
// factorised in a given elimination order as P A Pᵀ = Uᵀ D U, U unit upper triangular.
// The analysis postorders the elimination tree, groups columns with nested structure
// into supernodes and merges small ones with their parent where that adds few zeros,
// so that nearly all arithmetic runs in dense blocks. Each supernode is factorised in
// a dense front assembled from its matrix entries and its children's update matrices.
// Supernodes are tasks on the task pool, each taken once its children are done; the
// large ones at the top of the tree, which nothing could run beside, follow on the
// calling thread, where their dense products spread over the pool.
//
// Determinism: every front is assembled, factorised and updated in a fixed order (its
// children in ascending order, dense products cut the same way on any thread), so the
// factor is the same bit for bit on any number of threads.
//
// Failure: the factorisation stops at a pivot that is zero or within a few roundings of
// its diagonal matrix entry (|d| <= 16 float epsilon |a_ii|): a singular system seldom
// leaves an exact zero, but an ill-conditioned one can come as close, so the caller
// decides (SparseLdlt asks the simplicial factorisation). Any other pivot passes,
// negative ones included (an indefinite system is factorised).
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <vector>

#include "fitting/sparse_ldlt.h"

// Flush-to-zero and denormals-are-zero on the calling thread while it lives (the pool's
// workers always run so); the whole control word is put back on every way out.
// note: the far fill of a strongly diagonal system decays below the smallest normal
// float, and arithmetic on such values is many times slower than on normal ones;
// flushing them changes a solution by less than a rounding.
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved_;
};

class SupernodalLdlt {
public:
    // Analyses the pattern of `lower` (square, compressed) for the elimination order
    // `order` (order[i] is the unknown eliminated i-th, a permutation of 0..n-1); the
    // order is refined (postordered and regrouped), which keeps its fill.
    void analyze(const SparseMatrixF& lower, const std::vector<int>& order);
    // Multiply-adds of the numeric factorisation in `order`, from the column counts
    // (no supernodes); for comparing orders.
    static double orderCost(const SparseMatrixF& lower, const std::vector<int>& order);

    // Numeric factorisation of a matrix with the analysed pattern (checked); false on a
    // zero or nearly zero pivot (above). It runs on the task pool's NUM_THREADS threads, or on the calling
    // thread alone when that is a pool task or runs a parallel loop's body.
    bool factorize(const SparseMatrixF& lower);
    // Overwrites x (n values) with A⁻¹x using the current factorisation.
    void solveInPlace(float* x) const;

    size_t size() const { return static_cast<size_t>(n_); }
    // Multiply-adds of the numeric factorisation (explicit zeros included).
    double work() const { return totalWork_; }

private:
    // Assembles, factorises and stores supernode s; its update matrix (upper triangle,
    // row a holding columns a .. u - 1) goes to updates[s] and its children's are
    // released. front and scratch are the thread's work areas.
    bool factorizeNode(int s, const float* matrixValues, std::vector<std::vector<float>>& updates,
                       std::vector<float>& front, std::vector<float>& scratch);
    // Marks the supernodes factorised on the calling thread after the pool's part.
    void planThreads();

    int n_ = 0;
    // The analysed input pattern (outer and inner indices), compared on every factorisation.
    std::vector<int> patternOuter_, patternInner_;
    std::vector<int> order_;  // final elimination order: order_[i] is eliminated i-th

    // Supernodes in postorder; supernode s holds columns first_[s] .. first_[s + 1] - 1.
    std::vector<int> first_;
    std::vector<int> parent_;                 // parent supernode, -1 at a root
    std::vector<size_t> rowStart_;            // rows of s: rows_[rowStart_[s] .. rowStart_[s + 1])
    std::vector<int> rows_;                   // ascending; the first are s's own columns
    std::vector<int> childStart_, children_;  // children of s, ascending
    std::vector<int> descendantFirst_;        // first supernode of s's subtree (postorder)
    std::vector<size_t> relStart_;            // s's update rows as positions in its parent's rows
    std::vector<int> rel_;
    std::vector<size_t> valueStart_;          // s's rows of U: row i holds columns i .. m - 1
    std::vector<double> cost_;                // multiply-adds of each supernode's front
    // Matrix entries: entry e of the input's storage goes to front position target_[e] of
    // supernode entryNode_[e] (-1: upper triangle, not read); entries listed by supernode.
    std::vector<size_t> entryStart_;
    std::vector<int> entries_;
    std::vector<size_t> entryTarget_;

    // Supernodes factorised on the calling thread after the others (the top of the tree),
    // and the multiply-adds of the whole factorisation.
    std::vector<char> onCaller_;
    double totalWork_ = 0;

    std::vector<float> values_;    // U's rows per supernode, from the diagonal (its value unused)
    std::vector<float> diagonal_;  // D, in elimination order
};

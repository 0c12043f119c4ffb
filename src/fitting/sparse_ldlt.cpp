#include "fitting/sparse_ldlt.h"

#include <Eigen/SparseCholesky>
#include <Eigen/OrderingMethods>

#include <xmmintrin.h>

#include <algorithm>
#include <vector>

#include "core/check.h"

namespace {

// Flush-to-zero and denormals-are-zero on the calling thread while it lives; the whole
// control word is put back on every way out. note: the factor's far fill of a strongly
// diagonal system decays below the smallest normal float, and arithmetic on such
// values is many times slower than on normal ones (the fit's refactorisations took
// several times longer as their stiffness fell); flushing them changes the solution by
// less than a rounding.
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved_;
};

// Parts with at most this many unknowns are not split further.
constexpr size_t kNestedDissectionLeaf = 64;

// Nested dissection of the graph of a symmetric pattern (both triangles or one may be
// stored). Returns the elimination order: order[i] is the unknown eliminated i-th.
class NestedDissection {
public:
    explicit NestedDissection(const SparseMatrixF& matrix) : n_(static_cast<int>(matrix.rows())) {
        // Adjacency as offsets plus data, each link both ways, self-links dropped.
        std::vector<int> degree(n_ + 1, 0);
        for (int j = 0; j < matrix.outerSize(); ++j)
            for (SparseMatrixF::InnerIterator it(matrix, j); it; ++it)
                if (it.row() != j) {
                    ++degree[it.row()];
                    ++degree[j];
                }
        offsets_.assign(n_ + 1, 0);
        for (int v = 0; v < n_; ++v) offsets_[v + 1] = offsets_[v] + degree[v];
        neighbours_.resize(offsets_[n_]);
        std::vector<int> fill(offsets_.begin(), offsets_.end() - 1);
        for (int j = 0; j < matrix.outerSize(); ++j)
            for (SparseMatrixF::InnerIterator it(matrix, j); it; ++it)
                if (it.row() != j) {
                    neighbours_[fill[it.row()]++] = j;
                    neighbours_[fill[j]++] = static_cast<int>(it.row());
                }
        label_.assign(n_, 0);
        level_.assign(n_, -1);
    }

    std::vector<int> order() {
        order_.clear();
        order_.reserve(n_);
        std::vector<int> all(n_);
        for (int v = 0; v < n_; ++v) all[v] = v;
        dissect(all, 0);
        return std::move(order_);
    }

private:
    // Breadth-first levels from `start` over the unknowns labelled `label`; returns the
    // visited unknowns in visiting order and the start of each level in `levelStarts`.
    std::vector<int> levels(int start, int label, std::vector<size_t>& levelStarts) {
        std::vector<int> queue{start};
        levelStarts.assign(1, 0);
        level_[start] = 0;
        for (size_t head = 0; head < queue.size(); ++head) {
            const int v = queue[head];
            if (level_[v] == static_cast<int>(levelStarts.size())) levelStarts.push_back(head);
            for (int k = offsets_[v]; k < offsets_[v + 1]; ++k) {
                const int u = neighbours_[k];
                if (label_[u] != label || level_[u] >= 0) continue;
                level_[u] = level_[v] + 1;
                queue.push_back(u);
            }
        }
        return queue;
    }

    void clearLevels(const std::vector<int>& visited) {
        for (int v : visited) level_[v] = -1;
    }

    // Orders the unknowns of `part` (all labelled `label`), appending to order_.
    void dissect(const std::vector<int>& part, int label) {
        if (part.size() <= kNestedDissectionLeaf) {
            order_.insert(order_.end(), part.begin(), part.end());
            for (int v : part) label_[v] = -1;
            return;
        }
        for (int seed : part) {
            if (label_[seed] != label) continue;  // already ordered with an earlier component
            // A pseudo-peripheral start: the last unknown reached, twice over.
            std::vector<size_t> starts;
            int start = seed;
            std::vector<int> component;
            for (int pass = 0; pass < 3; ++pass) {
                component = levels(start, label, starts);
                clearLevels(component);
                if (pass < 2) start = component.back();
            }
            component = levels(start, label, starts);
            const size_t levelCount = starts.size();
            if (component.size() <= kNestedDissectionLeaf || levelCount < 3) {
                clearLevels(component);
                order_.insert(order_.end(), component.begin(), component.end());
                for (int v : component) label_[v] = -1;
                continue;
            }
            // The separator is the level that holds the component's middle unknown,
            // kept off the first and last levels so that both sides are non-empty.
            size_t middle = 1;
            while (middle + 1 < levelCount - 1 && starts[middle + 1] <= component.size() / 2) ++middle;
            const size_t separatorBegin = starts[middle];
            const size_t separatorEnd = starts[middle + 1];
            const std::vector<int> first(component.begin(), component.begin() + separatorBegin);
            const std::vector<int> second(component.begin() + separatorEnd, component.end());
            clearLevels(component);
            const int firstLabel = ++nextLabel_, secondLabel = ++nextLabel_;
            for (int v : first) label_[v] = firstLabel;
            for (int v : second) label_[v] = secondLabel;
            for (size_t i = separatorBegin; i < separatorEnd; ++i) label_[component[i]] = -1;
            dissect(first, firstLabel);
            dissect(second, secondLabel);
            order_.insert(order_.end(), component.begin() + separatorBegin, component.begin() + separatorEnd);
        }
    }

    int n_;
    std::vector<int> offsets_, neighbours_;
    std::vector<int> label_;  // the part an unknown belongs to; -1 once ordered
    std::vector<int> level_;  // breadth-first level scratch, -1 when unvisited
    std::vector<int> order_;
    int nextLabel_ = 0;
};

// An LDLT solver that also tells the work its analysed factor will take.
template <typename OrderingType>
class AnalysedLdlt : public Eigen::SimplicialLDLT<SparseMatrixF, Eigen::Lower, OrderingType> {
public:
    // Sum over the factor's columns of their squared lengths: proportional to the
    // factorisation's arithmetic. Valid after analyzePattern.
    double factorCost() const {
        const auto& factor = this->m_matrix;
        const int* outer = factor.outerIndexPtr();
        double cost = 0;
        for (Eigen::Index j = 0; j < factor.outerSize(); ++j) {
            const double length = outer[j + 1] - outer[j];
            cost += length * length;
        }
        return cost;
    }
};

}  // namespace

struct SparseLdlt::Impl {
    Ordering ordering;
    // Whether the nested dissection order serves the analysed pattern; it does unless
    // minimum degree gives the cheaper factor (graphs far from a grid).
    bool dissected = false;
    std::unique_ptr<AnalysedLdlt<Eigen::AMDOrdering<int>>> solver;
    // Nested dissection: the matrix is permuted here and factorised in that order.
    std::unique_ptr<AnalysedLdlt<Eigen::NaturalOrdering<int>>> permutedSolver;
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> permutation;  // old index -> new

    SparseMatrixF permuted(const SparseMatrixF& matrix) const {
        SparseMatrixF result;
        result = matrix.selfadjointView<Eigen::Lower>().twistedBy(permutation);
        return result;
    }
    Eigen::ComputationInfo info() const { return dissected ? permutedSolver->info() : solver->info(); }
    Eigen::VectorXf solve(const Eigen::VectorXf& rhs) const {
        const FlushDenormals flush;
        if (!dissected) return solver->solve(rhs);
        CHECK_EQ(rhs.size(), permutation.size());
        const Eigen::VectorXf permutedRhs = permutation * rhs;
        const Eigen::VectorXf y = permutedSolver->solve(permutedRhs);
        return permutation.transpose() * y;
    }
};

SparseLdlt::SparseLdlt(Ordering ordering) : impl_(std::make_unique<Impl>()) {
    impl_->ordering = ordering;
    impl_->solver = std::make_unique<AnalysedLdlt<Eigen::AMDOrdering<int>>>();
}
SparseLdlt::~SparseLdlt() = default;

void SparseLdlt::analyzePattern(const SparseMatrixF& matrix) {
    auto& impl = *impl_;
    impl.dissected = false;
    impl.permutedSolver.reset();
    if (!impl.solver) impl.solver = std::make_unique<AnalysedLdlt<Eigen::AMDOrdering<int>>>();
    impl.solver->analyzePattern(matrix);
    if (impl.ordering == Ordering::kMinimumDegree) return;
    CHECK_EQ(matrix.rows(), matrix.cols());
    const std::vector<int> order = NestedDissection(matrix).order();
    CHECK_EQ(order.size(), static_cast<size_t>(matrix.rows()));
    impl.permutation.resize(matrix.rows());
    for (int i = 0; i < static_cast<int>(order.size()); ++i) impl.permutation.indices()[order[i]] = i;
    impl.permutedSolver = std::make_unique<AnalysedLdlt<Eigen::NaturalOrdering<int>>>();
    impl.permutedSolver->analyzePattern(impl.permuted(matrix));
    // note: seams and other long links can defeat the level separators; the order
    // with the cheaper factor is kept.
    if (impl.permutedSolver->factorCost() < impl.solver->factorCost()) {
        impl.dissected = true;
        impl.solver.reset();
    } else {
        impl.permutedSolver.reset();
    }
}

bool SparseLdlt::tryFactorize(const SparseMatrixF& matrix) {
    auto& impl = *impl_;
    const FlushDenormals flush;
    if (impl.dissected) impl.permutedSolver->factorize(impl.permuted(matrix));
    else impl.solver->factorize(matrix);
    return impl.info() == Eigen::Success;
}

void SparseLdlt::factorize(const SparseMatrixF& matrix) {
    tryFactorize(matrix);
    const Impl& solver = *impl_;
    CHECK(solver.info() == Eigen::Success);
}

void SparseLdlt::compute(const SparseMatrixF& matrix) {
    analyzePattern(matrix);
    factorize(matrix);
}

bool SparseLdlt::usesNestedDissection() const { return impl_->dissected; }

Eigen::VectorXf SparseLdlt::solve(const Eigen::VectorXf& rhs) const {
    const Impl& impl = *impl_;
    const Impl& solver = impl;
    const Eigen::VectorXf x = impl.solve(rhs);
    CHECK(solver.info() == Eigen::Success);
    // note: LDLT only fails on an exactly zero pivot; a pivot that is merely tiny yields
    // infinities or NaNs, which would otherwise pass as a result.
    CHECK(!rhs.allFinite() || x.allFinite()) << "the sparse solve produced a non-finite solution";
    return x;
}

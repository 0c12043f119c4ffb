#include "fitting/sparse_ldlt.h"

#include <Eigen/SparseCholesky>
#include <Eigen/OrderingMethods>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "compute/task_pool.h"
#include "core/check.h"
#include "fitting/supernodal_ldlt.h"
#include "meshtools/parallel_loop.h"

namespace {

// Parts with at most this many unknowns are not split further.
constexpr size_t kNestedDissectionLeaf = 64;

// A solution that leaves more than this share of its right-hand side unexplained
// (‖b − A x‖ > share ‖b‖) is refused. The well-posed systems of the fits leave a few
// millionths; a singular one leaves at least the right-hand side's share in its null
// space, whole for a grid Laplacian's constant right-hand side. note: a system whose
// condition nears the float precision's limit (the tests' nearly rank-one blocks) can
// leave a few hundredths and still passes.
constexpr double kMaxRelativeResidual = 0.1;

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
    Method method;
    // Simplicial: the minimum degree solver, or the solver of the matrix permuted into
    // nested dissection order. With the supernodal method it is analysed only when a
    // factorisation has to fall back on it.
    bool simplicialAnalysed = false;
    // Whether the nested dissection order serves the analysed pattern; it does unless
    // minimum degree gives the cheaper factor (graphs far from a grid).
    bool simplicialDissected = false;
    std::unique_ptr<AnalysedLdlt<Eigen::AMDOrdering<int>>> solver;
    std::unique_ptr<AnalysedLdlt<Eigen::NaturalOrdering<int>>> permutedSolver;
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> permutation;  // old index -> new
    // Supernodal: the factorisation and its state (no factorisation yet: invalid input),
    // and whether the current factorisation is the simplicial one instead.
    SupernodalLdlt supernodal;
    bool supernodalDissected = false;
    Eigen::ComputationInfo supernodalInfo = Eigen::InvalidInput;
    bool fellBack = false;
    // The factorised matrix as given (its lower triangle is read), for the residuals.
    SparseMatrixF matrix;

    SparseMatrixF permuted(const SparseMatrixF& matrix) const {
        SparseMatrixF result;
        result = matrix.selfadjointView<Eigen::Lower>().twistedBy(permutation);
        return result;
    }
    bool supernodalActive() const { return method == Method::kSupernodal && !fellBack; }
    Eigen::ComputationInfo info() const {
        if (supernodalActive()) return supernodalInfo;
        return simplicialDissected ? permutedSolver->info() : solver->info();
    }
    Eigen::VectorXf solve(const Eigen::VectorXf& rhs) const {
        const FlushDenormals flush;
        if (supernodalActive()) {
            CHECK_EQ(static_cast<size_t>(rhs.size()), supernodal.size());
            Eigen::VectorXf x = rhs;
            supernodal.solveInPlace(x.data());
            return x;
        }
        if (!simplicialDissected) return solver->solve(rhs);
        CHECK_EQ(rhs.size(), permutation.size());
        const Eigen::VectorXf permutedRhs = permutation * rhs;
        const Eigen::VectorXf y = permutedSolver->solve(permutedRhs);
        return permutation.transpose() * y;
    }

    // ‖b − A x‖ / ‖b‖ in double precision (0 for b = 0 and x = 0, infinite for b = 0
    // and x ≠ 0, NaN when either is not finite).
    double relativeResidual(const Eigen::VectorXf& b, const Eigen::VectorXf& x) const {
        Eigen::VectorXd r = b.cast<double>();
        const double norm = r.norm();
        for (int j = 0; j < matrix.outerSize(); ++j) {
            const double xj = x[j];
            double rj = 0;
            for (SparseMatrixF::InnerIterator it(matrix, j); it; ++it) {
                const int i = static_cast<int>(it.row());
                if (i < j) continue;
                const double a = it.value();
                r[i] -= a * xj;
                if (i != j) rj += a * x[i];
            }
            r[j] -= rj;
        }
        const double left = r.norm();
        return norm > 0 ? left / norm : left > 0 ? HUGE_VAL : 0.0;
    }
    // Whether x, the solution for b with the given relative residual, is to be handed
    // on: finite, leaving a small residual. A non-finite b passes unchecked.
    // note: the factorisation fails only on an exactly zero pivot; a singular system
    // whose last pivot is a rounding gives huge or infinite entries, which would
    // otherwise pass as a result.
    bool acceptable(const Eigen::VectorXf& b, const Eigen::VectorXf& x, double residual) const {
        return !b.allFinite() || (x.allFinite() && residual <= kMaxRelativeResidual);
    }
    void checkSolution(const Eigen::VectorXf& b, const Eigen::VectorXf& x, double relativeResidual) const {
        if (acceptable(b, x, relativeResidual)) return;
        CHECK(x.allFinite()) << "the sparse solve produced a non-finite solution";
        CHECK_LE(relativeResidual, kMaxRelativeResidual)
            << "the sparse solution leaves that share of the right-hand side unexplained: the system is singular";
    }

    void analyzeSimplicial(const SparseMatrixF& matrix) {
        simplicialAnalysed = true;
        simplicialDissected = false;
        permutedSolver.reset();
        solver = std::make_unique<AnalysedLdlt<Eigen::AMDOrdering<int>>>();
        solver->analyzePattern(matrix);
        if (ordering == Ordering::kMinimumDegree) return;
        const std::vector<int> order = NestedDissection(matrix).order();
        CHECK_EQ(order.size(), static_cast<size_t>(matrix.rows()));
        permutation.resize(matrix.rows());
        for (int i = 0; i < static_cast<int>(order.size()); ++i) permutation.indices()[order[i]] = i;
        permutedSolver = std::make_unique<AnalysedLdlt<Eigen::NaturalOrdering<int>>>();
        permutedSolver->analyzePattern(permuted(matrix));
        // note: seams and other long links can defeat the level separators; the order
        // with the cheaper factor is kept.
        if (permutedSolver->factorCost() < solver->factorCost()) {
            simplicialDissected = true;
            solver.reset();
        } else {
            permutedSolver.reset();
        }
    }

    void factorizeSimplicial(const SparseMatrixF& matrix) {
        if (simplicialDissected) permutedSolver->factorize(permuted(matrix));
        else solver->factorize(matrix);
    }

    void analyzeSupernodal(const SparseMatrixF& matrix) {
        supernodalInfo = Eigen::InvalidInput;
        // Minimum degree on the full symmetric pattern, as the simplicial solver orders.
        const SparseMatrixF symmetric = matrix.selfadjointView<Eigen::Lower>();
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverseOrder;  // new index -> old
        Eigen::AMDOrdering<int>()(symmetric, inverseOrder);
        std::vector<int> order(inverseOrder.indices().data(), inverseOrder.indices().data() + matrix.rows());
        if (ordering == Ordering::kNestedDissection) {
            std::vector<int> dissection = NestedDissection(matrix).order();
            CHECK_EQ(dissection.size(), static_cast<size_t>(matrix.rows()));
            // note: as above, the order with the cheaper factor is kept.
            if (SupernodalLdlt::orderCost(matrix, dissection) < SupernodalLdlt::orderCost(matrix, order)) {
                supernodalDissected = true;
                order.swap(dissection);
            }
        }
        supernodal.analyze(matrix, order);
    }
};

namespace {
thread_local SparseLdlt::Method threadMethod = SparseLdlt::Method::kSupernodal;
}  // namespace

SparseLdlt::Method SparseLdlt::defaultMethod() { return threadMethod; }

SparseLdlt::ScopedMethod::ScopedMethod(Method method) : previous_(threadMethod) { threadMethod = method; }
SparseLdlt::ScopedMethod::~ScopedMethod() { threadMethod = previous_; }

SparseLdlt::SparseLdlt(Ordering ordering, Method method) : impl_(std::make_unique<Impl>()) {
    impl_->ordering = ordering;
    impl_->method = method;
}
SparseLdlt::~SparseLdlt() = default;

void SparseLdlt::analyzePattern(const SparseMatrixF& matrix) {
    CHECK_EQ(matrix.rows(), matrix.cols());
    auto& impl = *impl_;
    impl.simplicialAnalysed = false;
    impl.supernodalDissected = false;
    impl.fellBack = false;
    if (impl.method == Method::kSimplicial) {
        impl.analyzeSimplicial(matrix);
    } else if (matrix.isCompressed()) {
        impl.analyzeSupernodal(matrix);
    } else {
        SparseMatrixF compressed = matrix;
        compressed.makeCompressed();
        impl.analyzeSupernodal(compressed);
    }
}

bool SparseLdlt::tryFactorize(const SparseMatrixF& matrix) {
    auto& impl = *impl_;
    const FlushDenormals flush;
    impl.matrix = matrix;
    if (impl.method == Method::kSupernodal) {
        bool factorised;
        if (matrix.isCompressed()) {
            factorised = impl.supernodal.factorize(matrix);
        } else {
            SparseMatrixF compressed = matrix;
            compressed.makeCompressed();
            factorised = impl.supernodal.factorize(compressed);
        }
        impl.supernodalInfo = factorised ? Eigen::Success : Eigen::NumericalIssue;
        impl.fellBack = !factorised;
        if (factorised) return true;
        // note: a pivot at or within a few roundings of zero: a singular system, or a
        // merely ill-conditioned one (nearly rank-one blocks with a small regularisation
        // give such pivots too). The simplicial factorisation decides, as it always did.
        if (!impl.simplicialAnalysed) impl.analyzeSimplicial(matrix);
    }
    impl.factorizeSimplicial(matrix);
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

bool SparseLdlt::usesNestedDissection() const {
    return impl_->method == Method::kSupernodal ? impl_->supernodalDissected : impl_->simplicialDissected;
}

Eigen::VectorXf SparseLdlt::solve(const Eigen::VectorXf& rhs) const {
    const Impl& impl = *impl_;
    const Impl& solver = impl;
    CHECK(solver.info() == Eigen::Success);
    const Eigen::VectorXf x = impl.solve(rhs);
    impl.checkSolution(rhs, x, impl.relativeResidual(rhs, x));
    return x;
}

bool SparseLdlt::trySolve(const Eigen::VectorXf& rhs, Eigen::VectorXf& x) const {
    const Impl& impl = *impl_;
    if (impl.info() != Eigen::Success) return false;
    x = impl.solve(rhs);
    return impl.acceptable(rhs, x, impl.relativeResidual(rhs, x));
}

std::vector<Eigen::VectorXf> SparseLdlt::solve(const std::vector<Eigen::VectorXf>& rhs) const {
    const Impl& impl = *impl_;
    const Impl& solver = impl;
    CHECK(solver.info() == Eigen::Success);
    std::vector<Eigen::VectorXf> x(rhs.size());
    std::vector<double> residuals(rhs.size());
    if (impl.supernodalActive() && rhs.size() > 1 && NUM_THREADS > 1 && get_num_tasks() <= 0 &&
        !vantor::insideParallelFor()) {
        struct Columns {
            const Impl* impl;
            const std::vector<Eigen::VectorXf>* rhs;
            std::vector<Eigen::VectorXf>* x;
            std::vector<double>* residuals;
            std::atomic<size_t> next{0};
        } columns;
        columns.impl = &impl;
        columns.rhs = &rhs;
        columns.x = &x;
        columns.residuals = &residuals;
        do_parallel(
            [](void* arg) {
                Columns& work = *static_cast<Columns*>(arg);
                for (size_t c = work.next.fetch_add(1); c < work.rhs->size(); c = work.next.fetch_add(1)) {
                    (*work.x)[c] = work.impl->solve((*work.rhs)[c]);
                    (*work.residuals)[c] = work.impl->relativeResidual((*work.rhs)[c], (*work.x)[c]);
                }
            },
            &columns, std::min(rhs.size(), NUM_THREADS));
    } else {
        for (size_t c = 0; c < rhs.size(); ++c) {
            x[c] = impl.solve(rhs[c]);
            residuals[c] = impl.relativeResidual(rhs[c], x[c]);
        }
    }
    for (size_t c = 0; c < rhs.size(); ++c) impl.checkSolution(rhs[c], x[c], residuals[c]);
    return x;
}

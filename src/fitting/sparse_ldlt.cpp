#include "fitting/sparse_ldlt.h"

#include <Eigen/SparseCholesky>
#include <Eigen/OrderingMethods>

#include "core/check.h"

struct SparseLdlt::Impl {
    Eigen::SimplicialLDLT<SparseMatrixF, Eigen::Lower, Eigen::AMDOrdering<int>> solver;
};

SparseLdlt::SparseLdlt() : impl_(std::make_unique<Impl>()) {}
SparseLdlt::~SparseLdlt() = default;

void SparseLdlt::analyzePattern(const SparseMatrixF& matrix) { impl_->solver.analyzePattern(matrix); }

bool SparseLdlt::tryFactorize(const SparseMatrixF& matrix) {
    impl_->solver.factorize(matrix);
    return impl_->solver.info() == Eigen::Success;
}

void SparseLdlt::factorize(const SparseMatrixF& matrix) {
    auto& solver = impl_->solver;
    solver.factorize(matrix);
    CHECK(solver.info() == Eigen::Success);
}

void SparseLdlt::compute(const SparseMatrixF& matrix) {
    auto& solver = impl_->solver;
    solver.compute(matrix);
    CHECK(solver.info() == Eigen::Success);
}

Eigen::VectorXf SparseLdlt::solve(const Eigen::VectorXf& rhs) const {
    const auto& solver = impl_->solver;
    Eigen::VectorXf x = solver.solve(rhs);
    CHECK(solver.info() == Eigen::Success);
    // note: LDLT only fails on an exactly zero pivot; a pivot that is merely tiny yields
    // infinities or NaNs, which would otherwise pass as a result.
    CHECK(!rhs.allFinite() || x.allFinite()) << "the sparse solve produced a non-finite solution";
    return x;
}

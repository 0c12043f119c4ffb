/*
 * Samples B-spline integrals and up-sampling coefficients at the centre of a depth into fixed
 * windows (stencils), and implements the concrete integrators. RestrictionProlongation fills 3x3x3
 * up-sample and 2x2x2 down-sample windows from upSampleCoefficient. System and Constraint fill
 * same-depth and parent-child windows from their virtual integrate methods.
 * FEMIntegrator::Constraint::init turns the weight table into a list of weighted derivative pairs,
 * and _integrate sums products of per-axis 1D integrals over that list, so init(depth) must run
 * before any integral is taken.
 */
#include "poisson/fem_integrator.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace poisson {

namespace BaseFEMIntegrator {

namespace {

// Same-depth centre m = 2^d / 2 and child centre q = m with its lowest bit cleared.
int centre(int depth) { return (1 << depth) / 2; }
// Clearing the lowest bit makes q even, so q and q+1 are both children of parent q/2. For example,
// depth 3 gives m=4 and q=4; depth 1 gives m=1 and q=0.
int childCentre(int depth) { return centre(depth) & ~1; }

// Fills the eight parent-child stencils of depth `depth`, one per child b of the
// centre parent: entry (i, j, k) pairs child b with the parent function at offset
// start + (i, j, k) from the parent, through integrate(parent, child).
template <typename Stencils, typename Integrate>
void fillParentChildStencils(Stencils& stencils, int depth, int start, int width, Integrate integrate) {
    const int q = childCentre(depth);
    for (int b = 0; b < 8; b++) {
        // Child b takes bit 0 on x, bit 1 on y and bit 2 on z.
        const int child[3] = {q + (b & 1), q + ((b >> 1) & 1), q + (b >> 2)};
        for (int i = 0; i < width; i++)
            for (int j = 0; j < width; j++)
                for (int k = 0; k < width; k++) {
                    // For depth 3, width 3 and start -1: q=4, so the parent functions run from 1
                    // to 3 around parent 2.
                    const int parent[3] = {q / 2 + start + i, q / 2 + start + j, q / 2 + start + k};
                    stencils[b](i, j, k) = integrate(parent, child);
                }
    }
}

}  // namespace

template <int Degree>
void RestrictionProlongation<Degree>::setStencil(UpSampleStencil& stencil) const {
    const int m = centre(depth);
    // The parent is fixed at m/2 and the children run over m-1..m+1. For example, depth 3 gives
    // parent 2 and children 3, 4 and 5.
    const int parent[3] = {m / 2, m / 2, m / 2};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) {
                const int child[3] = {m - 1 + i, m - 1 + j, m - 1 + k};
                stencil(i, j, k) = upSampleCoefficient(parent, child);
            }
}

template <int Degree>
void RestrictionProlongation<Degree>::setStencils(DownSampleStencils& stencils) const {
    static const int offsets[3] = {0, 0, 0};
    const int q = childCentre(depth);
    for (int b = 0; b < 8; b++) {
        const int child[3] = {q + (b & 1), q + ((b >> 1) & 1), q + (b >> 2)};
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                for (int k = 0; k < 2; k++) {
                    // Each child pairs with parents child/2 and child/2+1 on each axis. For
                    // example, child 5 pairs with parents 2 and 3.
                    const int parent[3] = {child[0] / 2 + offsets[0] + i, child[1] / 2 + offsets[1] + j,
                                           child[2] / 2 + offsets[2] + k};
                    stencils[b](i, j, k) = upSampleCoefficient(parent, child);
                }
    }
}

template <int Degree>
template <bool IterateFirst>
void System<Degree>::setStencil(CCStencil& stencil) const {
    static_assert(!IterateFirst, "the same-depth stencil runs over the second function");
    constexpr int W = 2 * Degree + 1;
    const int m = centre(depth);
    const int fixed[3] = {m, m, m};
    for (int i = 0; i < W; i++)
        for (int j = 0; j < W; j++)
            for (int k = 0; k < W; k++) {
                // The running function covers m-Degree..m+Degree, so for Degree 1 at depth 3 it
                // covers 3..5.
                const int running[3] = {m - Degree + i, m - Degree + j, m - Degree + k};
                stencil(i, j, k) = ccIntegrate(fixed, running);
            }
}

template <int Degree>
template <bool IterateFirst>
void System<Degree>::setStencils(PCStencils& stencils) const {
    static_assert(IterateFirst, "the parent-child stencils run over the parent function");
    fillParentChildStencils(stencils, depth, -1, 2 * Degree + 1,
                            [this](const int* parent, const int* child) { return pcIntegrate(parent, child); });
}

template <int D1, int D2, int CDim>
template <bool IterateFirst>
void Constraint<D1, D2, CDim>::setStencil(CCStencil& stencil) const {
    static_assert(!IterateFirst, "the same-depth stencil runs over the second function");
    // Start is -((D1+D2+1)/2). For degrees (1, 2), W=4 and the running offsets are m-2..m+1; for
    // degrees (1, 1) they are m-1..m+1.
    const int start = OverlapWindow<D1, D2>::Start;
    const int m = centre(depth);
    const int fixed[3] = {m, m, m};
    for (int i = 0; i < W; i++)
        for (int j = 0; j < W; j++)
            for (int k = 0; k < W; k++) {
                const int running[3] = {m + start + i, m + start + j, m + start + k};
                stencil(i, j, k) = ccIntegrate(fixed, running);
            }
}

template <int D1, int D2, int CDim>
template <bool IterateFirst>
void Constraint<D1, D2, CDim>::setStencils(PCStencils& stencils) const {
    // Parent-child: the parent solution function runs from -1; child-parent: the parent
    // second-space function runs from -2.
    fillParentChildStencils(stencils, depth, IterateFirst ? -1 : -2, W, [this](const int* parent, const int* child) {
        // In both cases the parent offsets come first from fillParentChildStencils. cpIntegrate
        // takes the child first, so the arguments are swapped here.
        return IterateFirst ? pcIntegrate(parent, child) : cpIntegrate(child, parent);
    });
}

// Explicit instantiations fix the degrees and signatures compiled into this unit, including the
// stencil member templates each one uses.
template class RestrictionProlongation<0>;
template class RestrictionProlongation<1>;
template class RestrictionProlongation<2>;
template class System<1>;
template void System<1>::setStencil<false>(CCStencil&) const;
template void System<1>::setStencils<true>(PCStencils&) const;
template class Constraint<1, 2, 3>;
template void Constraint<1, 2, 3>::setStencil<false>(CCStencil&) const;
template void Constraint<1, 2, 3>::setStencils<true>(PCStencils&) const;
template void Constraint<1, 2, 3>::setStencils<false>(PCStencils&) const;
template class Constraint<1, 1, 1>;
template class Constraint<1, 0, 1>;

}  // namespace BaseFEMIntegrator

namespace FEMIntegrator {

template <unsigned S>
void RestrictionProlongation<S>::init() {
    // depth is the child depth, so each per-axis up-sample evaluator is set for the parent depth.
    for (auto& e : evaluators_) e.set(this->depth - 1);
}

template <unsigned S>
double RestrictionProlongation<S>::upSampleCoefficient(const int* pOff, const int* cOff) const {
    // The 3D coefficient is the product of the three per-axis 1D up-sample coefficients.
    return evaluators_[0].value(pOff[0], cOff[0]) * evaluators_[1].value(pOff[1], cOff[1]) *
           evaluators_[2].value(pOff[2], cOff[2]);
}

template class RestrictionProlongation<0>;
template class RestrictionProlongation<5>;
template class RestrictionProlongation<7>;

template <unsigned S1, int E1, unsigned S2, int E2, int CDim>
Constraint<S1, E1, S2, E2, CDim>::Constraint() = default;

template <unsigned S1, int E1, unsigned S2, int E2, int CDim>
void Constraint<S1, E1, S2, E2, CDim>::init() {
    const int d = this->depth;
    for (auto& in : integrators_) {
        in.ccIntegrator.set(d);
        // Parent-child integrators need a coarser depth, so at depth 0 only the same-depth ones
        // are set.
        if (d > 0) {
            in.pcIntegrator.set(d - 1);
            in.cpIntegrator.set(d - 1);
        }
    }
    weightedIndices.clear();
    // Each (d1, d2) pair is kept with its components that have strictly positive weight; pairs
    // with none are dropped. For example, a table whose only weight is weights[0][0][0]=1 yields
    // the single entry (0, 0, {(0, 1)}).
    for (int d1 = 0; d1 < P; d1++)
        for (int d2 = 0; d2 < Q; d2++) {
            _WeightedIndices w{static_cast<unsigned>(d1), static_cast<unsigned>(d2), {}};
            for (int c = 0; c < CDim; c++)
                if (weights[c][d1][d2] > 0) w.indices.emplace_back(static_cast<unsigned>(c), weights[c][d1][d2]);
            if (!w.indices.empty()) weightedIndices.push_back(std::move(w));
        }
}

template <unsigned S1, int E1, unsigned S2, int E2, int CDim>
Point<double, CDim> Constraint<S1, E1, S2, E2, CDim>::_integrate(int type, const int* off1, const int* off2) const {
    Point<double, CDim> result;
    // A type outside the three enum values is reported on stderr and then thrown as a logic_error.
    if (type < INTEGRATE_CHILD_CHILD || type > INTEGRATE_CHILD_PARENT) {
        const char* message = "[ERORR] FEMIntegrator::Test::Constraint::_integral: Undefined integration type";
        std::fprintf(stderr, "%s\n", message);
        throw std::logic_error(message);
    }
    // Index bits give per-axis derivative orders. For example, 4 gives (1,0,0) and 1 gives
    // (0,0,1); a maximum order of 0 forces all zeros.
    auto orders = [](unsigned index, int maxOrder, int (&o)[3]) {
        if (maxOrder == 0) {
            o[0] = o[1] = o[2] = 0;
        } else {
            o[0] = static_cast<int>(index >> 2);
            o[1] = static_cast<int>((index >> 1) & 1);
            o[2] = static_cast<int>(index & 1);
        }
    };
    for (const _WeightedIndices& w : weightedIndices) {
        int o1[3], o2[3];
        orders(w.d1, E1, o1);
        orders(w.d2, E2, o2);
        double value = 1;
        for (int k = 0; k < 3; k++) {
            const _Integrators& in = integrators_[k];
            switch (type) {
                case INTEGRATE_CHILD_CHILD: value *= in.ccIntegrator.dot(off1[k], off2[k], o1[k], o2[k]); break;
                case INTEGRATE_PARENT_CHILD: value *= in.pcIntegrator.dot(off1[k], off2[k], o1[k], o2[k]); break;
                // Child-parent passes off2 (the parent) first, matching cpIntegrator's S2, S1
                // order.
                default: value *= in.cpIntegrator.dot(off2[k], off1[k], o2[k], o1[k]); break;
            }
        }
        // Each kept component receives weight times the product of the three axis integrals.
        for (const auto& ci : w.indices) result[ci.first] += ci.second * value;
    }
    return result;
}

template <unsigned S1, int E1, unsigned S2, int E2>
ScalarConstraint<S1, E1, S2, E2>::ScalarConstraint(const std::initializer_list<double>& w) {
    // At most min(E1, E2)+1 weights are kept; the rest of wp stays zero.
    constexpr int DMax = E1 < E2 ? E1 : E2;
    double wp[DMax + 1] = {};
    const int n = std::min<int>(DMax + 1, static_cast<int>(w.size()));
    int i = 0;
    for (double v : w) {
        if (i >= n) break;
        wp[i++] = v;
    }
    // An empty list leaves every weight at zero.
    if (w.size() == 0) return;
    auto index = [](const int (&a)[3]) { return E1 == 0 ? 0 : 4 * a[0] + 2 * a[1] + a[2]; };
    int a[3] = {0, 0, 0};
    // The step adds the current weight to the diagonal entry of the derivative multi-index a, then
    // raises each axis by one and recurses with the next weight. For E=1 and w={p, r}, the value
    // pair gets p, and pairs 4, 2 and 1 (d/dx, d/dy, d/dz with themselves) each get r.
    std::function<void(const double*, int)> step = [&](const double* weight, int remaining) {
        this->weights[0][index(a)][index(a)] += *weight;
        if (remaining > 0)
            for (int e = 0; e < 3; e++) {
                a[e]++;
                step(weight + 1, remaining - 1);
                a[e]--;
            }
    };
    step(wp, n - 1);
}

// These are the signature, order and component combinations of the concrete integrators compiled
// here.
template class Constraint<5, 1, 5, 1, 1>;
template class Constraint<5, 1, 7, 0, 3>;
template class Constraint<5, 0, 0, 0, 1>;
template class ScalarConstraint<5, 1, 5, 1>;
template class ScalarConstraint<5, 0, 0, 0>;
template class System<5, 1>;

}  // namespace FEMIntegrator

}  // namespace poisson

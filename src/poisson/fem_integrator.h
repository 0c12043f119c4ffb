// Finite-element integrators: integrals of products of tensor-product B-spline functions
// (or their first derivatives) named by local depth and offsets, at the same depth, with the
// first function one depth coarser (parent-child) or with the second one coarser
// (child-parent), and the per-depth stencils that callers read for interior nodes.
//
// Derivative combinations of one function are numbered 4 a0 + 2 a1 + a2 for orders
// (a0, a1, a2) with a maximum order of 1 (0 = value, 4 = d/dx, 2 = d/dy, 1 = d/dz); with a
// maximum order of 0 there is only index 0. Windows are x-major (see DynamicWindow).
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "poisson/bspline_evaluation.h"
#include "poisson/bspline_integration.h"
#include "poisson/fem_tree.h"
#include "poisson/geometry.h"

namespace poisson {

enum IntegrationType { INTEGRATE_CHILD_CHILD = 0, INTEGRATE_PARENT_CHILD = 1, INTEGRATE_CHILD_PARENT = 2 };

namespace BaseFEMIntegrator {

// Same-depth window of the second function around the first, for degrees D1 and D2.
template <int D1, int D2>
struct OverlapWindow {
    static constexpr int Width = D1 + D2 + 1;
    static constexpr int Start = -((D1 + D2 + 1) / 2);
};

// Whether every axis offset keeps the same-depth window clear of the first and last
// functions of the depth: degrees (1, 1): 1 < off < 2^d - 1; (1, 2): 2 < off < 2^d - 2.
template <int D1, int D2>
bool _IsInteriorlyOverlapped(unsigned int depth, const int* off) {
    const int lo = D1 + D2 > 2 ? 2 : 1;
    const int hi = (1 << depth) - lo;
    for (int k = 0; k < 3; k++)
        if (!(off[k] > lo && off[k] < hi)) return false;
    return true;
}

template <int Degree>
class RestrictionProlongation {
public:
    using UpSampleStencil = DynamicWindow<double, 3, 3, 3>;
    using DownSampleStencil = DynamicWindow<double, 2, 2, 2>;
    using DownSampleStencils = DynamicWindow<DownSampleStencil, 2, 2, 2>;

    virtual ~RestrictionProlongation() = default;
    // The depth of the child (finer) functions.
    void init(int d) {
        depth = d;
        init();
    }
    virtual void init() {}
    virtual double upSampleCoefficient(const int* pOff, const int* cOff) const = 0;

    void setStencil(UpSampleStencil& stencil) const;
    void setStencils(DownSampleStencils& stencils) const;

    int depth = 0;
};

template <int Degree>
class System {
public:
    using CCStencil = DynamicWindow<double, 2 * Degree + 1, 2 * Degree + 1, 2 * Degree + 1>;
    using PCStencils = DynamicWindow<CCStencil, 2, 2, 2>;

    virtual ~System() = default;
    void init(int d) {
        depth = d;
        init();
    }
    virtual void init() {}
    virtual double ccIntegrate(const int* off1, const int* off2) const = 0;
    virtual double pcIntegrate(const int* off1, const int* off2) const = 0;
    virtual bool vanishesOnConstants() const { return false; }
    virtual RestrictionProlongation<Degree>& restrictionProlongation() = 0;

    // Iterate: false fills the same-depth stencil around (m, m, m), the second function
    // running; true fills the parent-child stencils, the first (parent) function running.
    template <bool IterateFirst>
    void setStencil(CCStencil& stencil) const;
    template <bool IterateFirst>
    void setStencils(PCStencils& stencils) const;

    int depth = 0;
};

template <int D1, int D2, int CDim>
class Constraint {
public:
    static constexpr int W = OverlapWindow<D1, D2>::Width;
    using CCStencil = DynamicWindow<Point<double, CDim>, W, W, W>;
    using PCStencils = DynamicWindow<CCStencil, 2, 2, 2>;
    using CPStencils = DynamicWindow<CCStencil, 2, 2, 2>;

    virtual ~Constraint() = default;
    void init(int d) {
        depth = d;
        init();
    }
    virtual void init() {}
    virtual Point<double, CDim> ccIntegrate(const int* off1, const int* off2) const = 0;
    virtual Point<double, CDim> pcIntegrate(const int* off1, const int* off2) const = 0;
    virtual Point<double, CDim> cpIntegrate(const int* off1, const int* off2) const = 0;
    virtual RestrictionProlongation<D1>& tRestrictionProlongation() = 0;
    virtual RestrictionProlongation<D2>& cRestrictionProlongation() = 0;

    // setStencil<false>: same-depth, second function running. setStencils<true>: parent-
    // child, first (parent) function running. setStencils<false>: child-parent, second
    // (parent) function running.
    template <bool IterateFirst>
    void setStencil(CCStencil& stencil) const;
    template <bool IterateFirst>
    void setStencils(PCStencils& stencils) const;

    int depth = 0;
};

}  // namespace BaseFEMIntegrator

namespace FEMIntegrator {

template <unsigned S>
class RestrictionProlongation : public BaseFEMIntegrator::RestrictionProlongation<FEMSignatureDegree(S)> {
public:
    void init() override;
    double upSampleCoefficient(const int* pOff, const int* cOff) const override;
    using BaseFEMIntegrator::RestrictionProlongation<FEMSignatureDegree(S)>::init;

private:
    typename BSplineEvaluationData<S>::UpSampleEvaluator evaluators_[3];
};

// Weighted sum of derivative products between a function of signature S1 (maximum order E1)
// and one of signature S2 (maximum order E2), CDim components; the same signature on every
// axis.
template <unsigned S1, int E1, unsigned S2, int E2, int CDim>
class Constraint : public BaseFEMIntegrator::Constraint<FEMSignatureDegree(S1), FEMSignatureDegree(S2), CDim> {
public:
    static constexpr int P = E1 == 0 ? 1 : 8;
    static constexpr int Q = E2 == 0 ? 1 : 8;
    using Base = BaseFEMIntegrator::Constraint<FEMSignatureDegree(S1), FEMSignatureDegree(S2), CDim>;
    using Base::init;

    struct _WeightedIndices {
        unsigned int d1, d2;
        std::vector<std::pair<unsigned int, double>> indices;
    };

    Constraint();
    void init() override;
    Point<double, CDim> ccIntegrate(const int* off1, const int* off2) const override {
        return _integrate(INTEGRATE_CHILD_CHILD, off1, off2);
    }
    Point<double, CDim> pcIntegrate(const int* off1, const int* off2) const override {
        return _integrate(INTEGRATE_PARENT_CHILD, off1, off2);
    }
    Point<double, CDim> cpIntegrate(const int* off1, const int* off2) const override {
        return _integrate(INTEGRATE_CHILD_PARENT, off1, off2);
    }
    BaseFEMIntegrator::RestrictionProlongation<FEMSignatureDegree(S1)>& tRestrictionProlongation() override {
        return tRP_;
    }
    BaseFEMIntegrator::RestrictionProlongation<FEMSignatureDegree(S2)>& cRestrictionProlongation() override {
        return cRP_;
    }
    Point<double, CDim> _integrate(int type, const int* off1, const int* off2) const;

    // weights[c][d1][d2]: weight of (first derivative combination d1) x (second d2) in
    // component c; only strictly positive weights take part.
    double weights[CDim][P][Q] = {};
    std::vector<_WeightedIndices> weightedIndices;

private:
    struct _Integrators {
        typename BSplineIntegrationData<S1, S2>::FunctionIntegrator::template Integrator<E1, E2> ccIntegrator;
        typename BSplineIntegrationData<S1, S2>::FunctionIntegrator::template ChildIntegrator<E1, E2> pcIntegrator;
        typename BSplineIntegrationData<S2, S1>::FunctionIntegrator::template ChildIntegrator<E2, E1> cpIntegrator;
    };
    RestrictionProlongation<S1> tRP_;
    RestrictionProlongation<S2> cRP_;
    _Integrators integrators_[3];
};

// One-component constraint whose weights come from a list: w[0] weights value x value,
// w[1] each product of first derivatives along the same axis; further entries ignored.
template <unsigned S1, int E1, unsigned S2, int E2>
class ScalarConstraint : public Constraint<S1, E1, S2, E2, 1> {
public:
    explicit ScalarConstraint(const std::initializer_list<double>& w);
};

template <unsigned S, int E>
class System : public BaseFEMIntegrator::System<FEMSignatureDegree(S)> {
public:
    using BaseFEMIntegrator::System<FEMSignatureDegree(S)>::init;
    explicit System(const std::initializer_list<double>& w) : constraint(w) {}
    void init() override {
        constraint.init(this->depth);
    }
    double ccIntegrate(const int* off1, const int* off2) const override { return constraint.ccIntegrate(off1, off2)[0]; }
    double pcIntegrate(const int* off1, const int* off2) const override { return constraint.pcIntegrate(off1, off2)[0]; }
    bool vanishesOnConstants() const override { return constraint.weights[0][0][0] == 0.0; }
    BaseFEMIntegrator::RestrictionProlongation<FEMSignatureDegree(S)>& restrictionProlongation() override {
        return constraint.tRestrictionProlongation();
    }

    ScalarConstraint<S, E, S, E> constraint;
};

}  // namespace FEMIntegrator

}  // namespace poisson

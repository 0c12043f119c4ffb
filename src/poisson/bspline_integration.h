// Exact integrals of products of one-dimensional B-splines (or their first derivatives),
// at the same depth or between a parent depth and the next finer depth, and the per-depth
// tables that answer them by lookup: rows for the functions near the two ends of the
// interval plus one interior representative, columns for the overlapping functions.
#pragma once

#include <vector>

#include "poisson/bspline.h"

namespace poisson {

// Number of functions of a signature at a depth (res + 1 for odd degree, res otherwise).
inline int FunctionCount(unsigned signature, int depth) {
    return (1 << depth) + ((FEMSignatureDegree(signature) & 1) ? 1 : 0);
}

// Whether every cell of the function's support lies inside [0, res).
bool IsInteriorFunction(unsigned signature, int depth, int f);

// Shape of an integrator table: nL rows for the first functions, one interior row, nR rows
// for the last functions; `columns` overlapping functions starting at f1 + columnStart
// (same depth) or 2 f1 + columnStart (child depth).
struct IntegratorLayout {
    int nL, nR, columns, columnStart;
};
IntegratorLayout GetIntegratorLayout(unsigned s1, unsigned s2, bool child);

template <unsigned S1, unsigned S2>
struct BSplineIntegrationData {
    static constexpr int D1 = static_cast<int>(FEMSignatureDegree(S1));
    static constexpr int D2 = static_cast<int>(FEMSignatureDegree(S2));

    // Integral over [0, 1] of (d1-th derivative of function f1 of S1 at depth1) x
    // (d2-th derivative of function f2 of S2 at depth2), both folded at the boundary.
    template <int d1, int d2>
    static double Dot(int depth1, int f1, int depth2, int f2);

    // Runtime derivative orders (each 0 or 1, within the degrees).
    static double Dot(int d1, int d2, int depth1, int f1, int depth2, int f2);

    struct FunctionIntegrator {
        // Both functions at the integrator's depth (Child false) or function 2 one depth
        // finer (Child true). Layers [d1][d2] for d1 <= E1, d2 <= E2.
        template <int E1, int E2, bool Child>
        class Table {
        public:
            void set(int depth);
            // 0 when the pair is not a valid lookup.
            double dot(int f1, int f2, int d1, int d2) const;
            int depth() const { return depth_; }

        private:
            int depth_ = 0;
            IntegratorLayout layout_ = GetIntegratorLayout(S1, S2, Child);
            std::vector<double> table_;  // [d1][d2][row][column]
        };
        template <int E1, int E2>
        using Integrator = Table<E1, E2, false>;
        template <int E1, int E2>
        using ChildIntegrator = Table<E1, E2, true>;
    };

    template <int E1, int E2>
    static void SetIntegrator(typename FunctionIntegrator::template Integrator<E1, E2>& integrator, int depth) {
        integrator.set(depth);
    }
    template <int E1, int E2>
    static void SetChildIntegrator(typename FunctionIntegrator::template ChildIntegrator<E1, E2>& integrator,
                                   int depth) {
        integrator.set(depth);
    }
};

}  // namespace poisson

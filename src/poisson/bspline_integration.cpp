/*
 * Computes integrals of products of B-splines, or of their first derivatives, and caches them in
 * small tables. Dot refines both functions' integer element coefficients to the finer of the two
 * depths and multiplies them cell by cell over the overlap of their supports. It then turns the
 * integer sums into a double using the element integral table, the two denominators and a power of
 * the resolution. For two interior functions it first places the coarser one on a small
 * free-boundary grid, so that only their relative position counts. Table::set fills one row for
 * each end function and one interior representative per derivative pair, and dot maps any function
 * pair onto those rows and a column offset.
 */
#include "poisson/bspline_integration.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace poisson {

// Degree 0 counts every function 0 .. res - 1 as interior, degree 1 counts 1 .. res - 1, and
// higher degrees count 1 .. res - 2. Dot uses this test to decide whether the relative-position
// shortcut applies.
bool IsInteriorFunction(unsigned signature, int depth, int f) {
    const int res = 1 << depth;
    switch (FEMSignatureDegree(signature)) {
        case 0: return f >= 0 && f <= res - 1;
        case 1: return f >= 1 && f <= res - 1;
        default: return f >= 1 && f <= res - 2;
    }
}

// The layout depends on the signature pair and on whether the second function sits at depth + 1.
// The pairs (0, 5) and (7, 5) have only a child layout, and every other pair throws logic_error.
IntegratorLayout GetIntegratorLayout(unsigned s1, unsigned s2, bool child) {
    if (s1 == 5 && s2 == 5) return child ? IntegratorLayout{2, 2, 5, -2} : IntegratorLayout{2, 2, 3, -1};
    if (s1 == 5 && s2 == 0) return child ? IntegratorLayout{1, 1, 4, -2} : IntegratorLayout{1, 1, 2, -1};
    if (s1 == 0 && s2 == 5 && child) return IntegratorLayout{1, 1, 3, 0};
    if (s1 == 5 && s2 == 7) return child ? IntegratorLayout{3, 3, 6, -3} : IntegratorLayout{3, 3, 4, -2};
    if (s1 == 7 && s2 == 5 && child) return IntegratorLayout{2, 2, 7, -2};
    throw std::logic_error("GetIntegratorLayout: unsupported signature pair");
}

namespace {

template <int D>
BSplineElements<D> refined(BSplineElements<D> e, int times) {
    // Applies upSample the given number of times; a count of 0 returns the elements unchanged.
    for (int t = 0; t < times; t++) {
        BSplineElements<D> out;
        e.upSample(out);
        e = std::move(out);
    }
    return e;
}

template <int D>
bool supportRange(const BSplineElements<D>& e, int& begin, int& end) {
    begin = -1;
    end = -1;
    // Finds the half-open range [begin, end) of cells with any nonzero coefficient. It returns
    // false, leaving both at -1, when every cell is zero.
    for (int c = 0; c < e.res(); c++) {
        bool nonzero = false;
        for (int i = 0; i <= D; i++) nonzero |= e.cells[c][i] != 0;
        if (nonzero) {
            if (begin < 0) begin = c;
            end = c + 1;
        }
    }
    return begin >= 0;
}

template <int D, int d>
struct Derived {
    static const BSplineElements<D - d>& get(const BSplineElements<D>& in, BSplineElements<D - d>& scratch) {
        // The result refers either to in or to scratch, so scratch must outlive it; Dot keeps both
        // scratches as locals.
        if constexpr (d == 0) {
            (void)scratch;
            return in;
        } else {
            static_assert(D == 1 && d == 1, "only degree-1 differentiation is needed");
            Differentiator<1, 0>::Differentiate(in, scratch);
            return scratch;
        }
    }
};

}  // namespace

template <unsigned S1, unsigned S2>
template <int d1, int d2>
double BSplineIntegrationData<S1, S2>::Dot(int depth1, int f1, int depth2, int f2) {
    static_assert(d1 <= D1 && d2 <= D2, "derivative order above the degree");
    const int depth = std::max(depth1, depth2);
    const int s1 = (D1 + 1) / 2, s2 = (D2 + 1) / 2;
    BSplineElements<D1> a;
    BSplineElements<D2> b;
    // An end function has pieces that depend on its boundary type, so both functions keep their
    // real boundary types and positions and are refined to the common depth.
    if (!IsInteriorFunction(S1, depth1, f1) || !IsInteriorFunction(S2, depth2, f2)) {
        a = refined(BSplineElements<D1>(1 << depth1, f1, FEMSignatureBType(S1)), depth - depth1);
        b = refined(BSplineElements<D2>(1 << depth2, f2, FEMSignatureBType(S2)), depth - depth2);
    } else if (depth1 < depth2) {
        // Example: D1 = 1, depth1 = 2, f1 = 2, depth2 = 4, f2 = 9. Function a is function 1 of a
        // two-cell grid, refined twice. b's index is 9 - (1 << 2) = 5, because a's first support
        // cell, 1, becomes child cell 4.
        a = refined(BSplineElements<D1>(D1 + 1, s1, BOUNDARY_FREE), depth2 - depth1);
        b = BSplineElements<D2>(a.res(), f2 - ((f1 - s1) << (depth2 - depth1)), BOUNDARY_FREE);
    } else {
        b = refined(BSplineElements<D2>(D2 + 1, s2, BOUNDARY_FREE), depth1 - depth2);
        a = BSplineElements<D1>(b.res(), f1 - ((f2 - s2) << (depth1 - depth2)), BOUNDARY_FREE);
    }
    int aBegin, aEnd, bBegin, bEnd;
    // A function with no nonzero cell integrates to 0.
    if (!supportRange(a, aBegin, aEnd) || !supportRange(b, bBegin, bEnd)) return 0;
    const int begin = std::max(aBegin, bBegin), end = std::min(aEnd, bEnd);
    if (begin >= end) return 0;

    BSplineElements<D1 - d1> aScratch;
    BSplineElements<D2 - d2> bScratch;
    const BSplineElements<D1 - d1>& da = Derived<D1, d1>::get(a, aScratch);
    const BSplineElements<D2 - d2>& db = Derived<D2, d2>::get(b, bScratch);

    constexpr int P = D1 - d1, Q = D2 - d2;
    // Products of the integer coefficients are summed in int before any scaling.
    int sums[P + 1][Q + 1] = {};
    for (int e = begin; e < end; e++)
        for (int i = 0; i <= P; i++)
            for (int j = 0; j <= Q; j++) sums[i][j] += da.cells[e][i] * db.cells[e][j];
    double integrals[P + 1][Q + 1];
    // integrals[i][j] weights each pair of piece indices i and j.
    SetBSplineElementIntegrals<P, Q>(integrals);
    double result = 0;
    for (int i = 0; i <= P; i++)
        for (int j = 0; j <= Q; j++) result += sums[i][j] * integrals[i][j];
    result = result / da.denominator / db.denominator;
    const double res = static_cast<double>(1 << depth);
    // The switch applies res to the power (d1 + d2 - 1): one division by res for the cell width
    // and one factor of res per derivative. At depth 3 it gives /8, x1 or x8.
    switch (d1 + d2) {
        case 0: return result / res;
        case 1: return result;
        default: return result * res;
    }
}

template <unsigned S1, unsigned S2>
double BSplineIntegrationData<S1, S2>::Dot(int d1, int d2, int depth1, int f1, int depth2, int f2) {
    if (d1 == 0 && d2 == 0) return Dot<0, 0>(depth1, f1, depth2, f2);
    // note: only degree-1 functions are ever differentiated.
    if constexpr (D2 == 1) {
        if (d1 == 0 && d2 == 1) return Dot<0, 1>(depth1, f1, depth2, f2);
    }
    if constexpr (D1 == 1) {
        if (d1 == 1 && d2 == 0) return Dot<1, 0>(depth1, f1, depth2, f2);
    }
    if constexpr (D1 == 1 && D2 == 1) {
        if (d1 == 1 && d2 == 1) return Dot<1, 1>(depth1, f1, depth2, f2);
    }
    throw std::logic_error("BSplineIntegrationData::Dot: derivative order above the degree");
}

template <unsigned S1, unsigned S2>
template <int E1, int E2, bool Child>
void BSplineIntegrationData<S1, S2>::FunctionIntegrator::Table<E1, E2, Child>::set(int depth) {
    depth_ = depth;
    const int rows = layout_.nL + 1 + layout_.nR;
    const int n1 = FunctionCount(S1, depth);
    table_.assign(static_cast<size_t>((E1 + 1) * (E2 + 1) * rows * layout_.columns), 0.0);
    for (int d1 = 0; d1 <= E1; d1++)
        for (int d2 = 0; d2 <= E2; d2++)
            for (int r = 0; r < rows; r++) {
                // Rows 0 .. nL hold functions 0 .. nL, and the rest hold the last nR functions.
                // With n1 = 9 and nL = nR = 2, the rows are functions 0, 1, 2, 7 and 8.
                int f1 = r <= layout_.nL ? r : n1 - layout_.nR + (r - layout_.nL - 1);
                for (int j = 0; j < layout_.columns; j++) {
                    // Columns start at columnStart relative to f1, or relative to 2 f1 when the
                    // second function is one depth finer.
                    int f2 = (Child ? 2 * f1 : f1) + layout_.columnStart + j;
                    // The flat index is ordered [d1][d2][row][column].
                    table_[((d1 * (E2 + 1) + d2) * rows + r) * layout_.columns + j] =
                        Dot(d1, d2, depth, f1, Child ? depth + 1 : depth, f2);
                }
            }
}

template <unsigned S1, unsigned S2>
template <int E1, int E2, bool Child>
double BSplineIntegrationData<S1, S2>::FunctionIntegrator::Table<E1, E2, Child>::dot(int f1, int f2, int d1,
                                                                                    int d2) const {
    const int n1 = FunctionCount(S1, depth_);
    const int n2 = FunctionCount(S2, Child ? depth_ + 1 : depth_);
    if (d1 < 0 || d1 > E1 || d2 < 0 || d2 > E2) return 0;
    if (f1 < 0 || f1 >= n1 || f2 < 0 || f2 >= n2) return 0;
    // Column of f2 relative to f1; a pair outside the tabulated band reads as 0.
    int j = f2 - (Child ? 2 * f1 : f1) - layout_.columnStart;
    if (j < 0 || j >= layout_.columns) return 0;
    int row;
    // Continuing the example with n1 = 9: f1 = 5 uses row 2, which is f1 = 2 shifted, and f1 = 8
    // uses row 8 - 7 + 3 = 4.
    if (f1 < layout_.nL) row = f1;
    else if (f1 < n1 - layout_.nR) row = layout_.nL;
    else row = f1 - (n1 - layout_.nR) + layout_.nL + 1;
    const int rows = layout_.nL + 1 + layout_.nR;
    return table_[((d1 * (E2 + 1) + d2) * rows + row) * layout_.columns + j];
}

template struct BSplineIntegrationData<5, 5>;
template struct BSplineIntegrationData<5, 0>;
template struct BSplineIntegrationData<0, 5>;
template struct BSplineIntegrationData<5, 7>;
template struct BSplineIntegrationData<7, 5>;

template class BSplineIntegrationData<5, 5>::FunctionIntegrator::Table<1, 1, false>;
template class BSplineIntegrationData<5, 5>::FunctionIntegrator::Table<1, 1, true>;
template class BSplineIntegrationData<5, 0>::FunctionIntegrator::Table<0, 0, false>;
template class BSplineIntegrationData<5, 0>::FunctionIntegrator::Table<0, 0, true>;
template class BSplineIntegrationData<0, 5>::FunctionIntegrator::Table<0, 0, true>;
template class BSplineIntegrationData<5, 7>::FunctionIntegrator::Table<1, 0, false>;
template class BSplineIntegrationData<5, 7>::FunctionIntegrator::Table<1, 0, true>;
template class BSplineIntegrationData<7, 5>::FunctionIntegrator::Table<0, 1, true>;

}  // namespace poisson

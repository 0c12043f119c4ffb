// One-dimensional uniform B-splines on the dyadic grids of the octree.
//
// FEM signature = 3 x degree + boundary type (0 free, 1 Dirichlet, 2 Neumann). At depth d
// the unit interval has res = 2^d cells; a degree-D function k covers cells k - s .. k - s + D
// with s = (D + 1) / 2. Odd degree is node-centred (indices 0 .. res), even degree
// cell-centred (0 .. res - 1).
//
// Piece i of the cardinal B-spline B_D is B_D(t + i), t in [0, 1], counted from the left end
// of the support; Polynomial<D>::BSplineComponent(i) is piece D - i (counted from the right).
#pragma once

#include <cmath>

#include <array>
#include <cfloat>
#include <cstddef>
#include <vector>

namespace poisson {

enum BoundaryType { BOUNDARY_FREE = 0, BOUNDARY_DIRICHLET = 1, BOUNDARY_NEUMANN = 2 };

constexpr unsigned FEMSignature(unsigned degree, BoundaryType bType) { return 3 * degree + bType; }
constexpr unsigned FEMSignatureDegree(unsigned signature) { return signature / 3; }
constexpr BoundaryType FEMSignatureBType(unsigned signature) { return static_cast<BoundaryType>(signature % 3); }
const char* BoundaryName(BoundaryType bType);

template <int D>
struct Polynomial {
    double coefficients[D + 1];

    Polynomial() {
        for (int i = 0; i <= D; i++) coefficients[i] = 0;
    }

    double operator()(double x) const {
        double v = 0;
        for (int i = D; i >= 0; i--) v = v * x + coefficients[i];
        return v;
    }
    // Real solutions of p(x) = value (quadratics only): a candidate is kept when its
    // imaginary part is at most eps; a double root is reported twice. Returns the count.
    int getSolutions(double value, double* roots, double eps) const {
        static_assert(D == 2, "solutions are only provided for quadratics");
        const double a0 = coefficients[0] - value, a1 = coefficients[1], a2 = coefficients[2];
        if (eps >= std::fabs(a2)) {
            if (eps >= std::fabs(a1)) return 0;
            roots[0] = -a0 / a1;
            return 1;
        }
        const double disc = a1 * a1 - (a0 * 4) * a2;
        const double b = a1 / (2 * a2);
        double re[2], im[2];
        if (disc < 0) {
            const double q = std::sqrt(-disc) / (2 * a2);
            re[0] = re[1] = -b;
            im[0] = -q;
            im[1] = q;
        } else {
            const double q = std::sqrt(disc) / (2 * a2);
            re[0] = -b - q;
            re[1] = q - b;
            im[0] = im[1] = 0;
        }
        int count = 0;
        for (int i = 0; i < 2; i++)
            if (eps >= std::fabs(im[i])) roots[count++] = re[i];
        return count;
    }
    Polynomial operator+(const Polynomial& p) const {
        Polynomial q;
        for (int i = 0; i <= D; i++) q.coefficients[i] = coefficients[i] + p.coefficients[i];
        return q;
    }
    Polynomial operator*(double s) const {
        Polynomial q;
        for (int i = 0; i <= D; i++) q.coefficients[i] = coefficients[i] * s;
        return q;
    }
    template <int D2>
    Polynomial<D + D2> operator*(const Polynomial<D2>& p) const {
        Polynomial<D + D2> q;
        for (int i = 0; i <= D; i++)
            for (int j = 0; j <= D2; j++) q.coefficients[i + j] += coefficients[i] * p.coefficients[j];
        return q;
    }
    // q(x) = p(x - t): c_n (x - t)^n contributes c_n C(n, k) (-t)^(n - k) x^k.
    Polynomial shift(double t) const {
        Polynomial q;
        for (int n = 0; n <= D; n++) {
            double binom = 1;  // C(n, k)
            for (int k = 0; k <= n; k++) {
                double tp = 1;
                for (int m = 0; m < n - k; m++) tp *= -t;
                q.coefficients[k] += coefficients[n] * binom * tp;
                binom = binom * (n - k) / (k + 1);
            }
        }
        return q;
    }
    // Multiplying the argument: q(x) = p(s x).
    Polynomial scale(double s) const {
        Polynomial q;
        double sp = 1;
        for (int i = 0; i <= D; i++, sp *= s) q.coefficients[i] = coefficients[i] * sp;
        return q;
    }
    Polynomial<(D > 0 ? D - 1 : 0)> derivative() const {
        Polynomial<(D > 0 ? D - 1 : 0)> q;
        for (int i = 1; i <= D; i++) q.coefficients[i - 1] = coefficients[i] * i;
        return q;
    }
    // Antiderivative with zero constant term.
    Polynomial<D + 1> antiderivative() const {
        Polynomial<D + 1> q;
        for (int i = 0; i <= D; i++) q.coefficients[i + 1] = coefficients[i] / (i + 1);
        return q;
    }
    // Definite integral; a bound of +-DBL_MAX is used as it stands, not raised to a power.
    double integral(double a, double b) const {
        double v = 0;
        for (int i = 0; i <= D; i++) {
            double bi = b, ai = a;
            if (b != DBL_MAX && b != -DBL_MAX)
                for (int k = 0; k < i; k++) bi *= b;
            if (a != DBL_MAX && a != -DBL_MAX)
                for (int k = 0; k < i; k++) ai *= a;
            v += coefficients[i] * (bi - ai) / (i + 1);
        }
        return v;
    }

    static Polynomial BSplineComponent(int i);
    // out[i] = component i at x, i = 0 .. D (sums to 1).
    static void BSplineComponentValues(double x, double* out);
    static void BinomialCoefficients(int* out);
};

template <int D>
Polynomial<D> Polynomial<D>::BSplineComponent(int i) {
    Polynomial<D> p;
    if constexpr (D == 0) {
        p.coefficients[0] = 1;
    } else {
        if (i < D) {
            // Integral of component i of degree D - 1 from x to 1.
            Polynomial<D> a = Polynomial<D - 1>::BSplineComponent(i).antiderivative();
            double at1 = a(1.0);
            for (int k = 0; k <= D; k++) p.coefficients[k] -= a.coefficients[k];
            p.coefficients[0] += at1;
        }
        if (i > 0) {
            Polynomial<D> a = Polynomial<D - 1>::BSplineComponent(i - 1).antiderivative();
            p = p + a;
        }
    }
    return p;
}

template <int D>
void Polynomial<D>::BSplineComponentValues(double x, double* out) {
    if constexpr (D == 0) {
        out[0] = 1;
    } else {
        Polynomial<D - 1>::BSplineComponentValues(x, out + 1);
        out[0] = out[1] * (1 - x) / D;
        for (int i = 1; i < D; i++) out[i] = (out[i] * (x - i + D) + out[i + 1] * (i + 1 - x)) / D;
        out[D] = out[D] * x / D;
    }
}

template <int D>
void Polynomial<D>::BinomialCoefficients(int* out) {
    out[0] = 1;
    for (int k = 1; k <= D; k++) out[k] = out[k - 1] * (D - k + 1) / k;
}

// Piece i (from the left) of the degree-D cardinal B-spline.
template <int D>
Polynomial<D> BSplinePiece(int i) {
    return Polynomial<D>::BSplineComponent(D - i);
}

template <int D>
using BSplineElementCoefficients = std::array<int, D + 1>;

// Exact integer form of one boundary-folded B-spline, cell by cell: on cell e in local
// coordinate t the function is (sum_i cells[e][i] x piece i (t)) / denominator.
template <int D>
class BSplineElements {
public:
    BSplineElements() = default;
    BSplineElements(int res, int offset, BoundaryType bType);

    void upSample(BSplineElements& out) const;
    template <bool Left>
    void _addPeriodic(int offset, bool negate);

    int res() const { return static_cast<int>(cells.size()); }

    std::vector<BSplineElementCoefficients<D>> cells;
    int denominator = 1;
};

template <int D>
BSplineElements<D>::BSplineElements(int res, int offset, BoundaryType bType) : cells(res), denominator(1) {
    for (auto& c : cells) c.fill(0);
    const int s = (D + 1) / 2;
    for (int i = 0; i <= D; i++) {
        int cell = offset - s + i;
        if (cell >= 0 && cell < res) cells[cell][i] = 1;
    }
    if (bType == BOUNDARY_FREE) return;
    _addPeriodic<true>(offset - 2 * res, false);
    _addPeriodic<false>(offset + 2 * res, false);
    const bool dirichlet = bType == BOUNDARY_DIRICHLET;
    if (D & 1) {
        if (offset % res == 0) return;  // centred on the boundary: its own mirror
        _addPeriodic<true>(-offset, dirichlet);
        _addPeriodic<false>(2 * res - offset, dirichlet);
    } else {
        _addPeriodic<true>(-offset - 1, dirichlet);
        _addPeriodic<false>(2 * res - offset - 1, dirichlet);
    }
}

template <int D>
template <bool Left>
void BSplineElements<D>::_addPeriodic(int offset, bool negate) {
    const int res = this->res();
    const int sign = negate ? -1 : 1;
    const int s = (D + 1) / 2;
    for (;;) {
        bool set = false;
        for (int i = 0; i <= D; i++) {
            int cell = offset - s + i;
            if (cell >= 0 && cell < res) {
                cells[cell][i] += sign;
                set = true;
            }
        }
        if (!set) break;
        offset += Left ? -2 * res : 2 * res;
    }
}

template <int D>
void BSplineElements<D>::upSample(BSplineElements& out) const {
    int binom[D + 2];
    Polynomial<D + 1>::BinomialCoefficients(binom);
    out.cells.assign(2 * cells.size(), BSplineElementCoefficients<D>());
    for (auto& c : out.cells) c.fill(0);
    for (size_t e = 0; e < cells.size(); e++)
        for (int k = 0; k <= D; k++) {
            if (!cells[e][k]) continue;
            for (int j = 0; j <= D + 1; j++) {
                int w = cells[e][k] * binom[j];
                if (2 * k - j >= 0 && 2 * k - j <= D) out.cells[2 * e][2 * k - j] += w;
                if (2 * k + 1 - j >= 0 && 2 * k + 1 - j <= D) out.cells[2 * e + 1][2 * k + 1 - j] += w;
            }
        }
    out.denominator = denominator << D;
}

template <int D1, int D2>
struct Differentiator;

template <>
struct Differentiator<1, 0> {
    // Derivative in the local cell coordinate (the factor res is applied by the caller).
    static void Differentiate(const BSplineElements<1>& in, BSplineElements<0>& out) {
        out.cells.assign(in.cells.size(), BSplineElementCoefficients<0>());
        for (size_t e = 0; e < in.cells.size(); e++) out.cells[e][0] = in.cells[e][0] - in.cells[e][1];
        out.denominator = in.denominator;
    }
};

// table[i][j] = integral over [0, 1] of (piece i of degree D1) x (piece j of degree D2).
template <int D1, int D2>
void SetBSplineElementIntegrals(double table[D1 + 1][D2 + 1]) {
    for (int i = 0; i <= D1; i++)
        for (int j = 0; j <= D2; j++) {
            Polynomial<D1 + D2> product = BSplinePiece<D1>(i) * BSplinePiece<D2>(j);
            table[i][j] = product.antiderivative()(1.0);
        }
}

}  // namespace poisson

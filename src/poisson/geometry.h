// Small fixed-size vectors and square matrices of the reconstruction.
//
// Point<Real, Dim>: Dim coordinates, zero on default construction.
// XForm<Real, Dim>: a Dim x Dim matrix stored as Dim columns; entry (c, r) is column c,
// row r. The 4x4 float form is an affine map of 3D points (linear part in columns 0-2,
// translation in column 3); the 3x3 float form transforms normals.
#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>

namespace poisson {

template <typename Real, int Dim>
struct Point {
    Real coords[Dim];

    Point() {
        for (int d = 0; d < Dim; d++) coords[d] = Real(0);
    }
    // Fills from index 0 upward; a non-empty list shorter than Dim is a programming error.
    Point(std::initializer_list<Real> values) {
        for (int d = 0; d < Dim; d++) coords[d] = Real(0);
        if (values.size() == 0) return;
        if (values.size() < static_cast<size_t>(Dim))
            throw std::logic_error("Point::_init: Should never be called");
        int d = 0;
        for (Real v : values) {
            if (d == Dim) break;
            coords[d++] = v;
        }
    }

    Real& operator[](int i) { return coords[i]; }
    const Real& operator[](int i) const { return coords[i]; }

    Point& operator+=(const Point& p) {
        for (int d = 0; d < Dim; d++) coords[d] += p.coords[d];
        return *this;
    }
    Point& operator-=(const Point& p) {
        for (int d = 0; d < Dim; d++) coords[d] -= p.coords[d];
        return *this;
    }
    Point& operator*=(Real s) {
        for (int d = 0; d < Dim; d++) coords[d] *= s;
        return *this;
    }
    Point& operator/=(Real s) {
        for (int d = 0; d < Dim; d++) coords[d] /= s;
        return *this;
    }
    Point operator+(const Point& p) const { Point q = *this; return q += p; }
    Point operator-(const Point& p) const { Point q = *this; return q -= p; }
    Point operator*(Real s) const { Point q = *this; return q *= s; }
    Point operator/(Real s) const { Point q = *this; return q /= s; }
    Point operator-() const { Point q = *this; return q *= Real(-1); }
};

using Point3f = Point<float, 3>;
using Point3d = Point<double, 3>;

template <typename Real, int Dim>
struct XForm {
    Real coords[Dim][Dim];  // [column][row]

    XForm() {
        for (int c = 0; c < Dim; c++)
            for (int r = 0; r < Dim; r++) coords[c][r] = Real(0);
    }
    static XForm Identity() {
        XForm m;
        for (int d = 0; d < Dim; d++) m.coords[d][d] = Real(1);
        return m;
    }
    Real& operator()(int c, int r) { return coords[c][r]; }
    const Real& operator()(int c, int r) const { return coords[c][r]; }

    // A * B applies B first.
    XForm operator*(const XForm& b) const {
        XForm m;
        for (int c = 0; c < Dim; c++)
            for (int r = 0; r < Dim; r++)
                for (int i = 0; i < Dim; i++) m.coords[c][r] += coords[i][r] * b.coords[c][i];
        return m;
    }
    XForm transpose() const {
        XForm m;
        for (int c = 0; c < Dim; c++)
            for (int r = 0; r < Dim; r++) m.coords[r][c] = coords[c][r];
        return m;
    }
    // Determinant of the matrix left after deleting column c and row r.
    Real subDeterminant(int c, int r) const {
        if constexpr (Dim == 1) {
            return Real(1);
        } else {
            XForm<Real, Dim - 1> m;
            for (int i = 0, ii = 0; i < Dim; i++) {
                if (i == c) continue;
                for (int j = 0, jj = 0; j < Dim; j++) {
                    if (j == r) continue;
                    m.coords[ii][jj] = coords[i][j];
                    jj++;
                }
                ii++;
            }
            return m.determinant();
        }
    }
    Real determinant() const {
        if constexpr (Dim == 1) {
            return coords[0][0];
        } else {
            Real det = Real(0);
            for (int c = 0; c < Dim; c++) {
                Real term = coords[c][0] * subDeterminant(c, 0);
                det += (c & 1) ? -term : term;
            }
            return det;
        }
    }
    // Adjugate over determinant; a singular matrix gives non-finite entries.
    XForm inverse() const {
        XForm m;
        Real det = determinant();
        for (int c = 0; c < Dim; c++)
            for (int r = 0; r < Dim; r++) {
                Real s = subDeterminant(c, r);
                m.coords[r][c] = (((c + r) & 1) ? -s : s) / det;
            }
        return m;
    }
};

using XForm4f = XForm<float, 4>;
using XForm3f = XForm<float, 3>;

// Applies an affine 4x4 form to a 3D point (no division by a fourth coordinate).
inline Point3f applyAffine(const XForm4f& m, const Point3f& p) {
    Point3f q;
    for (int r = 0; r < 3; r++)
        q[r] = ((0.f + m(0, r) * p[0]) + m(1, r) * p[1]) + m(2, r) * p[2] + m(3, r);
    return q;
}

// Applies a 3x3 form to a vector.
inline Point3f applyLinear(const XForm3f& m, const Point3f& n) {
    Point3f q;
    for (int r = 0; r < 3; r++) q[r] = (m(0, r) * n[0] + m(1, r) * n[1]) + m(2, r) * n[2];
    return q;
}

// Tensor-product combination of per-axis values: values[a][k] is the k-th derivative of
// the factor along axis a. D = 0 gives the product; D = 1 gives (value, d/dx, d/dy, d/dz).
template <int D>
struct EvaluateResult;
template <>
struct EvaluateResult<0> { using type = Point<double, 1>; };
template <>
struct EvaluateResult<1> { using type = Point<double, 4>; };

template <int D>
typename EvaluateResult<D>::type Evaluate(const double values[3][D + 1]) {
    typename EvaluateResult<D>::type result;
    result[0] = values[0][0] * values[1][0] * values[2][0];
    if constexpr (D == 1) {
        result[1] = values[0][1] * values[1][0] * values[2][0];
        result[2] = values[0][0] * values[1][1] * values[2][0];
        result[3] = values[0][0] * values[1][0] * values[2][1];
    }
    return result;
}

}  // namespace poisson

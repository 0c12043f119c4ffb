/*
 * Builds the per-cell polynomial pieces of one-dimensional B-splines and tabulates their values,
 * derivatives and two-scale weights. BSplineComponents turns a function's integer element
 * coefficients into polynomials in x. reset stores those pieces per depth for the end functions
 * and one centre function, and polynomialsAndOffset serves every other function by shifting x onto
 * the centre function. Value evaluates a degree-1 Neumann function directly and supplies the
 * centre and corner tables, whose set must run before value. The up-sampling tables hold scaled
 * two-scale weights for signatures 5, 7 and 0, looked up by parent row and child offset.
 */
#include "poisson/bspline_evaluation.h"

#include <cmath>

namespace poisson {

namespace {

// Piece k of a degree-0 or degree-1 B-spline as a degree-1 polynomial in t.
Polynomial<1> lowPiece(int degree, int k) {
    // Degree 1 has two pieces taken from BSplinePiece; degree 0 has a single piece, the constant
    // 1.
    if (degree == 1) return BSplinePiece<1>(k);
    Polynomial<1> p;
    p.coefficients[0] = 1;
    return p;
}

// Mean of the derivatives at the centres of the two cells (width 1 / res) meeting at
// corner x; a centre outside [0, 1] contributes 0.
double cornerDerivative(int depth, int f, int evalRes, int corner) {
    double sum = 0;
    // Only the cells corner - 1 and corner are visited, and the sum is halved even when one centre
    // lies outside [0, 1]. At corner 0 the result is therefore half the derivative at the centre
    // of cell 0.
    for (int cell = corner - 1; cell <= corner; cell++) {
        double c = (cell + 0.5) / evalRes;
        if (c >= 0 && c <= 1) sum += BSplineEvaluationData<5>::Value(depth, f, c, 1);
    }
    return sum / 2;
}

// Entry of a table row for function f at place x (0 outside [0, 1]).
double placeValue(int depth, int f, double x, int k) {
    if (x < 0 || x > 1) return 0;
    return BSplineEvaluationData<5>::Value(depth, f, x, k);
}

}  // namespace

template <unsigned S, int D>
typename BSplineData<S, D>::Components BSplineData<S, D>::BSplineComponents(int depth, int f) {
    const int res = 1 << depth;
    // s is the number of support cells left of f, so slot i covers cell f - s + i. For degree 1
    // and f = 3 that gives cells 2 and 3; for degree 0 it gives only cell f.
    const int s = (Degree + 1) / 2;
    Components components;
    BSplineElements<Degree> elements(res, f, FEMSignatureBType(S));
    for (int i = 0; i < Cells; i++) {
        int cell = f - s + i;
        Polynomial<1> p;
        // A cell off the grid keeps the zero polynomial, so every slot stays valid for evaluation.
        if (cell >= 0 && cell < res) {
            // Adds the pieces, each weighted by its integer coefficient over the shared
            // denominator.
            for (int k = 0; k <= Degree; k++)
                p = p + lowPiece(Degree, k) * (static_cast<double>(elements.cells[cell][k]) / elements.denominator);
            // t = res x - cell
            p = p.scale(res).shift(static_cast<double>(cell) / res);
        }
        components[i][0] = p;
        if constexpr (D >= 1) {
            Polynomial<1> dp;
            // p has degree 1, so its derivative is the constant slope; for degree 0 that slope is
            // zero.
            dp.coefficients[0] = p.coefficients[1];
            components[i][1] = dp;
        }
    }
    return components;
}

template <unsigned S, int D>
void BSplineData<S, D>::reset(int maxDepth) {
    maxDepth_ = maxDepth;
    // assign drops any earlier evaluators and keeps one for each depth from 0 to maxDepth.
    evaluators_.assign(maxDepth + 1, SparseBSplineEvaluator());
    for (int depth = 0; depth <= maxDepth; depth++) {
        SparseBSplineEvaluator& e = evaluators_[depth];
        const int res = 1 << depth;
        // S = 5 has functions 0 .. res and keeps two of them at each end; otherwise one is kept.
        // Example at depth 3 with S = 5: left holds 0 and 1, right holds 7 and 8, centre is 4.
        // With S = 0: left 0, right 7, centre 3.
        const int sideCount = S == 5 ? 2 : 1;
        e.depth = depth;
        e.width = 1.0 / res;
        e.leftBegin = 0;
        e.leftEnd = sideCount;
        e.rightBegin = res - 1;
        e.rightEnd = S == 5 ? res + 1 : res;
        e.centerIndex = S == 5 ? res / 2 : (res - 1) / 2;
        for (int f = e.leftBegin; f < e.leftEnd; f++) e.left.push_back(BSplineComponents(depth, f));
        for (int f = e.rightBegin; f < e.rightEnd; f++) e.right.push_back(BSplineComponents(depth, f));
        e.center = BSplineComponents(depth, e.centerIndex);
    }
}

template <unsigned S, int D>
const std::array<Polynomial<1>, D + 1>& BSplineData<S, D>::SparseBSplineEvaluator::polynomialsAndOffset(
    double& x, int cell, int f) const {
    // slot is the cell's position in f's support. The caller must pass a cell from f - s to f - s
    // + Degree; this is not checked.
    const int slot = cell - f + (Degree + 1) / 2;
    if (f < leftEnd) return left[f - leftBegin][slot];
    if (f >= rightBegin) return right[f - rightBegin][slot];
    // Moves x by whole cells so that the centre function's pieces equal f's. Example: width 1/8,
    // centre 4, f = 2 gives x += 0.25.
    x += (centerIndex - f) * width;
    return center[slot];
}

template class BSplineData<5, 1>;
template class BSplineData<5, 0>;
template class BSplineData<0, 0>;

double BSplineEvaluationData<5>::Value(int depth, int f, double x, int k) {
    const int res = 1 << depth;
    if (x < 0 || x > 1 || f < 0 || f > res || k < 0 || k > 1) return 0;
    // The pieces are rebuilt on every call.
    auto components = BSplineData<5, 1>::BSplineComponents(depth, f);
    int cell = static_cast<int>(std::floor(res * x));
    if (cell < 0) cell = 0;
    // Clamping puts x = 1 into the last cell, res - 1.
    if (cell > res - 1) cell = res - 1;
    // Example: depth 2, f = 2, x = 0.3 gives cell 1 and slot 0, which is the left piece of f.
    int slot = cell - f + 1;
    if (slot < 0 || slot > 1) return 0;
    return components[slot][k](x);
}

// --- Same-depth evaluators ---

template <int D>
void BSplineEvaluationData<5>::CenterEvaluator<D>::Evaluator::set(int depth) {
    const int res = 1 << depth;
    // Representative functions for the three rows: 0, the interior function 1, and res. Row maps
    // any f onto one of them.
    const int rows[3] = {0, 1, res};
    table.depth = depth;
    // j = 0 and j = 1 are the centres of cells f - 1 and f, which make up f's support. For f = 0
    // the first centre is negative, and for f = res the second lies beyond 1, so placeValue gives
    // 0 for them.
    for (int k = 0; k <= D; k++)
        for (int r = 0; r < 3; r++)
            for (int j = 0; j < 2; j++) table.values[k][r][j] = placeValue(depth, rows[r], (rows[r] - 1 + j + 0.5) / res, k);
}

template <int D>
double BSplineEvaluationData<5>::CenterEvaluator<D>::Evaluator::value(int f, int j, int k) const {
    const int res = 1 << table.depth;
    if (j < 0 || j >= res || f < 0 || f > res || k < 0 || k > D) return 0;
    // Example: depth 2, f = 2, cell 2 gives slot 1 in row 1, which holds the value of f = 1 at the
    // centre of cell 1. This is the same number shifted by one cell.
    int slot = j - f + 1;
    if (slot < 0 || slot > 1) return 0;
    return table.values[k][Row(table.depth, f)][slot];
}

template <int D>
void BSplineEvaluationData<5>::CornerEvaluator<D>::Evaluator::set(int depth) {
    const int res = 1 << depth;
    const int rows[3] = {0, 1, res};
    table.depth = depth;
    for (int r = 0; r < 3; r++)
        for (int j = 0; j < 3; j++) {
            // Corners f - 1, f and f + 1 of the grid, at x = corner / res.
            int corner = rows[r] - 1 + j;
            table.values[0][r][j] = placeValue(depth, rows[r], static_cast<double>(corner) / res, 0);
            // The derivative of a piecewise-linear function jumps at a corner, so the mean of the
            // two adjacent cell derivatives is stored.
            if constexpr (D >= 1) table.values[1][r][j] = cornerDerivative(depth, rows[r], res, corner);
        }
}

template <int D>
double BSplineEvaluationData<5>::CornerEvaluator<D>::Evaluator::value(int f, int j, int k) const {
    const int res = 1 << table.depth;
    // Here j is a corner index, so it may equal res, unlike a cell index.
    if (j < 0 || j > res || f < 0 || f > res || k < 0 || k > D) return 0;
    int slot = j - f + 1;
    if (slot < 0 || slot > 2) return 0;
    return table.values[k][Row(table.depth, f)][slot];
}

// --- Child evaluators: places at depth + 1 ---

template <int D>
void BSplineEvaluationData<5>::CenterEvaluator<D>::ChildEvaluator::set(int depth) {
    const int res = 1 << depth;
    const int rows[3] = {0, 1, res};
    table.depth = depth;
    // Samples the centres of child cells 2f - 2 .. 2f + 1, which cover parent cells f - 1 and f.
    // Example: f = 1 and res = 4 give x = 1/16, 3/16, 5/16 and 7/16.
    for (int k = 0; k <= D; k++)
        for (int r = 0; r < 3; r++)
            for (int j = 0; j < 4; j++)
                table.values[k][r][j] = placeValue(depth, rows[r], (2 * rows[r] - 2 + j + 0.5) / (2 * res), k);
}

template <int D>
double BSplineEvaluationData<5>::CenterEvaluator<D>::ChildEvaluator::value(int f, int j, int k) const {
    const int res = 1 << table.depth;
    if (j < 0 || j >= 2 * res || f < 0 || f > res || k < 0 || k > D) return 0;
    // The offset + 2 maps child cell 2f - 2 to slot 0.
    int slot = j - 2 * f + 2;
    if (slot < 0 || slot > 3) return 0;
    return table.values[k][Row(table.depth, f)][slot];
}

template <int D>
void BSplineEvaluationData<5>::CornerEvaluator<D>::ChildEvaluator::set(int depth) {
    const int res = 1 << depth;
    const int rows[3] = {0, 1, res};
    table.depth = depth;
    for (int r = 0; r < 3; r++)
        for (int j = 0; j < 5; j++) {
            // Child corners 2f - 2 .. 2f + 2. The derivative averages the centres of the child
            // cells, at resolution 2 res.
            int corner = 2 * rows[r] - 2 + j;
            table.values[0][r][j] = placeValue(depth, rows[r], static_cast<double>(corner) / (2 * res), 0);
            if constexpr (D >= 1) table.values[1][r][j] = cornerDerivative(depth, rows[r], 2 * res, corner);
        }
}

template <int D>
double BSplineEvaluationData<5>::CornerEvaluator<D>::ChildEvaluator::value(int f, int j, int k) const {
    const int res = 1 << table.depth;
    if (j < 0 || j > 2 * res || f < 0 || f > res || k < 0 || k > D) return 0;
    int slot = j - 2 * f + 2;
    // The five child corners give slots 0 .. 4.
    if (slot < 0 || slot > 4) return 0;
    return table.values[k][Row(table.depth, f)][slot];
}

template struct BSplineEvaluationData<5>::CenterEvaluator<0>;
template struct BSplineEvaluationData<5>::CenterEvaluator<1>;
template struct BSplineEvaluationData<5>::CornerEvaluator<0>;
template struct BSplineEvaluationData<5>::CornerEvaluator<1>;

// --- Up-sampling ---

std::vector<int> BSplineEvaluationData<5>::BSplineUpSamplingCoefficients(int depth, int p) {
    const int res = 1 << depth, childRes = 2 * res;
    const int binom[3] = {1, 2, 1};
    // Folds p, periodic in 2 res and mirrored about res, into 0 .. res. With res 4, p = 5 becomes
    // 3 and p = -1 becomes 7, then 1.
    p %= 2 * res;
    if (p < 0) p += 2 * res;
    if (p > res) p = 2 * res - p;
    std::vector<int> coefficients(3, 0);
    for (int j = 0; j < 3; j++) {
        // Slot j is child 2p - 1 + j. p = 0 gives {0, 2, 1} and p = res gives {1, 2, 0}.
        int c = 2 * p - 1 + j;
        if (c < 0 || c > childRes) continue;  // dropped, not reflected
        coefficients[j] += binom[j];
    }
    return coefficients;
}

void BSplineEvaluationData<5>::UpSampleEvaluator::set(int d) {
    depth = d;
    const int res = 1 << d;
    const int rows[3] = {0, 1, res};
    for (int r = 0; r < 3; r++) {
        std::vector<int> c = BSplineUpSamplingCoefficients(d, rows[r]);
        // Halves the integer weights. value finds slot c - 2p + 1.
        for (int j = 0; j < 3; j++) table[r][j] = c[j] / 2.0;
    }
}

double BSplineEvaluationData<5>::UpSampleEvaluator::value(int p, int c) const {
    const int res = 1 << depth;
    if (p < 0 || p > res || c < 0 || c > 2 * res) return 0;
    int slot = c - 2 * p + 1;
    if (slot < 0 || slot > 2) return 0;
    return table[Row(depth, p)][slot];
}

std::vector<int> BSplineEvaluationData<7>::BSplineUpSamplingCoefficients(int depth, int p) {
    const int res = 1 << depth, childRes = 2 * res;
    const int binom[4] = {1, 3, 3, 1};
    std::vector<int> coefficients(4, 0);
    p %= 2 * res;
    if (p < 0) p += 2 * res;
    int sign = 1;
    // Odd mirroring: a parent index at or above res maps to 2 res - 1 - p with its sign flipped.
    if (p >= res) {
        p = 2 * res - 1 - p;
        sign = -1;
    }
    for (int j = 0; j < 4; j++) {
        // Each child is folded the same way at the child scale, and the sign flips again when it
        // is mirrored. For p = 0, child -1 becomes child 0 with weight -1, which gives {0, 2, 3,
        // 1}.
        int c = (2 * p - 1 + j) % (2 * childRes);
        if (c < 0) c += 2 * childRes;
        int s = sign;
        if (c >= childRes) {
            c = 2 * childRes - 1 - c;
            s = -s;
        }
        int slot = c - 2 * p + 1;
        // Only contributions that land in the four slots c - 2p + 1 are kept.
        if (slot >= 0 && slot < 4) coefficients[slot] += s * binom[j];
    }
    return coefficients;
}

void BSplineEvaluationData<7>::UpSampleEvaluator::set(int d) {
    depth = d;
    const int res = 1 << d;
    // Rows represent parents 0, 1 and res - 1. At depth 0, rows 0 and 2 are both parent 0.
    const int rows[3] = {0, 1, res - 1};
    for (int r = 0; r < 3; r++) {
        std::vector<int> c = BSplineUpSamplingCoefficients(d, rows[r]);
        for (int j = 0; j < 4; j++) table[r][j] = c[j] / 4.0;
    }
}

double BSplineEvaluationData<7>::UpSampleEvaluator::value(int p, int c) const {
    const int res = 1 << depth;
    if (p < 0 || p >= res || c < 0 || c >= 2 * res) return 0;
    int slot = c - 2 * p + 1;
    if (slot < 0 || slot > 3) return 0;
    // Parent 0 uses row 0, parents 1 .. res - 2 use row 1, and res - 1 uses row 2.
    int row = p == 0 ? 0 : (p < res - 1 ? 1 : p - res + 3);
    return table[row][slot];
}

// Only the depth is recorded, because the table is fixed at {1, 1}.
void BSplineEvaluationData<0>::UpSampleEvaluator::set(int d) { depth = d; }

double BSplineEvaluationData<0>::UpSampleEvaluator::value(int p, int c) const {
    const int res = 1 << depth;
    if (p < 0 || p >= res || c < 0 || c >= 2 * res) return 0;
    // Parent p's children are 2p and 2p + 1, each with weight 1.
    int slot = c - 2 * p;
    if (slot < 0 || slot > 1) return 0;
    return table[slot];
}

}  // namespace poisson

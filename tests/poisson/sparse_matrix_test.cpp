#include "poisson/sparse_matrix.h"

#include "thread_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace poisson {
namespace {

using poisson_test::ThreadCount;
using Matrix = SparseMatrix<float, int>;
using Rows = std::vector<std::vector<std::pair<int, float>>>;

Matrix makeMatrix(const Rows& rows) {
    Matrix m;
    m.resize(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        m.setRowSize(i, rows[i].size());
        for (size_t k = 0; k < rows[i].size(); k++) m[i][k] = MatrixEntry<float, int>(rows[i][k].first, rows[i][k].second);
    }
    return m;
}

Rows rowsOf(const Matrix& m) {
    Rows rows(m.rows());
    for (size_t i = 0; i < m.rows(); i++)
        for (const auto* e = m.begin(i); e != m.end(i); ++e) rows[i].push_back({e->column, e->value});
    return rows;
}

// Rows with their entries sorted by column, for results whose order is a hash map's.
Rows sortedRowsOf(const Matrix& m) {
    Rows rows = rowsOf(m);
    for (auto& r : rows) std::sort(r.begin(), r.end());
    return rows;
}

// Runs body, expecting std::runtime_error whose text is `message` without its new line and
// the whole message on standard error.
void expectFailure(const std::function<void()>& body, const std::string& message) {
    testing::internal::CaptureStderr();
    std::string what;
    try {
        body();
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(what + "\n", message);
    EXPECT_NE(err.find(message), std::string::npos) << err;
}

// The system runs the solver on two threads; a busy machine makes more spin for long.
class SparseMatrixTest : public testing::Test {
    ThreadCount threads_{2};
};
class SolveCGTest : public SparseMatrixTest {};

// 1D Laplacian with Neumann ends plus `shift` on the diagonal: symmetric positive definite.
Matrix laplacian(int n, float shift) {
    Rows rows(n);
    for (int i = 0; i < n; i++) {
        float diag = shift;
        if (i > 0) rows[i].push_back({i - 1, -1.f}), diag += 1.f;
        if (i + 1 < n) rows[i].push_back({i + 1, -1.f}), diag += 1.f;
        rows[i].push_back({i, diag});
    }
    return makeMatrix(rows);
}

TEST_F(SparseMatrixTest, StorageResizeAndRowSize) {
    Matrix m;
    EXPECT_EQ(m.rows(), 0u);
    m.resize(3);
    ASSERT_EQ(m.rows(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(m.rowSize(i), 0u);
        EXPECT_EQ(m.begin(i), m.end(i));
    }
    m.setRowSize(1, 2);
    ASSERT_EQ(m.rowSize(1), 2u);
    EXPECT_EQ(m.end(1) - m.begin(1), 2);
    for (const auto* e = m.begin(1); e != m.end(1); ++e) {
        EXPECT_EQ(e->column, 0);
        EXPECT_EQ(e->value, 0.f);
    }
    m[1][0] = MatrixEntry<float, int>(2, 5.f);
    // Re-sizing a row drops its old entries.
    m.setRowSize(1, 1);
    EXPECT_EQ(m[1][0].column, 0);
    EXPECT_EQ(m[1][0].value, 0.f);
    m.setRowSize(1, 0);
    EXPECT_EQ(m.rowSize(1), 0u);

    Matrix moved(std::move(m));
    EXPECT_EQ(moved.rows(), 3u);
    EXPECT_EQ(m.rows(), 0u);
    moved.resize(0);
    EXPECT_EQ(moved.rows(), 0u);
}

TEST_F(SparseMatrixTest, SetRowSizeOutOfBoundsThrowsWithMessage) {
    Matrix m;
    m.resize(2);
    expectFailure([&] { m.setRowSize(2, 1); }, "[ERROR] SparseMatrix::setRowSize: Row is out of bounds: 0 <= 2 < 2\n");
    Matrix empty;
    expectFailure([&] { empty.setRowSize(0, 1); },
                  "[ERROR] SparseMatrix::setRowSize: Row is out of bounds: 0 <= 0 < 0\n");
    EXPECT_EQ(m.rowSize(0), 0u);
}

TEST_F(SparseMatrixTest, MultiplyFlagsEmptyRowsAndRepeatedColumns) {
    // Row 1 is empty; row 2 repeats column 0, whose values add.
    const Matrix m = makeMatrix({{{0, 1.f}, {2, 2.f}}, {}, {{0, 3.f}, {1, -1.f}, {0, 0.5f}}});
    const float in[3] = {2.f, 4.f, -1.f};
    const float product[3] = {0.f, 0.f, 3.f};  // 2 - 2, 0, 6 - 4 + 1
    struct Case {
        char flags;
        float expected[3];
    };
    const Case cases[] = {
        {0, {product[0], product[1], product[2]}},
        {MULTIPLY_ADD, {10.f + product[0], 20.f + product[1], 30.f + product[2]}},
        {MULTIPLY_NEGATE, {-product[0], -product[1], -product[2]}},
        {MULTIPLY_ADD | MULTIPLY_NEGATE, {10.f - product[0], 20.f - product[1], 30.f - product[2]}},
    };
    for (const Case& c : cases) {
        float out[3] = {10.f, 20.f, 30.f};
        m.multiply(in, out, c.flags);
        for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], c.expected[i]) << "flags " << int(c.flags) << " row " << i;
    }
}

TEST_F(SparseMatrixTest, SetDiagonalRAddsRepeatedDiagonalsAndZeroesMissingOnes) {
    const Matrix m = makeMatrix({
        {{0, 1.f}, {1, 7.f}, {0, 3.f}},  // repeated diagonal: 1 / 4
        {},                              // empty: 0
        {{0, 2.f}},                      // no diagonal entry: 0
        {{3, 2.f}, {3, -2.f}},           // diagonal sums to 0: 0
        {{4, -0.5f}},                    // 1 / -0.5
    });
    float diagonalR[5] = {9.f, 9.f, 9.f, 9.f, 9.f};
    m.setDiagonalR(diagonalR);
    EXPECT_EQ(diagonalR[0], 0.25f);
    EXPECT_EQ(diagonalR[1], 0.f);
    EXPECT_EQ(diagonalR[2], 0.f);
    EXPECT_EQ(diagonalR[3], 0.f);
    EXPECT_EQ(diagonalR[4], -2.f);
}

TEST_F(SparseMatrixTest, GaussSeidelSweepFollowsColourOrder) {
    // [4 -1 0; -1 4 -1; 0 -1 4] with an empty row 3; colours {0, 2} and {1}.
    const Matrix m = makeMatrix({{{0, 4.f}, {1, -1.f}}, {{0, -1.f}, {1, 4.f}, {2, -1.f}}, {{1, -1.f}, {2, 4.f}}, {}});
    float diagonalR[4];
    m.setDiagonalR(diagonalR);
    const float b[4] = {4.f, 8.f, 12.f, 5.f};
    const std::vector<std::vector<int>> colours = {{0, 2}, {1}};

    // Forward: rows 0 and 2 from x = 0, then row 1 from their new values.
    float x[4] = {0.f, 0.f, 0.f, 7.f};
    m.gsIteration(colours, diagonalR, b, x, true);
    EXPECT_FLOAT_EQ(x[0], 1.f);
    EXPECT_FLOAT_EQ(x[2], 3.f);
    EXPECT_FLOAT_EQ(x[1], 3.f);  // (8 + 1 + 3) / 4

    // Backward: row 1 first, then rows 0 and 2 from it.
    float y[4] = {0.f, 0.f, 0.f, 7.f};
    m.gsIteration(colours, diagonalR, b, y, false);
    EXPECT_FLOAT_EQ(y[1], 2.f);
    EXPECT_FLOAT_EQ(y[0], 1.5f);  // (4 + 2) / 4
    EXPECT_FLOAT_EQ(y[2], 3.5f);  // (12 + 2) / 4

    // A listed row whose reciprocal diagonal is 0 keeps its value.
    float z[4] = {0.f, 0.f, 0.f, 7.f};
    m.gsIteration({{3}}, diagonalR, b, z, true);
    EXPECT_EQ(z[3], 7.f);

    // No colours: nothing changes. One colour: forward and backward agree.
    float w[4] = {1.f, 2.f, 3.f, 4.f};
    m.gsIteration({}, diagonalR, b, w, true);
    EXPECT_EQ(std::vector<float>(w, w + 4), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
    float f[4] = {1.f, 2.f, 3.f, 4.f}, g[4] = {1.f, 2.f, 3.f, 4.f};
    m.gsIteration({{0, 2}}, diagonalR, b, f, true);
    m.gsIteration({{0, 2}}, diagonalR, b, g, false);
    EXPECT_EQ(0, std::memcmp(f, g, sizeof(f)));

    // With a plain diagonal the update divides.
    const float diagonal[4] = {4.f, 4.f, 4.f, 1.f};
    float u[4] = {0.f, 0.f, 0.f, 0.f};
    m.gsIteration(colours, diagonal, b, u, true, false);
    EXPECT_FLOAT_EQ(u[1], 3.f);
}

TEST_F(SparseMatrixTest, TransposeListsSourcesInRowOrder) {
    // Column 1 is used by no entry; column 3 appears twice in row 2.
    const Matrix m = makeMatrix({{{3, 1.f}, {0, 2.f}}, {}, {{3, 4.f}, {3, 5.f}}, {{0, 6.f}, {2, 7.f}}});
    const Matrix t = m.transpose();
    const Rows expected = {{{0, 2.f}, {3, 6.f}}, {}, {{3, 7.f}}, {{0, 1.f}, {2, 4.f}, {2, 5.f}}};
    EXPECT_EQ(rowsOf(t), expected);

    const Matrix none = makeMatrix({{}, {}});
    EXPECT_EQ(none.transpose().rows(), 0u);
    EXPECT_EQ(Matrix().transpose().rows(), 0u);
}

TEST_F(SparseMatrixTest, ProductMatchesDenseProduct) {
    // A is 3 x 3 (largest column 2); B has exactly 3 rows, one of them empty.
    const Matrix a = makeMatrix({{{0, 1.f}, {2, 2.f}}, {{1, 3.f}}, {}});
    const Matrix b = makeMatrix({{{0, 1.f}, {4, 2.f}}, {}, {{0, 3.f}, {1, 1.f}, {0, 1.f}}});
    const Matrix c = a * b;
    ASSERT_EQ(c.rows(), 3u);
    // Row 0 = B0 + 2 B2 = (1 + 8) at 0, 2 at 1, 2 at 4; row 1 = 3 B1 = empty; row 2 empty.
    const Rows expected = {{{0, 9.f}, {1, 2.f}, {4, 2.f}}, {}, {}};
    EXPECT_EQ(sortedRowsOf(c), expected);
}

TEST_F(SparseMatrixTest, ProductWithTooFewRowsThrowsWithMessage) {
    const Matrix a = makeMatrix({{{0, 1.f}, {2, 2.f}}, {{1, 3.f}}});
    const Matrix b = makeMatrix({{{0, 1.f}, {4, 2.f}}, {{1, 1.f}}});
    expectFailure([&] { (void)(a * b); },
                  "[Error] SparseMatrix::operator *: Matrix sizes do not support multiplication 2 x 3 * 2 x 5\n");
}

// Calls the matrix product and counts the products taken of x itself.
struct CountingOperator {
    const Matrix* m;
    const float* x;
    int* productsOfX;
    void operator()(const float* in, float* out) const {
        if (in == x) ++*productsOfX;
        m->multiply(in, out);
    }
};

const auto floatDot = [](float a, float b) { return a * b; };

TEST_F(SolveCGTest, ConvergesOnPositiveDefiniteSystem) {
    const int n = 20;
    const Matrix m = laplacian(n, 0.5f);
    std::vector<float> truth(n), b(n), x(n, 0.f);
    for (int i = 0; i < n; i++) truth[i] = std::sin(0.3f * i);
    m.multiply(truth.data(), b.data());
    const int iterations = SolveCG([&](const float* in, float* out) { m.multiply(in, out); }, n, b.data(), 100,
                                   x.data(), 1e-5, floatDot);
    EXPECT_GT(iterations, 0);
    EXPECT_LE(iterations, n + 5);
    for (int i = 0; i < n; i++) EXPECT_NEAR(x[i], truth[i], 1e-3) << i;
}

TEST_F(SolveCGTest, StopsBeforeIteratingWhenNothingToDo) {
    const int n = 6;
    const Matrix m = laplacian(n, 1.f);
    const auto op = [&](const float* in, float* out) { m.multiply(in, out); };
    std::vector<float> truth = {1.f, -2.f, 0.5f, 3.f, 0.f, 1.f}, b(n);
    m.multiply(truth.data(), b.data());

    // Exact initial guess: zero residual.
    std::vector<float> x = truth;
    EXPECT_EQ(SolveCG(op, n, b.data(), 10, x.data(), 1e-6, floatDot), 0);
    EXPECT_EQ(x, truth);

    // No iterations allowed: x unchanged.
    std::vector<float> y(n, 0.f);
    EXPECT_EQ(SolveCG(op, n, b.data(), 0, y.data(), 1e-6, floatDot), 0);
    EXPECT_EQ(y, std::vector<float>(n, 0.f));

    // Initial residual norm (here 1) not above eps.
    std::vector<float> unit(n, 0.f), z(n, 0.f);
    unit[2] = 1.f;
    EXPECT_EQ(SolveCG(op, n, unit.data(), 10, z.data(), 1.0, floatDot), 0);
    EXPECT_EQ(z, std::vector<float>(n, 0.f));

    // A zero operator gives a search direction without energy.
    const auto zero = [&](const float*, float* out) { std::fill(out, out + n, 0.f); };
    std::vector<float> w(n, 0.f);
    EXPECT_EQ(SolveCG(zero, n, b.data(), 10, w.data(), 1e-6, floatDot), 0);
    EXPECT_EQ(w, std::vector<float>(n, 0.f));
}

TEST_F(SolveCGTest, IterationLimitAndResidualRefreshAtFiftiethIteration) {
    // A long chain with a tiny shift converges slowly, so eps = 0 runs to the limit.
    const int n = 400;
    const Matrix m = laplacian(n, 1e-3f);
    std::vector<float> b(n);
    for (int i = 0; i < n; i++) b[i] = (i % 7) - 3.f;
    struct Case {
        int iters;
        int productsOfX;  // the start, plus one per refresh
    };
    for (const Case& c : {Case{3, 1}, Case{49, 1}, Case{50, 2}, Case{99, 2}, Case{100, 3}}) {
        std::vector<float> x(n, 0.f);
        int productsOfX = 0;
        const int done = SolveCG(CountingOperator{&m, x.data(), &productsOfX}, n, b.data(), c.iters, x.data(), 0.0,
                                 floatDot);
        EXPECT_EQ(done, c.iters);
        EXPECT_EQ(productsOfX, c.productsOfX) << "iters " << c.iters;
    }
}

TEST_F(SolveCGTest, RefreshTakesResidualFromAdvancedSolution) {
    // Compare against the recurrences written out by hand, whose 50th residual is b - M x.
    const int n = 300;
    const Matrix m = laplacian(n, 1e-3f);
    std::vector<float> b(n);
    for (int i = 0; i < n; i++) b[i] = std::cos(0.1f * i);
    std::vector<float> x(n, 0.f);
    SolveCG([&](const float* in, float* out) { m.multiply(in, out); }, n, b.data(), 51, x.data(), 0.0, floatDot);

    std::vector<float> rx(n, 0.f), r(n), d(n), q(n), mx(n);
    m.multiply(rx.data(), r.data());
    float delta = 0.f;
    for (int i = 0; i < n; i++) r[i] = b[i] - r[i], d[i] = r[i], delta += r[i] * r[i];
    for (int k = 0; k < 51; k++) {
        m.multiply(d.data(), q.data());
        float dq = 0.f;
        for (int i = 0; i < n; i++) dq += d[i] * q[i];
        const float alpha = delta / dq, old = delta;
        delta = 0.f;
        if (k == 49) {
            for (int i = 0; i < n; i++) rx[i] += d[i] * alpha;
            m.multiply(rx.data(), mx.data());
            for (int i = 0; i < n; i++) r[i] = b[i] - mx[i], delta += r[i] * r[i];
        } else {
            for (int i = 0; i < n; i++) r[i] -= q[i] * alpha, delta += r[i] * r[i], rx[i] += d[i] * alpha;
        }
        const float beta = delta / old;
        for (int i = 0; i < n; i++) d[i] = d[i] * beta + r[i];
    }
    EXPECT_EQ(x, rx);
}

TEST_F(SparseMatrixTest, ResultsDoNotDependOnThreadCount) {
    const int n = 257;
    Rows rows(n);
    for (int i = 0; i < n; i++) {
        rows[i].push_back({i, 3.f + 0.01f * i});
        rows[i].push_back({(i * 7 + 3) % n, 0.3f});
        rows[i].push_back({(i * 13 + 5) % n, -0.2f});
    }
    const Matrix m = makeMatrix(rows);
    const Matrix spd = laplacian(n, 0.01f);
    std::vector<float> in(n), b(n);
    for (int i = 0; i < n; i++) in[i] = std::sin(0.1f * i), b[i] = std::cos(0.2f * i);
    // Even and odd rows of the chain are not coupled.
    std::vector<std::vector<int>> colours(2);
    for (int i = 0; i < n; i++) colours[i % 2].push_back(i);

    struct Results {
        std::vector<float> product, diagonalR, relaxed, solved;
        Rows transposed, squared;
    };
    const auto run = [&](int threads) {
        ThreadCount scope(threads);
        Results r;
        r.product.resize(n);
        m.multiply(in.data(), r.product.data());
        r.diagonalR.resize(n);
        spd.setDiagonalR(r.diagonalR.data());
        r.relaxed = in;
        for (int sweep = 0; sweep < 3; sweep++) spd.gsIteration(colours, r.diagonalR.data(), b.data(), r.relaxed.data(), true);
        r.solved.assign(n, 0.f);
        SolveCG([&](const float* x, float* out) { spd.multiply(x, out); }, n, b.data(), 55, r.solved.data(), 0.0,
                floatDot);
        r.transposed = rowsOf(m.transpose());
        r.squared = sortedRowsOf(m * m);
        return r;
    };
    const Results one = run(1), three = run(3);
    EXPECT_EQ(one.product, three.product);
    EXPECT_EQ(one.diagonalR, three.diagonalR);
    EXPECT_EQ(one.relaxed, three.relaxed);
    EXPECT_EQ(one.solved, three.solved);
    EXPECT_EQ(one.transposed, three.transposed);
    EXPECT_EQ(one.squared, three.squared);
}

}  // namespace
}  // namespace poisson

#include <gtest/gtest.h>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fitting/sparse_ldlt.h"
#include "fitting/supernodal_ldlt.h"
#include "fitting_fixtures.h"
#include "scoped_task_count.h"
#include "test_support.h"

namespace {

// A screened graph Laplacian (SPD) over the cells of a rows x cols grid where `keep`
// holds, columns wrapping when asked, plus extra long links; lower triangle only.
SparseMatrixF screenedLaplacian(int rows, int cols, bool wrap, const std::vector<bool>& keep,
                                const std::vector<std::pair<int, int>>& extraLinks) {
    const int n = rows * cols;
    std::vector<Eigen::Triplet<float>> entries;
    std::vector<float> diagonal(n, 0.01f);
    auto link = [&](int a, int b) {
        if (a == b || !keep[a] || !keep[b]) return;
        entries.emplace_back(std::max(a, b), std::min(a, b), -1.0f);
        diagonal[a] += 1;
        diagonal[b] += 1;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int p = r * cols + c;
            if (c + 1 < cols) link(p, p + 1);
            else if (wrap && cols > 2) link(p, r * cols);
            if (r + 1 < rows) link(p, p + cols);
        }
    for (const auto& [a, b] : extraLinks) link(a, b);
    for (int p = 0; p < n; ++p) entries.emplace_back(p, p, keep[p] ? diagonal[p] + 0.5f * (p % 3) : 1.0f);
    SparseMatrixF matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

struct LdltCase {
    std::string name;
    int rows, cols;
    bool wrap;
    int holeEvery;   // every holeEvery-th cell is cut from the graph (0: none)
    int randomLinks;  // long links between random cells
};

// Both orders solve every system to the same answer (up to float rounding), with a small
// residual, for the first factorisation and for a refactorisation of new values.
TEST(SparseLdlt, NestedDissectionSolvesAsMinimumDegreeDoes) {
    const std::vector<LdltCase> cases = {
        {"grid", 100, 100, false, 0, 0},         {"cylinder", 60, 90, true, 0, 0},
        {"holes and parts", 50, 70, false, 7, 0}, {"middle row cut", 41, 40, false, 0, 0},
        {"seams", 80, 80, false, 0, 200},         {"single column", 300, 1, false, 0, 0},
        {"below one part", 5, 5, false, 0, 0},
    };
    std::mt19937 random(7);
    for (const LdltCase& test : cases) {
        SCOPED_TRACE(test.name);
        const int n = test.rows * test.cols;
        std::vector<bool> keep(n, true);
        for (int p = 0; test.holeEvery > 0 && p < n; p += test.holeEvery) keep[p] = false;
        if (test.name == "middle row cut")
            for (int c = 0; c < test.cols; ++c) keep[(test.rows / 2) * test.cols + c] = false;
        std::vector<std::pair<int, int>> links;
        std::uniform_int_distribution<int> cell(0, n - 1);
        for (int i = 0; i < test.randomLinks; ++i) links.emplace_back(cell(random), cell(random));
        SparseMatrixF matrix = screenedLaplacian(test.rows, test.cols, test.wrap, keep, links);
        std::uniform_real_distribution<float> value(-1, 1);
        Eigen::VectorXf rhs(n);
        for (int p = 0; p < n; ++p) rhs[p] = value(random);

        SparseLdlt reference;
        SparseLdlt dissected(SparseLdlt::Ordering::kNestedDissection);
        reference.compute(matrix);
        dissected.compute(matrix);
        EXPECT_FALSE(reference.usesNestedDissection());
        if (test.name == "grid" || test.name == "cylinder") {
            EXPECT_TRUE(dissected.usesNestedDissection());
        }
        for (int round = 0; round < 2; ++round) {
            const Eigen::VectorXf expected = reference.solve(rhs);
            const Eigen::VectorXf x = dissected.solve(rhs);
            const Eigen::VectorXf residual = matrix.selfadjointView<Eigen::Lower>() * x - rhs;
            EXPECT_LT(residual.norm(), 1e-3f * rhs.norm());
            EXPECT_LT((x - expected).norm(), 1e-4f * expected.norm());
            // The same pattern with new values reuses the analysis.
            matrix.coeffs() *= 2.0f;
            reference.factorize(matrix);
            dissected.factorize(matrix);
        }
    }
}

// The pattern analysis is redone when a new pattern is given.
TEST(SparseLdlt, NewPatternIsAnalysedAgain) {
    SparseLdlt solver(SparseLdlt::Ordering::kNestedDissection);
    for (int side : {60, 9}) {
        const SparseMatrixF matrix = screenedLaplacian(side, side, false, std::vector<bool>(side * side, true), {});
        solver.compute(matrix);
        const Eigen::VectorXf rhs = Eigen::VectorXf::Ones(side * side);
        const Eigen::VectorXf x = solver.solve(rhs);
        ASSERT_EQ(x.size(), side * side);
        EXPECT_LT((matrix.selfadjointView<Eigen::Lower>() * x - rhs).norm(), 1e-3f * rhs.norm());
    }
}

// The fit's kind of system on an icosphere: per vertex a match weight (zero on every
// fifth vertex, which then follows its neighbours) plus stiff links to its ring
// neighbours; with `block`, every vertex has four unknowns coupled through p pᵀ (the
// affine fit's 4 x 4 blocks). Lower triangle only.
SparseMatrixF meshSystem(int levels, bool block) {
    const fitting_test::TriangleMesh mesh = fitting_test::icosphere(levels, 0.1f);
    const int n = static_cast<int>(mesh.vertices.size()), width = block ? 4 : 1;
    std::vector<std::vector<float>> diagonal(n, std::vector<float>(16, 0.0f));
    std::vector<Eigen::Triplet<float>> entries;
    auto homogeneous = [&](int v) {
        const cv::Point3f& p = mesh.vertices[v];
        return std::vector<float>{p.x * 10, p.y * 10, p.z * 10, 1.0f};
    };
    auto couple = [&](int a, int b, float mu) {
        const std::vector<float> pa = block ? homogeneous(a) : std::vector<float>{1}, pb = block ? homogeneous(b) : pa;
        for (int r = 0; r < width; ++r)
            for (int c = 0; c < width; ++c) {
                diagonal[a][r * 4 + c] += mu * pa[r] * pa[c];
                diagonal[b][r * 4 + c] += mu * pb[r] * pb[c];
                if (a > b) entries.emplace_back(a * width + r, b * width + c, -mu * pa[r] * pb[c]);
                else entries.emplace_back(b * width + r, a * width + c, -mu * pb[r] * pa[c]);
            }
    };
    for (const auto& face : mesh.faces)
        for (int e = 0; e < 3; ++e) {
            const int a = static_cast<int>(face[e]), b = static_cast<int>(face[(e + 1) % 3]);
            if (a < b) couple(a, b, 1000.0f + 10.0f * ((a + b) % 7));
        }
    for (int v = 0; v < n; ++v) {
        const float w = v % 5 == 0 ? 0.0f : 10000.0f;
        for (int r = 0; r < width; ++r)
            for (int c = 0; c <= r; ++c) {
                const float value = diagonal[v][r * 4 + c] + (r == c ? (block ? 10.0f : 0.0f) + w : 0.0f);
                entries.emplace_back(v * width + r, v * width + c, value);
            }
    }
    SparseMatrixF matrix(n * width, n * width);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

// A symmetric indefinite but non-singular system: [A B; Bᵀ -C] with A and C positive
// definite grid operators (the LDLT factorises it as the simplicial one does).
SparseMatrixF saddleSystem(int side) {
    const SparseMatrixF a = screenedLaplacian(side, side, false, std::vector<bool>(side * side, true), {});
    const int n = side * side;
    std::vector<Eigen::Triplet<float>> entries;
    for (int j = 0; j < n; ++j)
        for (SparseMatrixF::InnerIterator it(a, j); it; ++it) {
            entries.emplace_back(static_cast<int>(it.row()), j, it.value());
            entries.emplace_back(n + static_cast<int>(it.row()), n + j, -it.value());
        }
    for (int j = 0; j < n; ++j) entries.emplace_back(n + j, j, 0.5f);
    SparseMatrixF matrix(2 * n, 2 * n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

// Per icosphere vertex a 4 x 4 block p pᵀ (p = (x, y, z, 1)) held by 4e-7 I: the block
// pivots come within a few roundings of zero without the system being singular (the
// affine field fits have such blocks).
SparseMatrixF rankOneBlocks() {
    const fitting_test::TriangleMesh mesh = fitting_test::icosphere(2, 1.0f);
    const int n = static_cast<int>(mesh.vertices.size());
    std::vector<Eigen::Triplet<float>> entries;
    for (int v = 0; v < n; ++v) {
        const cv::Point3f& q = mesh.vertices[v];
        const float p[4] = {q.x, q.y, q.z, 1.0f};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c <= r; ++c)
                entries.emplace_back(4 * v + r, 4 * v + c, p[r] * p[c] + (r == c ? 4e-7f : 0.0f));
    }
    SparseMatrixF matrix(4 * n, 4 * n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

struct SystemCase {
    std::string name;
    SparseMatrixF matrix;
};

std::vector<SystemCase> systemCases() {
    std::vector<SystemCase> cases;
    auto grid = [](int rows, int cols, bool wrap) {
        return screenedLaplacian(rows, cols, wrap, std::vector<bool>(rows * cols, true), {});
    };
    cases.push_back({"grid", grid(100, 100, false)});
    cases.push_back({"cylinder", grid(60, 90, true)});
    cases.push_back({"single column", grid(300, 1, false)});
    cases.push_back({"below one supernode", grid(2, 2, false)});
    {
        std::vector<bool> keep(50 * 70, true);
        for (size_t p = 0; p < keep.size(); p += 7) keep[p] = false;
        cases.push_back({"holes and parts", screenedLaplacian(50, 70, false, keep, {})});
    }
    {
        std::mt19937 random(11);
        std::uniform_int_distribution<int> cell(0, 80 * 80 - 1);
        std::vector<std::pair<int, int>> links;
        for (int i = 0; i < 200; ++i) links.emplace_back(cell(random), cell(random));
        cases.push_back({"seams", screenedLaplacian(80, 80, false, std::vector<bool>(80 * 80, true), links)});
    }
    cases.push_back({"mesh fit", meshSystem(4, false)});
    cases.push_back({"affine blocks", meshSystem(3, true)});
    cases.push_back({"indefinite", saddleSystem(30)});
    {
        // Both triangles stored, the upper one holding values that must not be read.
        SparseMatrixF full = grid(40, 40, false);
        SparseMatrixF upper = full.transpose();
        upper.coeffs() = 1e6f;
        full += SparseMatrixF(upper.triangularView<Eigen::StrictlyUpper>());
        cases.push_back({"upper triangle stored", full});
    }
    {
        SparseMatrixF loose = grid(30, 30, false);
        loose.uncompress();
        cases.push_back({"not compressed", loose});
    }
    return cases;
}

Eigen::VectorXf randomVector(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    Eigen::VectorXf v(n);
    for (int i = 0; i < n; ++i) v[i] = value(random);
    return v;
}

// The graph Laplacian of a side x side grid with nothing to hold it (every row sums to
// zero: singular, the constant vector in its null space); `shift` added to the diagonal
// or one node held by a unit weight (`anchored`) makes it non-singular. Lower triangle.
SparseMatrixF gridLaplacian(int side, float shift, bool anchored) {
    const int n = side * side;
    std::vector<Eigen::Triplet<float>> entries;
    for (int p = 0; p < n; ++p) {
        const int row = p / side, col = p % side;
        const int degree = (row > 0) + (row < side - 1) + (col > 0) + (col < side - 1);
        entries.emplace_back(p, p, static_cast<float>(degree) + shift + (anchored && p == 0 ? 1.0f : 0.0f));
        if (col < side - 1) entries.emplace_back(p + 1, p, -1.0f);
        if (row < side - 1) entries.emplace_back(p + side, p, -1.0f);
    }
    SparseMatrixF matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

// The supernodal factorisation solves every system as the simplicial reference does (up
// to float rounding), in both orders, first and after a refactorisation with new values.
TEST(SparseLdlt, SupernodalSolvesAsTheSimplicialReference) {
    for (SystemCase& test : systemCases()) {
        for (auto ordering : {SparseLdlt::Ordering::kMinimumDegree, SparseLdlt::Ordering::kNestedDissection}) {
            SCOPED_TRACE(test.name + (ordering == SparseLdlt::Ordering::kMinimumDegree ? ", minimum degree"
                                                                                       : ", nested dissection"));
            SparseMatrixF matrix = test.matrix;
            const int n = static_cast<int>(matrix.rows());
            SparseLdlt reference(ordering, SparseLdlt::Method::kSimplicial);
            SparseLdlt supernodal(ordering, SparseLdlt::Method::kSupernodal);
            reference.analyzePattern(matrix);
            supernodal.analyzePattern(matrix);
            EXPECT_EQ(supernodal.usesNestedDissection(), reference.usesNestedDissection());
            for (int round = 0; round < 2; ++round) {
                const SparseMatrixF lower = matrix.triangularView<Eigen::Lower>();
                reference.factorize(matrix);
                supernodal.factorize(matrix);
                const Eigen::VectorXf rhs = randomVector(n, 3 + round);
                const Eigen::VectorXf expected = reference.solve(rhs);
                const Eigen::VectorXf x = supernodal.solve(rhs);
                const Eigen::VectorXf residual = lower.selfadjointView<Eigen::Lower>() * x - rhs;
                EXPECT_LT(residual.norm(), 1e-3f * rhs.norm()) << round;
                EXPECT_LT((x - expected).norm(), 1e-4f * expected.norm()) << round;
                // The same pattern with new values.
                matrix.coeffs() *= 1.5f;
                if (test.name != "indefinite")
                    for (int i = 0; i < n; i += 3) matrix.coeffRef(i, i) += 1.0f;
            }
        }
    }
}

// The factor, single solves and side-by-side solves are the same bit for bit on any
// number of threads (the grid is large enough for the pool to share the work).
TEST(SparseLdlt, SupernodalResultDoesNotDependOnTheThreadCount) {
    for (const SparseMatrixF& matrix : {screenedLaplacian(150, 150, false, std::vector<bool>(150 * 150, true), {}),
                                        meshSystem(5, false)}) {
        const int n = static_cast<int>(matrix.rows());
        SupernodalLdlt solver;
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> amd;
        const SparseMatrixF symmetric = matrix.selfadjointView<Eigen::Lower>();
        Eigen::AMDOrdering<int>()(symmetric, amd);
        solver.analyze(matrix, std::vector<int>(amd.indices().data(), amd.indices().data() + n));
        ASSERT_GT(solver.work(), 1e7);
        const std::vector<Eigen::VectorXf> rhs = {randomVector(n, 1), randomVector(n, 2), randomVector(n, 3)};
        std::vector<Eigen::VectorXf> first;
        for (size_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            const ScopedTaskCount tasks(threads);
            ASSERT_TRUE(solver.factorize(matrix));
            std::vector<Eigen::VectorXf> x = rhs;
            for (Eigen::VectorXf& column : x) solver.solveInPlace(column.data());
            SparseLdlt wrapped;
            wrapped.compute(matrix);
            const std::vector<Eigen::VectorXf> together = wrapped.solve(rhs);
            if (first.empty()) first = x;
            for (size_t c = 0; c < rhs.size(); ++c) {
                EXPECT_EQ(std::memcmp(x[c].data(), first[c].data(), n * sizeof(float)), 0) << c;
                EXPECT_EQ(std::memcmp(together[c].data(), first[c].data(), n * sizeof(float)), 0) << c;
            }
        }
    }
}

// A zero pivot fails the factorisation in both methods, whether it lies in a small
// system or deep in one the pool shares, and so does a singular system whose last pivot
// is only a rounding; a solve after it fails too. An indefinite system passes (above),
// as it always did.
TEST(SparseLdlt, ZeroPivotFailsTheFactorisation) {
    SparseMatrixF isolated = screenedLaplacian(150, 150, false, std::vector<bool>(150 * 150, true), {});
    isolated.coeffRef(4321, 4321) = 0.0f;  // cut from the grid below: an empty row and column
    for (int j = 0; j < isolated.outerSize(); ++j)
        for (SparseMatrixF::InnerIterator it(isolated, j); it; ++it)
            if ((it.row() == 4321 || it.col() == 4321) && it.row() != it.col()) it.valueRef() = 0.0f;
    SparseMatrixF pair(3, 3);  // [[1 1 0] [1 1 0] [0 0 2]]: the second pivot is exactly zero
    pair.insert(0, 0) = 1.0f;
    pair.insert(1, 0) = 1.0f;
    pair.insert(1, 1) = 1.0f;
    pair.insert(2, 2) = 2.0f;
    pair.makeCompressed();
    // A 3 x 3 grid Laplacian with nothing to hold it (singular): its last pivot comes out
    // as a rounding, not exactly zero, in the supernodal order of operations.
    SparseMatrixF neumann = gridLaplacian(3, 0.0f, false);
    for (auto method : {SparseLdlt::Method::kSimplicial, SparseLdlt::Method::kSupernodal}) {
        for (const SparseMatrixF* matrix : {&isolated, &pair, &neumann}) {
            const bool simplicial = method == SparseLdlt::Method::kSimplicial;
            SCOPED_TRACE(std::to_string(matrix->rows()) + (simplicial ? " simplicial" : " supernodal"));
            SparseLdlt solver(SparseLdlt::Ordering::kMinimumDegree, method);
            solver.analyzePattern(*matrix);
            EXPECT_FALSE(solver.tryFactorize(*matrix));
            EXPECT_TRUE(vantor_test::failsWithCheck([&] { solver.factorize(*matrix); },
                                                    "Check failed: solver.info() == Eigen::Success"));
            const Eigen::VectorXf rhs = Eigen::VectorXf::Ones(matrix->rows());
            EXPECT_TRUE(vantor_test::failsWithCheck([&] { solver.solve(rhs); },
                                                    "Check failed: solver.info() == Eigen::Success"));
        }
    }
}

// Pivots within a few roundings of zero that are no singularity: the supernodal
// factorisation hands the system to the simplicial one, which passes it as it always
// did and then serves the solves (the same solution bit for bit).
TEST(SparseLdlt, NearlyZeroPivotIsLeftToTheSimplicialFactorisation) {
    const SparseMatrixF matrix = rankOneBlocks();
    SparseLdlt reference(SparseLdlt::Ordering::kMinimumDegree, SparseLdlt::Method::kSimplicial);
    SparseLdlt supernodal(SparseLdlt::Ordering::kMinimumDegree, SparseLdlt::Method::kSupernodal);
    reference.analyzePattern(matrix);
    supernodal.analyzePattern(matrix);
    ASSERT_TRUE(reference.tryFactorize(matrix));
    ASSERT_TRUE(supernodal.tryFactorize(matrix));
    const Eigen::VectorXf rhs = randomVector(static_cast<int>(matrix.rows()), 5);
    const Eigen::VectorXf expected = reference.solve(rhs), x = supernodal.solve(rhs);
    EXPECT_EQ(std::memcmp(x.data(), expected.data(), x.size() * sizeof(float)), 0);
    // A well-posed system afterwards is the supernodal one's again.
    const SparseMatrixF held = matrix + SparseMatrixF(Eigen::VectorXf::Ones(matrix.rows()).asDiagonal());
    ASSERT_TRUE(supernodal.tryFactorize(held));
    reference.factorize(held);
    const Eigen::VectorXf y = supernodal.solve(rhs), z = reference.solve(rhs);
    EXPECT_LT((y - z).norm(), 1e-4f * z.norm());
    EXPECT_NE(std::memcmp(y.data(), z.data(), y.size() * sizeof(float)), 0);
}

// A refactorisation must have the analysed pattern: another one is refused, not misread.
TEST(SparseLdlt, SupernodalRefusesAnotherPattern) {
    SparseLdlt solver;
    const SparseMatrixF grid = screenedLaplacian(10, 10, false, std::vector<bool>(100, true), {});
    solver.compute(grid);
    const SparseMatrixF other = screenedLaplacian(10, 10, true, std::vector<bool>(100, true), {});
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { solver.factorize(other); },
                                            "the matrix's pattern is not the analysed one"));
}

// Grid Laplacians with nothing to hold them are singular, yet their last pivot is a
// rounding rather than zero for most sides, so both methods factorise them (only side 3
// meets an exact zero, above). Their solutions are refused: a constant right-hand side
// lies wholly in the null space (nothing of it can be explained), and so does much of a
// positive one, such as image values. trySolve says so without failing a check.
TEST(SparseLdlt, SingularSystemWithRoundingPivotsIsRefused) {
    for (int side : {2, 4, 5, 8, 16, 32, 33, 70}) {
        const SparseMatrixF matrix = gridLaplacian(side, 0.0f, false);
        const int n = side * side;
        Eigen::VectorXf positive = randomVector(n, side);
        positive = (positive.array() + 1.0f) / 2.0f;
        for (auto method : {SparseLdlt::Method::kSimplicial, SparseLdlt::Method::kSupernodal})
            for (auto ordering : {SparseLdlt::Ordering::kMinimumDegree, SparseLdlt::Ordering::kNestedDissection}) {
                const bool simplicial = method == SparseLdlt::Method::kSimplicial;
                const bool minimumDegree = ordering == SparseLdlt::Ordering::kMinimumDegree;
                SCOPED_TRACE(std::to_string(side) + (simplicial ? " simplicial" : " supernodal") +
                             (minimumDegree ? ", minimum degree" : ", nested dissection"));
                SparseLdlt solver(ordering, method);
                solver.analyzePattern(matrix);
                ASSERT_TRUE(solver.tryFactorize(matrix));
                for (const Eigen::VectorXf& rhs : {Eigen::VectorXf(Eigen::VectorXf::Ones(n)), positive}) {
                    EXPECT_TRUE(vantor_test::failsWithCheck(
                        [&] { solver.solve(rhs); }, "Check failed: relativeResidual <= kMaxRelativeResidual ("));
                    Eigen::VectorXf x;
                    EXPECT_FALSE(solver.trySolve(rhs, x));
                }
                EXPECT_TRUE(vantor_test::failsWithCheck(
                    [&] { solver.solve(std::vector<Eigen::VectorXf>{positive, positive, positive}); },
                    "the system is singular"));
            }
    }
}

// The same grids made non-singular, by a small diagonal shift or one node held, are
// solved with a small residual; so are the well-posed systems of the tests above, and a
// zero right-hand side gives the zero solution.
TEST(SparseLdlt, WellPosedSystemsPassTheResidualCheck) {
    std::vector<SystemCase> cases = systemCases();
    for (int side : {2, 4, 8, 16, 32, 70}) {
        cases.push_back({"shifted " + std::to_string(side), gridLaplacian(side, 1e-3f, false)});
        cases.push_back({"anchored " + std::to_string(side), gridLaplacian(side, 0.0f, true)});
    }
    for (const SystemCase& test : cases)
        for (auto method : {SparseLdlt::Method::kSimplicial, SparseLdlt::Method::kSupernodal}) {
            SCOPED_TRACE(test.name + (method == SparseLdlt::Method::kSimplicial ? " simplicial" : " supernodal"));
            const int n = static_cast<int>(test.matrix.rows());
            SparseLdlt solver(SparseLdlt::Ordering::kMinimumDegree, method);
            solver.compute(test.matrix);
            const SparseMatrixF lower = test.matrix.triangularView<Eigen::Lower>();
            Eigen::VectorXf positive = randomVector(n, 9);
            positive = (positive.array() + 1.0f) / 2.0f;
            const Eigen::VectorXf ones = Eigen::VectorXf::Ones(n);
            for (const Eigen::VectorXf& rhs : {ones, positive, randomVector(n, 8)}) {
                Eigen::VectorXf x;
                ASSERT_TRUE(solver.trySolve(rhs, x));
                // note: the anchored grid of side 70 (condition about 1e5) leaves some
                // thousandths in float.
                const Eigen::VectorXf residual = lower.selfadjointView<Eigen::Lower>() * x - rhs;
                EXPECT_LT(residual.norm(), 1e-2f * rhs.norm());
                EXPECT_EQ(std::memcmp(solver.solve(rhs).data(), x.data(), n * sizeof(float)), 0);
            }
            Eigen::VectorXf zero;
            ASSERT_TRUE(solver.trySolve(Eigen::VectorXf::Zero(n), zero));
            EXPECT_TRUE(zero.isZero(0.0f));
        }
}

}  // namespace

// Cascadic multigrid: conjugate gradients at the base depth, then a fixed number of
// multi-colour Gauss-Seidel sweeps per finer depth with the coarser solution held fixed.
#include <omp.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "poisson/fem_integrator.h"
#include "poisson/fem_tree.h"
#include "poisson/sparse_matrix.h"

namespace poisson {

namespace {

// out = M in, plus the mean of `in` when the constant would lie in the null space.
void spdMultiply(const SparseMatrix<float, int>& M, bool addDCTerm, const float* in, float* out) {
    M.multiply(in, out);
    const int rows = static_cast<int>(M.rows());
    if (addDCTerm && rows > 0) {
        float a = 0;
        for (int j = 0; j < rows; j++) a += in[j];
        a /= static_cast<float>(rows);
        for (int j = 0; j < rows; j++) out[j] += a;
    }
}

}  // namespace

void FEMTree::_setMultiColorIndices(int start, int end, std::vector<std::vector<int>>& indices) const {
    const_cast<FEMTree*>(this)->_setFEM1ValidityFlags();
    indices.resize(8);
    for (int i = start; i < end; i++) {
        const RegularTreeNode* n = sortedNodes.nodeList[i];
        if (!IsValidSolutionNode(n)) continue;
        int d, o[3];
        _localDepthAndOffset(n, d, o);
        const int colour = (o[0] & 1) + 2 * (o[1] & 1) + 4 * (o[2] & 1);
        indices[colour].push_back(i - start);
    }
}

int FEMTree::_solveSlicedSystemGS(const BaseFEMIntegrator::System<1>& F, const PointEvaluator& bsData, int depth,
                                  float* solution, const float* prolongedSolution, const float* constraints, int iters,
                                  bool coarseToFine, const InterpolationInfo* info) const {
    // note: the rows of the whole depth are built at once; sweeping slice by slice in the
    // direction of travel, each slice through its colours, gives the same updates as a
    // pipeline that keeps only a few slices' rows.
    SystemCCStencil cc;
    SystemPCStencils pc;
    F.setStencil<false>(cc);
    F.setStencils<true>(pc);
    const int begin = _sNodesBegin(depth), end = _sNodesEnd(depth);
    const int n = end - begin;
    SparseMatrix<float, int> matrix;
    std::vector<float> diagonalR(n, 0.f), rhs(n, 0.f);
    _getSliceMatrixAndProlongationConstraints(F, matrix, diagonalR.data(), bsData, depth, begin, end,
                                              prolongedSolution, rhs.data(), cc, pc, info);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < n; r++) rhs[r] = constraints[begin + r] - rhs[r];

    const int slices = (1 << depth) + 1;
    std::vector<std::vector<std::vector<int>>> colours(slices);
    for (int s = 0; s < slices; s++) {
        _setMultiColorIndices(_sNodesBegin(depth, s), _sNodesEnd(depth, s), colours[s]);
        const int offset = _sNodesBegin(depth, s) - begin;
        for (auto& list : colours[s])
            for (int& row : list) row += offset;
    }
    // The sweeps run inside one parallel region: the threads share each colour's rows and
    // meet at a barrier after it; a slice too small to share runs on one thread, all its
    // colours in a row. The updates are gsIteration's, in the same order (rows of one
    // colour are not coupled), so the result does not depend on the split.
    float* x = solution + begin;
    const float* dR = diagonalR.data();
    const float* b = rhs.data();
    auto relax = [&](int j) {
        float v = b[j];
        using Matrix = SparseMatrix<float, int>;
        const Matrix& m = matrix;
        for (auto e = m.Matrix::begin(j), last = m.Matrix::end(j); e != last; ++e) v -= x[e->column] * e->value;
        x[j] += v * dR[j];
    };
    constexpr size_t kSharedRows = 512;  // a slice with fewer rows runs on one thread
    std::vector<size_t> sliceRows(slices, 0);
    for (int s = 0; s < slices; s++)
        for (const auto& list : colours[s]) sliceRows[s] += list.size();
#pragma omp parallel if (omp_get_max_threads() > 1)
    for (int t = 0; t < iters; t++)
        for (int k = 0; k < slices; k++) {
            const int s = coarseToFine ? slices - 1 - k : k;
            const auto& lists = colours[s];
            const int count = static_cast<int>(lists.size());
            if (sliceRows[s] == 0) continue;
            if (sliceRows[s] < kSharedRows) {
#pragma omp single
                for (int c = 0; c < count; c++)
                    for (int j : lists[coarseToFine ? c : count - 1 - c]) relax(j);
                continue;
            }
            for (int c = 0; c < count; c++) {
                const std::vector<int>& rows = lists[coarseToFine ? c : count - 1 - c];
                const long long n = static_cast<long long>(rows.size());
                if (n == 0) continue;
#pragma omp for schedule(static)
                for (long long r = 0; r < n; r++) relax(rows[r]);
            }
        }
    return iters;
}

int FEMTree::_solveRegularMG(BaseFEMIntegrator::System<1>& F, int depth, float* solution, const float* constraints,
                             int vCycles, double cgAccuracy, const InterpolationInfo* info) const {
    if (depth != 0)
        throw std::logic_error("FEMTree::_solveRegularMG: only a base depth of 0 is supported");
    SparseMatrix<float, int> A = systemMatrix(F, depth, info);
    const int begin = _sNodesBegin(depth);
    const int rows = static_cast<int>(A.rows());
    int n = 0;
    for (int r = 0; r < rows; r++)
        if (A.rowSize(r)) n++;
    const bool fullGrid = n == ((1 << depth) + 1) * ((1 << depth) + 1) * ((1 << depth) + 1);
    const bool dc = fullGrid && !(info && info->constrainsDCTerm()) && F.vanishesOnConstants();
    const double eps = static_cast<double>(static_cast<float>(cgAccuracy));
    for (int c = 0; c < vCycles; c++)
        SolveCG([&](const float* in, float* out) { spdMultiply(A, dc, in, out); }, rows, constraints + begin, n,
                solution + begin, eps);
    return n;
}

DenseNodeData<float> FEMTree::coarseCoefficients(const DenseNodeData<float>& coefficients) const {
    const int D = treeMaxDepth;
    if (D < 1) return DenseNodeData<float>();
    DenseNodeData<float> result(static_cast<size_t>(_sNodesEnd(D - 1)));
    const int begin = _sNodesBegin(0), end = _sNodesEnd(D - 1);
#pragma omp parallel for schedule(static)
    for (int i = begin; i < end; i++) result[i] = coefficients[i];
    FEMIntegrator::RestrictionProlongation<5> rp;
    for (int d = 1; d < D; d++) _upSample(rp, d, result.data());
    return result;
}

DenseNodeData<float> FEMTree::solveSystem(FEMIntegrator::System<5, 1>& F, const DenseNodeData<float>& constraints,
                                          int maxSolveDepth, const SolverInfo& solverInfo,
                                          InterpolationInfo* info) const {
    if (solverInfo.baseDepth != 0 || solverInfo.vCycles != 1 || !solverInfo.cascadic || solverInfo.cgDepth != 0)
        throw std::logic_error("FEMTree::solveSystem: only the cascadic schedule from depth 0 is supported");
    const int fullDepth = getFullDepth();
    if (fullDepth < solverInfo.baseDepth) {
        std::string message = "[ERROR] Base depth cannot excceed full depth: " + std::to_string(solverInfo.baseDepth) +
                              " <= " + std::to_string(fullDepth);
        std::fprintf(stderr, "%s\n", message.c_str());
        throw std::runtime_error(message);
    }
    const_cast<FEMTree*>(this)->_setFEM1ValidityFlags();
    const int D = treeMaxDepth;
    maxSolveDepth = std::min(maxSolveDepth, D);
    PointEvaluator bsData(maxSolveDepth);
    DenseNodeData<float> solution(static_cast<size_t>(_sNodesEnd(D)));
    const size_t coarseLength = D > 0 ? static_cast<size_t>(_sNodesEnd(D - 1)) : 0;
    std::vector<float> workingConstraints(coarseLength, 0.f), prolongedSolution(coarseLength, 0.f);

    // Prolongation pass: the base depth by conjugate gradients, then each finer depth.
    for (int d = solverInfo.baseDepth; d <= maxSolveDepth; d++) {
        F.init(d);
        if (d < D)
            for (int i = _sNodesBegin(d); i < _sNodesEnd(d); i++) workingConstraints[i] = constraints[i];
        if (d > solverInfo.baseDepth && info && d >= 1)
            _setPointValuesFromProlongedSolution(d, bsData, prolongedSolution.data(), info);
        const float* b = d == D ? &constraints[0] : workingConstraints.data();
        if (d == solverInfo.baseDepth)
            _solveRegularMG(F, d, solution.data(), b, solverInfo.baseVCycles, solverInfo.cgAccuracy, info);
        else
            _solveSlicedSystemGS(F, bsData, d, solution.data(), prolongedSolution.data(), b, solverInfo.iters, true,
                                 info);
        if (d < D) {
            F.init(d);
            for (int i = _sNodesBegin(d); i < _sNodesEnd(d); i++) prolongedSolution[i] = 0;
            if (d > solverInfo.baseDepth) _upSample(F.restrictionProlongation(), d, prolongedSolution.data());
            for (int i = _sNodesBegin(d); i < _sNodesEnd(d); i++) prolongedSolution[i] += solution[i];
        }
        if (solverInfo.verbose) {
            int nodes = 0;
            for (int i = _sNodesBegin(d); i < _sNodesEnd(d); i++)
                if (isValidFEMNode(sortedNodes.nodeList[i])) nodes++;
            std::printf("Cycle[0] Depth[%d/%d]:\tUpdated constraints / Got system / Solved in: %6.3f / %6.3f / %6.3f\t"
                        "(%.3f MB)\tNodes: %d\n",
                        d, maxSolveDepth, 0.0, 0.0, 0.0, _LocalMemoryUsage, nodes);
        }
    }
    return solution;
}

}  // namespace poisson

// Cascadic multigrid: conjugate gradients at the base depth, then a fixed number of
// multi-colour Gauss-Seidel sweeps per finer depth with the coarser solution held fixed.
#include <omp.h>

#include <algorithm>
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
    SystemCCStencil cc;
    SystemPCStencils pc;
    F.setStencil<false>(cc);
    F.setStencils<true>(pc);
    const int slices = (1 << depth) + 1;
    if (iters <= 0) return iters;

    // Slices in the order of the sweep; the colour lists hold rows within their slice.
    std::vector<int> sliceBegin(slices), sliceEnd(slices);
    std::vector<std::vector<std::vector<int>>> colours(slices);
    const_cast<FEMTree*>(this)->_setFEM1ValidityFlags();
#pragma omp parallel for schedule(dynamic, 8)
    for (int k = 0; k < slices; k++) {
        const int s = coarseToFine ? slices - 1 - k : k;
        sliceBegin[k] = _sNodesBegin(depth, s);
        sliceEnd[k] = _sNodesEnd(depth, s);
        _setMultiColorIndices(sliceBegin[k], sliceEnd[k], colours[k]);
    }

    // The sweeps run as a pipeline over a window of slices. A row couples its own slice
    // and the two beside it, so sweep t of slice k reads slice k-1 after sweep t and slice
    // k+1 after sweep t-1: at step q the sweeps t = 0, 1, ... work on slices q, q-2, ...,
    // each reading and writing slices no other sweep of the step touches. Every row sees
    // the values it would see with the sweeps one after the other, so the result is the
    // same, and only the rows of the last 2 (iters - 1) + 1 slices are kept: slice k's rows
    // are built at step k and dropped once its last sweep is done.
    const int window = 2 * (iters - 1) + 1;
    // A row has at most 27 entries: each row has that much room in its slot, which keeps its
    // storage from slice to slice (no allocation per row).
    using Entry = SparseMatrix<float, int>::Entry;
    constexpr int kRowRoom = 27;
    struct SliceSystem {
        std::vector<Entry> entries;
        std::vector<int> rowSize;
        std::vector<float> diagonalR, rhs;
    };
    // One slot more than the window: the next slice's slot is sized while the window sweeps.
    std::vector<SliceSystem> systems(static_cast<size_t>(std::min(window + 1, slices)));
    std::vector<ConstPointSupportKey2> keys(static_cast<size_t>(omp_get_max_threads()));
    for (auto& key : keys) key.set(depth + depthOffset);
    // A slice with fewer rows than this is built on one thread, by the sweep that needs it first.
    constexpr int kSharedRows = 512;
    const int steps = slices + 2 * (iters - 1);
    const auto sizeSystem = [&](int q) {
        SliceSystem& system = systems[q % systems.size()];
        const int n = sliceEnd[q] - sliceBegin[q];
        const size_t room = static_cast<size_t>(n) * kRowRoom;
        if (system.entries.size() < room) system.entries.resize(room);
        system.rowSize.assign(n, 0);
        system.diagonalR.assign(n, 0.f);
        system.rhs.resize(n);
    };
    // Row r of slice q, with its constraint less the coarser solution's part.
    const auto build = [&](int q, int r) {
        SliceSystem& system = systems[q % systems.size()];
        const int begin = sliceBegin[q];
        const RegularTreeNode* node = sortedNodes.nodeList[begin + r];
        if (!IsValidSolutionNode(node)) {
            system.rhs[r] = constraints[begin + r];
            return;
        }
        ConstPointSupportKey2& key = keys[omp_get_thread_num()];
        // The node's window is derived from its parent's, which stays in the key.
        const ConstNeighbors<3>& pWindow = key.getNeighbors(node->parent);
        const auto& neighbours = key.getNeighbors(node);
        // Entries the row does not fill stay (column 0, value 0).
        Entry* row = system.entries.data() + static_cast<size_t>(r) * kRowRoom;
        std::fill(row, row + kRowRoom, Entry());
        const float c = _setMatrixRowAndGetConstraintFromProlongation(F, pWindow, neighbours, row, begin, &pc, cc,
                                                                      bsData, prolongedSolution, info,
                                                                      &system.rowSize[r]);
        system.rhs[r] = constraints[begin + r] - c;
        system.diagonalR[r] = 1.0f / row[0].value;
    };
    sizeSystem(0);

#pragma omp parallel if (omp_get_max_threads() > 1)
    for (int q = 0; q < steps; q++) {
        // Large slices are built by the whole team before the step's sweeps.
        const bool shared = q < slices && sliceEnd[q] - sliceBegin[q] >= kSharedRows && omp_get_num_threads() > 1;
        if (shared) {
            const int n = sliceEnd[q] - sliceBegin[q];
#pragma omp for schedule(static)
            for (int r = 0; r < n; r++) build(q, r);
        }
        // The next slice's slot is free (its last sweep ended a step ago) and no sweep of this
        // step touches it; the barrier at the end of the sweeps publishes it.
        if (q + 1 < slices) {
#pragma omp single nowait
            sizeSystem(q + 1);
        }
        // The sweeps of a step touch disjoint slices: each runs on one thread, colour after
        // colour. Rows of one colour do not couple, so this gives the same values as sharing
        // every colour among the threads, with one barrier per step instead of one per colour.
        const int active = std::min(iters, q / 2 + 1);
#pragma omp for schedule(dynamic, 1)
        for (int t = 0; t < active; t++) {
            const int k = q - 2 * t;
            if (k >= slices) continue;
            if (t == 0 && !shared)
                for (int r = 0, n = sliceEnd[k] - sliceBegin[k]; r < n; r++) build(k, r);
            const SliceSystem& system = systems[k % systems.size()];
            float* x = solution + sliceBegin[k];
            const float* dR = system.diagonalR.data();
            const float* b = system.rhs.data();
            const auto& lists = colours[k];
            const int count = static_cast<int>(lists.size());
            const Entry* entries = system.entries.data();
            const int* rowSize = system.rowSize.data();
            for (int c = 0; c < count; c++)
                for (int j : lists[coarseToFine ? c : count - 1 - c]) {
                    float v = b[j];
                    for (const Entry *e = entries + static_cast<size_t>(j) * kRowRoom, *last = e + rowSize[j];
                         e != last; ++e)
                        v -= x[e->column] * e->value;
                    x[j] += v * dR[j];
                }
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

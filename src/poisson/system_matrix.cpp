// System matrix rows of one depth, the constraint a coarser solution imposes on a row, and
// restriction and prolongation between adjacent depths.
#include <omp.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "poisson/fem_integrator.h"
#include "poisson/fem_tree.h"

namespace poisson {

namespace {


// Degree-1 parents that overlap a degree-1 child: positions 0..2 (low child), 1..2 (high).
const WindowLoopData<3>& parentLoopData() {
    // For child index c, axis k starts at 1 when bit k of c is set and at 0 otherwise, always
    // ending at 3; c = 5 (bits 0 and 2) gives the ranges [1,3), [0,3), [1,3).
    static const WindowLoopData<3> data([](int c, int* start, int* end) {
        for (int k = 0; k < 3; k++) {
            start[k] = ((c >> k) & 1) ? 1 : 0;
            end[k] = 3;
        }
    });
    return data;
}

// Parent-window positions of a child's prolongation: [0, 1 + bit) per axis.
const WindowLoopData<2>& upSampleLoopData() {
    // Axis k runs up to 1 + bit k of c, so c = 3 gives [0,2), [0,2), [0,1) and c = 0 only the
    // first position of each axis.
    static const WindowLoopData<2> data([](int c, int* start, int* end) {
        for (int k = 0; k < 3; k++) {
            start[k] = 0;
            end[k] = 1 + ((c >> k) & 1);
        }
    });
    return data;
}

bool interiorDegree1(int d, const int* o) {
    // A negative local depth counts as not interior, so callers fall back to direct integration
    // there.
    return d >= 0 && BaseFEMIntegrator::_IsInteriorlyOverlapped<1, 1>(d, o);
}

}  // namespace

int FEMTree::_getMatrixRowSize(const ConstNeighbors<3>& neighbors) const {
    // Counts the valid nodes of the whole 3x3x3 window, centre included; setRowSize reserves
    // exactly this many entries before the row writer fills them.
    int count = 0;
    for (const RegularTreeNode* n : neighbors.neighbors)
        if (IsValidSolutionNode(n)) count++;
    return count;
}

float FEMTree::_getConstraintFromProlongedSolution(const BaseFEMIntegrator::System<1>& F,
                                                   const ConstNeighbors<3>& pNeighbors, const RegularTreeNode* node,
                                                   const float* prolongedSolution,
                                                   const SystemCCStencil& pcStencil) const {
    int d, o[3];
    // Nodes at local depth 0 have no coarser function to constrain them, so they get 0.
    _localDepthAndOffset(node, d, o);
    if (d < 1) return 0;
    int pd, po[3];
    _localDepthAndOffset(node->parent, pd, po);
    // Interior parents take their coefficient from the child's precomputed stencil at window
    // position j; others integrate the parent's offset against the child's offset directly.
    const bool parentInterior = interiorDegree1(pd, po);
    const auto& loop = parentLoopData();
    const int c = node->childIndex();
    float sum = 0;
    // Only the parent-window positions from parentLoopData for this child index are visited, and
    // invalid parents are skipped.
    for (unsigned k = 0; k < loop.loopSize[c]; k++) {
        const unsigned j = loop.loopIndices[c][k];
        const RegularTreeNode* m = pNeighbors.neighbors[j];
        if (!IsValidSolutionNode(m)) continue;
        if (parentInterior) {
            sum += static_cast<float>(pcStencil[j]) * prolongedSolution[m->nodeData.index];
        } else {
            int md, mo[3];
            _localDepthAndOffset(m, md, mo);
            sum = static_cast<float>(F.pcIntegrate(mo, o)) * prolongedSolution[m->nodeData.index] + sum;
        }
    }
    return sum;
}

float FEMTree::_setMatrixRowAndGetConstraintFromProlongation(
    const BaseFEMIntegrator::System<1>& F, const ConstNeighbors<3>& pNeighbors, const ConstNeighbors<3>& neighbors,
    SparseMatrix<float, int>::Entry* row, int offset, const SystemPCStencils* pcStencils, const SystemCCStencil& ccStencil,
    const PointEvaluator& bsData, const float* prolongedSolution, const InterpolationInfo* info, int* rowSize) const {
    // Position 13 is the window's centre, (1 * 3 + 1) * 3 + 1.
    const RegularTreeNode* node = neighbors.neighbors[13];
    int d, o[3];
    _localDepthAndOffset(node, d, o);
    bool valid[27];
    int validCount = 0;
    for (int k = 0; k < 27; k++) {
        valid[k] = IsValidSolutionNode(neighbors.neighbors[k]);
        validCount += valid[k];
    }
    // Reports the valid-neighbour count, which matches the entries written in the interior case.
    if (rowSize) *rowSize = validCount;
    // The coarser functions' part; the screening points' part is added below, from the
    // same evaluations that give the row's point values.
    const bool prolonged = prolongedSolution && d > 0 && pcStencils;
    float constraint = 0;
    if (prolonged)
        constraint = _getConstraintFromProlongedSolution(F, pNeighbors, node, prolongedSolution,
                                                         (*pcStencils)[node->childIndex()]);
    const bool interior = interiorDegree1(d, o);
    float pointValues[27] = {};
    float screened = 0;
    // The screening part of the constraint is requested only when a prolongation is applied and
    // the centre is valid; otherwise screened stays 0.
    if (info)
        _addPointValues(pointValues, prolonged && valid[13] ? &screened : nullptr, neighbors, valid, bsData, *info, d,
                        o);
    if (prolonged) constraint = screened + constraint;
    int count = 0;
    if (interior) {
        // The diagonal is always written first; the slice builder reads entry 0 as the diagonal
        // when it fills diagonalR. Columns are node indices minus offset, so they are local to the
        // row range.
        row[count++] = {node->nodeData.index - offset,
                        static_cast<float>(static_cast<double>(pointValues[13]) + ccStencil[13])};
        for (int k = 0; k < 27; k++) {
            if (k == 13) continue;
            if (valid[k])
                row[count++] = {neighbors.neighbors[k]->nodeData.index - offset,
                                static_cast<float>(static_cast<double>(pointValues[k]) + ccStencil[k])};
        }
    } else {
        // Outside the interior the row is built by integration, with the diagonal again first.
        row[count++] = {node->nodeData.index - offset, static_cast<float>(F.ccIntegrate(o, o)) + pointValues[13]};
        // Neighbour offsets must lie in [0, res] on every axis; with d = 2, res = 4, so an offset
        // of -1 or 5 is skipped even when that neighbour is valid.
        const int res = 1 << d;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 3; k++) {
                    const int n_[3] = {o[0] + i - 1, o[1] + j - 1, o[2] + k - 1};
                    if (i == 1 && j == 1 && k == 1) continue;
                    bool inRange = true;
                    for (int m = 0; m < 3; m++)
                        if (n_[m] < 0 || n_[m] > res) inRange = false;
                    if (!inRange) continue;
                    // (i * 3 + j) * 3 + k is the window's linear position; i = 0, j = 1, k = 2
                    // gives 5.
                    if (!valid[(i * 3 + j) * 3 + k]) continue;
                    const RegularTreeNode* n = neighbors(i, j, k);
                    const float v = static_cast<float>(F.ccIntegrate(n_, o)) + pointValues[(i * 3 + j) * 3 + k];
                    row[count++] = {n->nodeData.index - offset, v};
                }
    }
    return constraint;
}

SparseMatrix<float, int> FEMTree::systemMatrix(BaseFEMIntegrator::System<1>& F, int depth, const InterpolationInfo* info) const {
    // Validity flags must be set before any IsValidSolutionNode test below.
    const_cast<FEMTree*>(this)->_setFEM1ValidityFlags();
    // The depth is checked against 0 and treeMaxDepth; out of range, the message goes to standard
    // error and std::out_of_range is thrown.
    if (depth < 0 || depth > treeMaxDepth) {
        std::string message = "[ERROR] System depth out of bounds: 0 <= " + std::to_string(depth) +
                              " <= " + std::to_string(treeMaxDepth);
        std::fprintf(stderr, "%s\n", message.c_str());
        throw std::out_of_range(message);
    }
    F.init(depth);
    PointEvaluator bsData(depth);
    SystemCCStencil cc;
    F.setStencil<false>(cc);
    SparseMatrix<float, int> matrix;
    // Row r holds the node at sorted position begin + r, and begin is passed as the column offset.
    const int begin = _sNodesBegin(depth), end = _sNodesEnd(depth);
    matrix.resize(end - begin);
    const int threads = omp_get_max_threads();
    // One support key per OpenMP thread, each indexed by omp_get_thread_num, so the parallel rows
    // never share a key.
    std::vector<ConstPointSupportKey2> keys(threads);
    for (auto& k : keys) k.set(depth + depthOffset);
#pragma omp parallel for schedule(static)
    for (int i = begin; i < end; i++) {
        const RegularTreeNode* node = sortedNodes.nodeList[i];
        // Rows of invalid nodes stay empty, with no entries.
        if (!IsValidSolutionNode(node)) continue;
        const auto& window = keys[omp_get_thread_num()].getNeighbors(node);
        matrix.setRowSize(i - begin, _getMatrixRowSize(window));
        // Without parent stencils or a prolonged solution the constraint is always 0, so the
        // returned value is ignored here.
        _setMatrixRowAndGetConstraintFromProlongation(F, window, window, matrix.begin(i - begin), begin, nullptr, cc,
                                                      bsData, nullptr, info);
    }
    return matrix;
}

// Builds the rows for sorted nodes [nBegin, nEnd) and, when the pointers are given, each row's
// prolongation constraint and reciprocal diagonal.
int FEMTree::_getSliceMatrixAndProlongationConstraints(const BaseFEMIntegrator::System<1>& F, SparseMatrix<float, int>& matrix,
                                                       float* diagonalR, const PointEvaluator& bsData, int depth,
                                                       int nBegin, int nEnd, const float* prolongedSolution,
                                                       float* constraints, const SystemCCStencil& ccStencil,
                                                       const SystemPCStencils& pcStencils,
                                                       const InterpolationInfo* info) const {
    matrix.resize(nEnd - nBegin);
    const int threads = omp_get_max_threads();
    std::vector<ConstPointSupportKey2> keys(threads);
    for (auto& k : keys) k.set(depth + depthOffset);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < nEnd - nBegin; r++) {
        const RegularTreeNode* node = sortedNodes.nodeList[nBegin + r];
        if (!IsValidSolutionNode(node)) {
            // Invalid nodes keep an empty row and a zero constraint; their diagonalR entry is not
            // written.
            if (constraints) constraints[r] = 0;
            continue;
        }
        auto& key = keys[omp_get_thread_num()];
        // The parent window is taken before the same key is asked for the node's own window.
        ConstNeighbors<3> pWindow = key.getNeighbors(node->parent);
        const auto& window = key.getNeighbors(node);
        matrix.setRowSize(r, _getMatrixRowSize(window));
        float c = _setMatrixRowAndGetConstraintFromProlongation(F, pWindow, window, matrix.begin(r), nBegin,
                                                                &pcStencils, ccStencil, bsData, prolongedSolution,
                                                                info);
        if (constraints) constraints[r] = c;
        // Entry 0 is the diagonal, because the row writer always places it first.
        if (diagonalR) diagonalR[r] = 1.0f / matrix.begin(r)[0].value;
    }
    // Always returns 1.
    return 1;
}

// Adds to every valid node at the coarser depth highDepth - 1 its valid children's values times
// the restriction coefficient, in place.
void FEMTree::_downSample(BaseFEMIntegrator::RestrictionProlongation<1>& RP, int highDepth, float* v) const {
    const int low = highDepth - 1;
    // highDepth 0 has no coarser depth, so nothing changes.
    if (low < 0) return;
    RP.init(highDepth);
    const int threads = omp_get_max_threads();
    std::vector<ConstPointSupportKey2> keys(threads);
    for (auto& k : keys) k.set(low + depthOffset);
    const int begin = _sNodesBegin(low), end = _sNodesEnd(low);
#pragma omp parallel for schedule(static)
    for (int i = begin; i < end; i++) {
        const RegularTreeNode* p = sortedNodes.nodeList[i];
        if (!IsValidSolutionNode(p)) continue;
        auto& key = keys[omp_get_thread_num()];
        // This call is made only for its effect on the key; its result is discarded before the
        // children's window is taken from that key.
        key.getNeighbors(p);
        ConstNeighbors<3> children;
        // Gets the windows of the children of p's neighbourhood.
        key.getChildNeighbors(0, p->depth, children);
        int pd, po[3];
        _localDepthAndOffset(p, pd, po);
        for (const RegularTreeNode* k : children.neighbors) {
            if (!IsValidSolutionNode(k)) continue;
            int kd, ko[3];
            _localDepthAndOffset(k, kd, ko);
            v[i] += static_cast<float>(RP.upSampleCoefficient(po, ko)) * v[k->nodeData.index];
        }
    }
}

template <typename Value>
void FEMTree::_upSample(BaseFEMIntegrator::RestrictionProlongation<1>& RP, int highDepth, Value* v) const {
    const int low = highDepth - 1;
    // A depth of 0 has no parents to prolong from.
    if (low < 0) return;
    RP.init(highDepth);
    const int threads = omp_get_max_threads();
    std::vector<ConstPointSupportKey1> keys(threads);
    for (auto& k : keys) k.set(low + depthOffset);
    const auto& loop = upSampleLoopData();
    const int begin = _sNodesBegin(highDepth), end = _sNodesEnd(highDepth);
#pragma omp parallel for schedule(static)
    for (int i = begin; i < end; i++) {
        const RegularTreeNode* k = sortedNodes.nodeList[i];
        if (!IsValidSolutionNode(k)) continue;
        const auto& parents = keys[omp_get_thread_num()].getNeighbors(k->parent);
        const int c = k->childIndex();
        int kd, ko[3];
        _localDepthAndOffset(k, kd, ko);
        for (unsigned t = 0; t < loop.loopSize[c]; t++) {
            const RegularTreeNode* q = parents.neighbors[loop.loopIndices[c][t]];
            if (!IsValidSolutionNode(q)) continue;
            int qd, qo[3];
            _localDepthAndOffset(q, qd, qo);
            v[i] += v[q->nodeData.index] * static_cast<float>(RP.upSampleCoefficient(qo, ko));
        }
    }
}

// Instantiated for scalar values and for Point3f vectors.
template void FEMTree::_upSample<float>(BaseFEMIntegrator::RestrictionProlongation<1>&, int, float*) const;
template void FEMTree::_upSample<Point3f>(BaseFEMIntegrator::RestrictionProlongation<1>&, int, Point3f*) const;

}  // namespace poisson

// Interpolation (screening) points and their contributions to the constraints and the
// matrix rows.
#include "poisson/interpolation.h"

#include <omp.h>

#include <cmath>

#include "poisson/fem_tree.h"

namespace poisson {

// One point per node at most: a node with no stored entry gets the empty range, otherwise the
// single index of its entry, so `end` is always `begin + 1`.
void ApproximatePointInterpolationInfo::range(const RegularTreeNode* node, size_t& begin, size_t& end) const {
    const int s = iData.storageIndex(node);
    if (s < 0) {
        begin = end = 0;
        return;
    }
    begin = static_cast<size_t>(s);
    end = begin + 1;
}

// --- Point evaluator ---

double PointEvaluator::State::value(const int* index, const unsigned* derivative) const {
    // The product over the three axes of the stored value of function `index[k]`; only functions
    // `firstIndex[k]` and `firstIndex[k] + 1` and derivative 0 or 1 are stored, so anything else
    // is 0. Example: firstIndex {4,4,4}, index {5,4,6} gives z offset 2 and returns 0.
    double v = 1;
    for (int k = 0; k < 3; k++) {
        int j = index[k] - firstIndex[k];
        if (j < 0 || j > 1 || derivative[k] > 1) return 0;
        v *= values[k][j][derivative[k]];
    }
    return v;
}

// Same product over x and y only; the caller multiplies the z factor in itself, as
// `_addPointValues` does.
double PointEvaluator::State::subValue(const int* index, const unsigned* derivative) const {
    double v = 1;
    for (int k = 0; k < 2; k++) {
        int j = index[k] - firstIndex[k];
        if (j < 0 || j > 1 || derivative[k] > 1) return 0;
        v *= values[k][j][derivative[k]];
    }
    return v;
}

void PointEvaluator::initEvaluationState(const Point3d& p, int depth, State& state) const {
    int first[3];
    // The point's cell by truncation: p = 0.3 at depth 3 gives 2.4 and cell 2. A coordinate of
    // exactly 1 gives cell 2^depth, which the other overload treats as outside, so every value on
    // that axis stays 0.
    for (int k = 0; k < 3; k++) first[k] = static_cast<int>(p[k] * (1 << depth));
    initEvaluationState(p, depth, first, state);
}

void PointEvaluator::initEvaluationState(const Point3d& p, int depth, const int* firstIndex, State& state) const {
    const int res = 1 << depth;
    const auto& evaluator = data_[depth];
    // Per axis, the functions `first` and `first + 1` are the two that overlap the cell. Both
    // slots are zeroed first so that a skipped function reads as 0 in `value`. Functions run over
    // [0, res] and cells over [0, res).
    for (int k = 0; k < 3; k++) {
        state.firstIndex[k] = firstIndex[k];
        const int cell = firstIndex[k];
        for (int j = 0; j < 2; j++) {
            const int f = firstIndex[k] + j;
            state.values[k][j][0] = state.values[k][j][1] = 0;
            if (f < 0 || f > res || cell < 0 || cell >= res) continue;
            double x = p[k];
            const auto& polys = evaluator.polynomialsAndOffset(x, cell, f);
            // Slot 0 gets the value and slot 1 the derivative, the `[derivative]` layout that
            // `State::value` reads.
            state.values[k][j][0] = polys[0](x);
            state.values[k][j][1] = polys[1](x);
        }
    }
}

// --- Tree members ---

bool FEMTree::_setInterpolationInfoFromChildren(RegularTreeNode* node, SparseNodeData<DualPointInfo>& data) const {
    // Descends only through nodes whose children exist and whose signed flags are not negative,
    // and returns whether the subtree holds any data. Children's sums are added to a node only if
    // it is active, so an inactive node passes the result up without an entry of its own.
    if (node->children && node->nodeData.signedFlags() >= 0) {
        DualPointInfo sum;
        bool any = false;
        for (int c = 0; c < 8; c++)
            if (_setInterpolationInfoFromChildren(node->children + c, data)) {
                sum += *data(node->children + c);
                any = true;
            }
        if (any && IsActiveNode(node)) data[node] += sum;
        return any;
    }
    return data(node) != nullptr;
}

SparseNodeData<DualPointInfo> FEMTree::_densifyInterpolationInfoAndSetDualConstraints(
    const std::vector<Sample>& samples, ConstraintDual constraintDual, int adaptiveExponent) const {
    // Each sample goes to its nearest active ancestor, and samples of zero weight are skipped.
    // Position and dual value are collected as weighted sums so that they can later be divided by
    // the total weight.
    SparseNodeData<DualPointInfo> data;
    for (const Sample& s : samples) {
        const RegularTreeNode* node = s.node;
        while (!IsActiveNode(node)) node = node->parent;
        float w = s.sample.weight;
        if (w != 0) {
            DualPointInfo& e = data[node];
            e.position += s.sample.weightedSum;
            e.weight += w;
            e.dualValue += constraintDual.target * constraintDual.weight * w;
        }
    }
    // After this call every entry holds the sums over its whole subtree.
    _setInterpolationInfoFromChildren(spaceRoot, data);
    const int count = static_cast<int>(data.size());
#pragma omp parallel for schedule(static)
    // Weighted sums become means. The dual value then equals target x constraint weight again,
    // since every sample added the same factor.
    for (int i = 0; i < count; i++) {
        data[i].position /= data[i].weight;
        data[i].dualValue /= data[i].weight;
    }
    // The depth weight exponent is h = exponent x local depth + (1 - exponent) x maxDepth. With
    // exponent 1, h is the local depth. With exponent 2, local depth 3 and maxDepth 8, h = -2 and
    // the weight is divided by 4. The tree depth is fetched only when it is used.
    const int maxDepth = adaptiveExponent != 1 ? spaceRoot->maxDepth() : 0;
    // The listed nodes are the active ones, each with its own entry.
    const int listed = static_cast<int>(sortedNodes.nodeList.size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < listed; i++) {
        const RegularTreeNode* n = sortedNodes.nodeList[i];
        if (!IsActiveNode(n)) continue;
        DualPointInfo* e = data(n);
        if (!e) continue;
        const int h = adaptiveExponent * _localDepth(n) + (1 - adaptiveExponent) * maxDepth;
        if (h >= 0) e->weight *= static_cast<float>(1 << h);
        else e->weight /= static_cast<float>(1 << (-h));
        // The dual value is rescaled by the adapted weight, so it carries the depth factor as
        // well.
        e->dualValue = e->dualValue * e->weight;
    }
    return data;
}

void FEMTree::addInterpolationConstraints(DenseNodeData<float>& constraints, int maxDepth,
                                          const InterpolationInfo& info) const {
    // Validity flags must be current before the IsValidSolutionNode and IsSpaceValidActiveNode
    // tests below.
    const_cast<FEMTree*>(this)->_setFEM1ValidityFlags();
    const int depth = std::min(maxDepth, treeMaxDepth);
    PointEvaluator bsData(depth);
    const int threads = omp_get_max_threads();
    const size_t length = constraints.size();
    // note: a node's points reach the 2 x 2 x 2 nodes from its own offsets on, so nodes
    // whose offsets have the same parities never reach the same node. The terms are
    // computed first, node after node in list order (neighbouring nodes share their
    // windows' parents), and then added one parity class after the other, each class
    // shared among the threads: every sum gets its terms in one order whatever the
    // thread count, and one array of sums is enough.
    std::vector<float> sums(length, 0.f);
    std::vector<ConstPointSupportKey1> keys(threads);
    std::vector<int> nodes, firstTerm;
    std::vector<int> classStarts(9), classNodes;
    std::vector<int> targets;
    std::vector<float> terms;
    for (int d = 0; d <= depth; d++) {
        for (auto& k : keys) k.set(d + depthOffset);
        const int begin = _sNodesBegin(d), end = _sNodesEnd(d);
        // The depth's nodes with points, the first of their terms (eight per point) and
        // their parity classes.
        nodes.clear();
        // Prefix offsets of each node's terms: nodes with 1 and 2 points give {0, 8, 24}, and the
        // last entry is the total. The factor 8 is one term per neighbour in the 2 x 2 x 2 window.
        firstTerm.assign(1, 0);
        std::fill(classStarts.begin(), classStarts.end(), 0);
        for (int i = begin; i < end; i++) {
            const RegularTreeNode* node = sortedNodes.nodeList[i];
            if (!IsSpaceValidActiveNode(node)) continue;
            size_t b, e;
            info.range(node, b, e);
            if (b == e) continue;
            int ld, lo[3];
            _localDepthAndOffset(node, ld, lo);
            nodes.push_back(i);
            firstTerm.push_back(firstTerm.back() + 8 * static_cast<int>(e - b));
            // Counting sort by parity class, class = x + 2y + 4z parities. Offsets (3,2,5) give
            // class 5, counted at slot 6 so that the prefix sum below turns counts into start
            // positions.
            classStarts[((lo[0] & 1) | ((lo[1] & 1) << 1) | ((lo[2] & 1) << 2)) + 1]++;
        }
        const int count = static_cast<int>(nodes.size());
        if (count == 0) continue;
        // classStarts[c] is now the first slot of class c, and classStarts[8] equals count.
        for (int c = 0; c < 8; c++) classStarts[c + 1] += classStarts[c];
        classNodes.resize(count);
        {
            // Filling each class in list order keeps the order in which terms are added the same
            // on every run.
            int fill[8];
            std::copy(classStarts.begin(), classStarts.begin() + 8, fill);
            for (int k = 0; k < count; k++) {
                int ld, lo[3];
                _localDepthAndOffset(sortedNodes.nodeList[nodes[k]], ld, lo);
                classNodes[fill[(lo[0] & 1) | ((lo[1] & 1) << 1) | ((lo[2] & 1) << 2)]++] = k;
            }
        }
        targets.resize(firstTerm.back());
        terms.resize(firstTerm.back());
#pragma omp parallel if (count > 256)
        {
#pragma omp for schedule(static)
            // Each node writes only its own range of targets and terms, so threads never write the
            // same slot. A target of -1 marks a neighbour that is not a valid solution node, and
            // its term is left unset and skipped later.
            for (int k = 0; k < count; k++) {
                const RegularTreeNode* node = sortedNodes.nodeList[nodes[k]];
                const auto& window = keys[omp_get_thread_num()].getNeighbors(node);
                int ld, lo[3];
                _localDepthAndOffset(node, ld, lo);
                size_t b, e;
                info.range(node, b, e);
                int t = firstTerm[k];
                for (size_t p = b; p < e; p++) {
                    const DualPointInfo& point = info[p];
                    PointEvaluator::State state;
                    // The node's own offset serves as the first index, so only neighbours whose
                    // offset is lo or lo + 1 on every axis get a nonzero value.
                    bsData.initEvaluationState(Point3d({point.position[0], point.position[1], point.position[2]}), ld,
                                               lo, state);
                    for (const RegularTreeNode* f : window.neighbors) {
                        targets[t] = -1;
                        if (IsValidSolutionNode(f)) {
                            int fd, fo[3];
                            _localDepthAndOffset(f, fd, fo);
                            targets[t] = f->nodeData.index;
                            terms[t] = static_cast<float>(state.value(fo)) * point.dualValue;
                        }
                        t++;
                    }
                }
            }
            // The implicit barrier at the end of each `omp for` finishes one class before the next
            // starts. The note's disjointness rule keeps the threads within a class from touching
            // the same sum.
            for (int c = 0; c < 8; c++) {
#pragma omp for schedule(static)
                for (int g = classStarts[c]; g < classStarts[c + 1]; g++) {
                    const int k = classNodes[g];
                    for (int t = firstTerm[k]; t < firstTerm[k + 1]; t++)
                        if (targets[t] >= 0) sums[targets[t]] += terms[t];
                }
            }
        }
    }
    const int n = static_cast<int>(length);
#pragma omp parallel for schedule(static)
    // Every target is a node index below the constraints' size, so `sums` lines up with
    // `constraints`.
    for (int i = 0; i < n; i++) constraints[i] += sums[i];
    RaiseMemoryUsage();
}

// Adds one matrix row from the points: it takes the points of the 2 x 2 x 2 cells at offsets
// offset - 1 .. offset that touch the node's function. For each point it adds the point's weight x
// system dual of the node's value at the point x each window function's value into pointValues,
// and the dual x node value into `screened` when given.
void FEMTree::_addPointValues(float pointValues[27], float* screened, const ConstNeighbors<3>& neighbors,
                              const bool valid[27], const PointEvaluator& bsData, const InterpolationInfo& info,
                              int depth, const int* offset) const {
    const unsigned zero[3] = {0, 0, 0};
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++)
            for (int c = 0; c < 2; c++) {
                const RegularTreeNode* cell = neighbors(a, b, c);
                if (!IsSpaceValidActiveNode(cell)) continue;
                size_t begin, end;
                info.range(cell, begin, end);
                // The cell at window position a starts at offset + a - 1. The node's function is
                // then index 1 - a of the two, so `state.value(offset)` stays within range.
                const int first[3] = {offset[0] + a - 1, offset[1] + b - 1, offset[2] + c - 1};
                for (size_t p = begin; p < end; p++) {
                    const DualPointInfo& point = info[p];
                    PointEvaluator::State state;
                    bsData.initEvaluationState(Point3d({point.position[0], point.position[1], point.position[2]}),
                                               depth, first, state);
                    Point<double, 1> vR;
                    vR[0] = state.value(offset);
                    if (screened) *screened += static_cast<float>(vR[0]) * point.dualValue;
                    const float f = static_cast<float>(point.weight * info(p, vR));
                    for (int i = 0; i < 2; i++)
                        for (int j = 0; j < 2; j++)
                            for (int k = 0; k < 2; k++) {
                                const int pos[3] = {a + i, b + j, c + k};
                                // pos runs over 0..2 on each axis, and w is the x-major 3 x 3 x 3
                                // window index. go[2] - firstIndex[2] equals k, so the z lookup
                                // stays within the stored pair.
                                const int w = (pos[0] * 3 + pos[1]) * 3 + pos[2];
                                if (!valid[w]) continue;
                                const int go[3] = {offset[0] + pos[0] - 1, offset[1] + pos[1] - 1,
                                                   offset[2] + pos[2] - 1};
                                const float xy = static_cast<float>(state.subValue(go, zero) * f);
                                const double z = state.values[2][go[2] - state.firstIndex[2]][0];
                                pointValues[w] += static_cast<float>(xy * z);
                            }
                }
            }
}

float FEMTree::_coarserFunctionValues(const Point3f& p, ConstPointSupportKey1& key, const RegularTreeNode* node,
                                      const PointEvaluator& bsData, const float* coefficients) const {
    // Evaluates, at p, the solution one depth coarser (the parent's depth) from the coefficients
    // of the parent's neighbour window; a node at local depth 0 has no coarser level and gets 0.
    const int d = _localDepth(node);
    if (d < 1) return 0;
    PointEvaluator::State state;
    bsData.initEvaluationState(Point3d({p[0], p[1], p[2]}), d - 1, state);
    // This reads the window that the caller's `getNeighbors(node->parent)` filled, so that call
    // must come first.
    const auto& window = key.window(node->parent->depth);
    float value = 0;
    for (const RegularTreeNode* n : window.neighbors) {
        if (!IsValidSolutionNode(n)) continue;
        int nd, no[3];
        _localDepthAndOffset(n, nd, no);
        double v[3];
        bool inside = true;
        for (int k = 0; k < 3; k++) {
            // Only neighbours at offset first or first + 1 on every axis overlap p's cell, and the
            // others are skipped.
            int j = no[k] - state.firstIndex[k];
            if (j < 0 || j > 1) inside = false;
            else v[k] = state.values[k][j][0];
        }
        if (!inside) continue;
        value += static_cast<float>(v[2] * v[1] * v[0]) * coefficients[n->nodeData.index];
    }
    return value;
}

void FEMTree::_setPointValuesFromProlongedSolution(int depth, const PointEvaluator& bsData,
                                                   const float* prolongedSolution, InterpolationInfo* info) const {
    if (!info) return;
    const int threads = omp_get_max_threads();
    std::vector<ConstPointSupportKey1> keys(threads);
    // The keys work at the parent's depth, because the values come from the coarser solution.
    for (auto& k : keys) k.set(depth - 1 + depthOffset);
    const int begin = _sNodesBegin(depth), end = _sNodesEnd(depth);
#pragma omp parallel for schedule(static)
    for (int i = begin; i < end; i++) {
        const RegularTreeNode* node = sortedNodes.nodeList[i];
        if (!IsValidSolutionNode(node) || !(node->nodeData.flags & SPACE_VALID_FLAG)) continue;
        auto& key = keys[omp_get_thread_num()];
        key.getNeighbors(node->parent);
        size_t b, e;
        info->range(node, b, e);
        for (size_t p = b; p < e; p++) {
            DualPointInfo& point = (*info)[p];
            Point<float, 1> v;
            v[0] = _coarserFunctionValues(point.position, key, node, bsData, prolongedSolution);
            // The dual value now holds the screened coarser solution at the point, replacing the
            // constraint value.
            point.dualValue = point.weight * (*info)(p, v);
        }
    }
}

}  // namespace poisson

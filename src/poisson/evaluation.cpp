/*
 * Evaluates a solved function stored as per-node coefficients, either at a point (value only) or
 * at a cell corner (value and gradient). Each sum adds contributions from the node's own depth,
 * from the parent's depth through the coarse coefficients, and from the child that holds the point
 * or corner. _MultiThreadedEvaluator sets the tree's validity flags and the coarse coefficients
 * once, then gives each thread its own neighbour key. pointValue fills that key for the node
 * before calling _getValues, which reads the key's windows. _Evaluator::set precomputes per-depth
 * corner tables for the centre cell, and cornerValues reads them for interior nodes instead of
 * calling _cornerValues for each neighbour.
 */
#include "poisson/evaluation.h"

#include <algorithm>
#include <cstdio>

namespace poisson {

namespace {

// Sum over a 2x2x2 window of coefficient x basis value at the state's point.
float windowSum(const FEMTree& tree, const ConstNeighbors<2>& window, const PointEvaluator::State& state,
                const float* coefficients) {
    float value = 0;
    for (const RegularTreeNode* n : window.neighbors) {
        // Neighbours that fail IsValidSolutionNode add nothing to the sum.
        if (!IsValidSolutionNode(n)) continue;
        int d, o[3];
        // The neighbour's own offset picks which basis function the state evaluates; the depth
        // written to d is not used.
        tree._localDepthAndOffset(n, d, o);
        value += static_cast<float>(state.value(o)) * coefficients[n->nodeData.index];
    }
    return value;
}

}  // namespace

Point<float, 1> FEMTree::_getValues(ConstPointSupportKey1& key, const RegularTreeNode* node, Point3f p,
                                    const float* solution, const float* coarseSolution,
                                    const PointEvaluator& evaluator, int maxDepth) const {
    // This is only a warning: evaluation goes on as if node were a leaf, so any active finer
    // children are left out of the sum.
    if (node->children && IsActiveNode(node->children) && _localDepth(node->children) <= maxDepth)
        std::fprintf(stderr, "[WARNING] getValue assumes leaf node\n");
    Point<float, 1> result;
    // A coordinate exactly on the unit cube's boundary is moved just inside it, so it lies within
    // the adjacent cell. For example, (1, 0.5, 0) becomes (0.999999, 0.5, 0.000001).
    for (int k = 0; k < 3; k++) {
        if (p[k] == 0) p[k] = 0.000001f;
        if (p[k] == 1) p[k] = 0.999999f;
    }
    // The loop climbs to the nearest active ancestor and lowers d in step, so d stays the local
    // depth of the node whose window is summed.
    int d = _localDepth(node);
    while (!IsActiveNode(node)) {
        node = node->parent;
        d--;
    }
    const Point3d pd({p[0], p[1], p[2]});
    PointEvaluator::State state;
    evaluator.initEvaluationState(pd, d, state);
    // Same-depth term: the node's 2x2x2 window is weighted by the fine solution coefficients.
    result[0] += windowSum(*this, key.window(node->depth), state, solution);
    // The local root has no parent level. Deeper nodes add one parent window weighted by
    // coarseSolution, which already holds every coarser depth carried down.
    if (d > 0) {
        evaluator.initEvaluationState(pd, d - 1, state);
        result[0] += windowSum(*this, key.window(node->parent->depth), state, coarseSolution);
    }
    // For each axis, bit k of child is set when p lies above the cell centre on that axis. For
    // example, with d=2 and o=(1,0,3) the centres are (0.375, 0.125, 0.875), so p=(0.4, 0.1, 0.9)
    // gives child 1|4 = 5.
    if (d < treeMaxDepth) {
        int o[3];
        _localDepthAndOffset(node, d, o);
        int child = 0;
        for (int k = 0; k < 3; k++) {
            const float centre = (static_cast<float>(o[k]) + 0.5f) * static_cast<float>(1.0 / (1 << d));
            if (p[k] > centre) child |= 1 << k;
        }
        ConstNeighbors<2> childWindow;
        // The child-level term is added only when the key can supply that child's neighbour
        // window.
        if (key.getChildNeighbors(child, node->depth, childWindow)) {
            evaluator.initEvaluationState(pd, d + 1, state);
            result[0] += windowSum(*this, childWindow, state, solution);
        }
    }
    return result;
}

// threadCount_ is declared before pointKeys_, so it is already clamped to at least 1 when it sizes
// the key vector.
_MultiThreadedEvaluator::_MultiThreadedEvaluator(const FEMTree& tree, const DenseNodeData<float>& coefficients,
                                                 int threads)
    : tree_(tree), threadCount_(std::max(1, threads)), pointKeys_(threadCount_),
      evaluator_(tree.treeMaxDepth), coefficients_(coefficients) {
    // The constructor sets FEM validity flags on the tree through the const reference. These flags
    // are the ones IsValidSolutionNode tests when windowSum runs.
    const_cast<FEMTree&>(tree)._setFEM1ValidityFlags();
    // The coarse coefficients are computed once here and are then only read by every thread.
    coarseVector_ = tree.coarseCoefficients(coefficients);
    // Each key is sized for the absolute depth of the tree's deepest level.
    for (auto& key : pointKeys_) key.set(tree.depthOffset + tree.treeMaxDepth);
}

// thread selects a key and is not range-checked. Callers running at the same time need distinct
// indices below threadCount_.
float _MultiThreadedEvaluator::pointValue(const Point3f& p, int thread, const RegularTreeNode* node) {
    // With a null node the leaf holding p is looked up. If there is no such leaf, the value is 0.
    if (!node) node = tree_.leaf(p);
    if (!node) return 0;
    ConstPointSupportKey1& key = pointKeys_[thread];
    key.getNeighbors(node);
    // An empty coarse vector is passed on as a null pointer.
    const float* coarse = coarseVector_.size() ? &coarseVector_[0] : nullptr;
    return tree_._getValues(key, node, p, &coefficients_[0], coarse, evaluator_, tree_.treeMaxDepth)[0];
}

}  // namespace poisson

namespace poisson {

// Sets up, for each depth 0..depth, an evaluator, a child evaluator and a table set, then a point
// evaluator. childEvaluators[i] is set for depth i-1, so it evaluates parent functions on depth-i
// cells; entry 0 is left unset.
void _Evaluator::set(int depth) {
    maxDepth = depth;
    evaluators.assign(depth + 1, BSplineEvaluationData<5>::Evaluator<1>());
    childEvaluators.assign(depth + 1, BSplineEvaluationData<5>::ChildEvaluator<1>());
    stencils.clear();
    for (int i = 0; i <= depth; i++) {
        evaluators[i].set(i);
        if (i > 0) childEvaluators[i].set(i - 1);
    }
    for (int j = 0; j <= depth; j++) {
        auto data = std::make_unique<StencilData>();
        // v is the centre cell offset 2^j/2, and g = v/2 is its parent's offset. For example, j=3
        // gives v=4 and g=2, while j=0 gives v=0 and g=0.
        const int v = (1 << j) / 2, g = v / 2;
        const int cell[3] = {v, v, v};
        for (int c = 0; c < 8; c++) {
            for (int x = 0; x < 4; x++)
                for (int y = 0; y < 4; y++)
                    for (int z = 0; z < 4; z++) {
                        // The wide tables cover functions v-1..v+2 on each axis, which is cell + x
                        // - 1.
                        const int f[3] = {v - 1 + x, v - 1 + y, v - 1 + z};
                        data->wideCornerStencils[c][(x * 4 + y) * 4 + z] = _cornerValues(j, f, cell, c, false);
                        if (x < 2 && y < 2 && z < 2) {
                            // The narrow tables cover functions v..v+1, which is cell + x.
                            const int f2[3] = {v + x, v + y, v + z};
                            data->cornerStencils[c][(x * 2 + y) * 2 + z] = _cornerValues(j, f2, cell, c, false);
                        }
                    }
            // Depth 0 has no parent level, so its parent tables stay unfilled.
            if (j == 0) continue;
            for (int k = 0; k < 8; k++) {
                // This is child cell k of the centre parent. For j=3, its offsets are 4 or 5 on
                // each axis, both children of parent 2 = g, and the wide parent functions run from
                // 1 to 4.
                const int child[3] = {v + (k & 1), v + ((k >> 1) & 1), v + (k >> 2)};
                for (int x = 0; x < 4; x++)
                    for (int y = 0; y < 4; y++)
                        for (int z = 0; z < 4; z++) {
                            const int f[3] = {g - 1 + x, g - 1 + y, g - 1 + z};
                            data->wideParentCornerStencils[k][c][(x * 4 + y) * 4 + z] =
                                _cornerValues(j, f, child, c, true);
                            if (x < 2 && y < 2 && z < 2) {
                                const int f2[3] = {g + x, g + y, g + z};
                                data->parentCornerStencils[k][c][(x * 2 + y) * 2 + z] =
                                    _cornerValues(j, f2, child, c, true);
                            }
                        }
            }
        }
        // The lambda copies count four-component values from the double tables into their float
        // twins. Each count is the total entry count of the table, for example 8 corners x 8
        // positions.
        const auto round = [](const Value* from, StencilData::FloatValue* to, size_t count) {
            for (size_t i = 0; i < count; i++)
                for (int m = 0; m < 4; m++) to[i][m] = static_cast<float>(from[i][m]);
        };
        round(&data->cornerStencils[0][0], &data->cornerStencilsF[0][0], 8 * 8);
        round(&data->parentCornerStencils[0][0][0], &data->parentCornerStencilsF[0][0][0], 8 * 8 * 8);
        round(&data->wideCornerStencils[0][0], &data->wideCornerStencilsF[0][0], 8 * 64);
        round(&data->wideParentCornerStencils[0][0][0], &data->wideParentCornerStencilsF[0][0][0], 8 * 8 * 64);
        stencils.push_back(std::move(data));
    }
    pointEvaluator = std::make_unique<PointEvaluator>(depth);
}

// For each axis, position is the corner's grid coordinate: the cell offset plus that corner's bit.
// For example, corner 5 (x and z bits set) at cell (c0, c1, c2) reads positions (c0+1, c1, c2+1).
// The 1D value and first derivative are then combined by Evaluate<1> into a value and gradient.
_Evaluator::Value _Evaluator::_cornerValues(int depth, const int* functionOffset, const int* cellOffset, int corner,
                                            bool isChild) const {
    double values[3][2];
    for (int k = 0; k < 3; k++) {
        const int position = cellOffset[k] + ((corner >> k) & 1);
        // isChild selects the child evaluator built for depth-1, which evaluates a parent function
        // on a cell of this depth.
        const EvaluationData::CornerEvaluator& e =
            isChild ? static_cast<const EvaluationData::CornerEvaluator&>(childEvaluators[depth].cornerEvaluator)
                    : static_cast<const EvaluationData::CornerEvaluator&>(evaluators[depth].cornerEvaluator);
        values[k][0] = e.value(functionOffset[k], position, 0);
        values[k][1] = e.value(functionOffset[k], position, 1);
    }
    return Evaluate<1>(values);
}

namespace {

// Window positions summed at a corner: same level per corner, parent level per (corner,
// child); x outermost.
template <int W>
struct CornerLoopData {
    unsigned sameLevelSize[8];
    unsigned sameLevelIndices[8][W * W * W];
    unsigned parentLevelSize[8][8];
    unsigned parentLevelIndices[8][8][W * W * W];

    // For corner c, each axis runs over window positions bit..bit+W-2. With W=2 that is a single
    // position; with W=4 and c=0 it is 0..2 on each axis, giving 27 entries.
    CornerLoopData() {
        for (int c = 0; c < 8; c++) {
            int start[3], end[3];
            for (int k = 0; k < 3; k++) {
                start[k] = (c >> k) & 1;
                end[k] = start[k] + W - 1;
            }
            fill(start, end, sameLevelSize[c], sameLevelIndices[c]);
            for (int child = 0; child < 8; child++) {
                int ps[3], pe[3];
                for (int k = 0; k < 3; k++) {
                    // On axes where the corner bit and the child bit differ, the whole parent row
                    // 0..W-1 is kept. For example, with W=2, c=1 and child=0, x keeps 2 positions
                    // and y and z keep 1 each, giving size 2.
                    const bool same = ((c >> k) & 1) == ((child >> k) & 1);
                    ps[k] = same ? start[k] : 0;
                    pe[k] = same ? end[k] : W;
                }
                fill(ps, pe, parentLevelSize[c][child], parentLevelIndices[c][child]);
            }
        }
    }
    // Indices are x-major, (i*W+j)*W+k, and size ends as the count written.
    static void fill(const int* start, const int* end, unsigned& size, unsigned* indices) {
        size = 0;
        for (int i = start[0]; i < end[0]; i++)
            for (int j = start[1]; j < end[1]; j++)
                for (int k = start[2]; k < end[2]; k++) indices[size++] = static_cast<unsigned>((i * W + j) * W + k);
    }
};

template <int W>
const _Evaluator::StencilData::FloatValue& tableEntry(const _Evaluator::StencilData& s, int level, int child,
                                                      int corner, unsigned position) {
    // level 0: same level, 1: parent level.
    if constexpr (W == 2) return level == 0 ? s.cornerStencilsF[corner][position] : s.parentCornerStencilsF[child][corner][position];
    else return level == 0 ? s.wideCornerStencilsF[corner][position] : s.wideParentCornerStencilsF[child][corner][position];
}

template <int W, typename Key>
Point<float, 4> cornerValues(const FEMTree& tree, Key& key, const RegularTreeNode* node, int corner,
                             const float* solution, const float* coarseSolution, const _Evaluator& evaluator,
                             int maxDepth, bool isInterior) {
    // Built once for each window width and shared by every later call.
    static const CornerLoopData<W> loopData;
    if (node->children && FEMTree::IsActiveNode(node->children) && tree._localDepth(node->children) <= maxDepth)
        std::fprintf(stderr, "[WARNING] getValue assumes leaf node\n");
    Point<float, 4> result;
    int d, o[3];
    tree._localDepthAndOffset(node, d, o);
    auto add = [&](const _Evaluator::Value& v, float coefficient) {
        for (int m = 0; m < 4; m++) result[m] += static_cast<float>(v[m]) * coefficient;
    };
    // The tables hold the values already rounded to float: the same sums.
    auto addRounded = [&](const _Evaluator::StencilData::FloatValue& v, float coefficient) {
        for (int m = 0; m < 4; m++) result[m] += v[m] * coefficient;
    };
    // Same level.
    {
        const auto& window = key.window(node->depth);
        for (unsigned t = 0; t < loopData.sameLevelSize[corner]; t++) {
            const unsigned pos = loopData.sameLevelIndices[corner][t];
            const RegularTreeNode* n = window.neighbors[pos];
            if (!FEMTree::IsActiveNode(n)) continue;
            // The tables were built for the centre cell of depth d. They are used in place of this
            // cell's own values only when isInterior holds.
            if (isInterior) {
                addRounded(tableEntry<W>(*evaluator.stencils[d], 0, 0, corner, pos), solution[n->nodeData.index]);
            } else {
                int nd, no[3];
                tree._localDepthAndOffset(n, nd, no);
                // For non-interior cells, the value is computed from the neighbour's actual offset
                // no and this cell's offset o.
                add(evaluator._cornerValues(d, no, o, corner, false), solution[n->nodeData.index]);
            }
        }
    }
    // Parent level.
    if (d > 0) {
        // The node's child index picks which parent table and which parent index list apply.
        const int child = node->childIndex();
        const auto& window = key.window(node->parent->depth);
        for (unsigned t = 0; t < loopData.parentLevelSize[corner][child]; t++) {
            const unsigned pos = loopData.parentLevelIndices[corner][child][t];
            const RegularTreeNode* n = window.neighbors[pos];
            if (!FEMTree::IsActiveNode(n)) continue;
            if (isInterior) {
                addRounded(tableEntry<W>(*evaluator.stencils[d], 1, child, corner, pos), coarseSolution[n->nodeData.index]);
            } else {
                int nd, no[3];
                tree._localDepthAndOffset(n, nd, no);
                add(evaluator._cornerValues(d, no, o, corner, true), coarseSolution[n->nodeData.index]);
            }
        }
    }
    // Child level: the child that shares the corner.
    if (d < tree.treeMaxDepth) {
        typename Key::Window window;
        // The child whose index equals the corner number is the child that contains this corner.
        if (key.getChildNeighbors(corner, node->depth, window)) {
            // This is that child's cell offset at depth d+1. For example, o=(1,2,3) and corner 6
            // give (2, 5, 7).
            const int cell[3] = {2 * o[0] + (corner & 1), 2 * o[1] + ((corner >> 1) & 1), 2 * o[2] + (corner >> 2)};
            for (unsigned t = 0; t < loopData.sameLevelSize[corner]; t++) {
                const unsigned pos = loopData.sameLevelIndices[corner][t];
                const RegularTreeNode* n = window.neighbors[pos];
                if (!FEMTree::IsActiveNode(n)) continue;
                if (isInterior) {
                    // The child and its neighbours lie at depth d+1, so the same-level table for
                    // that depth is used.
                    addRounded(tableEntry<W>(*evaluator.stencils[d + 1], 0, 0, corner, pos), solution[n->nodeData.index]);
                } else {
                    int nd, no[3];
                    tree._localDepthAndOffset(n, nd, no);
                    add(evaluator._cornerValues(d + 1, no, cell, corner, false), solution[n->nodeData.index]);
                }
            }
        }
    }
    return result;
}

}  // namespace

// Uses the 2x2x2 point key and its narrow tables.
Point<float, 4> GetCornerValues(const FEMTree& tree, ConstPointSupportKey1& key, const RegularTreeNode* node,
                                int corner, const float* solution, const float* coarseSolution,
                                const _Evaluator& evaluator, int maxDepth, bool isInterior) {
    return cornerValues<2>(tree, key, node, corner, solution, coarseSolution, evaluator, maxDepth, isInterior);
}

// Uses the 4x4x4 corner key and its wide tables.
Point<float, 4> GetCornerValues(const FEMTree& tree, ConstCornerSupportKey1& key, const RegularTreeNode* node,
                                int corner, const float* solution, const float* coarseSolution,
                                const _Evaluator& evaluator, int maxDepth, bool isInterior) {
    return cornerValues<4>(tree, key, node, corner, solution, coarseSolution, evaluator, maxDepth, isInterior);
}

}  // namespace poisson

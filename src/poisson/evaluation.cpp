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
        if (!IsValidSolutionNode(n)) continue;
        int d, o[3];
        tree._localDepthAndOffset(n, d, o);
        value += static_cast<float>(state.value(o)) * coefficients[n->nodeData.index];
    }
    return value;
}

}  // namespace

Point<float, 1> FEMTree::_getValues(ConstPointSupportKey1& key, const RegularTreeNode* node, Point3f p,
                                    const float* solution, const float* coarseSolution,
                                    const PointEvaluator& evaluator, int maxDepth) const {
    if (node->children && IsActiveNode(node->children) && _localDepth(node->children) <= maxDepth)
        std::fprintf(stderr, "[WARNING] getValue assumes leaf node\n");
    Point<float, 1> result;
    for (int k = 0; k < 3; k++) {
        if (p[k] == 0) p[k] = 0.000001f;
        if (p[k] == 1) p[k] = 0.999999f;
    }
    int d = _localDepth(node);
    while (!IsActiveNode(node)) {
        node = node->parent;
        d--;
    }
    const Point3d pd({p[0], p[1], p[2]});
    PointEvaluator::State state;
    evaluator.initEvaluationState(pd, d, state);
    result[0] += windowSum(*this, key.window(node->depth), state, solution);
    if (d > 0) {
        evaluator.initEvaluationState(pd, d - 1, state);
        result[0] += windowSum(*this, key.window(node->parent->depth), state, coarseSolution);
    }
    if (d < treeMaxDepth) {
        int o[3];
        _localDepthAndOffset(node, d, o);
        int child = 0;
        for (int k = 0; k < 3; k++) {
            const float centre = (static_cast<float>(o[k]) + 0.5f) * static_cast<float>(1.0 / (1 << d));
            if (p[k] > centre) child |= 1 << k;
        }
        ConstNeighbors<2> childWindow;
        if (key.getChildNeighbors(child, node->depth, childWindow)) {
            evaluator.initEvaluationState(pd, d + 1, state);
            result[0] += windowSum(*this, childWindow, state, solution);
        }
    }
    return result;
}

_MultiThreadedEvaluator::_MultiThreadedEvaluator(const FEMTree& tree, const DenseNodeData<float>& coefficients,
                                                 int threads)
    : tree_(tree), threadCount_(std::max(1, threads)), pointKeys_(threadCount_),
      evaluator_(tree.treeMaxDepth), coefficients_(coefficients) {
    const_cast<FEMTree&>(tree)._setFEM1ValidityFlags();
    coarseVector_ = tree.coarseCoefficients(coefficients);
    for (auto& key : pointKeys_) key.set(tree.depthOffset + tree.treeMaxDepth);
}

float _MultiThreadedEvaluator::pointValue(const Point3f& p, int thread, const RegularTreeNode* node) {
    if (!node) node = tree_.leaf(p);
    if (!node) return 0;
    ConstPointSupportKey1& key = pointKeys_[thread];
    key.getNeighbors(node);
    const float* coarse = coarseVector_.size() ? &coarseVector_[0] : nullptr;
    return tree_._getValues(key, node, p, &coefficients_[0], coarse, evaluator_, tree_.treeMaxDepth)[0];
}

}  // namespace poisson

// Evaluation of the solved implicit function at points.
#pragma once

#include <memory>
#include <vector>

#include "poisson/fem_tree.h"

namespace poisson {

// Values and gradients of the degree-1 basis at cell corners, per depth, with tables for
// interior cells (x-major windows; entry position x stands for the function at offset
// cell + x - L, L = 0 for 2-wide and 1 for 4-wide windows).
class _Evaluator {
public:
    using Value = Point<double, 4>;  // value, d/dx, d/dy, d/dz

    struct StencilData {
        Value cornerStencils[8][8];                 // [corner][2x2x2 position]
        Value parentCornerStencils[8][8][8];        // [child][corner][2x2x2 position]
        Value wideCornerStencils[8][64];            // [corner][4x4x4 position]
        Value wideParentCornerStencils[8][8][64];   // [child][corner][4x4x4 position]
        // The same tables rounded to float, as the corner sums use them.
        using FloatValue = float[4];
        FloatValue cornerStencilsF[8][8];
        FloatValue parentCornerStencilsF[8][8][8];
        FloatValue wideCornerStencilsF[8][64];
        FloatValue wideParentCornerStencilsF[8][8][64];
    };

    _Evaluator() = default;
    explicit _Evaluator(int maxDepth) { set(maxDepth); }
    void set(int maxDepth);

    // One basis function at one corner of one cell; isChild: the function is one depth
    // coarser than the cell.
    Value _cornerValues(int depth, const int* functionOffset, const int* cellOffset, int corner, bool isChild) const;

    std::vector<BSplineEvaluationData<5>::Evaluator<1>> evaluators;
    std::vector<BSplineEvaluationData<5>::ChildEvaluator<1>> childEvaluators;
    std::vector<std::unique_ptr<StencilData>> stencils;
    std::unique_ptr<PointEvaluator> pointEvaluator;
    int maxDepth = -1;
};

// Value and gradient of a solution at a corner of a node's cell, summing the node's depth
// (solution), the parent's depth (coarse coefficients) and the child sharing the corner.
// Only the activity of neighbours is tested. W is the key's window width (2 or 4).
Point<float, 4> GetCornerValues(const FEMTree& tree, ConstPointSupportKey1& key, const RegularTreeNode* node,
                                int corner, const float* solution, const float* coarseSolution,
                                const _Evaluator& evaluator, int maxDepth, bool isInterior);
Point<float, 4> GetCornerValues(const FEMTree& tree, ConstCornerSupportKey1& key, const RegularTreeNode* node,
                                int corner, const float* solution, const float* coarseSolution,
                                const _Evaluator& evaluator, int maxDepth, bool isInterior);

// Point values of a solution from several threads: one neighbour key per thread; the
// coarse coefficients (all coarser depths carried down) are computed once.
class _MultiThreadedEvaluator {
public:
    _MultiThreadedEvaluator(const FEMTree& tree, const DenseNodeData<float>& coefficients, int threads);
    // Value at p (unit-cube coordinates); node may be null (the leaf holding p is used).
    float pointValue(const Point3f& p, int thread, const RegularTreeNode* node);

private:
    const FEMTree& tree_;
    int threadCount_;
    std::vector<ConstPointSupportKey1> pointKeys_;
    PointEvaluator evaluator_;
    const DenseNodeData<float>& coefficients_;
    DenseNodeData<float> coarseVector_;
};

}  // namespace poisson

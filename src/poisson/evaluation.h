// Evaluation of the solved implicit function at points.
#pragma once

#include <vector>

#include "poisson/fem_tree.h"

namespace poisson {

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

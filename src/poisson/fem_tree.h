// The finite-element octree: padding above the unit cube, local depths and offsets, node
// numbering, the node list sorted by depth and z slice, and the flag bits that say which
// nodes are active and which carry valid basis functions.
//
// Before finalizeForMultigrid the space root (the unit cube) has global depth 0, like its
// parent, the top node; afterwards one brood is inserted between them and the space root
// has global depth 2 (depthOffset 2) with offsets (2, 2, 2). Local depth = global depth -
// depthOffset; local offsets subtract 2^(g - 1) per axis once depthOffset > 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "poisson/geometry.h"
#include "poisson/interpolation.h"
#include "poisson/node_data.h"
#include "poisson/octree.h"
#include "poisson/sparse_matrix.h"
#include "poisson/tree_initializer.h"

namespace poisson {

namespace BaseFEMIntegrator {
template <int Degree>
class System;
template <int Degree>
class RestrictionProlongation;
template <int D1, int D2, int CDim>
class Constraint;
}  // namespace BaseFEMIntegrator
namespace FEMIntegrator {
template <unsigned S, int E>
class System;
}  // namespace FEMIntegrator

// Index of the child of the cell (center, width) that holds p (a coordinate equal to the
// centre goes low); moves center and width to that child's cell.
int ChildTowards(const Point3f& p, Point3f& center, float& width);

// Lock-free float accumulation (compare-and-swap on the bits).
void AddAtomic(float& target, const float& value);

// Owning x-major window of W0 x W1 x W2 elements.
template <typename T, int W0, int W1, int W2>
struct DynamicWindow {
    static constexpr int Size = W0 * W1 * W2;
    std::unique_ptr<T[]> data;
    DynamicWindow() : data(new T[Size]()) {}
    T& operator()(int i, int j, int k) { return data[(i * W1 + j) * W2 + k]; }
    const T& operator()(int i, int j, int k) const { return data[(i * W1 + j) * W2 + k]; }
    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
};

// For each child index, the window positions inside per-axis half-open bounds, x outermost.
template <int W>
struct WindowLoopData {
    unsigned int loopSize[8];
    unsigned int loopIndices[8][W * W * W];
    explicit WindowLoopData(const std::function<void(int, int*, int*)>& bounds) {
        for (int c = 0; c < 8; c++) {
            loopSize[c] = 0;
            int start[3], end[3];
            bounds(c, start, end);
            for (int i = start[0]; i < end[0]; i++)
                for (int j = start[1]; j < end[1]; j++)
                    for (int k = start[2]; k < end[2]; k++)
                        loopIndices[c][loopSize[c]++] = static_cast<unsigned>((i * W + j) * W + k);
        }
    }
};

// Active nodes ordered by global depth, then z offset, then pre-order.
class SortedTreeNodes {
public:
    // Lists the active nodes below root; returns the largest node index + 1.
    size_t set(RegularTreeNode& root);
    // As above, then map[old index] = position, and every listed node takes its position
    // as its index.
    size_t set(RegularTreeNode& root, std::vector<int>* map);
    int size(int depth) const;
    int levels() const { return levelCount; }
    int end(int depth) const { return sliceOffsets[depth].back(); }

    std::vector<std::vector<int>> sliceOffsets;
    int levelCount = 0;
    std::vector<RegularTreeNode*> nodeList;
};

// The density estimate: splatted sample weight per node (degree-2 free B-splines).
class DensityEstimator : public SparseNodeData<float> {
public:
    DensityEstimator(int kernelDepth, int coDimension) : kernelDepth(kernelDepth), coDimension(coDimension) {}
    int kernelDepth;
    int coDimension;
};

using NormalField = SparseNodeData<Point3f>;

// The degree-1 system stencils (same types as BaseFEMIntegrator::System<1>'s).
using SystemCCStencil = DynamicWindow<double, 3, 3, 3>;
using SystemPCStencils = DynamicWindow<SystemCCStencil, 2, 2, 2>;

class FEMTree {
public:
    static constexpr uint8_t SPACE_VALID_FLAG = 1;
    static constexpr uint8_t FEM1_VALID_FLAG = 2;
    static constexpr uint8_t FEM2_VALID_FLAG = 4;
    static constexpr uint8_t CHILDREN_EXCLUDED_FLAG = 128;

    using KeepTest = std::function<bool(const RegularTreeNode*)>;

    explicit FEMTree(int blockSize);
    ~FEMTree();
    FEMTree(const FEMTree&) = delete;
    FEMTree& operator=(const FEMTree&) = delete;

    // Every node creation passes this: the node takes the next index of nodeCount.
    const NodeInitializer& nodeInitializer() const { return initializer_; }

    // Active: has a parent whose children are not excluded.
    static bool IsActiveNode(const RegularTreeNode* node) {
        return node && node->parent && node->parent->nodeData.signedFlags() >= 0;
    }

    // Active and carrying the given flag (FEM1: solution function, FEM2: normal-field
    // function, SPACE: cell inside the unit cube).
    static bool IsActiveWithFlag(const RegularTreeNode* node, uint8_t flag) {
        return node && IsActiveNode(node) && (node->nodeData.flags & flag);
    }

    void renumberNodes();
    void _localDepthAndOffset(const RegularTreeNode* node, int& depth, int (&offset)[3]) const;
    int _localDepth(const RegularTreeNode* node) const { return node->depth - depthOffset; }
    void _startAndWidth(const RegularTreeNode* node, Point3f& start, float& width) const;

    // Leaf containing p (null outside [0, 1]^3); children followed whether active or not.
    const RegularTreeNode* leaf(const Point3f& p) const;
    // As above, creating children down to local depth maxDepth.
    RegularTreeNode* leaf(const Point3f& p, int maxDepth);

    // Pads, completes to fullDepth, trims subtrees that fail keepTest, grades, sorts and
    // renumbers; the two fields (either may be null) follow the renumbering.
    void finalizeForMultigrid(int fullDepth, const KeepTest& keepTest, NormalField* normalField,
                              DensityEstimator* density);

    // Local depth >= 0 and the cell inside the unit cube.
    bool _isSpaceValid(const RegularTreeNode* node) const;
    void _setSpaceValidityFlags();
    // The nodes of local depth d with children not excluded, in pre-order (for grading).
    std::vector<RegularTreeNode*> gradedNodes(int d);
    void _setFEM1ValidityFlags();  // signature 5 on every axis
    void _setFEM2ValidityFlags();  // signature 7 on every axis
    bool isValidFEMNode(const RegularTreeNode* node) const;  // signature 5 on every axis
    int getFullDepth() const;

    int _sNodesBegin(int d, int s) const;
    int _sNodesEnd(int d, int s) const;
    int _sNodesBegin(int d) const;
    int _sNodesEnd(int d) const;

    // One zero per listed node.
    DenseNodeData<float> initDenseNodeData() const;

    void _setFullDepth(int fullDepth);
    void _clipTree(const KeepTest& keepTest, int fullDepth);

    // Density estimator and normal field (density.cpp).
    std::unique_ptr<DensityEstimator> setDensityEstimator(const std::vector<Sample>& samples, int splatDepth,
                                                          float samplesPerNode, int coDimension);
    NormalField setNormalField(const std::vector<Sample>& samples, const std::vector<MultiPointStreamData>& sampleData,
                               const DensityEstimator* density, float& pointWeightSum,
                               const std::function<float(float)>& biasFunction = [](float) { return 0.f; });
    void _addWeightContribution(DensityEstimator& density, RegularTreeNode* node, const Point3f& p,
                                PointSupportKey2& densityKey, float weight);
    float _getSamplesPerNode(const DensityEstimator& density, const RegularTreeNode* node, const Point3f& p,
                             ConstPointSupportKey2& densityKey) const;
    void _getSampleDepthAndWeight(const DensityEstimator& density, const RegularTreeNode* node, const Point3f& p,
                                  ConstPointSupportKey2& densityKey, float& depth, float& weight) const;
    void _getSampleDepthAndWeight(const DensityEstimator& density, const Point3f& p,
                                  ConstPointSupportKey2& densityKey, float& depth, float& weight) const;
    void _splatPointData(RegularTreeNode* node, const Point3f& p, const Point3f& v, NormalField& field,
                         PointSupportKey2& dataKey);
    float _splatPointData(const DensityEstimator& density, const Point3f& p, const Point3f& v, NormalField& field,
                          ConstPointSupportKey2& densityKey, PointSupportKey2& dataKey, int minDepth, int maxDepth,
                          int dim, float depthBias);
    // Signature-5 support weights: set up but never requested by this system (all zero).
    DenseNodeData<float> supportWeights();

    // Divergence constraints (divergence.cpp): adds, for every solution function up to
    // maxDepth, the integral of its gradient against the normal field.
    void _addFEMConstraints(BaseFEMIntegrator::Constraint<1, 2, 3>& F, const NormalField& coefficients,
                            float* constraints, int maxDepth) const;

    // Interpolation points (interpolation.cpp).
    SparseNodeData<DualPointInfo> _densifyInterpolationInfoAndSetDualConstraints(const std::vector<Sample>& samples,
                                                                                 ConstraintDual constraintDual,
                                                                                 int adaptiveExponent) const;
    bool _setInterpolationInfoFromChildren(RegularTreeNode* node, SparseNodeData<DualPointInfo>& data) const;
    void addInterpolationConstraints(DenseNodeData<float>& constraints, int maxDepth,
                                     const InterpolationInfo& info) const;
    // Adds the points of the 2 x 2 x 2 cells at the low corner of the node's window to the
    // row's entries (valid: which window nodes carry a solution function); with `screened`,
    // also adds the points' screened values tested against the node's function.
    void _addPointValues(float pointValues[27], float* screened, const ConstNeighbors<3>& neighbors,
                         const bool valid[27], const PointEvaluator& bsData, const InterpolationInfo& info, int depth,
                         const int* offset) const;
    float _coarserFunctionValues(const Point3f& p, ConstPointSupportKey1& key, const RegularTreeNode* node,
                                 const PointEvaluator& bsData, const float* coefficients) const;
    void _setPointValuesFromProlongedSolution(int depth, const PointEvaluator& bsData, const float* prolongedSolution,
                                              InterpolationInfo* info) const;

    // System rows and transfer between depths (system_matrix.cpp). A row holds one entry per
    // window node with a solution function (_getMatrixRowSize, also given in rowSize), the
    // node's own first; entries a boundary row leaves unwritten must be zero.
    int _getMatrixRowSize(const ConstNeighbors<3>& neighbors) const;
    // The coarser functions' part of the node's constraint (the screening points' part
    // comes with the row's point values).
    float _getConstraintFromProlongedSolution(const BaseFEMIntegrator::System<1>& F,
                                              const ConstNeighbors<3>& pNeighbors, const RegularTreeNode* node,
                                              const float* prolongedSolution, const SystemCCStencil& pcStencil) const;
    float _setMatrixRowAndGetConstraintFromProlongation(const BaseFEMIntegrator::System<1>& F,
                                                        const ConstNeighbors<3>& pNeighbors,
                                                        const ConstNeighbors<3>& neighbors, SparseMatrix<float, int>::Entry* row,
                                                        int offset, const SystemPCStencils* pcStencils,
                                                        const SystemCCStencil& ccStencil, const PointEvaluator& bsData,
                                                        const float* prolongedSolution,
                                                        const InterpolationInfo* info,
                                                        int* rowSize = nullptr) const;
    // One row per node of the depth (empty for invalid nodes); columns relative to the
    // depth's first node. Throws for a depth outside [0, treeMaxDepth].
    SparseMatrix<float, int> systemMatrix(BaseFEMIntegrator::System<1>& F, int depth, const InterpolationInfo* info) const;
    int _getSliceMatrixAndProlongationConstraints(const BaseFEMIntegrator::System<1>& F, SparseMatrix<float, int>& matrix,
                                                  float* diagonalR, const PointEvaluator& bsData, int depth, int nBegin,
                                                  int nEnd, const float* prolongedSolution, float* constraints,
                                                  const SystemCCStencil& ccStencil, const SystemPCStencils& pcStencils,
                                                  const InterpolationInfo* info) const;
    // Adds the restriction of the depth-highDepth values to depth highDepth - 1.
    void _downSample(BaseFEMIntegrator::RestrictionProlongation<1>& RP, int highDepth, float* v) const;
    // Adds the prolongation of the depth highDepth - 1 values to depth highDepth.
    template <typename Value>
    void _upSample(BaseFEMIntegrator::RestrictionProlongation<1>& RP, int highDepth, Value* v) const;

    // Solver (solver.cpp).
    struct SolverInfo {
        int cgDepth = 0;
        bool cascadic = true;
        int iters = 8;
        int vCycles = 1;
        double cgAccuracy = 0.001;
        int baseDepth = 0;
        int baseVCycles = 1;
        bool verbose = false;
        bool showResidual = false;
    };
    void _setMultiColorIndices(int start, int end, std::vector<std::vector<int>>& indices) const;
    int _solveSlicedSystemGS(const BaseFEMIntegrator::System<1>& F, const PointEvaluator& bsData, int depth,
                             float* solution, const float* prolongedSolution, const float* constraints, int iters,
                             bool coarseToFine, const InterpolationInfo* info) const;
    int _solveRegularMG(BaseFEMIntegrator::System<1>& F, int depth, float* solution, const float* constraints,
                        int vCycles, double cgAccuracy, const InterpolationInfo* info) const;
    // The cascadic solve from the base depth to maxSolveDepth; returns the coefficients.
    DenseNodeData<float> solveSystem(FEMIntegrator::System<5, 1>& F, const DenseNodeData<float>& constraints,
                                     int maxSolveDepth, const SolverInfo& solverInfo, InterpolationInfo* info) const;
    // Every depth below the finest with all coarser depths prolonged onto it.
    DenseNodeData<float> coarseCoefficients(const DenseNodeData<float>& coefficients) const;

    // Value of the solution at p (evaluation.cpp); the key holds the node's neighbours.
    Point<float, 1> _getValues(ConstPointSupportKey1& key, const RegularTreeNode* node, Point3f p,
                               const float* solution, const float* coarseSolution, const PointEvaluator& evaluator,
                               int maxDepth) const;

    // Memory counters in megabytes; nothing measures memory, so they stay 0.
    static double _MaxMemoryUsage;
    static double _LocalMemoryUsage;
    static void RaiseMemoryUsage();

    std::unique_ptr<Allocator> nodeAllocator;
    std::atomic<int> nodeCount{0};
    RegularTreeNode* topNode = nullptr;
    RegularTreeNode* spaceRoot = nullptr;
    SortedTreeNodes sortedNodes;
    int treeMaxDepth = 0;
    int depthOffset = 0;
    int fem1Signatures[3] = {-1, -1, -1};
    int fem2Signatures[3] = {-1, -1, -1};

private:
    // Node of p at the kernel depth (or the deepest active node above it), with its cell.
    const RegularTreeNode* _densityNode(const DensityEstimator& density, const Point3f& p, Point3f& center,
                                        float& width) const;

    NodeInitializer initializer_;
    std::vector<RegularTreeNode*> extraBroods_;  // top broods made without an allocator
};

inline bool IsValidSolutionNode(const RegularTreeNode* n) {
    return FEMTree::IsActiveWithFlag(n, FEMTree::FEM1_VALID_FLAG);
}
inline bool IsValidFieldNode(const RegularTreeNode* n) { return FEMTree::IsActiveWithFlag(n, FEMTree::FEM2_VALID_FLAG); }
inline bool IsSpaceValidActiveNode(const RegularTreeNode* n) {
    return FEMTree::IsActiveWithFlag(n, FEMTree::SPACE_VALID_FLAG);
}

// ScaleValue of the density splat: 1 / (sum of squared degree-2 values at 0.5).
double DensityScaleValue();

// True when the node or a descendant has a normal entry with a non-zero component.
class HasNormalDataFunctor {
public:
    explicit HasNormalDataFunctor(const NormalField& field) : field_(field) {}
    bool operator()(const RegularTreeNode* node) const;

private:
    const NormalField& field_;
};

}  // namespace poisson

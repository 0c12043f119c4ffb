// Density estimator and normal field: splatting the samples into degree-2 B-spline
// coefficients on the tree, at density-adaptive depths for the normals.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "poisson/bspline.h"
#include "poisson/fem_tree.h"

namespace poisson {

// Computes once, on first call and safely across threads, the reciprocal of the sum of squares of
// the three degree-2 component values at the middle of a cell; each density splat in
// _addWeightContribution is multiplied by this factor.
double DensityScaleValue() {
    static std::once_flag once;
    static double value = 0;
    std::call_once(once, [] {
        double b[3];
        Polynomial<2>::BSplineComponentValues(0.5, b);
        value = 1.0 / (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    });
    return value;
}

namespace {

// Degree-2 weights of p along each axis for the three same-depth neighbours of the node.
void axisWeights(const FEMTree& tree, const RegularTreeNode* node, const Point3f& p, double weights[3][3]) {
    Point3f start;
    float width;
    tree._startAndWidth(node, start, width);
    // Each coordinate is expressed in node widths from the node's start, so a point inside the
    // node maps to [0, 1]; weights[a] then holds the three same-depth neighbours' shares along
    // axis a.
    for (int a = 0; a < 3; a++) Polynomial<2>::BSplineComponentValues((p[a] - start[a]) / width, weights[a]);
}

// Where a sample splats: its depth clamped to [minDepth, maxDepth], the node depth `top`
// (the depth rounded up) and the share `dx` of the value that node takes; its parent
// takes the rest.
void splatLevel(float depth, int minDepth, int maxDepth, int& top, double& dx) {
    if (depth < minDepth) depth = static_cast<float>(minDepth);
    if (depth > maxDepth) depth = static_cast<float>(maxDepth);
    // Worked case with minDepth 2 and maxDepth 6: depth 3.3 gives top 4 and dx 1 - (4 - 3.3) =
    // 0.3, so the depth-4 node takes 30% and its parent 70%; an integer depth such as 3.0 gives
    // top 3 and dx 1, with nothing for the parent.
    top = static_cast<int>(std::ceil(depth));
    dx = 1.0 - (top - static_cast<double>(depth));
    // At either clamp bound the whole value stays on one node, so no share is sent to a parent
    // above minDepth or to a node below maxDepth.
    if (top <= minDepth) {
        top = minDepth;
        dx = 1;
    } else if (top > maxDepth) {
        top = maxDepth;
        dx = 1;
    }
}

}  // namespace

std::unique_ptr<DensityEstimator> FEMTree::setDensityEstimator(const std::vector<Sample>& samples, int splatDepth,
                                                               float samplesPerNode, int coDimension) {
    // splatDepth is clamped to [0, tree max depth] before sizing the estimator and the key.
    splatDepth = std::max(0, std::min(splatDepth, spaceRoot->maxDepth()));
    auto density = std::make_unique<DensityEstimator>(splatDepth, coDimension);
    PointSupportKey2 key;
    key.set(splatDepth + depthOffset);

    // Maps a node index to the sample stored in that node, with -1 for none; only samples with
    // positive weight are entered.
    std::vector<int> sampleMap(nodeCount.load(), -1);
    const int sampleCount = static_cast<int>(samples.size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < sampleCount; i++)
        if (samples[i].sample.weight > 0) sampleMap[samples[i].node->nodeData.index] = i;

    using Weighted = ProjectiveData<Point3f, float>;
    // Post-order walk returning the summed sample data below a node. A node at or above splatDepth
    // gets one contribution per non-empty child, each placed at that child's mean position with
    // weight divided by samplesPerNode. A leaf holding a sample contributes that sample once.
    std::function<Weighted(RegularTreeNode*)> visit = [&](RegularTreeNode* node) -> Weighted {
        Weighted result;
        int d = _localDepth(node);
        if (node->children) {
            for (int c = 0; c < 8; c++) {
                Weighted s = visit(node->children + c);
                if (d <= splatDepth && s.weight > 0)
                    _addWeightContribution(*density, node, s.weightedSum / s.weight, key, s.weight / samplesPerNode);
                result += s;
            }
        } else {
            int index = node->nodeData.index;
            // The bounds check covers leaves whose index is -1 or was assigned after sampleMap was
            // sized.
            if (index >= 0 && index < static_cast<int>(sampleMap.size()) && sampleMap[index] != -1) {
                result = samples[sampleMap[index]].sample;
                if (d <= splatDepth && result.weight > 0)
                    _addWeightContribution(*density, node, result.weightedSum / result.weight, key,
                                           result.weight / samplesPerNode);
            }
        }
        return result;
    };
    visit(spaceRoot);
    return density;
}

void FEMTree::_addWeightContribution(DensityEstimator& density, RegularTreeNode* node, const Point3f& p,
                                     PointSupportKey2& densityKey, float weight) {
    // The neighbour window is filled with nodes created as needed. reserveIndices then runs with
    // the updated node count, so density can be indexed by any newly created neighbour.
    auto& window = densityKey.getNeighbors<true>(node, nodeAllocator.get(), initializer_);
    density.reserveIndices(nodeCount.load());
    double w[3][3];
    axisWeights(*this, node, p, w);
    float scaled = static_cast<float>(DensityScaleValue()) * weight;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) {
                RegularTreeNode* n = window(i, j, k);
                // Each neighbour receives the scaled weight times the product of its three axis
                // weights; null window entries are skipped.
                if (n) AddAtomic(density[n], static_cast<float>(scaled * w[0][i] * w[1][j] * w[2][k]));
            }
}

// Evaluates the density at p as the tensor-product weighted sum of the 27 neighbours' estimates; a
// missing neighbour or a missing estimate counts as zero.
float FEMTree::_getSamplesPerNode(const DensityEstimator& density, const RegularTreeNode* node, const Point3f& p,
                                  ConstPointSupportKey2& densityKey) const {
    auto& window = densityKey.getNeighbors(node);
    double w[3][3];
    axisWeights(*this, node, p, w);
    float sum = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) {
                const RegularTreeNode* n = window(i, j, k);
                if (!n) continue;
                const float* e = density(n);
                if (e) sum += static_cast<float>(w[2][k] * (w[1][j] * w[0][i]) * *e);
            }
    return sum;
}

void FEMTree::_getSampleDepthAndWeight(const DensityEstimator& density, const RegularTreeNode* node, const Point3f& p,
                                       ConstPointSupportKey2& densityKey, float& depth, float& weight) const {
    const RegularTreeNode* t = node;
    while (_localDepth(t) > density.kernelDepth) t = t->parent;
    float n = _getSamplesPerNode(density, t, p, densityKey);
    if (n >= 1) {
        // Each finer depth quarters the samples per node, so depth = depth(t) + log4(n); for
        // example, 16 samples per node at depth 5 gives depth 7.
        depth = static_cast<float>(_localDepth(t) + std::log(n) / std::log(4.0));
    } else if (t == spaceRoot) {
        // note: no coarser estimate exists; the sample stays at the space root's depth.
        depth = static_cast<float>(_localDepth(t));
    } else {
        // Walk up while the estimate is below one sample per node, never above the space root.
        float oldN = n, newN = n;
        while (newN < 1 && t != spaceRoot) {
            t = t->parent;
            oldN = newN;
            newN = _getSamplesPerNode(density, t, p, densityKey);
        }
        // Interpolates on a log scale between t and the finer node where the estimate crossed one.
        // For example, oldN 0.5 one depth finer and newN 2 at depth 4 give 4 + log 2 / log 4 =
        // 4.5.
        depth = static_cast<float>(_localDepth(t) + std::log(newN) / std::log(newN / oldN));
    }
    // The weight is 4^-depth, so depth 4.5 gives 1/512.
    weight = static_cast<float>(std::pow(4.0, -static_cast<double>(depth)));
}

const RegularTreeNode* FEMTree::_densityNode(const DensityEstimator& density, const Point3f& p, Point3f& center,
                                             float& width) const {
    const RegularTreeNode* node = spaceRoot;
    center = Point3f({0.5f, 0.5f, 0.5f});
    width = 1.f;
    // The descent from the space root toward p stops at kernelDepth, at a leaf, or at inactive
    // children. center and width begin as the unit cube and are handed to ChildTowards at each
    // step.
    while (_localDepth(node) < density.kernelDepth && node->children && IsActiveNode(node->children))
        node = node->children + ChildTowards(p, center, width);
    return node;
}

void FEMTree::_getSampleDepthAndWeight(const DensityEstimator& density, const Point3f& p,
                                       ConstPointSupportKey2& densityKey, float& depth, float& weight) const {
    Point3f center;
    float width;
    const RegularTreeNode* node = _densityNode(density, p, center, width);
    _getSampleDepthAndWeight(density, node, p, densityKey, depth, weight);
}

void FEMTree::_splatPointData(RegularTreeNode* node, const Point3f& p, const Point3f& v, NormalField& field,
                              PointSupportKey2& dataKey) {
    // The neighbours are created as needed; null and inactive entries are still skipped below, so
    // inactive nodes never receive field.
    auto& window = dataKey.getNeighbors<true>(node, nodeAllocator.get(), initializer_);
    double w[3][3];
    axisWeights(*this, node, p, w);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) {
                RegularTreeNode* n = window(i, j, k);
                if (!n || !IsActiveNode(n)) continue;
                float a = static_cast<float>(w[2][k] * (w[0][i] * w[1][j]));
                field[n] += v * a;
            }
}

float FEMTree::_splatPointData(const DensityEstimator& density, const Point3f& p, const Point3f& v, NormalField& field,
                               ConstPointSupportKey2& densityKey, PointSupportKey2& dataKey, int minDepth,
                               int maxDepth, int dim, float depthBias) {
    Point3f center;
    float width;
    RegularTreeNode* node = const_cast<RegularTreeNode*>(_densityNode(density, p, center, width));
    float depth, weight;
    _getSampleDepthAndWeight(density, node, p, densityKey, depth, weight);
    int top;
    double dx;
    splatLevel(depth + depthBias, minDepth, maxDepth, top, dx);
    // Climbing only keeps width in step, not center. That is enough, because once this loop has
    // run the node is already at top and the descent below does not run.
    while (_localDepth(node) > top) {
        node = node->parent;
        width *= 2;
    }
    while (_localDepth(node) < top) {
        // Missing children are created so the splat reaches depth top even where the tree was not
        // refined.
        if (!node->children) node->initChildren(nodeAllocator.get(), initializer_);
        node = node->children + ChildTowards(p, center, width);
    }
    float cellWidth = static_cast<float>(1.0 / (1 << _localDepth(node)));
    // The value is divided by the cell width to the power dim. At depth 3 with dim 3 that is
    // (1/8)^3, so v is multiplied by 512 times weight and dx.
    Point3f value = v * weight / static_cast<float>(std::pow(cellWidth, dim)) * static_cast<float>(dx);
    _splatPointData(node, p, value, field, dataKey);
    // The parent takes the remaining share 1 - dx, scaled by its own cell width; this is skipped
    // when dx is within 1e-6 of 1.
    if (std::fabs(1.0 - dx) > 1e-6) {
        dx = 1.0 - dx;
        RegularTreeNode* parent = node->parent;
        float parentWidth = static_cast<float>(1.0 / (1 << _localDepth(parent)));
        Point3f parentValue = v * weight / static_cast<float>(std::pow(parentWidth, dim)) * static_cast<float>(dx);
        _splatPointData(parent, p, parentValue, field, dataKey);
    }
    return weight;
}

NormalField FEMTree::setNormalField(const std::vector<Sample>& samples,
                                    const std::vector<MultiPointStreamData>& sampleData,
                                    const DensityEstimator* density, float& pointWeightSum,
                                    const std::function<float(float)>& biasFunction) {
    const int maxDepth = spaceRoot->maxDepth();
    const int threads = omp_get_max_threads();
    std::vector<ConstPointSupportKey2> densityKeys(threads);
    std::vector<PointSupportKey2> dataKeys(threads);
    // Each thread has its own keys, so the parallel pass can walk neighbours without sharing key
    // state.
    for (auto& k : densityKeys) k.set(maxDepth + depthOffset);
    for (auto& k : dataKeys) k.set(maxDepth + depthOffset);

    // Where each sample goes, found on all threads: the density estimate and the depth it
    // gives read the tree and the estimator only, and the nodes on a sample's way down
    // exist (the tree reaches every sample's finest cell), so splatting the samples before
    // it would not change them. The splats, which add nodes and sum into the field, then
    // run in sample order. A sample whose way down is missing a node (no tree built from
    // these samples) is placed by the splat itself.
    struct Placement {
        // kSkip samples count nowhere. kOutside samples count in the weight sum but are not
        // splatted. kPlaced samples have precomputed splat values. kDeferred samples are splatted
        // by the ordered pass.
        enum : uint8_t { kSkip, kOutside, kPlaced, kDeferred } kind = kSkip;
        Point3f p, n;
        float bias = 0, weight = 0;
        RegularTreeNode* node = nullptr;
        Point3f value, parentValue;
        bool toParent = false;
    };
    const int count = static_cast<int>(samples.size());
    std::vector<Placement> placements(count);
    std::exception_ptr error;
#pragma omp parallel for schedule(dynamic, 256)
    for (int i = 0; i < count; i++) {
        try {
            Placement& out = placements[i];
            const float w = samples[i].sample.weight;
            // The negated test also skips a NaN weight.
            if (!(w > 0)) continue;
            Point3f p = samples[i].sample.weightedSum / w;
            Point3f n = sampleData[i].normal();
            const float l = std::sqrt(((0.f + n[0] * n[0]) + n[1] * n[1]) + n[2] * n[2]);
            if (l == 0) continue;
            const float confidence = l / w;
            // Confidence is the normal's length per unit weight, and the normal is rescaled to
            // length w. For example, length 2 and weight 4 give confidence 0.5 and a normal of
            // length 4.
            n *= w / l;
            out.p = p;
            out.n = n;
            out.bias = biasFunction(confidence);
            if (p[0] < 0 || p[0] > 1 || p[1] < 0 || p[1] > 1 || p[2] < 0 || p[2] > 1) {
                out.kind = Placement::kOutside;
                continue;
            }
            out.kind = Placement::kDeferred;
            // Without an estimator the ordered pass splats the sample into its maxDepth leaf.
            if (!density) continue;
            Point3f center;
            float width;
            RegularTreeNode* node = const_cast<RegularTreeNode*>(_densityNode(*density, p, center, width));
            float depth, weight;
            _getSampleDepthAndWeight(*density, node, p, densityKeys[omp_get_thread_num()], depth, weight);
            int top;
            double dx;
            // The depth range here is [0, tree max depth], the same range the deferred splat uses.
            splatLevel(depth + out.bias, 0, maxDepth, top, dx);
            while (_localDepth(node) > top) {
                node = node->parent;
                width *= 2;
            }
            bool missing = false;
            while (_localDepth(node) < top) {
                // This pass never creates children; a missing child leaves the sample deferred for
                // the ordered pass, which creates them.
                if (!node->children) {
                    missing = true;
                    break;
                }
                node = node->children + ChildTowards(p, center, width);
            }
            if (missing) continue;
            float cellWidth = static_cast<float>(1.0 / (1 << _localDepth(node)));
            // These are the same values _splatPointData would compute with dim 3, stored so the
            // ordered pass only adds them.
            out.value = n * weight / static_cast<float>(std::pow(cellWidth, 3)) * static_cast<float>(dx);
            if (std::fabs(1.0 - dx) > 1e-6) {
                dx = 1.0 - dx;
                float parentWidth = static_cast<float>(1.0 / (1 << _localDepth(node->parent)));
                out.parentValue = n * weight / static_cast<float>(std::pow(parentWidth, 3)) * static_cast<float>(dx);
                out.toParent = true;
            }
            out.node = node;
            out.weight = weight;
            out.kind = Placement::kPlaced;
        } catch (...) {
#pragma omp critical(poisson_normal_field_error)
            // Only the first exception is kept; it is rethrown once the loop has finished.
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);

    pointWeightSum = 0;
    NormalField field;
    float weightSum = 0, splatSum = 0;
    // Outside a parallel region omp_get_thread_num() returns 0, so the ordered pass uses thread
    // 0's keys.
    const int thread = omp_get_thread_num();
    for (int i = 0; i < count; i++) {
        const Placement& at = placements[i];
        if (at.kind == Placement::kSkip) continue;
        const float w = samples[i].sample.weight;
        weightSum += w;
        if (at.kind == Placement::kOutside) {
            std::fprintf(stderr, "[WARNING] FEMTree:setNormalField: Point sample is out of bounds: %g %g %g\n",
                         at.p[0], at.p[1], at.p[2]);
            continue;
        }
        if (at.kind == Placement::kPlaced) {
            _splatPointData(at.node, at.p, at.value, field, dataKeys[thread]);
            if (at.toParent) _splatPointData(at.node->parent, at.p, at.parentValue, field, dataKeys[thread]);
            // splatSum accumulates the density weight times the sample weight. The result is the
            // weighted mean density weight: two samples of weight 1 with density weights 1/64 and
            // 1/256 give 5/512.
            splatSum += at.weight * w;
        } else if (density) {
            splatSum += _splatPointData(*density, at.p, at.n, field, densityKeys[thread], dataKeys[thread], 0,
                                        maxDepth, 3, at.bias) *
                        w;
        } else {
            // With no estimator the sample gets full weight at maxDepth, scaled by 1/width^3 of a
            // maxDepth cell.
            float width = static_cast<float>(1.0 / (1 << maxDepth));
            _splatPointData(leaf(at.p, maxDepth), at.p, at.n / static_cast<float>(std::pow(width, 3)), field,
                            dataKeys[thread]);
            splatSum += w;
        }
    }
    pointWeightSum = splatSum / weightSum;
    return field;
}

DenseNodeData<float> FEMTree::supportWeights() {
    // The validity flags are set before the dense data is created.
    _setFEM1ValidityFlags();
    return initDenseNodeData();
}

bool HasNormalDataFunctor::operator()(const RegularTreeNode* node) const {
    const Point3f* n = field_(node);
    // note: a NaN component compares unequal to 0 and counts as data.
    if (n && ((*n)[0] != 0 || (*n)[1] != 0 || (*n)[2] != 0)) return true;
    // Checks descendants depth-first and stops at the first child subtree that holds a non-zero
    // normal.
    if (node->children)
        for (int c = 0; c < 8; c++)
            if ((*this)(node->children + c)) return true;
    return false;
}

}  // namespace poisson

// Right-hand side of the Poisson system: the divergence of the splatted normal field
// tested against every solution function, gathered across all depths.
#include <omp.h>

#include <algorithm>
#include <vector>

#include "poisson/fem_integrator.h"
#include "poisson/fem_tree.h"

namespace poisson {

namespace {


// Single-precision dot of an integral with a coefficient.
float dot(const Point3d& s, const Point3f& v) {
    return ((0.f + static_cast<float>(s[0]) * v[0]) + static_cast<float>(s[1]) * v[1]) + static_cast<float>(s[2]) * v[2];
}

// Solution (degree-1) parents of a degree-2 child in a parent window of radii (1, 2).
const WindowLoopData<4>& cfemLoopData() {
    static const WindowLoopData<4> data([](int c, int* start, int* end) {
        for (int k = 0; k < 3; k++) {
            const int bit = (c >> k) & 1;
            start[k] = bit ? 1 : 0;
            end[k] = bit ? 4 : 3;
        }
    });
    return data;
}

// Field (degree-2) parents of a degree-1 child in a parent window of radii (2, 1).
const WindowLoopData<4>& femcLoopData() {
    static const WindowLoopData<4> data([](int c, int* start, int* end) {
        for (int k = 0; k < 3; k++) {
            start[k] = ((c >> k) & 1) ? 1 : 0;
            end[k] = 4;
        }
    });
    return data;
}

// Parent offsets inside (lo, 2^d - lo) on every axis.
bool parentInside(int pd, const int* po, int lo) {
    if (pd < 0) return false;
    for (int k = 0; k < 3; k++)
        if (!(po[k] > lo && po[k] < (1 << pd) - lo)) return false;
    return true;
}

// The windows of offsets -2 .. +1 around the nodes of one depth, asked for in list order:
// siblings come in runs in the list (the x and y children of one parent within a slice),
// so the window around all eight children of the last parent is derived once and each
// child reads the part of it that starts at its child bits.
class SiblingWindows {
public:
    void set(ConstPointSupportKey2& key, const RegularTreeNode* node) {
        if (!detail::hasWindowParent(node)) {
            key.getNeighbors<2, 1>(node, single_);
            base_ = single_.neighbors;
            xStride_ = 16;
            yStride_ = 4;
            return;
        }
        if (node->parent != parent_) {
            detail::deriveWindow(key.getNeighbors(node->parent), 1, 0, 2, family_, false, nullptr, nullptr);
            parent_ = node->parent;
        }
        const int c = node->childIndex();
        base_ = family_.neighbors + (c & 1) * 25 + ((c >> 1) & 1) * 5 + ((c >> 2) & 1);
        xStride_ = 25;
        yStride_ = 5;
    }
    // Entry (x, y, z), each 0 .. 3, of the last node's window.
    const RegularTreeNode* operator()(int x, int y, int z) const { return base_[x * xStride_ + y * yStride_ + z]; }

private:
    ConstNeighbors<5> family_;
    ConstNeighbors<4> single_;
    const RegularTreeNode* parent_ = nullptr;
    const RegularTreeNode* const* base_ = nullptr;
    int xStride_ = 16, yStride_ = 4;
};

}  // namespace

void FEMTree::_addFEMConstraints(BaseFEMIntegrator::Constraint<1, 2, 3>& F, const NormalField& coefficients,
                                 float* constraints, int maxDepth) const {
    FEMTree* self = const_cast<FEMTree*>(this);
    self->_setFEM1ValidityFlags();
    self->_setFEM2ValidityFlags();
    maxDepth = std::min(maxDepth, treeMaxDepth);
    using CC = BaseFEMIntegrator::Constraint<1, 2, 3>::CCStencil;
    using PC = BaseFEMIntegrator::Constraint<1, 2, 3>::PCStencils;
    const int threads = omp_get_max_threads();
    const int parentLength = maxDepth > 0 ? _sNodesEnd(maxDepth - 1) : 0;
    std::vector<float> parentConstraintSums(parentLength, 0.f);
    // One depth's scatter, added to the sums and cleared after each depth.
    std::vector<float> parentAdd(parentLength, 0.f);
    bool coarseFieldPresent = false;
    const auto& cfem = cfemLoopData();
    const auto& femc = femcLoopData();

    // Same depth and finer-to-coarser, from the finest depth up.
    for (int d = maxDepth; d >= 0; d--) {
        CC ccStencil;
        PC pcStencils;
        F.init(d);
        F.setStencil<false>(ccStencil);
        F.setStencils<true>(pcStencils);
        std::vector<ConstPointSupportKey2> keys(threads);
        for (auto& k : keys) k.set(d + depthOffset);
        const int begin = _sNodesBegin(d), end = _sNodesEnd(d);
        // The field of the depth's nodes by list position, read by the windows below instead
        // of the sparse field (inactive nodes, the only unlisted ones, have index -1).
        const int count = end - begin;
        std::vector<Point3f> depthField(static_cast<size_t>(count));
        std::vector<unsigned char> hasField(static_cast<size_t>(count), 0);
#pragma omp parallel
        {
#pragma omp for schedule(static)
            for (int i = begin; i < end; i++) {
                const RegularTreeNode* n = sortedNodes.nodeList[i];
                const Point3f* v = IsValidFieldNode(n) ? coefficients(n) : nullptr;
                if (!v) continue;
                depthField[i - begin] = *v;
                hasField[i - begin] = 1;
                if (d < maxDepth) {
#pragma omp atomic write
                    coarseFieldPresent = true;
                }
            }
            SiblingWindows window;
#pragma omp for schedule(static)
            for (int i = begin; i < end; i++) {
                if (d < maxDepth) constraints[i] += parentConstraintSums[i];
                const RegularTreeNode* n = sortedNodes.nodeList[i];
                if (!IsActiveNode(n)) continue;
                if (IsValidSolutionNode(n)) {
                    float constraint = constraints[i];
                    // Only nodes that carry a solution function need their window.
                    window.set(keys[omp_get_thread_num()], n);
                    int ld, o[3];
                    _localDepthAndOffset(n, ld, o);
                    const bool interior = ld >= 0 && BaseFEMIntegrator::_IsInteriorlyOverlapped<1, 2>(ld, o);
                    for (int x = 0, j = 0; x < 4; x++)
                        for (int y = 0; y < 4; y++)
                            for (int z = 0; z < 4; z++, j++) {
                                const RegularTreeNode* m = window(x, y, z);
                                if (!m) continue;
                                const unsigned k = static_cast<unsigned>(m->nodeData.index - begin);
                                if (k >= static_cast<unsigned>(count) || !hasField[k]) continue;
                                const Point3f& v = depthField[k];
                                if (interior) {
                                    constraint += dot(ccStencil[j], v);
                                } else {
                                    int md, mo[3];
                                    _localDepthAndOffset(m, md, mo);
                                    constraint += dot(F.ccIntegrate(o, mo), v);
                                }
                            }
                    constraints[i] = constraint;
                }
            }
        }
        // Scatter to the parent depth. note: a child reaches the 4 x 4 x 4 parent-depth
        // nodes around its parent (offsets -1 to 2), so children whose parents' offsets
        // agree modulo 4 but differ never reach the same node. One class of parents after
        // the other, each class shared among the threads and each parent's children in child
        // order on one thread: every sum gets its terms in one order whatever the thread
        // count. The parents are the listed nodes one depth up (an active node's parent is
        // active once the tree is graded), taken in sorted order.
        if (d > 0) {
            const int parentBegin = _sNodesBegin(d - 1), parentEnd = _sNodesEnd(d - 1);
            const int parentCount = parentEnd - parentBegin;
            // Each parent's class, or -1 when none of its children has field to scatter.
            std::vector<signed char> parentClass(parentCount, -1);
            const auto scattered = [&](const RegularTreeNode* n) {
                if (!IsActiveNode(n) || !IsValidFieldNode(n)) return false;
                const Point3f* v = coefficients(n);
                // note: a NaN component compares unequal to 0 and is scattered.
                return v && ((*v)[0] != 0 || (*v)[1] != 0 || (*v)[2] != 0);
            };
            std::vector<int> classStarts(65, 0), classParents;
#pragma omp parallel
            {
#pragma omp for schedule(static)
                for (int i = 0; i < parentCount; i++) {
                    const RegularTreeNode* p = sortedNodes.nodeList[parentBegin + i];
                    if (!p->children || p->nodeData.signedFlags() < 0) continue;
                    bool any = false;
                    for (int c = 0; c < 8 && !any; c++) any = scattered(p->children + c);
                    if (!any) continue;
                    int pd, po[3];
                    _localDepthAndOffset(p, pd, po);
                    parentClass[i] = static_cast<signed char>((po[0] & 3) | ((po[1] & 3) << 2) | ((po[2] & 3) << 4));
                }
#pragma omp single
                {
                    for (int i = 0; i < parentCount; i++)
                        if (parentClass[i] >= 0) classStarts[parentClass[i] + 1]++;
                    for (int k = 0; k < 64; k++) classStarts[k + 1] += classStarts[k];
                    classParents.resize(classStarts[64]);
                    std::vector<int> fill(classStarts.begin(), classStarts.end() - 1);
                    for (int i = 0; i < parentCount; i++)
                        if (parentClass[i] >= 0) classParents[fill[parentClass[i]]++] = parentBegin + i;
                }
                ConstNeighbors<4> pWindow;
                ConstPointSupportKey2& key = keys[omp_get_thread_num()];
                for (int k = 0; k < 64; k++) {
#pragma omp for schedule(static)
                    for (int g = classStarts[k]; g < classStarts[k + 1]; g++) {
                        const RegularTreeNode* parent = sortedNodes.nodeList[classParents[g]];
                        key.getNeighbors<1, 2>(parent, pWindow);
                        int pd = -1, po[3] = {0, 0, 0};
                        _localDepthAndOffset(parent, pd, po);
                        const bool parentInterior = parentInside(pd, po, 1) && po[0] < (1 << pd) - 2 &&
                                                    po[1] < (1 << pd) - 2 && po[2] < (1 << pd) - 2;
                        for (int c = 0; c < 8; c++) {
                            const RegularTreeNode* n = parent->children + c;
                            if (!scattered(n)) continue;
                            const Point3f& v = *coefficients(n);
                            int ld, o[3];
                            _localDepthAndOffset(n, ld, o);
                            for (unsigned q = 0; q < cfem.loopSize[c]; q++) {
                                const unsigned j = cfem.loopIndices[c][q];
                                const RegularTreeNode* m = pWindow.neighbors[j];
                                if (!m || m->nodeData.index < 0) continue;
                                if (parentInterior) {
                                    parentAdd[m->nodeData.index] += dot(pcStencils[c][j], v);
                                } else {
                                    int md, mo[3];
                                    _localDepthAndOffset(m, md, mo);
                                    parentAdd[m->nodeData.index] += dot(F.pcIntegrate(mo, o), v);
                                }
                            }
                        }
                    }
                }
#pragma omp for schedule(static)
                for (int j = 0; j < parentLength; j++) {
                    parentConstraintSums[j] += parentAdd[j];
                    parentAdd[j] = 0;
                }
            }
        }
        if (d > 0 && d < maxDepth) _downSample(F.tRestrictionProlongation(), d, parentConstraintSums.data());
        RaiseMemoryUsage();
    }
    parentConstraintSums = std::vector<float>();
    parentAdd = std::vector<float>();

    // Coarser-to-finer: the field of all coarser depths, carried down, against each depth.
    if (coarseFieldPresent) {
        using CP = BaseFEMIntegrator::Constraint<1, 2, 3>::CPStencils;
        std::vector<Point3f> coarseNormalField(parentLength);
        // Which coarser nodes carry a field function, by list position (inactive nodes, the
        // only unlisted ones, have index -1).
        std::vector<unsigned char> fieldNode(parentLength, 0);
        {
            const int begin = _sNodesBegin(0), end = parentLength;
#pragma omp parallel for schedule(static)
            for (int i = begin; i < end; i++) {
                const RegularTreeNode* n = sortedNodes.nodeList[i];
                if (!IsValidFieldNode(n)) continue;
                fieldNode[i] = 1;
                const Point3f* v = coefficients(n);
                if (v) coarseNormalField[i] += *v;
            }
        }
        for (int d = 1; d < maxDepth; d++) _upSample(F.tRestrictionProlongation(), d, coarseNormalField.data());
        for (int d = 1; d <= maxDepth; d++) {
            CP cpStencils;
            F.init(d);
            F.setStencils<false>(cpStencils);
            std::vector<ConstPointSupportKey2> keys(threads);
            for (auto& k : keys) k.set(d - 1 + depthOffset);
            const int begin = _sNodesBegin(d), end = _sNodesEnd(d);
#pragma omp parallel
            {
                // Siblings come in runs in the list: the parent's window is kept for the next.
                ConstNeighbors<4> pWindow;
                const RegularTreeNode* windowParent = nullptr;
#pragma omp for schedule(static)
                for (int i = begin; i < end; i++) {
                    const RegularTreeNode* n = sortedNodes.nodeList[i];
                    if (!IsValidSolutionNode(n)) continue;
                    if (n->parent != windowParent) {
                        keys[omp_get_thread_num()].getNeighbors<2, 1>(n->parent, pWindow);
                        windowParent = n->parent;
                    }
                    int ld, o[3], pd, po[3];
                    _localDepthAndOffset(n, ld, o);
                    _localDepthAndOffset(n->parent, pd, po);
                    const bool parentInterior = parentInside(pd, po, 2);
                    const int c = n->childIndex();
                    float sum = 0;
                    for (unsigned k = 0; k < femc.loopSize[c]; k++) {
                        const unsigned j = femc.loopIndices[c][k];
                        const RegularTreeNode* m = pWindow.neighbors[j];
                        if (!m || m->nodeData.index < 0 || m->nodeData.index >= parentLength ||
                            !fieldNode[m->nodeData.index])
                            continue;
                        const Point3f& v = coarseNormalField[m->nodeData.index];
                        if (parentInterior) {
                            sum += dot(cpStencils[c][j], v);
                        } else {
                            int md, mo[3];
                            _localDepthAndOffset(m, md, mo);
                            sum += dot(F.cpIntegrate(o, mo), v);
                        }
                    }
                    constraints[i] += sum;
                }
            }
        }
    }
    RaiseMemoryUsage();
}

}  // namespace poisson

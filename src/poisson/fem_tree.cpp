/*
 * Builds and maintains the finite-element octree: construction, point location, padding above the
 * unit cube, completion to a full depth, trimming, grading, and the sorted node list that later
 * stages index into. Several passes cut the tree into the nodes within four levels of a root and
 * the subtrees hanging at that cut. Threads then walk whole subtrees while the results still come
 * out in single-thread pre-order. finalizeForMultigrid ties the steps together: it pads, refines,
 * sets the exclusion flags, grades, then sorts and renumbers, and hands the old-to-new index map
 * to the two sparse fields. The validity-flag passes read sortedNodes.nodeList, so they rely on a
 * sorted list already being set.
 */
#include "poisson/fem_tree.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace poisson {

double FEMTree::_MaxMemoryUsage = 0;
double FEMTree::_LocalMemoryUsage = 0;

// Its only effect is to clamp the two counters at zero from below; nothing here raises them.
void FEMTree::RaiseMemoryUsage() {
    if (_MaxMemoryUsage < 0) _MaxMemoryUsage = 0;
    if (_LocalMemoryUsage < 0) _LocalMemoryUsage = 0;
}

// Each axis whose coordinate exceeds the centre sets its bit in the child index, and the centre
// then moves by a quarter of the old width. Example: centre (0.5, 0.5, 0.5), width 1 and p (0.7,
// 0.2, 0.5) give child 1, width 0.5 and centre (0.75, 0.25, 0.25).
int ChildTowards(const Point3f& p, Point3f& center, float& width) {
    int c = 0;
    for (int k = 0; k < 3; k++)
        if (p[k] > center[k]) c |= 1 << k;
    width /= 2;
    for (int k = 0; k < 3; k++) center[k] += ((c >> k) & 1) ? width / 2 : -width / 2;
    return c;
}

// Treats the float's storage as a 32-bit word and retries a compare-and-swap. When another thread
// wrote in between, the failed exchange loads the newer bits into expected and the sum is
// recomputed from them.
void AddAtomic(float& target, const float& value) {
    uint32_t* bits = reinterpret_cast<uint32_t*>(&target);
    uint32_t expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        float current;
        std::memcpy(&current, &expected, sizeof(float));
        float sum = current + value;
        uint32_t desired;
        std::memcpy(&desired, &sum, sizeof(float));
        if (__atomic_compare_exchange_n(bits, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    }
}

namespace {

// Pre-order walk of root's subtree.
template <typename F>
void forEachNode(RegularTreeNode* root, F&& f) {
    for (RegularTreeNode* n = root; n; n = root->nextNode(n)) f(n);
}

// The same walk, skipping the nodes deeper than `depth` (global).
template <typename F>
void forEachNodeTo(RegularTreeNode* node, int depth, F&& f) {
    f(node);
    if (node->depth >= depth || !node->children) return;
    for (int k = 0; k < 8; k++) forEachNodeTo(node->children + k, depth, f);
}

// Depth, below a walk's root, of the nodes whose subtrees the threads walk independently.
constexpr int kSplitLevels = 4;

// Root's subtree cut kSplitLevels below root: the nodes above the cut in pre-order (`top`)
// and the nodes on it in pre-order (`subRoots`). Walking `top`, then each sub-root's
// subtree in turn, visits the nodes of one depth in pre-order.
void splitTree(RegularTreeNode* root, std::vector<RegularTreeNode*>& top, std::vector<RegularTreeNode*>& subRoots) {
    // Nodes at depth cut are not descended, so each lands in subRoots with its whole subtree left
    // for the caller. With root at depth 0, top holds depths 0 to 3 and subRoots holds depth 4.
    const int cut = root->depth + kSplitLevels;
    forEachNodeTo(root, cut, [&](RegularTreeNode* n) {
        if (n->depth < cut) top.push_back(n);
        else subRoots.push_back(n);
    });
}

// f on every node of root's subtree, the subtrees below the cut shared among the threads;
// for an f that touches only the node it is given.
template <typename F>
void forEachNodeShared(RegularTreeNode* root, F&& f) {
    std::vector<RegularTreeNode*> top, subRoots;
    splitTree(root, top, subRoots);
    // The top part runs on one thread before the parallel loop; dynamic scheduling hands out one
    // sub-root at a time, so a thread done with a small subtree takes the next.
    for (RegularTreeNode* n : top) f(n);
    const int count = static_cast<int>(subRoots.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < count; i++) forEachNode(subRoots[i], f);
}

// Clears only the exclusion bit with an atomic fetch-and, so other bits of the byte survive when
// several threads clear the same node at once.
void clearChildrenExcludedAtomic(RegularTreeNode* node) {
    __atomic_fetch_and(&node->nodeData.flags, static_cast<uint8_t>(~FEMTree::CHILDREN_EXCLUDED_FLAG),
                       __ATOMIC_RELAXED);
}

}  // namespace

// --- Sorted nodes ---

size_t SortedTreeNodes::set(RegularTreeNode& root) {
    // Same test as IsActiveNode: a node is listed only if it has a parent whose children are not
    // excluded, so root itself is never listed.
    auto listed = [](const RegularTreeNode* n) { return n->parent && n->parent->nodeData.signedFlags() >= 0; };
    // Runs of the walk in pre-order: the nodes above the cut, then runs of whole subtrees.
    // Each run counts its nodes per (depth, z slice) on its own; the counts, summed run after
    // run, give each run its first position in every slice, so the list is the same as one
    // walk's on one thread.
    std::vector<RegularTreeNode*> top, subRoots;
    splitTree(&root, top, subRoots);
    const int subRootCount = static_cast<int>(subRoots.size());
    // Run 0 is the top part, and runs 1 to runs - 1 share the sub-roots, with at most 64 such
    // runs. With no sub-roots there is a single run and runRoots is never called, so its division
    // by runs - 1 never meets zero.
    const int runs = 1 + std::min(subRootCount, 64);
    const auto runRoots = [&](int r, int& first, int& last) {
        // Sub-roots are split by proportion. With 100 sub-roots and 65 runs, run 1 takes [0, 1),
        // run 2 takes [1, 3) and run 64 takes [98, 100).
        first = static_cast<int>(static_cast<int64_t>(subRootCount) * (r - 1) / (runs - 1));
        last = static_cast<int>(static_cast<int64_t>(subRootCount) * r / (runs - 1));
    };
    // f on the nodes of run r, in pre-order.
    const auto walkRun = [&](int r, const auto& f) {
        if (r == 0) {
            for (RegularTreeNode* n : top) f(n);
            return;
        }
        int first, last;
        runRoots(r, first, last);
        for (int i = first; i < last; i++) forEachNode(subRoots[i], f);
    };

    int height = 0;
    // Height counts levels below root: the top part's depths, then for each sub-root its depth
    // plus the depth of its own subtree.
    for (const RegularTreeNode* n : top) height = std::max(height, n->depth - root.depth);
#pragma omp parallel for schedule(static) reduction(max : height)
    for (int i = 0; i < subRootCount; i++) height = std::max(height, subRoots[i]->depth - root.depth + subRoots[i]->maxDepth());
    levelCount = height + 1;
    std::vector<size_t> levelBase(levelCount + 1, 0);
    // Buckets are indexed by global depth and z offset, with 2^g + 1 slots per depth, so levelBase
    // is 0, 2, 5, 10 for depths 0, 1, 2.
    for (int g = 0; g < levelCount; g++) levelBase[g + 1] = levelBase[g] + (size_t(1) << g) + 1;
    const size_t buckets = levelBase[levelCount];

    std::vector<std::vector<int>> counts(runs);
    std::vector<int> maxIndices(runs, -1);
#pragma omp parallel for schedule(dynamic, 1)
    // First pass: each run counts its listed nodes per bucket and records the largest index it
    // meets, listed or not. Each run writes only its own vectors.
    for (int r = 0; r < runs; r++) {
        std::vector<int>& count = counts[r];
        count.assign(buckets, 0);
        int maxIndex = -1;
        walkRun(r, [&](RegularTreeNode* n) {
            if (n->nodeData.index > maxIndex) maxIndex = n->nodeData.index;
            if (listed(n)) count[levelBase[n->depth] + n->offset[2]]++;
        });
        maxIndices[r] = maxIndex;
    }
    // Each run's first position per slice; sliceOffsets[g][s] = the first node of slice s.
    sliceOffsets.assign(levelCount, std::vector<int>());
    int total = 0;
    // Turns the counts into start positions in place, ordered by depth, then slice, then run.
    // Example: a slice starting at total 10, where run 0 has 3 nodes and run 1 has 2, puts run 0
    // at 10 and run 1 at 13, and the next slice starts at 15.
    for (int g = 0; g < levelCount; g++) {
        const size_t slices = size_t(1) << g;
        sliceOffsets[g].assign(slices + 1, 0);
        for (size_t z = 0; z < slices; z++) {
            sliceOffsets[g][z] = total;
            for (int r = 0; r < runs; r++) {
                int& c = counts[r][levelBase[g] + z];
                const int n = c;
                c = total;
                total += n;
            }
        }
        // The extra last entry closes the depth, so sliceOffsets[g][2^g] minus sliceOffsets[g][0]
        // is that depth's node count.
        sliceOffsets[g][slices] = total;
    }
    nodeList.assign(total, nullptr);
#pragma omp parallel for schedule(dynamic, 1)
    // Second pass: each run repeats its walk in the same order and places nodes at consecutive
    // positions from its starts. The runs' ranges are disjoint, so no two threads write the same
    // slot.
    for (int r = 0; r < runs; r++) {
        std::vector<int>& next = counts[r];
        walkRun(r, [&](RegularTreeNode* n) {
            if (listed(n)) nodeList[next[levelBase[n->depth] + n->offset[2]]++] = n;
        });
    }
    int maxIndex = -1;
    for (int m : maxIndices) maxIndex = std::max(maxIndex, m);
    // The largest index seen over every walked node, plus one; this is 0 when every index is
    // negative.
    return static_cast<size_t>(maxIndex + 1);
}

size_t SortedTreeNodes::set(RegularTreeNode& root, std::vector<int>* map) {
    size_t n = set(root);
    const int count = static_cast<int>(nodeList.size());
    if (map) {
        // The map is filled while nodes still carry their old indices, which is why it precedes
        // the renumbering below; old indices with no listed node stay -1.
        map->assign(n, -1);
#pragma omp parallel for schedule(static)
        for (int i = 0; i < count; i++)
            if (nodeList[i]->nodeData.index >= 0) (*map)[nodeList[i]->nodeData.index] = i;
    }
#pragma omp parallel for schedule(static)
    for (int i = 0; i < count; i++) nodeList[i]->nodeData.index = i;
    return n;
}

int SortedTreeNodes::size(int depth) const {
    // An out-of-range depth prints a message and yields 0 instead of reading past sliceOffsets.
    if (depth < 0 || depth >= levelCount) {
        std::printf("uhoh\n");
        return 0;
    }
    return sliceOffsets[depth][size_t(1) << depth] - sliceOffsets[depth][0];
}

// --- Tree ---

FEMTree::FEMTree(int blockSize) {
    // A non-positive block size leaves nodeAllocator null, so node creation gets a null allocator.
    // The top brood is then recorded in extraBroods_ for the destructor to free with delete[].
    if (blockSize > 0) {
        nodeAllocator = std::make_unique<Allocator>();
        nodeAllocator->reset(blockSize);
    }
    initializer_ = [this](RegularTreeNode& node) { node.nodeData.index = nodeCount.fetch_add(1); };
    nodeCount.store(0);
    topNode = RegularTreeNode::NewBrood(nodeAllocator.get(), initializer_);
    if (!nodeAllocator) extraBroods_.push_back(topNode);
    topNode->initChildren(nodeAllocator.get(), initializer_);
    // The space root is child 0 of the first top node. ResetDepthAndOffset gives it depth 0 and
    // offset (0, 0, 0), matching the unit-cube cell that leaf starts from.
    spaceRoot = topNode->children;
    const int zero[3] = {0, 0, 0};
    RegularTreeNode::ResetDepthAndOffset(spaceRoot, 0, zero);
}

FEMTree::~FEMTree() {
    // topNode is a brood of eight nodes; each one's subtree is cleaned before the allocator-less
    // broods are deleted.
    if (topNode)
        for (int k = 0; k < 8; k++) topNode[k].cleanChildren(nodeAllocator.get());
    for (RegularTreeNode* brood : extraBroods_) delete[] brood;
}

void FEMTree::renumberNodes() {
    nodeCount.store(0);
    // Indices restart at 0 in pre-order over topNode's subtree, and every flag, the exclusion bit
    // included, is cleared.
    forEachNode(topNode, [&](RegularTreeNode* n) {
        n->nodeData.index = nodeCount.fetch_add(1);
        n->nodeData.flags = 0;
    });
}

void FEMTree::_localDepthAndOffset(const RegularTreeNode* node, int& depth, int (&offset)[3]) const {
    depth = node->depth - depthOffset;
    // Once padded, the space root sits at global depth 2 with offset 2. Subtracting 2^(g - 1) maps
    // it to local depth 0 and offset 0, and maps depth-3 offsets 4 and 5 to local offsets 0 and 1.
    int shift = depthOffset > 1 ? (1 << (node->depth - 1)) : 0;
    for (int k = 0; k < 3; k++) offset[k] = node->offset[k] - shift;
}

void FEMTree::_startAndWidth(const RegularTreeNode* node, Point3f& start, float& width) const {
    int d, off[3];
    _localDepthAndOffset(node, d, off);
    // Negative local depths, above the unit cube, get widths 2, 4 and so on. Local depth 2 at
    // offset 3 gives width 0.25 and start 0.75.
    if (d < 0) width = static_cast<float>(1 << (-d));
    else width = static_cast<float>(1.0 / (1 << d));
    for (int k = 0; k < 3; k++) start[k] = width * static_cast<float>(off[k]);
}

namespace {

bool insideUnitCube(const Point3f& p) {
    for (int k = 0; k < 3; k++)
        if (p[k] < 0 || p[k] > 1) return false;
    return true;
}

}  // namespace

const RegularTreeNode* FEMTree::leaf(const Point3f& p) const {
    // Follows existing children only, with no depth limit, so the result is whatever leaf the tree
    // currently has there.
    if (!insideUnitCube(p)) return nullptr;
    const RegularTreeNode* node = spaceRoot;
    Point3f center({0.5f, 0.5f, 0.5f});
    float width = 1.f;
    while (node->children) node = node->children + ChildTowards(p, center, width);
    return node;
}

RegularTreeNode* FEMTree::leaf(const Point3f& p, int maxDepth) {
    if (!insideUnitCube(p)) return nullptr;
    RegularTreeNode* node = spaceRoot;
    Point3f center({0.5f, 0.5f, 0.5f});
    float width = 1.f;
    int d = _localDepth(node);
    for (;;) {
        // Above the cube only existing children are followed. From local depth 0 on, missing
        // children are created until the walk reaches local depth maxDepth or deeper.
        if (d < 0) {
            if (!node->children) break;
        } else {
            if (d >= maxDepth) break;
            if (!node->children) node->initChildren(nodeAllocator.get(), initializer_);
        }
        node = node->children + ChildTowards(p, center, width);
        d++;
    }
    return node;
}

bool FEMTree::_isSpaceValid(const RegularTreeNode* node) const {
    int d, off[3];
    _localDepthAndOffset(node, d, off);
    if (d < 0) return false;
    // Offsets must lie in [0, 2^d): at local depth 2 that is 0 to 3 on each axis.
    for (int k = 0; k < 3; k++)
        if (off[k] < 0 || off[k] >= (1 << d)) return false;
    return true;
}

void FEMTree::_setSpaceValidityFlags() {
    const int count = static_cast<int>(sortedNodes.nodeList.size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < count; i++) {
        RegularTreeNode* n = sortedNodes.nodeList[i];
        // The bit is cleared before the test, so a node that is no longer valid loses it; each
        // iteration touches only its own node.
        n->nodeData.flags &= static_cast<uint8_t>(~SPACE_VALID_FLAG);
        if (_isSpaceValid(n)) n->nodeData.flags |= SPACE_VALID_FLAG;
    }
}

std::vector<RegularTreeNode*> FEMTree::gradedNodes(int d) {
    // The walk to depth d, cut into the part above the cut and runs of whole subtrees, each
    // collected on its own and joined in walk order.
    const int depth = d + depthOffset;
    const auto wanted = [&](RegularTreeNode* n) {
        // signedFlags() >= 0 is the same check IsActiveNode applies to a parent: this node's
        // children are not excluded.
        return _localDepth(n) == d && n->children && n->nodeData.signedFlags() >= 0;
    };
    std::vector<RegularTreeNode*> top, subRoots, nodes;
    splitTree(topNode, top, subRoots);
    for (RegularTreeNode* n : top)
        if (n->depth <= depth && wanted(n)) nodes.push_back(n);
    const int count = static_cast<int>(subRoots.size());
    // Every sub-root lies at the cut depth, so if the first lies deeper than the target none of
    // the subtrees can hold a wanted node.
    if (count == 0 || subRoots[0]->depth > depth) return nodes;
    // Each subtree fills its own list, and joining the lists in sub-root order keeps the serial
    // pre-order.
    std::vector<std::vector<RegularTreeNode*>> found(count);
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < count; i++)
        forEachNodeTo(subRoots[i], depth, [&](RegularTreeNode* n) {
            if (wanted(n)) found[i].push_back(n);
        });
    for (const auto& list : found) nodes.insert(nodes.end(), list.begin(), list.end());
    return nodes;
}

namespace {

// Whether a signature record already holds (s, s, s); stores it otherwise.
// Sets `flag` on the listed nodes that pass the test and clears it on the others, on all
// threads: every test runs before any flag changes, as the tests read parents' flags.
template <typename Test>
void setFlagWhere(const std::vector<RegularTreeNode*>& nodes, uint8_t flag, const Test& test) {
    const int count = static_cast<int>(nodes.size());
    std::vector<unsigned char> passes(static_cast<size_t>(count));
#pragma omp parallel
    {
#pragma omp for schedule(static)
        // The implicit barrier at the end of this loop keeps any thread from writing flags while
        // others are still testing.
        for (int i = 0; i < count; i++) passes[i] = test(nodes[i]);
#pragma omp for schedule(static)
        for (int i = 0; i < count; i++) {
            uint8_t& flags = nodes[i]->nodeData.flags;
            flags = static_cast<uint8_t>((flags & ~flag) | (passes[i] ? flag : 0));
        }
    }
}

// Returns true when the record already equals (s, s, s). Otherwise it stores s in all three
// entries and returns false, so the next call with the same s reports current.
bool signaturesCurrent(int (&record)[3], int s) {
    if (record[0] == s && record[1] == s && record[2] == s) return true;
    record[0] = record[1] = record[2] = s;
    return false;
}

}  // namespace

void FEMTree::_setFEM1ValidityFlags() {
    bool current;
#pragma omp critical(set_fem_1_validity_flags)
    current = signaturesCurrent(fem1Signatures, 5);
    if (current) return;
    setFlagWhere(sortedNodes.nodeList, FEM1_VALID_FLAG,
                 [this](const RegularTreeNode* n) { return isValidFEMNode(n); });
}

void FEMTree::_setFEM2ValidityFlags() {
    bool current;
#pragma omp critical(set_fem_2_validity_flags)
    current = signaturesCurrent(fem2Signatures, 7);
    if (current) return;
    setFlagWhere(sortedNodes.nodeList, FEM2_VALID_FLAG,
                 [this](const RegularTreeNode* n) { return IsActiveNode(n) && _isSpaceValid(n); });
}

// Unlike _isSpaceValid, each axis admits 2^d + 1 offsets, so local depth 2 accepts 0 to 4.
bool FEMTree::isValidFEMNode(const RegularTreeNode* node) const {
    if (!node || !IsActiveNode(node)) return false;
    int d, off[3];
    _localDepthAndOffset(node, d, off);
    if (d < 0) return false;
    for (int k = 0; k < 3; k++)
        if (off[k] < 0 || off[k] >= (1 << d) + 1) return false;
    return true;
}

int FEMTree::getFullDepth() const {
    // Returns -1 when the top node has no children.
    if (!topNode->children) return -1;
    // An out-of-range node at non-negative depth returns INT_MAX and so never lowers the minimum;
    // nodes above the cube are not range-checked. The result is the shallowest leaf reached
    // through in-range nodes, or INT_MAX if there is none.
    std::function<int(const RegularTreeNode*)> full = [&](const RegularTreeNode* n) -> int {
        int d, off[3];
        _localDepthAndOffset(n, d, off);
        if (d >= 0)
            for (int k = 0; k < 3; k++)
                if (off[k] < 0 || off[k] >= (1 << d) + 1) return INT_MAX;
        if (!n->children) return d;
        int m = INT_MAX;
        for (int c = 0; c < 8; c++) m = std::min(m, full(n->children + c));
        return m;
    };
    int m = INT_MAX;
    for (int c = 0; c < 8; c++) m = std::min(m, full(topNode->children + c));
    return m;
}

int FEMTree::_sNodesBegin(int d, int s) const {
    int D = d + depthOffset;
    int slices = 1 << D;
    // The local slice is shifted to a global slice and clamped to [0, 2^D]. Example: d = 1 with
    // depthOffset 2 gives D = 3 and shift 4, so s = 0 reads slice 4, s = -1 reads slice 3, and s =
    // -5 clamps to 0.
    int S = s + (depthOffset > 1 ? (1 << (D - 1)) : 0);
    S = std::max(0, std::min(S, slices));
    return sortedNodes.sliceOffsets[D][S];
}

int FEMTree::_sNodesEnd(int d, int s) const {
    int D = d + depthOffset;
    int slices = 1 << D;
    // The end is the start of slice s + 1, clamped the same way, so begin and end bracket slice s.
    int S = s + 1 + (depthOffset > 1 ? (1 << (D - 1)) : 0);
    S = std::max(0, std::min(S, slices));
    return sortedNodes.sliceOffsets[D][S];
}

int FEMTree::_sNodesBegin(int d) const { return sortedNodes.sliceOffsets[d + depthOffset][0]; }

int FEMTree::_sNodesEnd(int d) const {
    int D = d + depthOffset;
    return sortedNodes.sliceOffsets[D][size_t(1) << D];
}

DenseNodeData<float> FEMTree::initDenseNodeData() const {
    if (sortedNodes.levelCount == 0) return DenseNodeData<float>();
    // The last depth's end equals the length of nodeList.
    return DenseNodeData<float>(static_cast<size_t>(sortedNodes.end(sortedNodes.levelCount - 1)));
}

void FEMTree::_setFullDepth(int fullDepth) {
    if (!topNode->children) topNode->initChildren(nodeAllocator.get(), initializer_);
    std::function<void(RegularTreeNode*)> refine = [&](RegularTreeNode* n) {
        int d, off[3];
        _localDepthAndOffset(n, d, off);
        // Nodes at local depth fullDepth or deeper stop here, and nodes above the cube are always
        // refined. Inside, only offsets in [-1, 2^d] are refined, so local depth 2 refines offsets
        // -1 to 4.
        if (d >= fullDepth) return;
        if (d >= 0)
            for (int k = 0; k < 3; k++)
                if (off[k] < -1 || off[k] >= (1 << d) + 1) return;
        if (!n->children) n->initChildren(nodeAllocator.get(), initializer_);
        for (int c = 0; c < 8; c++) refine(n->children + c);
    };
    for (int c = 0; c < 8; c++) refine(topNode->children + c);
}

void FEMTree::_clipTree(const KeepTest& keepTest, int fullDepth) {
    forEachNodeShared(topNode, [&](RegularTreeNode* n) {
        // Only nodes with children at local depth fullDepth or deeper are decided. Each call
        // changes only the given node's flags, which is what forEachNodeShared needs.
        if (!n->children || _localDepth(n) < fullDepth) return;
        bool keep = false;
        // The children stay included if any one passes keepTest; the loop stops at the first that
        // does.
        for (int c = 0; c < 8 && !keep; c++) keep = keepTest(n->children + c);
        if (keep) n->nodeData.flags &= static_cast<uint8_t>(~CHILDREN_EXCLUDED_FLAG);
        else n->nodeData.flags |= CHILDREN_EXCLUDED_FLAG;
    });
}

void FEMTree::finalizeForMultigrid(int fullDepth, const KeepTest& keepTest, NormalField* normalField,
                                   DensityEstimator* density) {
    // Pad above the space root: one brood, whose node 7 becomes the space root's parent.
    depthOffset = 1;
    for (;;) {
        RegularTreeNode* brood = RegularTreeNode::NewBrood(nodeAllocator.get(), initializer_);
        if (!nodeAllocator) extraBroods_.push_back(brood);
        RegularTreeNode* newParent = depthOffset < 2 ? brood + 7 : brood;
        RegularTreeNode* rootBrood = spaceRoot - spaceRoot->childIndex();
        RegularTreeNode* oldParent = spaceRoot->parent;
        newParent->children = rootBrood;
        for (int k = 0; k < 8; k++) rootBrood[k].parent = newParent;
        oldParent->children = brood;
        for (int k = 0; k < 8; k++) brood[k].parent = oldParent;
        depthOffset++;
        if (depthOffset > 1 && (1 << (depthOffset - 1)) + 2 <= (1 << depthOffset)) break;
    }
    const int zero[3] = {0, 0, 0};
    RegularTreeNode::ResetDepthAndOffset(topNode, 0, zero);

    treeMaxDepth = spaceRoot->maxDepth();
    // The full depth is clamped to [0, treeMaxDepth], so a request deeper than the tree completes
    // only to treeMaxDepth.
    fullDepth = std::max(0, std::min(fullDepth, treeMaxDepth));
    _setFullDepth(fullDepth);

    // Exclude everything below the full depth, then re-admit what the keep test wants.
    forEachNodeShared(topNode, [&](RegularTreeNode* n) {
        // This overwrites every flag, dropping earlier validity bits. The exclusion bit marks
        // exactly the nodes with children at local depth fullDepth or deeper, the same nodes
        // _clipTree decides.
        n->nodeData.flags = n->children && _localDepth(n) + 1 > fullDepth ? CHILDREN_EXCLUDED_FLAG : 0;
    });
    _clipTree(keepTest, fullDepth);

    // Grading: every node with active children gets active same-depth neighbours within two
    // cells; fine to coarse so that activated nodes are seen one depth up.
    {
        const int threads = omp_get_max_threads();
        // One neighbour key per thread, picked by omp_get_thread_num, so threads never share a
        // key.
        std::vector<NeighborKey<2, 2>> keys(threads);
        for (auto& key : keys) key.set(treeMaxDepth + depthOffset - 1);
        for (int d = treeMaxDepth - 1; d >= 0; d--) {
            // The list is built before the parallel loop, so parents re-admitted during this pass
            // are picked up only on the next, coarser pass.
            const std::vector<RegularTreeNode*> nodes = gradedNodes(d);
            const int count = static_cast<int>(nodes.size());
#pragma omp parallel for schedule(static)
            for (int i = 0; i < count; i++) {
                auto& window = keys[omp_get_thread_num()].getNeighbors<true>(nodes[i], nodeAllocator.get(), initializer_);
                for (int j = 0; j < Neighbors<5>::Size; j++)
                    if (window.neighbors[j] && window.neighbors[j]->parent)
                        clearChildrenExcludedAtomic(window.neighbors[j]->parent);
            }
        }
    }

    std::vector<int> map;
    // Sorting lists only active nodes and renumbers them to their list positions; map gives each
    // old index its new position or -1.
    sortedNodes.set(*topNode, &map);
    _setSpaceValidityFlags();
    forEachNodeShared(topNode, [&](RegularTreeNode* n) {
        // Unlisted nodes still hold old indices that could equal a list position. Setting them to
        // -1 leaves list positions as the only non-negative indices.
        if (!IsActiveNode(n)) n->nodeData.index = -1;
    });
    const int listed = static_cast<int>(sortedNodes.nodeList.size());
    // The fields are re-keyed with the map so their entries follow the renumbered nodes.
    if (normalField) normalField->_remapIndices(map, listed);
    if (density) density->_remapIndices(map, listed);
    RaiseMemoryUsage();
}

}  // namespace poisson

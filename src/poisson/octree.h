// Octree nodes, their per-thread block allocator and the neighbour keys.
//
// A node has either no children or a brood of eight contiguous children; child j has
// bit 0 of j for x, bit 1 for y, bit 2 for z, depth + 1 and offsets 2 * parent + bit.
// Depth and offsets are 16-bit: global depths above 16 cannot be represented.
// Walks are depth-first pre-order with children 0 to 7 in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace poisson {

struct FEMTreeNodeData {
    int index;          // position in every per-node array; -1 outside the active tree
    uint8_t flags = 0;  // bit meanings: see fem_tree.h; bit 7 reads as the sign

    // The flags tested as a signed byte: negative when bit 7 is set.
    signed char signedFlags() const { return static_cast<signed char>(flags); }
};

struct RegularTreeNode;
using NodeInitializer = std::function<void(RegularTreeNode&)>;

// Per-thread block allocator: nodes come 8 at a time from blocks of blockSize nodes and are
// only released with the whole allocator.
class SingleThreadedAllocator {
public:
    void reset(int blockSize);
    RegularTreeNode* newElements(int count);
    int blockSize() const { return blockSize_; }
    int blockCount() const { return static_cast<int>(blocks_.size()); }

private:
    int blockSize_ = 0;
    int blockIndex_ = -1;
    int remaining_ = 0;
    std::vector<std::unique_ptr<RegularTreeNode[]>> blocks_;
};

// One SingleThreadedAllocator per OpenMP thread (maximum thread count at construction);
// allocation uses the calling thread's entry and takes no lock.
class Allocator {
public:
    Allocator();
    void reset(int blockSize);
    RegularTreeNode* newElements(int count);
    SingleThreadedAllocator& threadAllocator(int thread) { return threadAllocators_[thread]; }

private:
    std::vector<SingleThreadedAllocator> threadAllocators_;
};

struct RegularTreeNode {
    uint16_t depth = 0;
    uint16_t offset[3] = {0, 0, 0};
    RegularTreeNode* parent = nullptr;
    RegularTreeNode* children = nullptr;
    FEMTreeNodeData nodeData;

    RegularTreeNode() = default;
    explicit RegularTreeNode(const NodeInitializer& initializer);
    RegularTreeNode(const RegularTreeNode&) = delete;
    RegularTreeNode& operator=(const RegularTreeNode&) = delete;

    // Gives the node eight children (from the allocator, or an owned array without one).
    // The children are built first and then published with a release store, so that
    // a thread reading `children` through acquireChildren() while another creates them
    // sees either null or eight initialised nodes.
    int initChildren(Allocator* allocator, const NodeInitializer& initializer);
    // `children` read with acquire ordering: the form for code that runs while other
    // threads may call initChildren on this node.
    RegularTreeNode* acquireChildren() const { return __atomic_load_n(&children, __ATOMIC_ACQUIRE); }
    // Eight parentless nodes at depth 0 with offsets (k & 1, (k >> 1) & 1, k >> 2).
    static RegularTreeNode* NewBrood(Allocator* allocator, const NodeInitializer& initializer);
    // Gives root the depth and offsets passed and its subtree the ones they imply.
    static void ResetDepthAndOffset(RegularTreeNode* root, int depth, const int offset[3]);
    // Height of the subtree: 0 without children.
    int maxDepth() const;
    // Pre-order successor of `current` within this node's subtree, or null.
    RegularTreeNode* nextNode(RegularTreeNode* current);
    const RegularTreeNode* nextNode(const RegularTreeNode* current) const;
    void cleanChildren(Allocator* allocator);

    int childIndex() const { return parent ? static_cast<int>(this - parent->children) : 0; }
};

// A window of W^3 node pointers, x-major: entry (i, j, k) is element (i * W + j) * W + k.
template <int W>
struct Neighbors {
    static constexpr int Width = W;
    static constexpr int Size = W * W * W;
    RegularTreeNode* neighbors[Size];
    Neighbors() { clear(); }
    void clear() {
        for (int i = 0; i < Size; i++) neighbors[i] = nullptr;
    }
    RegularTreeNode*& operator()(int i, int j, int k) { return neighbors[(i * W + j) * W + k]; }
    RegularTreeNode* operator()(int i, int j, int k) const { return neighbors[(i * W + j) * W + k]; }
};

template <int W>
struct ConstNeighbors {
    static constexpr int Width = W;
    static constexpr int Size = W * W * W;
    const RegularTreeNode* neighbors[Size];
    ConstNeighbors() { clear(); }
    void clear() {
        for (int i = 0; i < Size; i++) neighbors[i] = nullptr;
    }
    const RegularTreeNode*& operator()(int i, int j, int k) { return neighbors[(i * W + j) * W + k]; }
    const RegularTreeNode* operator()(int i, int j, int k) const { return neighbors[(i * W + j) * W + k]; }
};

namespace detail {

// Whether the node's window is derived from its parent's window. A node whose parent sits
// at the same global depth (the space root before the tree is finalised) is treated as a
// top node: its window holds only itself.
inline bool hasWindowParent(const RegularTreeNode* node) {
    return node->parent && node->parent->depth + 1 == node->depth;
}

// Fills `out` (radii L2, W2 wide) for the child `childIndex` of the centre of the parent
// window `parent` (radius Lp). Missing grandchildren are null, or created when `create`.
// Returns the number of non-null entries.
template <typename Out, typename ParentWindow>
int deriveWindow(const ParentWindow& parent, int Lp, int childIndex, int L2, Out& out, bool create,
                 Allocator* allocator, const NodeInitializer* initializer) {
    constexpr int W2 = Out::Width;
    constexpr int Wp = ParentWindow::Width;
    // The axes are independent: per axis and window position, the parent-window row
    // (scaled to its stride, -1 outside the parent window) and the child bit (shifted).
    int row[3][W2], bit[3][W2];
    static constexpr int stride[3] = {Wp * Wp, Wp, 1};
    for (int d = 0; d < 3; d++) {
        const int c = (childIndex >> d) & 1;
        for (int i = 0; i < W2; i++) {
            const int s = c + i - L2 + 2 * Lp;
            const int p = s >> 1;
            row[d][i] = p >= 0 && p < Wp ? p * stride[d] : -1;
            bit[d][i] = (s & 1) << d;
        }
    }
    int count = 0;
    for (int i = 0; i < W2; i++)
        for (int j = 0; j < W2; j++)
            for (int k = 0; k < W2; k++) {
                auto& entry = out.neighbors[(i * W2 + j) * W2 + k];
                entry = nullptr;
                if (row[0][i] < 0 || row[1][j] < 0 || row[2][k] < 0) continue;
                RegularTreeNode* pn = const_cast<RegularTreeNode*>(parent.neighbors[row[0][i] + row[1][j] + row[2][k]]);
                if (!pn) continue;
                // note: with create, other threads may be giving pn its children right now.
                RegularTreeNode* kids = create ? pn->acquireChildren() : pn->children;
                if (!kids) {
                    if (!create) continue;
#pragma omp critical(RegularTreeNode__NeighborKey__Run)
                    {
                        if (!pn->acquireChildren()) pn->initChildren(allocator, *initializer);
                    }
                    kids = pn->acquireChildren();
                }
                entry = kids + (bit[0][i] | bit[1][j] | bit[2][k]);
                count++;
            }
    return count;
}

}  // namespace detail

// Neighbour key with left radius L and right radius R on every axis: caches one window per
// global depth 0 .. keyDepth for the last node asked and its ancestors. One key per thread.
template <int L, int R>
class NeighborKey {
public:
    static constexpr int W = L + R + 1;
    using Window = Neighbors<W>;

    NeighborKey() = default;
    NeighborKey(const NeighborKey& other) { *this = other; }
    NeighborKey& operator=(const NeighborKey& other) {
        set(other.depth());
        for (int d = 0; d <= keyDepth_; d++) windows_[d] = other.windows_[d];
        return *this;
    }

    void set(int depth) {
        keyDepth_ = depth;
        windows_.assign(depth >= 0 ? depth + 1 : 0, Window());
    }
    int depth() const { return keyDepth_; }
    Window& window(int depth) { return windows_[depth]; }

    // The node's window; with create, missing neighbours (and their parents' children) are
    // created. A cached window is reused only when it has no null entry.
    template <bool Create>
    Window& getNeighbors(RegularTreeNode* node, Allocator* allocator = nullptr,
                         const NodeInitializer& initializer = NodeInitializer()) {
        Window& w = windows_[node->depth];
        if (w.neighbors[center()] == node) {
            bool full = true;
            for (int i = 0; i < Window::Size; i++)
                if (!w.neighbors[i]) { full = false; break; }
            if (full) return w;
            w.neighbors[center()] = nullptr;
        }
        for (int g = node->depth + 1; g <= keyDepth_; g++) {
            if (!windows_[g].neighbors[center()]) break;
            windows_[g].neighbors[center()] = nullptr;
        }
        w.clear();
        if (detail::hasWindowParent(node)) {
            Window& pw = getNeighbors<Create>(node->parent, allocator, initializer);
            detail::deriveWindow(pw, L, node->childIndex(), L, w, Create, allocator, &initializer);
        } else {
            w.neighbors[center()] = node;
        }
        return w;
    }

private:
    static constexpr int center() { return (L * W + L) * W + L; }
    int keyDepth_ = -1;
    std::vector<Window> windows_;
};

// Read-only neighbour key: never creates nodes; a window whose centre matches is reused.
template <int L, int R>
class ConstNeighborKey {
public:
    static constexpr int W = L + R + 1;
    using Window = ConstNeighbors<W>;

    void set(int depth) {
        keyDepth_ = depth;
        windows_.assign(depth >= 0 ? depth + 1 : 0, Window());
    }
    int depth() const { return keyDepth_; }
    Window& window(int depth) { return windows_[depth]; }

    Window& getNeighbors(const RegularTreeNode* node) {
        Window& w = windows_[node->depth];
        if (w.neighbors[center()] == node) return w;
        for (int g = node->depth + 1; g <= keyDepth_; g++) {
            if (!windows_[g].neighbors[center()]) break;
            windows_[g].neighbors[center()] = nullptr;
        }
        w.clear();
        if (detail::hasWindowParent(node)) {
            Window& pw = getNeighbors(node->parent);
            detail::deriveWindow(pw, L, node->childIndex(), L, w, false, nullptr, nullptr);
        } else {
            w.neighbors[center()] = node;
        }
        return w;
    }

    // Window of the given child of the node in the centre of the key's window at `depth`;
    // 0 and `out` untouched when that window has no centre. Nothing is cached.
    int getChildNeighbors(int childIndex, int depth, Window& out) const {
        const Window& w = windows_[depth];
        if (!w.neighbors[center()]) return 0;
        return detail::deriveWindow(w, L, childIndex, L, out, false, nullptr, nullptr);
    }

    // A window of other radii (L2 left, R2 right) for one node, derived from the key's
    // window of its parent; the key's window at the node's depth is not touched.
    template <int L2, int R2>
    void getNeighbors(const RegularTreeNode* node, ConstNeighbors<L2 + R2 + 1>& out) {
        out.clear();
        if (!node) return;
        if (detail::hasWindowParent(node)) {
            Window& pw = getNeighbors(node->parent);
            detail::deriveWindow(pw, L, node->childIndex(), L2, out, false, nullptr, nullptr);
        } else {
            constexpr int W2 = L2 + R2 + 1;
            out.neighbors[(L2 * W2 + L2) * W2 + L2] = node;
        }
    }

private:
    static constexpr int center() { return (L * W + L) * W + L; }
    int keyDepth_ = -1;
    std::vector<Window> windows_;
};

// Key names used by the callers.
using PointSupportKey2 = NeighborKey<1, 1>;
using ConstPointSupportKey0 = ConstNeighborKey<0, 0>;
using ConstPointSupportKey1 = ConstNeighborKey<0, 1>;
using ConstPointSupportKey2 = ConstNeighborKey<1, 1>;
using ConstCornerSupportKey1 = ConstNeighborKey<1, 2>;

// A new array of `count` default-constructed T; the name is only a label.
template <typename T>
T* NewPointer(size_t count, const char* /*name*/ = nullptr) {
    return new T[count]();
}

}  // namespace poisson

#include "poisson/iso_surface.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "poisson/bspline.h"
#include "poisson/evaluation.h"
#include "poisson/hypercube_tables.h"
#include "poisson/iso_edges.h"
#include "poisson/polygon_triangulation.h"

namespace poisson {

namespace {

using HyperCube::Direction;
using SliceData::HyperCubeTables;

// Internal inconsistencies: the message goes to standard error and is thrown.
[[noreturn]] void fail(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fputs(text, stderr);
    std::string message(text);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    throw std::runtime_error(message);
}

// The per-thread list (and neighbour key) the calling thread fills. A step that one
// thread runs for the whole team runs on the team's first thread, so it fills the first
// lists, as a single thread would.
int Slot() { return omp_get_thread_num(); }

// Set while the team's first thread runs work alone for the team: the steps that work
// calls run on it directly, without meeting the others.
thread_local bool tAloneForTeam = false;

// An edge between neighbouring cells may be filled in by both cells of one pass, always
// with the same key (it comes from finer data the pass does not change): its flag and key
// are read and written with relaxed atomic accesses so that those writes stay defined.
template <typename T>
T sharedLoad(const T& x) {
    return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <typename T>
void sharedStore(T& x, T value) {
    __atomic_store_n(&x, value, __ATOMIC_RELAXED);
}

// The element numbers the sweep needs for every node, taken once from the cube's own
// (out-of-line) element operations.
struct ElementNumbers {
    unsigned corner[3][4];       // [zDir][square corner]: the cube corner on that side
    unsigned edge[3][4];         // [zDir][square edge]; [SPAN][square corner]: the z-edge there
    unsigned face[3][4];         // [zDir][0]: the square on that side; [SPAN][p]: side face p
    uint8_t squareCode[4][16];   // [square edge][square index]: the edge's 2-bit code
    uint8_t zEdgeCode[4][256];   // [square corner][cell index]: the z-edge's 2-bit code
    uint8_t sideFaceCode[4][256];     // [p][cell index]: SideFaceMCIndex
    uint8_t sideFaceEdge[4][4];       // [p][square edge]: SideFaceCubeEdge
    HyperCube::Direction squareDirs[4][2];  // [square edge]: directions along x and y

    ElementNumbers() {
        using HyperCube::Cube;
        for (int dir = 0; dir < 3; dir++)
            for (unsigned k = 0; k < 4; k++) {
                const auto z = static_cast<Direction>(dir);
                corner[dir][k] = dir == HyperCube::SPAN ? 0 : Cube<3>::Element<0>(z, k).index;
                edge[dir][k] = Cube<3>::Element<1>(z, k).index;
                face[dir][k] = dir == HyperCube::SPAN || k == 0 ? Cube<3>::Element<2>(z, k).index : 0;
            }
        for (unsigned j = 0; j < 4; j++) {
            for (unsigned m = 0; m < 16; m++)
                squareCode[j][m] = static_cast<uint8_t>(Cube<2>::_ElementMCIndex(Cube<2>::Element<1>(j), m));
            for (unsigned m = 0; m < 256; m++) {
                zEdgeCode[j][m] = static_cast<uint8_t>(Cube<3>::_ElementMCIndex(Cube<3>::Element<1>(edge[HyperCube::SPAN][j]), m));
                sideFaceCode[j][m] = static_cast<uint8_t>(SideFaceMCIndex(m, j));
            }
            for (unsigned e = 0; e < 4; e++) sideFaceEdge[j][e] = static_cast<uint8_t>(SideFaceCubeEdge(j, e));
            Cube<2>::Element<1>(j)._directions(squareDirs[j]);
        }
    }
};

const ElementNumbers& Numbers() {
    static const ElementNumbers numbers;
    return numbers;
}

bool IsValidSpaceNode(const RegularTreeNode* n) {
    return FEMTree::IsActiveWithFlag(n, FEMTree::SPACE_VALID_FLAG);
}
bool IsExtractionLeaf(const RegularTreeNode* n) {
    return !n->children || (n->nodeData.flags & FEMTree::CHILDREN_EXCLUDED_FLAG);
}
bool IsRefined(const RegularTreeNode* n) {
    return FEMTree::IsActiveNode(n) && n->children && !(n->nodeData.flags & FEMTree::CHILDREN_EXCLUDED_FLAG);
}

using OneRingKey = ConstNeighborKey<1, 1>;

// Entries of n's one-ring window (x-major 3x3x3) found one by one through the key's window
// of n's parent: cheaper than the whole window when a pass needs only a few of them. The
// key's windows of n's ancestors are set; its window at n's depth is left as it was.
class RingEntries {
public:
    RingEntries(OneRingKey& key, const RegularTreeNode* n) : node_(n) {
        if (detail::hasWindowParent(n)) {
            parentWindow_ = &key.getNeighbors(n->parent);
            child_ = n->childIndex();
        } else {
            key.getNeighbors(n);
        }
    }
    const RegularTreeNode* operator[](unsigned position) const {
        constexpr unsigned kCentre = 13;
        if (!parentWindow_) return position == kCentre ? node_ : nullptr;
        const Step& step = Steps().step[child_][position];
        const RegularTreeNode* p = parentWindow_->neighbors[step.parent];
        if (!p || !p->children) return nullptr;
        return p->children + step.child;
    }

private:
    // For a cell that is child c of its parent, entry `position` of its window is child
    // `child` of entry `parent` of the parent's window.
    struct Step {
        uint8_t parent, child;
    };
    struct StepTable {
        Step step[8][27];
        StepTable() {
            for (int c = 0; c < 8; c++)
                for (int position = 0; position < 27; position++) {
                    const int rel[3] = {position / 9 - 1, position / 3 % 3 - 1, position % 3 - 1};
                    int s[3];
                    for (int k = 0; k < 3; k++) s[k] = ((c >> k) & 1) + rel[k] + 2;
                    step[c][position].parent = static_cast<uint8_t>(((s[0] >> 1) * 3 + (s[1] >> 1)) * 3 + (s[2] >> 1));
                    step[c][position].child = static_cast<uint8_t>((s[0] & 1) | ((s[1] & 1) << 1) | ((s[2] & 1) << 2));
                }
        }
    };
    static const StepTable& Steps() {
        static const StepTable table;
        return table;
    }

    const RegularTreeNode* node_;
    const ConstNeighbors<3>* parentWindow_ = nullptr;
    int child_ = 0;
};
using VertexRecord = std::pair<int, PlyVertexWithData>;

// Per-slice state of one depth: corner values, edge keys, face segments, the marching-
// squares index of every node of the two slabs meeting at the slice, and the maps that
// finer depths fill through per-thread lists.
struct _SliceValues {
    SliceData::SliceTableData sliceData;
    std::vector<float> cornerValues;
    std::vector<Point3f> cornerGradients;  // empty without the non-linear fit
    std::vector<uint8_t> cornerSet;
    std::vector<int64_t> edgeKeys;
    std::vector<uint8_t> edgeSet;
    std::vector<_FaceIsoEdges> faceEdges;
    std::vector<uint8_t> faceSet;
    std::vector<uint8_t> mcIndices;
    std::unordered_map<int64_t, std::vector<_IsoEdge>> faceEdgeMap;
    std::unordered_map<int64_t, VertexRecord> edgeVertexMap;
    std::unordered_map<int64_t, int64_t> vertexPairMap;
    std::vector<std::vector<std::pair<int64_t, std::vector<_IsoEdge>>>> faceEdgeKeyValues;
    std::vector<std::vector<std::pair<int64_t, VertexRecord>>> edgeVertexKeyValues;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> vertexPairKeyValues;

    bool hasGradients() const { return !cornerGradients.empty(); }
    int local(const RegularTreeNode* n) const { return n->nodeData.index - sliceData.firstNode; }

    // Arrays only grow; the set flags are cleared. Gradients appear once the corner count
    // grows under the non-linear fit.
    void reset(bool nonLinearFit) {
        clearMaps(faceEdgeMap, edgeVertexMap, vertexPairMap, faceEdgeKeyValues, edgeVertexKeyValues,
                  vertexPairKeyValues);
        if (sliceData.rangeNodeCount > static_cast<int>(mcIndices.size())) mcIndices.resize(sliceData.rangeNodeCount);
        if (sliceData.cornerCount > static_cast<int>(cornerValues.size())) {
            cornerValues.resize(sliceData.cornerCount);
            cornerSet.resize(sliceData.cornerCount);
            if (nonLinearFit) cornerGradients.resize(sliceData.cornerCount);
            else cornerGradients.clear();
        }
        growAndClear(edgeKeys, edgeSet, sliceData.edgeCount);
        growAndClear(faceEdges, faceSet, sliceData.faceCount);
        std::fill(cornerSet.begin(), cornerSet.begin() + sliceData.cornerCount, 0);
    }

    template <typename... Containers>
    static void clearMaps(Containers&... containers) {
        (clearOne(containers), ...);
    }
    template <typename Map>
    static void clearOne(Map& map) {
        map.clear();
    }
    template <typename Entry>
    static void clearOne(std::vector<std::vector<Entry>>& lists) {
        for (auto& list : lists) list.clear();
    }
    template <typename T>
    static void growAndClear(std::vector<T>& values, std::vector<uint8_t>& set, int count) {
        if (count > static_cast<int>(values.size())) {
            values.resize(count);
            set.resize(count);
        }
        std::fill(set.begin(), set.begin() + count, 0);
    }
};

// Merges shared by slices and cross-slices.
template <typename V>
void SetEdgeVertexMap(V& values) {
    for (auto& list : values.edgeVertexKeyValues) {
        for (auto& entry : list) values.edgeVertexMap[entry.first] = entry.second;
        list.clear();
    }
}
template <typename V>
void SetVertexPairMap(V& values) {
    for (auto& list : values.vertexPairKeyValues) {
        for (auto& entry : list) {
            values.vertexPairMap[entry.first] = entry.second;
            values.vertexPairMap[entry.second] = entry.first;
        }
        list.clear();
    }
}
template <typename V>
void SetFaceEdgeMap(V& values) {
    for (auto& list : values.faceEdgeKeyValues) {
        for (auto& entry : list) {
            auto& edges = values.faceEdgeMap[entry.first];
            edges.insert(edges.end(), entry.second.begin(), entry.second.end());
        }
        list.clear();
    }
}

// Vertical edges and side faces of the cells of one slab of one depth.
struct _XSliceValues {
    SliceData::XSliceTableData xSliceData;
    std::vector<int64_t> edgeKeys;
    std::vector<uint8_t> edgeSet;
    std::vector<_FaceIsoEdges> faceEdges;
    std::vector<uint8_t> faceSet;
    std::unordered_map<int64_t, std::vector<_IsoEdge>> faceEdgeMap;
    std::unordered_map<int64_t, VertexRecord> edgeVertexMap;
    std::unordered_map<int64_t, int64_t> vertexPairMap;
    std::vector<std::vector<std::pair<int64_t, VertexRecord>>> edgeVertexKeyValues;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> vertexPairKeyValues;
    std::vector<std::vector<std::pair<int64_t, std::vector<_IsoEdge>>>> faceEdgeKeyValues;

    void reset() {
        _SliceValues::clearMaps(faceEdgeMap, edgeVertexMap, vertexPairMap, faceEdgeKeyValues, edgeVertexKeyValues,
                                vertexPairKeyValues);
        _SliceValues::growAndClear(edgeKeys, edgeSet, xSliceData.edgeCount);
        _SliceValues::growAndClear(faceEdges, faceSet, xSliceData.faceCount);
    }
};

// The two live slices and cross-slices of one depth; slice (slab) i is kept at i mod 2.
struct _SlabValues {
    _XSliceValues _xSliceValues[2];
    _SliceValues _sliceValues[2];

    _SlabValues() {
        const size_t threads = static_cast<size_t>(omp_get_max_threads());
        for (auto& x : _xSliceValues) {
            x.edgeVertexKeyValues.resize(threads);
            x.vertexPairKeyValues.resize(threads);
            x.faceEdgeKeyValues.resize(threads);
        }
        for (auto& s : _sliceValues) {
            s.edgeVertexKeyValues.resize(threads);
            s.vertexPairKeyValues.resize(threads);
            s.faceEdgeKeyValues.resize(threads);
        }
    }
    _SliceValues& sliceValues(int i) { return _sliceValues[i & 1]; }
    _XSliceValues& xSliceValues(int i) { return _xSliceValues[i & 1]; }
};

// One extraction run.
class Extraction {
public:
    Extraction(const FEMTree& tree, const DensityEstimator* densityWeights, const DenseNodeData<float>& coefficients,
               float isoValue, CoredMeshData& mesh, const IsoSurfaceExtractor::VertexFiller& filler,
               bool nonLinearFit, bool addBarycenter, bool polygonMesh, bool flipOrientation)
        : tree_(tree), density_(densityWeights), coefficients_(coefficients.data()), isoValue_(isoValue),
          mesh_(mesh), filler_(filler), nonLinearFit_(nonLinearFit), addBarycenter_(addBarycenter),
          polygonMesh_(polygonMesh), flipOrientation_(flipOrientation), maxDepth_(tree.treeMaxDepth),
          keyDepth_(tree.treeMaxDepth + tree.depthOffset), coefficientsData_(coefficients) {}

    void run();

private:
    int globalSlice(int d, int s) const {
        const int D = d + tree_.depthOffset;
        return s + (tree_.depthOffset > 1 ? (1 << (D - 1)) : 0);
    }
    // Numbers the elements of slice s (when withFirst), slab s and slice s + 1 of depth d
    // and clears their values. Called by every thread of the team together.
    void setTables(int d, int s, bool withFirst) {
        _SlabValues& slab = slabValues_[d];
        const int D = d + tree_.depthOffset;
        if (D >= 0 && D < tree_.sortedNodes.levels()) {
            const std::vector<int>& starts = tree_.sortedNodes.sliceOffsets[D];
            SliceData::SliceTableData* first = withFirst ? &slab.sliceValues(s).sliceData : nullptr;
            SliceData::XSliceTableData* x = &slab.xSliceValues(s).xSliceData;
            SliceData::SliceTableData* next = &slab.sliceValues(s + 1).sliceData;
            const int gs = globalSlice(d, s);
            const int slabs = static_cast<int>(starts.size()) - 1;
            const int nodes = gs >= 0 && gs < slabs ? starts[gs + 1] - starts[gs] : 0;
            if (nodes < kSharedTableNodes || !shared(nodes)) {
                alone([&] {
                    SliceData::SetSliceTableData(tree_.sortedNodes, first, x, next, D, gs);
                    resetValues(d, s, withFirst);
                });
                return;
            }
            alone([&] { SliceData::PrepareSliceTableData(starts, first, x, next, gs); });
            // Read after the barrier that ends `alone`: every thread sees the same flag.
            if (failed_.load(std::memory_order_relaxed)) return;
            OneRingKey& key = ringKeys_[omp_get_thread_num()];
            const auto window = [&](int node, int w[27]) {
                const auto& neighbors = key.getNeighbors(tree_.sortedNodes.nodeList[node]).neighbors;
                for (int i = 0; i < 27; i++)
                    w[i] = FEMTree::IsActiveNode(neighbors[i]) ? neighbors[i]->nodeData.index : -1;
            };
            SliceData::NumberSliceTableData(starts, first, x, next, gs, window);
        }
        alone([&] { resetValues(d, s, withFirst); });
    }
    void resetValues(int d, int s, bool withFirst) {
        _SlabValues& slab = slabValues_[d];
        if (withFirst) slab.sliceValues(s).reset(nonLinearFit_);
        slab.sliceValues(s + 1).reset(nonLinearFit_);
        slab.xSliceValues(s).reset();
    }
    const RegularTreeNode* node(int i) const { return tree_.sortedNodes.nodeList[i]; }
    // Window of the one-ring key at local depth d.
    const ConstNeighbors<3>& ring(OneRingKey& key, int d) { return key.window(d + tree_.depthOffset); }

    // The squares on slice `slice` of the cells of the slab below it (high) and of the slab
    // above it (low), cells in node order, the slab below first: the corner pass sets the
    // corner values, then the vertex pass forms each square's marching-squares index and
    // makes the vertices on its crossing edges.
    void setSliceIsoCorners(int depth, int slice, bool high, bool low);
    void setSliceIsoVertices(int depth, int slice, bool high, bool low);
    void setXSliceIsoVertices(int depth, int slab);
    // The edge keys of one side of a slice (of a slab) that the finer depth already made.
    // The threads go on without meeting: the corner pass that always follows reads none of
    // it and ends at a barrier.
    void copyFinerSliceIsoEdgeKeys(int depth, int slice, Direction zDir);
    void copyFinerXSliceIsoEdgeKeys(int depth, int slab);
    void setSliceIsoEdges(int depth, int slice, Direction zDir);
    void setXSliceIsoEdges(int depth, int slab);
    void setIsoSurface(int depth, int slab);
    void mergeMaps(int depth, int slab);
    // Every step of slice o of depth d and of the slab below it, down to its faces.
    void finishSlab(int d, int o);
    // Whether setTables(d, o, false) numbers its slab on the whole team.
    bool tableShared(int d, int o) const {
        if (o >= (1 << d)) return false;
        return shared(tree_._sNodesEnd(d, o) - tree_._sNodesBegin(d, o)) &&
               tree_._sNodesEnd(d, o) - tree_._sNodesBegin(d, o) >= kSharedTableNodes;
    }
    // A slab of fewer nodes is numbered on one thread: sharing it would cost more in
    // barriers than it saves.
    static constexpr int kSharedTableNodes = 1024;

    // The pass runs in one parallel region; every thread of the team calls each step in
    // the same order, and each step ends at a barrier. `forNodes` shares the nodes
    // [begin, end) among the team, or gives them to one thread when there are too few to
    // share; `alone` runs work that must stay in order on one thread. A step that throws
    // leaves the rest of the pass empty, and run() throws its exception.
    // balanced: nodes handed out in small runs as threads free up instead of one equal run
    // per thread (always waits).
    template <typename Body>
    void forNodes(int begin, int end, Body body, bool wait = true, bool balanced = false);
    // Whether a pass over `nodes` nodes is shared among the team: not when the team is one
    // thread, a thread runs the pass alone for it, or the nodes are too few to share.
    static bool shared(int nodes) {
        constexpr int kSharedNodes = 256;
        return nodes >= kSharedNodes && !tAloneForTeam && omp_get_num_threads() > 1;
    }
    template <typename Work>
    void alone(Work work);
    template <typename Work>
    void guarded(Work&& work);

    bool edgeNeeded(OneRingKey& key, int d, unsigned edge);
    // Whether the cell with sorted index i is the first, in node order, of the cells around
    // its cube element e of dimension K (a corner or an edge): no other extraction leaf
    // around the element in the window w comes before it. w[position] gives the window's
    // entries (RingEntries).
    template <unsigned K, typename Window>
    static bool firstCellOf(const Window& w, unsigned e, int i);
    // A vertex pass over the nodes [begin, end), called by every thread of the team.
    // owned(key, i) gives the bit mask of the edges of node i whose vertices node i makes;
    // make(key, i, mask, index, out) makes them, numbered from `index` in bit order, into
    // `out` (or straight into the mesh when out is null). Vertices are numbered in node
    // order whatever the thread count; the threads keep theirs until flushVertices().
    template <typename Owned, typename Make>
    void vertexPass(int begin, int end, Owned owned, Make make);
    // Moves the vertices the threads made into the mesh, in their numbering order. On one
    // thread while the others wait.
    void flushVertices();
    template <typename Values, typename ValuesAt>
    void propagateVertex(OneRingKey& key, const RegularTreeNode* n, int depth, int slice, unsigned edge,
                         const std::pair<int64_t, VertexRecord>& entry, ValuesAt valuesAt);
    template <typename ValuesAt>
    void handUpFace(OneRingKey& key, const RegularTreeNode* n, int depth, int slice, unsigned face, unsigned across,
                    const _FaceIsoEdges& record, ValuesAt valuesAt);
    PlyVertexWithData isoVertex(int axis, const float* start, float x0, float x1,
                                const Point3f* g0, const Point3f* g1, float width);

    const FEMTree& tree_;
    const DensityEstimator* density_;
    const float* coefficients_;
    float isoValue_;
    CoredMeshData& mesh_;
    const IsoSurfaceExtractor::VertexFiller& filler_;
    bool nonLinearFit_, addBarycenter_, polygonMesh_, flipOrientation_;
    int maxDepth_;
    int keyDepth_;  // global finest depth
    int vertexCounter_ = 0;
    const DenseNodeData<float>& coefficientsData_;
    DenseNodeData<float> coarseCoefficients_;
    _Evaluator evaluator_;
    std::vector<_SlabValues> slabValues_;
    std::vector<OneRingKey> ringKeys_;
    ConstPointSupportKey2 weightKey_;
    std::vector<std::vector<std::vector<VertexRecord>>> deferred_;  // per thread, polygons added after a slab
    // Shared vertex passes: each node's edge mask, each thread's count, the vertices each
    // thread made since the last flush, and each pass's counts per thread in pass order.
    std::vector<uint8_t> ownedEdges_;
    std::vector<int> chunkCounts_;
    std::vector<std::vector<PlyVertexWithData>> threadVertices_;
    std::vector<std::vector<int>> pendingPasses_;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

template <typename Work>
void Extraction::guarded(Work&& work) {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
        work();
    } catch (...) {
#pragma omp critical(poisson_extraction_error)
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
}

template <typename Work>
void Extraction::alone(Work work) {
    if (tAloneForTeam) {
        guarded(work);
        return;
    }
    // The team's first thread, never whichever arrives first: what it adds to per-thread
    // lists (and the faces it writes to the mesh store's lists) must not depend on timing.
#pragma omp master
    {
        tAloneForTeam = true;
        guarded(work);
        tAloneForTeam = false;
    }
#pragma omp barrier
}

template <typename Body>
void Extraction::forNodes(int begin, int end, Body body, bool wait, bool balanced) {
    if (!shared(end - begin)) {
        const auto all = [&] {
            for (int i = begin; i < end; i++) body(i);
        };
        if (wait || tAloneForTeam) {
            alone(all);
        } else {
            // The others may already run the next step; the first thread fills its own lists.
#pragma omp master
            guarded(all);
        }
        return;
    }
    if (balanced) {
        // Runs of nodes handed out as threads free up: for passes whose work sits in few nodes.
#pragma omp for schedule(dynamic, 64)
        for (int i = begin; i < end; i++) guarded([&] { body(i); });
    } else if (wait) {
#pragma omp for schedule(static)
        for (int i = begin; i < end; i++) guarded([&] { body(i); });
    } else {
#pragma omp for schedule(static) nowait
        for (int i = begin; i < end; i++) guarded([&] { body(i); });
    }
}

bool Extraction::edgeNeeded(OneRingKey& key, int d, unsigned edge) {
    const ConstNeighbors<3>& w = ring(key, d);
    const unsigned self = HyperCubeTables<3, 1>::IncidentCube[edge];
    for (unsigned k = 0; k < 4; k++)
        if (k != self && !IsValidSpaceNode(w.neighbors[HyperCubeTables<3, 1>::CellOffset[edge][k]])) return true;
    return false;
}

void Extraction::setSliceIsoCorners(int depth, int slice, bool high, bool low) {
    _SliceValues& sValues = slabValues_[depth].sliceValues(slice);
    const bool useCornerKeys = sValues.hasGradients();
    const float* coarse = coarseCoefficients_.data();
    const int begin = tree_._sNodesBegin(depth, high ? slice - 1 : slice);
    const int end = tree_._sNodesEnd(depth, low ? slice : slice - 1);
    const int lowFrom = low ? tree_._sNodesBegin(depth, slice) : end;

    // Neighbouring cells share corners. Each corner not known yet is evaluated once, by the
    // first cell in node order that has it (the first extraction leaf around it), whatever
    // the thread count and whichever thread reaches that cell first. The set flags of this
    // slice are read and written with relaxed atomic accesses: a raised flag only spares a
    // cell the question whether it comes first, so it does not matter when a cell sees its
    // owner's flag. The cells that evaluate sit unevenly in node order (the slab below the
    // slice comes first and owns most shared corners), so the nodes are handed out in small
    // runs as threads free up.
    // note: the marching-squares indices need every corner of the slice; the vertex pass
    // that follows forms them.
    // Each thread of the team looks neighbours up with its own keys.
    ConstCornerSupportKey1 cornerKey;
    ConstPointSupportKey1 pointKey;
    if (useCornerKeys) cornerKey.set(depth + tree_.depthOffset);
    else pointKey.set(depth + tree_.depthOffset);
    forNodes(begin, end, [&](int i) {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsExtractionLeaf(n)) return;
        const Direction zDir = i < lowFrom ? HyperCube::HIGH : HyperCube::LOW;
        const SliceData::_Indices<4>& corners = sValues.sliceData.cornerIndices(i);
        std::optional<RingEntries> window;
        bool prepared = false, isInterior = false;
        for (int c2 = 0; c2 < 4; c2++) {
            const int v = corners[c2];
            if (sharedLoad(sValues.cornerSet[v])) continue;
            if (!window) window.emplace(ringKeys_[Slot()], n);
            const unsigned c = Numbers().corner[zDir][c2];
            if (!firstCellOf<0>(*window, c, i)) continue;
            sharedStore(sValues.cornerSet[v], static_cast<uint8_t>(1));
            if (!prepared) {
                int pd, off[3];
                tree_._localDepthAndOffset(n->parent, pd, off);
                isInterior = pd >= 0;
                for (int k = 0; k < 3; k++) isInterior = isInterior && off[k] > 0 && off[k] < (1 << pd);
                if (useCornerKeys) cornerKey.getNeighbors(n);
                else pointKey.getNeighbors(n);
                prepared = true;
            }
            const Point<float, 4> values =
                useCornerKeys
                    ? GetCornerValues(tree_, cornerKey, n, c, coefficients_, coarse, evaluator_, maxDepth_, isInterior)
                    : GetCornerValues(tree_, pointKey, n, c, coefficients_, coarse, evaluator_, maxDepth_, isInterior);
            sValues.cornerValues[v] = values[0];
            if (useCornerKeys) sValues.cornerGradients[v] = Point3f({values[1], values[2], values[3]});
            // Coarser cells sharing this corner find it set.
            const RegularTreeNode* up = n;
            int d = depth, s = slice;
            while (IsValidSpaceNode(up->parent) && up->childIndex() == static_cast<int>(c) && d > 0) {
                up = up->parent;
                d--;
                s >>= 1;
                _SliceValues& pValues = slabValues_[d].sliceValues(s);
                const int pv = pValues.sliceData.cornerIndices(up->nodeData.index)[c2];
                pValues.cornerValues[pv] = values[0];
                if (pValues.hasGradients()) pValues.cornerGradients[pv] = Point3f({values[1], values[2], values[3]});
                pValues.cornerSet[pv] = 1;
            }
        }
    }, true, true);
}

// Position of the crossing on an edge from `start` along `axis` of length `width`.
PlyVertexWithData Extraction::isoVertex(int axis, const float* start, float x0, float x1,
                                        const Point3f* g0, const Point3f* g1, float width) {
    float t = 0;
    bool fitted = false;
    if (g0 && g1) {
        const float dx0 = (*g0)[axis] * width, dx1 = width * (*g1)[axis];
        const float diff = x1 - x0;
        const double s = diff / ((dx1 + dx0) * 0.5);
        Polynomial<2> P;
        P.coefficients[0] = x0;
        P.coefficients[1] = dx0 * s;
        P.coefficients[2] = static_cast<float>(3 * diff) - s * dx1 - 2 * s * dx0;
        double roots[2];
        const int count = P.getSolutions(isoValue_, roots, 0.0);
        double sum = 0;
        int accepted = 0;
        for (int r = 0; r < count; r++)
            if (roots[r] >= 0 && roots[r] <= 1) {
                sum += roots[r];
                accepted++;
            }
        if (accepted) {
            t = static_cast<float>(sum / accepted);
            fitted = true;
        }
    }
    if (!fitted) {
        if (x0 == x1) fail("[ERROR] Not a zero-crossing root: %g %g\n", x0, x1);
        t = (isoValue_ - x0) / (x1 - x0);
    }
    if (t <= 0 || t >= 1) {
        std::fprintf(stderr, "[WARNING] Bad average root: %f\n", t);
        std::fprintf(stderr, "\t(%f %f) (%f)\n", x0, x1, isoValue_);
        t = t < 0 ? 0.f : std::min(1.f, t);
    }
    Point3f position({start[0], start[1], start[2]});
    position[axis] = static_cast<float>(static_cast<double>(t) * width + start[axis]);
    float depthValue = 1.f, weight;
    if (density_) tree_._getSampleDepthAndWeight(*density_, position, weightKey_, depthValue, weight);
    PlyVertexWithData vertex;
    filler_(vertex, position, depthValue, 0.f);
    return vertex;
}

template <typename Values, typename ValuesAt>
void Extraction::propagateVertex(OneRingKey& key, const RegularTreeNode* n, int depth, int slice, unsigned edge,
                                 const std::pair<int64_t, VertexRecord>& entry, ValuesAt valuesAt) {
    if (!edgeNeeded(key, depth, edge)) return;
    for (unsigned f : HyperCubeTables<3, 1, 2>::OverlapElements[edge]) {
        const RegularTreeNode* up = n;
        int d = depth, s = slice;
        while (IsValidSpaceNode(up->parent) && HyperCubeTables<3, 2, 0>::Overlap[f][up->childIndex()] && d > 0) {
            up = up->parent;
            d--;
            s >>= 1;
            Values& values = valuesAt(d, s);
            values.edgeVertexKeyValues[Slot()].push_back(entry);
            if (!edgeNeeded(key, d, edge)) break;
        }
    }
}

template <unsigned K, typename Window>
bool Extraction::firstCellOf(const Window& w, unsigned e, int i) {
    using Tables = HyperCubeTables<3, K>;
    const unsigned self = Tables::IncidentCube[e];
    for (unsigned k = 0; k < Tables::IncidentCubeNum; k++) {
        if (k == self) continue;
        const unsigned offset = Tables::CellOffset[e][k];
        const RegularTreeNode* c = w[offset];
        if (IsValidSpaceNode(c) && IsExtractionLeaf(c) && c->nodeData.index < i) return false;
    }
    return true;
}

template <typename Owned, typename Make>
void Extraction::vertexPass(int begin, int end, Owned owned, Make make) {
    const int n = end - begin;
    // The density weights share one key: with them the pass stays on one thread.
    if (!shared(n) || density_) {
        alone([&] {
            flushVertices();
            OneRingKey& key = ringKeys_[0];
            for (int i = begin; i < end; i++) {
                const unsigned mask = owned(key, i);
                if (!mask) continue;
                make(key, i, mask, vertexCounter_, nullptr);
                vertexCounter_ += __builtin_popcount(mask);
            }
        });
        return;
    }
    // Each thread takes one run of nodes, in thread order. The first sweep finds the edges
    // each node makes (from flags no thread changes before the barrier) and counts them;
    // the second numbers them after those of the threads before and makes them.
    const int threads = omp_get_num_threads(), t = omp_get_thread_num();
    const int first = begin + static_cast<int>(static_cast<int64_t>(n) * t / threads);
    const int last = begin + static_cast<int>(static_cast<int64_t>(n) * (t + 1) / threads);
    OneRingKey& key = ringKeys_[t];
    const int start = vertexCounter_;  // thread 0 moves it on only after the barrier
    int count = 0;
    guarded([&] {
        for (int i = first; i < last; i++) {
            const unsigned mask = owned(key, i);
            ownedEdges_[i - begin] = static_cast<uint8_t>(mask);
            count += __builtin_popcount(mask);
        }
    });
    chunkCounts_[t] = count;
#pragma omp barrier
    int index = start, total = 0;
    for (int u = 0; u < threads; u++) {
        if (u < t) index += chunkCounts_[u];
        total += chunkCounts_[u];
    }
    if (t == 0) {
        vertexCounter_ = start + total;
        guarded([&] { pendingPasses_.emplace_back(chunkCounts_.begin(), chunkCounts_.begin() + threads); });
    }
    guarded([&] {
        for (int i = first; i < last; i++) {
            const unsigned mask = ownedEdges_[i - begin];
            if (!mask) continue;
            make(key, i, mask, index, &threadVertices_[t]);
            index += __builtin_popcount(mask);
        }
    });
#pragma omp barrier
}

void Extraction::flushVertices() {
    std::vector<size_t> taken(threadVertices_.size(), 0);
    for (const std::vector<int>& pass : pendingPasses_)
        for (size_t t = 0; t < pass.size(); t++)
            for (int k = 0; k < pass[t]; k++) mesh_.addOutOfCorePoint(threadVertices_[t][taken[t]++]);
    pendingPasses_.clear();
    for (auto& list : threadVertices_) list.clear();
}

void Extraction::setSliceIsoVertices(int depth, int slice, bool high, bool low) {
    _SliceValues& sValues = slabValues_[depth].sliceValues(slice);
    const int begin = tree_._sNodesBegin(depth, high ? slice - 1 : slice);
    const int end = tree_._sNodesEnd(depth, low ? slice : slice - 1);
    const int lowFrom = low ? tree_._sNodesBegin(depth, slice) : end;
    // The marching-squares index of node i's square on the slice (its corners are all set
    // by now), then the crossing edges of that square that no earlier cell makes.
    const auto owned = [&](OneRingKey& key, int i) -> unsigned {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsExtractionLeaf(n)) return 0;
        const Direction zDir = i < lowFrom ? HyperCube::HIGH : HyperCube::LOW;
        const SliceData::_Indices<4>& corners = sValues.sliceData.cornerIndices(i);
        unsigned m = 0;
        for (int c2 = 0; c2 < 4; c2++)
            if (sValues.cornerValues[corners[c2]] < isoValue_) m |= 1u << c2;
        sValues.mcIndices[sValues.local(n)] = static_cast<uint8_t>(m);
        if (m == 0 || m == 15) return 0;
        std::optional<RingEntries> window;
        unsigned mask = 0;
        for (unsigned j = 0; j < 4; j++) {
            const unsigned code = Numbers().squareCode[j][m];
            if (code == 0 || code == 3) continue;
            if (sValues.edgeSet[sValues.sliceData.edgeIndices(i)[j]]) continue;
            if (!window) window.emplace(key, n);
            if (firstCellOf<1>(*window, Numbers().edge[zDir][j], i)) mask |= 1u << j;
        }
        return mask;
    };
    const auto make = [&](OneRingKey& key, int i, unsigned mask, int index, std::vector<PlyVertexWithData>* out) {
        const RegularTreeNode* n = node(i);
        const Direction zDir = i < lowFrom ? HyperCube::HIGH : HyperCube::LOW;
        key.getNeighbors(n);
        if (density_) weightKey_.getNeighbors(n);
        int d, off[3];
        tree_._localDepthAndOffset(n, d, off);
        const float w = d >= 0 ? static_cast<float>(1.0 / (1 << d)) : static_cast<float>(1 << -d);
        for (unsigned j = 0; j < 4; j++) {
            if (!((mask >> j) & 1)) continue;
            const unsigned e = Numbers().edge[zDir][j];
            const int v = sValues.sliceData.edgeIndices(i)[j];
            const int64_t key64 = _VertexData::EdgeIndex(n, e, keyDepth_);
            // Geometry of square edge j on this side of the slice.
            const HyperCube::Direction* dirs = Numbers().squareDirs[j];
            float start[3];
            int axis = 0;
            for (int k = 0; k < 2; k++) {
                if (dirs[k] == HyperCube::SPAN) axis = k;
                start[k] = off[k] * w + (dirs[k] == HyperCube::HIGH ? w : 0.f);
            }
            start[2] = off[2] * w + (zDir == HyperCube::HIGH ? w : 0.f);
            const unsigned* ends = HyperCubeTables<2, 1, 0>::OverlapElements[j];
            const int c0 = sValues.sliceData.cornerIndices(i)[ends[0]], c1 = sValues.sliceData.cornerIndices(i)[ends[1]];
            const bool g = sValues.hasGradients();
            const PlyVertexWithData vertex =
                isoVertex(axis, start, sValues.cornerValues[c0], sValues.cornerValues[c1],
                          g ? &sValues.cornerGradients[c0] : nullptr, g ? &sValues.cornerGradients[c1] : nullptr, w);
            if (out) out->push_back(vertex);
            else mesh_.addOutOfCorePoint(vertex);
            sValues.edgeSet[v] = 1;
            sValues.edgeKeys[v] = key64;
            const std::pair<int64_t, VertexRecord> entry(key64, VertexRecord(index++, vertex));
            sValues.edgeVertexKeyValues[Slot()].push_back(entry);
            propagateVertex<_SliceValues>(key, n, depth, slice, e, entry,
                                          [&](int dd, int ss) -> _SliceValues& { return slabValues_[dd].sliceValues(ss); });
        }
    };
    vertexPass(begin, end, owned, make);
}

void Extraction::setXSliceIsoVertices(int depth, int slab) {
    _SliceValues& bValues = slabValues_[depth].sliceValues(slab);
    _SliceValues& fValues = slabValues_[depth].sliceValues(slab + 1);
    _XSliceValues& xValues = slabValues_[depth].xSliceValues(slab);
    const int begin = tree_._sNodesBegin(depth, slab), end = tree_._sNodesEnd(depth, slab);
    const auto cellCode = [&](const RegularTreeNode* n) {
        return static_cast<unsigned>(bValues.mcIndices[bValues.local(n)] | (fValues.mcIndices[fValues.local(n)] << 4));
    };
    // The crossing z-edges of node i that no earlier cell makes.
    const auto owned = [&](OneRingKey& key, int i) -> unsigned {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsExtractionLeaf(n)) return 0;
        const unsigned m = cellCode(n);
        if (m == 0 || m == 255) return 0;
        std::optional<RingEntries> window;
        unsigned mask = 0;
        for (unsigned c = 0; c < 4; c++) {
            const unsigned e = Numbers().edge[HyperCube::SPAN][c];
            const unsigned code = Numbers().zEdgeCode[c][m];
            if (code == 0 || code == 3) continue;
            if (xValues.edgeSet[xValues.xSliceData.edgeIndices(i)[c]]) continue;
            if (!window) window.emplace(key, n);
            if (firstCellOf<1>(*window, e, i)) mask |= 1u << c;
        }
        return mask;
    };
    const auto make = [&](OneRingKey& key, int i, unsigned mask, int index, std::vector<PlyVertexWithData>* out) {
        const RegularTreeNode* n = node(i);
        key.getNeighbors(n);
        if (density_) weightKey_.getNeighbors(n);
        int d, off[3];
        tree_._localDepthAndOffset(n, d, off);
        const float w = d >= 0 ? static_cast<float>(1.0 / (1 << d)) : static_cast<float>(1 << -d);
        for (unsigned c = 0; c < 4; c++) {
            if (!((mask >> c) & 1)) continue;
            const unsigned e = Numbers().edge[HyperCube::SPAN][c];
            const int v = xValues.xSliceData.edgeIndices(i)[c];
            const int64_t key64 = _VertexData::EdgeIndex(n, e, keyDepth_);
            const float start[3] = {off[0] * w + ((c & 1) ? w : 0.f), off[1] * w + ((c & 2) ? w : 0.f), off[2] * w};
            const int c0 = bValues.sliceData.cornerIndices(i)[c], c1 = fValues.sliceData.cornerIndices(i)[c];
            const bool g = bValues.hasGradients() && fValues.hasGradients();
            const PlyVertexWithData vertex =
                isoVertex(2, start, bValues.cornerValues[c0], fValues.cornerValues[c1],
                          g ? &bValues.cornerGradients[c0] : nullptr, g ? &fValues.cornerGradients[c1] : nullptr, w);
            if (out) out->push_back(vertex);
            else mesh_.addOutOfCorePoint(vertex);
            xValues.edgeSet[v] = 1;
            xValues.edgeKeys[v] = key64;
            const std::pair<int64_t, VertexRecord> entry(key64, VertexRecord(index++, vertex));
            xValues.edgeVertexKeyValues[Slot()].push_back(entry);
            propagateVertex<_XSliceValues>(key, n, depth, slab, e, entry,
                                           [&](int dd, int ss) -> _XSliceValues& { return slabValues_[dd].xSliceValues(ss); });
        }
    };
    vertexPass(begin, end, owned, make);
}

void Extraction::copyFinerSliceIsoEdgeKeys(int depth, int slice, Direction zDir) {
    _SliceValues& cValues = slabValues_[depth].sliceValues(slice);
    _SliceValues& fValues = slabValues_[depth + 1].sliceValues(2 * slice);
    const int slab = zDir == HyperCube::LOW ? slice : slice - 1;
    const int begin = tree_._sNodesBegin(depth, slab), end = tree_._sNodesEnd(depth, slab);
    forNodes(begin, end, [&](int i) {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsRefined(n)) return;
        for (unsigned j = 0; j < 4; j++) {
            const int p = cValues.sliceData.edgeIndices(i)[j];
            if (sharedLoad(cValues.edgeSet[p])) continue;
            const unsigned e = Numbers().edge[zDir][j];
            const unsigned* halves = HyperCubeTables<3, 1, 0>::OverlapElements[e];
            const RegularTreeNode* c0 = n->children + halves[0];
            const RegularTreeNode* c1 = n->children + halves[1];
            if (!IsValidSpaceNode(c0) || !IsValidSpaceNode(c1)) continue;
            const int k0 = fValues.sliceData.edgeIndices(c0->nodeData.index)[j];
            const int k1 = fValues.sliceData.edgeIndices(c1->nodeData.index)[j];
            if (fValues.edgeSet[k0] != fValues.edgeSet[k1]) {
                sharedStore(cValues.edgeKeys[p], fValues.edgeSet[k0] ? fValues.edgeKeys[k0] : fValues.edgeKeys[k1]);
                sharedStore(cValues.edgeSet[p], uint8_t{1});
            } else if (fValues.edgeSet[k0]) {
                const std::pair<int64_t, int64_t> pair(fValues.edgeKeys[k0], fValues.edgeKeys[k1]);
                const int thread = Slot();
                cValues.vertexPairKeyValues[thread].push_back(pair);
                const RegularTreeNode* up = n;
                int d = depth, s = slice;
                while (IsValidSpaceNode(up->parent) && HyperCubeTables<3, 1, 0>::Overlap[e][up->childIndex()] && d > 0) {
                    up = up->parent;
                    d--;
                    s >>= 1;
                    slabValues_[d].sliceValues(s).vertexPairKeyValues[thread].push_back(pair);
                }
            }
        }
    }, false);
}

void Extraction::copyFinerXSliceIsoEdgeKeys(int depth, int slab) {
    _XSliceValues& cValues = slabValues_[depth].xSliceValues(slab);
    _XSliceValues& f0Values = slabValues_[depth + 1].xSliceValues(2 * slab);
    _XSliceValues& f1Values = slabValues_[depth + 1].xSliceValues(2 * slab + 1);
    const int begin = tree_._sNodesBegin(depth, slab), end = tree_._sNodesEnd(depth, slab);
    forNodes(begin, end, [&](int i) {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsRefined(n)) return;
        for (unsigned c = 0; c < 4; c++) {
            const int p = cValues.xSliceData.edgeIndices(i)[c];
            if (sharedLoad(cValues.edgeSet[p])) continue;
            const unsigned e = Numbers().edge[HyperCube::SPAN][c];
            const RegularTreeNode* c0 = n->children + c;
            const RegularTreeNode* c1 = n->children + c + 4;
            if (!IsValidSpaceNode(c0) || !IsValidSpaceNode(c1)) continue;
            const int k0 = f0Values.xSliceData.edgeIndices(c0->nodeData.index)[c];
            const int k1 = f1Values.xSliceData.edgeIndices(c1->nodeData.index)[c];
            const bool set0 = f0Values.edgeSet[k0], set1 = f1Values.edgeSet[k1];
            if (set0 != set1) {
                sharedStore(cValues.edgeKeys[p], set0 ? f0Values.edgeKeys[k0] : f1Values.edgeKeys[k1]);
                sharedStore(cValues.edgeSet[p], uint8_t{1});
            } else if (set0) {
                const std::pair<int64_t, int64_t> pair(f0Values.edgeKeys[k0], f1Values.edgeKeys[k1]);
                const int thread = Slot();
                cValues.vertexPairKeyValues[thread].push_back(pair);
                const RegularTreeNode* up = n;
                int d = depth, s = slab;
                while (IsValidSpaceNode(up->parent) && HyperCubeTables<3, 1, 0>::Overlap[e][up->childIndex()] && d > 0) {
                    up = up->parent;
                    d--;
                    s >>= 1;
                    slabValues_[d].sliceValues(s).vertexPairKeyValues[thread].push_back(pair);
                }
            }
        }
    }, false);
}

template <typename ValuesAt>
void Extraction::handUpFace(OneRingKey& key, const RegularTreeNode* n, int depth, int slice, unsigned face,
                            unsigned across, const _FaceIsoEdges& record, ValuesAt valuesAt) {
    const RegularTreeNode* up = n;
    int d = depth, s = slice;
    while (IsValidSpaceNode(up->parent) && HyperCubeTables<3, 2, 0>::Overlap[face][up->childIndex()] && d > 0) {
        up = up->parent;
        d--;
        s >>= 1;
        if (IsRefined(ring(key, d).neighbors[across])) break;
        valuesAt(d, s).faceEdgeKeyValues[Slot()].emplace_back(
            _VertexData::FaceIndex(up, face, keyDepth_),
            std::vector<_IsoEdge>(record.edges, record.edges + record.count));
    }
}

void Extraction::setSliceIsoEdges(int depth, int slice, Direction zDir) {
    _SliceValues& sValues = slabValues_[depth].sliceValues(slice);
    const int slab = zDir == HyperCube::LOW ? slice : slice - 1;
    const unsigned across = zDir == HyperCube::LOW ? 12 : 14;
    const unsigned face = Numbers().face[zDir][0];
    const int begin = tree_._sNodesBegin(depth, slab), end = tree_._sNodesEnd(depth, slab);
    forNodes(begin, end, [&](int i) {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsExtractionLeaf(n)) return;
        const int v = sValues.sliceData.faceIndices(i)[0];
        if (sValues.faceSet[v]) return;
        OneRingKey& key = ringKeys_[Slot()];
        if (IsRefined(RingEntries(key, n)[across])) return;
        const SliceData::_Indices<4>& edges = sValues.sliceData.edgeIndices(i);
        _FaceIsoEdges record;
        SetFaceIsoEdges(sValues.mcIndices[sValues.local(n)],
                        [&](int e) {
                            const int k = edges[e];
                            if (!sValues.edgeSet[k]) fail("[ERROR] Edge not set 1: %d / %d\n", slice, 1 << depth);
                            return sValues.edgeKeys[k];
                        },
                        record);
        sValues.faceEdges[v] = record;
        sValues.faceSet[v] = 1;
        handUpFace(key, n, depth, slice, face, across, record,
                   [&](int dd, int ss) -> _SliceValues& { return slabValues_[dd].sliceValues(ss); });
    });
}

void Extraction::setXSliceIsoEdges(int depth, int slab) {
    _SliceValues& bValues = slabValues_[depth].sliceValues(slab);
    _SliceValues& fValues = slabValues_[depth].sliceValues(slab + 1);
    _XSliceValues& xValues = slabValues_[depth].xSliceValues(slab);
    const int begin = tree_._sNodesBegin(depth, slab), end = tree_._sNodesEnd(depth, slab);
    forNodes(begin, end, [&](int i) {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n) || !IsExtractionLeaf(n)) return;
        const unsigned m = bValues.mcIndices[bValues.local(n)] | (fValues.mcIndices[fValues.local(n)] << 4);
        OneRingKey& key = ringKeys_[Slot()];
        const RingEntries ringEntries(key, n);
        for (unsigned p = 0; p < 4; p++) {
            const unsigned face = Numbers().face[HyperCube::SPAN][p];
            const unsigned across = HyperCubeTables<3, 2>::CellOffsetAntipodal[face];
            const RegularTreeNode* beside = ringEntries[across];
            if (IsRefined(beside)) continue;
            // Two leaves side by side share the face: the first in node order records it,
            // as it would on one thread, and the other leaves it alone.
            if (IsValidSpaceNode(beside) && IsExtractionLeaf(beside) && beside->nodeData.index < i) continue;
            const int v = xValues.xSliceData.faceIndices(i)[p];
            if (xValues.faceSet[v]) continue;
            _FaceIsoEdges record;
            SetFaceIsoEdges(Numbers().sideFaceCode[p][m],
                            [&](int squareEdge) {
                                const unsigned j = Numbers().sideFaceEdge[p][squareEdge];
                                if (j >= 4 && j < 8) {
                                    const int k = xValues.xSliceData.edgeIndices(i)[j - 4];
                                    if (!xValues.edgeSet[k]) fail("[ERROR] Edge not set 3: %d / %d\n", slab, 1 << depth);
                                    return xValues.edgeKeys[k];
                                }
                                _SliceValues& values = j < 4 ? bValues : fValues;
                                const int k = values.sliceData.edgeIndices(i)[j < 4 ? j : j - 8];
                                if (!values.edgeSet[k]) fail("[ERROR] Edge not set 5: %d / %d\n", slab, 1 << depth);
                                return values.edgeKeys[k];
                            },
                            record);
            xValues.faceEdges[v] = record;
            xValues.faceSet[v] = 1;
            handUpFace(key, n, depth, slab, face, across, record,
                       [&](int dd, int ss) -> _XSliceValues& { return slabValues_[dd].xSliceValues(ss); });
        }
    });
}

void Extraction::mergeMaps(int depth, int slab) {
    _SliceValues& b = slabValues_[depth].sliceValues(slab);
    _SliceValues& f = slabValues_[depth].sliceValues(slab + 1);
    _XSliceValues& x = slabValues_[depth].xSliceValues(slab);
    if (!shared(tree_._sNodesEnd(depth, slab) - tree_._sNodesBegin(depth, slab))) {
        alone([&] {
            SetEdgeVertexMap(b);
            SetEdgeVertexMap(f);
            SetEdgeVertexMap(x);
            SetVertexPairMap(b);
            SetVertexPairMap(f);
            SetVertexPairMap(x);
            SetFaceEdgeMap(b);
            SetFaceEdgeMap(f);
            SetFaceEdgeMap(x);
        });
        return;
    }
#pragma omp sections
    {
#pragma omp section
        SetEdgeVertexMap(b);
#pragma omp section
        SetEdgeVertexMap(f);
#pragma omp section
        SetEdgeVertexMap(x);
#pragma omp section
        SetVertexPairMap(b);
#pragma omp section
        SetVertexPairMap(f);
#pragma omp section
        SetVertexPairMap(x);
#pragma omp section
        SetFaceEdgeMap(b);
#pragma omp section
        SetFaceEdgeMap(f);
#pragma omp section
        SetFaceEdgeMap(x);
    }
}

void Extraction::setIsoSurface(int depth, int slab) {
    _SliceValues& bValues = slabValues_[depth].sliceValues(slab);
    _SliceValues& fValues = slabValues_[depth].sliceValues(slab + 1);
    _XSliceValues& xValues = slabValues_[depth].xSliceValues(slab);
    const int begin = tree_._sNodesBegin(depth, slab), end = tree_._sNodesEnd(depth, slab);
    forNodes(begin, end, [&](int i) {
        const RegularTreeNode* n = node(i);
        if (!IsValidSpaceNode(n)) return;
        int d, off[3];
        tree_._localDepthAndOffset(n, d, off);
        bool inside = true;
        for (int k = 0; k < 3; k++) inside = inside && off[k] >= 0 && off[k] < (1 << depth);
        if (!inside || !IsExtractionLeaf(n)) return;
        // Scratch lists kept by each thread from cell to cell.
        thread_local std::vector<_IsoEdge> edges;
        thread_local std::vector<std::vector<int64_t>> loops;
        thread_local std::vector<VertexRecord> polygon;
        edges.clear();
        loops.clear();
        for (unsigned f = 0; f < 6; f++) {
            const _FaceIsoEdges* record = nullptr;
            const std::unordered_map<int64_t, std::vector<_IsoEdge>>* map;
            if (f == 0 || f == 5) {
                _SliceValues& values = f == 0 ? bValues : fValues;
                const int v = values.sliceData.faceIndices(i)[0];
                if (values.faceSet[v]) record = &values.faceEdges[v];
                map = &values.faceEdgeMap;
            } else {
                const int v = xValues.xSliceData.faceIndices(i)[f - 1];
                if (xValues.faceSet[v]) record = &xValues.faceEdges[v];
                map = &xValues.faceEdgeMap;
            }
            if (record) {
                for (int k = 0; k < record->count; k++) edges.push_back(OrientedIsoEdge(record->edges[k], f));
                continue;
            }
            const auto it = map->find(_VertexData::FaceIndex(n, f, keyDepth_));
            if (it == map->end()) {
                if (f == 0 || f == 5) fail("[ERROR] Invalid faces 1: %d  %s\n", i, f == 0 ? "back" : "front");
                fail("[ERROR] Invalid faces 2: %d  %s\n", i, "cross");
            }
            for (const _IsoEdge& e : it->second) edges.push_back(OrientedIsoEdge(e, f));
        }
        int64_t openKey = 0;
        const auto paired = [&](int64_t key, int64_t& next) {
            for (const auto* map : {&bValues.vertexPairMap, &fValues.vertexPairMap, &xValues.vertexPairMap}) {
                const auto it = map->find(key);
                if (it != map->end()) {
                    next = it->second;
                    return true;
                }
            }
            return false;
        };
        if (!_CloseIsoLoops(edges, paired, loops, openKey))
            fail("[ERROR] Failed to close loop [%d: %d %d %d] | (%d): %lld\n", d - 1, off[0], off[1], off[2], i,
                 static_cast<long long>(openKey));
        for (const std::vector<int64_t>& loop : loops) {
            const size_t count = loop.size();
            polygon.resize(count);
            for (size_t k = 0; k < count; k++) {
                const VertexRecord* found = nullptr;
                for (const auto* map : {&bValues.edgeVertexMap, &fValues.edgeVertexMap, &xValues.edgeVertexMap}) {
                    const auto it = map->find(loop[k]);
                    if (it != map->end()) {
                        found = &it->second;
                        break;
                    }
                }
                if (!found) fail("[ERROR] Couldn't find vertex in edge map\n");
                polygon[flipOrientation_ ? count - 1 - k : k] = *found;
            }
            if (_AddIsoPolygons(mesh_, polygon, polygonMesh_, addBarycenter_, vertexCounter_, false) < 0)
                deferred_[Slot()].push_back(polygon);
        }
    });
    alone([&] {
        flushVertices();
        for (auto& list : deferred_) {
            for (auto& polygon : list)
                _AddIsoPolygons(mesh_, polygon, polygonMesh_, addBarycenter_, vertexCounter_, true);
            list.clear();
        }
    });
}

void Extraction::finishSlab(int d, int o) {
    const int res = 1 << d;
    if (d < maxDepth_) {
        // The two sides of the slice and the slab copy from finer data only; the cells of
        // both sides that share an edge write it with the same key.
        if (o > 0) copyFinerSliceIsoEdgeKeys(d, o, HyperCube::HIGH);
        if (o < res) copyFinerSliceIsoEdgeKeys(d, o, HyperCube::LOW);
        copyFinerXSliceIsoEdgeKeys(d, o - 1);
    }
    setSliceIsoCorners(d, o, o > 0, o < res);
    setSliceIsoVertices(d, o, o > 0, o < res);
    if (o > 0) setSliceIsoEdges(d, o, HyperCube::HIGH);
    if (o < res) setSliceIsoEdges(d, o, HyperCube::LOW);
    setXSliceIsoVertices(d, o - 1);
    setXSliceIsoEdges(d, o - 1);
    mergeMaps(d, o - 1);
    setIsoSurface(d, o - 1);
}

void Extraction::run() {
    const_cast<FEMTree&>(tree_)._setFEM1ValidityFlags();
    SliceData::SetHyperCubeTables();
    Numbers();
    coarseCoefficients_ = tree_.coarseCoefficients(coefficientsData_);
    // Every depth's corner pass reads the same tables: one evaluator serves them all.
    evaluator_.set(maxDepth_);
    vertexCounter_ = 0;
    slabValues_.resize(maxDepth_ + 1);
    ringKeys_.resize(omp_get_max_threads());
    for (auto& key : ringKeys_) key.set(keyDepth_);
    weightKey_.set(keyDepth_);

    deferred_.assign(ringKeys_.size(), {});
    // A vertex pass covers at most the two slabs beside one slice.
    int widestPass = 0;
    for (int d = 0; d <= maxDepth_; d++)
        for (int s = 0; s <= (1 << d); s++)
            widestPass = std::max(widestPass, tree_._sNodesEnd(d, std::min(s, (1 << d) - 1)) -
                                                  tree_._sNodesBegin(d, std::max(s - 1, 0)));
    ownedEdges_.assign(static_cast<size_t>(widestPass), 0);
    chunkCounts_.assign(ringKeys_.size(), 0);
    threadVertices_.assign(ringKeys_.size(), {});
    pendingPasses_.clear();
    failed_ = false;
    error_ = nullptr;

#pragma omp parallel if (omp_get_max_threads() > 1)
    {
        for (int d = maxDepth_; d >= 0; d--) setTables(d, 0, true);
        for (int d = maxDepth_; d >= 0; d--) {
            if (d < maxDepth_) copyFinerSliceIsoEdgeKeys(d, 0, HyperCube::LOW);
            setSliceIsoCorners(d, 0, false, true);
            setSliceIsoVertices(d, 0, false, true);
            setSliceIsoEdges(d, 0, HyperCube::LOW);
        }

        // Every finest slab, then the coarser slabs that end on the same plane, finest first:
        // a coarse slab is turned into faces once everything finer inside it is done. A run
        // of depths whose slabs are too small to share goes on the first thread in one go,
        // without the team meeting between their steps (each of those steps would run on
        // that thread alone anyway).
        const auto small = [&](int d, int o) {
            const int res = 1 << d;
            return !shared(tree_._sNodesEnd(d, std::min(o, res - 1)) - tree_._sNodesBegin(d, o - 1));
        };
        for (int s = 0; s < (1 << maxDepth_); s++) {
            for (int o = s + 1, d = maxDepth_; d >= 0;) {
                if (!small(d, o)) {
                    finishSlab(d, o);
                    if (o & 1) break;
                    d--;
                    o >>= 1;
                    continue;
                }
                // The last depth of the run and whether the walk down ends with it.
                int last = d, lastSlice = o;
                bool ends = false;
                for (;;) {
                    if ((lastSlice & 1) || last == 0) {
                        ends = true;
                        break;
                    }
                    if (!small(last - 1, lastSlice >> 1)) break;
                    last--;
                    lastSlice >>= 1;
                }
                alone([&] {
                    for (int dd = d, oo = o; dd >= last; dd--, oo >>= 1) finishSlab(dd, oo);
                });
                if (ends) break;
                d = last - 1;
                o = lastSlice >> 1;
            }
            for (int o = s + 1, d = maxDepth_; d >= 0; d--, o >>= 1) {
                if (o < (1 << (d + 1)) && !tableShared(d, o)) {
                    alone([&] {
                        for (int oo = o, dd = d; dd >= 0; dd--, oo >>= 1) {
                            if (oo < (1 << (dd + 1))) setTables(dd, oo, false);
                            if (oo & 1) break;
                        }
                    });
                    break;
                }
                if (o < (1 << (d + 1))) setTables(d, o, false);
                if (o & 1) break;
            }
        }
    }
    if (error_) std::rethrow_exception(error_);
    flushVertices();
}

}  // namespace

int64_t _VertexData::EdgeIndex(const RegularTreeNode* node, unsigned edge, int maxDepth, int idx[3]) {
    const int D = maxDepth - node->depth;
    for (int k = 0; k < 3; k++) {
        const HyperCube::Direction dir = HyperCubeTables<3, 1>::Directions[edge][k];
        idx[k] = dir == HyperCube::SPAN ? (2 * node->offset[k] + 1) << D
                                        : (node->offset[k] + (dir == HyperCube::HIGH ? 1 : 0)) << (D + 1);
    }
    return static_cast<int64_t>(idx[0]) | static_cast<int64_t>(idx[1]) << 21 | static_cast<int64_t>(idx[2]) << 42;
}

int64_t _VertexData::FaceIndex(const RegularTreeNode* node, unsigned face, int maxDepth, int idx[3]) {
    const int D = maxDepth - node->depth;
    for (int k = 0; k < 3; k++) {
        const HyperCube::Direction dir = HyperCubeTables<3, 2>::Directions[face][k];
        idx[k] = dir == HyperCube::SPAN ? (2 * node->offset[k] + 1) << D
                                        : (node->offset[k] + (dir == HyperCube::HIGH ? 1 : 0)) << (D + 1);
    }
    return static_cast<int64_t>(idx[0]) | static_cast<int64_t>(idx[1]) << 21 | static_cast<int64_t>(idx[2]) << 42;
}

}  // namespace poisson

namespace poisson {

IsoSurfaceExtractor::IsoStats IsoSurfaceExtractor::Extract(const FEMTree& tree, const DensityEstimator* densityWeights,
                                                           const DenseNodeData<float>& coefficients, float isoValue,
                                                           CoredMeshData& mesh, const VertexFiller& vertexFiller,
                                                           bool nonLinearFit, bool addBarycenter, bool polygonMesh,
                                                           bool flipOrientation) {
    Extraction extraction(tree, densityWeights, coefficients, isoValue, mesh, vertexFiller, nonLinearFit, addBarycenter,
                          polygonMesh, flipOrientation);
    extraction.run();
    return IsoStats();
}

}  // namespace poisson

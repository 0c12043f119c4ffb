// The collapse cost of one vertex (Simplifier::msComputeEdgeCostAtVertex).
//
// The cost of collapsing v onto its neighbour u is
//     exp(valence of u) * |v - u|^2 * ((1 - flatness)^2 + regularizer),
// where flatness is the smallest cosine between the two triangles along each edge v-w
// that survives the collapse (w neither u nor a neighbour of u), with v moved onto u;
// v's cost is the cheapest admissible candidate's, times v's weight. This file computes
// exactly the value and the choice of the plain formulation (every candidate in list
// order, every surviving edge's two normals computed in turn), with less work:
// - the triangles of each edge come from the faces of v, not from scanning every
//   neighbour's faces;
// - candidates are tried cheapest lower bound first, and one whose bound cannot beat
//   the current choice is never evaluated;
// - around a closed fan the surviving edges of a candidate are the rest of the ring,
//   each triangle's moved normal is computed once, four at a time in vector registers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <emmintrin.h>

#include "meshtools/mesh_simplifier.h"
#include "meshtools/simplifier_lists.h"

namespace vantor {
namespace {

using simplifier_lists::contains;
using simplifier_lists::cornerOf;
using simplifier_lists::distance;
using simplifier_lists::hasCorner;
using simplifier_lists::isBorder;

const float kLargestCost = std::numeric_limits<float>::max();

// A candidate target: its index in the neighbour list, exp(valence), its distance
// and the lower bound of its cost.
struct Candidate {
    double growth;
    float d;
    float bound;
    uint32_t index;
};

// The collapse cost from exp(valence), the edge length and the flatness; single
// precision inside the bracket, the product with exp(valence) in double.
float costOf(double growth, float d, float flatness, float regularizer) {
    const float bracket = d * d * ((1.0f - flatness) * (1.0f - flatness) + regularizer);
    return static_cast<float>(growth * bracket);
}

// Whether a candidate of cost `cost` and list index i would replace the current
// choice (bestIndex == count: none yet, and then best is the largest float). The
// outcome is that of a walk in list order with a strict comparison: the cheapest, the
// earliest among equal costs, and never a cost at or above the largest float.
bool improves(float cost, size_t i, float best, size_t bestIndex, size_t count) {
    return cost < best || (cost == best && bestIndex != count && i < bestIndex);
}

// exp(valence), remembered per thread for the small whole valences that nearly all
// vertices have; each value is computed once, by the same call as any other.
class GrowthTable {
public:
    // For a valence that is a whole number k >= 0 (as float).
    double whole(size_t k) {
        if (k >= 64) return std::exp(static_cast<double>(static_cast<float>(k)));
        const uint64_t bit = uint64_t{1} << k;
        if (!(known_ & bit)) {
            values_[k] = std::exp(static_cast<double>(static_cast<float>(k)));
            known_ |= bit;
        }
        return values_[k];
    }
    double operator()(float valence) {
        const size_t k = static_cast<size_t>(valence);
        if (valence >= 0.0f && valence < 64.0f && static_cast<float>(k) == valence) return whole(k);
        return std::exp(static_cast<double>(valence));
    }

private:
    double values_[64] = {};
    uint64_t known_ = 0;
};

// A reusable list of plain values: room is made once per call (reset), after which
// entries are appended without further checks.
template <typename T>
class ScratchList {
public:
    void reset(size_t capacity) {
        if (storage_.size() < capacity) storage_.resize(capacity);
        size_ = 0;
    }
    void push_back(const T& value) { storage_[size_++] = value; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return storage_.data(); }
    T& operator[](size_t i) { return storage_[i]; }
    T* begin() { return storage_.data(); }
    T* end() { return storage_.data() + size_; }

private:
    std::vector<T> storage_;
    size_t size_ = 0;
};

// One triangle of v, as the cost reads it: with v at corner c, a the corner before v
// and b the corner after it, the triangle with v moved onto u has the normal
// (a - b) x (u - b); a - b and b are kept, in the arithmetic of that formula.
struct CostTriangle {
    float ab[4];  // the fourth entries only pad the rows for vector loads
    float b[4];
    const msTriangle* triangle;
    int corner;
};

// The first two triangles around the edge v-w (as found in the faces list of w), as
// indices into the CostTriangle list; for each also the neighbour index of its third
// corner (-1: not known). Fewer than two makes v-w a border edge.
struct CostEdge {
    int triangles[2];
    int third[2];
    int found;
};

// Vector width of the moved-normal kernel.
const size_t kWidth = 4;

// Rows of floats for the moved-normal kernel: for each lane the triangle's a - b and b
// (see CostTriangle), one row per coordinate.
struct LaneRows {
    std::vector<float> storage;
    float* ab[3];
    float* b[3];
    void reset(size_t lanes) {
        if (storage.size() < 6 * lanes) storage.resize(6 * lanes);
        for (int k = 0; k < 3; ++k) {
            ab[k] = storage.data() + k * lanes;
            b[k] = storage.data() + (3 + k) * lanes;
        }
    }
    void set(size_t lane, const CostTriangle& t) {
        for (int k = 0; k < 3; ++k) {
            ab[k][lane] = t.ab[k];
            b[k][lane] = t.b[k];
        }
    }
};

// One face of v while its ring is built: v's corner, the corners after and before v,
// and the neighbour index of the one after.
struct FanFace {
    const msTriangle* triangle;
    const msVertex* after;
    const msVertex* before;
    int corner;
    int afterIndex;
};

// The fan of v when it is closed and consistently oriented: triangles T_0 ... T_{k-1}
// in order around v, T_m = (v, s_m, s_{m-1}) in v's orientation, so that the ring
// vertex s_m lies between T_m and T_{m+1}.
struct Ring {
    std::vector<const msTriangle*> triangles;  // T_m
    std::vector<int> corners;                  // v's corner in T_m
    std::vector<const msVertex*> vertices;     // s_m, written round twice
    std::vector<int> positionOf;               // per neighbour index: m with s_m the neighbour
    LaneRows rows;                             // per T_m, written round twice and four more
};

// Per-thread scratch of the cost computation, reused from call to call.
struct CostScratch {
    ScratchList<Candidate> candidates;
    Ring ring;
    // While the ring is built: per face of v, and per neighbour the face it precedes v in.
    std::vector<FanFace> fan;
    std::vector<int> withBefore;
    // The general form: per neighbour its edge, the triangles, and per evaluation
    // the lanes (triangles whose moved normals it needs) and the pairs compared.
    ScratchList<CostTriangle> triangles;
    std::vector<CostEdge> edges;
    ScratchList<int> lanes;
    ScratchList<int> pairs;
    std::vector<uint64_t> laneEvaluation;  // per triangle: the evaluation that gave it a lane
    std::vector<int> laneOf;               // per triangle: that lane
    LaneRows laneRows;
    std::vector<float> normals;  // three rows (x, y, z) of the lanes' unit moved normals
    GrowthTable growth;
    uint64_t evaluation = 0;
};

int indexIn(msVertex* const* list, size_t count, const msVertex* x) {
    for (size_t j = 0; j < count; ++j) {
        if (list[j] == x) return static_cast<int>(j);
    }
    return -1;
}

int addTriangle(ScratchList<CostTriangle>& triangles, const msTriangle* triangle, int c) {
    CostTriangle t;
    t.triangle = triangle;
    t.corner = c;
    const float* a = triangle->vertices[(c + 2) % 3]->position;
    const float* b = triangle->vertices[(c + 1) % 3]->position;
    for (int k = 0; k < 3; ++k) {
        t.ab[k] = a[k] - b[k];
        t.b[k] = b[k];
    }
    t.ab[3] = t.b[3] = 0.0f;
    triangles.push_back(t);
    return static_cast<int>(triangles.size()) - 1;
}

// The plain way for the edge v-w: the first two triangles of the faces of w that hold v.
void scanEdge(const msVertex* v, const msVertex* w, ScratchList<CostTriangle>& triangles, CostEdge& edge) {
    edge.found = 0;
    for (const msTriangle* triangle : w->faces) {
        if (!hasCorner(triangle, v)) continue;
        edge.triangles[edge.found] = addTriangle(triangles, triangle, cornerOf(triangle, v));
        edge.third[edge.found] = -1;
        if (++edge.found == 2) break;
    }
}

// Fills one CostEdge per neighbour of v. A live triangle holding v and w is in the
// faces lists of both, so walking the few faces of v finds the triangles that a scan
// of every neighbour's faces would find; only the order of a pair may differ, and
// nothing that uses a pair depends on its order. An edge with more than two triangles
// (where the first two in the faces of w count), a triangle with a repeated corner
// (listed twice in one faces list) or a neighbour listed twice make the plain scan
// decide.
void gatherEdges(const msVertex* v, CostScratch& scratch) {
    const size_t count = v->neighbors.size();
    msVertex* const* neighbors = v->neighbors.data();
    ScratchList<CostTriangle>& triangles = scratch.triangles;
    std::vector<CostEdge>& edges = scratch.edges;
    // The faces of v, then at most two per edge from the plain scan.
    triangles.reset(v->faces.size() + 2 * count);
    edges.resize(count);
    for (size_t j = 0; j < count; ++j) edges[j].found = 0;

    bool plain = false, crowded = false;
    for (size_t j = 1; j < count && !plain; ++j) plain = indexIn(neighbors, j, neighbors[j]) >= 0;
    for (const msTriangle* triangle : v->faces) {
        if (plain) break;
        const msVertex* const* corners = triangle->vertices;
        if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2] ||
            !hasCorner(triangle, v)) {
            plain = true;
            break;
        }
        const int c = cornerOf(triangle, v);
        const int after = indexIn(neighbors, count, corners[(c + 1) % 3]);
        const int before = indexIn(neighbors, count, corners[(c + 2) % 3]);
        if (after < 0 && before < 0) continue;  // neither linked to v: never examined
        const int t = addTriangle(triangles, triangle, c);
        const int ends[2] = {after, before};
        for (int k = 0; k < 2; ++k) {
            if (ends[k] < 0) continue;
            CostEdge& edge = edges[ends[k]];
            if (edge.found >= 2) {
                edge.found = 3;  // more than two: the scan decides which two count
                crowded = true;
                continue;
            }
            edge.triangles[edge.found] = t;
            edge.third[edge.found] = ends[1 - k];
            ++edge.found;
        }
    }
    if (!plain && !crowded) return;
    for (size_t j = 0; j < count; ++j) {
        if (plain || edges[j].found == 3) scanEdge(v, neighbors[j], triangles, edges[j]);
    }
}

// Builds the Ring of v: true when v has as many faces as neighbours, every face has
// three distinct corners, v among them and the other two neighbours of v, each
// neighbour is the corner before v of exactly one face, and following "the face
// whose corner before v is this face's corner after v" runs once through all faces
// and neighbours. Then every edge v-s_m has exactly the two triangles T_m and T_{m+1},
// which are the two a scan of the faces of s_m finds.
bool buildRing(const msVertex* v, CostScratch& scratch) {
    static const int kAfter[3] = {1, 2, 0}, kBefore[3] = {2, 0, 1};
    const size_t k = v->neighbors.size();
    if (k < 3 || v->faces.size() != k) return false;
    msVertex* const* neighbors = v->neighbors.data();
    std::vector<FanFace>& faces = scratch.fan;
    std::vector<int>& withBefore = scratch.withBefore;
    faces.resize(k);
    withBefore.assign(k, -1);
    for (size_t t = 0; t < k; ++t) {
        const msTriangle* triangle = v->faces[t];
        const msVertex* const* corners = triangle->vertices;
        if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2]) return false;
        const int c = cornerOf(triangle, v);
        if (corners[c] != v) return false;
        FanFace& face = faces[t];
        face.triangle = triangle;
        face.corner = c;
        face.after = corners[kAfter[c]];
        face.before = corners[kBefore[c]];
        face.afterIndex = indexIn(neighbors, k, face.after);
        const int before = indexIn(neighbors, k, face.before);
        if (face.afterIndex < 0 || before < 0 || withBefore[before] >= 0) return false;
        withBefore[before] = static_cast<int>(t);
    }
    Ring& ring = scratch.ring;
    ring.triangles.resize(k);
    ring.corners.resize(k);
    ring.vertices.resize(2 * k);
    ring.positionOf.assign(k, -1);
    // Rows of a - b and b per T_m (a the corner before v, b the one after), written
    // round twice and four more, so that the k - 2 triangles after any position,
    // rounded up to whole vector groups, read straight on.
    const size_t length = 2 * k + kWidth;
    LaneRows& rows = ring.rows;
    rows.reset(length);
    int t = 0;
    for (size_t m = 0; m < k; ++m) {
        const FanFace& face = faces[t];
        const int j = face.afterIndex;
        if (ring.positionOf[j] >= 0) return false;  // a cycle through part of the fan
        ring.positionOf[j] = static_cast<int>(m);
        ring.vertices[m] = ring.vertices[m + k] = neighbors[j];
        ring.triangles[m] = face.triangle;
        ring.corners[m] = face.corner;
        const float* a = face.before->position;
        const float* b = face.after->position;
        for (int d = 0; d < 3; ++d) {
            rows.ab[d][m] = a[d] - b[d];
            rows.b[d][m] = b[d];
        }
        t = withBefore[j];
    }
    if (t != 0) return false;
    for (int d = 0; d < 3; ++d) {
        for (size_t m = k; m < length; ++m) {
            rows.ab[d][m] = rows.ab[d][m - k];
            rows.b[d][m] = rows.b[d][m - k];
        }
    }
    return true;
}

// Unit normals, with v moved onto u, of the triangles given as rows (lanes `start`
// onwards), into three rows (x, y, z); the rows must be readable up to the lane count
// rounded up to whole groups of four (the extra lanes are computed and ignored).
// Returns whether any of the first `laneCount` is degenerate (length below epsilon).
// Every lane does the scalar formula's operations in its order (single-precision
// products and differences, the squared length summed in double, its root rounded to
// single precision), so vector and scalar code give the same bits.
bool movedNormals(const LaneRows& rows, size_t start, size_t laneCount, const float* u, float epsilon, float* nx,
                  float* ny, float* nz) {
    const float* abx = rows.ab[0] + start;
    const float* aby = rows.ab[1] + start;
    const float* abz = rows.ab[2] + start;
    const float* bx = rows.b[0] + start;
    const float* by = rows.b[1] + start;
    const float* bz = rows.b[2] + start;
    bool degenerate = false;
    const __m128 ux = _mm_set1_ps(u[0]), uy = _mm_set1_ps(u[1]), uz = _mm_set1_ps(u[2]);
    const __m128 one = _mm_set1_ps(1.0f), limit = _mm_set1_ps(epsilon);
    for (size_t l = 0; l < laneCount; l += kWidth) {
        const __m128 ax = _mm_loadu_ps(abx + l), ay = _mm_loadu_ps(aby + l), az = _mm_loadu_ps(abz + l);
        const __m128 ubx = _mm_sub_ps(ux, _mm_loadu_ps(bx + l));
        const __m128 uby = _mm_sub_ps(uy, _mm_loadu_ps(by + l));
        const __m128 ubz = _mm_sub_ps(uz, _mm_loadu_ps(bz + l));
        const __m128 cx = _mm_sub_ps(_mm_mul_ps(ay, ubz), _mm_mul_ps(az, uby));
        const __m128 cy = _mm_sub_ps(_mm_mul_ps(az, ubx), _mm_mul_ps(ax, ubz));
        const __m128 cz = _mm_sub_ps(_mm_mul_ps(ax, uby), _mm_mul_ps(ay, ubx));
        auto halfLength = [](__m128 x, __m128 y, __m128 z) {
            const __m128d dx = _mm_cvtps_pd(x), dy = _mm_cvtps_pd(y), dz = _mm_cvtps_pd(z);
            return _mm_cvtpd_ps(
                _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz))));
        };
        const __m128 length = _mm_movelh_ps(halfLength(cx, cy, cz), halfLength(_mm_movehl_ps(cx, cx),
                                                                               _mm_movehl_ps(cy, cy),
                                                                               _mm_movehl_ps(cz, cz)));
        const __m128 inverse = _mm_div_ps(one, length);
        _mm_storeu_ps(nx + l, _mm_mul_ps(cx, inverse));
        _mm_storeu_ps(ny + l, _mm_mul_ps(cy, inverse));
        _mm_storeu_ps(nz + l, _mm_mul_ps(cz, inverse));
        const size_t valid = std::min(kWidth, laneCount - l);
        degenerate = degenerate || (_mm_movemask_ps(_mm_cmplt_ps(length, limit)) & ((1 << valid) - 1)) != 0;
    }
    return degenerate;
}

// min(1, the cosines between lanes l and l + 1 for l = 0 ... laneCount - 2), where a
// NaN cosine counts for nothing; the rows must be readable four lanes past the last.
// Each cosine is the scalar sum of products in its order; only the sign of a zero
// minimum can differ from a walk in order, and the cost reads it only as 1 - flatness.
float consecutiveFlatness(const float* nx, const float* ny, const float* nz, size_t laneCount) {
    float flatness = 1.0f;
    if (laneCount < 2) return flatness;
    const size_t pairs = laneCount - 1;
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 smallest = _mm_set1_ps(1.0f);
    for (size_t l = 0; l < pairs; l += kWidth) {
        const __m128 dot = _mm_add_ps(
            _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(nx + l), _mm_loadu_ps(nx + l + 1)),
                       _mm_mul_ps(_mm_loadu_ps(ny + l), _mm_loadu_ps(ny + l + 1))),
            _mm_mul_ps(_mm_loadu_ps(nz + l), _mm_loadu_ps(nz + l + 1)));
        // Pairs past the last and NaN cosines become +inf, which never wins.
        const size_t valid = std::min(kWidth, pairs - l);
        const __m128i index = _mm_setr_epi32(0, 1, 2, 3);
        const __m128 inRange = _mm_castsi128_ps(_mm_cmplt_epi32(index, _mm_set1_epi32(static_cast<int>(valid))));
        const __m128 keep = _mm_and_ps(inRange, _mm_cmpord_ps(dot, dot));
        smallest = _mm_min_ps(smallest, _mm_or_ps(_mm_and_ps(keep, dot), _mm_andnot_ps(keep, infinity)));
    }
    smallest = _mm_min_ps(smallest, _mm_movehl_ps(smallest, smallest));
    smallest = _mm_min_ps(smallest, _mm_shuffle_ps(smallest, smallest, 1));
    flatness = _mm_cvtss_f32(smallest);
    return flatness;
}

// How a candidate's flatness came out.
enum class Flatness { kAdmissible, kInadmissible, kNotARing };

}  // namespace

void Simplifier::msComputeEdgeCostAtVertex(msVertex* v, float regularizer) const {
    if (v->neighbors.empty()) {
        v->cost = 1e22f;
        v->collapseTarget = nullptr;
        return;
    }
    if (std::isnan(v->weight)) {
        v->cost = 0.0f;
        v->collapseTarget = nullptr;
        return;
    }

    const size_t count = v->neighbors.size();
    msVertex* const* neighbors = v->neighbors.data();
    // Per-thread scratch: costs are computed millions of times and in parallel.
    thread_local CostScratch scratch;
    const bool vBorder = isBorder(v);

    // Step 1: per admissible candidate the terms that do not depend on flatness, and
    // from them a lower bound of its cost (the cost of a perfectly flat result).
    ScratchList<Candidate>& candidates = scratch.candidates;
    candidates.reset(count);
    for (size_t i = 0; i < count; ++i) {
        const msVertex* u = neighbors[i];
        if ((vBorder && !isBorder(u)) || v->onUvSeam != u->onUvSeam) continue;
        Candidate c;
        if (isBorder(u)) {
            float valence = 0.0f;
            for (const msVertex* w : u->neighbors) valence += isBorder(w) ? 1.0f : 2.0f;
            c.growth = scratch.growth(valence);
        } else {
            c.growth = scratch.growth.whole(u->neighbors.size());
        }
        c.index = static_cast<uint32_t>(i);
        c.d = static_cast<float>(distance(v->position, u->position));
        c.bound = costOf(c.growth, c.d, 1.0f, regularizer);
        candidates.push_back(c);
    }
    if (candidates.empty()) {
        v->cost = kLargestCost * v->weight;
        v->collapseTarget = nullptr;
        return;
    }
    // Step 2: the fan of v, in ring order when it is closed; otherwise the triangles
    // around each edge.
    const bool closed = buildRing(v, scratch);
    const Ring& ring = scratch.ring;
    const CostEdge* edges = nullptr;  // gathered when first needed
    // Lanes: at most the faces of v and two triangles per edge from the plain scan,
    // rounded up to a whole vector group.
    const size_t laneRoom = v->faces.size() + 2 * count + kWidth;
    if (scratch.normals.size() < 3 * laneRoom) scratch.normals.resize(3 * laneRoom);
    float* nx = scratch.normals.data();
    float* ny = nx + laneRoom;
    float* nz = ny + laneRoom;

    // Flatness of the collapse onto the ring vertex s_p: the surviving edges are v-s_q
    // for q = p + 2 ... p + k - 2 (s_{p-1} and s_{p+1} are common neighbours of v and
    // u), each between T_q and T_{q+1}, so the moved normals of T_{p+2} ... T_{p+k-1}
    // and the cosines of consecutive ones decide; unless u is linked to one of those
    // s_q as well (then the general form decides).
    auto ringFlatness = [&](const msVertex* u, size_t p, float& flatness) {
        const size_t k = count;
        for (size_t q = p + 2; q <= p + k - 2; ++q) {
            if (contains(u->neighbors, ring.vertices[q])) return Flatness::kNotARing;
        }
        if (k == 3) return Flatness::kInadmissible;  // nothing survives
        const size_t laneCount = k - 2;
        if (movedNormals(ring.rows, p + 2, laneCount, u->position, epsilon, nx, ny, nz)) {
            return Flatness::kInadmissible;  // note: the collapse would flatten a surviving triangle
        }
        flatness = consecutiveFlatness(nx, ny, nz, laneCount);
        return Flatness::kAdmissible;
    };

    // The same for any fan: every other neighbour is tested; a border edge counts as
    // examined (without a cosine) only for a border vertex.
    auto generalFlatness = [&](size_t i, const msVertex* u, float& flatness) {
        if (!edges) {
            gatherEdges(v, scratch);
            edges = scratch.edges.data();
        }
        const uint64_t evaluation = ++scratch.evaluation;
        ScratchList<int>& lanes = scratch.lanes;
        ScratchList<int>& pairs = scratch.pairs;
        const size_t triangleCount = scratch.triangles.size();
        lanes.reset(laneRoom);
        pairs.reset(2 * count);
        scratch.laneRows.reset(laneRoom);
        if (scratch.laneEvaluation.size() < triangleCount) {
            scratch.laneEvaluation.resize(triangleCount, 0);
            scratch.laneOf.resize(triangleCount);
        }
        bool examined = false;
        for (size_t j = 0; j < count; ++j) {
            if (j == i || contains(u->neighbors, neighbors[j])) continue;
            const CostEdge& edge = edges[j];
            if (edge.found < 2) {
                if (vBorder) examined = true;
                continue;
            }
            examined = true;
            for (int t = 0; t < 2; ++t) {
                const int triangle = edge.triangles[t];
                if (scratch.laneEvaluation[triangle] != evaluation) {
                    scratch.laneEvaluation[triangle] = evaluation;
                    scratch.laneOf[triangle] = static_cast<int>(lanes.size());
                    scratch.laneRows.set(lanes.size(), scratch.triangles[triangle]);
                    lanes.push_back(triangle);
                }
                pairs.push_back(scratch.laneOf[triangle]);
            }
        }
        if (!examined) return Flatness::kInadmissible;
        const size_t laneCount = lanes.size();
        if (laneCount > 0) {
            // The last group is completed with copies; they are computed and ignored.
            for (size_t l = laneCount; l < laneCount + kWidth; ++l) scratch.laneRows.set(l, scratch.triangles[lanes[0]]);
            if (movedNormals(scratch.laneRows, 0, laneCount, u->position, epsilon, nx, ny, nz)) {
                return Flatness::kInadmissible;  // note: the collapse would flatten a surviving triangle
            }
        }
        flatness = 1.0f;
        for (size_t e = 0; e < pairs.size(); e += 2) {
            const int a = pairs[e], b = pairs[e + 1];
            const float dot = nx[a] * nx[b] + ny[a] * ny[b] + nz[a] * nz[b];
            if (dot < flatness) flatness = dot;
        }
        return Flatness::kAdmissible;
    };

    // Step 3: full costs, the cheapest bound first (it usually wins), then the others
    // in list order, each only while its bound can still beat the choice so far.
    // note: the cost only grows as the flatness falls ((1 - flatness)^2 >= 0) and every
    // rounding step is monotone, so a candidate whose bound cannot beat the current
    // choice cannot change it; the choice itself does not depend on the order.
    float best = kLargestCost;
    size_t bestIndex = count;
    auto evaluate = [&](const Candidate& c) {
        const size_t i = c.index;
        const msVertex* u = neighbors[i];
        float flatness = 1.0f;
        Flatness outcome = Flatness::kNotARing;
        if (closed) outcome = ringFlatness(u, static_cast<size_t>(ring.positionOf[i]), flatness);
        if (outcome == Flatness::kNotARing) outcome = generalFlatness(i, u, flatness);
        if (outcome != Flatness::kAdmissible) return;
        const float cost = costOf(c.growth, c.d, flatness, regularizer);
        if (improves(cost, i, best, bestIndex, count)) {
            best = cost;
            bestIndex = i;
        }
    };
    size_t first = 0;
    for (size_t k = 1; k < candidates.size(); ++k) {
        if (candidates[k].bound < candidates[first].bound || std::isnan(candidates[first].bound)) first = k;
    }
    evaluate(candidates[first]);
    for (size_t k = 0; k < candidates.size(); ++k) {
        const Candidate& c = candidates[k];
        if (k == first || !(std::isnan(c.bound) || improves(c.bound, c.index, best, bestIndex, count))) continue;
        evaluate(c);
    }

    v->cost = best * v->weight;
    if (bestIndex == count) {
        v->collapseTarget = nullptr;
        return;
    }
    v->collapseTarget = neighbors[bestIndex];

    // Sliver bonus: the two triangles on the chosen edge, with p1 and p2 the corners
    // after and before v.
    if (disableSliverBonus) return;
    const msTriangle* onEdge[2] = {nullptr, nullptr};
    int cornerOnEdge[2] = {0, 0};
    if (closed) {
        const size_t m = static_cast<size_t>(ring.positionOf[bestIndex]);
        onEdge[0] = ring.triangles[m];
        cornerOnEdge[0] = ring.corners[m];
        onEdge[1] = ring.triangles[(m + 1) % count];
        cornerOnEdge[1] = ring.corners[(m + 1) % count];
    } else {
        if (!edges) {
            gatherEdges(v, scratch);
            edges = scratch.edges.data();
        }
        if (edges[bestIndex].found != 2) return;
        for (int t = 0; t < 2; ++t) {
            const CostTriangle& triangle = scratch.triangles[edges[bestIndex].triangles[t]];
            onEdge[t] = triangle.triangle;
            cornerOnEdge[t] = triangle.corner;
        }
    }
    float g = sliverThreshold;
    for (int t = 0; t < 2; ++t) {
        const int c = cornerOnEdge[t];
        const float* p1 = onEdge[t]->vertices[(c + 1) % 3]->position;
        const float* p2 = onEdge[t]->vertices[(c + 2) % 3]->position;
        const float r = static_cast<float>((distance(v->position, p2) + distance(v->position, p1)) /
                                               distance(p1, p2) -
                                           1.0);
        if (r < g) g = r;
    }
    if (g < sliverThreshold) v->cost *= std::max(g, epsilon);
}

}  // namespace vantor

#include "fitting/supernodal_ldlt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <utility>
#include <cstdio>
#include <cstdlib>

#include "compute/gemm.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"
#include "core/check.h"
#include "meshtools/parallel_loop.h"

namespace {

// Pivot rows factorised one by one before their block updates the rest of the front.
constexpr int kPivotBlock = 64;
// Below this many multiply-adds a block update runs as plain loops: packing operands for
// the matrix product would cost more than it saves.
constexpr double kDirectUpdateWork = 32.0 * 32.0 * 32.0;
// A pivot at most this fraction of its diagonal matrix entry counts as zero: a few float
// roundings (16 epsilon).
constexpr float kZeroPivot = 16 * std::numeric_limits<float>::epsilon();
// Work areas above this many values are released after their front.
constexpr size_t kKeptFrontValues = size_t(1) << 20;
// Below this many multiply-adds the whole factorisation stays on the calling thread.
constexpr double kParallelWork = 2.0e6;
// A supernode at the top of the tree with at least this many multiply-adds is
// factorised on the calling thread, where its dense products can use the pool.
constexpr double kCallerFrontWork = 4.0e6;

// The permuted pattern without its diagonal, both ways: for permuted column j, `upper`
// lists the rows i < j and `lower` the rows i > j that hold an entry (in no order).
struct PermutedPattern {
    std::vector<int> upperStart, upper, lowerStart, lower;
};

PermutedPattern permutedPattern(const SparseMatrixF& matrix, const std::vector<int>& position) {
    const int n = static_cast<int>(matrix.rows());
    PermutedPattern p;
    p.upperStart.assign(n + 1, 0);
    p.lowerStart.assign(n + 1, 0);
    for (int c = 0; c < n; ++c)
        for (SparseMatrixF::InnerIterator it(matrix, c); it; ++it) {
            const int r = static_cast<int>(it.row());
            if (r <= c) continue;  // the diagonal, or the upper triangle that is never read
            const int a = position[r], b = position[c];
            ++p.upperStart[std::max(a, b) + 1];
            ++p.lowerStart[std::min(a, b) + 1];
        }
    for (int j = 0; j < n; ++j) {
        p.upperStart[j + 1] += p.upperStart[j];
        p.lowerStart[j + 1] += p.lowerStart[j];
    }
    p.upper.resize(p.upperStart[n]);
    p.lower.resize(p.lowerStart[n]);
    std::vector<int> upperFill(p.upperStart.begin(), p.upperStart.end() - 1);
    std::vector<int> lowerFill(p.lowerStart.begin(), p.lowerStart.end() - 1);
    for (int c = 0; c < n; ++c)
        for (SparseMatrixF::InnerIterator it(matrix, c); it; ++it) {
            const int r = static_cast<int>(it.row());
            if (r <= c) continue;
            const int a = std::min(position[r], position[c]), b = std::max(position[r], position[c]);
            p.upper[upperFill[b]++] = a;
            p.lower[lowerFill[a]++] = b;
        }
    return p;
}

// Elimination tree of the permuted pattern: parent[j] is the first row below j in
// column j of the factor, -1 at a root.
std::vector<int> eliminationTree(const PermutedPattern& p, int n) {
    std::vector<int> parent(n, -1), ancestor(n, -1);
    for (int j = 0; j < n; ++j)
        for (int q = p.upperStart[j]; q < p.upperStart[j + 1]; ++q) {
            // Climb from the entry's row to the root of its current subtree, compressing the path.
            for (int i = p.upper[q]; i != -1 && i < j;) {
                const int next = ancestor[i];
                ancestor[i] = j;
                if (next == -1) parent[i] = j;
                i = next;
            }
        }
    return parent;
}

// Postorder of a forest (children visited in ascending order, roots too): post[k] is
// the node visited k-th.
std::vector<int> postorder(const std::vector<int>& parent) {
    const int n = static_cast<int>(parent.size());
    std::vector<int> head(n, -1), next(n, -1);
    for (int j = n - 1; j >= 0; --j)
        if (parent[j] != -1) {
            next[j] = head[parent[j]];
            head[parent[j]] = j;
        }
    std::vector<int> post;
    post.reserve(n);
    std::vector<int> stack;
    for (int root = 0; root < n; ++root) {
        if (parent[root] != -1) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const int v = stack.back();
            const int child = head[v];
            if (child == -1) {
                stack.pop_back();
                post.push_back(v);
            } else {
                head[v] = next[child];
                stack.push_back(child);
            }
        }
    }
    return post;
}

// Entries below the diagonal in each column of the factor: row i of the factor holds
// the columns on the tree paths from its matrix entries up to i.
std::vector<int> columnCounts(const PermutedPattern& p, const std::vector<int>& parent) {
    const int n = static_cast<int>(parent.size());
    std::vector<int> count(n, 0), mark(n, -1);
    for (int i = 0; i < n; ++i) {
        mark[i] = i;
        for (int q = p.upperStart[i]; q < p.upperStart[i + 1]; ++q)
            for (int c = p.upper[q]; mark[c] != i; c = parent[c]) {
                mark[c] = i;
                ++count[c];
            }
    }
    return count;
}

std::vector<int> inverse(const std::vector<int>& order) {
    std::vector<int> position(order.size());
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int>(i);
    return position;
}

// Values of the first k rows of an upper triangle m wide, row i holding columns i .. m - 1
// (a supernode's rows of U, an update matrix); also where row k starts.
size_t packedSize(size_t k, size_t m) { return k * m - k * (k - 1) / 2; }

// Whether merging a child supernode into its parent pays: small supernodes merge even
// at the cost of many explicit zeros, large ones only when the zeros are few.
bool worthMerging(int columns, double zeroFraction) {
    if (columns <= 4) return true;
    if (columns <= 16) return zeroFraction < 0.8;
    if (columns <= 48) return zeroFraction < 0.1;
    return zeroFraction < 0.05;
}

// C (rows x rows, row stride ldc, upper triangle) -= Wᵀ·U for the K rows of W (row stride
// ldw) and U (row stride ldu), each `rows` long.
void subtractUpdate(float* C, size_t ldc, const float* W, size_t ldw, const float* U, size_t ldu, size_t rows,
                    size_t K) {
    if (static_cast<double>(rows) * static_cast<double>(rows) * static_cast<double>(K) < kDirectUpdateWork) {
        for (size_t p = 0; p < K; ++p) {
            const float* w = W + p * ldw;
            const float* u = U + p * ldu;
            for (size_t r = 0; r < rows; ++r) {
                const float wr = w[r];
                float* c = C + r * ldc;
                for (size_t j = r; j < rows; ++j) c[j] -= wr * u[j];
            }
        }
        return;
    }
    // note: the product cuts its work the same way whether it runs on one thread or
    // several, so the sums do not depend on the thread count.
    fast_gemmf(C, W, U, rows, rows, K, ldc, ldw, ldu, kGemmTransA | kGemmTransB | kGemmSymmetric | kGemmNoMirror,
               -1.0f);
}

// Partial LDLᵀ of a dense front (m x m, row-major, upper triangle): eliminates its first
// k rows, leaving U's rows (unit diagonal implied) in them, D in d and the Schur
// complement in rows and columns k.. . False on a pivot that is zero or within a few
// roundings of its row's diagonal matrix entry (in `diagonal`).
bool factorizeFront(float* F, size_t m, size_t k, const float* diagonal, float* d, std::vector<float>& scratch) {
    for (size_t i0 = 0; i0 < k; i0 += kPivotBlock) {
        const size_t i1 = std::min(k, i0 + kPivotBlock);
        const size_t rest = m - i1;
        scratch.resize((i1 - i0) * rest);
        float* W = scratch.data();  // the block's rows of D·U beyond the block
        for (size_t i = i0; i < i1; ++i) {
            float* row = F + i * m;
            const float pivot = row[i];
            // note: a singular system seldom leaves an exact zero: its last pivot is what
            // the roundings of the elimination left of its diagonal entry.
            if (std::fabs(pivot) <= kZeroPivot * std::fabs(diagonal[i])) return false;
            d[i] = pivot;
            const float inverse = 1.0f / pivot;
            for (size_t r = i + 1; r < i1; ++r) {
                const float u = row[r] * inverse;
                float* target = F + r * m;
                for (size_t j = r; j < m; ++j) target[j] -= u * row[j];
            }
            // note: with no rest the scratch may be empty and W null, which memcpy may not take.
            if (rest > 0) std::memcpy(W + (i - i0) * rest, row + i1, rest * sizeof(float));
            for (size_t j = i + 1; j < m; ++j) row[j] *= inverse;
        }
        if (rest > 0) subtractUpdate(F + i1 * m + i1, m, W, rest, F + i0 * m + i1, m, rest, i1 - i0);
    }
    return true;
}

}  // namespace

double SupernodalLdlt::orderCost(const SparseMatrixF& lower, const std::vector<int>& order) {
    const int n = static_cast<int>(lower.rows());
    const PermutedPattern pattern = permutedPattern(lower, inverse(order));
    const std::vector<int> count = columnCounts(pattern, eliminationTree(pattern, n));
    double cost = 0;
    for (int c : count) cost += static_cast<double>(c) * c;
    return cost;
}

void SupernodalLdlt::analyze(const SparseMatrixF& lower, const std::vector<int>& order) {
    CHECK_EQ(lower.rows(), lower.cols());
    CHECK(lower.isCompressed());
    const int n = static_cast<int>(lower.rows());
    CHECK_EQ(order.size(), static_cast<size_t>(n));
    {
        std::vector<char> seen(n, 0);
        for (int v : order) {
            CHECK(v >= 0 && v < n && !seen[v]) << "the elimination order is not a permutation";
            seen[v] = 1;
        }
    }
    n_ = n;
    patternOuter_.assign(lower.outerIndexPtr(), lower.outerIndexPtr() + n + 1);
    patternInner_.assign(lower.innerIndexPtr(), lower.innerIndexPtr() + lower.nonZeros());
    values_.clear();
    diagonal_.clear();

    // Postorder the given order: the fill stays, and every subtree becomes a run of columns.
    std::vector<int> post;
    {
        const PermutedPattern pattern = permutedPattern(lower, inverse(order));
        post = postorder(eliminationTree(pattern, n));
    }
    std::vector<int> postordered(n);
    for (int k = 0; k < n; ++k) postordered[k] = order[post[k]];
    PermutedPattern pattern = permutedPattern(lower, inverse(postordered));
    std::vector<int> parent = eliminationTree(pattern, n);
    const std::vector<int> count = columnCounts(pattern, parent);

    // Fundamental supernodes: chains of single children whose structure shrinks by one.
    std::vector<int> childCount(n, 0);
    for (int j = 0; j < n; ++j)
        if (parent[j] != -1) ++childCount[parent[j]];
    std::vector<int> fundamentalFirst, fundamentalOf(n);
    for (int j = 0; j < n; ++j) {
        if (j == 0 || parent[j - 1] != j || childCount[j] != 1 || count[j - 1] != count[j] + 1)
            fundamentalFirst.push_back(j);
        fundamentalOf[j] = static_cast<int>(fundamentalFirst.size()) - 1;
    }
    const int fundamentals = static_cast<int>(fundamentalFirst.size());
    fundamentalFirst.push_back(n);

    // Merging small supernodes into their parents (relaxed amalgamation), children before
    // parents: a merged group keeps its columns (k), its rows (m, own columns included)
    // and the factor values it really needs.
    std::vector<int> fundamentalParent(fundamentals, -1), columns(fundamentals), mergedInto(fundamentals, -1);
    std::vector<size_t> rowsOf(fundamentals);
    std::vector<double> needed(fundamentals, 0);
    std::vector<std::vector<int>> fundamentalChildren(fundamentals);
    for (int s = 0; s < fundamentals; ++s) {
        const int f = fundamentalFirst[s], last = fundamentalFirst[s + 1] - 1;
        columns[s] = last - f + 1;
        rowsOf[s] = static_cast<size_t>(count[f]) + 1;
        for (int j = f; j <= last; ++j) needed[s] += count[j] + 1.0;
        if (parent[last] != -1) {
            fundamentalParent[s] = fundamentalOf[parent[last]];
            fundamentalChildren[fundamentalParent[s]].push_back(s);
        }
    }
    for (int s = 0; s < fundamentals; ++s)
        for (int c : fundamentalChildren[s]) {
            const int k = columns[c] + columns[s];
            const size_t m = static_cast<size_t>(columns[c]) + rowsOf[s];
            const double stored = static_cast<double>(packedSize(static_cast<size_t>(k), m));
            if (!worthMerging(k, (stored - needed[c] - needed[s]) / stored)) continue;
            mergedInto[c] = s;
            columns[s] = k;
            rowsOf[s] = m;
            needed[s] += needed[c];
        }
    std::vector<int> groupOf(fundamentals);
    for (int s = fundamentals - 1; s >= 0; --s) groupOf[s] = mergedInto[s] == -1 ? s : groupOf[mergedInto[s]];

    // The groups in postorder of their tree, each group's columns in a run (its members in
    // ascending order, so a member's descendants still come first).
    std::vector<int> groupParent(fundamentals, -1);
    std::vector<std::vector<int>> members(fundamentals);
    for (int s = 0; s < fundamentals; ++s) {
        members[groupOf[s]].push_back(s);
        if (groupOf[s] == s && fundamentalParent[s] != -1) groupParent[s] = groupOf[fundamentalParent[s]];
    }
    std::vector<int> groupTree(fundamentals, -1);  // non-groups are roots with no members
    for (int s = 0; s < fundamentals; ++s)
        if (groupOf[s] == s) groupTree[s] = groupParent[s];
    order_.clear();
    order_.reserve(n);
    first_.clear();
    for (int g : postorder(groupTree)) {
        if (groupOf[g] != g) continue;
        first_.push_back(static_cast<int>(order_.size()));
        for (int s : members[g])
            for (int j = fundamentalFirst[s]; j < fundamentalFirst[s + 1]; ++j) order_.push_back(postordered[j]);
    }
    CHECK_EQ(order_.size(), static_cast<size_t>(n));
    first_.push_back(n);
    const int supernodes = static_cast<int>(first_.size()) - 1;

    // The final pattern and tree; supernodes and their parents.
    const std::vector<int> position = inverse(order_);
    pattern = permutedPattern(lower, position);
    parent = eliminationTree(pattern, n);
    std::vector<int> supernodeOf(n);
    for (int s = 0; s < supernodes; ++s)
        for (int j = first_[s]; j < first_[s + 1]; ++j) supernodeOf[j] = s;
    parent_.assign(supernodes, -1);
    std::vector<int> childCounts(supernodes + 1, 0);
    for (int s = 0; s < supernodes; ++s) {
        const int last = first_[s + 1] - 1;
        for (int j = first_[s]; j < last; ++j) CHECK(parent[j] >= first_[s] && parent[j] <= last);
        if (parent[last] != -1) {
            parent_[s] = supernodeOf[parent[last]];
            ++childCounts[parent_[s] + 1];
        }
    }
    childStart_.assign(supernodes + 1, 0);
    for (int s = 0; s < supernodes; ++s) childStart_[s + 1] = childStart_[s] + childCounts[s + 1];
    children_.resize(childStart_[supernodes]);
    {
        std::vector<int> fill(childStart_.begin(), childStart_.end() - 1);
        for (int s = 0; s < supernodes; ++s)
            if (parent_[s] != -1) children_[fill[parent_[s]]++] = s;
    }
    descendantFirst_.resize(supernodes);
    for (int s = 0; s < supernodes; ++s)
        descendantFirst_[s] = childStart_[s] == childStart_[s + 1] ? s : descendantFirst_[children_[childStart_[s]]];

    // Rows of each supernode: its columns, then the rows of its matrix entries and of its
    // children's updates below them; the children's update rows as positions in the parent.
    rowStart_.assign(1, 0);
    rows_.clear();
    relStart_.assign(supernodes + 1, 0);
    rel_.clear();
    std::vector<int> mark(n, -1), where(n, -1);
    valueStart_.assign(1, 0);
    cost_.assign(supernodes, 0);
    for (int s = 0; s < supernodes; ++s) {
        const int f = first_[s], end = first_[s + 1];
        const size_t begin = rows_.size();
        for (int j = f; j < end; ++j) {
            rows_.push_back(j);
            mark[j] = s;
        }
        for (int j = f; j < end; ++j)
            for (int q = pattern.lowerStart[j]; q < pattern.lowerStart[j + 1]; ++q) {
                const int r = pattern.lower[q];
                if (mark[r] != s) {
                    mark[r] = s;
                    rows_.push_back(r);
                }
            }
        for (int q = childStart_[s]; q < childStart_[s + 1]; ++q) {
            const int c = children_[q];
            const size_t own = static_cast<size_t>(first_[c + 1] - first_[c]);
            for (size_t a = rowStart_[c] + own; a < rowStart_[c + 1]; ++a) {
                const int r = rows_[a];
                if (mark[r] != s) {
                    mark[r] = s;
                    rows_.push_back(r);
                }
            }
        }
        std::sort(rows_.begin() + begin + (end - f), rows_.end());
        rowStart_.push_back(rows_.size());
        for (size_t a = begin; a < rows_.size(); ++a) where[rows_[a]] = static_cast<int>(a - begin);
        for (int q = childStart_[s]; q < childStart_[s + 1]; ++q) {
            const int c = children_[q];
            const size_t own = static_cast<size_t>(first_[c + 1] - first_[c]);
            relStart_[c] = rel_.size();
            for (size_t a = rowStart_[c] + own; a < rowStart_[c + 1]; ++a) rel_.push_back(where[rows_[a]]);
        }
        const double k = end - f, m = static_cast<double>(rows_.size() - begin);
        valueStart_.push_back(valueStart_.back() + packedSize(static_cast<size_t>(k), static_cast<size_t>(m)));
        for (double i = 0; i < k; ++i) cost_[s] += (m - i - 1) * (m - i) / 2;
    }
    relStart_[supernodes] = rel_.size();

    // Where each matrix entry goes: the front of the supernode of its earlier unknown.
    entryStart_.assign(supernodes + 1, 0);
    const size_t stored = patternInner_.size();
    std::vector<int> entryNode(stored, -1);
    for (int c = 0; c < n; ++c)
        for (int e = patternOuter_[c]; e < patternOuter_[c + 1]; ++e) {
            const int r = patternInner_[e];
            if (r < c) continue;
            entryNode[e] = supernodeOf[std::min(position[r], position[c])];
            ++entryStart_[entryNode[e] + 1];
        }
    for (int s = 0; s < supernodes; ++s) entryStart_[s + 1] += entryStart_[s];
    entries_.resize(entryStart_[supernodes]);
    entryTarget_.resize(entries_.size());
    {
        std::vector<size_t> fill(entryStart_.begin(), entryStart_.end() - 1);
        for (size_t e = 0; e < stored; ++e)
            if (entryNode[e] != -1) entries_[fill[entryNode[e]]++] = static_cast<int>(e);
    }
    std::vector<int> columnOf(stored);
    for (int c = 0; c < n; ++c)
        for (int e = patternOuter_[c]; e < patternOuter_[c + 1]; ++e) columnOf[e] = c;
    for (int s = 0; s < supernodes; ++s) {
        for (size_t a = rowStart_[s]; a < rowStart_[s + 1]; ++a) where[rows_[a]] = static_cast<int>(a - rowStart_[s]);
        const size_t m = rowStart_[s + 1] - rowStart_[s];
        for (size_t q = entryStart_[s]; q < entryStart_[s + 1]; ++q) {
            const int e = entries_[q];
            const int a = position[patternInner_[e]], b = position[columnOf[e]];
            const int lo = std::min(a, b), hi = std::max(a, b);
            entryTarget_[q] = static_cast<size_t>(lo - first_[s]) * m + static_cast<size_t>(where[hi]);
        }
    }
    planThreads();
}

void SupernodalLdlt::planThreads() {
    const int supernodes = static_cast<int>(first_.size()) - 1;
    onCaller_.assign(supernodes, 0);
    totalWork_ = 0;
    for (int s = 0; s < supernodes; ++s) totalWork_ += cost_[s];
    // From each root down, while the supernode is large and the only child of its parent:
    // nothing else could run beside it.
    for (int s = supernodes - 1; s >= 0; --s) {
        const int p = parent_[s];
        const bool alone = p == -1 || (onCaller_[p] && childStart_[p + 1] - childStart_[p] == 1);
        if (alone && cost_[s] >= kCallerFrontWork) onCaller_[s] = 1;
    }
}

bool SupernodalLdlt::factorizeNode(int s, const float* matrixValues, std::vector<std::vector<float>>& updates,
                                   std::vector<float>& front, std::vector<float>& scratch) {
    const size_t k = static_cast<size_t>(first_[s + 1] - first_[s]);
    const size_t m = rowStart_[s + 1] - rowStart_[s];
    front.assign(m * m, 0.0f);
    float* F = front.data();
    for (size_t q = entryStart_[s]; q < entryStart_[s + 1]; ++q) F[entryTarget_[q]] = matrixValues[entries_[q]];
    std::vector<float> diagonal(k);  // the pivots' matrix entries, the scale of a zero pivot
    for (size_t i = 0; i < k; ++i) diagonal[i] = F[i * m + i];
    // Children's updates, in ascending order.
    for (int q = childStart_[s]; q < childStart_[s + 1]; ++q) {
        const int c = children_[q];
        std::vector<float>& update = updates[c];
        const size_t u = rowStart_[c + 1] - rowStart_[c] - static_cast<size_t>(first_[c + 1] - first_[c]);
        const int* rel = rel_.data() + relStart_[c];
        const float* source = update.data();
        for (size_t a = 0; a < u; ++a) {
            float* target = F + static_cast<size_t>(rel[a]) * m;
            for (size_t b = a; b < u; ++b) target[rel[b]] += *source++;
        }
        std::vector<float>().swap(update);
    }
    if (!factorizeFront(F, m, k, diagonal.data(), diagonal_.data() + first_[s], scratch)) return false;
    float* stored = values_.data() + valueStart_[s];
    for (size_t i = 0; i < k; stored += m - i, ++i) std::memcpy(stored, F + i * m + i, (m - i) * sizeof(float));
    const size_t u = m - k;
    if (parent_[s] != -1 && u > 0) {
        std::vector<float>& update = updates[s];
        update.resize(packedSize(u, u));
        float* packed = update.data();
        for (size_t a = 0; a < u; packed += u - a, ++a)
            std::memcpy(packed, F + (k + a) * m + k + a, (u - a) * sizeof(float));
    }
    // note: a thread keeps its work areas from front to front, but not those of the few
    // large fronts at the top, which would otherwise stay held by every thread.
    if (front.capacity() > kKeptFrontValues) std::vector<float>().swap(front);
    if (scratch.capacity() > kKeptFrontValues) std::vector<float>().swap(scratch);
    return true;
}

bool SupernodalLdlt::factorize(const SparseMatrixF& lower) {
    CHECK(lower.rows() == n_ && lower.cols() == n_ && lower.isCompressed() &&
          std::equal(patternOuter_.begin(), patternOuter_.end(), lower.outerIndexPtr()) &&
          static_cast<size_t>(lower.nonZeros()) == patternInner_.size() &&
          std::equal(patternInner_.begin(), patternInner_.end(), lower.innerIndexPtr()))
        << "the matrix's pattern is not the analysed one";
    const FlushDenormals flush;
    values_.resize(valueStart_.back());
    diagonal_.resize(n_);
    const int supernodes = static_cast<int>(first_.size()) - 1;
    const float* matrixValues = lower.valuePtr();
    std::vector<std::vector<float>> updates(supernodes);
    std::vector<float> front, scratch;
    size_t threads = NUM_THREADS;
    if (get_num_tasks() > 0 || vantor::insideParallelFor() || totalWork_ < kParallelWork) threads = 1;
    if (threads == 1) {
        for (int s = 0; s < supernodes; ++s)
            if (!factorizeNode(s, matrixValues, updates, front, scratch)) return false;
        return true;
    }

    // Supernodes as tasks on the pool, each once its children are done; then the large
    // ones at the top, on the calling thread, whose dense products use the pool.
    struct Schedule {
        SupernodalLdlt* self;
        const float* matrixValues;
        std::vector<std::vector<float>>* updates;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> ready;    // supernodes whose children are done
        std::vector<int> pending;  // per supernode, children not yet done
        int remaining = 0;         // supernodes left to the pool
        bool failed = false;
    } schedule;
    schedule.self = this;
    schedule.matrixValues = matrixValues;
    schedule.updates = &updates;
    schedule.pending.assign(supernodes, 0);
    for (int s = 0; s < supernodes; ++s) {
        if (onCaller_[s]) continue;
        ++schedule.remaining;
        schedule.pending[s] = childStart_[s + 1] - childStart_[s];
        if (schedule.pending[s] == 0) schedule.ready.push_back(s);
    }
    std::reverse(schedule.ready.begin(), schedule.ready.end());  // the first leaves are taken first
    do_parallel(
        [](void* arg) {
            Schedule& work = *static_cast<Schedule*>(arg);
            SupernodalLdlt& self = *work.self;
            std::vector<float> front, scratch;
            for (;;) {
                int s;
                {
                    std::unique_lock<std::mutex> lock(work.mutex);
                    work.changed.wait(lock, [&] { return !work.ready.empty() || work.remaining == 0 || work.failed; });
                    if (work.remaining == 0 || work.failed) return;
                    s = work.ready.back();
                    work.ready.pop_back();
                }
                bool factorised = false;
                try {
                    factorised = self.factorizeNode(s, work.matrixValues, *work.updates, front, scratch);
                } catch (...) {
                    {
                        const std::lock_guard<std::mutex> lock(work.mutex);
                        work.failed = true;
                    }
                    work.changed.notify_all();
                    throw;
                }
                {
                    const std::lock_guard<std::mutex> lock(work.mutex);
                    --work.remaining;
                    if (!factorised) work.failed = true;
                    const int p = self.parent_[s];
                    if (factorised && p != -1 && !self.onCaller_[p] && --work.pending[p] == 0) work.ready.push_back(p);
                }
                work.changed.notify_all();
            }
        },
        &schedule, threads);
    if (schedule.failed) return false;
    for (int s = 0; s < supernodes; ++s)
        if (onCaller_[s] && !factorizeNode(s, matrixValues, updates, front, scratch)) return false;
    return true;
}

void SupernodalLdlt::solveInPlace(float* x) const {
    const FlushDenormals flush;
    const int supernodes = static_cast<int>(first_.size()) - 1;
    std::vector<float> y(n_);
    for (int i = 0; i < n_; ++i) y[i] = x[order_[i]];
    // Uᵀ y' = y, supernodes in order.
    for (int s = 0; s < supernodes; ++s) {
        const int f = first_[s];
        const size_t k = static_cast<size_t>(first_[s + 1] - f), m = rowStart_[s + 1] - rowStart_[s];
        const int* rows = rows_.data() + rowStart_[s];
        const float* row = values_.data() + valueStart_[s];  // row i holds columns i .. m - 1
        for (size_t i = 0; i < k; row += m - i, ++i) {
            const float yi = y[f + i];
            for (size_t j = i + 1; j < m; ++j) y[rows[j]] -= row[j - i] * yi;
        }
    }
    for (int i = 0; i < n_; ++i) y[i] /= diagonal_[i];
    // U z = y', supernodes in reverse.
    for (int s = supernodes - 1; s >= 0; --s) {
        const int f = first_[s];
        const size_t k = static_cast<size_t>(first_[s + 1] - f), m = rowStart_[s + 1] - rowStart_[s];
        const int* rows = rows_.data() + rowStart_[s];
        const float* block = values_.data() + valueStart_[s];
        for (size_t i = k; i-- > 0;) {
            const float* row = block + packedSize(i, m);
            float sum = y[f + i];
            for (size_t j = i + 1; j < m; ++j) sum -= row[j - i] * y[rows[j]];
            y[f + i] = sum;
        }
    }
    for (int i = 0; i < n_; ++i) x[order_[i]] = y[i];
}

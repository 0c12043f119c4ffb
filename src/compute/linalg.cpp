/*
 * Double-precision helpers around the shared product routines gemm and fast_gemm and the task
 * pool. mat_back_subst fills a bksbst_record and runs bksbst_func through do_parallel; each task
 * takes a column range of the right-hand sides and either substitutes directly or, for larger
 * lower solves, applies block inverses built by _tr_invert, so the inverses and any gathered copy
 * of B are prepared before do_parallel and the copy is scattered back after it. bl_sparse_syrk
 * walks the block-row records and adds each row's products into packed storage, and
 * process_dense_sparse_bl adds finished tiles to it. The 3 x 3 eigen solver and the developer
 * checks stand alone.
 */
#include "compute/linalg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"

// Both operands are A, so the product is A·Aᵀ; alpha 0 overwrites S instead of adding to it. The
// stride defaults are set before the n == 0 return.
void mul_trans(double* A, double* S, size_t n, size_t k, size_t lda, size_t lds) {
    if (!lda) lda = k;
    if (!lds) lds = n;
    if (n == 0) return;
    gemm(S, A, A, n, n, k, lds, lda, lda, 0x10, 0.0);
}

// Each pair above the diagonal is read into s before either entry is written: A[0][1] = 2 and
// A[1][0] = 5 both become 7, and a diagonal 3 becomes 6.
void sym_add(double* A, size_t n, size_t lda) {
    if (!lda) lda = n;
    for (size_t i = 0; i < n; ++i) {
        A[i * lda + i] *= 2;
        for (size_t j = i + 1; j < n; ++j) {
            const double s = A[i * lda + j] + A[j * lda + i];
            A[i * lda + j] = s;
            A[j * lda + i] = s;
        }
    }
}

void transpose(double* dst, double* src, size_t rows, size_t cols, size_t ldd, size_t lds) {
    if (!lds) lds = cols;
    if (!ldd) ldd = rows;
    if (dst == src) {
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = i + 1; j < cols; ++j) std::swap(dst[i * ldd + j], dst[j * ldd + i]);
        return;
    }
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) dst[j * ldd + i] = src[i * lds + j];
}

void _tr_invert(double* X, double* T, size_t n, size_t ldx, size_t ldt) {
    if (!ldx) ldx = n;
    if (!ldt) ldt = n;
    // Column j of U⁻¹ by back substitution, stored as row j of X.
    for (size_t j = 0; j < n; ++j) {
        double* x = X + j * ldx;
        for (size_t i = j + 1; i < n; ++i) x[i] = 0.0;
        x[j] = 1.0 / T[j * ldt + j];
        // i runs from j-1 down to 0, and the i-- > 0 test stops at 0 without an unsigned wrap.
        // With T = [[2, 1], [., 4]], j = 1 gives x[1] = 0.25 and x[0] = -(1·0.25)/2 = -0.125.
        for (size_t i = j; i-- > 0;) {
            double s = 0;
            for (size_t k = i + 1; k <= j; ++k) s += T[i * ldt + k] * x[k];
            x[i] = -s / T[i * ldt + i];
        }
    }
}

namespace {

struct bksbst_record {
    double* B;
    double* T;
    size_t n, m, ldb, ldt;
    int upper;
    unsigned* perm;
    size_t bs;          // diagonal block size of the inverses (0: direct substitution)
    double* inverses;
    size_t tasks;
};

// Direct substitution on columns [c0, c1) in column blocks that stay in cache.
void direct_subst(double* B, const double* T, size_t n, size_t c0, size_t c1, size_t ldb, size_t ldt, int upper,
                  const unsigned* perm) {
    // W columns per block: 8192/n made even and at least 2, so n = 100 gives 80 and n = 5000 gives
    // 2.
    size_t W = (8192 / std::max<size_t>(n, 1)) & ~size_t(1);
    if (W < 2) W = 2;
    auto row = [&](size_t i) { return B + (perm ? perm[i] : i) * ldb; };
    for (size_t cb = c0; cb < c1; cb += W) {
        const size_t ce = std::min(c1, cb + W);
        for (size_t step = 0; step < n; ++step) {
            // upper = 1 goes from the last row up, subtracting the solved rows j > i; otherwise it
            // goes from the first row down, subtracting rows j < i.
            const size_t i = upper == 1 ? n - 1 - step : step;
            double* xi = row(i);
            const size_t j0 = upper == 1 ? i + 1 : 0, j1 = upper == 1 ? n : i;
            for (size_t j = j0; j < j1; ++j) {
                const double t = T[i * ldt + j];
                const double* xj = row(j);
                for (size_t c = cb; c < ce; ++c) xi[c] -= t * xj[c];
            }
            const double d = T[i * ldt + i];
            if (d > 0) {
                const double r = 1.0 / d;
                for (size_t c = cb; c < ce; ++c) xi[c] *= r;
            }
        }
    }
}

inline size_t round_up16(size_t v) { return (v + 15) / 16 * 16; }

}  // namespace

void bksbst_func(void* p) {
    const auto* r = static_cast<const bksbst_record*>(p);
    size_t c0 = 0, c1 = r->m;
    if (r->tasks > 1) {
        const int id = get_task_id();
        const size_t t = id < 0 ? 0 : static_cast<size_t>(id);
        // Same split as gemva but in multiples of 16 columns: m = 40 over 2 tasks gives [0, 32)
        // and [32, 40); a task whose range is empty returns.
        c0 = std::min(round_up16(t * r->m / r->tasks), r->m);
        c1 = std::min(round_up16((t + 1) * r->m / r->tasks), r->m);
    }
    if (c0 >= c1) return;
    if (!r->inverses)
        direct_subst(r->B, r->T, r->n, c0, c1, r->ldb, r->ldt, r->upper, r->perm);
    else
        mat_back_subst_fast(r->B + c0, r->T, r->n, c1 - c0, r->ldb, r->ldt, r->bs, r->inverses);
}

void mat_back_subst_fast(double* B, double* T, size_t n, size_t m, size_t ldb, size_t ldt, size_t bs,
                         double* inverses) {
    if (m == 0) return;
    // n = 150, bs = 64: blocks start at rows 0, 64 and 128, with heights 64, 64 and 22.
    for (size_t b0 = 0; b0 < n; b0 += bs) {
        const size_t h = std::min(bs, n - b0);
        double* Xb = B + b0 * ldb;
        // Remove the contributions of the rows solved so far, then apply the inverse.
        if (b0 > 0) gemm(Xb, T + b0 * ldt, B, h, m, b0, ldb, ldt, ldb, 0x2, -1.0);
        // Inverse blocks start bs*bs apart, and each has row stride h, its own height, as
        // mat_back_subst writes them.
        const double* inv = inverses + (b0 / bs) * bs * bs;
        // Columns of the product depend on the same columns of Xb only, and the engine
        // packs each column chunk before it writes it: the product may run in place.
        gemm(Xb, inv, Xb, h, m, h, ldb, h, ldb, 0x8 | 0x2 | 0x20000, 0.0);
    }
}

void mat_back_subst(double* B, double* T, size_t n, size_t m, size_t ldb, size_t ldt, int upper, unsigned* perm) {
    if (n == 0 || m == 0) return;
    // One task when the caller already runs inside the pool; n = 100, m = 500 reaches 5,000,000
    // and is split.
    size_t tasks = get_num_tasks() > 0 ? 1 : NUM_THREADS;
    if (static_cast<double>(n) * n * m < 5000000.0) tasks = 1;
    bksbst_record rec{B, T, n, m, ldb, ldt, upper, perm, 0, nullptr, tasks};
    // Only the lower solve with n > 16 uses the block inverses; the other cases go straight to
    // direct substitution.
    if (n <= 16 || upper != 0) {
        do_parallel(bksbst_func, &rec, tasks, 0);
        return;
    }
    // G is n/8 rounded up to a multiple of 8, at most 64: n = 17 gives 8, n = 100 gives 16 (7
    // blocks, the last of height 4), and n = 1000 gives 64.
    const size_t G = std::min<size_t>(64, (n / 8 + 7) / 8 * 8);
    const size_t blocks = (n + G - 1) / G;
    std::vector<double> inverses(blocks * G * G);
    for (size_t b = 0; b < blocks; ++b) {
        const size_t b0 = b * G, h = std::min(G, n - b0);
        // _tr_invert reads the block's upper triangle and writes (U⁻¹)ᵀ; with the block stored in
        // both triangles, this is the inverse of its lower triangle.
        _tr_invert(inverses.data() + b * G * G, T + b0 * ldt + b0, h, h, ldt);
    }
    std::vector<double> gathered;
    if (perm) {
        // Solve on the rows in system order, then put them back.
        gathered.resize(n * ldb);
        // The copy keeps row stride ldb so the record's strides still hold; only the first m
        // values of each row are moved.
        for (size_t i = 0; i < n; ++i) std::memcpy(&gathered[i * ldb], B + perm[i] * ldb, m * sizeof(double));
        rec.B = gathered.data();
        rec.perm = nullptr;
    }
    rec.bs = G;
    rec.inverses = inverses.data();
    do_parallel(bksbst_func, &rec, tasks, 0);
    if (perm)
        for (size_t i = 0; i < n; ++i) std::memcpy(B + perm[i] * ldb, &gathered[i * ldb], m * sizeof(double));
}

void process_dense_sparse_bl(int mode, double* dst, size_t lddst, double* src, size_t nblk, size_t, bofs* offs,
                             size_t bs, size_t group, size_t last) {
    if (mode != 1 && mode != 2) return;
    if (group == 0) group = 1;
    for (size_t r = 0; r < nblk; r += group) {
        const size_t end = std::min(nblk, r + group);
        const bofs& rec = offs[r];
        size_t count = bs * rec.length;
        // bs = 3, length = 4, group = 2, last = 1: count = min(12, (2 - 1 + 1)*3) = 6.
        if (last != 0) count = std::min<size_t>(count, (group - 1 + last) * bs);
        const size_t base = rec.start + rec.shift - r;
        // Mode 2 adds at the same packed offset as the source. Mode 1 adds to the diagonal block
        // of a dense dst: r = 2, bs = 3, lddst = 10 gives offset 66, which is row 6, column 6.
        double* d = mode == 2 ? dst + 6 * base : dst + (lddst + 1) * bs * r;
        const size_t dstride = mode == 2 ? rec.stride : lddst;
        const double* s = src + 6 * base;
        for (size_t i = 0; i < (end - r) * bs; ++i)
            for (size_t c = 0; c < count; ++c) d[i * dstride + c] += s[i * rec.stride + c];
    }
}

void bl_sparse_syrk(double* R, double* A, size_t nblk, size_t K, size_t lda, double alpha, sparse_res_data* res,
                    int direct) {
    if (!lda) lda = K;
    const size_t bs = res->bs, N = nblk * bs, group = res->group ? res->group : nblk;
    if (N == 0 || K == 0 || alpha == 0.0) return;
    const bofs* offs = res->offs + res->placed;
    const size_t D = res->dense ? res->dense_cols : 0;
    std::vector<double> At, Dt;
    if (direct) {
        // Aᵀ (K x N) and Dᵀ (K x D): the products then read both operands in transposed storage.
        At.resize(K * N);
        transpose(At.data(), A, N, K, N, lda);
        if (D) {
            Dt.resize(K * D);
            transpose(Dt.data(), res->dense, D, K, D, lda);
        }
    }
    for (size_t r = 0, g = 0; r < nblk; ++r) {
        // g counts groups: nblk = 5, group = 2 calls the callback at r = 0, 2 and 4 with g = 0, 1
        // and 2.
        if (r % group == 0 && res->callback) res->callback(0, g++, res->user);
        const bofs& rec = offs[r];
        // Tile columns start at the diagonal block and are clipped at N: nblk = 3, bs = 3, r = 2,
        // length = 2 gives min(6, 3) = 3.
        const size_t c0 = r * bs, cols = std::min<size_t>(rec.length * bs, N - c0);
        double* tile = R + 6 * (rec.start + rec.shift - r);
        if (cols > 0) {
            if (direct)
                fast_gemm(tile, At.data() + c0, At.data() + c0, bs, cols, K, rec.stride, N, N, 0x1 | 0x2, alpha);
            else
                fast_gemm(tile, A + c0 * lda, A + c0 * lda, bs, cols, K, rec.stride, lda, lda, 0, alpha);
        }
        if (D) {
            // The dense border sits after the block row's length*bs sparse values.
            double* border = tile + rec.length * bs;
            if (direct)
                fast_gemm(border, At.data() + c0, Dt.data(), bs, D, K, rec.stride, N, D, 0x1 | 0x2, alpha);
            else
                fast_gemm(border, A + c0 * lda, res->dense, bs, D, K, rec.stride, lda, lda, 0, alpha);
        }
    }
}

float smallest_ev3x3(float* A, float* v) {
    const float a00 = A[0], a01 = A[1], a02 = A[2], a11 = A[4], a12 = A[5], a22 = A[8];
    const float p1 = a01 * a01 + a02 * a02 + a12 * a12;
    // When the off-diagonal terms are near zero, the matrix is treated as diagonal and v is the
    // unit axis of the diagonal entry chosen.
    if (std::fabs(p1) < 1e-10f) {
        v[0] = v[1] = v[2] = 0.0f;
        if (a00 < a11 && a00 < a22) {
            v[0] = 1.0f;
            return a00;
        }
        if (a11 < a22 && a11 < a00) {
            v[1] = 1.0f;
            return a11;
        }
        v[2] = 1.0f;
        return a22;
    }
    // Closed-form eigenvalues with B = A - qI and r = det(B)/(2p³), clamped through phi. For A =
    // [[2,1,0],[1,2,0],[0,0,3]]: q = 7/3, p = 2/3, det = -16/27, r = -1, c = 0.5, so l1 = 3, l3 =
    // 1 and l2 = 3.
    const float q = (a00 + a11 + a22) * (1.0f / 3.0f);
    const float b00 = a00 - q, b11 = a11 - q, b22 = a22 - q;
    const float p2 = b00 * b00 + b11 * b11 + b22 * b22 + 2.0f * p1;
    const float p = std::sqrt(p2 / 6.0f);
    const float det = b00 * (b11 * b22 - a12 * a12) - a01 * (a01 * b22 - a12 * a02) + a02 * (a01 * a12 - b11 * a02);
    const float r = det / 2.0f / (p * p * p);
    float phi, c;
    if (r <= -1.0f) {
        phi = 3.14159265f / 3.0f;
        c = 0.49999997f;
    } else if (r >= 1.0f) {
        phi = 0.0f;
        c = 1.0f;
    } else {
        phi = static_cast<float>(std::acos(static_cast<double>(r)) / 3.0);
        c = static_cast<float>(std::cos(static_cast<double>(phi)));
    }
    const float twoThirdsPi = 2.0943952f;
    const float l1 = q + 2.0f * p * c;
    const float l3 = q + 2.0f * p * static_cast<float>(std::cos(static_cast<double>(phi + twoThirdsPi)));
    const float l2 = 3.0f * q - l1 - l3;
    // Columns of (A - l1·I)(A - l2·I) lie along the eigenvector of l3.
    const float m1[9] = {a00 - l1, a01, a02, a01, a11 - l1, a12, a02, a12, a22 - l1};
    const float m2[9] = {a00 - l2, a01, a02, a01, a11 - l2, a12, a02, a12, a22 - l2};
    float len2 = 0;
    // A column whose squared length is below 1e-8·p2 is taken as too close to zero, and the next
    // column is tried; after the third, the last result stays in v.
    for (int col = 0; col < 3; ++col) {
        for (int i = 0; i < 3; ++i) v[i] = m1[i * 3] * m2[col] + m1[i * 3 + 1] * m2[3 + col] + m1[i * 3 + 2] * m2[6 + col];
        len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        if (!(len2 < p2 * 1e-8f)) break;
    }
    if (len2 <= 0) {
        v[0] = v[1] = 0.0f;
        v[2] = 1.0f;
    } else {
        const float s = 1.0f / std::sqrt(len2);
        for (int i = 0; i < 3; ++i) v[i] *= s;
    }
    return std::max(l3, 0.0f);
}

uint32_t checksum(double* M, size_t rows, size_t cols, size_t stride) {
    if (!stride) stride = cols;
    uint32_t sum = 0;
    for (size_t i = 0; i < rows; ++i) {
        const unsigned char* row = reinterpret_cast<const unsigned char*>(M + i * stride);
        // Each double is read as two 32-bit words in the platform's byte order, so cols = 3 adds 6
        // words per row; uint32_t addition wraps.
        for (size_t w = 0; w < 2 * cols; ++w) {
            uint32_t word;
            std::memcpy(&word, row + 4 * w, 4);
            sum += word;
        }
    }
    return sum;
}

bool match_mat1(const double* M, size_t rows, size_t cols, size_t stride, const char* name) {
    char path[1024];
    std::snprintf(path, sizeof(path), "f:/mat_%s.txt", name);
    // Whole strided rows, padding included, are written and read, while only the first cols values
    // of each row are compared.
    const size_t count = rows * stride;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        f = std::fopen(path, "wb");
        if (!f) return false;
        const bool wrote = std::fwrite(M, sizeof(double), count, f) == count;
        return std::fclose(f) == 0 && wrote;
    }
    double* stored = static_cast<double*>(_aligned_malloc(count * sizeof(double), 64));
    if (!stored) {
        std::fclose(f);
        return false;
    }
    const bool complete = std::fread(stored, sizeof(double), count, f) == count;
    std::fclose(f);
    bool same = complete;
    for (size_t i = 0; same && i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) {
            const double a = M[i * stride + j], b = stored[i * stride + j];
            // A NaN counts as a difference even when both sides are NaN; break and same = false
            // end both loops at the first difference.
            if (a != b || std::isnan(a) || std::isnan(b)) {
                std::printf("diff mat %s at %u %u : %.17g %.17g\n", name, static_cast<unsigned>(i),
                            static_cast<unsigned>(j), a, b);
                same = false;
                break;
            }
        }
    _aligned_free(stored);
    return same;
}

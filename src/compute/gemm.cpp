#include "compute/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <thread>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemm_kernels.h"
#include "compute/task_pool.h"
#include "core/check.h"

int AVX = 0;
gemm_kernel_t GEMM_KERNEL = nullptr;
gemm_kernel_t GEMM_KERNELF = select_gemm_kernels(GEMM_KERNEL);

gemm_kernel_t select_gemm_kernels_for(int features, gemm_kernel_t& double_kernel) {
    if (!(features & kCpuFeatureAvx)) {
        AVX = 0;
        double_kernel = _gemm_kerneld_sse;
        return _gemm_kernelf_sse;
    }
    if ((features & kCpuFeatureFma) && (features & kCpuFeatureAvx512)) {
        AVX = 3;
        double_kernel = _gemm_kerneld_avx512;
        return _gemm_kernelf_avx512;
    }
    if (features & kCpuFeatureFma) {
        AVX = 2;
        double_kernel = _gemm_kerneld_fma;
        return _gemm_kernelf_fma;
    }
    AVX = 1;
    double_kernel = _gemm_kerneld_avx;
    return _gemm_kernelf_avx;
}

gemm_kernel_t select_gemm_kernels(gemm_kernel_t& double_kernel) {
    return select_gemm_kernels_for(get_cpu_features(), double_kernel);
}

namespace {

inline size_t round_up(size_t v, size_t m) { return (v + m - 1) / m * m; }
inline size_t round_down(size_t v, size_t m) { return v / m * m; }

template <typename T>
gemm_kernel_t selected_kernel();
template <>
gemm_kernel_t selected_kernel<float>() { return GEMM_KERNELF; }
template <>
gemm_kernel_t selected_kernel<double>() { return GEMM_KERNEL; }

// Address of C[r][c] (channel-blocked: (r/8)*8*ldc + 8*c + r%8, r a multiple of 8).
template <typename T>
inline T* c_at(T* C, size_t ldc, size_t r, size_t c, bool blocked) {
    return blocked ? C + (r / 8) * 8 * ldc + 8 * c : C + r * ldc + c;
}

}  // namespace

template <typename T>
void gemm_block(T* C, unsigned long ldc, unsigned char* Apanels, unsigned char* Bpanels, long row0, long row1,
                long col0, long col1, long k0, long kb, unsigned long K, int flags, long MR, long NR, long NB,
                T* scratch, const ResultProcessorBase* proc) {
    const bool blocked = (flags & kGemmBlockedC) != 0;
    const bool store = k0 == 0 && (flags & kGemmNoClear);
    const int kflags = ((flags & kGemmSubtract) ? 1 : 0) | (store ? 2 : 0) | (blocked ? 4 : 0);
    const gemm_kernel_t kernel = selected_kernel<T>();
    const T* A = reinterpret_cast<const T*>(Apanels);
    const bool last_block = static_cast<unsigned long>(k0 + kb) >= K;
    const ResultProcessorBase* post = std::is_same<T, float>::value ? proc : nullptr;

    for (long c = col0; c < col1; c += NB) {
        const long cend = std::min(col1, c + NB);
        const T* Bchunk = reinterpret_cast<const T*>(Bpanels) + (c - col0) * kb;
        long end = (flags & kGemmSymmetric) ? std::min(row1, cend) : row1;
        if (flags & kGemmUpperA) end = std::min(end, k0 + kb);
        long start = row0;
        if ((flags & kGemmLowerA) && k0 >= row0) start = k0;
        for (long r = start; r < end; r += MR) {
            long first_col = c;
            if ((flags & kGemmSymmetric) && c < r) first_col = r;
            if (first_col >= cend) continue;
            long kcount = kb;
            long kshift = 0;
            if (flags & kGemmLowerA) kcount = std::min(r + 8 - k0, kb);
            if ((flags & kGemmUpperA) && k0 < r) {
                kcount = k0 + kb - r;
                kshift = r - k0;
            }
            if (kcount <= 0) break;
            const long rows = std::min(row1, r + 8) - r;
            const T* arow = A + (r - row0) * kb + kshift * 8;
            // Columns [from, to) of the strip, from the panel that holds column `from`:
            // `lead` of its columns lie left of `from` and are not written.
            auto columns = [&](long from, long to) {
                const long lead = (from - c) % NR, cols = to - from;
                unsigned char* a = reinterpret_cast<unsigned char*>(const_cast<T*>(arow));
                unsigned char* b = reinterpret_cast<unsigned char*>(
                    const_cast<T*>(Bchunk + (from - lead - c) * kb + kshift * NR));
                T* ctile = c_at(C, ldc, r - row0, from - col0, blocked);
                if (lead == 0 && cols >= NR && (blocked || rows == 8)) {
                    kernel(a, b, kb * NR * sizeof(T), cols, kflags, kcount, reinterpret_cast<unsigned char*>(ctile),
                           ldc * sizeof(T));
                } else {
                    kernel(a, b, kb * NR * sizeof(T), cols + lead, kflags | 2, kcount,
                           reinterpret_cast<unsigned char*>(scratch), NB * sizeof(T));
                    if (blocked) {
                        const T* src = scratch + 8 * lead;
                        for (long i = 0; i < 8 * cols; ++i) ctile[i] = store ? src[i] : ctile[i] + src[i];
                    } else {
                        for (long i = 0; i < rows; ++i) {
                            T* dst = ctile + i * ldc;
                            const T* src = scratch + i * NB + lead;
                            for (long j = 0; j < cols; ++j) dst[j] = store ? src[j] : dst[j] + src[j];
                        }
                    }
                }
                if (post && last_block)
                    post->transform(reinterpret_cast<float*>(ctile), ldc, r, rows, from, cols, blocked ? 4 : 0);
            };
            // A symmetric strip starts on the diagonal, which a panel wider than the strip
            // may cross: that panel's columns go first, the rest from a panel boundary.
            long from = first_col;
            if ((from - c) % NR != 0) {
                const long to = std::min(cend, c + (from - c) / NR * NR + NR);
                columns(from, to);
                from = to;
            }
            if (from < cend) columns(from, cend);
        }
    }
}

template <typename T>
void gemm_par(gemm_data<T>* d) {
    constexpr bool single = std::is_same<T, float>::value;
    const size_t T_count = d->T_count;
    int id = get_task_id();
    const size_t t = (T_count == 1 || id < 0) ? 0 : static_cast<size_t>(id);
    const bool by_rows = d->mode & 1;
    const bool advA = d->mode & 2;
    const bool advB = d->mode & 4;
    size_t r0 = 0, r1 = d->m, c0 = 0, c1 = d->n;
    if (T_count > 1) {
        const size_t start = t == 0 ? 0 : d->split[t - 1];
        const size_t end = d->split[t];
        if (by_rows) {
            r0 = start;
            r1 = end;
        } else {
            c0 = start;
            c1 = end;
        }
    }
    if (r0 >= r1 || c0 >= c1) return;
    const size_t K = d->K;
    const int flags = d->flags;
    const int flagsA = ((flags & kGemmUpperA) ? 2 : 0) | ((flags & kGemmTransA) ? 1 : 0);
    const int flagsB = (flags & kGemmTransB) ? 1 : 0;
    T* taskA = d->A_per_task ? d->A_area + t * d->A_per_task
                             : (by_rows ? d->A_area + r0 * (advA ? K : d->Kstride) : d->A_area);
    T* taskB = d->B_per_task ? d->B_area + t * d->B_per_task : d->B_area;
    T* scratch = d->scratch + t * 8 * d->NB;
    const size_t KB = advA ? K : d->KB;

    for (size_t k0 = 0; k0 < K; k0 += KB) {
        const size_t kb = std::min(KB, K - k0);
        size_t rend = r1;
        if (flags & kGemmUpperA) rend = std::min(rend, k0 + kb);
        if (rend <= r0) continue;
        void* apan = taskA;
        if (!advA)
            d->A->gemm_copy(single, apan, static_cast<long>(r0), static_cast<long>(rend), static_cast<long>(k0),
                            static_cast<long>(kb), 8, flagsA, static_cast<double>(d->alpha), 0);
        for (size_t j = c0; j < c1; j += d->NB) {
            const size_t jend = std::min(j + d->NB, c1);
            void* bpan;
            if (advB) {
                bpan = d->B_area + j * K;
            } else {
                bpan = taskB;
                d->B->gemm_copy(single, bpan, static_cast<long>(j), static_cast<long>(jend), static_cast<long>(k0),
                                static_cast<long>(kb), static_cast<long>(d->NR), flagsB, 1.0, 0);
            }
            const bool blocked = (flags & kGemmBlockedC) != 0;
            T* ctile = c_at(d->C, d->ldc, r0, j, blocked);
            const size_t cut = std::max(j, round_down(jend, d->NR));
            auto* ap = static_cast<unsigned char*>(apan);
            auto* bp = static_cast<unsigned char*>(bpan);
            if (cut > j)
                gemm_block<T>(ctile, d->ldc, ap, bp, r0, rend, j, cut, k0, kb, K, flags, d->MR, d->NR, d->NB, scratch,
                              d->proc);
            if (cut < jend)
                gemm_block<T>(c_at(d->C, d->ldc, r0, cut, blocked), d->ldc, ap,
                              bp + (cut - j) * kb * sizeof(T), r0, rend, cut, jend, k0, kb, K, flags, d->MR, d->NR,
                              d->NB, scratch, d->proc);
        }
    }
}

void gemm_parf(void* data) { gemm_par<float>(static_cast<gemm_data<float>*>(data)); }
void gemm_pard(void* data) { gemm_par<double>(static_cast<gemm_data<double>*>(data)); }

namespace {

// Multiply-adds per thread below which another thread does not pay off.
constexpr double kWorkPerThread = 2.0e6;
// Tiles per task where the shape allows: a task that starts late or runs slowly leaves
// its share to the others in pieces this small. A product of 256^3 on four threads
// lasts about 0.2 ms, and a worker's start varies by tens of microseconds on a busy
// machine; with four tiles per task one late start left the others idle at the end.
constexpr size_t kTilesPerTask = 8;

// One packed block (a row chunk of A or a column chunk of B, one K block) shared by
// the tiles of a threaded product. The first tile that needs it packs it; the others
// wait for it. state: 0 not packed, 1 being packed, 2 ready, 3 packing failed.
struct shared_block {
    std::atomic<int> state{0};
    void* data = nullptr;
};

// The blocking of a product and its thread count (one unless the caller is outside
// the pool).
struct blocking {
    size_t NR, KB, NB, Kstride, threads;
};

blocking blocking_of(bool single, size_t m, size_t n, size_t K, int flags, bool processed, const gemm_params* params,
                     bool outside_pool) {
    blocking b;
    b.NR = single ? gemm_panel_single() : gemm_panel_double();
    const size_t K8 = round_up(K, 8);
    const bool small = processed || (flags & kGemmSmallBlocks);
    b.KB = single ? std::min<size_t>(K8, small ? 256 : 512) : std::min<size_t>(K8, 256);
    b.NB = std::min<size_t>(round_up(n, b.NR), small ? 128 : 256);
    if (params) {
        if (params->K_block > 0) b.KB = std::min<size_t>(static_cast<size_t>(params->K_block), K8);
        else if (params->multiple > 0)
            b.KB = std::min<size_t>(round_up(b.KB, static_cast<size_t>(params->multiple)), K8);
    }
    b.Kstride = b.KB + (((flags & kGemmSmallBlocks) && params && params->multiple > 0)
                            ? static_cast<size_t>(params->multiple)
                            : 0);
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(K);
    b.threads = 1;
    if (outside_pool && NUM_THREADS > 1 && work > 2 * kWorkPerThread)
        b.threads = std::min<size_t>(NUM_THREADS, static_cast<size_t>(work / kWorkPerThread));
    return b;
}

// The packing buffer of the one-task product, in the 8-byte units get_mul_buf takes
// (one unit per element whatever its size).
size_t one_task_units(size_t A_total, size_t B_total, size_t NB, size_t T_count) {
    return A_total + B_total + NB * 8 * T_count + 64;
}

// The tiles of a threaded product and the packing area they share: A whole, B whole
// or (with a single row chunk) one panel per task. values: elements of the area.
struct tiling {
    size_t MC, NC, row_tiles, col_tiles, k_blocks, A_block, B_block, B_task, tasks, values;
};

tiling tiling_of(size_t m, size_t n, size_t K, size_t KB, size_t NB, size_t NR, size_t Kstride, size_t T_count) {
    tiling t;
    // Tiles: kTilesPerTask per task where the shape allows.
    size_t MC = std::min<size_t>(round_up(m, 8), 128), NC = std::min(NB, round_up(n, NR));
    auto count = [&](size_t mc, size_t nc) { return ((m + mc - 1) / mc) * ((n + nc - 1) / nc); };
    while (count(MC, NC) < kTilesPerTask * T_count) {
        if (MC > 32 && MC * 2 >= NC) MC = round_up(MC / 2, 8);
        else if (NC > 4 * NR) NC = round_up(NC / 2, NR);
        else if (MC > 8) MC = round_up(MC / 2, 8);
        else break;
    }
    t.MC = MC;
    t.NC = NC;
    t.row_tiles = (m + MC - 1) / MC;
    t.col_tiles = (n + NC - 1) / NC;
    t.k_blocks = (K + KB - 1) / KB;
    t.A_block = round_up(m, 8) * Kstride;
    t.B_block = round_up(n, NR) * Kstride + 8 * Kstride;
    t.tasks = std::min(T_count, t.row_tiles * t.col_tiles);
    t.B_task = t.row_tiles == 1 ? round_up(NC, NR) * Kstride + 8 * Kstride : 0;
    t.values = t.k_blocks * t.A_block + (t.B_task ? t.tasks * t.B_task : t.k_blocks * t.B_block) + 64;
    return t;
}

// A threaded product: C is cut into tiles of MC rows by NC columns, taken in index
// order by the tasks as they free up; each tile runs through every K block.
template <typename T>
struct tiled_product {
    T* C;
    const MatrixBase* A;
    const MatrixBase* B;
    size_t ldc;
    int flags;
    T alpha;
    size_t m, n, K, KB, NB, NR, Kstride;
    size_t MC, NC, row_tiles, col_tiles, k_blocks, tiles;
    // The last `split` tiles of the index order are each run as two halves of their rows
    // (pieces numbered after the whole tiles), so that the threads finish closer together.
    size_t split = 0, pieces = 0;
    T* A_area;  // per K block: round_up(m, 8) * Kstride values, row chunk i at i*MC*Kstride
    T* B_area;  // per K block: round_up(n, NR) * Kstride values, column chunk j at j*NC*Kstride;
                // or, with B_task, one panel of B_task values per task
    size_t A_block, B_block;
    // Nonzero when C has a single row chunk: then every packed block of B serves one
    // tile only, so each task packs its blocks into a panel of its own and B is never
    // held whole (for a convolution the image operand is the largest by far).
    size_t B_task = 0;
    std::atomic<size_t> slots{0};
    std::vector<shared_block> A_blocks;  // [row chunk][K block]
    std::vector<shared_block> B_blocks;  // [column chunk][K block]
    std::atomic<size_t> next{0};
    const ResultProcessorBase* proc;
};

template <typename Pack>
void* ready_block(shared_block& b, Pack pack) {
    int s = b.state.load(std::memory_order_acquire);
    if (s == 2) return b.data;
    int expected = 0;
    if (s == 0 && b.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        try {
            b.data = pack();
        } catch (...) {
            b.state.store(3, std::memory_order_release);
            throw;
        }
        b.state.store(2, std::memory_order_release);
        return b.data;
    }
    for (int spins = 0;; ++spins) {
        s = b.state.load(std::memory_order_acquire);
        if (s == 2) return b.data;
        CHECK(s != 3) << "A matrix product operand could not be packed";
        if (spins < 2000) _mm_pause();
        else std::this_thread::yield();
    }
}

// Runs rows [rs, re) of tile t (rows of its row chunk; re = 0: to the chunk's end).
template <typename T>
void run_tile(tiled_product<T>& p, size_t t, size_t slot, size_t rs, size_t re) {
    constexpr bool single = std::is_same<T, float>::value;
    // Tiles taken one after the other lie on different row and column chunks (a diagonal
    // per pass over the row chunks), so the first tasks pack different blocks side by side
    // instead of waiting for the one that packs the first column chunk.
    const size_t i = t % p.row_tiles, j = (t / p.row_tiles + i) % p.col_tiles;
    const size_t r0 = i * p.MC, r1 = std::min(p.m, r0 + p.MC);
    const size_t c0 = j * p.NC, c1 = std::min(p.n, c0 + p.NC);
    rs = std::max(rs, r0);
    re = re == 0 ? r1 : std::min(re, r1);
    const int flags = p.flags;
    if (rs >= re) return;
    if ((flags & kGemmSymmetric) && rs >= c1) return;  // wholly left of the diagonal
    const int flagsA = ((flags & kGemmUpperA) ? 2 : 0) | ((flags & kGemmTransA) ? 1 : 0);
    const int flagsB = (flags & kGemmTransB) ? 1 : 0;
    const bool blocked = (flags & kGemmBlockedC) != 0;
    alignas(64) T scratch[8 * 256];
    for (size_t kk = 0; kk < p.k_blocks; ++kk) {
        const size_t k0 = kk * p.KB, kb = std::min(p.KB, p.K - k0);
        size_t rend = r1;
        if (flags & kGemmUpperA) rend = std::min(rend, k0 + kb);
        if (rend <= r0) continue;
        // The whole chunk is packed whichever rows this call runs: the other half needs it too.
        auto* ap = static_cast<unsigned char*>(ready_block(p.A_blocks[i * p.k_blocks + kk], [&]() -> void* {
            void* dst = p.A_area + kk * p.A_block + r0 * p.Kstride;
            p.A->gemm_copy(single, dst, static_cast<long>(r0), static_cast<long>(rend), static_cast<long>(k0),
                           static_cast<long>(kb), 8, flagsA, static_cast<double>(p.alpha), 0);
            return dst;
        }));
        const size_t rows_end = std::min(re, rend);
        if (rows_end <= rs) continue;
        ap += (rs - r0) * kb * sizeof(T);
        auto packB = [&](void* dst) -> void* {
            p.B->gemm_copy(single, dst, static_cast<long>(c0), static_cast<long>(c1), static_cast<long>(k0),
                           static_cast<long>(kb), static_cast<long>(p.NR), flagsB, 1.0, 0);
            return dst;
        };
        auto* bp = static_cast<unsigned char*>(
            p.B_task ? packB(p.B_area + slot * p.B_task)
                     : ready_block(p.B_blocks[j * p.k_blocks + kk],
                                   [&]() -> void* { return packB(p.B_area + kk * p.B_block + c0 * p.Kstride); }));
        const size_t cut = std::max(c0, round_down(c1, p.NR));
        if (cut > c0)
            gemm_block<T>(c_at(p.C, p.ldc, rs, c0, blocked), p.ldc, ap, bp, rs, rows_end, c0, cut, k0, kb, p.K, flags,
                          8, p.NR, p.NB, scratch, p.proc);
        if (cut < c1)
            gemm_block<T>(c_at(p.C, p.ldc, rs, cut, blocked), p.ldc, ap, bp + (cut - c0) * kb * sizeof(T), rs,
                          rows_end, cut, c1, k0, kb, p.K, flags, 8, p.NR, p.NB, scratch, p.proc);
    }
}

// Piece u of the index order: a whole tile, or half of one of the last `split` tiles.
template <typename T>
void run_piece(tiled_product<T>& p, size_t u, size_t slot) {
    const size_t whole = p.tiles - p.split;
    if (u < whole) {
        run_tile(p, u, slot, 0, 0);
        return;
    }
    const size_t t = whole + (u - whole) / 2;
    const size_t r0 = (t % p.row_tiles) * p.MC, half = round_up((p.MC + 1) / 2, 8);
    if ((u - whole) % 2 == 0) run_tile(p, t, slot, r0, r0 + half);
    else run_tile(p, t, slot, r0 + half, 0);
}

template <typename T>
void tiled_task(void* arg) {
    auto& p = *static_cast<tiled_product<T>*>(arg);
    const size_t slot = p.slots.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        const size_t t = p.next.fetch_add(1, std::memory_order_relaxed);
        if (t >= p.pieces) return;
        run_piece(p, t, slot);
    }
}

// The threaded product over T_count tasks; C is already cleared where it must be
// (flags carries kGemmNoClear when the first K block is to store instead).
template <typename T>
void tiled_gemm(T* C, const MatrixBase& A, const MatrixBase& B, size_t ldc, int flags, T alpha,
                const ResultProcessorBase* proc, size_t m, size_t n, size_t K, size_t KB, size_t NB, size_t NR,
                size_t Kstride, size_t T_count) {
    tiled_product<T> p;
    p.C = C;
    p.A = &A;
    p.B = &B;
    p.ldc = ldc;
    p.flags = flags;
    p.alpha = alpha;
    p.m = m;
    p.n = n;
    p.K = K;
    p.KB = KB;
    p.NB = NB;
    p.NR = NR;
    p.Kstride = Kstride;
    p.proc = proc;
    const tiling tl = tiling_of(m, n, K, KB, NB, NR, Kstride, T_count);
    const size_t MC = tl.MC;
    p.MC = MC;
    p.NC = tl.NC;
    p.row_tiles = tl.row_tiles;
    p.col_tiles = tl.col_tiles;
    p.tiles = p.row_tiles * p.col_tiles;
    // The last wave of tiles, one per task, in halves (not with one row chunk: each
    // half would pack its own copy of B).
    p.split = MC >= 16 && p.row_tiles > 1 ? std::min(p.tiles, T_count) : 0;
    p.pieces = p.tiles + p.split;
    p.k_blocks = tl.k_blocks;
    p.A_block = tl.A_block;
    p.B_block = tl.B_block;
    p.A_blocks = std::vector<shared_block>(p.row_tiles * p.k_blocks);
    T_count = tl.tasks;
    p.B_task = tl.B_task;
    if (!p.B_task) p.B_blocks = std::vector<shared_block>(p.col_tiles * p.k_blocks);
    T* buf = static_cast<T*>(get_mul_buf(tl.values * sizeof(T) / 8 + 8));
    CHECK(buf != nullptr) << "No memory for the matrix product's packing buffers";
    p.A_area = buf;
    p.B_area = buf + p.k_blocks * p.A_block;
    do_parallel(tiled_task<T>, &p, T_count, 0);
}

}  // namespace

template <typename T>
void _fast_gemm(T* C, const MatrixBase& A, const MatrixBase& B, unsigned long ldc, int flags, T alpha,
                const ResultProcessorBase* proc, const gemm_params* params) {
    constexpr bool single = std::is_same<T, float>::value;
    size_t m = A.rows, K = A.cols;
    const size_t n = B.rows;
    if (m == 0 || n == 0 || K == 0) return;
    if (ldc == 0) ldc = n;
    if (!single) proc = nullptr;
    const bool blocked = (flags & kGemmBlockedC) != 0;

    const blocking b = blocking_of(single, m, n, K, flags, proc != nullptr, params, get_num_tasks() <= 0);
    const size_t NR = b.NR, KB = b.KB, Kstride = b.Kstride, threads = b.threads;
    size_t NB = b.NB;
    // An ordinary product stores its first K block instead of clearing C first.
    const bool triangular = (flags & (kGemmUpperA | kGemmLowerA | kGemmSymmetric)) != 0;
    if (alpha == T(0) && !triangular) {
        if (blocked && ldc > n && !(flags & kGemmNoClear)) {
            // Columns past n inside the channel groups are cleared as before.
            for (size_t g = 0; g < round_up(m, 8); g += 8)
                std::memset(C + g * ldc + 8 * n, 0, 8 * (ldc - n) * sizeof(T));
        }
        flags |= kGemmNoClear;
        alpha = T(1);
        if (threads > 1) {
            tiled_gemm<T>(C, A, B, ldc, flags, alpha, proc, m, n, K, KB, NB, NR, Kstride, threads);
            return;
        }
    }

    // Clearing and triangular shortening.
    if (alpha == T(0)) {
        if (!(flags & kGemmNoClear)) {
            if (blocked) {
                std::memset(C, 0, round_up(m, 8) * ldc * sizeof(T));
            } else {
                for (size_t i = 0; i < m; ++i) {
                    const size_t from = (flags & kGemmSymmetric) ? round_down(i, 8) : 0;
                    if (from < n) std::memset(C + i * ldc + from, 0, (n - from) * sizeof(T));
                }
            }
        }
        if ((flags & kGemmUpperA) && K < m) {
            // Rows at or past K of an upper triangular A are zero, and so are their products.
            if (!blocked)
                for (size_t i = K; i < m; ++i) std::memset(C + i * ldc, 0, n * sizeof(T));
            m = K;
        }
        alpha = T(1);
    } else if ((flags & kGemmUpperA) && K < m) {
        m = K;
    }

    if (threads > 1) {
        tiled_gemm<T>(C, A, B, ldc, flags, alpha, proc, m, n, K, KB, NB, NR, Kstride, threads);
        if ((flags & (kGemmNoMirror | kGemmSymmetric)) == kGemmSymmetric && !blocked) {
            for (size_t i = 0; i < m; ++i)
                for (size_t j = i + 1; j < m; ++j) C[j * ldc + i] = C[i * ldc + j];
        }
        return;
    }

    // One task: the caller runs the whole product.
    size_t T_count = 1;
    bool by_rows;
    if (flags & kGemmSymmetric) by_rows = true;
    else if (m < n / 2) by_rows = false;
    else by_rows = !(flags & (kGemmUpperA | kGemmLowerA));
    const bool advance = T_count > 1 && !proc && KB >= K && !(flags & kGemmSmallBlocks);
    if (T_count > 1) {
        T_count = std::min(T_count, by_rows ? m / 8 : n / NR);
        if (T_count < 1) T_count = 1;
    }
    if (!by_rows && !advance && NB * T_count >= n)
        NB = std::min(NB, round_down(n / T_count + NR, NR));

    // Packing memory: [A area][B area][scratch].
    const bool A_per_task = T_count >= 2 && !by_rows && !advance;
    const bool B_per_task = !advance;
    const size_t A_one = round_up(m, 8) * Kstride;
    const size_t B_one = (advance ? round_up(n, NR) : round_up(NB, NR)) * Kstride;
    const size_t A_total = A_one * (A_per_task ? T_count : 1);
    const size_t B_total = B_one * (B_per_task ? T_count : 1);
    T* buf = static_cast<T*>(get_mul_buf(one_task_units(A_total, B_total, NB, T_count)));
    CHECK(buf != nullptr) << "No memory for the matrix product's packing buffers";

    gemm_data<T> d;
    d.C = C;
    d.A = &A;
    d.B = &B;
    d.ldc = ldc;
    d.flags = flags;
    d.alpha = alpha;
    d.MR = 8;
    d.NR = NR;
    d.NB = NB;
    d.KB = KB;
    d.Kstride = Kstride;
    d.A_area = buf;
    d.B_area = buf + A_total;
    d.scratch = buf + A_total + B_total;
    d.A_per_task = A_per_task ? A_one : 0;
    d.B_per_task = (B_per_task && T_count > 1) ? B_one : 0;
    d.T_count = T_count;
    d.mode = (by_rows ? 1 : 0) | (advance ? 6 : 0);
    d.proc = proc;
    d.m = m;
    d.n = n;
    d.K = K;

    if (advance) {
        const int flagsA = ((flags & kGemmUpperA) ? 2 : 0) | ((flags & kGemmTransA) ? 1 : 0);
        void* ap = d.A_area;
        A.gemm_copy(single, ap, 0, static_cast<long>(m), 0, static_cast<long>(K), 8, flagsA,
                    static_cast<double>(alpha), 0);
        d.A_area = static_cast<T*>(ap);
        void* bp = d.B_area;
        B.gemm_copy(single, bp, 0, static_cast<long>(n), 0, static_cast<long>(K), static_cast<long>(NR),
                    (flags & kGemmTransB) ? 1 : 0, 1.0, 0);
        d.B_area = static_cast<T*>(bp);
    }

    // Split points: the end of each task's range.
    std::vector<size_t> split(T_count, 0);
    if (T_count > 1) {
        if (by_rows && (flags & kGemmSymmetric)) {
            // Row i carries work proportional to what lies right of the diagonal.
            std::vector<double> work(m);
            double total = 0;
            for (size_t i = 0; i < m; ++i) {
                double w;
                if (flags & kGemmUpperA) w = (static_cast<double>(K) - i) * (static_cast<double>(n) - i);
                else w = static_cast<double>(K) * (static_cast<double>(n) - i);
                work[i] = w > 0 ? w : 0;
                total += work[i];
            }
            double sum = 0;
            size_t j = 1, idx = 0;
            for (size_t i = 0; i < m && idx + 1 < T_count; ++i) {
                sum += work[i];
                if (sum * T_count >= j * total) {
                    split[idx++] = std::min(round_up(i, 8), m);
                    ++j;
                }
            }
            for (; idx < T_count; ++idx) split[idx] = m;
            for (size_t i = 1; i < T_count; ++i) split[i] = std::max(split[i], split[i - 1]);
        } else {
            const size_t total = by_rows ? m : n;
            const size_t step = by_rows ? 8 : NR;
            for (size_t i = 0; i < T_count; ++i)
                split[i] = std::min(round_up((i + 1) * total / T_count, step), total);
            split[T_count - 1] = total;
        }
    }
    d.split = split.data();

    do_parallel(single ? gemm_parf : gemm_pard, &d, T_count, 0);

    if ((flags & (kGemmNoMirror | kGemmSymmetric)) == kGemmSymmetric && !blocked) {
        for (size_t i = 0; i < m; ++i)
            for (size_t j = i + 1; j < m; ++j) C[j * ldc + i] = C[i * ldc + j];
    }
}

size_t gemm_packing_bytes(size_t m, size_t n, size_t K, int flags, bool processed, const gemm_params* params) {
    if (m == 0 || n == 0 || K == 0) return 0;
    const blocking b = blocking_of(true, m, n, K, flags, processed, params, false);
    size_t most = one_task_units(round_up(m, 8) * b.Kstride, round_up(b.NB, b.NR) * b.Kstride, b.NB, 1) * 8;
    for (size_t tasks = 2; tasks <= std::max<size_t>(NUM_THREADS, 2); ++tasks)
        most = std::max(most,
                        (tiling_of(m, n, K, b.KB, b.NB, b.NR, b.Kstride, tasks).values * sizeof(float) / 8 + 8) * 8);
    return most;
}

template void _fast_gemm<float>(float*, const MatrixBase&, const MatrixBase&, unsigned long, int, float,
                                const ResultProcessorBase*, const gemm_params*);
template void _fast_gemm<double>(double*, const MatrixBase&, const MatrixBase&, unsigned long, int, double,
                                 const ResultProcessorBase*, const gemm_params*);
template void gemm_par<float>(gemm_data<float>*);
template void gemm_par<double>(gemm_data<double>*);
template void gemm_block<float>(float*, unsigned long, unsigned char*, unsigned char*, long, long, long, long, long,
                                long, unsigned long, int, long, long, long, float*, const ResultProcessorBase*);
template void gemm_block<double>(double*, unsigned long, unsigned char*, unsigned char*, long, long, long, long, long,
                                 long, unsigned long, int, long, long, long, double*, const ResultProcessorBase*);

// Blocked matrix product engine: C = A·Bᵀ, or C += alpha·A·Bᵀ, for operands that
// pack rectangles of themselves on request.
//
// Shapes: A is m x K (m = A.rows, K = A.cols), B is n x K (n = B.rows; B.cols is not
// read), C is m x n, row-major with row stride ldc (0 means n). Row i of C belongs to
// row i of A, column j to row j of B.
//
// The product is cut into K blocks and N blocks sized for the cache, and each 8-row
// strip runs on the processor-selected micro-kernel (gemm_kernels.h). Above 4,000,000
// multiply-adds, when the caller is not itself a pool task, it runs on one thread per
// 2,000,000 (at most NUM_THREADS): C is cut into tiles (about four per thread) that the
// threads take as they free up, each tile running through every K block; a packed
// block of A or B is packed once, by the first tile that needs it, and shared. On one
// thread or many, an ordinary product (not triangular or symmetric) stores its first K
// block instead of clearing C beforehand. An optional result processor finishes every
// output tile after its last K block, while it is still in cache. B is packed in
// panels of the selected kernel's width (gemm_panel_single/double in gemm_kernels.h).
#pragma once

#include <cstddef>

// Flags of _fast_gemm.
enum : int {
    kGemmTransA = 0x1,          // A's storage is transposed
    kGemmTransB = 0x2,          // B's storage is transposed
    kGemmUpperA = 0x4,          // A is upper triangular (A[i][k] = 0 for k < i)
    kGemmLowerA = 0x8,          // A is lower triangular (A[i][k] = 0 for k > i)
    kGemmSymmetric = 0x10,      // C is symmetric: tiles on or right of the diagonal, then mirrored
    kGemmSmallBlocks = 0x1000,  // K block <= 256, N block <= 128, K stride padded by gemm_params.multiple
    kGemmSubtract = 0x10000,    // single precision: subtract the products
    kGemmNoClear = 0x20000,     // C is not cleared; the first K block stores
    kGemmNoMirror = 0x40000,    // with kGemmSymmetric: leave the lower triangle alone
    kGemmBlockedC = 0x100000,   // C is channel-blocked: (i, j) at (i/8)*8*ldc + 8*j + i%8
};

// An operand: packs rows [row0, row1) and columns [col0, col0+ncols) of itself, each
// value times scale, into dst as consecutive panels of `panel` rows (value of row r,
// column k at k*panel + (r - row0) mod panel within its panel; a panel holds
// ncols*panel values). Values are float when to_single, else double. flags bit 0:
// transposed storage; bit 1: upper triangular, rows at or after col0+ncols are zero.
// offset: leading output rows that are zero (the engine passes 0).
class MatrixBase {
public:
    MatrixBase(size_t rows, size_t cols) : rows(rows), cols(cols) {}
    virtual ~MatrixBase() = default;
    virtual void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel,
                           int flags, double scale, unsigned long offset) const = 0;

    size_t rows;
    size_t cols;
};

// Post-processing of finished output tiles. tile points at C[row0][col0]; ldc is C's
// row stride; blocked is 4 for a channel-blocked C (rows is then one group of 8
// channels and the tile holds cols pixels of 8 values), else 0.
class ResultProcessorBase {
public:
    virtual void transform(float* tile, unsigned long ldc, unsigned long row0, unsigned long rows,
                           unsigned long col0, unsigned long cols, int blocked) const = 0;
    virtual ~ResultProcessorBase() = default;
};

// Optional blocking overrides.
struct gemm_params {
    int multiple = 0;  // when not 0, the K block is rounded up to a multiple of it; with
                       // kGemmSmallBlocks also the spare values kept after each packed K block
    int K_block = 0;   // when not 0, the K block is exactly min(this, K rounded up to 8)
};

// The product (element = float or double). alpha 0: C = A·Bᵀ (C cleared first unless
// kGemmNoClear); otherwise C += alpha·A·Bᵀ (alpha applied while A is packed).
// Empty dimensions leave C untouched. Blocks until done; a call from a pool task
// runs inline. proc is used by the single-precision engine only.
template <typename T>
void _fast_gemm(T* C, const MatrixBase& A, const MatrixBase& B, unsigned long ldc, int flags, T alpha,
                const ResultProcessorBase* proc, const gemm_params* params);

// The most bytes the packing buffer of an ordinary single-precision product (alpha 0,
// not triangular or symmetric) of an m x K by n x K operand takes on one thread or on
// any number of threads up to the pool's (two at least), so that it does not depend on
// the machine's processors; processed: a result processor is given. The buffer belongs
// to the calling thread and is kept for its later products.
size_t gemm_packing_bytes(size_t m, size_t n, size_t K, int flags, bool processed, const gemm_params* params);

// Description of one call, handed to every task.
template <typename T>
struct gemm_data {
    T* C;
    const MatrixBase* A;
    const MatrixBase* B;
    size_t ldc;
    int flags;
    T alpha;
    size_t MR, NR, NB, KB, Kstride;
    T* A_area;
    T* B_area;
    T* scratch;
    size_t* split;
    size_t A_per_task;  // elements per task, 0 = shared
    size_t B_per_task;
    size_t T_count;
    int mode;  // bit 0 split by rows; bit 1 A packed in advance; bit 2 B packed in advance
    const ResultProcessorBase* proc;
    size_t m, n, K;
};

// One task of a product.
template <typename T>
void gemm_par(gemm_data<T>* data);
void gemm_parf(void* data);
void gemm_pard(void* data);

// One K block of one row range and column chunk of packed panels; C points at
// C[row0][col0] (channel-blocked: at the tile of row0's group and column col0).
template <typename T>
void gemm_block(T* C, unsigned long ldc, unsigned char* Apanels, unsigned char* Bpanels, long row0, long row1,
                long col0, long col1, long k0, long kb, unsigned long K, int flags, long MR, long NR, long NB,
                T* scratch, const ResultProcessorBase* proc);

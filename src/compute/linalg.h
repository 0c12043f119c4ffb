// Double-precision routines beside the matrix product: small dense utilities, a
// blocked task-parallel triangular solver, a block-sparse symmetric product with its
// scatter routine, the smallest eigenpair of a symmetric 3 x 3 matrix, and two
// developer checks. Matrices are row-major with explicit row strides in elements;
// where stated, a stride of 0 means the row length.
#pragma once

#include <cstddef>
#include <cstdint>

// One record per block row of a block-sparse matrix: block row r's first value is at
// element (start + shift - r) * 6 of the packed storage, it has length*bs values per
// row to add, and its rows are `stride` elements apart.
struct bofs {
    uint64_t start;
    uint64_t shift;
    uint64_t length;
    uint64_t stride;
};

// Description of a block-sparse result.
struct sparse_res_data {
    bofs* offs;          // block-row records
    size_t placed;       // records before this product: the first one used is offs[placed]
    size_t bs;           // rows per block
    size_t group;        // block rows per group
    void (*callback)(int, size_t, void*);  // called as callback(0, group index, user) before each group
    void* user;
    double* dense;       // dense part: dense_cols rows of K values (may be null), see bl_sparse_syrk
    size_t dense_cols;
    size_t extra_rows;
};

// S = A·Aᵀ for A n x k (both triangles written); lda 0 means k, lds 0 means n.
void mul_trans(double* A, double* S, size_t n, size_t k, size_t lda, size_t lds);
// A = A + Aᵀ in place (the diagonal doubles); lda 0 means n.
void sym_add(double* A, size_t n, size_t lda);
// dst (cols x rows) = srcᵀ; lds 0 means cols, ldd 0 means rows. dst == src transposes
// a square matrix in place.
void transpose(double* dst, double* src, size_t rows, size_t cols, size_t ldd, size_t lds);
// X = (U⁻¹)ᵀ with U the upper triangle of T (n x n, diagonal included); X is lower
// triangular with its strictly upper part set to 0. ldx and ldt 0 mean n.
void _tr_invert(double* X, double* T, size_t n, size_t ldx, size_t ldt);

// Solves T·X = B in place for the m right-hand sides in B (row stride ldb, not 0):
// upper = 1 uses the upper triangle of T (rows from the last), otherwise the lower
// triangle (rows from the first). Row i of the system is row perm[i] of B (row i when
// perm is null). A row whose diagonal is 0 or negative is not divided (the small,
// direct path). For n > 16 the lower solve inverts the diagonal blocks from their
// upper triangles, so it expects each diagonal block of T stored in both triangles.
// Columns are spread over the task pool from 5,000,000 n·n·m on.
void mat_back_subst(double* B, double* T, size_t n, size_t m, size_t ldb, size_t ldt, int upper, unsigned* perm);
// Blocked forward substitution with the precomputed lower-triangular inverses of the
// bs x bs diagonal blocks (consecutive bs*bs blocks; the last may be smaller).
void mat_back_subst_fast(double* B, double* T, size_t n, size_t m, size_t ldb, size_t ldt, size_t bs,
                         double* inverses);
// Task function of mat_back_subst.
void bksbst_func(void* record);

// Block-sparse symmetric product: for every block row r < nblk (record
// res->offs[res->placed + r], bs = res->bs), the bs x (length*bs) tile
// alpha·A_r·A_{r..}ᵀ of the block row's upper part (columns clipped at nblk*bs) is added
// to R at element 6*(start + shift - r) with row stride `stride`. A holds nblk*bs rows
// of K values (row stride lda, 0 means K). The callback, when set, is called with
// (0, group index, user) before each group of res->group block rows. direct = 0 packs
// through the multiply buffer and the double micro-kernel; direct != 0 multiplies
// transposed copies with gemm. Both give the same sums.
// Dense part: when res->dense is set, it holds res->dense_cols rows of K values (row
// stride lda, like A), the dense border columns of the matrix. Each block row then
// also gets alpha·A_r·Dᵀ (bs x dense_cols) added right after its length*bs sparse
// values in every one of its rows (so each row's stride must leave room for
// length*bs + dense_cols values). extra_rows is not read.
void bl_sparse_syrk(double* R, double* A, size_t nblk, size_t K, size_t lda, double alpha, sparse_res_data* res,
                    int direct);
// Adds a tile to block-sparse storage: for block rows r = 0, group, 2*group, ... below
// nblk, the (min(nblk, r + group) - r)*bs rows starting at src + 6*base (base =
// start + shift - r of offs[r], row stride offs[r].stride) add their first count values
// (bs*length, limited to (group - 1 + last)*bs when last != 0) to dst + 6*base (mode
// 2) or to the diagonal block dst + (lddst + 1)*bs*r with row stride lddst (mode 1).
// Other modes do nothing. The sixth argument is not read.
void process_dense_sparse_bl(int mode, double* dst, size_t lddst, double* src, size_t nblk, size_t, bofs* offs,
                             size_t bs, size_t group, size_t last);

// Smallest eigenvalue (returned, but never below 0) and its unit eigenvector v[3] of
// a symmetric 3 x 3 matrix; reads A[0], A[1], A[2], A[4], A[5], A[8].
float smallest_ev3x3(float* A, float* v);
// Wrapping 32-bit sum of the 2*cols 32-bit words of each row; stride 0 means cols.
uint32_t checksum(double* M, size_t rows, size_t cols, size_t stride);
// Developer check against the reference file "f:/mat_<name>.txt": creates it with the
// raw rows*stride doubles when it is missing; otherwise compares the first cols values
// of each row exactly and prints "diff mat <name> at <row> <col> : <M> <file>" at the
// first difference. Returns false on a difference or an unreadable, short or
// unwritable file.
bool match_mat1(const double* M, size_t rows, size_t cols, size_t stride, const char* name);

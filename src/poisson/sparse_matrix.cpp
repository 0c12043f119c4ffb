#include "poisson/sparse_matrix.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace poisson {

void SparseMatrix::setRowSize(size_t row, size_t count) {
    if (row >= rows_.size()) {
        std::string message = "[ERROR] SparseMatrix::setRowSize: Row is out of bounds: 0 <= " + std::to_string(row) +
                              " < " + std::to_string(rows_.size());
        std::fprintf(stderr, "%s\n", message.c_str());
        throw std::out_of_range(message);
    }
    rows_[row].assign(count, Entry());
}

void SparseMatrix::multiply(const float* in, float* out, bool accumulate) const {
    const int n = static_cast<int>(rows_.size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        float s = 0;
        for (const Entry& e : rows_[i]) s += in[e.column] * e.value;
        if (accumulate) out[i] += s;
        else out[i] = s;
    }
}

void SparseMatrix::setDiagonalR(float* diagonalR) const {
    const int n = static_cast<int>(rows_.size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        float d = 0;
        for (const Entry& e : rows_[i])
            if (e.column == i) d += e.value;
        diagonalR[i] = d != 0 ? 1.f / d : 0.f;
    }
}

void SparseMatrix::gsIteration(const std::vector<std::vector<int>>& colours, const float* diagonalR, const float* b,
                               float* x, bool forward) const {
    const int count = static_cast<int>(colours.size());
    for (int step = 0; step < count; step++) {
        const std::vector<int>& rows = colours[forward ? step : count - 1 - step];
        const int n = static_cast<int>(rows.size());
#pragma omp parallel for schedule(static)
        for (int k = 0; k < n; k++) {
            const int j = rows[k];
            float v = b[j];
            for (const Entry& e : rows_[j]) v -= x[e.column] * e.value;
            x[j] += v * diagonalR[j];
        }
    }
}

int SolveCG(const std::function<void(const float*, float*)>& M, int dim, const float* b, int iters, float* x,
            double eps) {
    const double eps2 = eps * eps;
    std::vector<float> r(dim), d(dim), q(dim);
    M(x, r.data());
    float delta = 0;
    for (int i = 0; i < dim; i++) {
        r[i] = b[i] - r[i];
        d[i] = r[i];
        delta += r[i] * r[i];
    }
    const float delta0 = delta;
    if (eps2 >= static_cast<double>(delta)) return 0;
    if (iters <= 0 || static_cast<double>(delta) <= eps2 * delta0) return 0;
    int k = 0;
    for (;;) {
        M(d.data(), q.data());
        float dq = 0;
        for (int i = 0; i < dim; i++) dq += q[i] * d[i];
        if (dq == 0) return k;
        const float alpha = delta / dq;
        const float deltaOld = delta;
        delta = 0;
        if (k % 50 == 49) {
            // Refresh the residual from x to shed the drift of the running update.
#pragma omp parallel for schedule(static)
            for (int i = 0; i < dim; i++) x[i] += alpha * d[i];
            M(x, r.data());
            for (int i = 0; i < dim; i++) {
                r[i] = b[i] - r[i];
                delta += r[i] * r[i];
            }
        } else {
            for (int i = 0; i < dim; i++) {
                r[i] -= alpha * q[i];
                delta += r[i] * r[i];
                x[i] += alpha * d[i];
            }
        }
        const float beta = delta / deltaOld;
#pragma omp parallel for schedule(static)
        for (int i = 0; i < dim; i++) d[i] = d[i] * beta + r[i];
        k++;
        if (k == iters || static_cast<double>(delta) <= eps2 * delta0) return k;
    }
}

}  // namespace poisson

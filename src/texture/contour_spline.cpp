#include "texture/contour_spline.h"

#include <cmath>

#include "core/check.h"

namespace vantor {
namespace {

// One coordinate of the contour, spline-interpolated: a spectral prefilter turns the
// samples into B-spline coefficients, then r levels of convolution with a periodic hat
// (the first on the coefficients up-sampled by n) evaluate the spline at M parameters.
std::vector<float> interpolateCoordinate(const std::vector<float>& p, const std::vector<float>& prefilter, int r,
                                         int n) {
    const int N = static_cast<int>(p.size());
    const int M = n * N;

    // Discrete Fourier transform, in float sums of rounded double products.
    std::vector<float> re(N, 0.f), im(N, 0.f);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const double a = -2.0 * M_PI * i * j / N;
            re[i] += static_cast<float>(std::cos(a) * p[j]);
            im[i] += static_cast<float>(std::sin(a) * p[j]);
        }
    }

    // Coefficients: the real part of the inverse transform of the spectrum over the
    // prefilter's response.
    std::vector<float> c(N, 0.f);
    for (int k = 0; k < N; ++k) {
        float sum = 0.f;
        for (int j = 0; j < N; ++j) {
            const double b = 2.0 * M_PI * j * k / N;
            sum += static_cast<float>((re[j] * std::cos(b) - im[j] * std::sin(b)) * (1.0 / prefilter[j]));
        }
        c[k] = static_cast<float>(sum * (1.0 / N));
    }

    // Periodic hat of half-width n centred on index 0.
    std::vector<float> hat(M, 0.f);
    for (int i = 0; i < M; ++i) {
        if (i < n)
            hat[i] = static_cast<float>(n - i) / n;
        else if (i > M - n)
            hat[i] = static_cast<float>(n - (M - i)) / n;
    }

    std::vector<float> level(M, 0.f);
    for (int m = 0; m < M; ++m) {
        float sum = 0.f;
        for (int k = 0; k < N; ++k) sum += c[k] * hat[((m - k * n) % M + M) % M];
        level[m] = sum;
    }
    std::vector<float> next(M);
    for (int l = 1; l < r; ++l) {
        for (int m = 0; m < M; ++m) {
            float sum = 0.f;
            for (int i = 0; i < M; ++i) sum += hat[i] * level[((m - i) % M + M) % M];
            next[m] = sum / n;
        }
        level.swap(next);
    }
    return level;
}

// The inverse of the r-fold hat convolution's frequency response sampled every n
// points, per frequency of an N-point contour.
std::vector<float> prefilterWeights(int N, int r, int n) {
    const int M = n * N;
    std::vector<float> w(N);
    w[0] = 1.f;
    for (int i = 1; i < N; ++i) {
        float sum = 0.f;
        for (int j = 0; j < n; ++j) sum += static_cast<float>(std::pow(2.0 * n * std::sin(M_PI * (i + j * N) / M), -2.0 * r));
        w[i] = static_cast<float>(std::pow(2.0 * std::sin(M_PI * i / N), 2.0 * r) * sum);
    }
    return w;
}

}  // namespace

void interpolateContour(std::vector<cv::Point2f>& points, int r, int n) {
    CHECK(points.size() > 1);
    CHECK(r > 0);
    CHECK(n > 1);
    const int N = static_cast<int>(points.size());
    const std::vector<float> w = prefilterWeights(N, r, n);
    std::vector<float> x(N), y(N);
    for (int i = 0; i < N; ++i) {
        x[i] = points[i].x;
        y[i] = points[i].y;
    }
    const std::vector<float> ox = interpolateCoordinate(x, w, r, n);
    const std::vector<float> oy = interpolateCoordinate(y, w, r, n);
    points.resize(ox.size());
    for (size_t i = 0; i < ox.size(); ++i) points[i] = cv::Point2f(ox[i], oy[i]);
}

void interpolateContour(std::vector<cv::Point3f>& points, int r, int n) {
    CHECK(points.size() > 1);
    CHECK(r > 0);
    CHECK(n > 1);
    const int N = static_cast<int>(points.size());
    const std::vector<float> w = prefilterWeights(N, r, n);
    std::vector<float> x(N), y(N), z(N);
    for (int i = 0; i < N; ++i) {
        x[i] = points[i].x;
        y[i] = points[i].y;
        z[i] = points[i].z;
    }
    const std::vector<float> ox = interpolateCoordinate(x, w, r, n);
    const std::vector<float> oy = interpolateCoordinate(y, w, r, n);
    const std::vector<float> oz = interpolateCoordinate(z, w, r, n);
    points.resize(ox.size());
    for (size_t i = 0; i < ox.size(); ++i) points[i] = cv::Point3f(ox[i], oy[i], oz[i]);
}

}  // namespace vantor

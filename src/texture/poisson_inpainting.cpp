#include "texture/poisson_inpainting.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/cv_parallel.h"
#include "texture/texture_checks.h"

namespace vantor {
namespace {

using SparseMatrixD = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using DirectSolver = Eigen::SimplicialLDLT<SparseMatrixD, Eigen::Lower, Eigen::AMDOrdering<int>>;

// Above this many unknowns the direct factorisation's fill costs more memory than the
// machine should give one texture (about 450 MB at 640,000 unknowns on a grid, growing
// faster than the unknowns) and more time than the iterative refinement.
constexpr int kDirectSolveLimit = 1 << 19;

[[noreturn]] void raiseSolverFailure(const char* function) {
    cv::error(cv::Error::StsAssert, "solver.info() == Eigen::Success", function, __FILE__, __LINE__);
    throw;  // not reached: cv::error throws
}

// The screened Laplace system of one working grid, channels stored as double planes.
struct GridProblem {
    cv::Mat mask;                 // CV_8UC1: non-zero = unknown
    cv::Mat valid;                // CV_8UC1: non-zero = may serve as a boundary value
    std::vector<cv::Mat> planes;  // CV_64FC1 per channel: the working image
    std::vector<double> fillValues;
    double fillWeight = 0;
    bool wrapX = false;
    bool wrapY = false;
};

// Solves the problem's unknowns; returns one solution per channel over the unknowns in
// row-major order.
std::vector<Eigen::VectorXd> solveGrid(const GridProblem& problem, const char* function);

// The solved working planes: the problem's planes with the unknowns replaced.
std::vector<cv::Mat> solvedPlanes(const GridProblem& problem, const char* function) {
    const std::vector<Eigen::VectorXd> solution = solveGrid(problem, function);
    std::vector<cv::Mat> planes;
    for (const cv::Mat& p : problem.planes) planes.push_back(p.clone());
    if (solution.empty()) return planes;
    Eigen::Index k = 0;
    for (int y = 0; y < problem.mask.rows; ++y) {
        const uchar* m = problem.mask.ptr<uchar>(y);
        for (int x = 0; x < problem.mask.cols; ++x) {
            if (!m[x]) continue;
            for (size_t c = 0; c < planes.size(); ++c) planes[c].at<double>(y, x) = solution[c][k];
            ++k;
        }
    }
    return planes;
}

class PoissonSolverLoop : public cv::ParallelLoopBody {
public:
    PoissonSolverLoop(const DirectSolver* solver, const std::vector<Eigen::VectorXd>* rhs,
                      std::vector<cv::Mat>* updatedPixels)
        : solver_(solver), rhs_(rhs), updatedPixels_(updatedPixels) {}

    void operator()(const cv::Range& channels) const override {
        for (int c = channels.start; c < channels.end; ++c) {
            const Eigen::VectorXd x = solver_->solve((*rhs_)[c]);
            CHECK(solver_->info() == Eigen::Success);
            std::vector<cv::Mat>& updatedPixels = *updatedPixels_;
            updatedPixels[c] = cv::Mat(1, static_cast<int>(x.size()), CV_64FC1);
            for (Eigen::Index k = 0; k < x.size(); ++k) updatedPixels[c].at<double>(0, static_cast<int>(k)) = x[k];
            TEXTURE_CHECK(updatedPixels[c].type() == CV_64FC1);
        }
    }

private:
    const DirectSolver* solver_;
    const std::vector<Eigen::VectorXd>* rhs_;
    std::vector<cv::Mat>* updatedPixels_;
};

std::vector<Eigen::VectorXd> solveGrid(const GridProblem& problem, const char* function) {
    const int w = problem.mask.cols;
    const int h = problem.mask.rows;
    const size_t channels = problem.planes.size();

    // Numbering in row-major order.
    cv::Mat numbers(h, w, CV_32SC1, cv::Scalar(-1));
    int n = 0;
    for (int y = 0; y < h; ++y) {
        const uchar* m = problem.mask.ptr<uchar>(y);
        int* num = numbers.ptr<int>(y);
        for (int x = 0; x < w; ++x)
            if (m[x]) num[x] = n++;
    }
    if (n == 0) return {};

    // Assembly. note: the diagonal is summed in double: in single precision a small
    // fill weight vanishes next to the neighbour count and leaves a region that touches
    // no valid texel singular.
    SparseMatrixD a(n, n);
    a.reserve(Eigen::VectorXi::Constant(n, 5));
    std::vector<Eigen::VectorXd> rhs(channels, Eigen::VectorXd::Zero(n));
    std::vector<char> anchored(static_cast<size_t>(n), 0);  // has a boundary value
    const int dxs[4] = {-1, 1, 0, 0};
    const int dys[4] = {0, 0, -1, 1};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int k = numbers.at<int>(y, x);
            if (k < 0) continue;
            double diagonal = problem.fillWeight;
            for (int o = 0; o < 4; ++o) {
                int nx = x + dxs[o];
                int ny = y + dys[o];
                if (problem.wrapX) nx = nx == w ? 0 : (nx == -1 ? w - 1 : nx);
                if (problem.wrapY) ny = ny == h ? 0 : (ny == -1 ? h - 1 : ny);
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const int j = numbers.at<int>(ny, nx);
                if (j >= 0) {
                    // note: a one-pixel-wide wrapped grid links a pixel to itself; that
                    // link adds as much to the diagonal as it takes off.
                    a.coeffRef(j, k) -= 1.0;
                    diagonal += 1.0;
                } else if (problem.valid.at<uchar>(ny, nx)) {
                    for (size_t c = 0; c < channels; ++c) rhs[c][k] += problem.planes[c].at<double>(ny, nx);
                    diagonal += 1.0;
                    anchored[static_cast<size_t>(k)] = 1;
                }
            }
            for (size_t c = 0; c < channels; ++c) rhs[c][k] += problem.fillValues[c] * problem.fillWeight;
            a.coeffRef(k, k) += diagonal;
        }
    }
    a.makeCompressed();

    // A region with no boundary value is held only by the screening; without it the
    // system is singular, which the factorisation does not always notice.
    if (!(problem.fillWeight > 0)) {
        std::vector<char> reached(anchored);
        std::vector<int> stack;
        for (int k = 0; k < n; ++k)
            if (reached[static_cast<size_t>(k)]) stack.push_back(k);
        while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            for (SparseMatrixD::InnerIterator it(a, k); it; ++it) {
                const int j = static_cast<int>(it.row());
                if (!reached[static_cast<size_t>(j)]) {
                    reached[static_cast<size_t>(j)] = 1;
                    stack.push_back(j);
                }
            }
        }
        if (std::find(reached.begin(), reached.end(), 0) != reached.end()) raiseSolverFailure(function);
    }

    std::vector<Eigen::VectorXd> solution(channels);
    if (n <= kDirectSolveLimit) {
        DirectSolver solver;
        solver.compute(a);
        if (solver.info() != Eigen::Success) raiseSolverFailure(function);
        std::vector<cv::Mat> updatedPixels(channels);
        PoissonSolverLoop loop(&solver, &rhs, &updatedPixels);
        cvParallelFor(cv::Range(0, static_cast<int>(channels)), loop);
        for (size_t c = 0; c < channels; ++c) solution[c] = Eigen::Map<const Eigen::VectorXd>(updatedPixels[c].ptr<double>(), n);
    } else {
        // Initial guess from the same problem on a grid half the size, then conjugate
        // gradients with an incomplete Cholesky preconditioner on the full grid; the
        // tolerance leaves errors well below one 8-bit step.
        GridProblem coarse;
        const cv::Size half((w + 1) / 2, (h + 1) / 2);
        cv::resize(problem.mask, coarse.mask, half, 0, 0, cv::INTER_LINEAR);
        cv::resize(problem.valid, coarse.valid, half, 0, 0, cv::INTER_LINEAR);
        for (const cv::Mat& p : problem.planes) {
            cv::Mat q;
            cv::resize(p, q, half, 0, 0, cv::INTER_LINEAR);
            coarse.planes.push_back(q);
        }
        coarse.fillValues = problem.fillValues;
        coarse.fillWeight = problem.fillWeight;
        coarse.wrapX = problem.wrapX;
        coarse.wrapY = problem.wrapY;
        const std::vector<cv::Mat> coarsePlanes = solvedPlanes(coarse, function);

        Eigen::ConjugateGradient<SparseMatrixD, Eigen::Lower | Eigen::Upper,
                                 Eigen::IncompleteCholesky<double, Eigen::Lower, Eigen::NaturalOrdering<int>>>
            cg;
        cg.setTolerance(1e-5);
        cg.setMaxIterations(5000);
        cg.compute(a);
        if (cg.info() != Eigen::Success) raiseSolverFailure(function);
        for (size_t c = 0; c < channels; ++c) {
            cv::Mat guessPlane;
            cv::resize(coarsePlanes[c], guessPlane, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
            Eigen::VectorXd guess(n);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int k = numbers.at<int>(y, x);
                    if (k >= 0) guess[k] = guessPlane.at<double>(y, x);
                }
            solution[c] = cg.solveWithGuess(rhs[c], guess);
            if (cg.info() != Eigen::Success) raiseSolverFailure(function);
        }
    }
    // note: a factorisation can pass with a pivot that is merely tiny; a non-finite
    // solution is a failed solve, never a result.
    for (const Eigen::VectorXd& x : solution)
        if (!x.allFinite()) raiseSolverFailure(function);
    return solution;
}

// The mask on the working grid; empty when it holds no unknown, and then there is
// nothing to solve.
cv::Mat workingMaskOf(const cv::Mat& mask, const cv::Size& workingSize) {
    cv::Mat working;
    cv::resize(mask, working, workingSize, 0, 0, cv::INTER_LINEAR);
    return cv::countNonZero(working) == 0 ? cv::Mat() : working;
}

GridProblem makeProblem(const cv::Mat& image, const cv::Mat& workingMask, const cv::Size& workingSize,
                        const cv::Mat* validMap, float fillWeight, const double* fillValues, bool wrapX, bool wrapY) {
    GridProblem problem;
    cv::Mat working;
    cv::resize(image, working, workingSize, 0, 0, cv::INTER_LINEAR);
    problem.mask = workingMask;
    if (validMap)
        cv::resize(*validMap, problem.valid, workingSize, 0, 0, cv::INTER_LINEAR);
    else
        problem.valid = cv::Mat(workingSize, CV_8UC1, cv::Scalar(255));
    std::vector<cv::Mat> channels;
    cv::split(working, channels);
    for (size_t c = 0; c < channels.size(); ++c) {
        cv::Mat plane;
        channels[c].convertTo(plane, CV_64F);
        problem.planes.push_back(plane);
        problem.fillValues.push_back(fillValues[c]);
    }
    problem.fillWeight = fillWeight;
    problem.wrapX = wrapX;
    problem.wrapY = wrapY;
    return problem;
}

void checkMasks(const cv::Mat& image, const cv::Mat& mask, const cv::Mat* validMap, const cv::Size& workingSize) {
    CHECK(mask.type() == CV_8UC1 && mask.size() == image.size()) << "the mask must be 8-bit, one channel, image-sized";
    CHECK(!validMap || (validMap->type() == CV_8UC1 && validMap->size() == image.size()))
        << "the valid map must be 8-bit, one channel, image-sized";
    CHECK(workingSize.width > 0 && workingSize.height > 0) << "empty working size";
}

}  // namespace

void inpainting2D(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validMap,
                  float fillWeight, cv::Scalar fillValue, bool wrapX, bool wrapY) {
    const int channelsCount = image.channels();
    TEXTURE_CHECK(image.type() == CV_MAKETYPE(CV_8U, channelsCount));
    if (image.empty()) return;
    checkMasks(image, mask, validMap, workingSize);
    // note: the working mask is looked at first: building the double planes of a large
    // texture whose mask is empty cost seconds for nothing
    const cv::Mat workingMask = workingMaskOf(mask, workingSize);
    if (workingMask.empty()) return;
    const GridProblem problem =
        makeProblem(image, workingMask, workingSize, validMap, fillWeight, fillValue.val, wrapX, wrapY);
    const std::vector<cv::Mat> planes = solvedPlanes(problem, "inpainting2D");

    std::vector<cv::Mat> channels8(planes.size());
    for (size_t c = 0; c < planes.size(); ++c) planes[c].convertTo(channels8[c], CV_8U);  // rounds, saturates
    cv::Mat working, full;
    cv::merge(channels8, working);
    cv::resize(working, full, image.size(), 0, 0, cv::INTER_LINEAR);
    full.copyTo(image, mask);
}

void inpainting2DFloat(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validMap,
                       float fillWeight, float fillValue, bool wrapX, bool wrapY) {
    CHECK(image.type() == CV_32FC1);
    if (image.empty()) return;
    checkMasks(image, mask, validMap, workingSize);
    const double fill = fillValue;
    const cv::Mat workingMask = workingMaskOf(mask, workingSize);
    if (workingMask.empty()) return;
    const GridProblem problem = makeProblem(image, workingMask, workingSize, validMap, fillWeight, &fill, wrapX, wrapY);
    const std::vector<cv::Mat> planes = solvedPlanes(problem, "inpainting2DFloat");
    cv::Mat working, full;
    planes[0].convertTo(working, CV_32F);
    cv::resize(working, full, image.size(), 0, 0, cv::INTER_LINEAR);
    full.copyTo(image, mask);
}

}  // namespace vantor

// Values of one-dimensional B-splines at cell centres and corners of their own depth and of
// the next finer depth, and the two-scale (up-sampling) weights. Away from the ends of the
// unit interval the numbers do not depend on the function's position, so each table keeps
// three rows per depth (left end, one interior representative, right end).
#pragma once

#include <vector>

#include "poisson/bspline.h"

namespace poisson {

namespace EvaluationData {

class CenterEvaluator {
public:
    virtual ~CenterEvaluator() = default;
    virtual double value(int f, int j, int derivative) const = 0;
    virtual void set(int depth) = 0;
};

class CornerEvaluator {
public:
    virtual ~CornerEvaluator() = default;
    virtual double value(int f, int j, int derivative) const = 0;
    virtual void set(int depth) = 0;
};

class UpSampleEvaluator {
public:
    virtual ~UpSampleEvaluator() = default;
    virtual double value(int parent, int child) const = 0;
    virtual void set(int depth) = 0;
};

}  // namespace EvaluationData

template <unsigned S>
struct BSplineEvaluationData;

// Degree 1, Neumann: the solved function.
template <>
struct BSplineEvaluationData<5> {
    // Value (k = 0) or first derivative (k = 1) at x of function f at depth; 0 outside [0, 1],
    // outside 0 .. res, for k > 1, or where x lies in no cell of f's support.
    static double Value(int depth, int f, double x, int k);

    // Integer two-scale coefficients of parent p (children 2p - 1 .. 2p + 1).
    static std::vector<int> BSplineUpSamplingCoefficients(int depth, int p);

    // Row of a function index in the three-row tables: 0 (f = 0), 1 (interior), 2 (f = res).
    static int Row(int depth, int f) {
        int res = 1 << depth;
        if (f == 0) return 0;
        if (f < res) return 1;
        return f - res + 2;
    }

    // The table shape: Places places per row, D + 1 derivative layers.
    template <int D, int Places>
    struct Table {
        int depth = 0;
        double values[D + 1][3][Places] = {};
    };

    template <int D>
    struct CenterEvaluator {
        class Evaluator : public EvaluationData::CenterEvaluator {
        public:
            double value(int f, int j, int derivative) const override;
            void set(int depth) override;
            Table<D, 2> table;
        };
        class ChildEvaluator : public EvaluationData::CenterEvaluator {
        public:
            double value(int f, int j, int derivative) const override;
            void set(int depth) override;
            Table<D, 4> table;
        };
    };
    template <int D>
    struct CornerEvaluator {
        class Evaluator : public EvaluationData::CornerEvaluator {
        public:
            double value(int f, int j, int derivative) const override;
            void set(int depth) override;
            Table<D, 3> table;
        };
        class ChildEvaluator : public EvaluationData::CornerEvaluator {
        public:
            double value(int f, int j, int derivative) const override;
            void set(int depth) override;
            Table<D, 5> table;
        };
    };
    template <int D>
    struct Evaluator {
        typename CenterEvaluator<D>::Evaluator centerEvaluator;
        typename CornerEvaluator<D>::Evaluator cornerEvaluator;
        void set(int depth) {
            centerEvaluator.set(depth);
            cornerEvaluator.set(depth);
        }
    };
    template <int D>
    struct ChildEvaluator {
        typename CenterEvaluator<D>::ChildEvaluator centerEvaluator;
        typename CornerEvaluator<D>::ChildEvaluator cornerEvaluator;
        void set(int depth) {
            centerEvaluator.set(depth);
            cornerEvaluator.set(depth);
        }
    };

    template <int D>
    static void SetCenterEvaluator(typename CenterEvaluator<D>::Evaluator& e, int depth) { e.set(depth); }
    template <int D>
    static void SetCornerEvaluator(typename CornerEvaluator<D>::Evaluator& e, int depth) { e.set(depth); }
    template <int D>
    static void SetChildCenterEvaluator(typename CenterEvaluator<D>::ChildEvaluator& e, int depth) { e.set(depth); }
    template <int D>
    static void SetChildCornerEvaluator(typename CornerEvaluator<D>::ChildEvaluator& e, int depth) { e.set(depth); }

    class UpSampleEvaluator : public EvaluationData::UpSampleEvaluator {
    public:
        double value(int parent, int child) const override;
        void set(int depth) override;
        int depth = 0;
        double table[3][3] = {};
    };
};

// Degree 2, Dirichlet: the normal field (up-sampling only).
template <>
struct BSplineEvaluationData<7> {
    static std::vector<int> BSplineUpSamplingCoefficients(int depth, int p);
    class UpSampleEvaluator : public EvaluationData::UpSampleEvaluator {
    public:
        double value(int parent, int child) const override;
        void set(int depth) override;
        int depth = 0;
        double table[3][4] = {};
    };
};

// Degree 0, free (up-sampling only).
template <>
struct BSplineEvaluationData<0> {
    class UpSampleEvaluator : public EvaluationData::UpSampleEvaluator {
    public:
        double value(int parent, int child) const override;
        void set(int depth) override;
        int depth = 0;
        double table[2] = {1, 1};
    };
};

// Per-depth polynomial pieces of the boundary functions and of one interior function, for
// evaluation at arbitrary points. S = 5 (D = 0 or 1) or S = 0 (D = 0).
template <unsigned S, int D>
class BSplineData {
public:
    static constexpr int Degree = static_cast<int>(FEMSignatureDegree(S));
    static constexpr int Cells = Degree + 1;
    // Polynomials of one function: [cell slot][derivative order], degree-0 ones stored as
    // degree-1 polynomials with a zero slope.
    using Components = std::array<std::array<Polynomial<1>, D + 1>, Cells>;

    struct SparseBSplineEvaluator {
        std::vector<Components> left, right;
        Components center;
        int leftBegin = 0, leftEnd = 0, rightBegin = 0, rightEnd = 0, centerIndex = 0, depth = 0;
        double width = 1;

        // The D + 1 polynomials of function f on cell `cell` (f - s .. f - s + Degree); for
        // interior functions x is moved so that the centre function's pieces serve.
        const std::array<Polynomial<1>, D + 1>& polynomialsAndOffset(double& x, int cell, int f) const;
    };

    static Components BSplineComponents(int depth, int f);

    void reset(int maxDepth);
    int maxDepth() const { return maxDepth_; }
    const SparseBSplineEvaluator& operator[](int depth) const { return evaluators_[depth]; }

private:
    int maxDepth_ = -1;
    std::vector<SparseBSplineEvaluator> evaluators_;
};

}  // namespace poisson

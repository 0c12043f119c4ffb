// Screening: interpolation points that pull the solution towards a target value at the
// samples, and the point evaluator giving degree-1 basis values at a point.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "poisson/bspline_evaluation.h"
#include "poisson/geometry.h"
#include "poisson/node_data.h"

namespace poisson {

// One interpolation point. dualValue first holds the point's constraint value; during the
// solve it holds the screened value of the coarser solution at the point.
struct DualPointInfo {
    Point3f position;
    float weight = 0;
    float dualValue = 0;

    DualPointInfo& operator+=(const DualPointInfo& o) {
        position += o.position;
        weight += o.weight;
        dualValue += o.dualValue;
        return *this;
    }
};

struct ConstraintDual {
    float target = 0;
    float weight = 0;
};

struct SystemDual {
    float weight = 0;
};

// The points attached to nodes, as the solver and matrix code query them.
class InterpolationInfo {
public:
    virtual ~InterpolationInfo() = default;
    // Half-open range of the point indices of the node (empty: 0, 0).
    virtual void range(const RegularTreeNode* node, size_t& begin, size_t& end) const = 0;
    // Constraint dual: target x weight.
    virtual float operator()(size_t index) const = 0;
    // System dual: weight x v.
    virtual float operator()(size_t index, const Point<float, 1>& v) const = 0;
    virtual double operator()(size_t index, const Point<double, 1>& v) const = 0;
    virtual DualPointInfo& operator[](size_t index) = 0;
    virtual const DualPointInfo& operator[](size_t index) const = 0;
    // Whether the points fix the constant of the solution.
    virtual bool constrainsDCTerm() const = 0;
};

// At most one point per node: the weighted mean of the samples below it.
class ApproximatePointInterpolationInfo : public InterpolationInfo {
public:
    ApproximatePointInterpolationInfo(SparseNodeData<DualPointInfo>&& data, bool constrainsDCTerm,
                                      ConstraintDual constraintDual, SystemDual systemDual)
        : iData(std::move(data)), constrainsDC(constrainsDCTerm), constraintDual(constraintDual),
          systemDual(systemDual) {}

    void range(const RegularTreeNode* node, size_t& begin, size_t& end) const override;
    float operator()(size_t) const override { return constraintDual.target * constraintDual.weight; }
    float operator()(size_t, const Point<float, 1>& v) const override { return systemDual.weight * v[0]; }
    double operator()(size_t, const Point<double, 1>& v) const override {
        return static_cast<double>(systemDual.weight) * v[0];
    }
    DualPointInfo& operator[](size_t index) override { return iData[static_cast<int>(index)]; }
    const DualPointInfo& operator[](size_t index) const override { return iData[static_cast<int>(index)]; }
    bool constrainsDCTerm() const override { return constrainsDC; }

    SparseNodeData<DualPointInfo> iData;
    bool constrainsDC;
    ConstraintDual constraintDual;
    SystemDual systemDual;
};

// Degree-1 (signature 5) basis values at a point: the two functions per axis that overlap
// the point's cell, with values and first derivatives.
class PointEvaluator {
public:
    explicit PointEvaluator(int maxDepth) : maxDepth_(maxDepth) { data_.reset(maxDepth); }

    struct State {
        int firstIndex[3] = {0, 0, 0};
        double values[3][2][2] = {};  // [axis][function - first][derivative]

        double value(const int* index, const unsigned* derivative) const;
        double value(const int* index) const {
            const unsigned zero[3] = {0, 0, 0};
            return value(index, zero);
        }
        // Product over x and y only.
        double subValue(const int* index, const unsigned* derivative) const;
    };

    // First indices from the point's cell at the depth (truncation of p x 2^depth).
    void initEvaluationState(const Point3d& p, int depth, State& state) const;
    // First indices given (the cell that holds the point).
    void initEvaluationState(const Point3d& p, int depth, const int* firstIndex, State& state) const;
    int maxDepth() const { return maxDepth_; }

private:
    int maxDepth_;
    BSplineData<5, 1> data_;
};

}  // namespace poisson

// Small records shared between modules.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <limits>

#include "core/pose_rt.h"

// One step of mesh simplification. The simplifier applies a list of rules in order,
// each continuing from the mesh the previous one left.
struct SimplificationRule {
    SimplificationRule(size_t facesTarget, size_t facesLimit, float regularizer, float maxCost)
        : facesTarget(facesTarget), facesLimit(facesLimit), regularizer(regularizer), maxCost(maxCost) {}

    size_t facesTarget;  // keep collapsing while the mesh has more faces than this
    size_t facesLimit;   // at or below this face count, also stop once the cheapest collapse costs >= maxCost
    float regularizer;   // added inside the collapse cost
    float maxCost;       // cost bound used together with facesLimit
};

// A printing-preparation settings record. No stage of the photo pipeline reads it;
// only the field order, types and defaults are fixed.
struct PrintingPreparationParams {
    PrintingPreparationParams() = default;

    bool flag1 = false;
    bool flag2 = false;
    float value1 = 1.0f;
    float value2 = -1.0f;
    int count1 = 1;
    int count2 = 3;
    bool flag3 = false;
    float value3 = 0.003f;
    float value4 = 0.0f;
    float value5 = std::numeric_limits<float>::max();
    bool flag4 = false;
    float value6 = 0.0015f;
    float value7 = -1.0f;
    float value8 = -1.0f;
    int count3 = -1;
};

// A record of three values, a point and a pose. No stage of the photo pipeline reads
// it; only the field order and types are fixed.
struct MiscellaneousData {
    MiscellaneousData(bool flag, float value1, float value2, cv::Point3f point)
        : flag(flag), value1(value1), value2(value2), point(point) {}

    bool flag;
    float value1;
    float value2;
    cv::Point3f point;
    PoseRT pose;  // the identity unless set
};

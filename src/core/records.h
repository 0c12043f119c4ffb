// Small records shared between modules.
#pragma once

#include <cstddef>
#include <limits>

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

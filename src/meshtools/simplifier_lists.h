// Small helpers on the simplifier's vertex and triangle lists, shared by the collapse
// operations (mesh_simplifier.cpp) and the collapse cost (collapse_cost.cpp).
#pragma once

#include <cmath>

#include "meshtools/mesh_simplifier.h"

namespace vantor {
namespace simplifier_lists {

// Overwrites the first occurrence of `value` with the last entry and shrinks the
// list; nothing when absent.
template <typename List, typename T>
void removeFromList(List& list, const T* value) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == value) {
            list.eraseAt(i);
            return;
        }
    }
}

template <typename List, typename T>
bool contains(const List& list, const T* value) {
    return list.contains(value);
}

inline bool hasCorner(const msTriangle* triangle, const msVertex* v) {
    return triangle->vertices[0] == v || triangle->vertices[1] == v || triangle->vertices[2] == v;
}

// The corner holding v (2 when neither 0 nor 1 does).
inline int cornerOf(const msTriangle* triangle, const msVertex* v) {
    return triangle->vertices[0] == v ? 0 : (triangle->vertices[1] == v ? 1 : 2);
}

inline bool isBorder(const msVertex* v) { return (v->deleted & 2u) != 0; }

// |a - b| from float differences, in double.
inline double distance(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz);
}

}  // namespace simplifier_lists
}  // namespace vantor

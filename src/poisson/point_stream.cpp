/*
 * Builds the transforms that move samples into the unit cube and carry their normals along. One
 * function makes a normal form from an affine matrix. The other two choose the bounding cube,
 * either by scaling the largest extent or by growing a power-of-two multiple of a cell width, and
 * the second also reports the matching depth.
 */
#include "poisson/point_stream.h"

#include <algorithm>
#include <cmath>

namespace poisson {

XForm3f NormalTransform(const XForm4f& affine) {
    XForm3f linear;
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) linear(c, r) = affine(c, r);
    XForm3f n = linear.transpose().inverse();
    // k = |det n|^(-1/3), so the scaled form has determinant +-1. For example, a uniform scale by
    // 2 gives n = I/2 with det 1/8, and k = 2 turns it back into the identity.
    float k = 1.f / static_cast<float>(std::pow(std::fabs(n.determinant()), 0.3333333333333333));
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) n(c, r) *= k;
    return n;
}

MultiPointStreamData::Transform::Transform(const XForm4f& affine) : normalXForm(NormalTransform(affine)) {}

namespace {

// The cube of side `side` centred on the box, scaled onto [0, 1]^3.
XForm4f cubeXForm(const Point3f& min, const Point3f& max, float side) {
    XForm4f t = XForm4f::Identity();
    XForm4f s = XForm4f::Identity();
    float scale = 1.0f / side;
    for (int i = 0; i < 3; i++) {
        float corner = (min[i] + max[i]) * 0.5f - 0.5f * side;
        // Index (3, i) is the translation entry, which moves the cube's low corner to the origin,
        // while s shrinks the side to 1.
        t(3, i) = -corner;
        s(i, i) = scale;
    }
    return s * t;
}

}  // namespace

XForm4f GetBoundingBoxXForm(const Point3f& min, const Point3f& max, float scaleFactor) {
    float extent = std::max(max[2] - min[2], std::max(max[1] - min[1], max[0] - min[0]));
    return cubeXForm(min, max, extent * scaleFactor);
}

XForm4f GetBoundingBoxXForm(const Point3f& min, const Point3f& max, float width, float scaleFactor, int& depth) {
    float ratio = 0.f;
    // Example: width 0.5, extent 3 and scaleFactor 1.1 give ratio 6.6. res then doubles 2, 4, 8,
    // depth ends at 3 and the side is 4. A ratio of at most 1 keeps depth 0 and a side equal to
    // width.
    for (int i = 0; i < 3; i++) ratio = std::max(ratio, (max[i] - min[i]) / width);
    ratio *= scaleFactor;
    int res = 1;
    depth = 0;
    if (ratio > 1.f) {
        depth = 1;
        res = 2;
        while (static_cast<float>(res) < ratio) {
            depth++;
            res <<= 1;
        }
    }
    return cubeXForm(min, max, static_cast<float>(res) * width);
}

}  // namespace poisson

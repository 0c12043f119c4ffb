// How samples enter the reconstruction: the per-sample data record (a normal), the point
// streams that deliver (position, data) pairs, and the bounding-cube transform that maps
// the samples into the unit cube in which the octree lives.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "poisson/geometry.h"

namespace poisson {

// A sample's normal.
struct PointStreamNormal {
    Point3f normal;
};

// The per-sample data record: a normal and no colour. Sums and scalings act on the normal.
struct MultiPointStreamData {
    PointStreamNormal data;

    Point3f& normal() { return data.normal; }
    const Point3f& normal() const { return data.normal; }

    MultiPointStreamData& operator+=(const MultiPointStreamData& o) {
        data.normal += o.data.normal;
        return *this;
    }
    MultiPointStreamData operator*(float s) const {
        MultiPointStreamData d = *this;
        d.data.normal *= s;
        return d;
    }

    // Transforms the normal by a 3x3 form (the colour-free remainder has nothing to do).
    struct Transform {
        XForm3f normalXForm = XForm3f::Identity();
        Transform() = default;
        explicit Transform(const XForm4f& affine);
        void operator()(MultiPointStreamData& d) const { d.data.normal = applyLinear(normalXForm, d.data.normal); }
    };
};

// Normal transform of an affine form: inverse transpose of its linear part, scaled to
// determinant +-1. A uniform scale plus translation gives the identity.
XForm3f NormalTransform(const XForm4f& affine);

template <typename Real, int Dim>
class InputPointStream {
public:
    virtual ~InputPointStream() = default;
    virtual void reset() = 0;
    virtual bool nextPoint(Point<Real, Dim>& p) = 0;
    virtual int nextPoints(Point<Real, Dim>* p, int count) {
        int n = 0;
        while (n < count && nextPoint(p[n])) n++;
        return n;
    }
};

template <typename Real, int Dim, typename Data>
class InputPointStreamWithData : public InputPointStream<Real, Dim> {
public:
    using InputPointStream<Real, Dim>::nextPoints;
    virtual bool nextPoint(Point<Real, Dim>& p, Data& d) = 0;
    virtual int nextPoints(Point<Real, Dim>* p, Data* d, int count) {
        int n = 0;
        while (n < count && nextPoint(p[n], d[n])) n++;
        return n;
    }
    // Reads with a zeroed scratch record and drops the data.
    bool nextPoint(Point<Real, Dim>& p) override {
        Data d{};
        return nextPoint(p, d);
    }
};

// Reads an array of (position, data) pairs that it does not own.
template <typename Real, int Dim, typename Data>
class MemoryInputPointStreamWithData : public InputPointStreamWithData<Real, Dim, Data> {
public:
    using InputPointStreamWithData<Real, Dim, Data>::nextPoint;
    MemoryInputPointStreamWithData(size_t count, const std::pair<Point<Real, Dim>, Data>* points)
        : points_(points), count_(count), current_(0) {}
    void reset() override { current_ = 0; }
    bool nextPoint(Point<Real, Dim>& p, Data& d) override {
        if (current_ >= count_) return false;
        p = points_[current_].first;
        d = points_[current_].second;
        current_++;
        return true;
    }

private:
    const std::pair<Point<Real, Dim>, Data>* points_;
    size_t count_;
    size_t current_;
};

// Wraps another stream (kept by reference) and applies a callback to every pair read.
// An empty callback raises std::bad_function_call on the first read.
template <typename Real, int Dim, typename Data>
class TransformedInputPointStreamWithData : public InputPointStreamWithData<Real, Dim, Data> {
public:
    using InputPointStreamWithData<Real, Dim, Data>::nextPoint;
    TransformedInputPointStreamWithData(std::function<void(Point<Real, Dim>&, Data&)> xForm,
                                        InputPointStreamWithData<Real, Dim, Data>& stream)
        : xForm_(std::move(xForm)), stream_(stream) {}
    void reset() override { stream_.reset(); }
    bool nextPoint(Point<Real, Dim>& p, Data& d) override {
        bool ok = stream_.nextPoint(p, d);
        xForm_(p, d);
        return ok;
    }

private:
    std::function<void(Point<Real, Dim>&, Data&)> xForm_;
    InputPointStreamWithData<Real, Dim, Data>& stream_;
};

// Scale-based cube transform: the cube of side scaleFactor x (largest extent), centred on
// the box, maps onto [0, 1]^3. A zero extent gives an infinite scale (callers refuse it).
XForm4f GetBoundingBoxXForm(const Point3f& min, const Point3f& max, float scaleFactor);

// Width-based cube transform: the side is the smallest power-of-two multiple of `width`
// covering scaleFactor x the extent; writes the depth that needs.
XForm4f GetBoundingBoxXForm(const Point3f& min, const Point3f& max, float width, float scaleFactor, int& depth);

}  // namespace poisson

/*
 * Builds the template head: an elliptic cross-section whose half-width and front and back depths
 * change with height through smooth-stepped profiles, plus Gaussian relief for the face and ears.
 * `radius` joins the two and feeds `cylinderPoint` and `hatPoint`. `projectToRoi` maps points onto
 * the 512 face region, and `surfaceUnderRoiPoint` inverts it over the front half by bisection.
 * Canonical landmarks are lifted onto that surface for landmark targets and eyeball centres, and
 * `valueNoise` gives smooth 3D noise from hashed lattice corners.
 */
#include "head_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "face/canonical_landmarks.h"

namespace kit {

double smoothstep(double e0, double e1, double x) {
    // t is clamped to [0, 1], so x outside the edges gives 0 or 1; e0 > e1 gives a falling step.
    // Example: e0 = 0, e1 = 1, x = 0.5 gives t = 0.5 and 0.25 * 2 = 0.5.
    const double t = std::min(1.0, std::max(0.0, (x - e0) / (e1 - e0)));
    return t * t * (3.0 - 2.0 * t);
}

namespace {

// A profile value over the height: constant pieces joined by smooth steps.
struct ProfileKnot {
    double y;
    double value;
};

template <size_t N>
double profile(const ProfileKnot (&knots)[N], double y) {
    // Starting at the first value and adding each step's rise gives the first value below the
    // first knot and the last value above the last one. Example, kHalfWidth at y = 0.21: 0.075 -
    // 0.013 - 0.007 + 0 + 0.125 * 0.5 = 0.1175.
    double v = knots[0].value;
    for (size_t i = 1; i < N; ++i) {
        v += (knots[i].value - knots[i - 1].value) * smoothstep(knots[i - 1].y, knots[i].y, y);
    }
    return v;
}

// Half-width, front depth and back depth of the elliptic cross-section.
const ProfileKnot kHalfWidth[] = {{0.0, 0.075}, {0.065, 0.062}, {0.09, 0.055}, {0.17, 0.055}, {0.25, 0.18}};
const ProfileKnot kFrontDepth[] = {{0.0, 0.098}, {0.065, 0.085}, {0.095, 0.045}, {0.17, 0.045}, {0.25, 0.10}};
const ProfileKnot kBackDepth[] = {{0.0, 0.095}, {0.065, 0.09}, {0.10, 0.065}, {0.17, 0.065}, {0.25, 0.10}};

// Unnormalised: the peak is 1 at d = 0.
double gauss(double d, double sigma) { return std::exp(-0.5 * (d * d) / (sigma * sigma)); }

// Brings an angle into [-pi, pi], so the ear bumps at +-pi/2 measure the short way round the back.
double wrapAngle(double a) {
    while (a > kPi) a -= 2.0 * kPi;
    while (a < -kPi) a += 2.0 * kPi;
    return a;
}

// Local relief of the face and ears, added along the horizontal normal.
double bumps(double psi, double y) {
    // The relief is centred on psi = 0, the front; features higher on the face sit at more
    // negative y (brow -0.068, nose -0.014, lips 0.03, chin 0.06).
    double b = 0.0;
    // Nose: tip and the ridge of the bridge up to the eyes.
    b += 0.022 * gauss(psi, 0.11) * gauss(y + 0.014, 0.011);
    const double bridge = smoothstep(-0.05, -0.03, y) * (1.0 - smoothstep(-0.012, -0.004, y));
    b += 0.014 * bridge * gauss(psi, 0.07) * (0.4 + 0.6 * smoothstep(-0.05, -0.014, y));
    // Brow ridge, eye sockets, cheekbones, lips, chin.
    b += 0.006 * gauss(y + 0.068, 0.008) * gauss(psi, 0.5);
    b -= 0.006 * (gauss(psi - 0.33, 0.12) + gauss(psi + 0.33, 0.12)) * gauss(y + 0.045, 0.01);
    b += 0.004 * (gauss(psi - 0.6, 0.15) + gauss(psi + 0.6, 0.15)) * gauss(y + 0.02, 0.015);
    b += 0.006 * gauss(y - 0.03, 0.008) * gauss(psi, 0.25);
    b += 0.008 * gauss(y - 0.06, 0.01) * gauss(psi, 0.2);
    // Ears.
    const double earHeight = smoothstep(-0.07, -0.055, y) * (1.0 - smoothstep(-0.005, 0.01, y));
    b += 0.018 * earHeight * (gauss(wrapAngle(psi - kPi / 2), 0.08) + gauss(wrapAngle(psi + kPi / 2), 0.08));
    return b;
}

double ellipseRadius(double psi, double y) {
    const double a = profile(kHalfWidth, y);
    // The sign of cos(psi) picks the front or the back depth. Both halves give a at psi = +-pi/2,
    // so they meet there.
    const double d = std::cos(psi) >= 0.0 ? profile(kFrontDepth, y) : profile(kBackDepth, y);
    const double s = std::sin(psi) / a;
    const double c = std::cos(psi) / d;
    // This is the polar radius of an ellipse: psi = 0 gives d, and psi = pi/2 gives a.
    return 1.0 / std::sqrt(s * s + c * c);
}

uint32_t hash3(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    // The multiplies wrap modulo 2^32 on unsigned values, and negative lattice coordinates convert
    // to defined unsigned values.
    uint32_t h = seed * 0x9E3779B1u;
    h ^= static_cast<uint32_t>(x) * 0x85EBCA77u;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<uint32_t>(y) * 0xC2B2AE3Du;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<uint32_t>(z) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

}  // namespace

double radius(double psi, double y) { return ellipseRadius(psi, y) + bumps(psi, y); }

cv::Point3d cylinderPoint(double psi, double y) {
    const double r = radius(psi, y);
    // psi = 0 lies at z = kAxisZ - r, so the face looks toward -z and +x is the side of positive
    // psi.
    return {r * std::sin(psi), y, kAxisZ - r * std::cos(psi)};
}

cv::Point3d hatPoint(double psi, double phi) {
    // phi = 0 is the pole at height kCylinderTop - kHatHeight on the axis. phi = pi/2 meets the
    // cylinder's top ring.
    const double r = radius(psi, kCylinderTop) * std::sin(phi);
    return {r * std::sin(psi), kCylinderTop - kHatHeight * std::cos(phi), kAxisZ - r * std::cos(psi)};
}

cv::Point3d toTemplateFrame(const cv::Point3d& r) { return {r.x, -(r.y - kHeadCentreY), -(r.z - kAxisZ)}; }

cv::Point2d projectToRoi(const cv::Point3d& r) {
    // This is an orthographic frontal projection: z is dropped.
    return {kRoiX0 + kRoiScale * r.x, kRoiY0 + kRoiScale * (r.y - kHeadCentreY)};
}

double angleUnderRoiPoint(const cv::Point2d& q) {
    const double x = (q.x - kRoiX0) / kRoiScale;
    const double y = (q.y - kRoiY0) / kRoiScale + kHeadCentreY;
    // x = radius(psi, y) * sin(psi) grows monotonically over the front half.
    double lo = -kPi / 2, hi = kPi / 2;
    // 80 halvings of a pi-wide interval go past double precision. An x beyond the head's
    // silhouette converges to +-pi/2.
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (radius(mid, y) * std::sin(mid) < x) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

cv::Point3d surfaceUnderRoiPoint(const cv::Point2d& q) {
    const double y = (q.y - kRoiY0) / kRoiScale + kHeadCentreY;
    return cylinderPoint(angleUnderRoiPoint(q), y);
}

std::array<cv::Point2d, 68> canonicalLandmarks() {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    std::array<cv::Point2d, 68> points;
    for (int i = 0; i < 68; ++i) {
        points[i] = cv::Point2d(layout.at<float>(i, 0), layout.at<float>(i, 1));
    }
    return points;
}

std::array<cv::Point3d, 68> landmarkTargets() {
    const std::array<cv::Point2d, 68> layout = canonicalLandmarks();
    std::array<cv::Point3d, 68> targets;
    for (int i = 0; i < 68; ++i) {
        targets[i] = surfaceUnderRoiPoint(layout[i]);
    }
    return targets;
}

std::array<cv::Point3d, 2> eyeballCentres() {
    const std::array<cv::Point2d, 68> layout = canonicalLandmarks();
    std::array<cv::Point3d, 2> centres;
    for (int eye = 0; eye < 2; ++eye) {
        cv::Point2d q(0, 0);
        // Landmarks 36-41 and then 42-47 are averaged for each eye.
        for (int i = 36 + 6 * eye; i < 42 + 6 * eye; ++i) {
            q += layout[i];
        }
        q *= 1.0 / 6.0;
        // The socket is deep enough here: the surface is pulled in around the eye.
        cv::Point3d p = surfaceUnderRoiPoint(q);
        // +z points into the head, since the face looks toward -z.
        p.z += 0.013;
        centres[eye] = p;
    }
    return centres;
}

double valueNoise(const cv::Point3d& p, double scale, unsigned seed) {
    const double fx = p.x / scale, fy = p.y / scale, fz = p.z / scale;
    const double x0 = std::floor(fx), y0 = std::floor(fy), z0 = std::floor(fz);
    // The smoothstep weights make the blend continuous across cells, and at a lattice point the
    // result equals that corner's value.
    const double tx = smoothstep(0, 1, fx - x0), ty = smoothstep(0, 1, fy - y0), tz = smoothstep(0, 1, fz - z0);
    double v = 0.0;
    for (int c = 0; c < 8; ++c) {
        const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
        const uint32_t h = hash3(static_cast<int32_t>(x0) + dx, static_cast<int32_t>(y0) + dy,
                                 static_cast<int32_t>(z0) + dz, seed);
        // The low 24 bits map into [-1, 1].
        const double value = (h & 0xFFFFFF) / double(0xFFFFFF) * 2.0 - 1.0;
        v += value * (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty) * (dz ? tz : 1 - tz);
    }
    return v;
}

}  // namespace kit

/*
 * Paints the synthetic head's colour and masks by shading points on its surface. makeShapes
 * gathers the canonical 2D feature outlines and 3D landmark targets, and shadeHead turns one
 * surface point into a Texel: colour stored as skin weight plus overlay, with template, blending,
 * ambient-occlusion, lips and teeth values. paintLayout rasterises each head triangle in texture
 * space, interpolates the 3D point under each texel and shades it, then draws the eyeball discs.
 * textureFor later applies a skin colour to the stored weight and overlay. paintCanonicalFace
 * shades the 512 frame directly, and keepPaintedEyeballs rewrites a painted layout's disc masks.
 */
#include "painter.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "head_shape.h"

namespace kit {

namespace {

// Canonical face window (512 frame): the ellipse the photo's face fills.
const cv::Point2d kWindowCentre(256, 235);
// Half-axes in frame pixels. A point's window value is its normalised elliptical distance from the
// centre, so q = (344, 235) gives e = (1, 0) and window 1, the mask edge.
const cv::Point2d kWindowAxes(88, 118);

// The feature colours are added channel by channel to the skin argument, so they share its channel
// order.
const cv::Vec3b kSclera(194, 194, 194);
const cv::Vec3b kIris(40, 40, 40);
const cv::Vec3b kBrow(40, 55, 75);
const cv::Vec3b kLips(90, 100, 190);
const cv::Vec3b kMouth(50, 50, 110);
const cv::Vec3b kNostril(70, 95, 140);

// Inclusive range first..last, as float points for cv::pointPolygonTest.
std::vector<cv::Point2f> polygon(const std::array<cv::Point2d, 68>& layout, int first, int last) {
    std::vector<cv::Point2f> points;
    for (int i = first; i <= last; ++i) points.emplace_back(layout[i]);
    return points;
}

// Distance from q to the open polyline layout[first]..layout[last], clamping each segment's
// projection parameter to [0, 1]. For a = (0,0), b = (10,0) and q = (12,3), t = 1.2 clamps to 1,
// giving a distance of about 3.6. If last <= first, the result is 1e9.
double distanceToPolyline(const std::array<cv::Point2d, 68>& layout, int first, int last, const cv::Point2d& q) {
    double best = 1e9;
    for (int i = first; i < last; ++i) {
        const cv::Point2d a = layout[i], b = layout[i + 1];
        const cv::Point2d ab = b - a;
        const double t = std::min(1.0, std::max(0.0, (q - a).dot(ab) / ab.dot(ab)));
        best = std::min(best, cv::norm(q - (a + t * ab)));
    }
    return best;
}

// A colour as skin * weight + overlay, so that one painting serves every skin colour.
struct Paint {
    // Weight 1 with a zero overlay is plain skin.
    double weight = 1.0;
    cv::Vec3d overlay = cv::Vec3d(0, 0, 0);

    // Blends the current result toward colour by t clamped to [0, 1]. From weight 1, mix(c, 0.25)
    // gives 0.75 skin + 0.25c, and then mix(d, 0.5) gives 0.375 skin + 0.125c + 0.5d. Later mixes
    // therefore cover earlier ones.
    void mix(const cv::Vec3b& colour, double t) {
        t = std::min(1.0, std::max(0.0, t));
        weight *= 1.0 - t;
        overlay = overlay * (1.0 - t) + cv::Vec3d(colour[0], colour[1], colour[2]) * t;
    }
};

// The layout gives the 2D frame that features are drawn in; targets are the 3D landmark points
// that the creases are centred on.
struct FeatureShapes {
    std::array<cv::Point2d, 68> layout;
    std::vector<cv::Point2f> eyes[2], outerLips, innerLips;
    cv::Point2d eyeCentres[2];
    std::array<cv::Point3d, 68> targets;
};

FeatureShapes makeShapes() {
    FeatureShapes s;
    s.layout = canonicalLandmarks();
    s.targets = landmarkTargets();
    s.eyes[0] = polygon(s.layout, 36, 41);
    s.eyes[1] = polygon(s.layout, 42, 47);
    s.outerLips = polygon(s.layout, 48, 59);
    s.innerLips = polygon(s.layout, 60, 67);
    for (int e = 0; e < 2; ++e) {
        cv::Point2d c(0, 0);
        // Sums landmarks 36..41 for e = 0 and 42..47 for e = 1, the same ranges as the eye
        // polygons.
        for (int i = 36 + 6 * e; i < 42 + 6 * e; ++i) c += s.layout[i];
        s.eyeCentres[e] = c * (1.0 / 6.0);
    }
    return s;
}

// Facing angle of a point around the head's axis (0 at the front).
double facingAngle(const cv::Point3d& p) { return std::atan2(p.x, -(p.z - kAxisZ)); }

// The defaults set in shadeHead (mask 85, blend 0, lips 85, teeth 0) match the fill values that
// paintLayout gives texels no triangle covers.
struct Texel {
    Paint colour;
    uchar mask;
    uchar blend;
    uchar ao;
    uchar lips;
    uchar teeth;
};

// `atlas`: the texel belongs to a template atlas, whose features stop where the skin
// blending starts to fade: a subtype that inverts the blending keeps its template there,
// and features painted in that band would show beside the photo's own.
Texel shadeHead(const FeatureShapes& s, const cv::Point3d& p, bool atlas) {
    Texel t;
    // Two noise scales vary the skin share slightly around 1, so the skin is not flat.
    t.colour.weight = 1.0 + 0.03 * valueNoise(p, 0.03, 7u) + 0.01 * valueNoise(p, 0.008, 11u);
    t.mask = 85;
    t.blend = 0;
    t.lips = 85;
    t.teeth = 0;
    // Creases: soft darkening around the nose base, eye corners, under the chin, behind the
    // ears and at the neck fold.
    double dark = 0.0;
    // Each crease adds a Gaussian: the full depth at its centre and about 0.61 depth at distance
    // sigma. Overlapping creases add up.
    auto crease = [&](const cv::Point3d& centre, double sigma, double depth) {
        const double d = cv::norm(p - centre);
        dark += depth * std::exp(-0.5 * d * d / (sigma * sigma));
    };
    crease(s.targets[33], 0.006, 0.2);
    for (int i : {36, 39, 42, 45}) crease(s.targets[i], 0.005, 0.15);
    crease(s.targets[8] + cv::Point3d(0, 0.012, 0.02), 0.012, 0.2);
    crease(cylinderPoint(kPi * 100 / 180, -0.03), 0.012, 0.2);
    crease(cylinderPoint(-kPi * 100 / 180, -0.03), 0.012, 0.2);
    crease(cylinderPoint(0, 0.1), 0.01, 0.15);
    // Occlusion is 1 - dark, floored at 190/255. For example, dark 0.35 would give 166, which the
    // floor raises to 190.
    t.ao = cv::saturate_cast<uchar>(255.0 * std::max(190.0 / 255.0, 1.0 - dark));

    const double facing = facingAngle(p);
    // Points turned 75 degrees or more from the front, or above kCylinderTop - 0.03, keep only
    // noise and creases: no window and no features.
    if (std::abs(facing) >= kPi * 75 / 180 || p.y < kCylinderTop - 0.03) return t;
    const cv::Point2d q = projectToRoi(p);
    const cv::Point2d e((q.x - kWindowCentre.x) / kWindowAxes.x, (q.y - kWindowCentre.y) / kWindowAxes.y);
    const double window = std::sqrt(e.dot(e));
    // The blend is full out to window 0.8, then a cosine falls to 0 at 1.0. At window 0.9 it is
    // cos(pi/2) = 0, so the blend is 127.5, stored as 128.
    if (window <= 1.0) {
        t.mask = 255;
        t.blend = window <= 0.8 ? 255 : cv::saturate_cast<uchar>(127.5 * (1.0 + std::cos(kPi * (window - 0.8) / 0.2)));
    }
    // Between window 1.0 and 1.1, features still paint although the mask stays 85.
    if (window > 1.1) return t;
    // Features, drawn in the canonical frame (1 px there is about 0.85 mm); on an atlas
    // they fade out over the last 0.05 of the window before its blending band.
    const double strength = atlas ? std::min(1.0, std::max(0.0, (0.8 - window) / 0.05)) : 1.0;
    auto mix = [&](const cv::Vec3b& colour, double amount) {
        t.colour.mix(colour, strength * std::min(1.0, std::max(0.0, amount)));
    };
    const cv::Point2f qf(q);
    const double brow = std::min(distanceToPolyline(s.layout, 17, 21, q), distanceToPolyline(s.layout, 22, 26, q));
    // The brow amount reaches the clamp of 1 within about 2.7 px of either brow line and fades to
    // 0 at 4.5 px.
    mix(kBrow, 0.85 * (4.5 - brow) / 1.5);
    for (int eye = 0; eye < 2; ++eye) {
        const double inside = cv::pointPolygonTest(s.eyes[eye], qf, true);
        // pointPolygonTest with distance measurement is positive inside. Adding 0.5 gives a
        // one-pixel soft edge centred on the outline, and the iris covers points within 5 px of
        // the eye centre.
        if (inside > -0.5) {
            cv::Vec3b c = cv::norm(q - s.eyeCentres[eye]) < 5.0 ? kIris : kSclera;
            mix(c, inside + 0.5);
        }
    }
    for (int nostril : {32, 34}) {
        // Each nostril dot sits 2 px above landmark 32 or 34 (smaller y). It is full within 2.5 px
        // and fades to nothing at 3.5 px.
        const cv::Point2d c = s.layout[nostril] + cv::Point2d(0, -2.0);
        mix(kNostril, (3.5 - cv::norm(q - c)) / 1.0);
    }
    const double lips = cv::pointPolygonTest(s.outerLips, qf, true);
    // Lips are mixed before the mouth, so inside the inner outline the mouth colour covers the lip
    // colour.
    mix(kLips, lips + 0.5);
    const double mouth = cv::pointPolygonTest(s.innerLips, qf, true);
    mix(kMouth, mouth + 0.5);
    // About 4 texels wide.
    if (distanceToPolyline(s.layout, 60, 64, q) < 0.8) t.teeth = 255;
    // 12 texels of the face chart are about 5 px of the canonical frame.
    if (lips >= 0.0) {
        t.lips = 255;
    } else if (lips > -5.0) {
        t.lips = 128;
    }
    return t;
}

}  // namespace

// Each channel is skin * weight + overlay, saturated to 0..255. Skin 200 with weight 0.5 and
// overlay 40 gives 140.
cv::Mat PaintedLayout::textureFor(const cv::Vec3b& skin) const {
    cv::Mat texture(skinWeight.size(), CV_8UC3);
    for (int y = 0; y < texture.rows; ++y) {
        const float* w = skinWeight.ptr<float>(y);
        const cv::Vec3f* o = overlay.ptr<cv::Vec3f>(y);
        cv::Vec3b* out = texture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < texture.cols; ++x) {
            for (int c = 0; c < 3; ++c) out[x][c] = cv::saturate_cast<uchar>(skin[c] * w[x] + o[x][c]);
        }
    }
    return texture;
}

// Every texel starts at the defaults and is overwritten by each head triangle that covers it, so
// where triangles overlap in texture space the last one wins.
PaintedLayout paintLayout(const KitMesh& mesh, const cv::Vec3b& skin, const EyeLayout& eyes) {
    const FeatureShapes shapes = makeShapes();
    PaintedLayout out;
    const cv::Size size = eyes.size;
    out.skinWeight = cv::Mat(size, CV_32FC1, cv::Scalar(1.0));
    out.overlay = cv::Mat(size, CV_32FC3, cv::Scalar(0, 0, 0));
    out.templateMask = cv::Mat(size, CV_8UC1, cv::Scalar(85));
    out.skinBlending = cv::Mat(size, CV_8UC1, cv::Scalar(0));
    out.ambientOcclusion = cv::Mat(size, CV_8UC3, cv::Scalar(255, 255, 255));
    out.lipsMask = cv::Mat(size, CV_8UC1, cv::Scalar(85));
    out.teethMask = cv::Mat(size, CV_8UC1, cv::Scalar(0));

    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        // Only faces of the Head part are rasterised here.
        if (mesh.facePart[f] != Part::Head) continue;  // eyeballs: painted on their discs below
        const std::vector<size_t>& face = mesh.faces[f];
        cv::Point2d px[3];
        for (int c = 0; c < 3; ++c) px[c] = cv::Point2d(mesh.uv[f][c].x * size.width, mesh.uv[f][c].y * size.height);
        // Twice the signed area. Barycentrics divide by it with its sign, so either winding works;
        // degenerate triangles are skipped.
        const double area = (px[1] - px[0]).cross(px[2] - px[0]);
        if (std::abs(area) < 1e-12) continue;
        // The bounding box is clamped to the image, so triangles partly outside texture space
        // paint only their inside texels.
        const int x0 = std::max(0, static_cast<int>(std::floor(std::min({px[0].x, px[1].x, px[2].x}))));
        const int x1 = std::min(size.width - 1, static_cast<int>(std::ceil(std::max({px[0].x, px[1].x, px[2].x}))));
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min({px[0].y, px[1].y, px[2].y}))));
        const int y1 = std::min(size.height - 1, static_cast<int>(std::ceil(std::max({px[0].y, px[1].y, px[2].y}))));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const cv::Point2d c(x + 0.5, y + 0.5);
                // Barycentric weights of the texel centre, from ratios of cross products.
                const double w1 = (c - px[0]).cross(px[2] - px[0]) / area;
                const double w2 = (px[1] - px[0]).cross(c - px[0]) / area;
                const double w0 = 1.0 - w1 - w2;
                // A small tolerance closes the seams between neighbouring triangles.
                const double eps = 0.5 / std::max(1.0, std::sqrt(std::abs(area)));
                if (w0 < -eps || w1 < -eps || w2 < -eps) continue;
                const cv::Point3d p =
                    w0 * mesh.positions[face[0]] + w1 * mesh.positions[face[1]] + w2 * mesh.positions[face[2]];
                // With atlas set, features fade before the blending band.
                const Texel t = shadeHead(shapes, p, true);
                out.skinWeight.at<float>(y, x) = static_cast<float>(t.colour.weight);
                out.overlay.at<cv::Vec3f>(y, x) = cv::Vec3f(t.colour.overlay);
                out.templateMask.at<uchar>(y, x) = t.mask;
                out.skinBlending.at<uchar>(y, x) = t.blend;
                out.ambientOcclusion.at<cv::Vec3b>(y, x) = cv::Vec3b(t.ao, t.ao, t.ao);
                out.lipsMask.at<uchar>(y, x) = t.lips;
                out.teethMask.at<uchar>(y, x) = t.teeth;
            }
        }
    }
    // Eyeballs: iris at the disc centre, sclera around it out to the rim.
    const cv::Scalar sclera(kSclera[0], kSclera[1], kSclera[2]), iris(kIris[0], kIris[1], kIris[2]);
    // Skin weight 0 makes the disc colour pure overlay: sclera out to the disc radius, then iris
    // painted over the centre, with template mask 255.
    for (const cv::Point2d& centre : eyes.discs) {
        cv::circle(out.skinWeight, centre, static_cast<int>(kEyeDiscRadius), cv::Scalar(0), cv::FILLED, cv::LINE_8);
        cv::circle(out.overlay, centre, static_cast<int>(kEyeDiscRadius), sclera, cv::FILLED, cv::LINE_8);
        cv::circle(out.overlay, centre, static_cast<int>(kIrisRadiusPx), iris, cv::FILLED, cv::LINE_8);
        cv::circle(out.templateMask, centre, static_cast<int>(kEyeDiscRadius), cv::Scalar(255), cv::FILLED, cv::LINE_8);
    }
    // The texture is built last, so it includes the eyeball discs.
    out.texture = out.textureFor(skin);
    return out;
}

// Expects a layout from paintLayout with the same discs. It overwrites them with full skin
// blending and mask 85, replacing the 255 that paintLayout drew.
void keepPaintedEyeballs(PaintedLayout& layout, const EyeLayout& eyes) {
    for (const cv::Point2d& centre : eyes.discs) {
        const int radius = static_cast<int>(kEyeDiscRadius);
        cv::circle(layout.skinBlending, centre, radius, cv::Scalar(255), cv::FILLED, cv::LINE_8);
        cv::circle(layout.templateMask, centre, radius, cv::Scalar(85), cv::FILLED, cv::LINE_8);
    }
}

// Shades every pixel of the 512 frame from the surface point under it, without the atlas fade.
// Rows outside the cylinder and columns beyond its half-width keep the background colour.
cv::Mat paintCanonicalFace(const cv::Vec3b& skin, const cv::Vec3b& background) {
    const FeatureShapes shapes = makeShapes();
    cv::Mat image(512, 512, CV_8UC3, cv::Scalar(background[0], background[1], background[2]));
    for (int y = 0; y < image.rows; ++y) {
        // Maps the image row back to a height on the head.
        const double height = (y - kRoiY0) / kRoiScale + kHeadCentreY;
        if (height <= kCylinderTop || height >= kCylinderBottom) continue;
        // The widest point of the cross-section is about the side meridians.
        const double halfWidth = 0.999 * std::min(radius(kPi / 2, height), radius(-kPi / 2, height));
        for (int x = 0; x < image.cols; ++x) {
            const cv::Point2d q(x, y);
            if (std::abs((q.x - kRoiX0) / kRoiScale) >= halfWidth) continue;
            const Texel t = shadeHead(shapes, surfaceUnderRoiPoint(q), false);
            for (int c = 0; c < 3; ++c)
                image.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(skin[c] * t.colour.weight + t.colour.overlay[c]);
        }
    }
    return image;
}

}  // namespace kit

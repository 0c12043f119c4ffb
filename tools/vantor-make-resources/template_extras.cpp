/*
 * Generates the optional template-space resources of the full kit and hands each file to a
 * KitWriter under its kit-relative path. Haircut shells are built from the shared head grid
 * (gridPoint, rowHeight, columnAngle), pushed outward from a fixed head centre and meshed over
 * every second ring and column. Blendshapes and shape modifications copy the base or full mesh and
 * move grid vertices by closed-form functions of position, so vertex numbering stays the
 * template's. Textures are drawn directly with OpenCV, and the shared eye recolouring files go
 * through writer.once under keys, the disc mask's key including the texture width.
 */
#include "template_extras.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "head_shape.h"
#include "kit_writer.h"

namespace kit {

namespace {

// Origin of each haircut vertex's outward direction: x = 0, at the head's centre height and the
// axis depth.
const cv::Point3d kHeadCentre(0, kHeadCentreY, kAxisZ);

// Grid angle and height of a grid vertex (the hat's rings count as the cylinder's top).
struct GridCoord {
    int k, j;
};

struct HaircutStyle {
    const char* name;
    double offset;      // thickness over the scalp (metres)
    double backBottom;  // lowest height of the hair at the back (frame R, y down)
    double hang;        // extra outward distance toward the lower edge (hanging hair)
    cv::Vec3b colour;
};

// Lowest height the hair reaches at angle psi: only the hat at the front, down to
// `backBottom` at the back.
double hairBottom(const HaircutStyle& style, double psi) {
    // |psi| at or below 0.6 rad keeps the bottom at kCylinderTop and at 2.4 rad or more it reaches
    // backBottom, so female/long drops to 0.17 at the back while its front stops at the hat.
    return kCylinderTop + (style.backBottom - kCylinderTop) * smoothstep(0.6, 2.4, std::abs(psi));
}

cv::Mat strandTexture(const cv::Vec3b& colour, unsigned seed) {
    // Four channels with alpha fixed at 255, so the strand texture is opaque.
    cv::Mat texture(512, 512, CV_8UC4);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Strands run along v: noise stretched 40 times along y.
            const double n = valueNoise(cv::Point3d(x / 3.0, y / 120.0, 0), 1.0, seed);
            // The colour is scaled by 1 + 0.25 n per channel; saturate_cast clamps a product above
            // 255 instead of letting it wrap.
            const double shade = 1.0 + 0.25 * n;
            texture.at<cv::Vec4b>(y, x) = cv::Vec4b(cv::saturate_cast<uchar>(colour[0] * shade),
                                                    cv::saturate_cast<uchar>(colour[1] * shade),
                                                    cv::saturate_cast<uchar>(colour[2] * shade), 255);
        }
    }
    return texture;
}

void writeHaircut(KitWriter& writer, const HaircutStyle& style, unsigned seed) {
    // Only every second ring and column is used, so each quad spans 2 x 2 grid cells.
    const int stride = 2;
    // Hat rings always count as hair; lower rows count only down to the style's bottom at that
    // column's angle (y grows downward).
    auto inHair = [&](int k, int j) { return k < kHatRings || rowHeight(k) <= hairBottom(style, columnAngle(j)); };
    // Folding j into [0, kColumns) makes the seam column j = kColumns reuse column 0, and every
    // key with k = 0 collapses to the single crown vertex.
    std::map<std::pair<int, int>, size_t> index;  // (k, j mod columns) -> vertex
    KitMesh mesh;
    auto vertex = [&](int k, int j) {
        // The double modulo keeps the index non-negative: with 40 columns, j = 40 gives 0 and j =
        // -2 gives 38.
        const int jm = ((j % kColumns) + kColumns) % kColumns;
        const auto key = std::make_pair(k, k == 0 ? 0 : jm);
        const auto found = index.find(key);
        if (found != index.end()) return found->second;
        const cv::Point3d p = gridPoint(k, jm);
        // Away from the head centre above it; below it (y down) only sideways, so that
        // hair hanging past the neck stands off the neck instead of sinking into the
        // shoulders under it.
        cv::Point3d out = p - kHeadCentre;
        out.y = std::min(out.y, 0.0);
        out *= 1.0 / cv::norm(out);
        const double bottom = hairBottom(style, columnAngle(jm));
        // Hat vertices take kCylinderTop as their height, so their hang is zero.
        const double y = k < kHatRings ? kCylinderTop : rowHeight(k);
        // Hang ramps from 0 at kCylinderTop to the full style.hang at the hair bottom; the 1 mm
        // floor on the upper edge keeps the ramp from having zero width where the bottom equals
        // kCylinderTop, as at the front.
        const double hang = style.hang * smoothstep(kCylinderTop, std::max(kCylinderTop + 1e-3, bottom), y);
        mesh.positions.push_back(p + (style.offset + hang) * out);
        index.emplace(key, mesh.positions.size() - 1);
        return mesh.positions.size() - 1;
    };
    const double vSpan = 1.0 / kRows;
    for (int k = 0; k < kRows; k += stride) {
        for (int j = 0; j < kColumns; j += stride) {
            // A quad is kept only when both of its lower corners are in hair.
            if (!inHair(k + stride, j) || !inHair(k + stride, j + stride)) continue;
            const size_t v00 = vertex(k, j), v10 = vertex(k + stride, j), v01 = vertex(k, j + stride),
                         v11 = vertex(k + stride, j + stride);
            // v advances 1.5 times faster than k / kRows and is clamped at 1, so rings past two
            // thirds of the grid all sample the texture's bottom edge.
            auto uv = [&](int kk, int jj) { return cv::Point2d(double(jj) / kColumns, std::min(1.0, kk * vSpan * 1.5)); };
            // At k = 0 both top corners are the crown vertex, so this triangle would be
            // degenerate; only the second triangle is emitted there, forming a fan around the
            // crown.
            if (k != 0) {
                mesh.faces.push_back({v00, v10, v01});
                mesh.uv.push_back({uv(k, j), uv(k + stride, j), uv(k, j + stride)});
                mesh.facePart.push_back(Part::Head);
            }
            mesh.faces.push_back({v01, v10, v11});
            mesh.uv.push_back({uv(k, j + stride), uv(k + stride, j), uv(k + stride, j + stride)});
            mesh.facePart.push_back(Part::Head);
        }
    }
    const std::vector<float> weights(mesh.positions.size(), 1.0f);
    const std::string folder = join("haircuts", style.name);
    writer.mesh(join(folder, "mesh.ply"), mesh, "texture.png", &weights);
    writer.image(join(folder, "texture.png"), strandTexture(style.colour, seed));
}

// The base head's vertices (frame R) in the shared numbering.
KitMesh baseVertices() {
    KitMesh mesh;
    mesh.positions.resize(kGridVertexCount);
    for (int k = 0; k <= kRows; ++k) {
        for (int j = 0; j < (k == 0 ? 1 : kColumns); ++j) mesh.positions[gridVertex(k, j)] = gridPoint(k, j);
    }
    return mesh;
}

double gaussian(const cv::Point3d& p, const cv::Point3d& centre, double sigma) {
    const double d = cv::norm(p - centre);
    return std::exp(-0.5 * d * d / (sigma * sigma));
}

}  // namespace

void writeHaircutLibrary(KitWriter& writer) {
    const HaircutStyle styles[] = {
        {"base/short_01", 0.012, 0.04, 0.0, cv::Vec3b(40, 60, 90)},
        {"female/bob", 0.014, 0.06, 0.01, cv::Vec3b(30, 50, 80)},
        {"female/long", 0.016, 0.17, 0.03, cv::Vec3b(35, 70, 120)},
        {"male/crew", 0.006, 0.03, 0.0, cv::Vec3b(30, 40, 55)},
    };
    unsigned seed = 100;
    // Seeds 100 to 103 go to the styles in table order, so each texture has its own noise.
    for (const HaircutStyle& style : styles) writeHaircut(writer, style, seed++);
}

cv::Point3d blendshapeDisplacement(const std::string& n, const cv::Point3d& p) {
    // Static, so the landmark targets are computed only on the first call.
    static const std::array<cv::Point3d, 68> lm = landmarkTargets();
    cv::Point3d d(0, 0, 0);
    if (n == "jawOpen") {
        // Weight rises between y 0.032 and 0.045, falls between 0.09 and 0.11, and fades as the
        // angle about the axis goes from 1.0 to 1.4 rad; at full weight a point moves 12 mm in +y
        // and 4 mm in +z.
        const double jaw = smoothstep(0.032, 0.045, p.y) * (1.0 - smoothstep(0.09, 0.11, p.y)) *
                           (1.0 - smoothstep(1.0, 1.4, std::abs(std::atan2(p.x, kAxisZ - p.z))));
        d = cv::Point3d(0, 0.012 * jaw, 0.004 * jaw);
    } else if (n == "mouthSmile_L" || n == "mouthSmile_R") {
        // note: a side in a name is the subject's own: left is x > 0, the corner at 54.
        const cv::Point3d corner = lm[n == "mouthSmile_L" ? 54 : 48];
        // A Gaussian of 8 mm around the mouth corner moves points 3 mm up (y is down) and 2 mm in
        // +z.
        d = cv::Point3d(0, -0.003, 0.002) * gaussian(p, corner, 0.008);
    } else if (n == "browInnerUp") {
        // Both inner-brow landmarks lift their area 4 mm; where the two Gaussians overlap their
        // weights add.
        d = cv::Point3d(0, -0.004, 0) * (gaussian(p, lm[21], 0.008) + gaussian(p, lm[22], 0.008));
    } else if (n == "cheekPuff") {
        for (double side : {-1.0, 1.0}) {
            // Cheek centres lie on the cylinder at angles of -0.55 and 0.55 rad and height 0.015;
            // each pushes points 5 mm along its horizontal outward direction, with a 12 mm sigma.
            const cv::Point3d cheek = cylinderPoint(side * 0.55, 0.015);
            cv::Point3d out(cheek.x, 0, cheek.z - kAxisZ);
            out *= 1.0 / cv::norm(out);
            d += 0.005 * gaussian(p, cheek, 0.012) * out;
        }
    } else if (n == "eyeBlinkLeft" || n == "eyeBlinkRight") {
        const int first = n == "eyeBlinkLeft" ? 43 : 37;  // upper lid of 42-47 (left) or 36-41
        // Midpoint of the two upper-lid landmarks: 43 and 44 for eyeBlinkLeft, 37 and 38 for
        // eyeBlinkRight.
        const cv::Point3d lid = (lm[first] + lm[first + 1]) * 0.5;
        // A bump that ends exactly 1 cm from the lid: every vertex farther away keeps its
        // position bit for bit, which is how the program tells the lid from the rest.
        d = cv::Point3d(0, 0.004, 0) * (1.0 - smoothstep(0.0, 0.01, cv::norm(p - lid)));
    } else {
        // An unknown name throws, so the names written by writeBlendshapeSets must each have a
        // branch here.
        throw std::invalid_argument("no displacement for blendshape \"" + n + "\"");
    }
    return d;
}

void writeBlendshapeSets(KitWriter& writer) {
    const KitMesh base = baseVertices();
    // The base vertices are written without a texture name or weights.
    writer.mesh("blendshapes/basic/vertices.ply", base, std::string(), nullptr);
    const char* names[] = {"jawOpen", "mouthSmile_L", "mouthSmile_R", "browInnerUp",
                           "cheekPuff", "eyeBlinkLeft", "eyeBlinkRight"};
    std::string list;
    // Names are separated by single spaces on one line, e.g. "jawOpen mouthSmile_L ...", then a
    // newline.
    for (const char* name : names) list += std::string(list.empty() ? "" : " ") + name;
    writer.text("blendshapes/basic/list.txt", list + "\n");
    for (const char* name : names) {
        const std::string n = name;
        KitMesh shape = base;
        // Each displacement is evaluated at the unmoved base position, since shape starts as a
        // copy of base.
        for (cv::Point3d& p : shape.positions) p += blendshapeDisplacement(n, p);
        writer.mesh("blendshapes/basic/blendshapes/" + n + ".ply", shape, std::string(), nullptr);
    }
}

void writeShapeModifications(KitWriter& writer, const KitMesh& full) {
    // NaN marks a vertex that carries no weight, the face being kept as it is.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Weights: the face is kept, the neck and shoulders are fitted, the lowest row is pinned.
    std::vector<float> weights(full.positions.size(), nan);
    for (int k = kHatRings; k <= kRows; ++k) {
        // Rows above y = 0.09 get no weight; the others get 1, and the lowest row, k == kRows,
        // gets -1.
        if (rowHeight(k) < 0.09) continue;
        for (int j = 0; j < kColumns; ++j) weights[gridVertex(k, j)] = k == kRows ? -1.0f : 1.0f;
    }
    auto modified = [&](const std::function<cv::Point3d(const cv::Point3d&)>& change) {
        KitMesh mesh = full;
        // Only the first kGridVertexCount vertices are changed; any further vertices of full are
        // copied unchanged.
        for (size_t v = 0; v < kGridVertexCount; ++v) mesh.positions[v] = change(full.positions[v]);
        return mesh;
    };
    const KitMesh shoulders = modified([](const cv::Point3d& p) {
        // x is widened by up to 12%, blending in from y = 0.17 to full at y = 0.25 and below.
        const double s = 1.0 + 0.12 * smoothstep(0.17, 0.25, p.y);
        return cv::Point3d(p.x * s, p.y, p.z);
    });
    writer.mesh("shape_modifications/corvale/corvale_body_00/mesh.ply", shoulders, std::string(), &weights);
    const KitMesh neck = modified([](const cv::Point3d& p) {
        // The neck narrows by up to 10% between y = 0.1 and 0.16, with ramps over 0.07–0.1 and
        // 0.16–0.19; x and depth about the axis are scaled together.
        const double s = 1.0 - 0.1 * smoothstep(0.07, 0.1, p.y) * (1.0 - smoothstep(0.16, 0.19, p.y));
        return cv::Point3d(p.x * s, p.y, kAxisZ + (p.z - kAxisZ) * s);
    });
    writer.mesh("shape_modifications/demo/female_neck/mesh.ply", neck, std::string(), &weights);
}

void writeWatermarks(KitWriter& writer) {
    // A fully transparent 48 x 24 image, over which a translucent white panel (alpha 200) and a
    // dark V are drawn.
    cv::Mat logo(24, 48, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    cv::rectangle(logo, cv::Rect(2, 2, 44, 20), cv::Scalar(255, 255, 255, 200), cv::FILLED);
    cv::line(logo, cv::Point(12, 6), cv::Point(24, 18), cv::Scalar(60, 60, 60, 255), 2);
    cv::line(logo, cv::Point(24, 18), cv::Point(36, 6), cv::Scalar(60, 60, 60, 255), 2);
    writer.image("watermarks/logo.png", logo);
    // Allowed stamp centres: the neck band of the 512 head texture, at a quarter scale.
    cv::Mat mask(128, 128, CV_8UC1, cv::Scalar(0));
    // Rows 110 to 120 and columns 16 to 111 of the mask are set to 255.
    mask(cv::Rect(16, 110, 96, 11)).setTo(255);
    writer.image("watermarks/mask.png", mask);
}

void writeExtraMaps(KitWriter& writer, const std::string& folder, cv::Size size) {
    writer.image(join(folder, "metallic_map.jpg"), cv::Mat(size, CV_8UC1, cv::Scalar(0)));
    writer.image(join(folder, "roughness_map.jpg"), cv::Mat(size, CV_8UC1, cv::Scalar(180)));
    // In BGR order this is R 128, G 128, B 255: the flat tangent-space normal.
    writer.image(join(folder, "normal_map.png"), cv::Mat(size, CV_8UC3, cv::Scalar(255, 128, 128)));
}

void writeBodyTexture(KitWriter& writer, const std::string& folder, const cv::Vec3b& skin) {
    cv::Mat texture(1024, 2048, CV_8UC3);
    cv::Mat mask(1024, 2048, CV_8UC1);
    for (int y = 0; y < texture.rows; ++y) {
        for (int x = 0; x < texture.cols; ++x) {
            // The top 400 rows are skin and the rest cloth; the mask marks only the skin rows.
            const bool isSkin = y < 400;
            // Brightness is scaled by 1 + 0.03 n, using noise with scale 90 and a fixed seed of
            // 21.
            const double n = 1.0 + 0.03 * valueNoise(cv::Point3d(x, y, 0), 90.0, 21u);
            const cv::Vec3b base = isSkin ? skin : cv::Vec3b(90, 60, 40);
            texture.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(base[0] * n),
                                                    cv::saturate_cast<uchar>(base[1] * n),
                                                    cv::saturate_cast<uchar>(base[2] * n));
            mask.at<uchar>(y, x) = isSkin ? 255 : 0;
        }
    }
    writer.image(join(folder, "texture.jpg"), texture);
    writer.image(join(folder, "mask.png"), mask);
}

namespace {

cv::Mat paintedEye() {
    // A grey sclera, a dark iris of radius 100 and a darker pupil of radius 40, all centred.
    cv::Mat eye(512, 512, CV_8UC3, cv::Scalar(194, 194, 194));
    cv::circle(eye, cv::Point(256, 256), 100, cv::Scalar(40, 40, 40), cv::FILLED, cv::LINE_8);
    cv::circle(eye, cv::Point(256, 256), 40, cv::Scalar(15, 15, 15), cv::FILLED, cv::LINE_8);
    return eye;
}

}  // namespace

void writeEyeTexture(KitWriter& writer, const std::string& folder) {
    writer.image(join(folder, "texture.jpg"), paintedEye());
    // The parameters are an empty JSON object.
    writer.text(join(folder, "params.json"), "{\n}\n");
}

void writeEyePairTexture(KitWriter& writer, const std::string& folder) {
    cv::Mat pair(512, 1024, CV_8UC3);
    paintedEye().copyTo(pair(cv::Rect(0, 0, 512, 512)));
    paintedEye().copyTo(pair(cv::Rect(512, 0, 512, 512)));
    cv::Mat mask(512, 1024, CV_8UC1, cv::Scalar(0));
    // Each half's mask is 170 on an iris disc centred in that half, at x = 256 and x = 768.
    cv::circle(mask, cv::Point(256, 256), 100, cv::Scalar(170), cv::FILLED, cv::LINE_8);
    cv::circle(mask, cv::Point(768, 256), 100, cv::Scalar(170), cv::FILLED, cv::LINE_8);
    writer.image(join(folder, "texture.jpg"), pair);
    writer.image(join(folder, "mask.png"), mask);
    writer.text(join(folder, "params.json"), "{\n}\n");
}

void writeEyeRecoloringData(KitWriter& writer, const std::string& folder, const cv::Mat& texture, cv::Size textureSize) {
    // The width is part of the disc mask's key, so templates with different texture widths are
    // given separate masks.
    const std::string size = std::to_string(textureSize.width);
    const std::string eye = join(folder, "template_eyes.png");
    writer.once("eyes:eye", eye, [&] { writer.image(eye, paintedEye()); });
    const std::string discsName = join(folder, "template_eyes_mask.png");
    writer.once("eyes:discs" + size, discsName, [&] {
        cv::Mat discs(textureSize, CV_8UC1, cv::Scalar(0));
        // White discs of kEyeDiscRadius are drawn at each disc centre, on an image the size of the
        // whole texture.
        for (const cv::Point2d& centre : kEyeDiscCentres) {
            cv::circle(discs, centre, static_cast<int>(kEyeDiscRadius), cv::Scalar(255), cv::FILLED, cv::LINE_8);
        }
        writer.image(discsName, discs);
    });
    const std::string weightsName = join(folder, "parametric_eyes_texture_v2/template_eyes_mask.png");
    writer.once("eyes:weights", weightsName, [&] {
        // An atlas-sized image: 128 on each eye disc, then 255 on the iris drawn over it.
        cv::Mat weights(kAtlasSize, kAtlasSize, CV_8UC1, cv::Scalar(0));
        for (const cv::Point2d& centre : kEyeDiscCentres) {
            cv::circle(weights, centre, static_cast<int>(kEyeDiscRadius), cv::Scalar(128), cv::FILLED, cv::LINE_8);
            cv::circle(weights, centre, static_cast<int>(kIrisRadiusPx), cv::Scalar(255), cv::FILLED, cv::LINE_8);
        }
        writer.image(weightsName, weights);
    });
    // Written directly rather than through writer.once, so every folder receives its own template
    // block.
    writer.image(join(folder, "parametric_eyes_texture_v2/template_full.jpg"), texture);
}

}  // namespace kit

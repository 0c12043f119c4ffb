/*
 * Generates extra kit resources from the procedural head meshes: a lips mask placed in the
 * cylinder UV layout, per-face deformation-gradient sets for two blendshapes and a face slimming,
 * the edge matches and pull map for blending a body map at the neck, and a JSON parameter set.
 * Target shapes come from moving a copy of a mesh with a displacement function. rightSide turns
 * each target into one 3 x 3 gradient per face kept by solvableFaces, and modelData records that
 * same face list with the pinned vertices. Both files of a set are therefore built from one face
 * list.
 */
#include "extra_data.h"

#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "head_shape.h"
#include "mesh/mesh.h"
#include "stages/cylindrical_uv_mapping.h"
#include "template_extras.h"
#include "kit_writer.h"

namespace kit {

namespace {

// Angle of a frame R point about the head's axis, 0 at the front meridian.
double frontAngle(const cv::Point3d& p) { return std::atan2(p.x, kAxisZ - p.z); }

// The base head's grid vertices: kept in place by the solver on the back of the head
// and on the neck and shoulders.
bool pinnedGridVertex(const cv::Point3d& p) { return std::abs(frontAngle(p)) > 2.0 || p.y >= 0.12; }

KitMesh baseHeadMesh() {
    KitMesh base = makeBaseHead();
    return base;
}

// Triangles whose edges span a plane (the solver inverts each face's edge matrix).
std::vector<std::array<int, 3>> solvableFaces(const KitMesh& mesh) {
    std::vector<std::array<int, 3>> faces;
    for (const std::vector<size_t>& f : mesh.faces) {
        const cv::Point3d e1 = mesh.positions[f[1]] - mesh.positions[f[0]];
        const cv::Point3d e2 = mesh.positions[f[2]] - mesh.positions[f[0]];
        // Faces of near-zero area are skipped because rightSide inverts E^T E, which is singular
        // for them. Only the first three corners of each face are used.
        if (cv::norm(e1.cross(e2)) < 1e-12) continue;
        faces.push_back({static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2])});
    }
    return faces;
}

// The blendshape model's data file: vertex count, pinned vertices and faces.
std::string modelData(size_t vertexCount, const std::vector<int>& pinned, const std::vector<std::array<int, 3>>& faces) {
    cv::Mat faceMat(static_cast<int>(faces.size()), 3, CV_32SC1);
    for (size_t f = 0; f < faces.size(); ++f)
        for (int c = 0; c < 3; ++c) faceMat.at<int32_t>(static_cast<int>(f), c) = faces[f][static_cast<size_t>(c)];
    // With MEMORY the name only selects YAML; nothing goes to disk, and releaseAndGetString
    // returns the text.
    cv::FileStorage storage(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    storage << "verticesNum" << static_cast<int>(vertexCount);
    storage << "fixedVertexIndices" << pinned;
    storage << "facesIntMat" << faceMat;
    return storage.releaseAndGetString();
}

// Per face the deformation gradient T = E' G of `target` against `neutral` (E the
// neutral edges b - a, c - a; G their left pseudo-inverse), stored transposed: a
// 3F x 3 matrix, entry (3f + s, c) = T(c, s), as int64 rows and columns and then the
// float64 entries column by column.
std::string rightSide(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& target,
                      const std::vector<std::array<int, 3>>& faces) {
    const int64_t rows = 3 * static_cast<int64_t>(faces.size()), cols = 3;
    std::vector<double> entries(static_cast<size_t>(rows * cols));
    for (size_t f = 0; f < faces.size(); ++f) {
        const std::array<int, 3>& t = faces[f];
        auto edges = [&](const std::vector<cv::Point3f>& v) {
            cv::Matx32d e;
            for (int k = 0; k < 2; ++k) {
                const cv::Point3f d = v[static_cast<size_t>(t[static_cast<size_t>(k + 1)])] - v[static_cast<size_t>(t[0])];
                e(0, k) = d.x;
                e(1, k) = d.y;
                e(2, k) = d.z;
            }
            return e;
        };
        const cv::Matx32d E = edges(neutral), Et = edges(target);
        // Example: for a face in the xy plane and an unchanged target, T = E G is the projection
        // diag(1, 1, 0), not the identity.
        const cv::Matx23d G = (E.t() * E).inv() * E.t();
        const cv::Matx33d T = Et * G;
        // Entries are stored column by column: with 2 faces (6 rows), T(1, 2) of face 1 lands at 1
        // * 6 + 3 + 2 = 11.
        for (int c = 0; c < 3; ++c)
            for (int s = 0; s < 3; ++s)
                entries[static_cast<size_t>(c * rows + 3 * static_cast<int64_t>(f) + s)] = T(c, s);
    }
    std::string bytes;
    bytes.append(reinterpret_cast<const char*>(&rows), 8);
    bytes.append(reinterpret_cast<const char*>(&cols), 8);
    // Rows and cols come first, then the doubles, all raw in host byte order.
    bytes.append(reinterpret_cast<const char*>(entries.data()), 8 * entries.size());
    return bytes;
}

// The mesh is taken by value, so the caller's mesh stays unmoved, and each displacement is taken
// at the point's original position.
std::vector<cv::Point3f> displacedTemplate(KitMesh mesh, const std::function<cv::Point3d(const cv::Point3d&)>& move) {
    for (cv::Point3d& p : mesh.positions) p += move(p);
    return templatePositions(mesh);
}

cv::Point3d slimming(const cv::Point3d& p) {
    // The smoothstep factors give full weight over the front, below angle 0.9, and for y from 0 to
    // 0.07. The weight fades out by angle 1.3 and by y -0.03 and 0.1. At weight 1, a point at x
    // 0.05 moves by -0.004, 8% toward the axis.
    const double w = (1.0 - smoothstep(0.9, 1.3, std::abs(frontAngle(p)))) * smoothstep(-0.03, 0.0, p.y) *
                     (1.0 - smoothstep(0.07, 0.1, p.y));
    return cv::Point3d(-0.08 * w * p.x, 0, 0);
}

}  // namespace

cv::Mat bustLipsMask() {
    // The outer lip line of the canonical layout, densely, carried onto the surface and
    // through the program's own cylinder layout.
    const std::array<cv::Point2d, 68> layout = canonicalLandmarks();
    vantor::Mesh mesh(std::string(), false, false);
    // Landmarks 48 to 59 are walked as a closed loop, with 59 joining back to 48. At 8 points per
    // side this gives 96 outline points.
    for (int i = 48; i <= 59; ++i) {
        const cv::Point2d a = layout[static_cast<size_t>(i)], b = layout[static_cast<size_t>(i == 59 ? 48 : i + 1)];
        for (int step = 0; step < 8; ++step) {
            const cv::Point3d p = surfaceUnderRoiPoint(a + (b - a) * (step / 8.0));
            mesh.vertices.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
            const size_t v = mesh.vertices.size() - 1;
            // Each point is its own degenerate face so that fillUvMapping gives it a UV corner;
            // corners[0] of face i is then outline point i.
            mesh.faces.push_back({v, v, v});
        }
    }
    vantor::FillUvMappingParameters parameters;
    vantor::fillUvMapping(mesh, parameters);
    std::vector<cv::Point2f> outline;
    for (const std::vector<cv::Point2d>& corners : mesh.parametrization.uvMapping)
        outline.emplace_back(static_cast<float>(corners[0].x), static_cast<float>(corners[0].y));
    // Texels left untouched keep 85. The outline's inside gets 255 and a 6-pixel band outside it
    // gets 128.
    cv::Mat mask(1024, 1024, CV_8UC1, cv::Scalar(85));
    const cv::Rect box = cv::boundingRect(outline) + cv::Size(1, 1);
    // The outline's bounds are grown by 8 pixels, enough to cover the 6-pixel band, and texels off
    // the mask are skipped.
    const cv::Rect area(box.x - 8, box.y - 8, box.width + 16, box.height + 16);
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (x < 0 || y < 0 || x >= mask.cols || y >= mask.rows) continue;
            // With measureDist true the result is a signed distance: positive inside the outline,
            // zero on it, negative outside.
            const double d = cv::pointPolygonTest(outline, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
            if (d >= 0.0) {
                mask.at<uchar>(y, x) = 255;
            } else if (d > -6.0) {
                mask.at<uchar>(y, x) = 128;
            }
        }
    return mask;
}

std::vector<int> solverDemoPinned() {
    const KitMesh base = baseHeadMesh();
    std::vector<int> pinned;
    for (size_t v = 0; v < base.positions.size(); ++v)
        if (pinnedGridVertex(base.positions[v])) pinned.push_back(static_cast<int>(v));
    return pinned;
}

std::vector<int> slimFacePinned(const KitMesh& full) {
    // The eyeballs are separate pieces: each is held whole.
    std::vector<int> pinned;
    // Every vertex from kGridVertexCount on is pinned, which relies on the grid vertices coming
    // first in full.
    for (size_t v = 0; v < full.positions.size(); ++v)
        if (v >= kGridVertexCount || pinnedGridVertex(full.positions[v])) pinned.push_back(static_cast<int>(v));
    return pinned;
}

std::vector<cv::Point3f> solverDemoTarget(const std::string& name) {
    if (name == "jawOpen") {
        return displacedTemplate(baseHeadMesh(), [](const cv::Point3d& p) { return blendshapeDisplacement("jawOpen", p); });
    }
    if (name == "smile") {
        return displacedTemplate(baseHeadMesh(), [](const cv::Point3d& p) {
            return blendshapeDisplacement("mouthSmile_L", p) + blendshapeDisplacement("mouthSmile_R", p);
        });
    }
    throw std::invalid_argument("no solver demo shape \"" + name + "\"");
}

std::vector<cv::Point3f> slimFaceTarget(const KitMesh& full) {
    return displacedTemplate(full, [](const cv::Point3d& p) { return slimming(p); });
}

void writeSolverDemoSet(KitWriter& writer) {
    const std::string set = "blendshapes/solver_demo";
    const KitMesh base = baseHeadMesh();
    KitMesh vertices;
    vertices.positions = base.positions;
    writer.mesh(join(set, "vertices.ply"), vertices, std::string(), nullptr);
    const std::vector<std::array<int, 3>> faces = solvableFaces(base);
    writer.text(join(set, "data.yml"), modelData(base.positions.size(), solverDemoPinned(), faces));
    // The loop below writes one right side under blendshapes/ for each name in this list, using
    // the same names.
    writer.text(join(set, "list.txt"), "jawOpen smile\n");
    const std::vector<cv::Point3f> neutral = templatePositions(base);
    for (const char* name : {"jawOpen", "smile"})
        writer.text(join(join(set, "blendshapes"), name), rightSide(neutral, solverDemoTarget(name), faces));
}

void writeSlimFace(KitWriter& writer, const KitMesh& full) {
    const std::string folder = "shape_modifications/demo/slim_face";
    KitMesh vertices;
    vertices.positions = full.positions;
    writer.mesh(join(folder, "template.ply"), vertices, std::string(), nullptr);
    // data.yml and right_side.bin get the same filtered face list, so their face indices line up.
    const std::vector<std::array<int, 3>> faces = solvableFaces(full);
    writer.text(join(folder, "data.yml"), modelData(full.positions.size(), slimFacePinned(full), faces));
    writer.text(join(folder, "right_side.bin"), rightSide(templatePositions(full), slimFaceTarget(full), faces));
}

void writeBodyBlendData(KitWriter& writer, const std::string& folder, const KitMesh& full, cv::Size avatarSize) {
    // The bottom ring of the neck band: the second triangle of each grid cell of the
    // last row of cells has corners (k, j + 1), (k + 1, j), (k + 1, j + 1).
    std::map<std::pair<size_t, size_t>, std::pair<cv::Point2d, cv::Point2d>> bottomEdges;
    // The second and third corners of every face are keyed with their UVs, but only the
    // bottom-ring keys are looked up later. Faces past the end of full.uv are not read.
    for (size_t f = 0; f < full.faces.size() && f < full.uv.size(); ++f) {
        const std::vector<size_t>& face = full.faces[f];
        bottomEdges[{face[1], face[2]}] = {full.uv[f][1], full.uv[f][2]};
    }
    const cv::Size map(2048, 1024);
    auto putI32 = [](std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto putPoint = [](std::string& out, const cv::Point2d& p) {
        const float xy[2] = {static_cast<float>(p.x), static_cast<float>(p.y)};
        out.append(reinterpret_cast<const char*>(xy), 8);
    };
    std::string matches;
    int32_t matchCount = 0;
    for (int j = 0; j < kColumns; ++j) {
        // Bottom edge j lands on the body map's top row, spread evenly across its width; for
        // example, j = kColumns / 2 starts at x 1023.5. Edges the template lacks are skipped.
        const auto found = bottomEdges.find({gridVertex(kRows, j), gridVertex(kRows, j + 1)});
        if (found == bottomEdges.end()) continue;
        putPoint(matches, cv::Point2d((map.width - 1) * j / double(kColumns), 0.0));
        putPoint(matches, cv::Point2d((map.width - 1) * (j + 1) / double(kColumns), 0.0));
        const cv::Point2d& a = found->second.first;
        const cv::Point2d& b = found->second.second;
        // The template's UVs are scaled to pixels of the avatar texture.
        putPoint(matches, cv::Point2d(a.x * avatarSize.width, a.y * avatarSize.height));
        putPoint(matches, cv::Point2d(b.x * avatarSize.width, b.y * avatarSize.height));
        ++matchCount;
    }
    if (matchCount == 0) throw std::logic_error("the full template has no bottom ring to match the body map to");
    std::string bytes;
    // The layout is the match count, then for each match two body-map points and two texture
    // points as float32 pairs.
    putI32(bytes, matchCount);
    bytes += matches;
    // One seam: the map's left and right edges meet round the body.
    putI32(bytes, 1);
    putI32(bytes, 2);
    // The seam points are the top and bottom of the map's left edge, then those of its right edge.
    putPoint(bytes, cv::Point2d(0, 0));
    putPoint(bytes, cv::Point2d(0, map.height - 1));
    putPoint(bytes, cv::Point2d(map.width - 1, 0));
    putPoint(bytes, cv::Point2d(map.width - 1, map.height - 1));
    writer.text(join(folder, "edges.bin"), bytes);

    // The blend pulls any non-zero texel hard towards no change, so the skin is left free
    // (the change fades from the neck seam down to the cloth) and the cloth is held.
    cv::Mat pull(map, CV_8UC1, cv::Scalar(0));
    // Rows 400 to 1023 get 255, and the rows above stay 0.
    pull.rowRange(400, map.height).setTo(255);
    writer.image(join(folder, "regularization_map.png"), pull);
}

std::string allFeaturesParameters() {
    Json::Value root;
    root["pipeline_subtype"] = "head/mobile";
    root["with_watermarks"] = true;
    for (const char* item : {"gender", "race", "age", "hair_color", "predict_haircut", "skin_color", "eye_sclera_color",
                             "eye_iris_color", "facial_landmarks_68"})
        root["model_info"].append(item);
    // Appending to a member that does not exist yet creates it as an array, so every list here
    // comes out as a JSON array.
    for (const char* item : {"lips_mask", "metallic_map", "roughness_map", "normal_map"})
        root["additional_textures"].append(item);
    for (const char* item : {"base/short_01", "female/bob", "female/long", "male/crew"}) root["haircuts"].append(item);
    for (const char* item : {"basic", "solver_demo"}) root["blendshapes"].append(item);
    // "demo/slim_face" and the "solver_demo" blendshapes name the folders that writeSlimFace and
    // writeSolverDemoSet write.
    root["shape_modifications"]["demo/slim_face"] = 1.0;
    root["shape_modifications"]["demo/female_neck"] = 1.0;
    Json::Value& modifications = root["avatar_modifications"];
    for (const char* flag : {"enhance_lighting", "remove_smile", "remove_glasses", "remove_stubble",
                             "parametric_eyes_texture", "add_glare", "add_eyelid_shadow"})
        modifications[flag] = true;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "    ";
    // The output uses four-space indentation, with a trailing newline added.
    return Json::writeString(builder, root) + "\n";
}

}  // namespace kit

/*
 * Reads a written kit back through a filesystem resource manager and the program's own readers,
 * parsers and network runners, and collects one message per problem instead of stopping at the
 * first. Checker owns the manager, the failure list and the largest landmark distance; a missing
 * or unreadable file becomes a failure and an empty result that later steps skip. checkKit runs
 * the shared files and networks, then the templates, images and extras of each subtype, then the
 * shared extras, bust lips mask, deformation-transfer right sides and hair networks. The first
 * full template holding a whole base head fixes the positions later ones must repeat.
 */
#include "self_check.h"

#include <json/json.h>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>

#include <xgboost/c_api.h>

#include "cnn/hair_runners.h"
#include "cnn/network.h"
#include "cnn/relighting_runner.h"
#include "core/filenames.h"
#include "extra_data.h"
#include "fitting/blendshape_creation.h"
#include "dnn/net.h"
#include "face/canonical_landmarks.h"
#include "geometry/point_set_fitting.h"
#include "face_networks.h"
#include "networks.h"
#include "head_mesh.h"
#include "head_shape.h"
#include "io/ply.h"
#include "io/text_files.h"
#include "landmark_rows.h"
#include "meshtools/deformation_transfer_solver.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "texture/additional_textures.h"
#include "pipeline/internal_parameters.h"
#include "utils/string_utils.h"
#include "kit_writer.h"

namespace fs = std::filesystem;

namespace kit {

namespace {

// A lower bound only: a fitting template with more faces passes.
constexpr size_t kFittingTemplateMinFaces = 14438;
// Largest allowed distance of a table row's point from its target in frame T; failures report it
// times 1000 as millimetres, so 0.003 is 3 mm.
constexpr double kLandmarkTolerance = 0.003;

// What loadModelFromBinPLY fills: positions, faces as index lists of any length (indicesValid
// checks for triangles), per-face per-corner UVs, per-vertex weights and the texture file name.
struct ReadMesh {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uv;
    std::vector<float> weights;
    std::string textureName;
};

// Failures accumulate: a std::exception inside a guarded read becomes one message, so one bad file
// does not hide problems in the others.
class Checker {
public:
    explicit Checker(const fs::path& root)
        : manager_(root.string(), new vantor::ResourcePolicyPlain) {}

    std::vector<std::string> failures;
    double largestLandmarkDistance = 0.0;

    void fail(const std::string& what) { failures.push_back(what); }
    void expect(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }

    // Runs a reader; an exception is a failure of that file.
    bool guarded(const std::string& name, const std::function<void()>& body) {
        // Only std::exception is caught; whatever the body did before throwing stays, so callers
        // test the return value or whether the result is empty.
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            fail(name + ": cannot be read (" + e.what() + ")");
            return false;
        }
    }

    // True only when the mesh was found and parsed; on false the failure is already recorded and
    // mesh may be partly filled.
    bool readMesh(const std::string& name, ReadMesh& mesh) {
        return guarded(name, [&] {
            std::unique_ptr<vantor::Resource> resource = manager_.getResource(name);
            if (!resource->good()) throw std::runtime_error("missing");
            PhysicalUnits units;
            tesmo::loadModelFromBinPLY(resource->getStream(), &mesh.vertices, nullptr, &mesh.faces, &mesh.uv,
                                       &mesh.textureName, &units, nullptr, &mesh.weights);
        });
    }

    // An empty Mat means the failure is already recorded; a resource that decodes to nothing
    // counts as unreadable.
    cv::Mat readImage(const std::string& name) {
        cv::Mat image;
        guarded(name, [&] {
            std::unique_ptr<vantor::Resource> resource = manager_.getResource(name);
            if (!resource->good()) throw std::runtime_error("missing");
            image = resourceToImage(*resource, -1);
            if (image.empty()) throw std::runtime_error("not an image");
        });
        return image;
    }

    // Returns an empty string after recording the failure, so callers that parse or compare the
    // text see empty input.
    std::string readText(const std::string& name) {
        std::string text;
        guarded(name, [&] {
            std::unique_ptr<vantor::Resource> resource = manager_.getResource(name);
            if (!resource->good()) throw std::runtime_error("missing");
            std::ostringstream out;
            out << resource->getStream().rdbuf();
            text = out.str();
        });
        return text;
    }

    // The engine network `name`, read as the runners read it; its layer count, or -1.
    int64_t engineLayers(const std::string& name) {
        // -1 tells callers to skip the layer-count test, the failure being already recorded.
        int64_t count = -1;
        guarded(name, [&] {
            std::unique_ptr<vantor::Resource> resource = manager_.getResource(name);
            if (!resource->good()) throw std::runtime_error("missing");
            vantor::fvec<vantor::net_layer> net;
            vantor::read_net(resource->getStream(), net, nullptr, 1);
            count = static_cast<int64_t>(net.size);
        });
        return count;
    }

    // A missing or unreadable image is reported once, by readImage, and not again here; type and
    // size are checked together in one message.
    void expectImage(const std::string& name, int type, cv::Size size) {
        const cv::Mat image = readImage(name);
        if (image.empty()) return;
        expect(image.type() == type && image.size() == size,
               name + ": expected " + std::to_string(size.width) + "x" + std::to_string(size.height) + " of type " +
                   std::to_string(type) + ", got " + std::to_string(image.cols) + "x" + std::to_string(image.rows) +
                   " of type " + std::to_string(image.type()));
    }

private:
    // A plain-policy filesystem manager rooted at the kit; Checker reads only through it, whatever
    // manager is installed globally.
    vantor::ResourceManagerFilesystem manager_;
};

// True for an empty face list; a face that is not a triangle or names a vertex past the end makes
// it false. The functions that index face[0..2] rely on this having passed.
bool indicesValid(const ReadMesh& mesh) {
    for (const std::vector<size_t>& face : mesh.faces) {
        if (face.size() != 3) return false;
        for (size_t v : face) {
            if (v >= mesh.vertices.size()) return false;
        }
    }
    return true;
}

// The edges of a triangle list used by one face only, each as (smaller, larger) index.
std::set<std::pair<size_t, size_t>> borderEdges(const std::vector<std::vector<size_t>>& faces) {
    // Undirected key with the smaller index first; e.g. triangles (0,1,2) and (2,1,3) use (1,2)
    // twice, so the border is (0,1), (0,2), (1,3) and (2,3). Edges used three or more times are
    // not border edges either.
    std::map<std::pair<size_t, size_t>, int> uses;
    for (const std::vector<size_t>& face : faces) {
        for (size_t c = 0; c < face.size(); ++c) {
            const size_t a = face[c], b = face[(c + 1) % face.size()];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    }
    std::set<std::pair<size_t, size_t>> border;
    for (const auto& entry : uses) {
        if (entry.second == 1) border.insert(entry.first);
    }
    return border;
}

// Face count of every connected component (faces sharing a vertex), in no order.
std::vector<size_t> componentFaceCounts(const ReadMesh& mesh) {
    // Union-find over vertices with path halving; each face joins its corners to its first corner,
    // so faces sharing any vertex end in one set. Faces must be non-empty.
    std::vector<size_t> parent(mesh.vertices.size());
    std::iota(parent.begin(), parent.end(), 0);
    std::function<size_t(size_t)> find = [&](size_t v) {
        while (parent[v] != v) v = parent[v] = parent[parent[v]];
        return v;
    };
    for (const std::vector<size_t>& face : mesh.faces) {
        for (size_t c = 1; c < face.size(); ++c) parent[find(face[c])] = find(face[0]);
    }
    std::map<size_t, size_t> counts;
    // Counted per root: one entry per component with at least one face, so vertices used by no
    // face add no component.
    for (const std::vector<size_t>& face : mesh.faces) ++counts[find(face[0])];
    std::vector<size_t> out;
    for (const auto& entry : counts) out.push_back(entry.second);
    return out;
}

// With reserved set, corners strictly inside any reserved area in atlas pixels (UV × kAtlasSize)
// fail too, while corners on an area's edge pass. The first bad corner ends the loop, so a mesh
// reports at most one range or area failure.
void checkUvs(Checker& checker, const std::string& name, const ReadMesh& mesh, bool reserved) {
    checker.expect(mesh.uv.size() == mesh.faces.size(), name + ": one UV list per face expected");
    for (size_t f = 0; f < mesh.uv.size(); ++f) {
        for (const cv::Point2d& t : mesh.uv[f]) {
            // Written as a negation so that NaN coordinates fail as well.
            if (!(t.x >= 0 && t.x <= 1 && t.y >= 0 && t.y <= 1)) {
                checker.fail(name + ": UV outside [0, 1] on face " + std::to_string(f));
                return;
            }
            if (!reserved) continue;
            const cv::Point2d px = t * double(kAtlasSize);
            for (const cv::Rect2d& area : kReservedAreas) {
                if (px.x > area.x && px.x < area.x + area.width && px.y > area.y && px.y < area.y + area.height) {
                    checker.fail(name + ": UV of face " + std::to_string(f) + " in a reserved area");
                    return;
                }
            }
        }
    }
}

// Distance of every table row's point from its target, frame T.
void checkTable(Checker& checker, const std::string& name, const ReadMesh& mesh, const std::vector<TableRow>& table) {
    // The row index is the landmark index into the 68 targets; kNoFace rows place no landmark and
    // are skipped.
    const std::array<cv::Point3d, 68> targets = landmarkTargets();
    for (size_t row = 0; row < table.size(); ++row) {
        if (table[row].face == kNoFace) continue;
        if (table[row].face >= mesh.faces.size()) {
            checker.fail(name + ": landmark " + std::to_string(row) + " names a face beyond the mesh");
            continue;
        }
        // Weighted sum of the named face's corners in the mesh's frame T, compared with the
        // frame-R target moved into frame T.
        cv::Point3d p(0, 0, 0);
        for (int c = 0; c < 3; ++c) {
            const cv::Point3f& v = mesh.vertices[mesh.faces[table[row].face][c]];
            p += double(table[row].w[c]) * cv::Point3d(v.x, v.y, v.z);
        }
        const double d = cv::norm(p - toTemplateFrame(targets[row]));
        // Updated before the tolerance test, so the reported maximum includes failing rows.
        checker.largestLandmarkDistance = std::max(checker.largestLandmarkDistance, d);
        // Negated so a NaN distance fails; e.g. d = 0.0042 is reported as 4.2 mm.
        if (!(d <= kLandmarkTolerance)) {
            std::ostringstream what;
            what << name << ": landmark " << row << " lies " << d * 1000 << " mm from its feature";
            checker.fail(what.str());
        }
    }
}

void checkFittingTemplate(Checker& checker, const std::string& folder) {
    const std::string name = join(folder, filenames::templateNicpFilename);
    ReadMesh mesh;
    if (!checker.readMesh(name, mesh)) return;
    checker.expect(indicesValid(mesh), name + ": faces must be triangles with valid indices");
    checker.expect(mesh.faces.size() >= kFittingTemplateMinFaces, name + ": too few faces");
    checker.expect(mesh.weights.size() == mesh.vertices.size(), name + ": one weight per vertex expected");
    // NaN weights fail; any other value passes.
    checker.expect(std::none_of(mesh.weights.begin(), mesh.weights.end(), [](float w) { return std::isnan(w); }),
                   name + ": NaN weight");
    // Tested again because component counting and the landmark table index faces and vertices
    // directly.
    if (!indicesValid(mesh)) return;
    checker.expect(componentFaceCounts(mesh).size() == 1, name + ": must be one connected piece");
    checkTable(checker, name, mesh, nicpRows());
}

// read is set as soon as the full template parsed, even if later checks on it fail; later checks
// compare against mesh only when read is true.
struct FullTemplateInfo {
    bool read = false;
    ReadMesh mesh;
};

void checkFullTemplate(Checker& checker, const std::string& folder, const std::vector<TableRow>* table,
                       FullTemplateInfo& info, const std::vector<cv::Point3f>*& sharedPrefix,
                       cv::Size textureSize = cv::Size(kAtlasSize, kAtlasSize)) {
    const std::string name = join(folder, filenames::templateFullFilename);
    ReadMesh& mesh = info.mesh;
    if (!checker.readMesh(name, mesh)) return;
    info.read = true;
    // Invalid faces end this template's checks, since component counting indexes the faces.
    if (!indicesValid(mesh)) {
        checker.fail(name + ": faces must be triangles with valid indices");
        return;
    }
    checker.expect(mesh.weights.size() == mesh.vertices.size(), name + ": one weight per vertex expected");
    checker.expect(mesh.vertices.size() > kChestJointVertex, name + ": too few vertices");
    // The reserved-area test applies only at the default atlas size; the 8192 and 2560 × 1024
    // layouts skip it.
    checkUvs(checker, name, mesh, textureSize == cv::Size(kAtlasSize, kAtlasSize));
    const std::vector<size_t> components = componentFaceCounts(mesh);
    // Exactly two components of kEyeballFaceCount faces, taken as the two eyeballs.
    checker.expect(std::count(components.begin(), components.end(), kEyeballFaceCount) == 2,
                   name + ": two eyeballs of 840 faces expected");
    if (mesh.vertices.size() > kChestJointVertex) {
        // Frame-T heights of the head and chest joint vertices: the head between -0.03 and 0.06,
        // the chest below -0.15.
        const float head = mesh.vertices[kHeadJointVertex].y, chest = mesh.vertices[kChestJointVertex].y;
        checker.expect(head > -0.03f && head < 0.06f && chest < -0.15f,
                       name + ": vertices 2309 and 2477 must lie at ear height and on the chest");
    }
    if (mesh.vertices.size() >= kGridVertexCount) {
        // The first template here with a whole base head becomes the reference; each later one
        // must repeat its first kGridVertexCount positions exactly (float equality).
        if (sharedPrefix == nullptr) {
            sharedPrefix = &mesh.vertices;
        } else {
            checker.expect(std::equal(sharedPrefix->begin(), sharedPrefix->begin() + kGridVertexCount,
                                      mesh.vertices.begin()),
                           name + ": the base head's vertices differ from the other templates'");
        }
    }
    if (table != nullptr) checkTable(checker, name, mesh, *table);
    // The image is checked at the name the mesh gives, even when that name is wrong, so a wrong
    // name can give two failures.
    const std::string texture = join(folder, mesh.textureName);
    checker.expect(mesh.textureName == "texture.jpg", name + ": texture file \"texture.jpg\" expected");
    checker.expectImage(texture, CV_8UC3, textureSize);
}

// Four layout images of side × side; bust/mobile passes false and has no skin blending mask.
void checkLayoutImages(Checker& checker, const std::string& folder, bool skinBlending, int side = kAtlasSize) {
    const cv::Size size(side, side);
    checker.expectImage(join(folder, filenames::templateMaskFilename), CV_8UC1, size);
    checker.expectImage(join(folder, filenames::ambientOcclusionsMaskFilename), CV_8UC3, size);
    checker.expectImage(join(folder, filenames::avatarLipsMaskFilename), CV_8UC1, size);
    if (skinBlending) checker.expectImage(join(folder, filenames::templateSkinBlendingMaskFilename), CV_8UC1, size);
}

// Level files: valid faces in the template numbering, each level coarser than the one
// before (fewer faces on fewer vertices: a level a user asks for is never a copy of
// another) and, when `border` is given, exactly that border (the level meets the faces
// around it).
void checkLevels(Checker& checker, const std::string& folder, int first, int last, size_t vertexCount,
                 const std::set<std::pair<size_t, size_t>>* border = nullptr) {
    // Start at the largest size_t so the first level read passes the coarser test; an unreadable
    // level leaves them unchanged, so the next level is compared with the last one read.
    size_t previousFaces = static_cast<size_t>(-1), previousVertices = static_cast<size_t>(-1);
    for (int level = first; level <= last; ++level) {
        const std::string name = join(join(folder, filenames::LODFolder), "LOD" + std::to_string(level) + ".ply");
        ReadMesh mesh;
        if (!checker.readMesh(name, mesh)) continue;
        checker.expect(mesh.vertices.size() == vertexCount, name + ": template vertex numbering expected");
        checker.expect(indicesValid(mesh) && !mesh.faces.empty(), name + ": faces must be valid triangles");
        checkUvs(checker, name, mesh, false);
        std::set<size_t> used;
        for (const std::vector<size_t>& face : mesh.faces) used.insert(face.begin(), face.end());
        // Both counts must fall strictly; e.g. after 3000 faces on 1600 vertices, 2900 faces on
        // 1600 vertices fails.
        checker.expect(mesh.faces.size() < previousFaces && used.size() < previousVertices,
                       name + ": not coarser than the level before (" + std::to_string(mesh.faces.size()) +
                           " faces on " + std::to_string(used.size()) + " vertices)");
        previousFaces = mesh.faces.size();
        previousVertices = used.size();
        if (border != nullptr) {
            const std::set<std::pair<size_t, size_t>> own = borderEdges(mesh.faces);
            std::vector<std::pair<size_t, size_t>> differing;
            // An edge in one set and not the other is a difference, so the level's own border must
            // equal the given border exactly.
            std::set_symmetric_difference(own.begin(), own.end(), border->begin(), border->end(),
                                          std::back_inserter(differing));
            checker.expect(differing.empty(), name + ": " + std::to_string(differing.size()) +
                                                  " border edges differ from the central face's (a crack or a"
                                                  " T-junction against the faces around it)");
        }
    }
}

void checkBustMobile(Checker& checker, const FullTemplateInfo& full) {
    const std::string folder = join(filenames::templatesFolder, "bust/mobile");
    const std::string name = join(folder, filenames::templateLODFilename);
    ReadMesh lod;
    std::set<std::pair<size_t, size_t>> border;
    const bool lodRead = checker.readMesh(name, lod);
    // The program completes each level with the model's faces that use a vertex outside
    // the central face; their inner border is the central face's.
    if (lodRead) border = borderEdges(lod.faces);
    if (lodRead && full.read) {
        checker.expect(lod.vertices.size() == full.mesh.vertices.size(), name + ": template vertex numbering expected");
        checker.expect(indicesValid(lod) && !lod.faces.empty(), name + ": faces must be valid triangles");
        checkUvs(checker, name, lod, false);
        // Every merge keeps the highest level, so the level faces may only use it.
        const float top = 3.0f;
        bool kept = true;
        for (const std::vector<size_t>& face : lod.faces) {
            // Weights are compared exactly with 3; a vertex index past the weight list also fails.
            for (size_t v : face) kept &= v < full.mesh.weights.size() && full.mesh.weights[v] == top;
        }
        checker.expect(kept, name + ": faces must lie on the central face (highest level)");
    }
    // Levels 0 to 7, tested against the LOD template's border only when that template was read.
    checkLevels(checker, folder, 0, 7, full.read ? full.mesh.vertices.size() : 0, lodRead ? &border : nullptr);
}

void checkSharedFiles(Checker& checker, const KitContents& contents) {
    const std::string face = filenames::faceAnalysisResourcesFolder;
    for (const std::string& shape : {filenames::danv2MeanShape0, filenames::danv2MeanShape1}) {
        const std::string text = checker.readText(join(face, shape));
        // Parsed as 68 rows of 2 floats; an exception from the parser becomes a failure of the
        // file.
        checker.guarded(join(face, shape), [&] {
            std::istringstream in(text);
            loadFloatMatFromStream(in, 68, 2);
        });
    }
    for (const std::string& config : {filenames::danv2Config0, filenames::danv2Config1}) {
        const std::string text = checker.readText(join(face, config));
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text);
        const bool parsed = Json::parseFromStream(builder, in, &root, &errors);
        // A parse error, a non-object, or a resolution that is missing, not an integer or not
        // positive gives one failure.
        checker.expect(parsed && root.isObject() && root["resolution"].isInt() && root["resolution"].asInt() > 0,
                       join(face, config) + ": {\"resolution\": R} with R > 0 expected");
    }
    std::vector<std::string> layouts = {join(join(filenames::hairResourcesFolder, filenames::hairSegmentationFolder),
                                             filenames::hairSegCanonicLandmarksFilename)};
    // The gender and age layouts and the hair class list are only in the full kit; the hair
    // segmentation layout is in every kit.
    if (contents.full) {
        layouts.push_back(join(filenames::genderResourcesFolder, filenames::genderCanonicLandmarksFilename));
        layouts.push_back(join(filenames::ageResourcesFolder, filenames::ageCanonicLandmarksFilename));
        const std::string list = join(join(filenames::hairResourcesFolder, filenames::hairClassificationFolder),
                                      filenames::hairClassList);
        std::istringstream in(checker.readText(list));
        std::vector<std::string> words;
        loadLinesFromTextFile(in, words);
        checker.expect(!words.empty(), list + ": at least one class name expected");
    }
    for (const std::string& name : layouts) {
        const std::string text = checker.readText(name);
        checker.guarded(name, [&] {
            std::istringstream in(text);
            // 69 rows of 2 floats; the first row must hold the same positive value twice, read as
            // a square size.
            const cv::Mat layout = loadFloatMatFromStream(in, 69, 2);
            if (layout.at<float>(0, 0) <= 0 || layout.at<float>(0, 0) != layout.at<float>(0, 1)) {
                throw std::runtime_error("the first row must be a square size");
            }
        });
    }
}

// The yaw model's prediction for 68 landmarks, aligned as the program aligns them.
float predictYaw(BoosterHandle booster, const std::vector<cv::Point2f>& landmarks) {
    // Landmarks are mapped onto the canonical head landmarks of a 512 × 512 crop by an estimated
    // affine transform, so the features do not depend on where or how large the face was.
    const cv::Mat T = estimateAffineTransform(landmarks, getCanonicLandmarks_head(cv::Size(512, 512)), false);
    std::vector<cv::Point2f> aligned;
    cv::transform(landmarks, aligned, T);
    // 136 features: x then y of each of the 68 aligned points.
    std::vector<float> features;
    for (const cv::Point2f& p : aligned) {
        features.push_back(p.x);
        features.push_back(p.y);
    }
    DMatrixHandle data = nullptr;
    // One row of 136 columns; 0 is passed as XGBoost's missing-value marker.
    if (XGDMatrixCreateFromMat(features.data(), 1, 136, 0, &data) != 0) throw std::runtime_error(XGBGetLastError());
    bst_ulong length = 0;
    const float* result = nullptr;
    const int status = XGBoosterPredict(booster, data, 0, 0, 0, &length, &result);
    // A successful call that returns other than one value gives NaN, which fails the caller's
    // distance test.
    const float yaw = status == 0 && length == 1 ? result[0] : std::nanf("");
    // The matrix is freed before a prediction error is thrown.
    XGDMatrixFree(data);
    if (status != 0) throw std::runtime_error(XGBGetLastError());
    return yaw;
}

// The face finder's networks: their inputs and outputs, and the detector's answer on
// the painted canonical face (one face) and on plain grey (none).
void checkFaceNetworks(Checker& checker) {
    const std::string folder = filenames::faceAnalysisResourcesFolder;
    // An empty read returns false without a second failure; bytes that parse to nothing are
    // reported as an empty network.
    const auto read = [&](const std::string& file, vantor::dnn::Net& net) {
        const std::string name = join(folder, file);
        const std::string bytes = checker.readText(name);
        return !bytes.empty() && checker.guarded(name, [&] {
            if (!net.read(bytes.data(), bytes.size())) throw std::runtime_error("empty network");
        });
    };
    vantor::dnn::Net detector;
    const std::string detectorName = join(folder, filenames::fdModelBinary);
    if (read(filenames::fdModelBinary, detector)) {
        checker.guarded(detectorName, [&] {
            if (detector.inputNames() != std::vector<std::string>{"data"} || detector.getLayerId("detection_out") < 0)
                throw std::runtime_error("input \"data\" and output \"detection_out\" expected");
            // The result is read as confidence at index 2 and box corners x1, y1, x2, y2 at 3 to 6
            // in fractions of the image: the painted face needs confidence ≥ 0.5 and a box of
            // positive width and height.
            const std::vector<float> face = detectionOf(detector, paintCanonicalFace(512));
            // A uniform grey image must score below 0.5.
            const std::vector<float> grey = detectionOf(detector, cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(128)));
            if (!(face[2] >= 0.5f && face[3] < face[5] && face[4] < face[6]))
                throw std::runtime_error("no face found on the painted face");
            if (!(grey[2] < 0.5f)) throw std::runtime_error("a face found on a plain grey image");
            // The template rendered as the program renders the reconstructed head: one box
            // holding both eyes.
            std::vector<cv::Point2d> marks;
            const cv::Mat view = renderTemplateHead(&marks);
            const std::vector<float> rendered = detectionOf(detector, view);
            // Box corners in the rendered view's pixels; the box must hold landmarks 36 and 45,
            // the outer eye corners of the 68-point scheme.
            const cv::Rect2d box(cv::Point2d(rendered[3] * view.cols, rendered[4] * view.rows),
                                 cv::Point2d(rendered[5] * view.cols, rendered[6] * view.rows));
            if (!(rendered[2] >= 0.5f && box.contains(marks[36]) && box.contains(marks[45])))
                throw std::runtime_error("no face around the eyes of the template's rendering");
        });
    }
    const std::pair<std::string, std::vector<std::string>> stages[] = {{filenames::danv2Stage0, {"Image"}},
                                                                       {filenames::danv2Stage1, {"Image", "HeatMap"}}};
    for (const auto& stage : stages) {
        vantor::dnn::Net net;
        if (!read(stage.first, net)) continue;
        // layers() is keyed by id, so its last entry has the highest id and is taken as the
        // output: an inner product with 136 outputs, two per landmark.
        const int last = net.layers().rbegin()->first;
        // Input names are compared in order, so stage 1 must list Image before HeatMap.
        checker.expect(net.inputNames() == stage.second && net.layers().at(last).type == "InnerProduct" &&
                           net.getLayerParams(last).get<int>("num_output") == 136,
                       join(folder, stage.first) + ": inputs " + std::to_string(stage.second.size()) +
                           " and a last layer of 136 offsets expected");
    }
}

void checkNetworks(Checker& checker, const KitContents& contents) {
    checkFaceNetworks(checker);
    // The yaw model loads and gives the turn of the canonical and of +/-30 degree
    // landmark sets within 5 degrees.
    const std::string yawName = join(filenames::rotationPredictionFolder, filenames::rotationPredictorFilename);
    const std::string yawModel = checker.readText(yawName);
    // The booster is loaded from the text read above; each of 0, +30 and -30 degrees must come
    // back within 5 degrees, and the message keeps the last angle that missed.
    checker.guarded(yawName, [&] {
        BoosterHandle booster = nullptr;
        if (XGBoosterCreate(nullptr, 0, &booster) != 0) throw std::runtime_error(XGBGetLastError());
        std::string failure;
        if (XGBoosterLoadModelFromBuffer(booster, yawModel.data(), yawModel.size()) != 0) {
            failure = XGBGetLastError();
        } else {
            for (float yaw : {0.0f, 30.0f, -30.0f}) {
                const float predicted = predictYaw(booster, yawedLandmarks(yaw));
                if (!(std::abs(predicted - yaw) <= 5.0f)) {
                    failure = "predicts " + std::to_string(predicted) + " for " + std::to_string(yaw) + " degrees";
                }
            }
        }
        // Freed before a load or prediction failure is thrown.
        XGBoosterFree(booster);
        if (!failure.empty()) throw std::runtime_error(failure);
    });

    // The head network: 59 layers, and the rotation variant is the same file.
    const std::string head = join(filenames::deepLearingResourcesFolder, "net.bin");
    const std::string rotations = join(filenames::deepLearingResourcesFolder, "net_rotations.bin");
    // -1 means already reported, so only a read network is tested for 59 layers.
    const int64_t headLayers = checker.engineLayers(head);
    if (headLayers >= 0) {
        checker.expect(headLayers == 59, head + ": 59 layers expected, got " + std::to_string(headLayers));
    }
    // Byte-for-byte equality of the two files; a missing one has already failed on its read.
    checker.expect(checker.readText(head) == checker.readText(rotations), rotations + ": differs from " + head);
    // The hair segmentation network in every kit, relighting in the full one: both of
    // the hair architecture.
    std::vector<std::string> hairArchitecture = {
        join(join(join(filenames::hairResourcesFolder, filenames::hairSegmentationFolder), filenames::hairNetworkFolder),
             filenames::hairNetworkFilename)};
    // Relighting has the same 44-layer hair architecture and is only in the full kit.
    if (contents.full) hairArchitecture.push_back(join(filenames::relightingFolder, filenames::relightingSmallNetFilename));
    for (const std::string& name : hairArchitecture) {
        const int64_t layers = checker.engineLayers(name);
        if (layers >= 0) checker.expect(layers == 44, name + ": 44 layers expected, got " + std::to_string(layers));
    }
    // Everything below exists only in the full kit.
    if (!contents.full) return;

    const std::string editing = filenames::deepLearingResourcesFolder;
    const std::string haircut = join(join(join(filenames::hairResourcesFolder, filenames::hairClassificationFolder),
                                          filenames::hairNetworkFolder),
                                     filenames::hairNetworkFilename);
    // Expected layer counts; 59 and 60 are also the counts the removal-network builder enforces
    // before writing.
    const std::pair<std::string, int64_t> engine[] = {{join(editing, "glasses_detection_net.bin"), 10},
                                                      {join(editing, "beard_classify_net.bin"), 10},
                                                      {join(editing, "glasses_check_net.bin"), 10},
                                                      {join(editing, "smile_removal_net.bin"), 59},
                                                      {join(editing, "glasses_removal_net.bin"), 60},
                                                      {join(editing, "beard_removal_net.bin"), 60},
                                                      {haircut, 16}};
    for (const auto& network : engine) {
        const int64_t layers = checker.engineLayers(network.first);
        if (layers >= 0) {
            checker.expect(layers == network.second, network.first + ": " + std::to_string(network.second) +
                                                         " layers expected, got " + std::to_string(layers));
        }
    }

    // Race, age and gender: module networks whose scores layer has one output per class.
    const std::pair<std::string, int> modules[] = {
        {join(join(filenames::raceResourcesFolder, filenames::raceNetworkFolder), filenames::raceNetworkFilename), 3},
        {join(join(filenames::ageResourcesFolder, filenames::ageNetworkFolder), filenames::ageNetworkFilename), 2},
        {join(join(filenames::genderResourcesFolder, filenames::genderNetworkFolder), filenames::genderNetworkFilename),
         2}};
    for (const auto& network : modules) {
        const std::string bytes = checker.readText(network.first);
        checker.guarded(network.first, [&] {
            vantor::dnn::Net net;
            if (!net.read(bytes.data(), bytes.size())) throw std::runtime_error("empty network");
            // Each module network must take one input named "input_1" and have a "scores" layer
            // with one output per class: 3 for race, 2 for age and for gender.
            const int scores = net.getLayerId("scores");
            if (net.inputNames() != std::vector<std::string>{"input_1"} || scores < 0 ||
                net.getLayerParams(scores).get<int>("num_output") != network.second) {
                throw std::runtime_error("input \"input_1\" and " + std::to_string(network.second) +
                                         " scores expected");
            }
        });
    }
}

// The blend data of a skin-type body map: the matched segments inside the map and the
// avatar texture (at most `avatarWidth` wide), one seam list, a pull map of the map's size.
void checkBodyBlendData(Checker& checker, const std::string& base, cv::Size mapSize, int avatarWidth) {
    const std::string name = join(base, filenames::additionalTextureEdgesDataFilename);
    const std::string bytes = checker.readText(name);
    checker.guarded(name, [&] {
        vantor::SegmentMatches matches;
        vantor::EdgesUvLists seams;
        vantor::parseAdditionalTextureEdges(bytes, matches, seams);
        // The parsed data needs at least one matched segment and exactly one seam list.
        if (matches.empty() || seams.size() != 1) throw std::runtime_error("matches and one seam list expected");
        auto inside = [](const cv::Point2f& p, float width, float height) {
            return p.x >= 0 && p.y >= 0 && p.x <= width && p.y <= height;
        };
        // Map coordinates run to size - 1, the last pixel index, e.g. x up to 1023 on a 1024-wide
        // map; the avatar bound is avatarWidth in both directions, inclusive.
        const float mapW = static_cast<float>(mapSize.width - 1), mapH = static_cast<float>(mapSize.height - 1);
        const float avatar = static_cast<float>(avatarWidth);
        for (const auto& m : matches) {
            if (!inside(m.first.first, mapW, mapH) || !inside(m.first.second, mapW, mapH) ||
                !inside(m.second.first, avatar, avatar) || !inside(m.second.second, avatar, avatar))
                throw std::runtime_error("a matched segment lies outside its texture");
        }
    });
    // The regularization map must have the body map's exact size.
    checker.expectImage(join(base, filenames::additionalTextureRegularizationMapFilename), CV_8UC1, mapSize);
}

void checkFolderExtras(Checker& checker, const std::string& subtype, const std::string& folder,
                       const FullTemplateInfo& full, bool optional, int side = kAtlasSize) {
    // The subtype's pipeline parameters decide which additional textures, aligned template, eye
    // files and haircut template the folder must hold.
    const HeadPipelineInternalParameters parameters(string2headPipelineSubtype(subtype));
    for (const std::string& name : parameters.additionalTextureNames) {
        const std::string base = join(join(folder, "additional_textures"), name);
        const cv::Mat texture = checker.readImage(join(base, "texture.jpg"));
        if (!texture.empty()) {
            checker.expect(texture.type() == CV_8UC3, base + "/texture.jpg: 8-bit BGR expected");
            // Checked only when the texture was read: the mask must have its size.
            checker.expectImage(join(base, "mask.png"), CV_8UC1, texture.size());
        }
        if (name != "eyes_texture" && !texture.empty()) {
            // Body textures only; uma2 subtypes blend into a 2560-wide avatar texture, the others
            // into side. rfind(..., 0) == 0 is a prefix test.
            checkBodyBlendData(checker, base, texture.size(), subtype.rfind("uma2/", 0) == 0 ? 2560 : side);
        }
        if (name == "eyes_texture") {
            Json::Value root;
            Json::CharReaderBuilder builder;
            std::string errors;
            std::istringstream in(checker.readText(join(base, "params.json")));
            checker.expect(Json::parseFromStream(builder, in, &root, &errors) && root.isObject(),
                           base + "/params.json: a JSON object expected");
        }
    }
    if (parameters.useAlignedNicpTemplate) {
        ReadMesh fitting, aligned;
        if (checker.readMesh(join(folder, filenames::templateNicpFilename), fitting) &&
            checker.readMesh(join(folder, filenames::templateNicpAlignedFilename), aligned)) {
            checker.expect(aligned.vertices.size() == fitting.vertices.size(),
                           folder + "/template_nicp_aligned.ply: the fitting template's vertex count expected");
        }
    }
    // The maps below are needed only when optional is true: the full kit for most subtypes, never
    // for uma2.
    if (!optional) return;
    const cv::Size size(side, side);
    checker.expectImage(join(folder, "metallic_map.jpg"), CV_8UC1, size);
    checker.expectImage(join(folder, "roughness_map.jpg"), CV_8UC1, size);
    checker.expectImage(join(folder, "normal_map.png"), CV_8UC3, size);
    if (subtype == "bust/mobile" || subtype == "head/mobile" || subtype == "head/legacy") {
        checker.expectImage(join(folder, filenames::templateTeethMask), CV_8UC1, size);
    }
    if (parameters.allowEyeRecoloring) {
        const cv::Mat eye = checker.readImage(join(folder, "template_eyes.png"));
        // At least 257 × 132, larger sizes pass; the v2 eye files keep the default atlas size even
        // when side differs.
        checker.expect(!eye.empty() && eye.type() == CV_8UC3 && eye.cols >= 257 && eye.rows >= 132,
                       folder + "/template_eyes.png: a BGR eye of at least 257 x 132 expected");
        checker.expectImage(join(folder, "template_eyes_mask.png"), CV_8UC1, size);
        const cv::Size block(kAtlasSize, kAtlasSize);
        checker.expectImage(join(folder, "parametric_eyes_texture_v2/template_eyes_mask.png"), CV_8UC1, block);
        checker.expectImage(join(folder, "parametric_eyes_texture_v2/template_full.jpg"), CV_8UC3, block);
    }
    if (parameters.useHaircutTemplate) {
        const std::string name = join(folder, filenames::templateAlignedWithHaircutsFilename);
        ReadMesh mesh;
        if (checker.readMesh(name, mesh) && full.read) {
            checker.expect(mesh.vertices.size() == full.mesh.vertices.size(),
                           name + ": as many vertices as the full template expected");
        }
    }
}

// The head of the watertight template is closed: every edge of a face outside the
// eyeballs is used by exactly two faces, once in each direction.
void checkWatertight(Checker& checker, const std::string& folder, const FullTemplateInfo& full) {
    // Needs the full template read; faces whose first corner lies in either eyeball's vertex range
    // are left out of the closure test.
    if (!full.read) return;
    const std::string name = join(folder, filenames::templateFullFilename);
    std::map<std::pair<size_t, size_t>, int> directed;
    for (const std::vector<size_t>& face : full.mesh.faces) {
        if (face[0] >= kGridVertexCount && face[0] < kGridVertexCount + 2 * kEyeballVertexCount) continue;
        // Directed edges: a closed, consistently oriented surface uses each once and its reverse
        // once. E.g. (0,1,2) and (2,1,3) give 1 to 2 and 2 to 1; flipping the second to (1,2,3)
        // uses 1 to 2 twice and fails.
        for (size_t c = 0; c < 3; ++c) ++directed[{face[c], face[(c + 1) % 3]}];
    }
    bool closed = true;
    for (const auto& edge : directed) {
        const auto reverse = directed.find({edge.first.second, edge.first.first});
        closed &= edge.second == 1 && reverse != directed.end() && reverse->second == 1;
    }
    checker.expect(closed, name + ": the head must be closed and consistently oriented");
    // Nothing but skin in the area the pipeline fills with skin colour.
    const cv::Rect2d skinArea(0, 1536, 1536, 512);
    bool skinOnly = true;
    for (size_t f = 0; f < full.mesh.faces.size(); ++f) {
        // Faces without a UV list are skipped.
        if (full.mesh.faces[f][0] < kGridVertexCount || f >= full.mesh.uv.size()) continue;
        for (const cv::Point2d& t : full.mesh.uv[f]) {
            const cv::Point2d px = t * double(kAtlasSize);
            skinOnly &= !(px.x > skinArea.x && px.x < skinArea.br().x && px.y > skinArea.y && px.y < skinArea.br().y);
        }
    }
    checker.expect(skinOnly, name + ": eyeball charts inside the skin fill area");
}

void checkDecomposition(Checker& checker, const std::string& folder, const FullTemplateInfo& full) {
    const std::string base = join(folder, "decomposition");
    ReadMesh neutral;
    if (!checker.readMesh(join(base, "vertices.ply"), neutral)) return;
    checker.expect(!full.read || neutral.vertices.size() == full.mesh.vertices.size(),
                   base + "/vertices.ply: the full template's vertex count expected");
    std::istringstream in(checker.readText(join(base, "list.txt")));
    std::vector<std::string> names;
    loadLinesFromTextFile(in, names);
    checker.expect(!names.empty(), base + "/list.txt: morph names expected");
    for (const std::string& name : names) {
        const std::string file = join(join(base, "blendshapes"), name + ".bin");
        // Three float32 values per vertex of the neutral mesh: 12 bytes each.
        checker.expect(checker.readText(file).size() == 12 * neutral.vertices.size(),
                       file + ": 12 bytes per vertex expected");
    }
    const std::string matrixBytes = checker.readText(join(base, "matrixA.bin"));
    const size_t n = names.size();
    // n × n float32 values for n listed names; any other size ends the check.
    if (matrixBytes.size() != 4 * n * n) {
        checker.fail(base + "/matrixA.bin: " + std::to_string(n) + " x " + std::to_string(n) + " floats expected");
        return;
    }
    cv::Mat a(static_cast<int>(n), static_cast<int>(n), CV_32FC1);
    // Row-major float32 copied as stored, in host byte order.
    std::memcpy(a.data, matrixBytes.data(), matrixBytes.size());
    cv::Mat a64, lower;
    a.convertTo(a64, CV_64F);
    lower = a64.clone();
    // Symmetry is exact after widening to double, as the writer mirrors each entry; Cholesky works
    // on a copy and fails for a matrix that is not positive definite.
    checker.expect(cv::countNonZero(a64 != a64.t()) == 0 && cv::Cholesky(lower.ptr<double>(), lower.step, lower.rows,
                                                                        nullptr, 0, 0),
                   base + "/matrixA.bin: a symmetric positive definite matrix expected");
}

// The side a node's name gives: 1 for the subject's left ("Left..." or "...L"), -1 for
// the right ("Right..." or "...R"), 0 for none.
int namedSide(const std::string& name) {
    // A prefix or a single trailing letter: "BrowL" gives 1, "RightEye" -1, "Head" 0; a left
    // prefix or suffix wins over a right one.
    if (vantor::startsWith(name, "Left") || vantor::endsWith(name, "L")) return 1;
    if (vantor::startsWith(name, "Right") || vantor::endsWith(name, "R")) return -1;
    return 0;
}

// The skeleton: counts and indices within the file, parents valid, every head joint
// influencing vertices, every vertex's influences summing to 1, every joint whose name
// says a side on that side.
void checkSkeleton(Checker& checker, const std::string& folder, const FullTemplateInfo& full) {
    const std::string name = join(folder, "bones.bin");
    const std::string bytes = checker.readText(name);
    size_t at = 0;
    // Bounds-checked read: at never exceeds bytes.size(), so the subtraction cannot wrap.
    auto take = [&](void* out, size_t size) {
        if (size > bytes.size() - at) throw std::runtime_error("the file ends early");
        std::memcpy(out, bytes.data() + at, size);
        at += size;
    };
    checker.guarded(name, [&] {
        int32_t vertexCount = 0, nodeCount = 0;
        take(&vertexCount, 4);
        take(&nodeCount, 4);
        // Needs the full template read, its vertex count, and at least the writer's 32 nodes.
        if (!full.read || vertexCount != static_cast<int32_t>(full.mesh.vertices.size()) || nodeCount < 32) {
            throw std::runtime_error("vertex or node count does not match the template");
        }
        std::vector<double> sums(static_cast<size_t>(vertexCount), 0.0);
        std::vector<int32_t> parents;
        std::vector<size_t> influenceCounts;
        for (int32_t node = 0; node < nodeCount; ++node) {
            int32_t length = 0, parent = 0, count = 0;
            take(&length, 4);
            if (length < 0 || static_cast<size_t>(length) > bytes.size() - at) throw std::runtime_error("bad name");
            const std::string nodeName = bytes.substr(at, static_cast<size_t>(length));
            at += static_cast<size_t>(length);
            take(&parent, 4);
            // Parents are 1-based: 0 and values above the node count are rejected, while the
            // writer's -1 for the root passes.
            if (parent == 0 || parent > nodeCount) throw std::runtime_error("bad parent");
            parents.push_back(parent);
            // Six doubles, three rotation values and then the translation, so pose[3] is the
            // joint's x.
            double pose[6];
            take(pose, sizeof(pose));
            take(&count, 4);
            if (count < 0) throw std::runtime_error("bad influence count");
            influenceCounts.push_back(static_cast<size_t>(count));
            double influencedX = 0;
            for (int32_t i = 0; i < count; ++i) {
                int32_t vertex = 0;
                float weight = 0;
                take(&vertex, 4);
                take(&weight, 4);
                // Weights must be positive; NaN fails too.
                if (vertex < 0 || vertex >= vertexCount || !(weight > 0)) throw std::runtime_error("bad influence");
                sums[static_cast<size_t>(vertex)] += weight;
                // Unweighted sum of the influenced vertices' x, used only for eye joints.
                influencedX += full.mesh.vertices[static_cast<size_t>(vertex)].x;
            }
            // A side in a name is the subject's own (left: x > 0), for the joint and,
            // for an eye, for the eyeball it moves.
            const int side = namedSide(nodeName);
            // A side-named joint needs x of that sign, and an eye joint must also move vertices
            // whose x sums to that sign; e.g. LeftEye at x > 0 moving the left eyeball passes.
            if (side != 0 && (pose[3] * side <= 0 || (nodeName.find("Eye") != std::string::npos && influencedX * side <= 0))) {
                throw std::runtime_error("node \"" + nodeName + "\" is not on the side its name says");
            }
        }
        if (at != bytes.size()) throw std::runtime_error("bytes after the last node");
        // Every vertex, including one no node influences (sum 0), must total 1 within 1e-4.
        for (double sum : sums) {
            if (std::abs(sum - 1.0) > 1e-4) throw std::runtime_error("a vertex's influences do not sum to 1");
        }
        // Indices 8, 16 and 17 are Head, LeftEye and RightEye in the writer's order; nodeCount ≥
        // 32 keeps them in range.
        for (size_t node : {8u, 16u, 17u}) {
            if (influenceCounts[node] == 0) throw std::runtime_error("a head joint without influences");
        }
    });
    ReadMesh skinned;
    if (checker.readMesh(join(folder, "bones.ply"), skinned) && full.read) {
        checker.expect(skinned.vertices.size() == full.mesh.vertices.size() &&
                           skinned.weights.size() == skinned.vertices.size(),
                       folder + "/bones.ply: the full template's vertices with weights expected");
    }
}

// The "basic" blendshape set: the base head's vertices, a list, one shape per name with
// the set's vertex count, each shape whose name says a side moving that side.
void checkBasicBlendshapes(Checker& checker) {
    const std::string set = "blendshapes/basic";
    ReadMesh base;
    if (checker.readMesh(join(set, "vertices.ply"), base)) {
        // The basic set is on the base head alone: kGridVertexCount vertices.
        checker.expect(base.vertices.size() == kGridVertexCount, set + "/vertices.ply: the base head's vertices expected");
        std::istringstream in(checker.readText(join(set, "list.txt")));
        std::vector<std::string> names;
        loadLinesFromTextFile(in, names);
        checker.expect(!names.empty(), set + "/list.txt: blendshape names expected");
        for (const std::string& name : names) {
            ReadMesh shape;
            const std::string file = join(join(set, "blendshapes"), name + ".ply");
            if (!checker.readMesh(file, shape)) continue;
            checker.expect(shape.vertices.size() == base.vertices.size(), file + ": vertex count of the set expected");
            // A side in a name is the subject's own (left: x > 0): the shape moves that side.
            const bool left = name.find("Left") != std::string::npos || vantor::endsWith(name, "_L");
            const bool right = name.find("Right") != std::string::npos || vantor::endsWith(name, "_R");
            if (!(left || right) || shape.vertices.size() != base.vertices.size()) continue;
            double movedX = 0;
            for (size_t v = 0; v < base.vertices.size(); ++v) {
                // Sum of the neutral x of vertices moved more than 1e-5; e.g. a shape moving only
                // vertices at x from 0.02 to 0.04 gives a positive sum and passes as a left shape.
                // A shape that moves nothing sums to 0 and fails either way.
                if (cv::norm(shape.vertices[v] - base.vertices[v]) > 1e-5) movedX += base.vertices[v].x;
            }
            checker.expect(left ? movedX > 0 : movedX < 0, file + ": moves the side its name does not say");
        }
    }
}

void checkSharedExtras(Checker& checker, const KitContents& contents, size_t fullVertexCount) {
    if (needsTemplates(contents)) checkBasicBlendshapes(checker);
    const bool corvale = std::find(contents.subtypes.begin(), contents.subtypes.end(), "corvale/corvale_unified") !=
                         contents.subtypes.end();
    std::vector<std::string> modifications;
    // The corvale body modification is needed with the corvale subtype or in the full kit, the
    // female neck only in the full kit.
    if (corvale || contents.full) modifications.push_back("corvale/corvale_body_00");
    if (contents.full) modifications.push_back("demo/female_neck");
    for (const std::string& modification : modifications) {
        const std::string name = join(join(filenames::shapeModificationsFolder, modification), "mesh.ply");
        ReadMesh mesh;
        if (!checker.readMesh(name, mesh)) continue;
        // A count of 0 turns the vertex-count test off.
        checker.expect(fullVertexCount == 0 || mesh.vertices.size() == fullVertexCount,
                       name + ": as many vertices as the full template expected");
        checker.expect(mesh.weights.size() == mesh.vertices.size(), name + ": one weight per vertex expected");
    }
    if (!contents.full) return;
    const cv::Size mapSize(1024, 1024);
    checker.expectImage("templates/shared/metallic_map.jpg", CV_8UC1, mapSize);
    checker.expectImage("templates/shared/roughness_map.jpg", CV_8UC1, mapSize);
    // Each haircut needs valid triangles with in-range UVs and one weight per vertex, plus a 512 ×
    // 512 BGRA texture.
    for (const char* haircut : {"base/short_01", "female/bob", "female/long", "male/crew"}) {
        const std::string folder = join("haircuts", haircut);
        ReadMesh mesh;
        if (checker.readMesh(join(folder, "mesh.ply"), mesh)) {
            checker.expect(indicesValid(mesh) && !mesh.faces.empty(), folder + "/mesh.ply: valid triangles expected");
            checkUvs(checker, join(folder, "mesh.ply"), mesh, false);
            checker.expect(mesh.weights.size() == mesh.vertices.size(), folder + "/mesh.ply: weights expected");
        }
        checker.expectImage(join(folder, "texture.png"), CV_8UC4, cv::Size(512, 512));
    }
    const cv::Mat logo = checker.readImage("watermarks/logo.png");
    checker.expect(!logo.empty() && logo.type() == CV_8UC4, "watermarks/logo.png: 8-bit BGRA expected");
    const cv::Mat mask = checker.readImage("watermarks/mask.png");
    // The height must divide 512 and some channel value must be non-zero, reshape(1) letting
    // countNonZero take multi-channel masks; the empty test comes first, so 512 % 0 is never
    // evaluated.
    checker.expect(!mask.empty() && mask.depth() == CV_8U && 512 % mask.rows == 0 && cv::countNonZero(mask.reshape(1)) > 0,
                   "watermarks/mask.png: an 8-bit mask of height 512 / s with a set pixel expected");
}

// The right sides of the solver demo set and of the slim face, solved by the program's
// deformation transfer on their own neutral shapes, give the designed target shapes.
// Installs a plain manager over the kit for the program's readers that read through the
// installed manager, and puts the previous one back.
class KitManagerScope {
public:
    // previous_ is read before the kit's manager is installed, and the destructor puts it back
    // even when the check inside throws; copying is deleted so that the restore happens once.
    explicit KitManagerScope(const fs::path& root)
        : manager_(root.string(), new vantor::ResourcePolicyPlain), previous_(vantor::ResourceManager::instance()) {
        vantor::ResourceManager::initializeResourceManager(&manager_);
    }
    ~KitManagerScope() { vantor::ResourceManager::initializeResourceManager(previous_); }
    KitManagerScope(const KitManagerScope&) = delete;
    KitManagerScope& operator=(const KitManagerScope&) = delete;

private:
    vantor::ResourceManagerFilesystem manager_;
    vantor::ResourceManager* previous_;
};

// The hair networks run by the program's runners: on a plain brown crop the mask is
// certain above the head and empty on the face and below the chin; relighting gives
// every grey level back within one level.
void checkHairNetworks(Checker& checker, const fs::path& root, const KitContents& contents) {
    // The runners take the network by name and read it through the installed manager, so the kit's
    // manager is installed for this function.
    KitManagerScope scope(root);
    const std::string segmentation =
        join(join(join(filenames::hairResourcesFolder, filenames::hairSegmentationFolder), filenames::hairNetworkFolder),
             filenames::hairNetworkFilename);
    checker.guarded(segmentation, [&] {
        cv::Mat mask;
        // A uniform 256 × 256 brown BGR crop; at column 128 the mask must be 255 at row 20 and 0
        // at rows 120 and 240.
        vantor::mxnet_segment_haircut(segmentation, cv::Mat(256, 256, CV_8UC3, cv::Scalar(40, 70, 110)), mask, false,
                                      nullptr);
        if (mask.at<uchar>(20, 128) != 255 || mask.at<uchar>(120, 128) != 0 || mask.at<uchar>(240, 128) != 0)
            throw std::runtime_error("brown hair not found above the head, or found on the face");
    });
    if (!contents.full) return;
    const std::string relighting = join(filenames::relightingFolder, filenames::relightingSmallNetFilename);
    checker.guarded(relighting, [&] {
        cv::Mat ramp(256, 256, CV_8UC3), relit, difference;
        // Column x holds grey level x, covering 0 to 255; each channel of the relit image must
        // stay within 1 of it, and reshape(1) lets minMaxLoc cover all channels.
        for (int x = 0; x < 256; ++x) ramp.col(x).setTo(cv::Scalar::all(x));
        vantor::mxnet_relight_portrait(relighting, ramp, relit, nullptr);
        cv::absdiff(ramp, relit, difference);
        double worst = 0;
        cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
        if (worst > 1.0) throw std::runtime_error("grey levels change by up to " + std::to_string(worst));
    });
}

void checkRightSides(Checker& checker, const fs::path& root) {
    // The solver reads through the installed manager: the kit's, for the time of the check.
    KitManagerScope scope(root);

    // Built here to compute the slim face's target shape.
    const KitMesh full = makeFullTemplate();
    struct Model {
        std::string folder;
        std::string neutralFile;
        size_t vertexCount;
        std::vector<std::string> names;  // empty: the single right side of a folder without a list
    };
    // The solver demo is on the base head with two named shapes; the slim face is on the full
    // template without a list, so one unnamed shape is expected.
    const Model models[] = {{"blendshapes/solver_demo", "vertices.ply", kGridVertexCount, {"jawOpen", "smile"}},
                            {"shape_modifications/demo/slim_face", "template.ply", full.positions.size(), {}}};
    for (const Model& model : models) {
        ReadMesh neutral;
        if (!checker.readMesh(join(model.folder, model.neutralFile), neutral)) continue;
        if (neutral.vertices.size() != model.vertexCount) {
            checker.fail(join(model.folder, model.neutralFile) + ": " + std::to_string(model.vertexCount) +
                         " vertices expected");
            continue;
        }
        checker.guarded(model.folder, [&] {
            std::vector<std::vector<size_t>> faces;
            std::vector<int> pinned;
            // Faces and pinned vertices come from the folder's data.yml, read through the
            // installed kit manager.
            if (!vantor::loadPreprocessedModelData(join(model.folder, "data.yml"), neutral.vertices.size(), faces, pinned))
                throw std::runtime_error("data.yml missing");
            std::vector<std::string> names;
            std::vector<std::vector<cv::Point3f>> deltas;
            createBlendshapes(neutral.vertices, faces, neutral.vertices, model.folder, names, deltas);
            // Names must match in order; without a list exactly one delta is expected, max(1, 0).
            if (names != model.names || deltas.size() != std::max<size_t>(1, model.names.size()))
                throw std::runtime_error("unexpected blendshape names or count");
            for (size_t b = 0; b < deltas.size(); ++b) {
                const std::vector<cv::Point3f> target =
                    model.names.empty() ? slimFaceTarget(full) : solverDemoTarget(model.names[b]);
                double worst = 0, largest = 0;
                for (size_t v = 0; v < target.size(); ++v) {
                    worst = std::max(worst, cv::norm(neutral.vertices[v] + deltas[b][v] - target[v]));
                    largest = std::max(largest, cv::norm(target[v] - neutral.vertices[v]));
                }
                // Each solved shape must come within 1e-4 of its target at every vertex, and the
                // target must move some vertex by at least 1e-3, so a target equal to the neutral
                // cannot pass; the negations reject NaN.
                if (!(worst <= 1e-4) || !(largest >= 1e-3)) {
                    throw std::runtime_error("solved shape " + std::to_string(b) + " is " + std::to_string(worst) +
                                             " m from its target (largest move " + std::to_string(largest) + " m)");
                }
            }
        });
    }
}

// The bust's lips mask in the reconstructed head's own layout: three values, the lips
// on the front of the head at mouth height.
void checkBustLipsMask(Checker& checker) {
    const std::string name = join(join(filenames::templatesFolder, "bust/static"), filenames::avatarLipsMaskFilename);
    const cv::Mat mask = checker.readImage(name);
    if (mask.empty()) return;
    if (mask.type() != CV_8UC1 || mask.size() != cv::Size(1024, 1024)) {
        checker.fail(name + ": 1024 x 1024 8-bit expected");
        return;
    }
    // Only the three values may occur: their counts must add up to every pixel.
    const int lips = cv::countNonZero(mask == 255), ring = cv::countNonZero(mask == 128), rest = cv::countNonZero(mask == 85);
    const cv::Moments m = cv::moments(mask == 255, true);
    // Centroid of the 255 pixels: x within 12 of column 352, y between rows 280 and 350; e.g.
    // (350, 300) passes.
    const bool placed = m.m00 > 0 && std::abs(m.m10 / m.m00 - 352.0) < 12.0 && m.m01 / m.m00 > 280.0 && m.m01 / m.m00 < 350.0;
    checker.expect(lips > 100 && ring > 0 && lips + ring + rest == 1024 * 1024 && placed,
                   name + ": lips (255) with a ring (128) on 85, at the mouth of the head layout, expected");
}

}  // namespace

std::vector<std::string> checkKit(const fs::path& root, const KitContents& contents,
                                  double* largestLandmarkDistance) {
    Checker checker(root);
    checkSharedFiles(checker, contents);
    checkNetworks(checker, contents);
    const std::vector<cv::Point3f>* sharedPrefix = nullptr;
    // sharedPrefix points into the first suitable entry; the unique_ptrs keep each
    // FullTemplateInfo at a fixed address as the vector grows, so the pointer stays valid.
    std::vector<std::unique_ptr<FullTemplateInfo>> fulls;
    for (const std::string& subtype : contents.subtypes) {
        // bust/static and tindra/auto get no template-folder checks here; bust/static's lips mask
        // is checked after the loop.
        if (subtype == "bust/static" || subtype == "tindra/auto") continue;
        const std::string folder = join(filenames::templatesFolder, subtype);
        checkFittingTemplate(checker, folder);
        fulls.push_back(std::make_unique<FullTemplateInfo>());
        FullTemplateInfo& full = *fulls.back();
        const bool tindra = subtype == "tindra/male" || subtype == "tindra/female";
        if (tindra) {
            // tindra uses 8192 atlases: no landmark table and no reserved-area test, but a second
            // texture and the decomposition.
            checkFullTemplate(checker, folder, nullptr, full, sharedPrefix, cv::Size(8192, 8192));
            checkLayoutImages(checker, folder, true, 8192);
            checker.expectImage(join(folder, "texture_2.jpg"), CV_8UC3, cv::Size(8192, 8192));
            checkDecomposition(checker, folder, full);
            checkFolderExtras(checker, subtype, folder, full, contents.full, 8192);
            continue;
        }
        if (subtype == "uma2/male" || subtype == "uma2/female") {
            // uma2 textures are 2560 × 1024, with the head in the left 2048 columns and the
            // eyeballs to their right; the head maps have the 2048 × 1024 head size.
            const cv::Size texture(2560, 1024), head(2048, 1024);
            checkFullTemplate(checker, folder, nullptr, full, sharedPrefix, texture);
            checker.expectImage(join(folder, filenames::templateMaskFilename), CV_8UC1, texture);
            checker.expectImage(join(folder, filenames::ambientOcclusionsMaskFilename), CV_8UC3, head);
            checker.expectImage(join(folder, filenames::templateSkinBlendingMaskFilename), CV_8UC1, head);
            checker.expectImage(join(folder, filenames::avatarLipsMaskFilename), CV_8UC1, head);
            checker.expectImage(join(folder, "additional_textures/eyes_texture/texture.jpg"), CV_8UC3, cv::Size(512, 512));
            checkSkeleton(checker, folder, full);
            // Head charts inside the crop, eyeballs on the right.
            bool inside = full.read;
            for (size_t f = 0; inside && f < full.mesh.uv.size(); ++f) {
                const bool eyeball = full.mesh.faces[f][0] >= kGridVertexCount;
                // Eyeball faces (first corner past the grid) must map at or right of x = 2048
                // pixels, head faces at or left of it; the loop stops after the first face outside
                // its area.
                for (const cv::Point2d& t : full.mesh.uv[f]) inside &= eyeball ? t.x * 2560 >= 2048 : t.x * 2560 <= 2048;
            }
            checker.expect(inside, join(folder, filenames::templateFullFilename) + ": charts outside their areas");
            // optional is false, so no metallic, roughness or eye maps are needed for uma2.
            checkFolderExtras(checker, subtype, folder, full, false);
            continue;
        }
        if (subtype == "nemble/watertight") {
            checkFullTemplate(checker, folder, nullptr, full, sharedPrefix);
            checkLayoutImages(checker, folder, true);
            checkWatertight(checker, folder, full);
        } else if (subtype == "head/legacy") {
            const std::vector<TableRow> table = legacyRows();
            checkFullTemplate(checker, folder, &table, full, sharedPrefix);
            checkLayoutImages(checker, folder, true);
        } else if (subtype == "head/mobile") {
            const std::vector<TableRow> table = mobileRows();
            checkFullTemplate(checker, folder, &table, full, sharedPrefix);
            checkLayoutImages(checker, folder, true);
            checkLevels(checker, folder, 1, 7, full.read ? full.mesh.vertices.size() : 0);
        } else if (subtype == "bust/mobile") {
            checkFullTemplate(checker, folder, nullptr, full, sharedPrefix);
            checkLayoutImages(checker, folder, false);
            checkBustMobile(checker, full);
        } else {
            checkFullTemplate(checker, folder, nullptr, full, sharedPrefix);
            checkLayoutImages(checker, folder, true);
        }
        checkFolderExtras(checker, subtype, folder, full, contents.full);
    }
    // The shape modifications must have the full template's vertex count: the grid plus two
    // eyeballs.
    checkSharedExtras(checker, contents, kGridVertexCount + 2 * kEyeballVertexCount);
    if (std::find(contents.subtypes.begin(), contents.subtypes.end(), "bust/static") != contents.subtypes.end())
        checkBustLipsMask(checker);
    if (contents.full) checkRightSides(checker, root);
    checkHairNetworks(checker, root, contents);
    // Reported even when no landmark table was checked, then 0.
    if (largestLandmarkDistance != nullptr) *largestLandmarkDistance = checker.largestLandmarkDistance;
    // An empty list means the kit passed.
    return checker.failures;
}

}  // namespace kit

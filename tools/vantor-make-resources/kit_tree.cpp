/*
 * Writes a kit's resources tree: the canonical landmark file, the networks, and a template folder
 * for each requested subtype. writeKit drives it. Shared files come first. Then, when any template
 * folder is needed, one TemplateParts is built and reused across all subtypes, and its painted
 * layouts are cached by skin colour. Each subtype goes to a writer that emits the NICP template,
 * the full template with per-vertex weights, the layout images and optional extras. Files that are
 * byte-identical across folders go through KitWriter::once, so the first folder writes them and
 * later folders copy them.
 */
#include "kit_tree.h"

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/filenames.h"
#include "extra_data.h"
#include "head_mesh.h"
#include "head_shape.h"
#include "kit_writer.h"
#include "landmark_rows.h"
#include "networks.h"
#include "painter.h"
#include "pipeline/internal_parameters.h"
#include "rig_data.h"
#include "template_extras.h"

namespace fs = std::filesystem;

namespace kit {

namespace {

// The "minimal" profile's subtypes; each of them also appears in kSupportedSubtypes, which
// writeKit checks before dispatching.
const std::vector<std::string> kMinimalSubtypes = {"bust/static", "bust/mobile", "head/mobile"};
// Every subtype writeKit accepts, in the order a "full" kit writes them; the list has fifteen
// names, the count the header gives for the full profile.
const std::vector<std::string> kSupportedSubtypes = {"bust/static",
                                                     "bust/mobile",
                                                     "head/mobile",
                                                     "head/legacy",
                                                     "offline_international/legacy_with_female_body",
                                                     "offline_international/legacy_with_male_body",
                                                     "corvale/corvale_unified",
                                                     "uma2/male",
                                                     "uma2/female",
                                                     "tindra/male",
                                                     "tindra/female",
                                                     "tindra/auto",
                                                     "quelt/male",
                                                     "quelt/female",
                                                     "nemble/watertight"};

// Fixed four decimals, so 0.5 becomes "0.5000"; snprintf truncates rather than writing past the
// 32-byte buffer.
std::string formatFloat(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.4f", v);
    return buffer;
}

// The canonical landmarks at side 512 with the "512 512" size row, under the hair segmentation
// folder; written for every kit, even one without templates.
void writeSharedFiles(KitWriter& writer) {
    const std::string hair = filenames::hairResourcesFolder;
    writer.text(join(join(hair, filenames::hairSegmentationFolder), filenames::hairSegCanonicLandmarksFilename),
                layoutText(512, true));
}

// Everything the template folders share, built once.
struct TemplateParts {
    KitMesh fitting;      // template_nicp.ply, NICP table placed
    KitMesh full;         // template_full.ply in natural face order
    // Number of full-template faces tagged Part::Head, counted in makeTemplateParts;
    // writeFittingSubtype passes it to placeTableFaces as the face count for head/mobile and
    // head/legacy.
    size_t headFaceCount = 0;
    // Keyed by the skin colour's three channels. std::map never moves its nodes, so references
    // returned by layout() stay valid across later insertions; writeTindra holds one while asking
    // for a second skin.
    std::map<std::array<uchar, 3>, PaintedLayout> layoutA;  // by skin colour; masks shared
    std::unique_ptr<PaintedLayout> layoutU;                  // uma2's layout

    // Returns the cached layout for `skin`, painting lazily. The first skin pays for a full
    // paintLayout of the full template. Each later new skin copies the first entry and only
    // repaints its texture through textureFor. A repeated skin returns the existing entry
    // unchanged.
    const PaintedLayout& layout(const cv::Vec3b& skin) {
        const std::array<uchar, 3> key = {skin[0], skin[1], skin[2]};
        auto found = layoutA.find(key);
        if (found != layoutA.end()) return found->second;
        PaintedLayout painted;
        if (layoutA.empty()) {
            painted = paintLayout(full, skin);
        } else {
            painted = layoutA.begin()->second;  // shallow copies of the shared masks
            painted.texture = painted.textureFor(skin);
        }
        return layoutA.emplace(key, painted).first->second;
    }
};

// Reads the subtype's template skin colour from its pipeline parameters; saturate_cast rounds and
// clamps each channel into 0..255, so 12.6 becomes 13 and 300 becomes 255.
cv::Vec3b skinOf(const std::string& subtype) {
    const HeadPipelineInternalParameters parameters(string2headPipelineSubtype(subtype));
    const cv::Scalar& s = parameters.templateSkinColor;
    return cv::Vec3b(cv::saturate_cast<uchar>(s[0]), cv::saturate_cast<uchar>(s[1]), cv::saturate_cast<uchar>(s[2]));
}

// Builds the meshes every template folder starts from. The fitting template's NICP table faces are
// placed once here, so every folder gets the same ordering and writer.once can copy one file.
TemplateParts makeTemplateParts() {
    TemplateParts parts;
    parts.fitting = makeFittingTemplate();
    placeTableFaces(parts.fitting, parts.fitting.faces.size(), fittingTemplateLastRow(), nicpRows(),
                    landmarkTargets());
    parts.full = makeFullTemplate();
    parts.headFaceCount = 0;
    for (Part part : parts.full.facePart) parts.headFaceCount += part == Part::Head ? 1 : 0;
    return parts;
}

// Extends the head's per-vertex weights to vertexCount, giving every added vertex the value
// `eyeball`. For example, three head weights and vertexCount 5 give [w0, w1, w2, e, e], so the
// weights match only when the non-head vertices come last. The vector is taken by value, so the
// caller's copy is untouched.
std::vector<float> withEyeballWeights(std::vector<float> headWeights, size_t vertexCount, float eyeball) {
    headWeights.resize(vertexCount, eyeball);
    return headWeights;
}

// Faces of the eyeballs of the full template.
KitMesh eyeballFacesOf(const KitMesh& full) {
    // Keeps every vertex so the copied face indices stay valid without renumbering, and takes only
    // the non-head faces with their uv and part tags.
    KitMesh out;
    out.positions = full.positions;
    for (size_t f = 0; f < full.faces.size(); ++f) {
        if (full.facePart[f] == Part::Head) continue;
        out.faces.push_back(full.faces[f]);
        out.uv.push_back(full.uv[f]);
        out.facePart.push_back(full.facePart[f]);
    }
    return out;
}

// Large images are built in buffers kept for the whole run: fresh allocations of this
// size cost more in page faults than filling them.
cv::Mat& reusedCanvas(cv::Size size, int type) {
    static std::map<int, cv::Mat> buffers;
    cv::Mat& buffer = buffers[type];
    buffer.create(size, type);
    return buffer;
}

// Writes `image` as `name`, or copies an identical file written before under `key`.
void imageOnce(KitWriter& writer, const std::string& key, const std::string& name, const cv::Mat& image) {
    writer.once(key, name, [&] { writer.image(name, image); });
}

// Text form of a skin colour for once keys: (40, 80, 120) gives "40,80,120", so textures of
// different skins never share a key.
std::string skinKey(const cv::Vec3b& skin) {
    return std::to_string(skin[0]) + "," + std::to_string(skin[1]) + "," + std::to_string(skin[2]);
}

// `layoutKey` names the layout (the painting's masks depend on nothing else).
void writeLayoutImages(KitWriter& writer, const std::string& folder, const PaintedLayout& layout, bool skinBlending,
                       const std::string& layoutKey, const cv::Vec3b& skin) {
    // Only the texture key carries the skin. The masks are keyed by the layout alone, so a folder
    // with another skin writes a fresh texture but copies the mask, occlusion, lips and blend
    // images.
    imageOnce(writer, layoutKey + ":texture:" + skinKey(skin), join(folder, "texture.jpg"), layout.texture);
    imageOnce(writer, layoutKey + ":mask", join(folder, filenames::templateMaskFilename), layout.templateMask);
    imageOnce(writer, layoutKey + ":ao", join(folder, filenames::ambientOcclusionsMaskFilename), layout.ambientOcclusion);
    imageOnce(writer, layoutKey + ":lips", join(folder, filenames::avatarLipsMaskFilename), layout.lipsMask);
    // The fitting subtypes and nemble pass true; bust/mobile passes false and gets no
    // skin-blending mask.
    if (skinBlending) {
        imageOnce(writer, layoutKey + ":blend", join(folder, filenames::templateSkinBlendingMaskFilename),
                  layout.skinBlending);
    }
}

// What one template folder holds beyond the fitting and full templates.
struct FolderPlan {
    std::string subtype;
    std::string folder;
    cv::Vec3b skin;
    bool extras = false;  // optional files: extra maps, teeth mask, eye recolouring, haircut template
    HeadPipelineInternalParameters parameters;

    // Derives the folder, skin and parameters from the subtype name; `full` is the kit's full
    // flag, so extras are written only in full kits.
    FolderPlan(const std::string& name, bool full)
        : subtype(name),
          folder(join(filenames::templatesFolder, name)),
          skin(skinOf(name)),
          extras(full),
          parameters(string2headPipelineSubtype(name)) {}
};

// `layout` is the 2048 x 2048 painting; `textureSize` the size of the folder's texture.
void writeFolderExtras(KitWriter& writer, const FolderPlan& plan, const PaintedLayout& layout, const KitMesh& full,
                       cv::Size textureSize = cv::Size(kAtlasSize, kAtlasSize)) {
    // Additional textures are written whether or not extras are on. Each name gets its own folder:
    // "eyes_texture" becomes an eye pair, and any other name becomes a body texture plus blend
    // data sized to `textureSize`.
    for (const std::string& name : plan.parameters.additionalTextureNames) {
        const std::string folder = join(join(plan.folder, "additional_textures"), name);
        if (name == "eyes_texture") {
            writeEyePairTexture(writer, folder);
        } else {
            writeBodyTexture(writer, folder, plan.skin);
            writeBodyBlendData(writer, folder, full, textureSize);
        }
    }
    if (!plan.extras) return;
    // Only the width enters the once keys, so two folders whose texture sizes share a width copy
    // the same flat-map files.
    const std::string size = std::to_string(textureSize.width);
    struct FlatMap {
        const char* file;
        int type;
        cv::Scalar value;
    };
    // Flat extra maps: no metal, a fixed roughness, normals straight out of the surface.
    const FlatMap maps[] = {{"metallic_map.jpg", CV_8UC1, cv::Scalar(0)},
                            {"roughness_map.jpg", CV_8UC1, cv::Scalar(180)},
                            {"normal_map.png", CV_8UC3, cv::Scalar(255, 128, 128)}};
    // Each flat map is filled and written at once, before reusedCanvas can hand the same buffer to
    // another call.
    for (const FlatMap& map : maps) {
        const std::string name = join(plan.folder, map.file);
        writer.once(std::string("map:") + map.file + size, name,
                    [&] { writer.image(name, reusedCanvas(textureSize, map.type).setTo(map.value)); });
    }
    // The teeth mask always comes from layout A under one key, so these three folders carry
    // identical copies.
    if (plan.subtype == "bust/mobile" || plan.subtype == "head/mobile" || plan.subtype == "head/legacy") {
        imageOnce(writer, "A:teeth", join(plan.folder, filenames::templateTeethMask), layout.teethMask);
    }
    if (plan.parameters.allowEyeRecoloring) writeEyeRecoloringData(writer, plan.folder, layout.texture, textureSize);
    // Positions and faces only; with no uv, mesh() writes no texture coordinates and no texture
    // name.
    if (plan.parameters.useHaircutTemplate) {
        KitMesh haircutTemplate;
        haircutTemplate.positions = full.positions;
        haircutTemplate.faces = full.faces;
        writer.mesh(join(plan.folder, filenames::templateAlignedWithHaircutsFilename), haircutTemplate, std::string(),
                    nullptr);
    }
}

// Declared ahead because writeBustMobile, defined before it, calls it.
void writeFittingTemplates(KitWriter& writer, const TemplateParts& parts, const FolderPlan& plan);

// bust/mobile: the reconstructed head is merged with the part of the template that
// matches it best, so the full template carries merge levels and the central face has
// its own levels of detail.
void writeBustMobile(KitWriter& writer, TemplateParts& parts, const FolderPlan& plan) {
    const std::string& folder = plan.folder;
    writeFittingTemplates(writer, parts, plan);
    // Eyeball vertices get NaN instead of a level, unlike the 1.0 the fitting subtypes give them.
    const std::vector<float> levels =
        withEyeballWeights(bustLevels(), parts.full.positions.size(), std::numeric_limits<float>::quiet_NaN());
    writer.mesh(join(folder, filenames::templateFullFilename), parts.full, "texture.jpg", &levels);
    const PaintedLayout& layout = parts.layout(plan.skin);
    writeLayoutImages(writer, folder, layout, false, "A", plan.skin);
    writeFolderExtras(writer, plan, layout, parts.full);

    // The LOD file holds only the central face rectangle at stride 1, over the full template's
    // whole vertex array.
    const GridRect centre = centralFaceRect();
    KitMesh lod;
    lod.positions = parts.full.positions;
    appendGridFaces(lod, 1, centre.row0, centre.row1, centre.col0, centre.col1);
    writer.mesh(join(folder, filenames::templateLODFilename), lod, "texture.jpg", nullptr);
    // The program completes each level with the model's faces around the central face,
    // which use every vertex of its border: a coarser level keeps them all. Every level
    // is coarser than the one before; the central face (84 rows by 72 columns) admits
    // only six square strides, so some levels have oblong cells.
    const LevelStride strides[8] = {{1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {4, 3}, {4, 4}, {6, 6}};
    // Level n uses strides[n]; each level mesh keeps all vertices and adds only the central face's
    // grid, written as LOD0.ply to LOD7.ply.
    for (int level = 0; level < 8; ++level) {
        KitMesh levelMesh;
        levelMesh.positions = parts.full.positions;
        appendLevelFaces(levelMesh, strides[level], centre);
        writer.mesh(join(join(folder, filenames::LODFolder), "LOD" + std::to_string(level) + ".ply"), levelMesh,
                    "texture.jpg", nullptr);
    }
}

// A fitting subtype with the generic full template; head/mobile and head/legacy order
// its faces by their landmark tables.
void writeFittingSubtype(KitWriter& writer, TemplateParts& parts, const FolderPlan& plan) {
    const std::string& folder = plan.folder;
    writeFittingTemplates(writer, parts, plan);
    // A copy, because placeTableFaces reorders its faces for head/mobile and head/legacy, and
    // parts.full must keep its natural order for the subtypes that follow.
    KitMesh full = parts.full;
    if (plan.subtype == "head/mobile") {
        placeTableFaces(full, parts.headFaceCount, kRows, mobileRows(), landmarkTargets());
    } else if (plan.subtype == "head/legacy") {
        placeTableFaces(full, parts.headFaceCount, kRows, legacyRows(), landmarkTargets());
    }
    // The head's fitting weights, with weight 1.0 for every eyeball vertex.
    const std::vector<float> weights = withEyeballWeights(fittingWeights(), full.positions.size(), 1.0f);
    writer.mesh(join(folder, filenames::templateFullFilename), full, "texture.jpg", &weights);
    const PaintedLayout& layout = parts.layout(plan.skin);
    writeLayoutImages(writer, folder, layout, true, "A", plan.skin);
    writeFolderExtras(writer, plan, layout, full);
}

// The NICP template is written once per run under the key "nicp" and copied byte for byte into
// each later folder.
void writeFittingTemplates(KitWriter& writer, const TemplateParts& parts, const FolderPlan& plan) {
    const std::string nicp = join(plan.folder, filenames::templateNicpFilename);
    writer.once("nicp", nicp, [&] { writer.mesh(nicp, parts.fitting, std::string(), &parts.fitting.weights); });
    if (plan.parameters.useAlignedNicpTemplate) {
        // The key "nicp" was recorded by the line above, so this empty writer never runs: once
        // copies the NICP file to the aligned name.
        writer.once("nicp", join(plan.folder, filenames::templateNicpAlignedFilename), [] {});
    }
}

// nemble/watertight: a closed head (bottom cap) on its own layout, whose lower-left skin
// area holds nothing but skin.
void writeNemble(KitWriter& writer, const TemplateParts& parts, const FolderPlan& plan) {
    writeFittingTemplates(writer, parts, plan);
    // Nemble has its own mesh and layout, painted at each call rather than cached in parts; its
    // images use the key "nemble", so they never mix with layout A's.
    const KitMesh full = makeWatertightTemplate();
    const std::vector<float> weights = withEyeballWeights(fittingWeights(), full.positions.size(), 1.0f);
    writer.mesh(join(plan.folder, filenames::templateFullFilename), full, "texture.jpg", &weights);
    PaintedLayout layout = paintLayout(full, plan.skin, kEyeLayoutNemble);
    keepPaintedEyeballs(layout, kEyeLayoutNemble);
    writeLayoutImages(writer, plan.folder, layout, true, "nemble", plan.skin);
    writeFolderExtras(writer, plan, layout, full);
}

// uma2: the 2560 x 1024 layout; the pipeline crops the head's 2048 x 1024 and keeps the
// eyeballs' squares as the eye texture. The skeleton comes with the template.
void writeUma2(KitWriter& writer, TemplateParts& parts, const FolderPlan& plan) {
    writeFittingTemplates(writer, parts, plan);
    KitMesh full = makeBaseHead();
    // Only u is scaled, by kAtlasSize over the layout width. With a 2048 atlas in the 2560-wide
    // layout, u = 1 becomes 0.8, which ends the head at pixel 2048 before the eyeballs are
    // appended.
    for (std::vector<cv::Point2d>& uv : full.uv) {
        for (cv::Point2d& t : uv) t.x *= double(kAtlasSize) / kEyeLayoutU.size.width;
    }
    appendEyeballs(full, kEyeLayoutU);
    const std::vector<float> weights = withEyeballWeights(fittingWeights(), full.positions.size(), 1.0f);
    writer.mesh(join(plan.folder, filenames::templateFullFilename), full, "texture.jpg", &weights);
    // Painted once per run with the first uma2 subtype's skin; later uma2 folders reuse its masks,
    // while textureFor repaints the texture for each folder's own skin.
    if (!parts.layoutU) parts.layoutU = std::make_unique<PaintedLayout>(paintLayout(full, plan.skin, kEyeLayoutU));
    const PaintedLayout& layout = *parts.layoutU;
    // The head's region of the layout; the occlusion, lips and blending masks are cropped to it,
    // while the template mask is written whole.
    const cv::Rect head(0, 0, 2048, 1024);
    imageOnce(writer, "U:texture:" + skinKey(plan.skin), join(plan.folder, "texture.jpg"), layout.textureFor(plan.skin));
    imageOnce(writer, "U:mask", join(plan.folder, filenames::templateMaskFilename), layout.templateMask);
    imageOnce(writer, "U:ao", join(plan.folder, filenames::ambientOcclusionsMaskFilename), layout.ambientOcclusion(head));
    imageOnce(writer, "U:lips", join(plan.folder, filenames::avatarLipsMaskFilename), layout.lipsMask(head));
    imageOnce(writer, "U:blend", join(plan.folder, filenames::templateSkinBlendingMaskFilename), layout.skinBlending(head));
    // The extras take the whole layout's size, so the flat maps here match kEyeLayoutU.size.
    writeFolderExtras(writer, plan, layout, full, kEyeLayoutU.size);
    writeEyeTexture(writer, join(join(plan.folder, "additional_textures"), "eyes_texture"));
    writeSkeleton(writer, plan.folder, full);
}

// The 8192 x 8192 layout of tindra: the 2048 layout in the top-left corner, the body's
// quadrants (torso, legs, arms) filled.
cv::Mat tindraCanvas(const cv::Mat& head, const cv::Scalar& fill, const cv::Scalar* legs) {
    // The buffer is shared per type, so the returned Mat holds valid data only until the next
    // canvas of that type; every caller writes it immediately.
    cv::Mat& canvas = reusedCanvas(cv::Size(8192, 8192), head.type());
    canvas.setTo(fill);
    // Only the textures pass `legs`, which fills the bottom-left 4096 quadrant; the masks leave it
    // at `fill`.
    if (legs != nullptr) canvas(cv::Rect(0, 4096, 4096, 4096)).setTo(*legs);
    head.copyTo(canvas(cv::Rect(0, 0, head.cols, head.rows)));
    return canvas;
}

void writeTindra(KitWriter& writer, TemplateParts& parts, const FolderPlan& plan) {
    writeFittingTemplates(writer, parts, plan);
    KitMesh full = parts.full;
    // Both uv coordinates are scaled by kAtlasSize / 8192 so the head's atlas lands in the
    // top-left corner; with a 2048 atlas, uv (1, 1) becomes (0.25, 0.25).
    for (std::vector<cv::Point2d>& uv : full.uv) {
        for (cv::Point2d& t : uv) t *= double(kAtlasSize) / 8192.0;
    }
    const std::vector<float> weights = withEyeballWeights(fittingWeights(), full.positions.size(), 1.0f);
    writer.mesh(join(plan.folder, filenames::templateFullFilename), full, "texture.jpg", &weights);

    // Each 8192 x 8192 image is written and released before the next is made.
    const cv::Scalar cloth(60, 50, 45);
    const PaintedLayout& head = parts.layout(plan.skin);
    const cv::Scalar skin(plan.skin[0], plan.skin[1], plan.skin[2]);
    // Textures are written directly rather than through once: the skin fills the body quadrants
    // and the cloth colour fills the legs.
    writer.image(join(plan.folder, "texture.jpg"), tindraCanvas(head.texture, skin, &cloth));
    // The second texture uses the subtype's second skin colour. parts.layout caches it like any
    // other skin, and `head` stays valid across that insertion.
    const cv::Scalar& s2 = plan.parameters.secondTemplateSkinColor;
    const cv::Vec3b second(cv::saturate_cast<uchar>(s2[0]), cv::saturate_cast<uchar>(s2[1]),
                           cv::saturate_cast<uchar>(s2[2]));
    writer.image(join(plan.folder, "texture_2.jpg"),
                 tindraCanvas(parts.layout(second).texture, cv::Scalar(s2[0], s2[1], s2[2]), &cloth));
    // The masks don't depend on skin, so their keys are "T:" plus the mask name, and the second
    // tindra folder copies what the first wrote.
    auto canvasOnce = [&](const std::string& key, const std::string& file, const cv::Mat& image, const cv::Scalar& fill) {
        const std::string name = join(plan.folder, file);
        writer.once("T:" + key, name, [&] { writer.image(name, tindraCanvas(image, fill, nullptr)); });
    };
    canvasOnce("mask", filenames::templateMaskFilename, head.templateMask, cv::Scalar(85));
    canvasOnce("ao", filenames::ambientOcclusionsMaskFilename, head.ambientOcclusion, cv::Scalar(255, 255, 255));
    canvasOnce("lips", filenames::avatarLipsMaskFilename, head.lipsMask, cv::Scalar(85));
    canvasOnce("blend", filenames::templateSkinBlendingMaskFilename, head.skinBlending, cv::Scalar(0));
    // Extras sized 8192 x 8192, so the flat maps here are written at that size.
    writeFolderExtras(writer, plan, head, full, cv::Size(8192, 8192));
    writeDecomposition(writer, plan.folder, full);
}

void writeHeadMobileLods(KitWriter& writer, const TemplateParts& parts) {
    const std::string folder = join(join(filenames::templatesFolder, "head/mobile"), filenames::LODFolder);
    // The eyeball faces of the unreordered full template, appended to the finer levels below.
    const KitMesh eyeballs = eyeballFacesOf(parts.full);
    // Every level coarser than the one before ("-lod" takes 1 to 7).
    const int strides[7] = {1, 2, 3, 4, 6, 8, 12};
    // Level n uses strides[n - 1] over the whole grid, from LOD1 at stride 1 to LOD7 at stride 12.
    for (int level = 1; level <= 7; ++level) {
        KitMesh lod;
        lod.positions = parts.full.positions;
        appendGridFaces(lod, strides[level - 1], 0, kRows, 0, kColumns);
        // Only the three finest levels keep the eyeball faces; the coarser ones hold the head grid
        // alone.
        if (level <= 3) {
            lod.faces.insert(lod.faces.end(), eyeballs.faces.begin(), eyeballs.faces.end());
            lod.uv.insert(lod.uv.end(), eyeballs.uv.begin(), eyeballs.uv.end());
            lod.facePart.insert(lod.facePart.end(), eyeballs.facePart.begin(), eyeballs.facePart.end());
        }
        writer.mesh(join(folder, "LOD" + std::to_string(level) + ".ply"), lod, "texture.jpg", nullptr);
    }
}

void writeSharedExtras(KitWriter& writer, const KitContents& contents, const KitMesh& full) {
    // The "basic" set is small and lets the minimal kit's runs carry blendshapes (the
    // levels of detail in FBX).
    writeBlendshapeSets(writer);
    // The remaining shared resources are written only in full kits.
    if (!contents.full) return;
    writeExtraMaps(writer, join(filenames::templatesFolder, "shared"), cv::Size(1024, 1024));
    writeHaircutLibrary(writer);
    writeShapeModifications(writer, full);
    writeSolverDemoSet(writer);
    writeSlimFace(writer, full);
    writeWatermarks(writer);
}

}  // namespace

std::string layoutText(double side, bool withSizeRow) {
    std::ostringstream out;
    if (withSizeRow) out << static_cast<int>(side) << " " << static_cast<int>(side) << "\n";
    for (const cv::Point2d& p : canonicalLandmarks()) {
        out << formatFloat(p.x * side / 512.0) << " " << formatFloat(p.y * side / 512.0) << "\n";
    }
    return out.str();
}

// The minimal profile leaves full false; any name other than the two throws std::invalid_argument.
KitContents profileContents(const std::string& profile) {
    KitContents contents;
    if (profile == "minimal") {
        contents.subtypes = kMinimalSubtypes;
    } else if (profile == "full") {
        contents.subtypes = kSupportedSubtypes;
        contents.full = true;
    } else {
        throw std::invalid_argument("unknown profile \"" + profile + "\" (minimal or full)");
    }
    return contents;
}

bool needsTemplates(const KitContents& contents) {
    // False only when full is off and every subtype is bust/static, which includes an empty
    // subtype list.
    bool templates = contents.full;
    for (const std::string& subtype : contents.subtypes) templates |= subtype != "bust/static";
    return templates;
}

// Exact string match against kSupportedSubtypes.
bool isSupportedSubtype(const std::string& subtype) {
    for (const std::string& s : kSupportedSubtypes) {
        if (s == subtype) return true;
    }
    return false;
}

// The order matters. Shared files and networks go first. bust/static's lip mask is written before
// the template check because it needs no templates. TemplateParts is built only when some folder
// uses it.
void writeKit(const fs::path& root, const KitContents& contents) {
    KitWriter writer(root);
    writeSharedFiles(writer);
    writeNetworks(writer, contents);
    for (const std::string& subtype : contents.subtypes) {
        if (subtype == "bust/static") {
            writer.image(join(join(filenames::templatesFolder, subtype), filenames::avatarLipsMaskFilename), bustLipsMask());
        }
    }
    if (!needsTemplates(contents)) return;
    TemplateParts parts = makeTemplateParts();
    writeSharedExtras(writer, contents, parts.full);
    for (const std::string& subtype : contents.subtypes) {
        // Checked inside the loop, so an unsupported name throws after the folders of earlier
        // subtypes are already on disk.
        if (!isSupportedSubtype(subtype)) {
            throw std::invalid_argument("the generator cannot write subtype \"" + subtype + "\" yet");
        }
        // Built for every subtype, including the two that write nothing in this loop.
        const FolderPlan plan(subtype, contents.full);
        if (subtype == "bust/static" || subtype == "tindra/auto") {
            // bust/static has no template stage; tindra/auto becomes tindra/male or
            // tindra/female before its template folder is chosen.
        } else if (subtype == "bust/mobile") {
            writeBustMobile(writer, parts, plan);
        } else if (subtype == "nemble/watertight") {
            writeNemble(writer, parts, plan);
        } else if (subtype == "uma2/male" || subtype == "uma2/female") {
            writeUma2(writer, parts, plan);
        } else if (subtype == "tindra/male" || subtype == "tindra/female") {
            writeTindra(writer, parts, plan);
        } else {
            writeFittingSubtype(writer, parts, plan);
            // head/mobile also gets its LOD folder, built from parts.full in natural face order.
            if (subtype == "head/mobile") writeHeadMobileLods(writer, parts);
            // Full kits already wrote the shape modifications in writeSharedExtras; other kits
            // write them only for corvale.
            if (subtype == "corvale/corvale_unified" && !contents.full) writeShapeModifications(writer, parts.full);
        }
    }
}

// Subtype names contain "/", so "bust/static" yields static.json inside a bust folder, which
// prepare creates.
void writeSubtypeParameters(const fs::path& folder, const KitContents& contents) {
    KitWriter writer(folder);
    for (const std::string& subtype : contents.subtypes) {
        writer.text(subtype + ".json", "{\n    \"pipeline_subtype\": \"" + subtype + "\"\n}\n");
    }
    if (contents.full) writer.text("all-features.json", allFeaturesParameters());
}

}  // namespace kit

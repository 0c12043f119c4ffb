// The resource-kit generator: deterministic output, safe replacement of its own
// trees, templates that an independent reader opens, and a self-check that notices
// damaged kits; where the template painting puts its features.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dnn/net.h"
#include "external_reader.h"
#include "hair_networks.h"
#include "head_mesh.h"
#include "io/ply.h"
#include "head_mesh.h"
#include "kit_tree.h"
#include "kit_writer.h"
#include "meshtools/connected_components.h"
#include "meshtools/vertex_welding.h"
#include "painter.h"
#include "self_check.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string generatorPath() {
    const char* bin = std::getenv("VANTOR_BIN_DIR");
    return std::string(bin != nullptr ? bin : "bin") + "/vantor-make-resources";
}

int runGenerator(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::vector<std::string> args{generatorPath()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    int status = -1;
    const std::string text = io_test::runProgram(args, status);
    if (output != nullptr) *output = text;
    return status;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const fs::path kKitPlain = fs::path(VANTOR_KIT_DIR) / "plain";

TEST(KitGenerator, TwoRunsWriteIdenticalTrees) {
    vantor_test::TempDir dir;
    const fs::path first = fs::path(dir.path()) / "a";
    const fs::path second = fs::path(dir.path()) / "b";
    ASSERT_EQ(runGenerator({(first / "plain").string(), "--profile", "minimal"}), 0);
    const std::string manifest = readFile(first / "kit-manifest.txt");
    ASSERT_EQ(runGenerator({(second / "plain").string(), "--profile", "minimal"}), 0);
    EXPECT_EQ(readFile(second / "kit-manifest.txt"), manifest);
    // A second run over its own kit replaces it with the same files.
    ASSERT_EQ(runGenerator({(first / "plain").string()}), 0);
    EXPECT_EQ(readFile(first / "kit-manifest.txt"), manifest);

    EXPECT_NE(manifest.find("templates/head/mobile/template_full.ply "), std::string::npos);
    EXPECT_NE(manifest.find("templates/bust/mobile/LOD/LOD7.ply "), std::string::npos);
    EXPECT_NE(manifest.find("rotation_predictor/angle.model "), std::string::npos);
    EXPECT_EQ(manifest.find("kit-manifest"), std::string::npos);  // the manifest is not in the tree
    EXPECT_TRUE(fs::is_regular_file(first / "kit-params" / "head" / "mobile.json"));
    EXPECT_FALSE(fs::exists(first / "plain.partial"));
}

TEST(KitGenerator, RefusesBadArgumentsAndForeignFolders) {
    vantor_test::TempDir dir;
    const fs::path foreign = fs::path(dir.path()) / "data";
    fs::create_directories(foreign);
    std::ofstream(foreign / "keep.txt") << "not a kit";

    const std::vector<std::vector<std::string>> cases = {
        {foreign.string()},                                              // a folder the generator did not write
        {(fs::path(dir.path()) / "k").string(), "--profile", "huge"},    // unknown profile
        {(fs::path(dir.path()) / "k").string(), "--subtypes", "bust/x"},  // unknown subtype
        {"--check"},                                                     // no output folder
        {(fs::path(dir.path()) / "k").string(), "--variant", "other"},   // unknown variant
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string output;
        EXPECT_EQ(runGenerator(arguments, &output), 1) << arguments[0] << "\n" << output;
    }
    EXPECT_EQ(readFile(foreign / "keep.txt"), "not a kit");
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "k"));
}

// Every template mesh of the kit opens in assimp with the vertex and face counts our
// own reader sees.
TEST(KitTemplates, OpenInAssimpWithTheirCounts) {
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "reading the kit's templates independently");
    size_t meshes = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kKitPlain / "templates")) {
        if (entry.path().extension() != ".ply") continue;
        ++meshes;
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::ifstream in(entry.path(), std::ios::binary);
        tesmo::loadModelFromBinPLY(in, &vertices, nullptr, &faces, nullptr, nullptr, nullptr);
        const io_test::ImportCounts counts = io_test::assimpInfo(entry.path().string(), false);
        ASSERT_EQ(counts.status, 0) << entry.path() << "\n" << counts.output;
        EXPECT_EQ(counts.faces, static_cast<long>(faces.size())) << entry.path();
        // Level files hold every template vertex but use only some of them.
        const bool levelFile = entry.path().parent_path().filename() == "LOD" ||
                               entry.path().filename() == "template_lod.ply";
        if (levelFile) {
            EXPECT_GT(counts.vertices, 0) << entry.path();
            EXPECT_LE(counts.vertices, static_cast<long>(vertices.size())) << entry.path();
        } else {
            EXPECT_EQ(counts.vertices, static_cast<long>(vertices.size())) << entry.path();
        }
    }
    EXPECT_EQ(meshes, 2u + 1u + 8u + 2u + 7u);  // per folder: nicp, full; bust: lod + 8 levels; head: 7 levels
}

// Each eyeball of every layout lies on its own disc as one UV chart: split along its UV
// seams (as the glTF writers split a mesh), it stays one piece of 840 faces, the piece
// the skeleton recognises an eye by.
TEST(KitTemplates, EyeballsStayWholeWhenSplitAlongTheirUvSeams) {
    for (const kit::EyeLayout* layout : {&kit::kEyeLayoutA, &kit::kEyeLayoutNemble, &kit::kEyeLayoutU}) {
        SCOPED_TRACE(layout->size);
        kit::KitMesh mesh;
        kit::appendEyeballs(mesh, *layout);
        std::vector<cv::Point3f> vertices;
        for (const cv::Point3d& p : mesh.positions) vertices.emplace_back(p);
        std::vector<std::vector<size_t>> faces = mesh.faces;
        // The UVs as the files hold them (single precision), and in pixels of the atlas.
        std::vector<std::vector<cv::Point2d>> uvs;
        double farthestFromDisc = 0;
        for (size_t f = 0; f < mesh.uv.size(); ++f) {
            std::vector<cv::Point2d> corners;
            const cv::Point2d& disc = layout->discs[mesh.facePart[f] == kit::Part::RightEyeball ? 0 : 1];
            for (const cv::Point2d& uv : mesh.uv[f]) {
                corners.emplace_back(static_cast<float>(uv.x), static_cast<float>(uv.y));
                const cv::Point2d pixel(uv.x * layout->size.width, uv.y * layout->size.height);
                farthestFromDisc = std::max(farthestFromDisc, cv::norm(pixel - disc));
            }
            uvs.push_back(corners);
        }
        EXPECT_LE(farthestFromDisc, kit::kEyeDiscRadius + 1e-6);
        vantor::splitVerticesByUvMapping(vertices, faces, uvs);
        std::vector<std::vector<std::vector<size_t>>> components;
        vantor::findMeshConnectedComponents(vertices.size(), faces, components);
        ASSERT_EQ(components.size(), 2u);
        for (const auto& component : components) EXPECT_EQ(component.size(), kit::kEyeballFaceCount);
    }
}

// The subtypes that invert the skin blending keep their template texture in the band
// where the blending fades, beside the photo's face: features painted there (brows,
// eye corners) would show twice. On the atlas they stop before the band; the band and
// everything outside the face window carry plain skin.
TEST(KitPainting, FeaturesStopBeforeTheSkinBlendingBand) {
    const kit::PaintedLayout layout = kit::paintLayout(kit::makeFullTemplate(), cv::Vec3b(140, 170, 220));
    size_t band = 0, painted = 0, core = 0, coreFeatures = 0;
    for (int y = 0; y < layout.skinBlending.rows; ++y) {
        for (int x = 0; x < layout.skinBlending.cols; ++x) {
            const uchar blend = layout.skinBlending.at<uchar>(y, x);
            const bool feature = cv::norm(layout.overlay.at<cv::Vec3f>(y, x)) > 0;
            if (blend == 255) {
                ++core;
                coreFeatures += feature;
            } else if (blend > 0) {
                ++band;
                painted += feature;
            }
        }
    }
    EXPECT_GT(band, 10000u);
    EXPECT_EQ(painted, 0u) << "of " << band << " texels of the blending band";
    // The face itself keeps its features.
    EXPECT_GT(coreFeatures, core / 100) << "of " << core << " texels of the face window";
}

// The self-check finds each kind of damage in a copy of the fixture's kit.
TEST(KitCheck, FindsDamagedKits) {
    const kit::KitContents contents = kit::profileContents("minimal");
    struct Damage {
        const char* what;
        std::function<void(const fs::path&)> apply;
        const char* expected;  // part of a failure line; empty for none
    };
    const std::string head = "templates/head/mobile/", bust = "templates/bust/mobile/";
    // A damage that puts the kit's file `from` in place of its file `to`.
    const auto copyOver = [](const std::string& from, const std::string& to) {
        return [from, to](const fs::path& root) {
            fs::copy_file(root / from, root / to, fs::copy_options::overwrite_existing);
        };
    };
    const std::vector<Damage> damages = {
        {"none", [](const fs::path&) {}, ""},
        {"missing AO", [&](const fs::path& root) { fs::remove(root / (head + "AO.jpg")); }, "AO.jpg"},
        {"faces out of landmark order",
         copyOver(bust + "template_full.ply", head + "template_full.ply"),
         "from its feature"},
        {"mask of the wrong size",
         [&](const fs::path& root) {
             std::ofstream(root / (bust + "template_mask.png"), std::ios::binary)
                 << readFile(root / (head + "lips_mask.png")).substr(0, 100);
         },
         "template_mask.png"},
        {"truncated fitting template",
         [&](const fs::path& root) {
             const std::string bytes = readFile(root / (bust + "template_nicp.ply"));
             std::ofstream(root / (bust + "template_nicp.ply"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
         },
         "template_nicp.ply"},
        {"mean shape too short",
         [&](const fs::path& root) {
             std::ofstream(root / "face_analysis/danv2_mean_shape1.csv") << "1 2 3\n";
         },
         "danv2_mean_shape1.csv"},
        {"detector replaced by the second landmark stage",
         copyOver("face_analysis/danv2_stage2r.bin", "face_analysis/facenet.bin"),
         "facenet.bin"},
        {"detector that sees a face everywhere",
         [&](const fs::path& root) {
             // Global average, then a constant detection row.
             vantor::dnn::Net net;
             net.setInputsNames({"data"});
             cv::dnn::LayerParams pool;
             pool.set("pool", "AVE");
             pool.set("global_pooling", true);
             const int poolId = net.addLayer("pool", "Pooling", pool);
             net.connect(0, 0, poolId, 0);
             cv::dnn::LayerParams row;
             row.set("num_output", 7);
             row.blobs = {cv::Mat::zeros(7, 3, CV_32F), (cv::Mat_<float>(1, 7) << 0, 1, 1, 0.3f, 0.3f, 0.6f, 0.6f)};
             const int rowId = net.addLayer("row", "InnerProduct", row);
             net.connect(poolId, 0, rowId, 0);
             cv::dnn::LayerParams shape;
             const int dims[4] = {1, 1, 1, 7};
             shape.set("dim", cv::dnn::DictValue::arrayInt(dims, 4));
             const int outId = net.addLayer("detection_out", "Reshape", shape);
             net.connect(rowId, 0, outId, 0);
             ASSERT_TRUE(net.write((root / "face_analysis/facenet.bin").c_str(), 0));
         },
         "plain grey"},
        {"truncated landmark stage",
         [&](const fs::path& root) {
             const std::string bytes = readFile(root / "face_analysis/danv2_stage1r.bin");
             std::ofstream(root / "face_analysis/danv2_stage1r.bin", std::ios::binary) << bytes.substr(0, 300);
         },
         "danv2_stage1r.bin"},
        {"truncated yaw model",
         [&](const fs::path& root) {
             const std::string bytes = readFile(root / "rotation_predictor/angle.model");
             std::ofstream(root / "rotation_predictor/angle.model", std::ios::binary) << bytes.substr(0, 200);
         },
         "angle.model"},
        {"truncated hair segmentation network",
         [&](const fs::path& root) {
             const fs::path file = root / "hair_resources/hair_segmentation/network/model.bin";
             const std::string bytes = readFile(file);
             std::ofstream(file, std::ios::binary) << bytes.substr(0, bytes.size() - 100);
         },
         "hair_segmentation/network/model.bin"},
        {"relighting network in place of the hair segmentation",
         [&](const fs::path& root) {
             std::ofstream(root / "hair_resources/hair_segmentation/network/model.bin", std::ios::binary)
                 << kit::relightingNetwork();
         },
         "brown hair not found"},
        {"bust level whose coarse face grid skips every other border vertex",
         [&](const fs::path& root) {
             kit::KitMesh level;
             level.positions = kit::makeFullTemplate().positions;
             const kit::GridRect centre = kit::centralFaceRect();
             kit::appendGridFaces(level, 2, centre.row0, centre.row1, centre.col0, centre.col1);
             kit::KitWriter(root).mesh(bust + "LOD/LOD3.ply", level, "texture.jpg", nullptr);
         },
         "LOD3.ply: 468 border edges differ from the central face's"},
        // A level a user can ask for is coarser than the one before it: "-lod 3" is not
        // "-lod 2" again, and no bust level repeats the one above it.
        {"head level that repeats the one before",
         copyOver(head + "LOD/LOD2.ply", head + "LOD/LOD3.ply"),
         "head/mobile/LOD/LOD3.ply: not coarser than the level before"},
        {"head level finer than the one before",
         copyOver(head + "LOD/LOD1.ply", head + "LOD/LOD7.ply"),
         "head/mobile/LOD/LOD7.ply: not coarser than the level before"},
        {"bust level that repeats the one before",
         copyOver(bust + "LOD/LOD0.ply", bust + "LOD/LOD1.ply"),
         "bust/mobile/LOD/LOD1.ply: not coarser than the level before"},
        {"bust lips mask of the template layout",
         copyOver(head + "lips_mask.png", "templates/bust/static/lips_mask.png"),
         "bust/static/lips_mask.png"},
    };
    for (const Damage& damage : damages) {
        vantor_test::TempDir dir;
        const fs::path copy = fs::path(dir.path()) / "plain";
        fs::copy(kKitPlain, copy, fs::copy_options::recursive);
        damage.apply(copy);
        const std::vector<std::string> failures = kit::checkKit(copy, contents);
        std::string all;
        for (const std::string& failure : failures) all += failure + "\n";
        if (std::string(damage.expected).empty()) {
            EXPECT_TRUE(failures.empty()) << damage.what << ":\n" << all;
        } else {
            EXPECT_NE(all.find(damage.expected), std::string::npos) << damage.what << ":\n" << all;
        }
    }
}

}  // namespace

// nemble moves every texel its (inverted) blending mask leaves below full to the skin
// colour after the blend, and never recolours the eyes: its eyeballs keep the template's
// paint through the transfer (85) and are marked full in the blending mask, so that they
// end painted as on the other layouts; the face window keeps its ramp.
TEST(KitPainting, NembleKeepsItsPaintedEyeballsOutOfTheSkinFill) {
    const kit::KitMesh full = kit::makeWatertightTemplate();
    kit::PaintedLayout layout = kit::paintLayout(full, kit::kTemplateSkin, kit::kEyeLayoutNemble);
    const cv::Mat before = layout.skinBlending.clone();
    const cv::Mat maskBefore = layout.templateMask.clone();
    kit::keepPaintedEyeballs(layout, kit::kEyeLayoutNemble);
    for (const cv::Point2d& centre : kit::kEyeLayoutNemble.discs) {
        for (const cv::Point offset : {cv::Point(0, 0), cv::Point(140, 0), cv::Point(0, -140)}) {
            const cv::Point p = cv::Point(centre) + offset;
            EXPECT_EQ(before.at<uchar>(p), 0);
            EXPECT_EQ(maskBefore.at<uchar>(p), 255);
            EXPECT_EQ(layout.skinBlending.at<uchar>(p), 255);
            EXPECT_EQ(layout.templateMask.at<uchar>(p), 85);
        }
    }
    cv::Mat changed;
    cv::compare(before, layout.skinBlending, changed, cv::CMP_NE);
    cv::Mat ramp = (before > 0) & (before < 255);
    EXPECT_EQ(cv::countNonZero(changed & ramp), 0) << "the face window's ramp is left alone";
}

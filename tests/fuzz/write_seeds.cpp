// Writes the seed corpus of the fuzz targets with the system's own writers: one
// folder per target under the folder given, each with a few small valid inputs, and
// as "damaged-*" files the inputs that once broke a reader but are too large to keep
// with the collected inputs (tests/fuzz/inputs).
#include <json/json.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../cnn/cnn_fixtures.h"
#include "../cnn/runner_networks.h"
#include "../tiff_fixture.h"
#include "attributes/hog_model.h"
#include "dnn/fast_ops.h"
#include "dnn/net.h"
#include "fbx/fbx_export.h"
#include "io/gltf.h"
#include "io/obj.h"
#include "io/ply.h"
#include "io/smd.h"
#include "io/stl.h"
#include "io/strands.h"
#include "io/text_files.h"
#include "io/vrml.h"
#include "mesh/mesh.h"
#include "mesh/skeleton_data.h"
#include "resources/resource_utils.h"
#include "utils/gzip.h"

// The kit's generators (tools/vantor-make-resources).
#include "face_networks.h"
#include "networks.h"

namespace fs = std::filesystem;

namespace {

// A textured square pyramid: a quad base and four triangles.
struct Model {
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 0.75f}};
    std::vector<cv::Point3f> normals{{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, 1}};
    std::vector<std::vector<size_t>> triangles{{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    std::vector<std::vector<size_t>> polygons{{0, 3, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    std::vector<std::vector<cv::Point2d>> triangleUvs{{{0, 0}, {0.5, 0.5}, {0.5, 0}},  {{0, 0}, {0, 0.5}, {0.5, 0.5}},
                                                      {{0.5, 0}, {1, 0}, {0.75, 0.25}}, {{0.5, 0.5}, {1, 0.5}, {0.75, 0.75}},
                                                      {{0, 0.5}, {0.25, 0.5}, {0.125, 0.75}},
                                                      {{0.25, 0.75}, {0.5, 0.75}, {0.375, 1}}};
    std::vector<cv::Vec4b> colors{{10, 20, 30, 255}, {50, 60, 70, 255}, {90, 100, 110, 255}, {1, 2, 3, 255}, {5, 6, 7, 255}};
    std::vector<float> weights{0.5f, 0.25f, 1.f, 0.f, 2.f};
    cv::Mat texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(40, 80, 120));
};

// The bytes that start a one-value integer entry `key` of a network file's dictionary;
// the value's 8 bytes follow.
std::string entryKey(const std::string& key) {
    std::string bytes;
    const int32_t fields[] = {static_cast<int32_t>(key.size()), 0, 1};
    bytes.append(reinterpret_cast<const char*>(&fields[0]), 4);
    bytes += key;
    bytes.append(reinterpret_cast<const char*>(&fields[1]), 8);
    return bytes;
}

// Writes a network file; the writer quantises (quantMode 1: 8-bit, 2: 16-bit) only
// where the fast kernels are in use, so it sees them as installed meanwhile.
void writeNetwork(const vantor::dnn::Net& net, int quantMode, const fs::path& path) {
    const int32_t mode = OLD_MODE;
    OLD_MODE = 0;
    const bool written = net.write(path.string().c_str(), quantMode);
    OLD_MODE = mode;
    if (!written) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path work = root / "work";
    fs::remove_all(root);
    fs::create_directories(work);
    const auto folder = [&](const std::string& target) {
        const fs::path path = root / target;
        fs::create_directories(path);
        return path;
    };
    const auto scratch = [&](const std::string& name) { return (work / name).string(); };
    const Model m;

    // PLY: binary with every attribute, ASCII with normals and UVs.
    tesmo::saveModelToBinPLY(scratch("b.ply"), &m.vertices, &m.normals, &m.polygons, nullptr, "", nullptr, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false, &m.colors, &m.weights);
    writeFile(folder("ply_bin") / "full.ply", readFile(scratch("b.ply")));
    tesmo::saveModelToBinPLY(scratch("t.ply"), &m.vertices, nullptr, &m.triangles, &m.triangleUvs, scratch("t.png"),
                             &m.texture, nullptr, nullptr, PHYSICAL_UNITS_MILLIMETERS, false);
    writeFile(folder("ply_bin") / "textured.ply", readFile(scratch("t.ply")));
    tesmo::saveModelToTextPLY(scratch("a.ply"), &m.vertices, &m.normals, &m.triangles, &m.triangleUvs, "", nullptr,
                              nullptr, nullptr, PHYSICAL_UNITS_CENTIMETRES, false);
    writeFile(folder("ply_text") / "textured.ply", readFile(scratch("a.ply")));

    // OBJ and its material file, joined by a zero byte.
    tesmo::saveModelToOBJ(scratch("m.obj"), &m.vertices, &m.normals, &m.polygons, nullptr, scratch("m.png"),
                          &m.texture, nullptr, PHYSICAL_UNITS_METERS, false);
    writeFile(folder("obj") / "model.obj", readFile(scratch("m.obj")) + '\0' + readFile(scratch("m.mtl")));

    tesmo::saveModelToBinSTL(scratch("m.stl"), &m.vertices, nullptr, &m.triangles);
    writeFile(folder("stl") / "model.stl", readFile(scratch("m.stl")));
    tesmo::saveModelToVRML(scratch("m.wrl"), &m.vertices, &m.triangles, &m.triangleUvs, scratch("v.png"), &m.texture,
                           nullptr, PHYSICAL_UNITS_METERS, false, &m.colors);
    writeFile(folder("vrml") / "model.wrl", readFile(scratch("m.wrl")));

    // SMD with one root bone and one child.
    vantor::BonesData bones;
    bones.bones[0].name = "\"root\"";
    bones.bones[0].parent = -1;
    bones.bones[1].name = "\"head\"";
    bones.bones[1].parent = 0;
    for (size_t v = 0; v < m.vertices.size(); ++v) bones.links.push_back({{static_cast<int>(v % 2), 1.f}});
    const std::string skeleton = "skeleton\r\ntime 0\r\n0 0 0 0 0 0 0\r\n1 0 1 0 0 0 0\r\nend\r\n";
    tesmo::saveModelToSMD(scratch("m.smd"), &m.vertices, &m.normals, &m.triangles, &m.triangleUvs, nullptr, &bones,
                          &skeleton, false);
    writeFile(folder("smd") / "model.smd", readFile(scratch("m.smd")));

    // glTF: the buffer as a data URI, and as a side file after a zero byte; GLB.
    {
        vantor::GltfWriter writer;
        const int mesh = writer.AddModel(&m.vertices, &m.triangles, &m.triangleUvs, nullptr);
        writer.AddBlendshapes(mesh, std::map<std::string, std::vector<cv::Point3f>>{
                                        {"up", std::vector<cv::Point3f>(m.vertices.size(), cv::Point3f(0, 0, 1))}});
        writer.AddAnimation(0, "nod", cv::Mat(3, 1, CV_32F, cv::Scalar(0.5f)), 0.1f);
        writer.AddTexture(mesh, "t.png", m.texture, false);
        writer.WriteToFile(scratch("embedded.gltf"), "");
        writeFile(folder("gltf") / "embedded.gltf", readFile(scratch("embedded.gltf")));
        writer.WriteToGLB(scratch("m.glb"));
        writeFile(folder("glb") / "model.glb", readFile(scratch("m.glb")));
    }
    {
        vantor::GltfWriter writer;
        writer.AddModel(&m.vertices, &m.triangles, nullptr, &m.colors);
        writer.WriteToFile(scratch("m.gltf"), scratch("m.bin"));
        writeFile(folder("gltf") / "side-buffer.gltf", readFile(scratch("m.gltf")) + '\0' + readFile(scratch("m.bin")));
    }

    // FBX with an embedded texture and one blendshape group.
    {
        vantor::Mesh mesh("", false, false, false);
        mesh.vertices = m.vertices;
        mesh.faces = m.triangles;
        mesh.parametrization.uvMapping = m.triangleUvs;
        mesh.parametrization.texture = m.texture;
        const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups = {
            {"face", {{"smile", std::vector<cv::Point3f>(m.vertices.size(), cv::Point3f(0, 0.1f, 0))}}}};
        tesmo::saveModelToFbx(scratch("m.fbx"), mesh, "m.png", &groups);
        writeFile(folder("fbx") / "model.fbx", readFile(scratch("m.fbx")));
    }

    const std::vector<std::vector<cv::Point3f>> strands = {{{0, 0, 0}, {0, 1, 0}, {0, 2, 1}}, {{1, 0, 0}, {1, 1, 1}}};
    tesmo::saveStrands(scratch("h.strands"), &strands);
    writeFile(folder("strands") / "hair.strands", readFile(scratch("h.strands")));

    saveSkeletonData(scratch("rig.bin"), {{0, 0, 0}, {0, 1, 0}}, {{0, 1}, {1, 2}},
                     std::vector<cv::Vec<float, 4>>(m.vertices.size(), cv::Vec<float, 4>(0.5f, 0.5f, 0, 0)),
                     std::vector<cv::Vec<int, 4>>(m.vertices.size(), cv::Vec<int, 4>(0, 1, -1, -1)));
    writeFile(folder("skeleton") / "rig.bin", readFile(scratch("rig.bin")));

    writeFile(folder("morph_pose") / "smile.txt", "smile=0.5 blink_left=1\njaw_open=0.25\n");

    // Text matrices: the row and column counts, then the text our writer produces.
    saveFloatMatToCSV(scratch("m.csv"), (cv::Mat_<float>(2, 3) << 1, 2.5f, -3, 4e-3f, 5, 6));
    writeFile(folder("text_matrix") / "two-by-three.txt", std::string("\x02\x03", 2) + readFile(scratch("m.csv")));

    // Resources: stored (encrypted) forms, and plain content the target encrypts.
    {
        const std::string json = "{\"name\": \"model\", \"values\": [1, 2, 3]}";
        std::string packed;
        vantor::gzipDeflate(json, packed);
        vantor::ResourceEncryptor encryptor;
        writeFile(folder("encrypted") / "stored-json", std::string("\x00\x03", 2) +
                                                           encryptor.encryptResource("params/model.json", packed));
        writeFile(folder("encrypted") / "plain-json", std::string("\x01\x03", 2) + packed);
        writeFile(folder("encrypted") / "stored-model",
                  std::string("\x00\x00", 2) + encryptor.encryptResource("face_model.pb", "network bytes"));
    }

    writeFile(folder("params_json") / "params.json",
              "{\"pipeline_subtype\": \"head/mobile\", \"haircuts\": [\"short\", \"long/curly\"],\n"
              " \"blendshapes\": [\"mobile\"], \"output_mesh_format\": \"fbx\", \"save_haircut_meshes\": true,\n"
              " \"texture_size\": [1024, 1024], \"shape_modifications\": {\"cartoonish\": 0.5}}\n");

    // Photos: a plain JPEG, one with an ICC profile segment naming Adobe RGB, a PNG, and
    // tiled TIFFs (classic, little-endian; BigTIFF, big-endian).
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", m.texture, jpeg);
    writeFile(folder("photo") / "plain.jpg", std::string(jpeg.begin(), jpeg.end()));
    const std::string profile = std::string("ICC_PROFILE\0\x01\x01", 14) + "....desc AdobeRGB1998 ....";
    const size_t length = profile.size() + 2;
    std::string withProfile(jpeg.begin(), jpeg.begin() + 2);
    withProfile += std::string("\xFF\xE2", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF);
    withProfile += profile;
    withProfile.append(jpeg.begin() + 2, jpeg.end());
    writeFile(folder("photo") / "adobe.jpg", withProfile);
    std::vector<uchar> png;
    cv::imencode(".png", m.texture, png);
    writeFile(folder("photo") / "plain.png", std::string(png.begin(), png.end()));
    writeFile(folder("photo") / "tiled.tif", vantor_test::tiledGreyTiff(64, 48, 32, 16));
    writeFile(folder("photo") / "tiled-bigtiff.tif", vantor_test::tiledGreyTiff(64, 48, 32, 16, {true, true}));

    // Networks: one fully connected layer and a ReLU, with plain and 8-bit weights.
    {
        vantor::dnn::Net net;
        net.addInput("data");
        cv::dnn::LayerParams fc;
        fc.set("num_output", 2);
        fc.set("bias_term", 1);
        fc.blobs = {(cv::Mat_<float>(2, 8) << 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, -4, -5, -6, -7, -8),
                    (cv::Mat_<float>(1, 2) << 0.5f, -0.5f)};
        const int fcId = net.addLayer("fc", "InnerProduct", fc);
        net.connect(0, 0, fcId, 0);
        const int reluId = net.addLayer("relu", "ReLU", cv::dnn::LayerParams());
        net.connect(fcId, 0, reluId, 0);
        for (int quantMode : {0, 1})
            writeNetwork(net, quantMode, folder("net") / ("fc-relu-" + std::to_string(quantMode) + ".bin"));
    }
    // A 3 x 3 convolution of 8 outputs (packed with the fast kernels) with its own
    // leaky slope, 2 x 2 maximum pooling and a fully connected layer followed by a ReLU,
    // at every weight precision; and the kit's second landmark stage.
    {
        vantor::dnn::Net net;
        net.addInput("data");
        cv::dnn::LayerParams conv;
        conv.set("num_output", 8);
        conv.set("kernel_size", 3);
        conv.set("pad", 1);
        conv.set("relu_slope", 0.1f);
        const int convShape[] = {8, 3, 3, 3};
        conv.blobs = {cv::Mat(4, convShape, CV_32F), cv::Mat(1, 8, CV_32F)};
        cv::randu(conv.blobs[0], -0.5, 0.5);
        cv::randu(conv.blobs[1], -0.1, 0.1);
        cv::dnn::LayerParams pool;
        pool.set("pool", "MAX");
        pool.set("kernel_size", 2);
        pool.set("stride", 2);
        cv::dnn::LayerParams fc;
        fc.set("num_output", 4);
        fc.set("relu_slope", 0.5f);
        fc.blobs = {cv::Mat(4, 8 * 8 * 8, CV_32F), cv::Mat(1, 4, CV_32F)};
        cv::randu(fc.blobs[0], -0.1, 0.1);
        cv::randu(fc.blobs[1], -0.1, 0.1);
        const int c = net.addLayer("conv", "Convolution", conv);
        const int p = net.addLayer("pool", "Pooling", pool);
        const int f = net.addLayer("fc", "InnerProduct", fc);
        const int r = net.addLayer("relu", "ReLU", cv::dnn::LayerParams());
        net.connect(0, 0, c, 0);
        net.connect(c, 0, p, 0);
        net.connect(p, 0, f, 0);
        net.connect(f, 0, r, 0);
        for (int quantMode : {0, 1, 2})
            writeNetwork(net, quantMode, folder("net") / ("conv-pool-fc-" + std::to_string(quantMode) + ".bin"));
        writeNetwork(*kit::landmarkStage1Network(), 0, folder("net") / "landmark-stage-1.bin");
    }
    // Damaged: the kit's face detector (6 MB) with the stride of a convolution set to 0
    // (one byte), which ended the process with a division by zero.
    {
        const fs::path path = work / "facenet.bin";
        writeNetwork(*kit::faceDetectorNetwork(), 0, path);
        std::string bytes = readFile(path);
        const std::string key = entryKey("stride");
        const size_t at = bytes.find(key, bytes.find("Convolution"));
        if (at == std::string::npos || bytes[at + key.size()] != 1) throw std::runtime_error("no stride 1 in facenet");
        bytes[at + key.size()] = 0;
        writeFile(folder("net") / "damaged-facenet-stride-0.bin", bytes);
    }

    // Engine networks: a 3 x 3 convolution and a dense layer, without and with
    // precision records.
    for (bool withPrecision : {false, true}) {
        cnn_test::Record conv = cnn_test::convRecord(2, 3, 3, 6, 5, 1, 1, 7);
        cnn_test::Record dense = cnn_test::convRecord(3, 2, 1, 1, 1, 1, 0, 9);
        dense.kernel_h = -1;
        dense.setFloatWeights(cnn_test::randomValues(static_cast<size_t>(dense.weightCount()), 11));
        conv.withPrecision = dense.withPrecision = withPrecision;
        writeFile(folder("cnn_net") / (withPrecision ? "conv-dense-records.bin" : "conv-dense.bin"),
                  conv.bytes() + dense.bytes());
    }
    // A convolution without input channels whose kernel area overflows 64 bits.
    {
        cnn_test::Record conv = cnn_test::convRecord(0, 3, 3, 6, 5, 1, 1, 7);
        conv.kernel_h = int64_t{1} << 35;
        conv.kernel_w = int64_t{1} << 56;
        writeFile(folder("cnn_net") / "huge-kernel.bin", conv.bytes());
    }
    // A convolution without input channels that declares 2^31 - 1 output channels, so a
    // bias of 8 GiB in a file of a few hundred bytes.
    {
        cnn_test::Record conv = cnn_test::convRecord(0, 3, 3, 6, 5, 1, 1, 7);
        conv.out_c = 0x7fffffff;
        conv.bias.clear();
        writeFile(folder("cnn_net") / "huge-bias.bin", conv.bytes());
    }

    // A block (offset, deformable and plain 3 x 3 convolutions) and a depthwise layer.
    {
        cnn_test::NetBuilder block;
        block.block(8, 8, 8, 10, 1, true);
        cnn_test::randomiseWeights(block, 21, 0.3f, 0.1f);
        writeFile(folder("cnn_net") / "block.bin", block.bytes());
        cnn_test::NetBuilder depthwise;
        cnn_test::depthwise(depthwise, 8, 8, 1);
        cnn_test::randomiseWeights(depthwise, 31, 0.3f, 0.1f);
        writeFile(folder("cnn_net") / "depthwise.bin", depthwise.bytes());
    }

    // A 3 x 2 dense matrix of a blendshape model: sizes, then column-major doubles.
    {
        std::string bytes;
        for (int64_t extent : {int64_t{3}, int64_t{2}}) bytes.append(reinterpret_cast<const char*>(&extent), 8);
        for (int i = 0; i < 6; ++i) {
            const double value = 0.25 * i - 0.5;
            bytes.append(reinterpret_cast<const char*>(&value), 8);
        }
        writeFile(folder("dense_matrix") / "3x2.bin", bytes);
    }

    // "edges.bin" of an extra texture map: two matched segments and one seam list of two.
    {
        std::string bytes;
        auto putInt = [&](int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
        auto putFloats = [&](int n, float start) {
            for (int i = 0; i < n; ++i) {
                const float v = start + 3.0f * i;
                bytes.append(reinterpret_cast<const char*>(&v), 4);
            }
        };
        putInt(2);
        putFloats(8, 1.0f);
        putFloats(8, 40.0f);
        putInt(1);
        putInt(2);
        putFloats(4, 10.0f);
        putFloats(4, 20.0f);
        writeFile(folder("texture_edges") / "edges.bin", bytes);
    }

    // The embedded HOG face model in its binary record form.
    writeFile(folder("hog_model") / "embedded.dat",
              vantor::decode_dlib_classifier_text(vantor::get_file_dlib_classifier_dat()));

    // The kit's yaw model, and its first two trees alone. Damaged: the kit's model with
    // the first child link of its first tree set to 2147483647, which ended the process
    // inside xgboost's prediction.
    {
        const std::string model = kit::yawModel();
        writeFile(folder("yaw_model") / "kit-angle.model", model);
        Json::Value root;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (!reader->parse(model.data(), model.data() + model.size(), &root, &errors)) throw std::runtime_error(errors);
        Json::Value& booster = root["learner"]["gradient_booster"]["model"];
        booster["trees"].resize(2);
        booster["tree_info"].resize(2);
        booster["gbtree_model_param"]["num_trees"] = "2";
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writeFile(folder("yaw_model") / "kit-angle-2-trees.model", Json::writeString(writer, root));
        const std::string link = "\"left_children\":[";
        const size_t at = model.find(link);
        const size_t end = model.find(',', at);
        if (at == std::string::npos || end == std::string::npos) throw std::runtime_error("no child links");
        writeFile(folder("yaw_model") / "damaged-angle-child-2147483647.model",
                  model.substr(0, at + link.size()) + "2147483647" + model.substr(end));
    }

    // Capture material: a bundle table, a tool log and a depth image of a tilted plane.
    writeFile(folder("bundle_table") / "bundles.csv",
              "101;\"{\"\"startOrientation\"\":\"\"portrait\"\",\"\"onlineFace\"\":true,"
              "\"\"scanningType\"\":\"\"face_scanning\"\"}\"\n"
              "102 no settings\n");
    {
        const std::string tag = "I1214 10:00:00.000 1 texture_mapping_app.cpp:";
        writeFile(folder("intrinsics_log") / "tool.log",
                  tag + "88] [500, 0, 160.5;\n 0, 502, 120;\n 0, 0, 1]\n" + tag + "90] distortion: []\n" + tag +
                      "91] image size: [320 x 240]\n");
        std::string depth = std::string("\x05\x07\x01\x00", 4);  // 6 x 8 float depth
        const float intrinsics[4] = {10.0f, 10.0f, 3.5f, 2.5f};
        depth.append(reinterpret_cast<const char*>(intrinsics), sizeof(intrinsics));
        for (int v = 0; v < 6; ++v)
            for (int u = 0; u < 8; ++u) {
                const float z = 1.0f + 0.05f * u + 0.02f * v;
                depth.append(reinterpret_cast<const char*>(&z), sizeof(z));
            }
        writeFile(folder("point_cloud") / "plane.bin", depth);
    }

    fs::remove_all(work);
    return 0;
}

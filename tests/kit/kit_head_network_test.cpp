// The kit's head network run through the program's own runner on the painted canonical
// face: the texture is the face region resampled at the designed warp inside the face
// window and the scalp colour outside it, the geometry follows the template head, the
// hair cap mask covers the crown and not the face.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/head_prediction_runner.h"
#include "cnn/network.h"
#include "designed_layers.h"
#include "head_network.h"
#include "kit_writer.h"
#include "painter.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

uint8_t toByte(double v) { return static_cast<uint8_t>(std::nearbyint((v + 1.0) * 127.49999)); }

// The face region in the network's units, sampled bilinearly with positions clamped
// to the image (as the deformable layer samples).
double sampleChannel(const cv::Mat& image, int channel, double y, double x) {
    y = std::min(511.0, std::max(0.0, y));
    x = std::min(511.0, std::max(0.0, x));
    const int y0 = std::min(510, static_cast<int>(std::floor(y))), x0 = std::min(510, static_cast<int>(std::floor(x)));
    const double fy = y - y0, fx = x - x0;
    auto v = [&](int yy, int xx) { return image.at<cv::Vec3b>(yy, xx)[channel] * (2.0 / 255.0) - 1.0; };
    return (1 - fy) * ((1 - fx) * v(y0, x0) + fx * v(y0, x0 + 1)) + fy * ((1 - fx) * v(y0 + 1, x0) + fx * v(y0 + 1, x0 + 1));
}

double rms(double sumSquares, int count) { return count ? std::sqrt(sumSquares / count) : 0.0; }

class KitHeadNetwork : public ::testing::Test {
protected:
    KitHeadNetwork() {
        kit::KitWriter writer(dir.path());
        kit::writeHeadNetworks(writer);
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    ~KitHeadNetwork() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    vantor_test::TempDir dir;
    vantor::ResourceManagerFilesystem manager{dir.path(), nullptr};
};

TEST_F(KitHeadNetwork, FilesAreOneNetworkOfFiftyNineLayersAndTheInverseTanhKeepsEveryLevel) {
    const std::string net = fileBytes(dir.file("deep_learning/net.bin"));
    EXPECT_EQ(net, fileBytes(dir.file("deep_learning/net_rotations.bin")));
    std::istringstream in(net);
    vantor::fvec<vantor::net_layer> layers;
    vantor::read_net(in, layers, nullptr, 1);
    EXPECT_EQ(layers.size, 59u);

    const kit::HeadNetworkDesign design = kit::headNetworkDesign();
    for (int level = 0; level < 256; ++level) {
        const double v = level * (2.0 / 255.0) - 1.0;
        EXPECT_EQ(toByte(std::tanh(kit::designed::designedAtanh(design.knots, v))), level) << "level " << level;
    }
}

TEST_F(KitHeadNetwork, PaintedCanonicalFaceGivesTheWarpedFaceTheScalpTheTemplateGeometryAndTheCap) {
    // A skin colour apart from the scalp's, so that the window shows.
    const cv::Mat face = kit::paintCanonicalFace(cv::Vec3b(95, 135, 185), cv::Vec3b(60, 60, 60));
    cv::Mat texture, bald, full, mask, multipliers;
    ASSERT_EQ(vantor::mxnet_predict_head("deep_learning/net.bin", face, texture, bald, full, mask, multipliers, nullptr),
              0);
    ASSERT_EQ(texture.size(), cv::Size(512, 512));
    ASSERT_EQ(bald.size(), cv::Size(256, 256));

    const kit::HeadNetworkDesign design = kit::headNetworkDesign();
    const cv::Mat dy = kit::interpolateTable(design.tables[kit::kFieldWarpY], 512);
    const cv::Mat dx = kit::interpolateTable(design.tables[kit::kFieldWarpX], 512);
    const cv::Mat window = kit::interpolateTable(design.tables[kit::kFieldWindow], 512);

    // Texture: inside the window the face region at the warp, outside the scalp colour.
    int inside = 0, outside = 0, insideOff = 0, outsideOff = 0, worstInside = 0, worstOutside = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const double a = window.at<double>(y, x);
            const cv::Vec3b got = texture.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {  // c: blue, green, red
                int expected = -1;
                if (a >= 0.999) {
                    expected = toByte(sampleChannel(face, c, y + dy.at<double>(y, x), x + dx.at<double>(y, x)));
                } else if (a <= 0.001) {
                    expected = toByte(design.scalp[static_cast<size_t>(2 - c)]);
                } else {
                    continue;
                }
                const int diff = std::abs(static_cast<int>(got[c]) - expected);
                if (a >= 0.999) {
                    worstInside = std::max(worstInside, diff);
                    insideOff += diff > 1;
                } else {
                    worstOutside = std::max(worstOutside, diff);
                    outsideOff += diff > 1;
                }
            }
            inside += a >= 0.999;
            outside += a <= 0.001;
        }
    }
    EXPECT_GT(inside, 12000) << "the face window covers too little of the texture";
    EXPECT_GT(outside, 100000);
    EXPECT_EQ(insideOff, 0) << "largest difference inside the window: " << worstInside;
    EXPECT_EQ(outsideOff, 0) << "largest difference outside the window: " << worstOutside;
    // The window does show the painted face: its centre is skin, not scalp.
    const cv::Vec3b centre = texture.at<cv::Vec3b>(256, 256);
    EXPECT_NE(centre, texture.at<cv::Vec3b>(20, 20));
    if (const char* out = std::getenv("KIT_HEAD_DUMP")) {
        cv::imwrite(std::string(out) + "/face.png", face);
        cv::imwrite(std::string(out) + "/texture.png", texture);
        cv::Mat m8;
        mask.convertTo(m8, CV_8U, 255);
        cv::imwrite(std::string(out) + "/mask.png", m8);
    }

    // Geometry (metres = value / 3) against the template's radius along each pixel's ray.
    double faceSquares = 0, otherSquares = 0;
    int faceCount = 0, otherCount = 0;
    for (int i = 0; i < 256; ++i) {
        for (int j = 0; j < 256; ++j) {
            const double e = bald.at<float>(i, j) / 3.0 - kit::templateRadius(i, j);
            if (window.at<double>(2 * i, 2 * j) >= 0.5) {
                faceSquares += e * e;
                ++faceCount;
            } else {
                otherSquares += e * e;
                ++otherCount;
            }
        }
    }
    EXPECT_LE(rms(faceSquares, faceCount), 0.002);
    EXPECT_LE(rms(otherSquares, otherCount), 0.001);
    std::cout << "geometry RMS: face " << rms(faceSquares, faceCount) * 1000 << " mm, elsewhere "
              << rms(otherSquares, otherCount) * 1000 << " mm\n";

    // The hair cap: the crown (hat rows within 40 degrees of the pole) is all hair, with
    // 8 to 15 mm of thickness; the face window is bald. Multipliers are 1 everywhere.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 512; ++x) ASSERT_GT(mask.at<float>(y, x), 0.99f) << y << " " << x;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 256; ++j) {
            const double thickness = (full.at<float>(i, j) - bald.at<float>(i, j)) / 3.0;
            ASSERT_TRUE(thickness > 0.0075 && thickness < 0.0155) << i << " " << j << ": " << thickness;
        }
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            if (window.at<double>(y, x) >= 0.999) {
                ASSERT_LT(mask.at<float>(y, x), 0.01f) << y << " " << x;
            }
        }
    }
    double lo = 0, hi = 0;
    cv::minMaxLoc(multipliers, &lo, &hi);
    EXPECT_NEAR(lo, 1.0, 1e-3);
    EXPECT_NEAR(hi, 1.0, 1e-3);
}

// What a test rewrites in one record of the kit's head network.
struct RecordShape {
    int64_t kernel, pad;
    int32_t inChannels, outChannels;
};

// The kit's head network with record `index` rewritten by `edit` (square kernel,
// padding, channels; zero weights and biases); every other byte as the kit wrote it.
std::string rewrittenRecord(const std::string& net, int index, const std::function<void(RecordShape&)>& edit) {
    auto i64 = [&](size_t at) {
        int64_t v;
        std::memcpy(&v, net.data() + at, 8);
        return v;
    };
    auto i32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, net.data() + at, 4);
        return v;
    };
    size_t at = 0;
    for (int k = 0;; ++k) {
        const int64_t kh = i64(at), kw = i64(at + 8);
        const int32_t groups = i32(at + 68), inW = i32(at + 84), inH = i32(at + 88), inC = i32(at + 92),
                      outC = i32(at + 96);
        const size_t head = 108 + (groups != -1 ? 12 : 0);
        const int32_t precision = groups != -1 ? i32(at + 108) : 0;
        const int64_t e = precision == 0 ? 4 : precision;
        auto weights = [&](int64_t k2, int64_t ic, int64_t oc) {
            return kh == -1 ? ic * oc * inW * inH : oc * ic * k2 / (groups > 1 ? groups : 1);
        };
        const size_t end = at + head + static_cast<size_t>(weights(kh * kw, inC, outC) * e) +
                           4 * (groups == -1 ? inC : outC);
        if (k == index) {
            RecordShape shape{kh, i64(at + 48), inC, outC};
            edit(shape);
            std::string record = net.substr(at, head);
            for (size_t field : {0, 8}) std::memcpy(&record[field], &shape.kernel, 8);
            for (size_t field : {48, 56}) std::memcpy(&record[field], &shape.pad, 8);
            std::memcpy(&record[92], &shape.inChannels, 4);
            std::memcpy(&record[96], &shape.outChannels, 4);
            record.append(static_cast<size_t>(weights(shape.kernel * shape.kernel, shape.inChannels,
                                                      shape.outChannels) *
                                                  e +
                                              4 * shape.outChannels),
                          '\0');
            return net.substr(0, at) + record + net.substr(end);
        }
        at = end;
    }
}

TEST_F(KitHeadNetwork, CraftedRecordsAreRefusedBeforeTheNetworkRuns) {
    struct Case {
        const char* what;
        std::vector<int> records;
        std::function<void(RecordShape&)> edit;
        std::string expected;
    };
    const Case cases[] = {
        // 1100 planes of 512 x 512 (2^28 + 2^22 values) where the kit gives 7.
        {"a last layer past one layer's output", {58}, [](RecordShape& r) { r.outChannels = 1100; },
         "Layer 58 of network deep_learning/crafted.bin gives 1100x512x512 values, more than the 268435456 one layer "
         "may give"},
        // A 20 x 20 kernel where the kit's is 1 x 1: the matrix product would pack
        // 262144 pixels x 16 channels x 400 taps, 6.7 GB.
        {"a kernel whose packing passes the working memory", {56},
         [](RecordShape& r) {
             r.kernel = 20;
             r.pad = 10;
         },
         " bytes of working memory, more than the 1073741824 one layer may take"},
        // Layer 15 on 15 of the 16 planes the runner joins from blocks 6 and 12.
        {"a layer on fewer planes than the runner joins", {15}, [](RecordShape& r) { r.inChannels = 15; },
         "Layer 15 of network deep_learning/crafted.bin reads 15x128x128 values where it is handed 16 planes joined "
         "from layers 8, 14"},
        // A decoder block (both layers on its input) on 15 of the 16 planes of the
        // merged decoder output and skip.
        {"a decoder block on fewer planes than the runner merges", {46, 47}, [](RecordShape& r) { r.inChannels = 15; },
         "Layer 46 of network deep_learning/crafted.bin reads 15x130x130 values where it is handed 16 planes joined "
         "from layers 45, 15"},
    };
    const std::string net = fileBytes(dir.file("deep_learning/net.bin"));
    const cv::Mat face = kit::paintCanonicalFace(cv::Vec3b(95, 135, 185), cv::Vec3b(60, 60, 60));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string crafted = net;
        for (int record : c.records) crafted = rewrittenRecord(crafted, record, c.edit);
        std::ofstream(dir.file("deep_learning/crafted.bin"), std::ios::binary) << crafted;
        cv::Mat texture, bald, full, mask, multipliers;
        try {
            vantor::mxnet_predict_head("deep_learning/crafted.bin", face, texture, bald, full, mask, multipliers,
                                       nullptr);
            ADD_FAILURE() << "the crafted network ran";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        EXPECT_TRUE(texture.empty());
    }
}

}  // namespace

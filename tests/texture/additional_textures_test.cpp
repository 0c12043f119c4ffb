/*
 * Tests recolorAdditionalTextures, which loads per-name texture folders through the process's
 * resource manager and returns one recoloured map per name, and parseAdditionalTextureEdges, which
 * reads the binary edges file. The fixture creates a temporary resources folder and installs a
 * filesystem resource manager over it for each test, then uninstalls it. Each test writes
 * texture.jpg, mask.png and optional params.json, edges.bin and regularization_map.png files under
 * templates/head/mobile/additional_textures/<name>, calls run, and reads the result back with
 * written(). Expected colours follow the skin path (mask times shift), the blend path (needs
 * edges, regularisation map and an avatar texture) and the eye path (iris and sclera colours).
 */
#include "texture/additional_textures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include "resources/resource_manager.h"
#include "test_support.h"
#include "utils/file_system.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes the int's four bytes in host order, as the edges format is read.
void appendInt(std::string& out, int32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);  // the test machine is little-endian, as the format
    out.append(bytes, 4);
}

// Each float goes in as its raw four bytes, in order.
void appendFloats(std::string& out, std::initializer_list<float> values) {
    for (float v : values) {
        char bytes[4];
        std::memcpy(bytes, &v, 4);
        out.append(bytes, 4);
    }
}

// A resources folder with the maps of template "head/mobile", installed as the
// process's resource manager, and the maps of the last run.
class AdditionalTextures : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed globally so that recolorAdditionalTextures finds the map folders through it.
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(resources.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    // The manager is destroyed with the fixture after TearDown, so clearing the global first
    // leaves no dangling pointer.
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    std::string mapFolder(const std::string& name) {
        const std::string folder = resources.path() + "/templates/head/mobile/additional_textures/" + name;
        // Creates the intermediate folders too, so each map folder can be made on its own.
        makeDirectoryWithParents(folder);
        return folder;
    }
    // Images are stored losslessly (PNG bytes) whatever the file name says.
    void putImage(const std::string& path, const cv::Mat& image) {
        std::vector<uchar> bytes;
        // A failed ASSERT only returns from this helper, and nothing is written then.
        ASSERT_TRUE(cv::imencode(".png", image, bytes));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    void putText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    void run(const std::vector<std::string>& names, const cv::Scalar& templateSkin, const cv::Scalar& shift,
             const cv::Mat* avatarTexture, const HeadPipelineSubtype* subtype = nullptr) {
        // Cleared first so that a throwing call leaves maps empty rather than holding the previous
        // run's maps.
        maps.clear();
        // Iris and sclera colours come from the fixture's fields, by address.
        maps = vantor::recolorAdditionalTextures(names, "templates/head/mobile", templateSkin, shift, &iris, &sclera,
                                                 avatarTexture, subtype);
    }
    // The map made for `name`, under its file name; empty when there is none.
    cv::Mat written(const std::string& name) {
        for (const vantor::RecoloredMap& map : maps) {
            if (map.filename == name + ".jpg") return map.image;
        }
        // ADD_FAILURE records the failure but lets the test carry on with an empty image.
        ADD_FAILURE() << "no map " << name;
        return cv::Mat();
    }

    vantor_test::TempDir resources;
    std::vector<vantor::RecoloredMap> maps;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    // Iris grey 90 and sclera (200, 180, 170) are the colours the eye test expects inside and
    // outside the dark circle.
    cv::Scalar iris{90, 90, 90, 0};
    cv::Scalar sclera{200, 180, 170, 0};
};

// Whether every pixel of `image` in `rect` is within `tolerance` (JPEG) of `colour`.
bool near(const cv::Mat& image, const cv::Rect& rect, const cv::Vec3b& colour, int tolerance = 3) {
    cv::Mat absolute;
    // The difference is taken per channel; reshape(1) lets minMaxLoc find the largest difference
    // across all channels.
    cv::absdiff(image(rect), cv::Scalar(colour[0], colour[1], colour[2]), absolute);
    double maximum = 0;
    cv::minMaxLoc(absolute.reshape(1), nullptr, &maximum);
    return maximum <= tolerance;
}

}  // namespace

// One map per name, in the order of the names, under the file name "<name>.jpg".
TEST_F(AdditionalTextures, MapsComeInTheOrderOfTheirNames) {
    // No names give no maps, even before any folder exists.
    run({}, cv::Scalar(), cv::Scalar(), nullptr);
    EXPECT_TRUE(maps.empty());
    for (const char* name : {"body", "arms"}) {
        const std::string folder = mapFolder(name);
        // The third channel carries the name's first letter, so the two outputs can be told apart.
        putImage(folder + "/texture.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(100, 100, name[0])));
        putImage(folder + "/mask.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)));
    }
    // A zero shift and a zero mask leave each map equal to its PNG-stored texture, so a tolerance
    // of 0 holds.
    run({"body", "arms"}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), nullptr);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].filename, "body.jpg");
    EXPECT_EQ(maps[1].filename, "arms.jpg");
    EXPECT_TRUE(near(maps[0].image, cv::Rect(0, 0, 8, 8), cv::Vec3b(100, 100, 'b'), 0));
    EXPECT_TRUE(near(maps[1].image, cv::Rect(0, 0, 8, 8), cv::Vec3b(100, 100, 'a'), 0));
}

// Skin-type map: left half fully masked, right half unmasked. With the reference skin
// colour equal to the pixel colour the mask is not strengthened (NaN cosine); with a
// reference on the far side of the shift (cosine 1) a mask of 64 counts double.
TEST_F(AdditionalTextures, SkinMapIsRecolouredThroughItsMask) {
    const std::string body = mapFolder("body");
    putImage(body + "/texture.jpg", cv::Mat(32, 32, CV_8UC3, cv::Scalar(100, 100, 100)));
    cv::Mat mask(32, 32, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(0, 0, 16, 32)).setTo(255);
    // The bottom 8 rows of the masked half are lowered to 64.
    mask(cv::Rect(0, 24, 16, 8)).setTo(64);
    putImage(body + "/mask.png", mask);

    run({"body"}, cv::Scalar(100, 100, 100, 0), cv::Scalar(20, 10, 0, 0), nullptr);
    cv::Mat result = written("body");
    ASSERT_EQ(result.type(), CV_8UC3);
    // A full mask adds the whole shift: (100 + 20, 100 + 10, 100 + 0).
    EXPECT_TRUE(near(result, cv::Rect(2, 2, 12, 18), cv::Vec3b(120, 110, 100)));
    // The unmasked right half is unchanged.
    EXPECT_TRUE(near(result, cv::Rect(18, 2, 12, 28), cv::Vec3b(100, 100, 100)));
    EXPECT_TRUE(near(result, cv::Rect(2, 26, 12, 5), cv::Vec3b(105, 102, 100)));  // 64 / 255 of the shift

    // The reference now equals texture plus shift, the cosine-1 case, so the 64 mask acts as 128:
    // 128 / 255 of (20, 10, 0) is about (10, 5, 0).
    run({"body"}, cv::Scalar(120, 110, 100, 0), cv::Scalar(20, 10, 0, 0), nullptr);
    result = written("body");
    EXPECT_TRUE(near(result, cv::Rect(2, 26, 12, 5), cv::Vec3b(110, 105, 100)));  // mask 128
    EXPECT_TRUE(near(result, cv::Rect(2, 2, 12, 18), cv::Vec3b(120, 110, 100)));  // 255 saturates
}

// The blend files make the map meet the avatar texture along the matched segment; with
// a regularisation map of zeros the whole map follows. Zero matches leave it as is.
TEST_F(AdditionalTextures, SkinMapIsBlendedOnlyWithBothBlendFiles) {
    const std::string body = mapFolder("body");
    putImage(body + "/texture.jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(100, 100, 100)));
    putImage(body + "/mask.png", cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)));
    const cv::Mat avatar(64, 64, CV_8UC3, cv::Scalar(160, 150, 140));

    std::string edges;
    // One match of two segments of two points (8 floats), followed by a seam-list count of 0.
    appendInt(edges, 1);
    appendFloats(edges, {10, 10, 10, 50, 20, 10, 20, 50});
    appendInt(edges, 0);
    putText(body + "/edges.bin", edges);
    run({"body"}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), &avatar);
    // With edges but no regularisation map, the map stays at its own colour.
    EXPECT_TRUE(near(written("body"), cv::Rect(0, 0, 64, 64), cv::Vec3b(100, 100, 100)));  // no regularisation map

    putImage(body + "/regularization_map.png", cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)));
    run({"body"}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), &avatar);
    // With a zero regularisation map the whole map takes the avatar colour, within a tolerance of
    // 4.
    EXPECT_TRUE(near(written("body"), cv::Rect(0, 0, 64, 64), cv::Vec3b(160, 150, 140), 4));

    run({"body"}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), nullptr);  // no avatar texture: no blend
    EXPECT_TRUE(near(written("body"), cv::Rect(0, 0, 64, 64), cv::Vec3b(100, 100, 100)));

    std::string noMatches;
    // Zero matches and zero seam lists.
    appendInt(noMatches, 0);
    appendInt(noMatches, 0);
    putText(body + "/edges.bin", noMatches);
    run({"body"}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), &avatar);
    EXPECT_TRUE(near(written("body"), cv::Rect(0, 0, 64, 64), cv::Vec3b(100, 100, 100)));
}

// An eye-type map ("params.json") is recoloured as an eye and never blended; on the
// tindra subtypes only the mask's 170 pixels change.
TEST_F(AdditionalTextures, EyeMapIsRecolouredAsAnEye) {
    const std::string eyes = mapFolder("eyes");
    cv::Mat eye(512, 512, CV_8UC3, cv::Scalar::all(194));
    // A dark disc of radius 100 on a grey 194 background.
    cv::circle(eye, cv::Point(255, 256), 100, cv::Scalar::all(40), cv::FILLED);
    putImage(eyes + "/texture.jpg", eye);
    // The presence of params.json makes this an eye-type map.
    putText(eyes + "/params.json", "{\"ignoreBlackPixels\": false}");
    std::string edges;
    appendInt(edges, 1);
    appendFloats(edges, {10, 10, 10, 50, 20, 10, 20, 50});
    appendInt(edges, 0);
    putText(eyes + "/edges.bin", edges);
    // All blend inputs are present, yet the red avatar must not show anywhere in the result.
    putImage(eyes + "/regularization_map.png", cv::Mat(512, 512, CV_8UC1, cv::Scalar(0)));
    const cv::Mat avatar(512, 512, CV_8UC3, cv::Scalar(0, 0, 255));

    run({"eyes"}, cv::Scalar(), cv::Scalar(), &avatar);
    cv::Mat result = written("eyes");
    // The disc centre becomes the iris grey and a background corner becomes the sclera colour.
    EXPECT_TRUE(near(result, cv::Rect(245, 246, 20, 20), cv::Vec3b(90, 90, 90)));
    EXPECT_TRUE(near(result, cv::Rect(0, 0, 40, 40), cv::Vec3b(200, 180, 170)));

    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
    // The 170-valued block lies inside the disc, at most about 78 pixels from its centre.
    mask(cv::Rect(200, 200, 40, 40)).setTo(170);
    putImage(eyes + "/mask.png", mask);
    for (HeadPipelineSubtype subtype : {TINDRA_MALE, TINDRA_FEMALE}) {
        run({"eyes"}, cv::Scalar(), cv::Scalar(), &avatar, &subtype);
        result = written("eyes");
        // k = min(1, 40 * 2.5 / 255): 40 + 50 * 0.392 = 59.6
        EXPECT_TRUE(near(result, cv::Rect(205, 205, 30, 30), cv::Vec3b(60, 60, 60)));
        // Disc pixels outside the mask and background pixels keep their original 40 and 194.
        EXPECT_TRUE(near(result, cv::Rect(260, 260, 30, 30), cv::Vec3b(40, 40, 40)));
        EXPECT_TRUE(near(result, cv::Rect(0, 0, 40, 40), cv::Vec3b(194, 194, 194)));
    }
    const HeadPipelineSubtype other = HEAD_MOBILE;
    run({"eyes"}, cv::Scalar(), cv::Scalar(), &avatar, &other);
    // Other subtypes get the full eye recolour, so the disc away from the mask block becomes iris
    // grey.
    EXPECT_TRUE(near(written("eyes"), cv::Rect(260, 260, 30, 30), cv::Vec3b(90, 90, 90)));
}

TEST_F(AdditionalTextures, NamesOutsideTheirFolderAreRefusedBeforeAnything) {
    const std::string body = mapFolder("body");
    putImage(body + "/texture.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(100, 100, 100)));
    putImage(body + "/mask.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)));
    // Empty, dot entries, separators of either kind, an absolute path and an embedded NUL, which
    // the explicit length of 3 keeps.
    for (const std::string& bad : std::vector<std::string>{"", "..", ".", "../body", "a/b", "/abs", "a\\b",
                                                            std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        bool thrown = false;
        const std::string log = vantor_test::captureStderr([&] {
            try {
                // The valid "body" comes first, yet the call still fails on the bad name.
                run({"body", bad}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), nullptr);
            } catch (const std::exception&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown);
        // The refusal is a failed check, shown by a FATAL line.
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', "Additional texture name must be a plain file name")) << log;
    }
}

TEST_F(AdditionalTextures, MissingOrMismatchedFilesFail) {
    const std::string body = mapFolder("body");
    putImage(body + "/texture.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(100, 100, 100)));
    putImage(body + "/mask.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)));
    const std::string wrong = mapFolder("wrong");
    putImage(wrong + "/texture.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(100, 100, 100)));
    // The mask is 4 x 8 against an 8 x 8 texture.
    putImage(wrong + "/mask.png", cv::Mat(4, 8, CV_8UC1, cv::Scalar(0)));
    // A folder with no files at all.
    mapFolder("empty");
    struct Case {
        const char* name;
        const char* log;
    } cases[] = {{"wrong", "additionalTexture.size() == additionalTextureMask.size()"},
                 {"empty", "Could not open file for reading, file: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool thrown = false;
        const std::string log = vantor_test::captureStderr([&] {
            try {
                run({"body", c.name}, cv::Scalar(), cv::Scalar(0, 0, 0, 0), nullptr);
            } catch (const std::exception&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', c.log)) << log;
    }
}

TEST(AdditionalTextureEdges, ParsesTheRecordsAndRejectsBadCounts) {
    std::string data;
    // Layout: a match count of 2, then 16 floats (2 matches x 2 segments x 2 points), then a
    // seam-list count of 2, a list of 1 point pair (4 floats) and an empty list.
    appendInt(data, 2);
    appendFloats(data, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    appendInt(data, 2);
    appendInt(data, 1);
    appendFloats(data, {0.5f, 1.5f, 2.5f, 3.5f});
    appendInt(data, 0);
    vantor::SegmentMatches matches;
    vantor::EdgesUvLists seams;
    vantor::parseAdditionalTextureEdges(data, matches, seams);
    ASSERT_EQ(matches.size(), 2u);
    // The second match starts at float index 8, so its first point is (9, 10) and its last is (15,
    // 16).
    EXPECT_EQ(matches[1].first.first, cv::Point2f(9, 10));
    EXPECT_EQ(matches[1].second.second, cv::Point2f(15, 16));
    ASSERT_EQ(seams.size(), 2u);
    ASSERT_EQ(seams[0].size(), 1u);
    EXPECT_EQ(seams[0][0].second, cv::Point2f(2.5f, 3.5f));
    EXPECT_TRUE(seams[1].empty());

    std::string negative;
    appendInt(negative, -1);
    std::string huge;
    appendInt(huge, 0x7fffffff);
    appendInt(huge, 0);
    std::string hugeSeams;
    appendInt(hugeSeams, 0);
    appendInt(hugeSeams, 1);
    appendInt(hugeSeams, 1000000);
    std::string trailing = data + "x";
    // Bad inputs: empty data, two bytes (shorter than an int), a negative count, a match count of
    // 0x7fffffff with no data behind it, a seam list claiming 1000000 pairs, data cut short by two
    // bytes, and one trailing byte.
    for (const std::string& bad : {std::string(), std::string("\1\0", 2), negative, huge, hugeSeams,
                                   data.substr(0, data.size() - 2), trailing}) {
        bool thrown = false;
        // The capture hides the check output; only the throw is asserted.
        vantor_test::captureStderr([&] {
            try {
                vantor::parseAdditionalTextureEdges(bad, matches, seams);
            } catch (const std::exception&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown) << bad.size();
    }
}

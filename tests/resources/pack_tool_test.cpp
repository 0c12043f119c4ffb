/*
 * Runs the built vantor-pack program on a folder of plain files and checks the packed folder
 * through the library. The output must be flat, with one renamed regular file per resource, and
 * every resource must read back unchanged through ResourceManagerFilesystem with an encrypted
 * policy. Decrypting the stored bytes directly shows which resources were compressed before
 * encryption. Packing a changed file again replaces it, and bad arguments give exit status 1 with
 * no output folder.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Creates parent folders first, so nested resource names such as templates/head/mesh.ply can be
// written.
void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs build/bin/vantor-pack with the arguments; its exit status (-1 when it could
// not be run or did not exit).
int runPack(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {vantor_test::builtProgram("vantor-pack")};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return vantor_test::runProgramSeparately(args).status;
}

std::string patternBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 13) & 0xff);
    return s;
}

TEST(VantorPack, PackedTreeReadsBackThroughTheEncryptedManager) {
    vantor_test::TempDir dir;
    const std::string plain = dir.file("plain");
    const std::string packed = dir.file("packed");
    std::vector<unsigned char> png, jpg;
    // A 4-channel image, so the channel count read back later shows that the alpha survived
    // packing.
    cv::imencode(".png", cv::Mat(4, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40)), png);
    // note: image resources are checked when read, so they must be whole images.
    cv::imencode(".jpg", cv::Mat(8, 16, CV_8UC3, cv::Scalar(50, 60, 70)), jpg);
    // The set covers a nested path, a top-level file, an empty file, two image types and a
    // "_model.pb" file, so both the compressed and uncompressed paths are taken.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"templates/head/mesh.ply", patternBytes(70000, 7)},
        {"data.json", "{\"key\": [1, 2, 3]}\n"},
        {"empty.txt", ""},
        {"masks/face.png", std::string(png.begin(), png.end())},
        {"nets/face_model.pb", patternBytes(3000, 11)},
        {"AO.jpg", std::string(jpg.begin(), jpg.end())},
    };
    for (const auto& f : files) writeFile(plain + "/" + f.first, f.second);

    ASSERT_EQ(runPack({plain, packed}), 0);

    // A flat folder with one obfuscated file per resource.
    size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(packed)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(entry.is_regular_file()) << name;
        // "res_" followed by 18 characters. The names alone do not show the folder structure,
        // since every file sits directly in the packed folder.
        EXPECT_EQ(name.size(), 22u) << name;
        EXPECT_EQ(name.substr(0, 4), "res_") << name;
        ++count;
    }
    // Exactly one stored file per input, and no extra files.
    EXPECT_EQ(count, files.size());

    vantor::ResourceManagerFilesystem manager(packed, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    for (const auto& f : files) {
        std::unique_ptr<vantor::Resource> resource = manager.getResource(f.first);
        ASSERT_TRUE(resource->good()) << f.first;
        // The empty file must also come back good and empty.
        EXPECT_EQ(resource->extractData(), f.second) << f.first;
    }
    std::unique_ptr<vantor::Resource> image = manager.getResource("masks/face.png");
    // IMREAD_UNCHANGED keeps the alpha channel, so 4 channels confirm the PNG bytes are intact.
    EXPECT_EQ(vantor::resourceToImage(*image, cv::IMREAD_UNCHANGED).channels(), 4);

    // Images and "_model.pb" files are stored encrypted but not compressed, the rest
    // compressed (gzip magic) before encryption.
    vantor::ResourceEncryptor encryptor;
    const auto decryptedStore = [&](const std::string& name) {
        // decryptResource takes the plain name together with the raw stored bytes and returns the
        // stored form before any decompression.
        return encryptor.decryptResource(name, readFile(manager.getResourcePath(name)));
    };
    EXPECT_EQ(decryptedStore("masks/face.png"), files[3].second);
    EXPECT_EQ(decryptedStore("nets/face_model.pb"), files[4].second);
    EXPECT_EQ(decryptedStore("AO.jpg"), files[5].second);
    EXPECT_EQ(decryptedStore("data.json").substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(decryptedStore("templates/head/mesh.ply").substr(0, 2), "\x1f\x8b");

    // Packing again replaces the files with the same content.
    writeFile(plain + "/data.json", "changed");
    ASSERT_EQ(runPack({plain, packed}), 0);
    // The same manager object sees the new content, so a second run overwrites the stored file in
    // place under the same name.
    EXPECT_EQ(manager.getResource("data.json")->extractData(), "changed");
}

// A missing input folder and a lone argument both give exit status 1, and neither creates the
// output folder.
TEST(VantorPack, RefusesBadArguments) {
    vantor_test::TempDir dir;
    EXPECT_EQ(runPack({dir.file("no-such-folder"), dir.file("out")}), 1);
    EXPECT_EQ(runPack({dir.path()}), 1);
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

}  // namespace

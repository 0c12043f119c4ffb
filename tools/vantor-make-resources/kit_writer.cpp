/*
 * Writes a kit's files under one root: meshes as binary PLY, images as PNG or JPEG, and plain
 * text. Each name is resolved against the root, and its folders are created first. once remembers
 * the first file written under a key and copies it for later requests. manifestOf hashes every
 * file of a finished tree into a sorted listing.
 */
#include "kit_writer.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/ply.h"

namespace fs = std::filesystem;

namespace kit {

// Every writer goes through here, so missing folders on any path are created; an existing file is
// then overwritten by the caller.
fs::path KitWriter::prepare(const std::string& name) {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    return path;
}

void KitWriter::mesh(const std::string& name, const KitMesh& mesh, const std::string& textureName,
                     const std::vector<float>* weights) {
    const fs::path path = prepare(name);
    // Positions go through templatePositions before saving, since the PLY is in frame T.
    const std::vector<cv::Point3f> vertices = templatePositions(mesh);
    const bool withUv = !mesh.uv.empty();
    // UVs and the texture name go out only when the mesh has uv; otherwise the texture name is
    // left empty.
    tesmo::saveModelToBinPLY(path.string(), &vertices, nullptr, &mesh.faces, withUv ? &mesh.uv : nullptr,
                             withUv ? textureName : std::string(), nullptr, nullptr, nullptr,
                             PHYSICAL_UNITS_METERS, false, nullptr, weights);
}

void KitWriter::image(const std::string& name, const cv::Mat& image) {
    const fs::path path = prepare(name);
    std::vector<int> params;
    // Any extension other than .png gets JPEG quality 95; imwrite picks the format from the
    // extension.
    if (path.extension() == ".png") {
        params = {cv::IMWRITE_PNG_COMPRESSION, 1};
    } else {
        params = {cv::IMWRITE_JPEG_QUALITY, 95};
    }
    if (!cv::imwrite(path.string(), image, params)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void KitWriter::text(const std::string& name, const std::string& content) {
    const fs::path path = prepare(name);
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    // Checked after close, so a failed flush also throws.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void KitWriter::once(const std::string& key, const std::string& name, const std::function<void()>& write) {
    const auto found = written_.find(key);
    if (found == written_.end()) {
        // The key is recorded only after write returns, so a write that throws leaves the key free
        // for a later call.
        write();
        written_.emplace(key, name);
        return;
    }
    const fs::path target = prepare(name);
    // Copies from the first name recorded under the key, overwriting any file already at the
    // target.
    fs::copy_file(root_ / found->second, target, fs::copy_options::overwrite_existing);
}

std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

std::string manifestOf(const fs::path& root) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).generic_string());
    }
    // Relative generic paths use "/" and are sorted, so the listing doesn't depend on directory
    // iteration order.
    std::sort(names.begin(), names.end());
    std::ostringstream manifest;
    for (const std::string& name : names) {
        std::ifstream in(root / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + (root / name).string());
        std::string digest;
        CryptoPP::SHA256 sha;
        // Lowercase hex SHA-256 of the whole file; the Crypto++ filters take ownership of the
        // objects passed with new.
        CryptoPP::StringSource(bytes, true,
                               new CryptoPP::HashFilter(sha, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
        manifest << name << " " << bytes.size() << " " << digest << "\n";
    }
    return manifest.str();
}

}  // namespace kit

/*
 * Shared helpers for model files: header text, texture lookup beside the model, whole-file writing
 * with optional symmetric encryption, decryption with the process-wide key, and small parsers for
 * text lines. Writing first copies the stream into memory, so the atomic write receives the
 * complete bytes in one call.
 */
#include "io/model_file_utils.h"

#include <cctype>
#include <cstdlib>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "core/check.h"
#include "io/io_detail.h"
#include "resources/encryption.h"
#include "resources/encryption_key_manager.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/string_utils.h"


std::string getLabel() { return "Created by Vantor"; }

std::string getPhysicalUnitsLine(PhysicalUnits units) { return "Physical units: " + physicalUnits2string(units); }

std::string getBasename(const std::string& path) { return pathToFilename(path); }

void saveStreamToFile(std::stringstream& content, const std::string& path, bool encrypt) {
    std::string bytes(std::istreambuf_iterator<char>(content), {});
    if (encrypt) {
        std::vector<unsigned char> cipher;
        vantor::encryptSymmetric(bytes.data(), vantor::detail::cipherLength(bytes.size()), cipher);
        bytes.assign(cipher.begin(), cipher.end());
    }
    writeFileAtomically(path, bytes.data(), bytes.size());
}

void decryptIfstream(std::ifstream& in, std::iostream& out) {
    const std::vector<unsigned char> cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> plain;
    // The key and IV come from the key manager's single shared instance.
    vantor::EncryptionKey& key = vantor::EncryptionKeyManager::getInstance().getKey();
    vantor::decryptSymmetric(cipher, plain, key.getKey(), key.getIv());
    // Nothing is rewound here; out's write position moves past the plain bytes.
    out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
}

void loadTexture(const std::string& modelPath, const std::string& textureName, cv::Mat* texture,
                 std::string* texturePath) {
    // An empty name logs only when the caller asked for an output; nothing is read or assigned
    // either way.
    if (textureName.empty()) {
        if (texture != nullptr || texturePath != nullptr) {
            LOG(INFO) << "Error: textureName doesn't exist in mesh file.";
        }
        return;
    }
    // Checked before joining, so a name taken from the file cannot point outside the model's
    // folder.
    tesmo::detail::checkRelativeName(textureName, "Texture name");
    const std::string path = pathJoin(getBasePath(modelPath), textureName);
    if (texture != nullptr) {
        *texture = cv::imread(path, cv::IMREAD_UNCHANGED);
    }
    if (texturePath != nullptr) {
        *texturePath = path;
    }
}

void string2floats(const std::string& line, std::vector<float>& values, char delimiter) {
    values.clear();
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(delimiter, start);
        if (end == std::string::npos) {
            end = line.size();
        }
        // An empty field ends parsing: "1,2,,3" gives 1 and 2. A trailing delimiter, as in "1,2,",
        // ends the loop with the same two values.
        if (end == start) {
            break;
        }
        const std::string field = line.substr(start, end - start);
        values.push_back(static_cast<float>(std::strtod(field.c_str(), nullptr)));
        start = end + 1;
    }
}

void cleanLine(std::string& line) {
    for (size_t i = line.size(); i > 0; --i) {
        const unsigned char c = static_cast<unsigned char>(line[i - 1]);
        // The c < 128 test keeps bytes above ASCII away from isalnum, whose answer for them would
        // depend on the locale; "abc \r" is cut after 'c' to "abc".
        if (c < 128 && std::isalnum(c)) {
            line.erase(i);
            return;
        }
    }
}

bool readNextNonCommentedLine(std::ifstream& in, std::string& line, std::string commentPrefix) {
    while (std::getline(in, line)) {
        // Only the trimmed copy is tested; line keeps its leading blanks and line-end characters.
        if (!vantor::startsWith(vantor::trimString(line, " \r\n\t"), commentPrefix)) {
            return true;
        }
    }
    return false;
}

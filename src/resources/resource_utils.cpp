/*
 * Derives per-resource keys, stored names and ciphertext, and decodes image bytes.
 * encryptionKeyForResource is the hub: mangling, encrypting and decrypting each fetch the name's
 * key first. Because that method is virtual, the animation encryptor substitutes its own base key
 * for all three. A one-entry cache under cacheMutex avoids recomputing the key when the same name
 * is asked for again. The image helpers turn bytes into a cv::Mat and raise the damaged-resource
 * failure when decoding fails.
 */
#include "resources/resource_utils.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <limits>

#include "core/check.h"
#include "resources/encoding.h"
#include "resources/encryption.h"
#include "resources/keys.h"
#include "utils/output_file.h"
#include "utils/string_utils.h"

namespace vantor {

namespace {

// Number of base-key bytes copied into each derived key; the last of them is replaced by the name
// sum.
const int resourceKeyLength = 32;

// "_0_<first piece>_1_<second piece>..." of the name's pieces between "/" and "\".
std::string sanitizeResourceName(const std::string& name) {
    // Example: "dir\file.txt" gives "_0_dir_1_file.txt"; the index makes the same pieces in
    // another order sanitise differently.
    const std::vector<std::string> pieces = splitString(name, "/\\");
    std::string sanitized;
    for (size_t i = 0; i < pieces.size(); ++i) {
        sanitized += "_" + std::to_string(i) + "_" + pieces[i];
    }
    return sanitized;
}

}  // namespace

ResourceEncryptor::~ResourceEncryptor() = default;

std::string ResourceEncryptor::mangleResourceName(const std::string& name) {
    return mangleWithExtension(name, true, ".bytes");
}

std::string ResourceEncryptor::mangleResourceName(const std::string& name, bool shortForm) {
    return mangleWithExtension(name, shortForm, ".bytes");
}

std::vector<unsigned char> ResourceEncryptor::encryptionKeyForResource(const std::string& name) {
    return encryptionKeyForResource(name, keys::defaultResourceKey, resourceKeyLength);
}

std::vector<unsigned char> ResourceEncryptor::encryptionKeyForResource(const std::string& name,
                                                                       const unsigned char* baseKey, int length) {
    // A non-positive length would leave cachedKey empty, and back() below would then have no
    // element.
    CHECK_GT(length, 0);
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Only the last name is remembered, so alternating between two names recomputes each time; a
    // hit returns a copy.
    if (hasCachedName && cachedName == name) {
        return cachedKey;
    }
    // The sum wraps modulo 256: the sanitised name "_0_a" has bytes 95 + 48 + 95 + 97 = 335,
    // giving 79.
    unsigned char sum = 0;
    for (const char c : sanitizeResourceName(name)) {
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    }
    cachedKey.assign(baseKey, baseKey + length);
    // Only the final byte depends on the name; the first length - 1 bytes are the base key's own.
    cachedKey.back() = sum;
    cachedName = name;
    hasCachedName = true;
    return cachedKey;
}

std::string ResourceEncryptor::mangleWithExtension(const std::string& name, bool shortForm,
                                                   const std::string& extension) {
    // Virtual, so that each encryptor mangles with its own base key.
    const std::vector<unsigned char> key = encryptionKeyForResource(name);
    const std::string sanitized = sanitizeResourceName(name);
    std::vector<unsigned char> cipher;
    // With a key derived from the name and a fixed IV, the same name always yields the same
    // ciphertext, so mangling is repeatable.
    encryptSymmetric(sanitized.data(), detail::cipherLength(sanitized.size()), cipher, key.data(),
                     keys::defaultResourceIv);
    if (shortForm) {
        // The whole ciphertext is folded first; the 64-bit hash is then written low byte first, so
        // the short name has the same length for any resource name.
        uint64_t hash = 7193;
        for (const unsigned char b : cipher) hash = hash * 33 + b;
        cipher.resize(8);
        for (size_t i = 0; i < 8; ++i) cipher[i] = static_cast<unsigned char>(hash >> (8 * i));
    }
    return "res_" + base64Encode(cipher.data(), cipher.size(), true) + extension;
}

std::string ResourceEncryptor::encryptResource(const std::string& name, const std::string& data) {
    const std::vector<unsigned char> key = encryptionKeyForResource(name);
    std::vector<unsigned char> cipher;
    // Same key and IV as for mangling, but applied to the content; compression is left to the
    // policy.
    encryptSymmetric(data.data(), detail::cipherLength(data.size()), cipher, key.data(), keys::defaultResourceIv);
    return std::string(cipher.begin(), cipher.end());
}

std::string ResourceEncryptor::decryptResource(const std::string& name, const std::string& data) {
    const std::vector<unsigned char> key = encryptionKeyForResource(name);
    std::string plain;
    // A ciphertext the cipher rejects throws from here, which ResourcePolicyEncrypted turns into
    // the damaged-resource failure.
    decryptSymmetric(data.data(), detail::cipherLength(data.size()), plain, key.data(), keys::defaultResourceIv);
    return plain;
}

void ResourceEncryptor::encryptResource(const std::string& name, const std::string& outputPath,
                                        const std::vector<unsigned char>& data) {
    const std::vector<unsigned char> key = encryptionKeyForResource(name);
    std::vector<unsigned char> cipher;
    encryptSymmetric(data.data(), detail::cipherLength(data.size()), cipher, key.data(), keys::defaultResourceIv);
    writeFileAtomically(outputPath, cipher.data(), cipher.size());
}

void ResourceEncryptor::encryptResource(const std::string& name, const std::string& outputPath,
                                        const std::vector<char>& data) {
    // The char and string overloads copy into unsigned bytes and reuse this path, so equal bytes
    // give equal files.
    encryptResource(name, outputPath, std::vector<unsigned char>(data.begin(), data.end()));
}

void ResourceEncryptor::encryptResource(const std::string& name, const std::string& outputPath,
                                        const std::string& data) {
    encryptResource(name, outputPath, std::vector<unsigned char>(data.begin(), data.end()));
}

std::string AnimationResourceEncryptor::mangleResourceName(const std::string& name) {
    // The long form keeps the whole ciphertext, so the stored name grows with the resource name.
    return mangleWithExtension(name, false, ".bin");
}

std::vector<unsigned char> AnimationResourceEncryptor::encryptionKeyForResource(const std::string& name) {
    // Same derivation and the same one-entry cache as the base class; only the base key differs.
    return ResourceEncryptor::encryptionKeyForResource(name, keys::animationResourceKey, resourceKeyLength);
}

cv::Mat resourceToImage(Resource& resource, int /*mode*/) {
    return decodeImageResource(resource.extractData(), resource.name);
}

cv::Mat decodeImageResource(const std::string& bytes, const std::string& name) {
    cv::Mat image = bytesToImage(bytes);
    // An empty matrix, from empty or undecodable bytes, becomes the damaged-resource failure, so
    // callers never receive an empty image.
    if (image.empty()) throwDamagedResource(name, "its content does not decode as an image");
    return image;
}

cv::Mat bytesToImage(const std::string& bytes) {
    // Empty input returns an empty matrix without calling imdecode.
    if (bytes.empty()) return cv::Mat();
    // cv::Mat dimensions are int, so the byte count must fit before the cast below.
    CHECK_LE(bytes.size(), static_cast<size_t>(std::numeric_limits<int>::max())) << "Image resource too large";
    // The header wraps the string's bytes without copying them; imdecode only reads through it.
    const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
}

}  // namespace vantor

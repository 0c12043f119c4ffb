// Per-resource keys, stored-name mangling and resource content encryption, and
// decoding a resource into an image.
#pragma once

#include <opencv2/core.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "resources/resource.h"

namespace vantor {

// Derives a key per resource from the resource's name and a base key, and turns
// names into obfuscated stored names. A resource's key is the base key (build
// setting VANTOR_DEFAULT_RESOURCE_KEY) with its last byte replaced by the byte sum,
// modulo 256, of the sanitised name: the name split at "/" and "\" with empty pieces
// dropped, each piece written as "_<index>_<piece>" ("/a//b/" gives "_0_a_1_b").
// Names with the same sanitised form share their key and stored name.
//
// One name and its key are cached under a mutex, so one encryptor serves several
// threads at once; everything else runs outside the lock.
class ResourceEncryptor {
public:
    ResourceEncryptor() = default;
    virtual ~ResourceEncryptor();
    ResourceEncryptor(const ResourceEncryptor&) = delete;
    ResourceEncryptor& operator=(const ResourceEncryptor&) = delete;

    // The short stored name: "res_", 12 URL-safe Base64 characters (the last one
    // "=") and ".bytes".
    virtual std::string mangleResourceName(const std::string& name);
    // The key of a resource, derived from VANTOR_DEFAULT_RESOURCE_KEY.
    virtual std::vector<unsigned char> encryptionKeyForResource(const std::string& name);

    // The sanitised name encrypted with the resource's key and the resource IV
    // (build setting VANTOR_DEFAULT_RESOURCE_IV), then written as "res_", its
    // URL-safe Base64 and ".bytes". With `shortForm` the ciphertext is first folded
    // into an 8-byte hash (h = 7193, h = h * 33 + byte, little-endian).
    std::string mangleResourceName(const std::string& name, bool shortForm);
    // `baseKey`'s first `length` bytes with the last one replaced as described above.
    std::vector<unsigned char> encryptionKeyForResource(const std::string& name, const unsigned char* baseKey,
                                                        int length);

    // The data encrypted (or decrypted) with the resource's key and the resource IV.
    // A bad ciphertext throws the cipher library's exception.
    std::string encryptResource(const std::string& name, const std::string& data);
    std::string decryptResource(const std::string& name, const std::string& data);

    // Encrypts the data (no compression) and writes the ciphertext to `outputPath`,
    // replacing any old file; a failed open or write is a failed check.
    void encryptResource(const std::string& name, const std::string& outputPath,
                         const std::vector<unsigned char>& data);
    void encryptResource(const std::string& name, const std::string& outputPath, const std::vector<char>& data);
    void encryptResource(const std::string& name, const std::string& outputPath, const std::string& data);

protected:
    // mangleResourceName(name, shortForm) with the given file extension.
    std::string mangleWithExtension(const std::string& name, bool shortForm, const std::string& extension);

private:
    std::mutex cacheMutex;
    bool hasCachedName = false;
    std::string cachedName;
    std::vector<unsigned char> cachedKey;
};

// The encryptor of animation resources: base key VANTOR_ANIMATION_RESOURCE_KEY and
// the long stored name (the whole ciphertext in Base64) ending in ".bin".
class AnimationResourceEncryptor : public ResourceEncryptor {
public:
    using ResourceEncryptor::encryptionKeyForResource;
    using ResourceEncryptor::mangleResourceName;

    std::string mangleResourceName(const std::string& name) override;
    std::vector<unsigned char> encryptionKeyForResource(const std::string& name) override;
};

// The resource's bytes decoded with cv::imdecode in the unchanged mode, whatever
// `mode` says, so the stored channel count and depth are kept. Never empty: a resource
// that is not good (missing) fails its read check, which names it; bytes that do not
// decode throw the damaged-resource failure (throwDamagedResource) with the resource's
// name.
cv::Mat resourceToImage(Resource& resource, int mode);

// Image bytes (a resource's, read earlier) decoded as resourceToImage decodes them.
// Bytes that are no image give an empty matrix.
cv::Mat bytesToImage(const std::string& bytes);
// The bytes of resource `name`, read earlier, decoded as resourceToImage decodes them,
// with the same failure for bytes that do not decode.
cv::Mat decodeImageResource(const std::string& bytes, const std::string& name);

}  // namespace vantor

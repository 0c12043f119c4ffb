/*
 * Implements the encrypted resource policy. On read, convertToPlainResource decrypts a good
 * resource with the encryptor's per-name key, checks the structure of image resources, then
 * inflates compressed ones up to a size limit. On store, convertToDeformResource runs the reverse
 * order: it compresses first, then encrypts. Each step replaces the caller's unique_ptr with a new
 * in-memory resource, and later steps are skipped once the resource is not good. Decryption and
 * inflation failures become the damaged-resource failure, while a failed compression only yields a
 * not-good resource.
 */
#include "resources/resource_policy.h"

#include <exception>
#include <string>
#include <utility>

#include "core/check.h"
#include "core/exception_text.h"
#include "utils/file_system.h"
#include "utils/gzip.h"
#include "utils/image_integrity.h"
#include "utils/string_utils.h"

namespace vantor {

ResourcePolicy::~ResourcePolicy() = default;

ResourcePolicyEncrypted::ResourcePolicyEncrypted(bool compress, ResourceEncryptor* encryptor, size_t maxPlainSize)
    : compress(compress), encryptor(CHECK_NOTNULL(encryptor)), maxPlainSize(maxPlainSize) {}

std::string ResourcePolicyEncrypted::mangleName(const std::string& name) const {
    return encryptor->mangleResourceName(name);
}

bool ResourcePolicyEncrypted::isCompressedResource(const std::string& name) const {
    // Models and images are already compressed.
    if (endsWith(name, "_model.pb") || isImageResource(name)) return false;
    // For every other name the constructor's flag decides; with compress false nothing is inflated
    // or deflated.
    return compress;
}

// Every name counts as encrypted, so the good() test in the conversions is the only thing that
// skips decryption.
bool ResourcePolicyEncrypted::isEncryptedResource(const std::string&) const { return true; }

bool ResourcePolicyEncrypted::isImageResource(const std::string& name) const {
    return endsWith(name, ".png") || endsWith(name, ".jpg");
}

void ResourcePolicyEncrypted::convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource) {
    // A not-good (missing) resource passes through untouched, so callers can tell it apart from a
    // damaged one.
    if (resource->good() && isEncryptedResource(name)) {
        const std::string stored = resource->extractData();
        std::string plain;
        try {
            plain = encryptor->decryptResource(name, stored);
        } catch (const std::exception& e) {
            // The cipher's own exception type does not reach callers; it becomes the
            // damaged-resource failure carrying the library's text.
            throwDamagedResource(name, exceptionText(e));
        }
        // note: images are stored as they are, so a changed byte decrypts without
        // complaint; the image's own structure tells.
        if (isImageResource(name)) {
            const std::string damage = findImageDamage(plain);
            if (!damage.empty()) throwDamagedResource(name, damage);
        }
        // The plain bytes are wrapped as a good resource so the inflation step below reads them.
        resource = std::make_unique<ResourceInMemory>(std::move(plain), true);
    }
    // Inflation follows decryption because storing compresses before encrypting; image names never
    // reach it, since isCompressedResource returns false for them.
    if (resource->good() && isCompressedResource(name)) {
        resource = uncompressResource(*resource);
        if (!resource->good()) {
            // The limit is printed in MiB only when it is a whole number of them: the default 512
            // << 20 reads "512 MiB", while 1000000 reads "1000000 bytes".
            const bool wholeMebibytes = maxPlainSize % (size_t(1) << 20) == 0;
            throwDamagedResource(name, "its content does not inflate, or inflates beyond " +
                                           (wholeMebibytes ? std::to_string(maxPlainSize >> 20) + " MiB"
                                                           : std::to_string(maxPlainSize) + " bytes"));
        }
    }
}

void ResourcePolicyEncrypted::convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource) {
    // Order is the reverse of convertToPlainResource: compress, then encrypt, so reading can
    // decrypt, then inflate.
    if (resource->good() && isCompressedResource(name)) {
        resource = compressResource(*resource);
    }
    if (resource->good() && isEncryptedResource(name)) {
        const std::string cipher = encryptor->encryptResource(name, resource->extractData());
        resource = std::make_unique<ResourceInMemory>(cipher, true);
    }
}

std::unique_ptr<Resource> ResourcePolicyEncrypted::uncompressResource(Resource& resource) {
    std::string plain;
    const bool ok = gzipInflate(resource.extractData(), plain, maxPlainSize);
    if (!ok) LOG(INFO) << "Could not unzip the resource";
    // The good flag follows gzipInflate's result, which maxPlainSize caps; whatever `plain` holds
    // is wrapped either way.
    return std::make_unique<ResourceInMemory>(std::move(plain), ok);
}

std::unique_ptr<Resource> ResourcePolicyEncrypted::compressResource(Resource& resource) {
    std::string packed;
    const bool ok = gzipDeflate(resource.extractData(), packed);
    if (!ok) LOG(INFO) << "Could not zip resource: " << resource.name;
    return std::make_unique<ResourceInMemory>(std::move(packed), ok);
}

std::string UnityResourcePolicyEncrypted::mangleName(const std::string& name) const {
    const std::string mangled = encryptor->mangleResourceName(name);
    // Only these prefixes keep their directory; the mangled part is still computed from the whole
    // name, not from its last component alone.
    if (startsWith(name, "/haircuts") || startsWith(name, "/blendshapes")) {
        return pathJoin(getDirectory(name), mangled);
    }
    return mangled;
}

}  // namespace vantor

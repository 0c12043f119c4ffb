#include "resources/resource_policy.h"

#include <exception>
#include <string>
#include <utility>

#include "core/check.h"
#include "utils/file_system.h"
#include "utils/gzip.h"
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
    if (endsWith(name, "_model.pb") || endsWith(name, ".png") || endsWith(name, ".jpg")) return false;
    return compress;
}

bool ResourcePolicyEncrypted::isEncryptedResource(const std::string&) const { return true; }

namespace {

// note: the name is the plain one the program asked for; the stored name means nothing
// to a user, and the key is never shown.
[[noreturn]] void throwDamaged(const std::string& name, const std::string& why) {
    throw Failure("resource '" + name + "' is damaged or was packed with other keys (" + why + ")");
}

}  // namespace

void ResourcePolicyEncrypted::convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource) {
    if (resource->good() && isEncryptedResource(name)) {
        const std::string stored = resource->extractData();
        std::string plain;
        try {
            plain = encryptor->decryptResource(name, stored);
        } catch (const std::exception& e) {
            throwDamaged(name, e.what());
        }
        resource = std::make_unique<ResourceInMemory>(std::move(plain), true);
    }
    if (resource->good() && isCompressedResource(name)) {
        resource = uncompressResource(*resource);
        if (!resource->good()) {
            const bool wholeMebibytes = maxPlainSize % (size_t(1) << 20) == 0;
            throwDamaged(name, "its content does not inflate, or inflates beyond " +
                                   (wholeMebibytes ? std::to_string(maxPlainSize >> 20) + " MiB"
                                                   : std::to_string(maxPlainSize) + " bytes"));
        }
    }
}

void ResourcePolicyEncrypted::convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource) {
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
    if (startsWith(name, "/haircuts") || startsWith(name, "/blendshapes")) {
        return pathJoin(getDirectory(name), mangled);
    }
    return mangled;
}

}  // namespace vantor

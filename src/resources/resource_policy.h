// Resource policies: how a manager turns a resource name into its stored name and
// stored bytes into plain content, and back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "resources/resource.h"
#include "resources/resource_utils.h"

namespace vantor {

class ResourcePolicy {
public:
    virtual ~ResourcePolicy();
    // The stored name of a resource.
    virtual std::string mangleName(const std::string& name) const = 0;
    // Called after reading: may replace the resource by one holding the plain content.
    virtual void convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource) = 0;
    // Called before storing: may replace the resource by one holding the stored form.
    virtual void convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource) = 0;
};

// Names and contents are stored unchanged.
class ResourcePolicyPlain : public ResourcePolicy {
public:
    std::string mangleName(const std::string& name) const override { return name; }
    void convertToPlainResource(const std::string&, std::unique_ptr<Resource>&) override {}
    void convertToDeformResource(const std::string&, std::unique_ptr<Resource>&) override {}
};

// Every resource is stored under its encryptor's mangled name, its content
// encrypted with its own key and, unless the name ends in "_model.pb", ".png" or
// ".jpg" or the compress flag is clear, gzip-compressed before encryption. The
// conversions leave a resource that is not good (a missing file) as it is, so that
// callers can tell a missing resource from a damaged one: stored content that does not
// decrypt or does not inflate, or an image resource (a name ending in ".png" or ".jpg")
// whose decrypted bytes are no whole PNG or JPEG (findImageDamage), makes
// convertToPlainResource throw vantor::Failure "resource '<name>' is damaged or was
// packed with other keys (<why>)", <why> being the cipher library's text, the failed
// inflation or the image's fault. A failed compression gives a not-good resource and an
// INFO line.
//
// A compressed resource may inflate to at most `maxPlainSize` bytes; a larger one is
// refused like a corrupt one, before more than that is allocated.
class ResourcePolicyEncrypted : public ResourcePolicy {
public:
    // The largest plain content of a compressed resource unless the caller says otherwise.
    static constexpr size_t kDefaultMaxPlainSize = size_t(512) << 20;

    // Takes ownership of `encryptor`.
    ResourcePolicyEncrypted(bool compress, ResourceEncryptor* encryptor, size_t maxPlainSize = kDefaultMaxPlainSize);

    std::string mangleName(const std::string& name) const override;
    void convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource) override;
    void convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource) override;

    bool isCompressedResource(const std::string& name) const;
    bool isEncryptedResource(const std::string& name) const;
    // Names ending in ".png" or ".jpg": stored uncompressed and checked when read.
    bool isImageResource(const std::string& name) const;

    // The resource's bytes gzip-inflated (deflated) into an in-memory resource whose
    // good flag tells whether that worked.
    std::unique_ptr<Resource> uncompressResource(Resource& resource);
    std::unique_ptr<Resource> compressResource(Resource& resource);

protected:
    bool compress;
    std::unique_ptr<ResourceEncryptor> encryptor;
    size_t maxPlainSize;
};

// ResourcePolicyEncrypted whose names starting with "/haircuts" or "/blendshapes"
// keep their directory part: "/haircuts/short/model.ply" is stored as
// "/haircuts/short/" and the mangled name of the whole name.
class UnityResourcePolicyEncrypted : public ResourcePolicyEncrypted {
public:
    using ResourcePolicyEncrypted::ResourcePolicyEncrypted;
    std::string mangleName(const std::string& name) const override;
};

}  // namespace vantor

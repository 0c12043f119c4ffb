// The process-wide resource manager: every network, template, mask and data file
// is read by name through ResourceManager::getInstance()->getResource(name).
//
// A manager maps a name to its storage through its ResourcePolicy (plain or
// encrypted). Two managers exist: ResourceManagerFilesystem reads files under a root
// folder; ResourceManagerExternal asks a host through a callback. Without an
// installed manager, getInstance() falls back to a filesystem manager over the
// working directory with the plain policy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resources/resource.h"
#include "resources/resource_policy.h"

namespace vantor {

class ResourceManager {
public:
    // Takes ownership of `policy`; a null policy becomes a ResourcePolicyPlain.
    explicit ResourceManager(ResourcePolicy* policy);
    virtual ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // The resource of that name, converted to plain content by the policy. A missing
    // resource is still returned, not good; see the managers for details.
    virtual std::unique_ptr<Resource> getResource(const std::string& name) = 0;
    // An in-memory resource over a copy of `data`, converted by the policy as if it
    // had been read under `name`.
    std::unique_ptr<Resource> getResource(const std::string& name, const std::vector<char>& data);
    std::unique_ptr<Resource> getResource(const std::string& name, const std::string& data);

    // Stores the content of `sourceFile` under `name` in the policy's stored form.
    virtual void putResource(const std::string& name, const std::string& sourceFile) = 0;
    // Where the resource of that name is stored.
    virtual std::string getResourcePath(const std::string& name) const = 0;
    virtual std::string getRootPath() const = 0;
    virtual void setRootPath(const std::string& path) = 0;

    // The installed manager, or the fallback (installed on first need and logged once
    // until the next cleanResourceManager()). The manager must outlive its use.
    static ResourceManager* getInstance();
    // Installs `manager` without taking ownership; null uninstalls.
    static void initializeResourceManager(ResourceManager* manager);
    // Uninstalls the manager; the next getInstance() falls back again.
    static void cleanResourceManager();
    static ResourceManager*& instance();
    static std::mutex& singletonMutex();

protected:
    std::unique_ptr<ResourcePolicy> policy;
};

// The installed manager's resource `name`, for an optional item that is left out with
// one ERROR line of its own: a missing resource throws vantor::Failure "resource
// '<name>' is missing" (and logs nothing), as a damaged one throws the manager's
// damaged-resource failure; so both reach the item's guard alike.
std::unique_ptr<Resource> getPresentResource(const std::string& name);

// Resources are files under a root folder: the stored name joined to the root with
// "/" (no normalisation; an empty root uses the stored name as it is). A missing
// file gives a not-good resource whose first read fails "Could not open file for
// reading, file: " with the path. A stored path that would leave the root (a ".."
// component, or an absolute path when the root is empty) is refused with a failed
// check. No lock: several threads may call getResource at once.
class ResourceManagerFilesystem : public ResourceManager {
public:
    ResourceManagerFilesystem(const std::string& rootPath, ResourcePolicy* policy);
    using ResourceManager::getResource;

    // The resource's `name` field is set to the requested name.
    std::unique_ptr<Resource> getResource(const std::string& name) override;
    // Creates missing folders of the target. A source that cannot be read or
    // converted logs "Unable create resource: " and writes nothing; a target that
    // cannot be written is a failed check naming it.
    void putResource(const std::string& name, const std::string& sourceFile) override;
    std::string getResourcePath(const std::string& name) const override;
    std::string getRootPath() const override { return rootPath; }
    void setRootPath(const std::string& path) override { rootPath = path; }

private:
    std::string fullPath(const std::string& storedName) const;
    // fullPath of the stored name, refused when it leaves the root.
    std::string storedPath(const std::string& name) const;

    std::string rootPath;
};

// Called with a stored name; the host answers, before returning, by calling
// putResource(data, length, ok) on the manager.
using ResourceRequestCallback = std::function<void(const char* storedName)>;

// Resources delivered by a host (an embedding interface). Requests run one at a time.
class ResourceManagerExternal : public ResourceManager {
public:
    ResourceManagerExternal(ResourceRequestCallback requestCallback, ResourcePolicy* policy);
    using ResourceManager::getResource;

    // Asks the host and wraps what it delivered; a failed or missing delivery gives a
    // not-good resource.
    std::unique_ptr<Resource> getResource(const std::string& name) override;
    // The host's delivery: `ok` is the status, the bytes replace the storage.
    void putResource(const void* data, size_t length, bool ok);

    // Not supported by a host: do nothing.
    void putResource(const std::string& name, const std::string& sourceFile) override;
    void setRootPath(const std::string& path) override;
    // The name unchanged.
    std::string getResourcePath(const std::string& name) const override { return name; }
    // The policy's stored name of the empty name.
    std::string getRootPath() const override;

private:
    ResourceRequestCallback requestCallback;
    std::mutex requestMutex;
    std::string storage;
    bool deliveryOk = false;
};

}  // namespace vantor

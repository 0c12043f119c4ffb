/*
 * Resolves resource names to resources through a ResourcePolicy that mangles names and converts
 * content. ResourceManagerFilesystem maps names to files under a root folder.
 * ResourceManagerExternal asks a callback for the content and expects it back through putResource.
 * A process-wide pointer, guarded by a mutex, selects the active manager, and a filesystem manager
 * is the fallback when none is installed.
 */
#include "resources/resource_manager.h"

#include <utility>

#include "core/check.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/string_utils.h"

namespace vantor {

namespace {

// Whether a stored name, joined to the root, names something inside the root.
bool staysInsideRoot(const std::string& rootPath, const std::string& storedName) {
    // Only an empty root makes a leading "/" an absolute path; with a root, the name is passed to
    // pathJoin.
    if (rootPath.empty() && !storedName.empty() && storedName[0] == '/') return false;
    for (const std::string& piece : splitString(storedName, "/\\")) {
        // Example: "a/../b" yields the piece "..", so it is rejected; "a/b..c" is accepted.
        if (piece == "..") return false;
    }
    return true;
}

}  // namespace

ResourceManager::ResourceManager(ResourcePolicy* policy) {
    LOG(INFO) << "vantor::ResourceManager::ResourceManager(vantor::ResourcePolicy*)";
    // The manager takes ownership of the policy, and a null policy becomes a ResourcePolicyPlain.
    this->policy.reset(policy != nullptr ? policy : new ResourcePolicyPlain);
}

ResourceManager::~ResourceManager() { LOG(INFO) << "virtual vantor::ResourceManager::~ResourceManager()"; }

std::unique_ptr<Resource> ResourceManager::getResource(const std::string& name, const std::vector<char>& data) {
    return getResource(name, std::string(data.begin(), data.end()));
}

std::unique_ptr<Resource> ResourceManager::getResource(const std::string& name, const std::string& data) {
    // The policy receives the unique_ptr by reference and may replace the resource with a
    // converted one.
    std::unique_ptr<Resource> resource = std::make_unique<ResourceInMemory>(data, true);
    policy->convertToPlainResource(name, resource);
    return resource;
}

ResourceManager*& ResourceManager::instance() {
    // Not owned: whoever installs a manager keeps it alive while it is installed.
    static ResourceManager* installed = nullptr;
    return installed;
}

std::mutex& ResourceManager::singletonMutex() {
    static std::mutex mutex;
    return mutex;
}

ResourceManager* ResourceManager::getInstance() {
    std::lock_guard<std::mutex> lock(singletonMutex());
    if (instance() == nullptr) {
        LOG(INFO) << "static vantor::ResourceManager* vantor::ResourceManager::getInstance() Resource manager not "
                     "initialized! Using default implementation";
        // The empty root makes fullPath return stored names unchanged, so they resolve against the
        // working directory.
        static ResourceManagerFilesystem defaultImplementation("", new ResourcePolicyPlain);
        instance() = &defaultImplementation;
    }
    return instance();
}

void ResourceManager::initializeResourceManager(ResourceManager* manager) {
    std::lock_guard<std::mutex> lock(singletonMutex());
    // Installing null makes the next getInstance fall back to the default manager.
    instance() = manager;
}

void ResourceManager::cleanResourceManager() { initializeResourceManager(nullptr); }

std::unique_ptr<Resource> getPresentResource(const std::string& name) {
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    // A resource that is not good becomes a Failure that names the requested resource.
    if (!resource->good()) throw Failure("resource '" + name + "' is missing");
    return resource;
}

ResourceManagerFilesystem::ResourceManagerFilesystem(const std::string& rootPath, ResourcePolicy* policy)
    : ResourceManager(policy), rootPath(rootPath) {}

std::string ResourceManagerFilesystem::fullPath(const std::string& storedName) const {
    return rootPath.empty() ? storedName : pathJoin(rootPath, storedName);
}

std::string ResourceManagerFilesystem::storedPath(const std::string& name) const {
    const std::string storedName = policy->mangleName(name);
    // The check runs on the mangled name, the one that actually becomes a path.
    CHECK(staysInsideRoot(rootPath, storedName))
        << "Resource name must stay inside the resources folder (no absolute path, no \"..\"): " << name;
    return fullPath(storedName);
}

std::unique_ptr<Resource> ResourceManagerFilesystem::getResource(const std::string& name) {
    std::unique_ptr<Resource> resource = std::make_unique<ResourceFilesystem>(storedPath(name));
    policy->convertToPlainResource(name, resource);
    // Set after conversion, so the name lands on whatever resource the policy left in place.
    resource->name = name;
    return resource;
}

void ResourceManagerFilesystem::putResource(const std::string& name, const std::string& sourceFile) {
    const std::string target = storedPath(name);
    std::unique_ptr<Resource> resource = std::make_unique<ResourceFilesystem>(sourceFile);
    // The source file is converted to its stored form before being written under the mangled name.
    policy->convertToDeformResource(name, resource);
    if (!resource->good()) {
        LOG(ERROR) << "Unable create resource: " << name << ", from file: " << sourceFile;
        return;
    }
    const std::string bytes = resource->extractData();
    // note: a target without a separator lives in the working directory; taking its
    // whole name as its folder would create a folder where the file belongs.
    if (target.find_first_of("/\\") != std::string::npos) {
        const std::string directory = getDirectory(target);
        if (!directory.empty() && !doesDirectoryExist(directory)) makeDirectoryWithParents(directory);
    }
    // The bytes are written in full here; an unconvertible source returned earlier at the check
    // above, without writing.
    writeFileAtomically(target, bytes.data(), bytes.size());
}

std::string ResourceManagerFilesystem::getResourcePath(const std::string& name) const { return storedPath(name); }

ResourceManagerExternal::ResourceManagerExternal(ResourceRequestCallback requestCallback, ResourcePolicy* policy)
    : ResourceManager(policy), requestCallback(std::move(requestCallback)) {}

std::unique_ptr<Resource> ResourceManagerExternal::getResource(const std::string& name) {
    // storage and deliveryOk are shared by every request, so concurrent requests are serialised.
    std::lock_guard<std::mutex> lock(requestMutex);
    // note: the status of an earlier delivery must not make an unanswered request good.
    deliveryOk = false;
    const std::string storedName = policy->mangleName(name);
    LOG(INFO) << "Requesting resource " << storedName << "...";
    // putResource takes no lock, so the callback can deliver the content from inside this call.
    if (requestCallback) requestCallback(storedName.c_str());
    if (storage.empty()) {
        LOG(WARNING) << "Resource " << storedName << " is empty!";
    }
    std::unique_ptr<Resource> resource = std::make_unique<ResourceInMemory>(std::move(storage), deliveryOk);
    storage.clear();
    policy->convertToPlainResource(name, resource);
    return resource;
}

void ResourceManagerExternal::putResource(const void* data, size_t length, bool ok) {
    // A bad status drops any stored bytes first. Even so, a nonzero length stores the new bytes
    // while deliveryOk stays false.
    deliveryOk = ok;
    if (!ok) {
        LOG(WARNING) << "putResource" << " status bad, could not load resource";
        storage.clear();
    }
    if (!storage.empty()) {
        LOG(WARNING) << "Temporary storage is not empty! Overriding existing resource...";
    }
    if (length == 0) {
        storage.clear();
    } else {
        storage.assign(static_cast<const char*>(data), length);
    }
}

void ResourceManagerExternal::putResource(const std::string&, const std::string&) {}

void ResourceManagerExternal::setRootPath(const std::string&) {}

// The root path reported is the policy's mangling of the empty name.
std::string ResourceManagerExternal::getRootPath() const { return policy->mangleName(""); }

}  // namespace vantor

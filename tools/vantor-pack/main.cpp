// vantor-pack <plainResourcesFolder> <encryptedResourcesFolder>
//
// Packs every regular file of a plain resources tree into the flat encrypted folder
// that the program reads: each file, named by its path relative to the tree with "/"
// separators (templates/head.ply), is stored under its obfuscated name with its
// content compressed and encrypted exactly as the program's resource manager
// expects, through the same policy code. Existing files of the output folder are
// replaced; others are kept. Exit code 0 on success, 1 on any failure.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"

namespace fs = std::filesystem;

namespace {

// Relative names of the regular files under `root`, sorted.
std::vector<std::string> collectResourceNames(const fs::path& root) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().lexically_relative(root).generic_string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

int pack(const fs::path& plainRoot, const fs::path& outputFolder) {
    if (!fs::is_directory(plainRoot)) {
        std::cerr << "vantor-pack: not a folder: " << plainRoot.string() << "\n";
        return 1;
    }
    fs::create_directories(outputFolder);

    const std::vector<std::string> names = collectResourceNames(plainRoot);
    vantor::ResourceManagerFilesystem manager(outputFolder.string(),
                                              new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    // Stored names are 64-bit hashes: two resources must never share one file.
    std::map<std::string, std::string> storedToName;
    for (const std::string& name : names) {
        const std::string target = manager.getResourcePath(name);
        const auto inserted = storedToName.emplace(target, name);
        if (!inserted.second) {
            std::cerr << "vantor-pack: " << name << " and " << inserted.first->second
                      << " would be stored in the same file\n";
            return 1;
        }
        fs::remove(target);
        manager.putResource(name, (plainRoot / name).string());
        if (!fs::is_regular_file(target)) {
            std::cerr << "vantor-pack: could not pack " << name << "\n";
            return 1;
        }
    }
    std::cout << "Packed " << names.size() << " resources into " << outputFolder.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vantor-pack <plainResourcesFolder> <encryptedResourcesFolder>\n";
        return 1;
    }
    try {
        ensureVantorInitialized(argv[0], "", false);
        return pack(argv[1], argv[2]);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "vantor-pack: " << e.what() << "\n";
    } catch (const std::exception&) {
        // The failed check has already written its reason to standard error.
        std::cerr << "vantor-pack: failed\n";
    }
    return 1;
}

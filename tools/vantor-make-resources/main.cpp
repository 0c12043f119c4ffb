// vantor-make-resources <plainOut> [--profile minimal|full] [--subtypes name,...]
//                       [--variant default|features-present] [--check]
//
// Writes the synthetic resource kit: a plain resources tree (templates, textures,
// masks, levels of detail, lists and configuration files) that vantor-pack packs
// into the folder the program reads. The output depends on nothing but the
// arguments: no clock and no random device, so two runs write identical files.
//
// Beside the tree (in its parent folder) it writes "kit-manifest.txt" (name, size and
// SHA-256 of every file) and "kit-params/<subtype>.json", one parameters file per
// subtype. An existing tree is replaced only when that manifest marks it as a kit.
// With --check every file is read back with the program's readers and checked.
// --variant features-present writes glasses and stubble classifiers that report the
// feature present (for tests of the removal stages); the default reports them absent.
// Exit code 0 on success, 1 on any failure.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "kit_tree.h"
#include "kit_writer.h"
#include "self_check.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: vantor-make-resources <plainOut> [--profile minimal|full] [--subtypes name,...]\n"
    "                             [--variant default|features-present] [--check]\n";
const char* const kManifestName = "kit-manifest.txt";

struct Arguments {
    fs::path plainOut;
    std::string profile = "minimal";
    std::vector<std::string> subtypes;
    std::string variant = "default";
    bool check = false;
};

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

bool parseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            args.check = true;
        } else if (arg == "--profile" && i + 1 < argc) {
            args.profile = argv[++i];
        } else if (arg == "--variant" && i + 1 < argc) {
            args.variant = argv[++i];
            if (args.variant != "default" && args.variant != "features-present") return false;
        } else if (arg == "--subtypes" && i + 1 < argc) {
            args.subtypes = splitList(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && args.plainOut.empty()) {
            args.plainOut = arg;
        } else {
            return false;
        }
    }
    return !args.plainOut.empty();
}

void writeFileReplacing(const fs::path& path, const std::string& content) {
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary);
        out << content;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, path);
}

int run(const Arguments& args) {
    kit::KitContents contents = kit::profileContents(args.profile);
    contents.featuresPresent = args.variant == "features-present";
    if (!args.subtypes.empty()) {
        for (const std::string& subtype : args.subtypes) {
            if (!kit::isSupportedSubtype(subtype)) {
                std::cerr << "vantor-make-resources: unsupported subtype \"" << subtype << "\"\n";
                return 1;
            }
        }
        contents.subtypes = args.subtypes;
    }

    fs::path root = fs::absolute(args.plainOut).lexically_normal();
    if (root.filename().empty()) root = root.parent_path();
    const fs::path parent = root.parent_path();
    const fs::path manifest = parent / kManifestName;
    if (fs::exists(root) && !(fs::is_directory(root) && fs::is_empty(root)) && !fs::exists(manifest)) {
        std::cerr << "vantor-make-resources: " << root.string()
                  << " exists and is not a kit written by this tool (no " << kManifestName << " beside it)\n";
        return 1;
    }

    // The tree is built beside its place and moved there whole, so a failed run never
    // leaves a half-written kit under the requested name.
    const fs::path partial = root.string() + ".partial";
    fs::remove_all(partial);
    kit::writeKit(partial, contents);
    fs::remove_all(root);
    fs::rename(partial, root);
    kit::writeSubtypeParameters(parent / "kit-params", contents);
    const std::string listing = kit::manifestOf(root);
    writeFileReplacing(manifest, listing);

    size_t files = 0, bytes = 0;
    std::istringstream lines(listing);
    for (std::string name, size, digest; lines >> name >> size >> digest;) {
        ++files;
        bytes += std::stoull(size);
    }
    std::cout << "Wrote " << files << " files (" << bytes << " bytes) to " << root.string() << "\n";

    if (args.check) {
        double landmarkDistance = 0.0;
        const std::vector<std::string> failures = kit::checkKit(root, contents, &landmarkDistance);
        for (const std::string& failure : failures) std::cerr << "check failed: " << failure << "\n";
        if (!failures.empty()) {
            std::cerr << "vantor-make-resources: " << failures.size() << " checks failed\n";
            return 1;
        }
        std::cout << "Every check passed (landmark table points within " << landmarkDistance * 1000
                  << " mm of their features)\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        std::cerr << kUsage;
        return 1;
    }
    try {
        ensureVantorInitialized(argv[0], "", false);
        return run(args);
    } catch (const std::exception& e) {
        std::cerr << "vantor-make-resources: " << e.what() << "\n";
    }
    return 1;
}

// The plain resources tree of a kit: which subtypes it serves and what each needs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kit {

// Subtype names as the program resolves them (each is also its template folder).
struct KitContents {
    std::vector<std::string> subtypes;
    bool full = false;  // every optional shared resource too
    // Test variant: the glasses and stubble classifiers report the feature present, so
    // the removal networks and the removal check run.
    bool featuresPresent = false;
};

// The 68-point canonical layout scaled to `side`, one "x y" row per point, after a
// "side side" row when `withSizeRow`.
std::string layoutText(double side, bool withSizeRow);

// The subtypes of a profile: "minimal" (bust/static, bust/mobile, head/mobile) or "full"
// (all fifteen, with every optional resource). An unknown profile throws.
KitContents profileContents(const std::string& profile);

// Whether the kit has template folders (and with them the shared template-space
// resources): every kit but one of bust/static alone.
bool needsTemplates(const KitContents& contents);

// Whether the generator can write the templates of `subtype`.
bool isSupportedSubtype(const std::string& subtype);

// Writes the whole plain tree for `contents` under `root` (which must not exist).
void writeKit(const std::filesystem::path& root, const KitContents& contents);

// Writes one parameters file per subtype, "<folder>/<subtype>.json", selecting it.
void writeSubtypeParameters(const std::filesystem::path& folder, const KitContents& contents);

}  // namespace kit

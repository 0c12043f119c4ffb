/*
 * Wraps the shared test-support process helpers and reads counts from assimp. assimpInfo runs
 * "assimp info" and picks the vertex, face and embedded texture counts out of its text.
 * assimpMorphTargets exports to glTF and counts the morph targets across all primitives. Both
 * report -1 where a value cannot be obtained.
 */
#include "external_reader.h"

#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <opencv2/core/persistence.hpp>

namespace io_test {

bool hasProgram(const std::string& program) { return vantor_test::hasProgram(program); }

std::string runProgram(const std::vector<std::string>& args, int& status) {
    return vantor_test::runProgram(args, status);
}

namespace {

// Returns the integer after the first line that starts with the label, so "Vertices: 120" gives
// 120 because strtol skips the space. It returns -1 if no line has the label.
long numberAfter(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, label.size(), label) == 0) {
            return std::strtol(line.c_str() + label.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

// Each count is -1 when its label is missing from the output, for example when assimp failed.
ImportCounts assimpInfo(const std::string& file, bool raw) {
    ImportCounts counts;
    std::vector<std::string> args{"assimp", "info", file};
    if (raw) args.push_back("-r");
    counts.output = runProgram(args, counts.status);
    counts.vertices = numberAfter(counts.output, "Vertices:");
    counts.faces = numberAfter(counts.output, "Faces:");
    counts.embeddedTextures = numberAfter(counts.output, "Textures (embed.):");
    return counts;
}

// Returns -1 if the export fails, a data string is never closed, or the JSON cannot be parsed.
long assimpMorphTargets(const std::string& file, const std::string& scratchFolder) {
    const std::string exported = scratchFolder + "/morphs.gltf";
    int status = -1;
    runProgram({"assimp", "export", file, exported, "-fgltf2"}, status);
    if (status != 0) return -1;
    std::ifstream in(exported, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The embedded images are data URIs far longer than the JSON reader takes; only the
    // structure counts here.
    for (size_t at = text.find("\"data:"); at != std::string::npos; at = text.find("\"data:", at + 2)) {
        const size_t end = text.find('"', at + 1);
        if (end == std::string::npos) return -1;
        // Only what is between the quotes is erased, leaving "", and the next search starts past
        // the closing quote.
        text.erase(at + 1, end - at - 1);
    }
    const cv::FileStorage gltf(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
    if (!gltf.isOpened()) return -1;
    long targets = 0;
    for (const cv::FileNode& mesh : gltf["meshes"]) {
        // Adds up the targets of every primitive of every mesh.
        for (const cv::FileNode& primitive : mesh["primitives"]) targets += static_cast<long>(primitive["targets"].size());
    }
    return targets;
}

}  // namespace io_test

// Runs an independent model reader (the assimp command-line tool) on files our
// writers produce, through an argument list.
#pragma once

#include <string>
#include <vector>

namespace io_test {

// Whether `program` is found on PATH.
bool hasProgram(const std::string& program);

// Runs `args` (args[0] looked up on PATH) without a shell; returns its standard
// output and standard error, and its exit status in `status`.
std::string runProgram(const std::vector<std::string>& args, int& status);

// Counts an import reports: -1 where the tool did not say.
struct ImportCounts {
    long vertices = -1;
    long faces = -1;
    long embeddedTextures = -1;
    int status = -1;
    std::string output;
};

// `assimp info <file>`: with `raw`, "-r" (no post-processing, so every face corner
// may get its own vertex); without, identical vertices are joined.
ImportCounts assimpInfo(const std::string& file, bool raw = true);

// The morph targets (blend shapes) assimp finds in `file`, summed over the primitives of
// every mesh: the file is exported to glTF 2.0 as "<scratchFolder>/morphs.gltf" (with
// its buffer beside it) and the targets are counted there. -1 when the export fails.
long assimpMorphTargets(const std::string& file, const std::string& scratchFolder);

}  // namespace io_test

// Cutting already written avatar outputs down to one level of detail: model files,
// folders of blendshape files and the skeleton data file keep the vertices the level
// template uses (ascending) and drop the others. Inputs whose vertex count differs
// from the template's are copied unchanged, with an ERROR line.
//
// A binary blendshape file (any file of a blendshape folder not ending in ".ply") is a
// headerless array of float32 x, y, z, one triple per template vertex; ".ply" files
// of such a folder are meshes. The skeleton data file is recognised by its name
// "skeleton.bin" (exact case).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace vantor {

// Reads the level template from `stream` and handles every (input, output) pair in
// input order: a folder goes to compressBlendshapesFolder, a file named "skeleton.bin"
// to compressSkeleton, any other file to compressMesh; anything else logs "Unknown
// inputPath type: " at ERROR level and is skipped.
void applyLOD(std::istream& stream, std::map<std::string, std::string> paths);

// Writes the model's vertices at `keptIndices` with the level's faces and UVs (each
// left out when empty) and the model's own texture name, as stored in the input.
void compressMesh(std::string inputPath, std::string outputPath, int templateVerticesCount,
                  std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>& uvMapping,
                  std::vector<size_t>& keptIndices);

// Cuts every file of `inputFolder` into `outputFolder` (created with its parents when
// the folder has files), then recurses into the sub-folders. Checks
// "doesDirectoryExist(inputFolder)" and "doesDirectoryExist(outputFolder)"; a file that
// cannot be read or written is a failed check naming it.
void compressBlendshapesFolder(const std::vector<size_t>& keptIndices, const size_t& templateVerticesCount,
                               const std::vector<std::vector<size_t>>& faces, const std::string& inputFolder,
                               const std::string& outputFolder);

// Cuts the per-vertex bone weights and indices of a skeleton data file; nodes and bones
// stay. Checks "verticesBonesWeights.size() == verticesBonesIndices.size()".
void compressSkeleton(std::string inputPath, std::string outputPath, int templateVerticesCount,
                      std::vector<size_t>& keptIndices);

}  // namespace vantor

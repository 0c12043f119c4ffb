// Binary blendshape files: one headerless file per blendshape, named after it with
// ".bin", holding the per-vertex offsets from the neutral mesh as little-endian
// float32 x, y, z (12 bytes per vertex; the vertex count comes from the mesh being
// loaded for). A set is a folder of such files; a group of sets is a folder with one
// sub-folder per set.
//
// In memory a blendshape is std::vector<cv::Point3f> of offsets in vertex order, a
// set maps names to offsets and a group maps set names to sets.
#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace vantor {
class Mesh;
}

using BlendshapeSet = std::map<std::string, std::vector<cv::Point3f>>;
using BlendshapeGroups = std::map<std::string, BlendshapeSet>;

// Writes one set into `folder` (created with its parents when missing). Offsets
// shorter than `threshold` (double-precision length; NaN included) are written as
// zeros. An empty set only warns. Each file is whole or absent (utils/output_file.h):
// one that cannot be written is logged with its cause, the other files are still
// written, and the call then fails a check naming the first such file.
void saveBinBlendshapes(const std::string& folder, const BlendshapeSet& offsets, float threshold);
// Writes each set into pathJoin(folder, setName) with the threshold 1e-4.
void saveBinBlendshapes(const std::string& folder, const BlendshapeGroups& sets);
// The same from parallel lists (checked to have equal lengths); a later repeat of a
// name replaces the earlier offsets.
void saveBinBlendshapes(const std::string& folder, const std::vector<std::string>& names,
                        const std::vector<std::vector<cv::Point3f>>& offsets, float threshold);
// One PLY file per blendshape (name + ".ply") holding the mesh's faces and its
// vertices plus the offsets (one per vertex, checked), written with Mesh::write.
void savePLYBlendshapes(const vantor::Mesh& mesh, const std::vector<std::string>& names,
                        const std::vector<std::vector<cv::Point3f>>& offsets, const std::string& folder);

// Reads the named files (name + ".bin" in `folder`) into `offsets`, replacing it.
// Every file must be exactly 12 * vertexCount bytes. Returns true; every failure is
// a failed check.
bool loadBinBlendshapes(const std::string& folder, const size_t& vertexCount, const std::vector<std::string>& names,
                        std::vector<std::vector<cv::Point3f>>& offsets);
// One row per name of `valueCount` float32 values, from files of at least that size.
bool loadBinBlendshapes(const std::string& folder, const size_t& valueCount, const std::vector<std::string>& names,
                        cv::Mat& values);
// Appends every file of the folder tree (the folder's own files first, then each
// sub-folder, all sorted by name) as a blendshape named after the file without its
// extension. A missing folder adds nothing.
void loadBin2BlendshapesInFolder(const std::string& folder, const size_t& vertexCount, std::vector<std::string>& names,
                                 std::vector<std::vector<cv::Point3f>>& offsets);

// A copy of `vertices` plus sum_b coefficients[b] * offsets[b]; `coefficients` holds
// one weight per offset list.
std::vector<cv::Point3f> moveMeshVertices(std::vector<cv::Point3f>& vertices,
                                          std::vector<std::vector<cv::Point3f>>& offsets, float* coefficients);
// Adds the weighted offsets to the mesh's vertices in place (counts checked first).
void moveMeshVertices(vantor::Mesh& mesh, std::vector<std::vector<cv::Point3f>>& offsets,
                      std::vector<float>& coefficients);
// Reads the named files of `folder` for the mesh's vertex count and adds them.
void moveMeshVertices(vantor::Mesh& mesh, const std::string& folder, std::vector<float> coefficients,
                      std::vector<std::string> names);
// Adds every blendshape of every set whose name has a weight, with that weight.
void applyBlendshapes(vantor::Mesh& mesh, const BlendshapeGroups& sets, const std::map<std::string, float>& weights);
// The same for the files of a folder, names and weights taken from `weights`.
void applyBlendshapes(vantor::Mesh& mesh, const std::string& folder, const std::map<std::string, float>& weights);

// Wavefront OBJ files with their MTL material file.
//
// Written: "# Created by Vantor", the units comment, comments, counts, "mtllib
// ./<file>.mtl", "v" and "vn" lines, then per face its "usemtl" switch, one "vt"
// line per corner (u and 1 - v) and the face line ("f v/vt ..." with UVs, "f v ..."
// without); numbers with 10 significant digits. The MTL file is the OBJ path plus
// ".mtl", one "material_<i>" per texture name (and "material_unknown" when a face
// has a negative material number).
//
// Read: "v", "vn", "vt" and "f" lines (corner forms v, v/vt, v/vt/vn and v//vn),
// the units comment and the texture of the first "map_Kd" line of the MTL file.
// Faces must use one corner form throughout and 1-based indices of vertices and
// texture coordinates listed before them; anything else is refused.
#pragma once

#include <opencv2/core.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "core/types.h"

// Writes the MTL file at `path`, replacing it whole (utils/output_file.h); a file that
// cannot be written throws.
void saveMTL(const std::string& path, const std::vector<std::string>& textureNames, bool addUnknownMaterial);

// Appends one material block; `texturePath` (its file name part) becomes "map_Kd"
// unless empty.
void addMaterialToMTL(std::ostream& file, const std::string& materialName, const std::string& texturePath);

namespace tesmo {

// Colours and weights are not supported ("Check failed: !verticesColors ",
// "Not implemented yet!"). Normals need vertices, UVs need faces (cv::Exception);
// `facesTextureIndices` needs one entry per face; `uvMapping` one list per face
// with one point per corner. The MTL file is written when faces are given (never
// encrypted), the texture image to `textureName` as passed.
void saveModelToOBJ(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
                    const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                    const cv::Mat* texture, const std::vector<std::string>* comments, PhysicalUnits units,
                    bool encrypt, const std::vector<cv::Vec4b>* verticesColors = nullptr,
                    const std::vector<float>* verticesWeights = nullptr,
                    const std::vector<std::string>* textureNames = nullptr,
                    const std::vector<int>* facesTextureIndices = nullptr);

// Flat form: x, y, z per vertex; six UV values per face (used only with faces).
void saveFloatModelToOBJ(const std::string& path, const std::vector<float>* vertices,
                         const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                         const std::string& textureName, const cv::Mat* texture,
                         const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt);

// Appends what the file holds to the given outputs (null: not wanted). An
// unopenable file logs "Error: can't load mesh from <path>" (INFO) and changes
// nothing. Malformed lines throw with "Wrong data format!" and a reason; what was
// appended before stays. A face without texture indices appends no UV list.
void loadModelFromOBJ(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* normals,
                      std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uvMapping,
                      cv::Mat* texture, std::string* textureName, PhysicalUnits* units);

}  // namespace tesmo

// VRML 2.0 files holding one IndexedFaceSet: positions, faces of any corner count,
// per-vertex colours, per-corner texture coordinates (stored as u and 1 - v) with an
// ImageTexture, the units and comment lines. The reader is a line scanner for the
// layout the writer produces (lists in brackets whose "[" ends a line).
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "core/types.h"

namespace tesmo {

// `uv` needs `faces` with one list per face and one point per corner; numbers with
// 10 significant digits; colour channels 0..2 as fractions of 255. The texture is
// written to `textureName` as passed, the file names only its file name. A file
// that cannot be written throws.
void saveModelToVRML(const std::string& path, const std::vector<cv::Point3f>* vertices,
                     const std::vector<std::vector<size_t>>* faces, const std::vector<std::vector<cv::Point2d>>* uv,
                     const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>* comments,
                     PhysicalUnits units, bool encrypt, const std::vector<cv::Vec4b>* colors = nullptr);

// Flat form: x, y, z per vertex; six UV values per face (used only with faces).
void saveFloatModelToVRML(const std::string& path, const std::vector<float>* vertices,
                          const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                          const std::string& textureName, const cv::Mat* texture,
                          const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt,
                          const std::vector<cv::Vec4b>* colors = nullptr);

// Fills the outputs that are not null; each block found replaces its output (the
// last shape of a file wins), an absent block leaves it as passed. Faces are the
// "-1"-terminated polygons of "coordIndex", read as exact integers; an index that
// is negative (other than the terminator) or beyond the vertices read throws.
// Counts that do not fit their block log "Wrong VRML file!" (ERROR) and the whole
// entries are kept. An unopenable file logs "Error: can't load mesh from <path>".
void loadModelFromVRML(const std::string& path, std::vector<cv::Point3f>* vertices,
                       std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uv,
                       cv::Mat* texture, std::string* textureName, PhysicalUnits* units,
                       std::vector<cv::Vec4b>* colors = nullptr);

}  // namespace tesmo

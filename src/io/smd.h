// SMD files: "version 1", then the sections "nodes" (id, name, parent id per line),
// "skeleton" (carried as text) and "triangles" (a material line and three vertex
// lines per triangle: parent bone, x y z, normal, u v, link count, bone id and
// weight pairs), each closed by "end". The writer ends lines with CRLF; the reader
// takes LF or CRLF lines and skips lines starting with "//".
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "io/skeleton.h"

namespace vantor {

// The materials of an SMD triangles section.
struct MaterialData {
    std::vector<std::string> materialNames;  // distinct material lines, in order of first use
    std::vector<short> faceMaterialIds;      // per face: index into materialNames
};

}  // namespace vantor

namespace tesmo {

// Appends to the given outputs; vertices of equal position (exact comparison) are
// shared and keep the normal and links of their first occurrence; UVs are stored
// as in the file (no flip). Node names are taken verbatim, a double-quoted name
// with its quotes and any spaces inside them. A "blender_implicit" node is dropped
// and every later id shifted down by one. Malformed content logs an ERROR starting
// with "loadModelFromSMD" and stops; what was read before stays. Negative node and
// bone ids count as 0 and negative parents as none; an id outside the 32-bit range
// throws (check layer).
void loadModelFromSMD(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* normals,
                      std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uv,
                      vantor::MaterialData* materials = nullptr, vantor::BonesData* bonesData = nullptr,
                      std::string* skeleton = nullptr);

// Writes "version 1", the nodes of `bonesData`, the skeleton text (verbatim) and,
// with vertices and faces, the triangles (numbers with 6 significant digits; the
// first three corners of each face). Missing normals, UVs or materials are written
// as zeros and the material "stub". Triangles need bone data (a vertex line carries
// its links): geometry without it is refused rather than dropped. Faces must name
// vertices that exist and have links; UVs need three points per face, materials one
// valid id per face. A file that cannot be written throws.
void saveModelToSMD(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* normals, const std::vector<std::vector<size_t>>* faces,
                    const std::vector<std::vector<cv::Point2d>>* uv, const vantor::MaterialData* materials,
                    const vantor::BonesData* bonesData, const std::string* skeleton, bool encrypt);

}  // namespace tesmo

// Binary STL files: an 80-byte header ("Created by Vantor" padded with zeros), the
// triangle count (uint32) and 50 bytes per triangle: normal, three corners (float32
// x, y, z each) and a zero uint16. Little-endian, never encrypted.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tesmo {

// `normals`, when given, holds one normal per face, written unchanged; when null
// each face's normal is the unnormalised cross product (b - a) x (c - a). Faces
// must be triangles ("face.size() == triangleVerticesCount") with indices inside
// the vertex list. Vertices and faces are required ("saveVertices", "saveFaces",
// cv::Exception). A file that cannot be written throws.
void saveModelToBinSTL(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* normals, const std::vector<std::vector<size_t>>* faces);

// Every triangle gets its own three vertices (3i, 3i+1, 3i+2); normals are per
// face. Outputs are replaced; null outputs are not wanted. An unopenable file logs
// "Error: can't load mesh from <path>" (INFO); a count the file length cannot
// hold throws before anything is allocated.
void loadModelFromBinSTL(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* normals, std::vector<std::vector<size_t>>* faces);

}  // namespace tesmo

// The skeleton data file: the rig of a mesh in one headerless little-endian file.
//
//   offset              size   content
//   0                   4      N, node count (int32)
//   4                   4      E, edge count (int32)
//   8                   4      V, vertex count (int32)
//   12                  12 N   node positions, x y z float32
//   12+12N              8 E    bones as two node indices (int32)
//   12+12N+8E           16 V   four bone weights per vertex (float32)
//   12+12N+8E+16V       16 V   four node indices per vertex (int32)
//
// The file is 12 + 12 N + 8 E + 32 V bytes; all weights precede all indices.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// Writes the rig. Weights and indices must have the same length and every bone two
// entries (checked before the file is opened); counts and node indices must fit in
// 32 bits. The file is whole or absent (utils/output_file.h); one that cannot be
// written throws.
void saveSkeletonData(const std::string& path, const std::vector<cv::Point3f>& nodes,
                      const std::vector<std::vector<size_t>>& nodesFaces,
                      const std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      const std::vector<cv::Vec<int, 4>>& verticesBonesIndices);

// Reads a rig from the stream's position, replacing the four outputs. Bone indices
// are sign-extended to size_t (-1 reads as the largest size_t). Negative counts, or
// counts that need more bytes than the stream holds, are failed checks and leave
// the outputs untouched.
void loadSkeletonData(std::istream& stream, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces, std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices);
// Opens the file (failed check "stream.is_open() " and the path otherwise) and reads it.
void loadSkeletonData(const std::string& path, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces, std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices);

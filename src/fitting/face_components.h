// Face-list utilities: keeping a face mark on one edge-connected group of faces, and
// dropping faces that repeat a vertex.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

// Among the faces marked `value`, keeps the mark only on the largest group connected
// through shared edges (the first-numbered group, i.e. the one holding the lowest
// marked face, wins ties) and marks every other face of that mark `newValue`.
// `facesMask` holds one mark per face.
void markConnectedFaces(const std::vector<std::vector<size_t>>& faces, std::vector<unsigned char>& facesMask,
                        unsigned char value, unsigned char newValue);

// Drops every face with fewer than three indices or with a repeated index, keeping the
// order of the others and, when `uvMapping` is given, its per-face lists in step
// (checked: "faces.size() == uvMapping->size()"). Faces of zero area with three
// distinct indices stay.
void removeDegeneratedFaces(std::vector<std::vector<size_t>>& faces,
                            std::vector<std::vector<cv::Point2d>>* uvMapping);

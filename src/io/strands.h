// Hair strand files: a haircut as polylines of 3D points.
//
// Binary, little-endian, no header: the strand count S (uint32), then per strand its
// point count P (uint32) followed by P points of three float32. A file of strands with
// P1 ... PS points is 4 + 4 S + 12 (P1 + ... + PS) bytes.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tesmo {

// Writes the strands (never encrypted). A null list, or counts beyond 32 bits, fail
// a check; so does a file that cannot be written.
void saveStrands(const std::string& path, const std::vector<std::vector<cv::Point3f>>* strands);
// Replaces `strands` by the file's strands. A file that cannot be opened logs ERROR
// "Can't load haicut from <path>" and leaves the list unchanged; counts that need
// more bytes than the file holds fail a check, also leaving the list unchanged.
void loadStrands(const std::string& path, std::vector<std::vector<cv::Point3f>>* strands);

}  // namespace tesmo

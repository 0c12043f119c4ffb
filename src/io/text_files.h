// Plain text data files: float matrices of a size the caller knows, and word lists.
//
// A float-matrix file is decimal numbers separated by any whitespace; line breaks
// carry no meaning when reading, the values fill the matrix row by row. The writer
// puts one row per line, each value (widened to double, default stream format, six
// significant digits) followed by one space. A word list is the file's maximal runs
// of non-whitespace characters, in order.
#pragma once

#include <opencv2/core.hpp>

#include <istream>
#include <string>
#include <vector>

// Reads rows x cols floats from the stream's position into a new continuous CV_32FC1
// matrix. Zero rows or columns, or a stream that runs out of numbers (or meets text
// that is no number) before the last element, fail a check ("stream.good()").
cv::Mat loadFloatMatFromStream(std::istream& stream, size_t rows, size_t cols);
cv::Mat loadFloatMatFromStream(std::istream& stream, const cv::Size& size);
// The same from a file; a file that cannot be opened fails a check.
cv::Mat loadFloatMatFromCSV(const std::string& path, size_t rows, size_t cols);
cv::Mat loadFloatMatFromCSV(const std::string& path, const cv::Size& size);
// Writes a CV_32FC1 matrix (checked), whole or not at all (utils/output_file.h); a file
// that cannot be written throws.
void saveFloatMatToCSV(const std::string& path, const cv::Mat& mat);

// Appends the stream's words to `lines` (not cleared). False, reading nothing, when
// the stream has already failed; true otherwise, also for an empty stream.
bool loadLinesFromTextFile(std::istream& stream, std::vector<std::string>& lines);
// The same for a file; false when it cannot be opened.
bool loadLinesFromTextFile(const std::string& path, std::vector<std::string>& lines);

/*
 * Reads and writes float matrices and word lists as plain text. The matrix readers pull rows times
 * cols values with operator>> into a new CV_32FC1 matrix in row-major order, so values must be
 * separated by whitespace; the cv::Size overloads take height as rows and width as cols.
 * saveFloatMatToCSV writes one row per line, each value followed by a space, through
 * writeFileAtomically.
 */
#include "io/text_files.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "core/check.h"
#include "utils/output_file.h"

cv::Mat loadFloatMatFromStream(std::istream& stream, size_t rows, size_t cols) {
    CHECK(rows > 0 && cols > 0);
    // cv::Mat takes int dimensions.
    CHECK(rows <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
          cols <= static_cast<size_t>(std::numeric_limits<int>::max()))
        << "matrix size " << rows << " x " << cols;
    cv::Mat mat(static_cast<int>(rows), static_cast<int>(cols), CV_32FC1);
    // A freshly allocated matrix is continuous, so one pointer walks all rows.
    float* values = mat.ptr<float>();
    for (size_t i = 0; i < rows * cols; ++i) {
        // Checked before each read, so a failed read of value i stops the loop at value i + 1.
        CHECK(stream.good());
        stream >> values[i];
    }
    // The last value is tested too: a missing or unreadable last number fails the
    // same way as any earlier one.
    if (stream.fail()) CHECK(stream.good());
    return mat;
}

cv::Mat loadFloatMatFromStream(std::istream& stream, const cv::Size& size) {
    return loadFloatMatFromStream(stream, static_cast<size_t>(size.height), static_cast<size_t>(size.width));
}

cv::Mat loadFloatMatFromCSV(const std::string& path, size_t rows, size_t cols) {
    std::ifstream fin(path);
    CHECK(fin.is_open()) << path;
    return loadFloatMatFromStream(fin, rows, cols);
}

cv::Mat loadFloatMatFromCSV(const std::string& path, const cv::Size& size) {
    return loadFloatMatFromCSV(path, static_cast<size_t>(size.height), static_cast<size_t>(size.width));
}

void saveFloatMatToCSV(const std::string& path, const cv::Mat& mat) {
    CHECK_EQ(mat.type(), CV_32FC1);
    std::ostringstream fout;
    for (int r = 0; r < mat.rows; ++r) {
        const float* row = mat.ptr<float>(r);
        // Printed as double with the stream's default six significant digits.
        for (int c = 0; c < mat.cols; ++c) fout << static_cast<double>(row[c]) << ' ';
        fout << '\n';
    }
    writeFileAtomically(path, fout.str());
}

bool loadLinesFromTextFile(std::istream& stream, std::vector<std::string>& lines) {
    if (stream.fail()) return false;
    // Appends whitespace-separated words, not lines: a b followed by c on the next line gives
    // three entries. Existing entries are kept, false comes only from a stream that has already
    // failed, and reading nothing still returns true.
    std::string word;
    while (stream >> word) lines.push_back(word);
    return true;
}

bool loadLinesFromTextFile(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    // False only when the file cannot be opened.
    if (!in.is_open()) return false;
    return loadLinesFromTextFile(in, lines);
}

// Internal helpers of the model-file module; not part of its interface.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include <istream>
#include <string>
#include <vector>

namespace tesmo {
namespace detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the binary model formats are little-endian and are read and written in host order");

// Throws (check layer) when a name taken from a file would leave the folder it is
// joined to: an absolute name or a ".." component ("/" and "\" both separate).
void checkRelativeName(const std::string& name, const std::string& what);

// Bytes between the stream's read position and its end; the stream is left where
// it was. -1 when the stream cannot tell (not seekable); 0 at its end.
int64_t bytesLeft(std::istream& in);

// Unformatted little-endian reads that fail through the check layer on a short
// read, naming `what` so the message says where the file ends too early.
void readExact(std::istream& in, void* data, size_t size, const char* what);

template <typename T>
T readValue(std::istream& in, const char* what) {
    T value{};
    readExact(in, &value, sizeof(T), what);
    return value;
}

// The flat-array forms of the writers: x, y, z per vertex (a remainder ignored) and
// six UV values per face (u, v of three corners; at least six per face, else
// cv::Exception).
std::vector<cv::Point3f> pointsFromFlat(const std::vector<float>& xyz);
std::vector<std::vector<cv::Point2d>> triangleUvsFromFlat(const std::vector<float>& uv, size_t faceCount);

// A flat-array model turned into the arrays the writers take. vertices() and uvs()
// are null where the flat input was not given (UVs need the faces too).
class FlatModelArrays {
public:
    FlatModelArrays(const std::vector<float>* vertices, const std::vector<std::vector<size_t>>* faces,
                    const std::vector<float>* uv);
    FlatModelArrays(const FlatModelArrays&) = delete;
    FlatModelArrays& operator=(const FlatModelArrays&) = delete;
    const std::vector<cv::Point3f>* vertices() const { return hasVertices_ ? &points_ : nullptr; }
    const std::vector<std::vector<cv::Point2d>>* uvs() const { return hasUv_ ? &uvMapping_ : nullptr; }

private:
    bool hasVertices_;
    bool hasUv_;
    std::vector<cv::Point3f> points_;
    std::vector<std::vector<cv::Point2d>> uvMapping_;
};

}  // namespace detail
}  // namespace tesmo

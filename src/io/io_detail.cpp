/*
 * Shared input checks and conversions for the model-file readers and writers. They validate names
 * joined to a model's folder, measure and read binary streams exactly, and turn flat float arrays
 * into point lists and per-face UV lists.
 */
#include "io/io_detail.h"

#include "core/check.h"

namespace tesmo {
namespace detail {

void checkRelativeName(const std::string& name, const std::string& what) {
    CHECK(name.empty() || (name[0] != '/' && name[0] != '\\'))
        << what << " must be a name inside the model's folder, not an absolute path: " << name;
    size_t start = 0;
    // Using <= also checks the empty component after a trailing separator; "a/../b" splits into
    // "a", "..", "b" and fails on the second.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        CHECK(name.compare(start, end - start, "..") != 0)
            << what << " must not leave the model's folder: " << name;
        start = end + 1;
    }
}

int64_t bytesLeft(std::istream& in) {
    // note: tellg fails on a stream at its end (a last line without its line break).
    if (in.eof()) return 0;
    const std::streampos here = in.tellg();
    // Only failbit is cleared, so the caller can keep reading; -1 tells it the size is unknown.
    if (here == std::streampos(-1)) {
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    // If seeking to the end failed, every flag is cleared and the old position restored before -1
    // is returned. Otherwise, at position 40 in a 100-byte file the result is 60.
    if (end == std::streampos(-1) || !in) {
        in.clear();
        in.seekg(here);
        return -1;
    }
    return static_cast<int64_t>(end - here);
}

void readExact(std::istream& in, void* data, size_t size, const char* what) {
    in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    CHECK(in.gcount() == static_cast<std::streamsize>(size)) << "The file ends inside " << what;
}

std::vector<cv::Point3f> pointsFromFlat(const std::vector<float>& xyz) {
    std::vector<cv::Point3f> points(xyz.size() / 3);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = cv::Point3f(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    }
    return points;
}

std::vector<std::vector<cv::Point2d>> triangleUvsFromFlat(const std::vector<float>& uv, size_t faceCount) {
    // Corner j of face i is uv[6i+2j], uv[6i+2j+1], so face 1, corner 2 reads uv[10] and uv[11];
    // values past 6 × faceCount are ignored.
    CV_Assert(uv.size() / 6 >= faceCount);
    std::vector<std::vector<cv::Point2d>> corners(faceCount);
    for (size_t i = 0; i < faceCount; ++i) {
        for (size_t j = 0; j < 3; ++j) corners[i].emplace_back(uv[6 * i + 2 * j], uv[6 * i + 2 * j + 1]);
    }
    return corners;
}

FlatModelArrays::FlatModelArrays(const std::vector<float>* vertices, const std::vector<std::vector<size_t>>* faces,
                                 const std::vector<float>* uv)
    : hasVertices_(vertices != nullptr), hasUv_(uv != nullptr && faces != nullptr) {
    if (hasVertices_) points_ = pointsFromFlat(*vertices);
    // UVs are built only when faces were given too, since the face count sets how many triangles
    // are read.
    if (hasUv_) uvMapping_ = triangleUvsFromFlat(*uv, faces->size());
}

}  // namespace detail
}  // namespace tesmo

/*
 * Writes and reads binary STL meshes. saveModelToBinSTL checks its inputs, then assembles in a
 * string stream the 80-byte label header, the triangle count and one 50-byte record per face, and
 * passes the result to saveStreamToFile. loadModelFromBinSTL checks the file length against the
 * stored count before allocating, then gives each triangle three vertices of its own and a
 * per-face normal.
 */
#include "io/stl.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/check.h"
#include "io/io_detail.h"
#include "io/model_file_utils.h"

namespace tesmo {

namespace {

const size_t triangleVerticesCount = 3;
const size_t kHeaderBytes = 80;
// Twelve 4-byte floats (normal and three corners) plus a 2-byte attribute field.
const size_t kTriangleBytes = 50;

// Writes the point as three raw floats, 12 bytes.
void putPoint(std::ostream& out, const cv::Point3f& p) {
    const float xyz[3] = {p.x, p.y, p.z};
    out.write(reinterpret_cast<const char*>(xyz), sizeof xyz);
}

}  // namespace

void saveModelToBinSTL(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* normals, const std::vector<std::vector<size_t>>* faces) {
    const bool saveVertices = vertices != nullptr;
    const bool saveFaces = faces != nullptr;
    CV_Assert(saveVertices);
    CV_Assert(saveFaces);
    CV_Assert(faces->size() <= UINT32_MAX);
    CV_Assert(normals == nullptr || normals->size() >= faces->size());

    std::stringstream stream;
    std::string header = getLabel();
    // A label longer than 80 bytes is cut; a shorter one is padded with zeros.
    header.resize(kHeaderBytes, '\0');
    // Streaming a std::string writes all 80 characters, embedded zeros included.
    stream << header;
    const uint32_t count = static_cast<uint32_t>(faces->size());
    stream.write(reinterpret_cast<const char*>(&count), sizeof count);
    for (size_t i = 0; i < faces->size(); ++i) {
        const std::vector<size_t>& face = (*faces)[i];
        CHECK_EQ(face.size(), triangleVerticesCount);
        for (size_t index : face) {
            CHECK_LT(index, vertices->size()) << "STL face " << i << " names a missing vertex";
        }
        const cv::Point3f& a = (*vertices)[face[0]];
        // Example without normals: a = (0, 0, 0), b = (2, 0, 0), c = (0, 2, 0) gives (2, 0, 0) x
        // (0, 2, 0) = (0, 0, 4).
        putPoint(stream, normals != nullptr ? (*normals)[i] : ((*vertices)[face[1]] - a).cross((*vertices)[face[2]] - a));
        for (size_t index : face) putPoint(stream, (*vertices)[index]);
        // The attribute field is written as zero.
        stream.write("\0\0", 2);
    }
    saveStreamToFile(stream, path, false);
}

void loadModelFromBinSTL(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* normals, std::vector<std::vector<size_t>>* faces) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        LOG(INFO) << "Error: can't load mesh from " << path << "\n";
        return;
    }
    const int64_t size = detail::bytesLeft(in);
    CHECK_GE(size, static_cast<int64_t>(kHeaderBytes + 4)) << "An STL file holds at least its 84-byte header: " << path;
    in.seekg(kHeaderBytes);
    const uint32_t count = detail::readValue<uint32_t>(in, "the STL header");
    // Example: a 184-byte file leaves 100 bytes after the header and count, room for at most 2
    // triangles; checking before resize keeps a corrupt count from causing a huge allocation.
    CHECK_LE(count, (static_cast<uint64_t>(size) - kHeaderBytes - 4) / kTriangleBytes)
        << "The STL file is too short for its triangle count: " << path;

    std::vector<cv::Point3f> localVertices, localNormals;
    std::vector<std::vector<size_t>> localFaces;
    // Null outputs are read into locals and dropped.
    std::vector<cv::Point3f>& v = vertices != nullptr ? *vertices : localVertices;
    std::vector<cv::Point3f>& n = normals != nullptr ? *normals : localNormals;
    std::vector<std::vector<size_t>>& f = faces != nullptr ? *faces : localFaces;
    // Every element is overwritten below, so nothing of the previous contents survives.
    v.resize(3 * size_t(count));
    n.resize(count);
    f.resize(count);
    float record[12];
    for (size_t i = 0; i < count; ++i) {
        detail::readExact(in, record, sizeof record, "a triangle record");
        // Skips the 2-byte attribute field.
        in.ignore(2);
        n[i] = cv::Point3f(record[0], record[1], record[2]);
        for (size_t k = 0; k < 3; ++k) {
            v[3 * i + k] = cv::Point3f(record[3 + 3 * k], record[4 + 3 * k], record[5 + 3 * k]);
        }
        // Corners are not shared: n triangles give 3n vertices.
        f[i] = {3 * i, 3 * i + 1, 3 * i + 2};
    }
}

}  // namespace tesmo

/*
 * Writes meshes as PLY, binary little-endian or ASCII, in the layout the readers in this program
 * expect. dumpPlyHeader builds the header text from flags saying which properties follow; each
 * save function then appends vertex records and face records to an in-memory stream, in the same
 * property order as the header. The whole stream goes to saveStreamToFile, which may encrypt it,
 * and a texture image, when given, is written separately under textureName. The flat-array writer
 * converts its buffers and goes through the binary writer.
 */
#include <cstdint>
#include <limits>
#include <sstream>

#include "core/check.h"
#include "io/io_detail.h"
#include "io/model_file_utils.h"
#include "io/ply.h"
#include "utils/output_file.h"

namespace {

template <typename T>
void putBinary(std::ostream& out, T value) {
    // Writes the value's bytes in the host's order; the header declares little endian.
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

// Builds the header: magic, format, a label and a unit comment, caller comments, one TextureFile
// comment per texture name, then the vertex and face elements with their properties in record
// order. An element line is emitted only for a nonzero count.
std::string dumpPlyHeader(const std::vector<std::string>& textureNames, bool saveVertices, bool saveVerticesNormals,
                          bool saveFaces, bool saveUvMapping, bool saveFacesFlags, bool saveFacesTextureIndices,
                          bool binary, size_t vertexCount, size_t faceCount, const std::vector<std::string>* comments,
                          PhysicalUnits units, bool saveVerticesColors, bool saveVerticesWeights) {
    std::ostringstream header;
    header << "ply\n";
    header << (binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n");
    header << "comment " << getLabel() << "\n";
    header << "comment " << getPhysicalUnitsLine(units) << "\n";
    if (comments != nullptr) {
        for (const std::string& comment : *comments) {
            header << "comment " << comment << "\n";
        }
    }
    for (const std::string& name : textureNames) {
        // Only the basename goes into the header; names whose basename is empty are skipped.
        const std::string file = getBasename(name);
        if (!file.empty()) {
            header << "comment TextureFile " << file << "\n";
        }
    }
    if (vertexCount != 0) {
        header << "element vertex " << vertexCount << "\n";
    }
    if (saveVertices) {
        header << "property float x\nproperty float y\nproperty float z\n";
    }
    if (saveVerticesNormals) {
        header << "property float nx\nproperty float ny\nproperty float nz\n";
    }
    if (saveVerticesColors) {
        // Four uchar properties; the binary writer stores them as four bytes, which the binary
        // reader takes as one packed word.
        header << "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n";
    }
    if (saveVerticesWeights) {
        header << "property float w\n";
    }
    if (faceCount != 0) {
        header << "element face " << faceCount << "\n";
    }
    if (saveFaces) {
        header << "property list uchar int vertex_indices\n";
    }
    if (saveUvMapping) {
        header << "property list uchar float texcoord\n";
    }
    if (saveFacesTextureIndices) {
        header << "property int texnumber\n";
    }
    if (saveFacesFlags) {
        header << "property int flags\n";
    }
    header << "end_header\n";
    return header.str();
}

namespace tesmo {

// Binary writer. The vertex count comes from vertices and the face count from faces, so the other
// per-vertex and per-face lists must be at least that long, as asserted below. Each vertex record
// is position, optional normal, four colour bytes and weight; each face record is a corner count
// byte, int32 indices, the texture coordinate count byte and pairs, texture number and flags.
void saveModelToBinPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
                       const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                       const cv::Mat* texture, const std::vector<int>* facesFlags,
                       const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt,
                       const std::vector<cv::Vec4b>* verticesColors, const std::vector<float>* verticesWeights,
                       const std::vector<std::string>* textureNames, const std::vector<int>* facesTextureIndices) {
    const bool saveVertices = vertices != nullptr;
    const bool saveVerticesNormals = verticesNormals != nullptr;
    const bool saveFaces = faces != nullptr;
    const bool saveUvMapping = uvMapping != nullptr;
    const bool saveFacesFlags = facesFlags != nullptr;
    const bool saveFacesTextureIndices = facesTextureIndices != nullptr;
    const bool saveVerticesColors = verticesColors != nullptr;
    const bool saveVerticesWeights = verticesWeights != nullptr;
    const size_t vertexCount = saveVertices ? vertices->size() : 0;
    const size_t faceCount = saveFaces ? faces->size() : 0;

    // An explicit list of texture names takes precedence over the single textureName.
    const std::vector<std::string> names = textureNames != nullptr ? *textureNames : std::vector<std::string>{textureName};
    std::stringstream stream;
    stream << dumpPlyHeader(names, saveVertices, saveVerticesNormals, saveFaces, saveUvMapping, saveFacesFlags,
                            saveFacesTextureIndices, true, vertexCount, faceCount, comments, units, saveVerticesColors,
                            saveVerticesWeights);

    CV_Assert(saveVertices || !saveVerticesNormals);
    CV_Assert(!saveVerticesNormals || (vertices->size() == verticesNormals->size()));
    // Shorter per-vertex lists would be read past their end.
    CV_Assert(!saveVerticesColors || verticesColors->size() >= vertexCount);
    CV_Assert(!saveVerticesWeights || verticesWeights->size() >= vertexCount);
    for (size_t i = 0; i < vertexCount; ++i) {
        const cv::Point3f& p = (*vertices)[i];
        putBinary(stream, p.x);
        putBinary(stream, p.y);
        putBinary(stream, p.z);
        if (saveVerticesNormals) {
            const cv::Point3f& n = (*verticesNormals)[i];
            putBinary(stream, n.x);
            putBinary(stream, n.y);
            putBinary(stream, n.z);
        }
        if (saveVerticesColors) {
            // All four bytes, alpha included, go out as one word.
            stream.write(reinterpret_cast<const char*>((*verticesColors)[i].val), 4);
        }
        if (saveVerticesWeights) {
            putBinary(stream, (*verticesWeights)[i]);
        }
    }

    CV_Assert(saveFaces || !saveUvMapping);
    // Flags are part of the face records: without faces they have nowhere to go.
    CV_Assert(saveFaces || !saveFacesFlags);
    CV_Assert(!saveUvMapping || uvMapping->size() >= faceCount);
    CV_Assert(!saveFacesFlags || facesFlags->size() >= faceCount);
    CV_Assert(!saveFacesTextureIndices || facesTextureIndices->size() >= faceCount);
    for (size_t i = 0; i < faceCount; ++i) {
        const std::vector<size_t>& face = (*faces)[i];
        // The corner count is one byte (and 2n for the texture coordinates); fewer
        // than three corners is no polygon.
        CV_Assert(face.size() >= 3 && face.size() <= 255);
        putBinary(stream, static_cast<uint8_t>(face.size()));
        for (size_t index : face) {
            // Indices are stored as int32, so larger ones are refused instead of truncated.
            CV_Assert(index <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
            putBinary(stream, static_cast<int32_t>(index));
        }
        if (saveUvMapping) {
            CV_Assert((*faces)[i].size() == (*uvMapping)[i].size());
            // The pair count is stored as 2n in one byte: 127 corners give 254, while 128 would
            // wrap to 0.
            CV_Assert(face.size() <= 127);
            putBinary(stream, static_cast<uint8_t>(2 * face.size()));
            for (const cv::Point2d& uv : (*uvMapping)[i]) {
                putBinary(stream, static_cast<float>(uv.x));
                // v is stored as 1 - v; the readers undo the flip.
                putBinary(stream, static_cast<float>(1.0 - uv.y));
            }
        }
        if (saveFacesTextureIndices) {
            putBinary(stream, static_cast<int32_t>((*facesTextureIndices)[i]));
        }
        if (saveFacesFlags) {
            putBinary(stream, static_cast<int32_t>((*facesFlags)[i]));
        }
    }

    // The texture goes to textureName itself, independent of path.
    saveStreamToFile(stream, path, encrypt);
    if (texture != nullptr) {
        writeImageAtomically(textureName, *texture);
    }
}

// ASCII writer, with no colour, weight or texture number output. Each vertex line holds position
// and optional normal; each face line holds count, indices, then the pair count and pairs, and the
// flag last, where the text reader pops it.
void saveModelToTextPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                        const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
                        const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                        const cv::Mat* texture, const std::vector<int>* facesFlags,
                        const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt) {
    const bool saveVertices = vertices != nullptr;
    const bool saveVerticesNormals = verticesNormals != nullptr;
    const bool saveFaces = faces != nullptr;
    const bool saveUvMapping = uvMapping != nullptr;
    const bool saveFacesFlags = facesFlags != nullptr;
    const size_t vertexCount = saveVertices ? vertices->size() : 0;
    const size_t faceCount = saveFaces ? faces->size() : 0;

    std::stringstream stream;
    // A float needs at most nine significant digits to read back exactly, so ten lose nothing.
    stream.precision(10);
    stream << dumpPlyHeader({textureName}, saveVertices, saveVerticesNormals, saveFaces, saveUvMapping,
                            saveFacesFlags, false, false, vertexCount, faceCount, comments, units, false, false);

    CV_Assert(saveVertices || !saveVerticesNormals);
    CV_Assert(!saveVerticesNormals || (vertices->size() == verticesNormals->size()));
    for (size_t i = 0; i < vertexCount; ++i) {
        const cv::Point3f& p = (*vertices)[i];
        stream << static_cast<double>(p.x) << " " << static_cast<double>(p.y) << " " << static_cast<double>(p.z);
        if (saveVerticesNormals) {
            const cv::Point3f& n = (*verticesNormals)[i];
            stream << " " << static_cast<double>(n.x) << " " << static_cast<double>(n.y) << " "
                   << static_cast<double>(n.z);
        }
        stream << "\n";
    }

    if (!saveFaces) {
        // Texture coordinates and flags belong on face lines, so without faces neither may be
        // given.
        CV_Assert(saveFaces || (!saveUvMapping && !saveFacesFlags));
    } else {
        CV_Assert(!saveUvMapping || uvMapping->size() >= faceCount);
        CV_Assert(!saveFacesFlags || facesFlags->size() >= faceCount);
        for (size_t i = 0; i < faceCount; ++i) {
            const std::vector<size_t>& face = (*faces)[i];
            CV_Assert(face.size() >= 3);
            stream << face.size();
            for (size_t index : face) {
                stream << " " << index;
            }
            if (saveUvMapping) {
                CV_Assert((*faces)[i].size() == (*uvMapping)[i].size());
                stream << " " << 2 * face.size();
                for (const cv::Point2d& uv : (*uvMapping)[i]) {
                    stream << " " << uv.x << " " << 1.0 - uv.y;
                }
            }
            if (saveFacesFlags) {
                stream << " " << (*facesFlags)[i];
            }
            stream << "\n";
        }
    }

    saveStreamToFile(stream, path, encrypt);
    if (texture != nullptr) {
        writeImageAtomically(textureName, *texture);
    }
}

// Writes flat float buffers as a binary PLY without normals, flags or texture numbers.
// FlatModelArrays supplies, through vertices() and uvs(), the point-list forms the binary writer's
// parameters take; faces pass through unchanged.
void saveFloatModelToBinPLY(const std::string& path, const std::vector<float>* vertices,
                            const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                            const std::string& textureName, const cv::Mat* texture,
                            const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt) {
    const tesmo::detail::FlatModelArrays arrays(vertices, faces, uv);
    saveModelToBinPLY(path, arrays.vertices(), nullptr, faces, arrays.uvs(),
                      textureName, texture, nullptr, comments, units, encrypt);
}

}  // namespace tesmo

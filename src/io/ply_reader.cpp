/*
 * Reads PLY meshes, binary or text, into the caller's output vectors, each of which may be null to
 * skip it. Every loader parses the header with parsePlyHeader first, then bounds the declared
 * vertex and face counts by the bytes left before sizing any output, then reads vertex records and
 * face records in file order. The binary loaders share vertexRecordWords, checkBodySize and
 * readFaceRecord, so the record layout they assume lives in one place: per vertex position,
 * normal, extra word, colour and weight; per face count, indices, texture coordinates, texture
 * number and flags. The binary path overloads open the file, decrypt it on request and hand the
 * stream to the stream loaders, while the text loader reads its file line by line itself.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/check.h"
#include "io/io_detail.h"
#include "io/model_file_utils.h"
#include "io/ply.h"

using tesmo::detail::bytesLeft;
using tesmo::detail::readExact;
using tesmo::detail::readValue;

namespace {

// Words in a vertex record: position, normal, extra value, colour, weight.
size_t vertexRecordWords(const PlyHeader& h) {
    // Each word is four bytes, and the colour is four packed bytes in a single word. The total is
    // at most 9, the size of the record buffers the loaders use; for example normals and weights
    // only give 3 + 3 + 1 = 7.
    return 3 + (h.normals ? 3 : 0) + (h.vertexFlags ? 1 : 0) + (h.colors ? 1 : 0) + (h.weights ? 1 : 0);
}

// The smallest face record the header allows (a polygon has at least three corners).
size_t minimalFaceRecordBytes(const PlyHeader& h) {
    // Bytes: one for the corner count, three int32 indices, the texture coordinate count byte plus
    // six floats, then one int32 each for texture number and flags. With indices and texture
    // coordinates only this is 1 + 12 + 25 = 38. The result is never zero, so it can be divided
    // by.
    return 1 + (h.faces ? 3 * 4 : 0) + (h.uvMapping ? 1 + 6 * 4 : 0) + (h.textureIndices ? 4 : 0) +
           (h.faceFlags ? 4 : 0);
}

// Rejects headers whose counts cannot fit in the bytes that follow; `left` is -1
// for a stream that cannot tell, whose reads are checked one by one instead.
void checkBodySize(const PlyHeader& h, int64_t left, bool readVertices, bool readFaces) {
    if (left < 0) {
        return;
    }
    uint64_t rest = static_cast<uint64_t>(left);
    if (readVertices) {
        const uint64_t recordBytes = 4 * vertexRecordWords(h);
        // Comparing the count with rest / recordBytes instead of multiplying keeps a huge declared
        // count from overflowing. For example 1000 bytes of 12-byte records allow at most 83
        // vertices.
        CHECK(h.vertexCount <= rest / recordBytes)
            << "The PLY header declares " << h.vertexCount << " vertices but only " << rest
            << " bytes follow it";
        // Cannot underflow: the check above guarantees vertexCount * recordBytes is at most rest.
        rest -= h.vertexCount * recordBytes;
    }
    if (readFaces) {
        // Faces vary in size, so this only rules out counts that could not fit even if every face
        // were minimal.
        CHECK(h.faceCount <= rest / minimalFaceRecordBytes(h))
            << "The PLY header declares " << h.faceCount << " faces but only " << rest
            << " bytes follow the vertices";
    }
}

// One face record with every field the header declares; buffers are reused.
struct FaceRecord {
    // Corner indices, left empty when the header has no index list; resized, not cleared, from one
    // face to the next.
    std::vector<int32_t> indices;
    // Flat u, v pairs as stored, two per corner, with v not yet flipped.
    std::vector<float> uv;
    int32_t textureIndex = 0;
    int32_t flags = 0;
};

// Consumes exactly one face record, reading every field the header declares whether or not the
// caller keeps it, because the fields lie back to back and skipping one would misalign the next.
// Fields the header lacks keep their values from the previous record.
void readFaceRecord(std::istream& in, const PlyHeader& h, FaceRecord& face) {
    const size_t n = readValue<uint8_t>(in, "a face record");
    // The count is a single byte, so a face has at most 255 corners.
    CHECK_GE(n, 3u) << "A PLY face needs at least three corners";
    if (h.faces) {
        face.indices.resize(n);
        readExact(in, face.indices.data(), 4 * n, "a face's index list");
        for (int32_t index : face.indices) {
            // note: checked against the declared count even without positions, so that a
            // caller sizing its vertex list from the header never indexes past it.
            CHECK(index >= 0 && static_cast<size_t>(index) < h.vertexCount)
                << "PLY face index " << index << " is outside the " << h.vertexCount << " vertices";
        }
    }
    if (h.uvMapping) {
        const size_t m = readValue<uint8_t>(in, "a face's texture coordinates");
        // For example a triangle must carry exactly 6 floats.
        CHECK_EQ(m, 2 * n) << "A PLY face needs one texture coordinate pair per corner";
        face.uv.resize(m);
        readExact(in, face.uv.data(), 4 * m, "a face's texture coordinates");
    }
    if (h.textureIndices) {
        face.textureIndex = readValue<int32_t>(in, "a face's texture number");
    }
    if (h.faceFlags) {
        face.flags = readValue<int32_t>(in, "a face's flags");
    }
}

// Sizes an optional output; a null pointer means the caller did not ask for it.
template <typename T>
void resizeTo(std::vector<T>* output, size_t count) {
    if (output != nullptr) {
        output->resize(count);
    }
}

}  // namespace

namespace tesmo {

// Fills each requested output from a binary PLY stream. Outputs whose data the header lacks are
// left as they were, with a warning for vertices, normals, faces, texture coordinates, colours and
// weights; texture numbers and flags are skipped silently when absent. textureName receives the
// header's first texture name or an empty string, and textureNames all of them.
void loadModelFromBinPLY(std::istream& in, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                         std::vector<std::vector<cv::Point2d>>* uvMapping, std::string* textureName,
                         PhysicalUnits* units, std::vector<cv::Vec4b>* verticesColors,
                         std::vector<float>* verticesWeights, std::vector<std::string>* textureNames,
                         std::vector<int>* facesTextureIndices, std::vector<int>* facesFlags) {
    // Counts are checked against the bytes present: a stream that cannot tell its
    // size (a pipe) is read into memory first.
    if (bytesLeft(in) < 0) {
        std::stringstream buffered;
        buffered << in.rdbuf();
        // Re-entering with the in-memory copy lets the counts be bounded against its size before
        // anything is allocated.
        loadModelFromBinPLY(buffered, vertices, verticesNormals, faces, uvMapping, textureName, units, verticesColors,
                            verticesWeights, textureNames, facesTextureIndices, facesFlags);
        return;
    }
    PlyHeader h;
    parsePlyHeader(in, h, units);
    CHECK(h.ended) << "The PLY header has no end_header line";

    // Logs when the caller asked for data the header does not declare, and yields true only when
    // both hold.
    const auto wanted = [](bool want, bool exists, const char* message) {
        if (want && !exists) {
            LOG(WARNING) << message;
        }
        return want && exists;
    };
    const bool deliverVertices = wanted(vertices != nullptr, h.vertices, "Error: vertices doesn't exist in mesh file.");
    const bool deliverNormals =
        wanted(verticesNormals != nullptr, h.normals, "Error: normals doesn't exist in mesh file.");
    const bool deliverFaces = wanted(faces != nullptr, h.faces, "Error: faces doesn't exist in mesh file.");
    const bool deliverUv = wanted(uvMapping != nullptr, h.uvMapping, "Error: uvMapping doesn't exist in mesh file.");
    const bool deliverColors =
        wanted(verticesColors != nullptr, h.colors, "Error: vertices colors doesn't exist in mesh file.");
    const bool deliverWeights =
        wanted(verticesWeights != nullptr, h.weights, "Error: vertices weights doesn't exist in mesh file.");
    const bool deliverTextureIndices = facesTextureIndices != nullptr && h.textureIndices;
    const bool deliverFlags = facesFlags != nullptr && h.faceFlags;
    // The face fields follow one another in each record: reading one means reading all.
    const bool readFaces = deliverFaces || deliverUv || deliverTextureIndices || deliverFlags;
    // Vertex records are consumed even when no vertex output is wanted, since the face records
    // start after them.
    const bool readVertices = h.vertices && h.vertexCount != 0;

    if (textureName != nullptr) {
        *textureName = h.textureNames.empty() ? std::string() : h.textureNames[0];
    }
    if (textureNames != nullptr) {
        *textureNames = h.textureNames;
    }

    const bool existVertices = h.vertices;
    const bool existVerticesNormals = h.normals;
    // Normals make sense only alongside positions; a header declaring normals without positions is
    // refused.
    CV_Assert(existVertices || !existVerticesNormals);
    const int64_t left = bytesLeft(in);
    // Face sizes are checked only when face records will actually be read and there is at least
    // one.
    checkBodySize(h, left, readVertices, readFaces && h.faceCount != 0);
    // Outputs are sized even for data the records do not hold (colours without
    // positions): bound every count by the bytes present as well.
    CHECK(h.vertexCount <= static_cast<uint64_t>(left) && h.faceCount <= static_cast<uint64_t>(left))
        << "The PLY header declares more elements than the file holds";

    // Sizing up front lets the loops below assign by index; outputs that are not delivered keep
    // their old contents.
    if (deliverVertices) vertices->resize(h.vertexCount);
    if (deliverNormals) verticesNormals->resize(h.vertexCount);
    if (deliverColors) verticesColors->resize(h.vertexCount);
    if (deliverWeights) verticesWeights->resize(h.vertexCount);
    if (deliverFaces) faces->resize(h.faceCount);
    if (deliverUv) uvMapping->resize(h.faceCount);
    if (deliverTextureIndices) facesTextureIndices->resize(h.faceCount);
    if (deliverFlags) facesFlags->resize(h.faceCount);

    if (readVertices) {
        const size_t words = vertexRecordWords(h);
        // Offset of the packed colour word, after position, normal and the extra word. With
        // normals and no extra word it is 6.
        const size_t colorWord = 3 + (h.normals ? 3 : 0) + (h.vertexFlags ? 1 : 0);
        // Nine words is the largest record vertexRecordWords can return.
        float record[9];
        for (size_t i = 0; i < h.vertexCount; ++i) {
            readExact(in, record, 4 * words, "the vertex records");
            if (deliverVertices) (*vertices)[i] = cv::Point3f(record[0], record[1], record[2]);
            if (deliverNormals) (*verticesNormals)[i] = cv::Point3f(record[3], record[4], record[5]);
            if (deliverColors) {
                unsigned char bytes[4];
                // The colour word is taken as raw bytes, in file order red, green, blue, alpha.
                std::memcpy(bytes, &record[colorWord], 4);
                // Only the three colour channels are stored; the fourth component of each Vec4b is
                // not written here.
                for (int c = 0; c < 3; ++c) (*verticesColors)[i][c] = bytes[c];
            }
            // Weights come last in the record whenever they are present.
            if (deliverWeights) (*verticesWeights)[i] = record[words - 1];
        }
    }

    const bool existFaces = h.faces;
    const bool existUvMapping = h.uvMapping;
    CV_Assert(existFaces || !existUvMapping);

    if (readFaces) {
        FaceRecord record;
        // One FaceRecord is reused for every face, so its buffers are allocated once.
        for (size_t i = 0; i < h.faceCount; ++i) {
            readFaceRecord(in, h, record);
            if (deliverFaces) (*faces)[i].assign(record.indices.begin(), record.indices.end());
            if (deliverUv) {
                std::vector<cv::Point2d>& corners = (*uvMapping)[i];
                corners.resize(record.uv.size() / 2);
                for (size_t k = 0; k < corners.size(); ++k) {
                    // v is stored flipped, so 1 - v restores the caller's orientation; the writer
                    // applies the same flip, e.g. 0.25 on disk reads back as 0.75.
                    corners[k] = cv::Point2d(record.uv[2 * k], 1.0f - record.uv[2 * k + 1]);
                }
            }
            if (deliverTextureIndices) (*facesTextureIndices)[i] = record.textureIndex;
            if (deliverFlags) (*facesFlags)[i] = record.flags;
        }
    }
}

// Opens a binary PLY file, decrypting it into memory first when asked, and reads it through the
// stream overload. If the file cannot be opened it logs and returns with every output untouched.
// The header's first texture name is collected in localName and handed with path to loadTexture,
// which fills texture and textureName.
void loadModelFromBinPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                         std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture, std::string* textureName,
                         PhysicalUnits* units, std::vector<cv::Vec4b>* verticesColors,
                         std::vector<float>* verticesWeights, std::vector<std::string>* textureNames,
                         std::vector<int>* facesTextureIndices, bool encrypted, std::vector<int>* facesFlags) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return;
    }
    std::string localName;
    if (encrypted) {
        std::stringstream plain;
        decryptIfstream(file, plain);
        // Rewinds the decrypted buffer so the header is read from its start.
        plain.seekg(0);
        loadModelFromBinPLY(plain, vertices, verticesNormals, faces, uvMapping, &localName, units, verticesColors,
                            verticesWeights, textureNames, facesTextureIndices, facesFlags);
    } else {
        loadModelFromBinPLY(file, vertices, verticesNormals, faces, uvMapping, &localName, units, verticesColors,
                            verticesWeights, textureNames, facesTextureIndices, facesFlags);
    }
    loadTexture(path, localName, texture, textureName);
}

// Reads an ASCII PLY file line by line, one line per vertex and then one per face. It has no
// colour output, though colour values still count toward each vertex line's length. Null outputs
// are skipped, and requested data the header lacks is logged.
void loadModelFromTextPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                          std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                          std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture,
                          std::string* textureName, PhysicalUnits* units, std::vector<float>* verticesWeights) {
    std::ifstream in(path);
    if (!in.is_open()) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return;
    }
    PlyHeader h;
    parsePlyHeader(in, h, units);
    CHECK(h.ended) << "The PLY header has no end_header line";
    const bool existVertices = h.vertices;
    const bool existVerticesNormals = h.normals;
    const bool existFaces = h.faces;
    const bool existUvMapping = h.uvMapping;

    // Every line holds at least one byte: counts beyond the file's size are refused
    // before anything is allocated.
    const int64_t left = bytesLeft(in);
    CHECK(left < 0 || (h.vertexCount <= static_cast<uint64_t>(left) && h.faceCount <= static_cast<uint64_t>(left)))
        << "The PLY header declares more lines than the file holds";

    if (existVertices) resizeTo(vertices, h.vertexCount);
    if (existVerticesNormals) resizeTo(verticesNormals, h.vertexCount);
    if (h.weights) resizeTo(verticesWeights, h.vertexCount);
    if (existFaces) resizeTo(faces, h.faceCount);
    if (existUvMapping) resizeTo(uvMapping, h.faceCount);

    if (vertices != nullptr && !existVertices) LOG(INFO) << "Error: vertices doesn't exist in mesh file.\n";
    if (verticesNormals != nullptr && !existVerticesNormals) LOG(INFO) << "Error: normals doesn't exist in mesh file.\n";
    if (faces != nullptr && !existFaces) LOG(INFO) << "Error: faces doesn't exist in mesh file.\n";
    if (uvMapping != nullptr && !existUvMapping) LOG(INFO) << "Error: uvMapping doesn't exist in mesh file.\n";
    if (verticesWeights != nullptr && !h.weights) LOG(INFO) << "Error: weights doesn't exist in mesh file.\n";

    std::string line;
    std::vector<float> values;
    if (existVertices) {
        // Text stores colour as four separate values where the binary format packs one word. For
        // example position, normals and weight make 7 values per line.
        const int verticesValuesInLine = 3 + (h.normals ? 3 : 0) + (h.colors ? 4 : 0) + (h.weights ? 1 : 0) +
                                         (h.vertexFlags ? 1 : 0);
        for (size_t i = 0; i < h.vertexCount; ++i) {
            CHECK(std::getline(in, line)) << "The PLY file ends before its vertex " << i;
            string2floats(line, values, ' ');
            // A line with any other count is refused rather than read at shifted offsets.
            CV_Assert(values.size() == (size_t)verticesValuesInLine);
            if (vertices != nullptr) (*vertices)[i] = cv::Point3f(values[0], values[1], values[2]);
            if (verticesNormals != nullptr && existVerticesNormals) {
                (*verticesNormals)[i] = cv::Point3f(values[3], values[4], values[5]);
            }
            // The weight is taken as the last value on the line.
            if (verticesWeights != nullptr && h.weights) (*verticesWeights)[i] = values.back();
        }
    }
    CHECK(existVertices || !existVerticesNormals);
    CV_Assert(existFaces || !existUvMapping);

    // Face lines are read only for face or texture coordinate output; texture numbers and flags
    // are not delivered by this loader.
    const bool readFaces = (faces != nullptr && existFaces) || (uvMapping != nullptr && existUvMapping);
    for (size_t i = 0; readFaces && i < h.faceCount; ++i) {
        CHECK(std::getline(in, line)) << "The PLY file ends before its face " << i;
        string2floats(line, values, ' ');
        // A blank line still counts as face i; that face keeps its default empty lists.
        if (values.empty()) {
            continue;
        }
        // Our writer puts the face's flag last on its line.
        if (h.faceFlags) {
            // Dropping the flag first leaves values laid out as count, indices, then texture
            // coordinate count and pairs.
            values.pop_back();
            CHECK(!values.empty()) << "PLY face line " << i << " holds only its flag";
        }
        const double firstValue = values[0];
        // The upper bound mirrors the one-byte corner count of the binary format.
        CHECK(firstValue >= 3 && firstValue < 256) << "A PLY face needs 3 to 255 corners, face " << i << " has "
                                                   << firstValue;
        const size_t countVertices = static_cast<size_t>(firstValue);
        if (countVertices != 3) {
            LOG(INFO) << "vertices count in face: " << countVertices;
        }
        // For a triangle with indices and texture coordinates: (1 + 3) + (1 + 6) = 11 values.
        CV_Assert(values.size() ==
                  ((existFaces ? 1 + countVertices : 0) + (existUvMapping ? 1 + 2 * countVertices : 0)));
        if (faces != nullptr && existFaces) {
            std::vector<size_t>& face = (*faces)[i];
            face.resize(countVertices);
            for (size_t k = 0; k < countVertices; ++k) {
                // Values were parsed as floats, so an index is rounded to the nearest integer
                // before its range check.
                const double index = std::nearbyint(values[1 + k]);
                CHECK(index >= 0 && index < static_cast<double>(h.vertexCount))
                    << "PLY face index " << index << " is outside the " << h.vertexCount << " vertices";
                face[k] = static_cast<size_t>(index);
            }
        }
        if (uvMapping != nullptr && existUvMapping) {
            std::vector<cv::Point2d>& corners = (*uvMapping)[i];
            corners.resize(countVertices);
            for (size_t k = 0; k < countVertices; ++k) {
                // Indices occupy values 0 to n, the pair count sits at n + 1 and pairs start at n
                // + 2. For n = 3 the pairs are at 5 and 6, 7 and 8, 9 and 10.
                corners[k] = cv::Point2d(values[countVertices + 2 + 2 * k], 1.0f - values[countVertices + 3 + 2 * k]);
            }
        }
    }
    loadTexture(path, h.textureNames.empty() ? std::string() : h.textureNames[0], texture, textureName);
}

// Binary loader into flat float arrays: three floats per vertex for positions and for normals, six
// per face for texture coordinates, namely the first three corners' u, v pairs. A header with
// per-face texture numbers is refused. Every non-null output is resized from the header counts
// whether or not the header declares that data.
void loadModelFromBinPLYinFloat(std::istream& in, std::vector<float>* vertices, std::vector<float>* verticesNormals,
                                std::vector<std::vector<size_t>>* faces, std::vector<float>* uv, PhysicalUnits* units,
                                std::string* textureName) {
    if (bytesLeft(in) < 0) {
        std::stringstream buffered;
        buffered << in.rdbuf();
        loadModelFromBinPLYinFloat(buffered, vertices, verticesNormals, faces, uv, units, textureName);
        return;
    }
    PlyHeader h;
    parsePlyHeader(in, h, units);
    CHECK(h.ended) << "The PLY header has no end_header line";
    const bool existFacesTextureIndices = h.textureIndices;
    CHECK(!existFacesTextureIndices);
    if (textureName != nullptr) {
        *textureName = h.textureNames.empty() ? std::string() : h.textureNames[0];
    }

    const bool readVertices = h.vertices && h.vertexCount != 0;
    // Face records are read only when some are declared and the caller wants indices or texture
    // coordinates that the header has.
    const bool readFaces = ((faces != nullptr && h.faces) || (uv != nullptr && h.uvMapping)) && h.faceCount != 0;
    // Outputs are sized even for data the header lacks: bound the counts first.
    const int64_t left = bytesLeft(in);
    CHECK(left < 0 || (h.vertexCount <= static_cast<uint64_t>(left) && h.faceCount <= static_cast<uint64_t>(left)))
        << "The PLY header declares more elements than the file holds";
    checkBodySize(h, left, readVertices, readFaces);

    // For example 10 vertices give 30 floats.
    resizeTo(vertices, 3 * h.vertexCount);
    resizeTo(verticesNormals, 3 * h.vertexCount);
    resizeTo(faces, h.faceCount);
    resizeTo(uv, 6 * h.faceCount);
    if (vertices != nullptr && !h.vertices) LOG(INFO) << "Error: vertices doesn't exist in mesh file.\n";
    if (verticesNormals != nullptr && !h.normals) LOG(INFO) << "Error: normals doesn't exist in mesh file.\n";
    if (faces != nullptr && !h.faces) LOG(INFO) << "Error: faces doesn't exist in mesh file.\n";
    if (uv != nullptr && !h.uvMapping) LOG(INFO) << "Error: uvMapping doesn't exist in mesh file.\n";

    const bool existVertices = h.vertices;
    const bool existVerticesNormals = h.normals;
    const bool existFaces = h.faces;
    const bool existUvMapping = h.uvMapping;
    CV_Assert(existVertices || !existVerticesNormals);
    CV_Assert(existFaces || !existUvMapping);

    if (readVertices) {
        const size_t words = vertexRecordWords(h);
        // With positions only, the records match the flat layout exactly, so all are read in one
        // call; with a null output they go into scratch just to move past them to the faces.
        if (words == 3) {
            std::vector<float> scratch;
            std::vector<float>& target = vertices != nullptr ? *vertices : scratch;
            target.resize(3 * h.vertexCount);
            readExact(in, target.data(), 12 * h.vertexCount, "the vertex records");
        } else {
            float record[9];
            for (size_t i = 0; i < h.vertexCount; ++i) {
                readExact(in, record, 4 * words, "the vertex records");
                // The first three words are the position and the next three the normal when
                // present.
                if (vertices != nullptr) std::memcpy(&(*vertices)[3 * i], record, 12);
                if (verticesNormals != nullptr && h.normals) std::memcpy(&(*verticesNormals)[3 * i], record + 3, 12);
            }
        }
    }

    if (readFaces) {
        FaceRecord record;
        for (size_t i = 0; i < h.faceCount; ++i) {
            readFaceRecord(in, h, record);
            if (faces != nullptr && h.faces) (*faces)[i].assign(record.indices.begin(), record.indices.end());
            if (uv != nullptr && h.uvMapping) {
                // Only the first three corners are kept; readFaceRecord guarantees at least six
                // floats, so these indices exist. v is flipped as in the point-based loader.
                for (size_t k = 0; k < 6; k += 2) {
                    (*uv)[6 * i + k] = record.uv[k];
                    (*uv)[6 * i + k + 1] = 1.0f - record.uv[k + 1];
                }
            }
        }
    }
}

// If the file cannot be opened it logs and returns with the outputs untouched; this overload loads
// no texture.
void loadModelFromBinPLYinFloat(const std::string& path, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                                std::vector<float>* uv, PhysicalUnits* units, std::string* textureName) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return;
    }
    loadModelFromBinPLYinFloat(file, vertices, verticesNormals, faces, uv, units, textureName);
}

// Returns false only when the file cannot be opened; otherwise it reads it, decrypting into memory
// first when asked, and returns true.
bool loadModelFromBinPLYinFloat(const std::string& path, bool encrypted, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                                std::vector<float>* uv, PhysicalUnits* units, std::string* textureName) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return false;
    }
    if (encrypted) {
        std::stringstream plain;
        decryptIfstream(file, plain);
        plain.seekg(0);
        loadModelFromBinPLYinFloat(plain, vertices, verticesNormals, faces, uv, units, textureName);
    } else {
        loadModelFromBinPLYinFloat(file, vertices, verticesNormals, faces, uv, units, textureName);
    }
    return true;
}

}  // namespace tesmo

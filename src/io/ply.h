// PLY model files: the header writer and parser, the binary and ASCII writers,
// and the binary, ASCII and flat-float readers.
//
// Layout as written (binary little-endian or ASCII):
//   vertex record: x y z float32 [nx ny nz float32] [red green blue alpha uint8] [w float32]
//   face record:   uint8 n, n int32 indices [uint8 2n, 2n float32 texcoords]
//                  [int32 texnumber] [int32 flags]
// Texture coordinates are stored per face corner as u and 1 - v: in memory v grows
// downward in the texture image, in the file upward. The header names textures in
// "comment TextureFile <file name>" lines and the unit in "comment Physical units: <name>".
//
// Readers check every count and index against the bytes present and throw (check
// layer) on a file that ends early, a count its body cannot hold, a face with fewer
// than three corners, a texture-coordinate count other than twice the corner count,
// or an index outside the vertex list. Contradictory headers raise cv::Exception
// (code -215) as described at each reader.
#pragma once

#include <opencv2/core.hpp>

#include <istream>
#include <string>
#include <vector>

#include "core/types.h"

// The header text, every line ended by "\n". Switches in order: positions,
// normals, faces (index lists), texture coordinates, face flags, texture numbers,
// binary format; then the counts ("element" lines only for counts above 0), the
// comment lines (may be null), the unit, and whether colours and weights follow.
std::string dumpPlyHeader(const std::vector<std::string>& textureNames, bool saveVertices, bool saveVerticesNormals,
                          bool saveFaces, bool saveUvMapping, bool saveFacesFlags, bool saveFacesTextureIndices,
                          bool binary, size_t vertexCount, size_t faceCount, const std::vector<std::string>* comments,
                          PhysicalUnits units, bool saveVerticesColors, bool saveVerticesWeights);

// What a PLY header declares. `vertexFlags` is one extra 4-byte word in each vertex
// record ("property int flags" or "property float value" in the vertex element);
// `faceFlags` is "property int flags" in the face element, which the writers put
// after the texture number.
struct PlyHeader {
    std::vector<std::string> textureNames;
    bool vertices = false;
    bool normals = false;
    bool vertexFlags = false;
    bool colors = false;
    bool weights = false;
    bool faces = false;
    bool uvMapping = false;
    bool textureIndices = false;
    bool faceFlags = false;
    size_t vertexCount = 0;
    size_t faceCount = 0;
    bool ended = false;  // the "end_header" line was read
};

// Reads header lines up to and including the one holding "end_header" (or until
// the stream ends) and records what they declare; the stream is then at the body.
// Lines are recognised by fixed phrases anywhere in them; counts are the number
// after the line's last blank (a count outside 0..2^31-1 throws). The units come
// from the first "Physical units:" line, after its last blank; 0 when absent.
// `units` may be null. Flags and counts are only ever set, never cleared.
void parsePlyHeader(std::istream& in, PlyHeader& header, PhysicalUnits* units);

// The same with one output per declaration; face flags are not reported.
void parsePlyHeader(std::istream& in, std::vector<std::string>& textureNames, bool& existVertices,
                    bool& existVerticesNormals, bool& existVerticesFlags, bool& existVerticesColors,
                    bool& existVerticesWeights, bool& existFaces, bool& existUvMapping,
                    bool& existFacesTextureIndices, size_t& vertexCount, size_t& faceCount, PhysicalUnits* units);

namespace tesmo {

// Writers. A null pointer leaves the attribute out of the file. The whole file is
// built in memory and written at the end (encrypted with `encrypt`), so a failed
// argument check leaves no file. A given `texture` is written with writeImageAtomically
// to `textureName` as passed (never encrypted); the header records only its file name.
// Argument checks (cv::Exception -215): normals need positions of the same count;
// texture coordinates and flags need faces, each face as many UV points as corners;
// colours, weights need one entry per vertex, flags and texture numbers one per
// face; a face has 3..255 corners (3..127 with texture coordinates) and indices
// below 2^31. A file or texture that cannot be written throws (check layer).
void saveModelToBinPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
                       const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                       const cv::Mat* texture, const std::vector<int>* facesFlags,
                       const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt,
                       const std::vector<cv::Vec4b>* verticesColors = nullptr,
                       const std::vector<float>* verticesWeights = nullptr,
                       const std::vector<std::string>* textureNames = nullptr,
                       const std::vector<int>* facesTextureIndices = nullptr);

// ASCII form: positions and normals per vertex line, index list, UVs and flag per
// face line; numbers with 10 significant digits. No colours, weights or texture
// numbers.
void saveModelToTextPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                        const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
                        const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                        const cv::Mat* texture, const std::vector<int>* facesFlags,
                        const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt);

// Flat form: x, y, z per vertex (a remainder ignored) and six UV values per face
// (u, v of three corners; at least six per face are required).
void saveFloatModelToBinPLY(const std::string& path, const std::vector<float>* vertices,
                            const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                            const std::string& textureName, const cv::Mat* texture,
                            const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt);

// Binary reader from the stream's position; reads nothing after the last face
// record it needs. Null outputs are not wanted; a wanted output the header lacks
// logs a WARNING ("Error: vertices doesn't exist in mesh file." ...) and stays as
// it was (texture numbers and face flags silently). Delivered outputs are resized
// to the header counts. `textureName` gets the first TextureFile name as recorded,
// `textureNames` the whole list. A colour's fourth element is not delivered (new
// entries keep 0). Normals without positions raise "existVertices ||
// !existVerticesNormals", texture coordinates without index lists "existFaces ||
// !existUvMapping" (cv::Exception).
void loadModelFromBinPLY(std::istream& in, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                         std::vector<std::vector<cv::Point2d>>* uvMapping, std::string* textureName,
                         PhysicalUnits* units, std::vector<cv::Vec4b>* verticesColors = nullptr,
                         std::vector<float>* verticesWeights = nullptr,
                         std::vector<std::string>* textureNames = nullptr,
                         std::vector<int>* facesTextureIndices = nullptr, std::vector<int>* facesFlags = nullptr);

// File form: an unopenable file logs "Error: can't load mesh from <path>" (INFO)
// and changes nothing. With `encrypted` the whole file is decrypted first. The
// texture image is read from the file's folder and `textureName` receives its
// joined path (loadTexture).
void loadModelFromBinPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                         std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture, std::string* textureName,
                         PhysicalUnits* units, std::vector<cv::Vec4b>* verticesColors = nullptr,
                         std::vector<float>* verticesWeights = nullptr,
                         std::vector<std::string>* textureNames = nullptr,
                         std::vector<int>* facesTextureIndices = nullptr, bool encrypted = false,
                         std::vector<int>* facesFlags = nullptr);

// ASCII reader (as saveModelToTextPLY writes). Vertex lines must hold exactly the
// declared values (assertion "values.size() == (size_t)verticesValuesInLine"),
// face lines the count, indices (rounded to the nearest integer), 2n and the UVs,
// and the flag when declared. Faces with more than three corners log their count
// at INFO level and are read.
void loadModelFromTextPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                          std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                          std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture,
                          std::string* textureName, PhysicalUnits* units, std::vector<float>* verticesWeights);

// Flat-float binary reader of triangle meshes: x, y, z per vertex, six UV values
// per face (v back in the in-memory convention; the first three corners). Every
// wanted output is sized to the header counts, declared or not. Files with texture
// numbers are refused ("Check failed: !existFacesTextureIndices").
void loadModelFromBinPLYinFloat(std::istream& in, std::vector<float>* vertices, std::vector<float>* verticesNormals,
                                std::vector<std::vector<size_t>>* faces, std::vector<float>* uv, PhysicalUnits* units,
                                std::string* textureName);
void loadModelFromBinPLYinFloat(const std::string& path, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                                std::vector<float>* uv, PhysicalUnits* units, std::string* textureName);
// Returns false, silently, when the file cannot be opened.
bool loadModelFromBinPLYinFloat(const std::string& path, bool encrypted, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, std::vector<std::vector<size_t>>* faces,
                                std::vector<float>* uv, PhysicalUnits* units, std::string* textureName);

}  // namespace tesmo

/*
 * Parses a PLY header into a PlyHeader by looking for fixed phrases in each line, stopping after
 * "end_header" so that the stream is left at the body. A single flag, set by "element face" and
 * cleared by "element vertex", decides whether a flags word belongs to the vertex or the face
 * element. The second overload adapts the result to one reference per declaration, seeding the
 * header with the caller's texture names and counts.
 */
#include <cstdlib>
#include <limits>

#include "core/check.h"
#include "io/ply.h"

namespace {

std::string textAfterLastBlank(const std::string& line) {
    // Only a space counts as a blank here, not a tab.
    const size_t blank = line.rfind(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

bool contains(const std::string& line, const char* phrase) { return line.find(phrase) != std::string::npos; }

// A count is a non-negative 32-bit number; anything after its digits (a "\r") is ignored.
size_t parseCount(const std::string& line) {
    // Text without digits reads as 0. For example, "element vertex -1" or a count of 3000000000
    // fails the check.
    const long long value = std::strtoll(textAfterLastBlank(line).c_str(), nullptr, 10);
    CHECK(value >= 0 && value <= std::numeric_limits<int32_t>::max()) << "Invalid element count in PLY header: " << line;
    return static_cast<size_t>(value);
}

}  // namespace

void parsePlyHeader(std::istream& in, PlyHeader& header, PhysicalUnits* units) {
    bool unitsFound = false;
    bool inFaceElement = false;
    std::string line;
    while (std::getline(in, line)) {
        // The units line is tested first, so that comment is never looked at for any other phrase.
        if (units != nullptr && !unitsFound && contains(line, "Physical units:")) {
            *units = string2physicalUnits(textAfterLastBlank(line));
            unitsFound = true;
        } else if (contains(line, "comment TextureFile ")) {
            // The name is the rest of the line (it may hold spaces), without a "\r".
            std::string name = line.substr(line.find("comment TextureFile ") + 20);
            // The "\r" is dropped so that files with CRLF line ends give the same name.
            if (!name.empty() && name.back() == '\r') name.pop_back();
            header.textureNames.push_back(name);
        } else if (contains(line, "element vertex ")) {
            header.vertexCount = parseCount(line);
            inFaceElement = false;
        } else if (contains(line, "property float x")) {
            header.vertices = true;
        } else if (contains(line, "property float nx")) {
            header.normals = true;
        } else if (contains(line, "property int flags") || contains(line, "property float value")) {
            // The same phrase names a vertex word or, after "element face", the face flags.
            (inFaceElement ? header.faceFlags : header.vertexFlags) = true;
        } else if (contains(line, "property uchar red")) {
            header.colors = true;
        } else if (contains(line, "property float w")) {
            header.weights = true;
        } else if (contains(line, "element face ")) {
            header.faceCount = parseCount(line);
            inFaceElement = true;
        } else if (contains(line, "property list uchar int vertex_indices")) {
            header.faces = true;
        } else if (contains(line, "property list uchar float texcoord")) {
            header.uvMapping = true;
        } else if (contains(line, "property int texnumber")) {
            header.textureIndices = true;
        } else if (contains(line, "end_header")) {
            header.ended = true;
            // Stopping here leaves the stream at the first body byte, which the binary readers
            // need.
            break;
        }
    }
    // When no units line appears, even in a header that ended early, the unit becomes unknown.
    if (units != nullptr && !unitsFound) {
        *units = PHYSICAL_UNITS_UNKNOWN;
    }
}

void parsePlyHeader(std::istream& in, std::vector<std::string>& textureNames, bool& existVertices,
                    bool& existVerticesNormals, bool& existVerticesFlags, bool& existVerticesColors,
                    bool& existVerticesWeights, bool& existFaces, bool& existUvMapping,
                    bool& existFacesTextureIndices, size_t& vertexCount, size_t& faceCount, PhysicalUnits* units) {
    PlyHeader header;
    // Seeding with the caller's names means new TextureFile names are appended. For example,
    // {"a.png"} plus a header naming "b.png" gives {"a.png", "b.png"}.
    header.textureNames = textureNames;
    // The counts stay as passed when the header has no element line for them.
    header.vertexCount = vertexCount;
    header.faceCount = faceCount;
    parsePlyHeader(in, header, units);
    textureNames = header.textureNames;
    existVertices = existVertices || header.vertices;
    existVerticesNormals = existVerticesNormals || header.normals;
    existVerticesFlags = existVerticesFlags || header.vertexFlags;
    existVerticesColors = existVerticesColors || header.colors;
    existVerticesWeights = existVerticesWeights || header.weights;
    existFaces = existFaces || header.faces;
    existUvMapping = existUvMapping || header.uvMapping;
    existFacesTextureIndices = existFacesTextureIndices || header.textureIndices;
    vertexCount = header.vertexCount;
    faceCount = header.faceCount;
}

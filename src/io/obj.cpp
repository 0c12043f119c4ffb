/*
 * Writes and reads Wavefront OBJ meshes together with their MTL material file. Saving builds the
 * whole OBJ text in a string stream: the header comments, the vertex and normal lines, then for
 * each face a material switch, that face's own texture-coordinate lines and the face line. When
 * faces are given, the MTL file is written through saveMTL; the texture image is written last.
 * Loading makes one pass over the OBJ lines, counting vertex and texture lines so that every face
 * index is checked against what was listed before it. It then opens the MTL file that the mtllib
 * line names (or the OBJ path plus ".mtl") and hands the first map_Kd name to loadTexture.
 */
#include "io/obj.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/check.h"
#include "io/io_detail.h"
#include "io/model_file_utils.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/string_utils.h"

void addMaterialToMTL(std::ostream& file, const std::string& materialName, const std::string& texturePath) {
    file << "\nnewmtl " << materialName << "\n";
    // No ambient colour and the plain diffuse model (illum 1): what importers read as
    // an unlit-free, non-metallic textured surface.
    file << "Ka 0.000000 0.000000 0.000000\nKd 1.000000 1.000000 1.000000\nKs 0.000000 0.000000 0.000000\n";
    file << "Tr 0.000000\nillum 1\nNs 0.000000\n";
    if (!texturePath.empty()) {
        // Only the file name is written, without its folder, so the texture is looked up beside
        // the MTL file.
        file << "map_Kd " << getBasename(texturePath) << "\n";
    }
}

// Material i is the texture name at index i, which matches the face texture numbers that
// saveModelToOBJ writes as "usemtl material_<i>". "material_unknown" has no map_Kd line and serves
// faces with a negative number.
void saveMTL(const std::string& path, const std::vector<std::string>& textureNames, bool addUnknownMaterial) {
    std::ostringstream file;
    file << "# " << getLabel() << "\n";
    for (size_t i = 0; i < textureNames.size(); ++i) {
        addMaterialToMTL(file, "material_" + std::to_string(i), textureNames[i]);
    }
    if (addUnknownMaterial) {
        addMaterialToMTL(file, "material_unknown", "");
    }
    writeFileAtomically(path, file.str());
}

namespace tesmo {

void saveModelToOBJ(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
                    const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                    const cv::Mat* texture, const std::vector<std::string>* comments, PhysicalUnits units,
                    bool encrypt, const std::vector<cv::Vec4b>* verticesColors,
                    const std::vector<float>* verticesWeights, const std::vector<std::string>* textureNames,
                    const std::vector<int>* facesTextureIndices) {
    // Both of these fail through the check layer as soon as a colour or weight list is passed,
    // even an empty one.
    CHECK(!verticesColors) << "Not implemented yet!";
    CHECK(!verticesWeights) << "Not implemented yet!";
    const bool saveVertices = vertices != nullptr;
    const bool saveVerticesNormals = verticesNormals != nullptr;
    const bool saveFaces = faces != nullptr;
    const bool saveUvMapping = uvMapping != nullptr;
    // Normals without vertices, or UVs without faces, raise cv::Exception before anything is
    // written.
    CV_Assert(saveVertices || !saveVerticesNormals);
    CV_Assert(saveFaces || !saveUvMapping);

    std::stringstream stream;
    // Ten significant digits apply to every number written below, positions and UVs alike.
    stream.precision(10);
    stream << "# " << getLabel() << "\n";
    stream << "# " << getPhysicalUnitsLine(units) << "\n";
    if (comments != nullptr) {
        for (const std::string& comment : *comments) stream << "# " << comment << "\n";
    }
    if (saveVertices) stream << "# Vertices: " << vertices->size() << "\n";
    if (saveFaces) stream << "# Faces: " << faces->size() << "\n";
    if (saveUvMapping) {
        size_t points = 0;
        for (const auto& corners : *uvMapping) points += corners.size();
        stream << "# Texture points: " << points << "\n";
    }
    // The MTL name is the OBJ file name plus ".mtl", which matches the path given to saveMTL
    // below. For example, "out/model.obj" gives "mtllib ./model.obj.mtl".
    stream << "mtllib ./" << getBasename(path) << ".mtl\n";
    if (saveVertices) {
        for (const cv::Point3f& p : *vertices) {
            stream << "v " << static_cast<double>(p.x) << " " << static_cast<double>(p.y) << " "
                   << static_cast<double>(p.z) << "\n";
        }
    }
    if (saveVerticesNormals) {
        for (const cv::Point3f& n : *verticesNormals) {
            stream << "vn " << static_cast<double>(n.x) << " " << static_cast<double>(n.y) << " "
                   << static_cast<double>(n.z) << "\n";
        }
    }

    // Normals are referenced from the faces only when there is one per vertex, because a corner's
    // normal index is its vertex index. With any other count the "vn" lines are still written but
    // no face refers to them. Dereferencing `vertices` is sound here, because normals imply
    // vertices.
    const bool referenceNormals = saveVerticesNormals && verticesNormals->size() == vertices->size();
    bool unknownMaterial = false;
    if (saveFaces) {
        // Without per-face numbers, every face uses material_0, switched to once before the first
        // face.
        if (facesTextureIndices != nullptr) {
            CHECK(faces->size() == facesTextureIndices->size());
        } else {
            stream << "usemtl material_0\n";
        }
        // One UV list per face: a shorter list would be read past its end.
        CV_Assert(!saveUvMapping || uvMapping->size() == faces->size());
        // Each corner gets a "vt" line of its own, so this counter is the 1-based number of the
        // next vt line. For two triangles, the faces refer to vt 1..3 and 4..6.
        size_t textureCoordinate = 1;
        for (size_t i = 0; i < faces->size(); ++i) {
            if (facesTextureIndices != nullptr) {
                const int material = (*facesTextureIndices)[i];
                // A switch is written only when the number changes from the previous face. For
                // numbers 0, 0, 1, -1, switches go before faces 0, 2 and 3, the last one to
                // material_unknown.
                if (i == 0 || material != (*facesTextureIndices)[i - 1]) {
                    stream << "usemtl material_" << (material < 0 ? std::string("unknown") : std::to_string(material))
                           << "\n";
                }
                // Any negative number adds the "material_unknown" block to the MTL file.
                unknownMaterial = unknownMaterial || material < 0;
            }
            const std::vector<size_t>& face = (*faces)[i];
            if (saveUvMapping) {
                CV_Assert((*faces)[i].size() == (*uvMapping)[i].size());
                for (const cv::Point2d& uv : (*uvMapping)[i]) {
                    // v is flipped because it grows downward in memory and upward in OBJ. A v of
                    // 0.25 is written as 0.75, and the reader flips it back.
                    stream << "vt " << uv.x << " " << 1.0 - uv.y << "\n";
                }
            }
            stream << "f";
            for (size_t index : face) {
                // OBJ indices are 1-based. The corner forms written are "v", "v/vt", "v//vn" and
                // "v/vt/vn".
                stream << " " << index + 1;
                if (saveUvMapping) stream << "/" << textureCoordinate++;
                // Per-vertex normals are referenced by every corner, so importers use them.
                if (referenceNormals) stream << (saveUvMapping ? "/" : "//") << index + 1;
            }
            stream << "\n";
        }
        // The MTL file is written only for faces, and never encrypted. It lists either the whole
        // textureNames list or just textureName.
        saveMTL(path + ".mtl", textureNames != nullptr ? *textureNames : std::vector<std::string>{textureName},
                unknownMaterial);
    }
    // This marker has no trailing line break.
    stream << "# End of File";
    saveStreamToFile(stream, path, encrypt);
    if (texture != nullptr) {
        // The image goes to textureName as passed, folder included, while the MTL file keeps only
        // its file name.
        writeImageAtomically(textureName, *texture);
    }
}

void saveFloatModelToOBJ(const std::string& path, const std::vector<float>* vertices,
                         const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                         const std::string& textureName, const cv::Mat* texture,
                         const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt) {
    // The flat arrays are turned into point and UV lists and passed on. No normals are written,
    // and the faces are passed through unchanged.
    const tesmo::detail::FlatModelArrays arrays(vertices, faces, uv);
    saveModelToOBJ(path, arrays.vertices(), nullptr, faces, arrays.uvs(),
                   textureName, texture, comments, units, encrypt);
}

namespace {

// Reads an index field; OBJ indices are 1-based and must name an entry listed
// before the face (relative, negative indices are not supported).
size_t objIndex(const char* field, size_t listed, const char* what, const std::string& line) {
    char* end = nullptr;
    // strtol stops at the first '/', so "3/7/2" reads as 3. No digits at all leave end == field.
    const long value = std::strtol(field, &end, 10);
    // Zero and negatives are refused, as is an index above the count of lines read so far. For
    // example, "f 1 2 5" after four "v" lines is fatal.
    if (end == field || value < 1 || value > INT_MAX || static_cast<size_t>(value) > listed) {
        LOG(FATAL) << "Wrong data format! " << what << " index out of range (" << listed << " listed) in: " << line;
    }
    return static_cast<size_t>(value - 1);
}

std::string textAfterLastSpace(const std::string& line) {
    const size_t space = line.rfind(' ');
    // This is the whole line when it holds no space.
    return space == std::string::npos ? line : line.substr(space + 1);
}

}  // namespace

void loadModelFromOBJ(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* normals,
                      std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uvMapping,
                      cv::Mat* texture, std::string* textureName, PhysicalUnits* units) {
    std::ifstream in(path);
    if (!in.is_open()) {
        LOG(INFO) << "Error: can't load mesh from " << path << "\n";
        return;
    }
    bool unitsFound = false;
    std::string mtlName;
    std::vector<cv::Point2f> textureCoordinates;
    std::vector<float> values;
    // These count every "v" and "vt" line, even when that output is not wanted. Face indices are
    // therefore checked against the file itself, not against what was delivered.
    size_t vertexLines = 0;
    size_t textureLines = 0;
    std::string line;
    while (std::getline(in, line)) {
        cleanLine(line);
        if (line.empty()) continue;
        // Only the first units line counts. When `units` is null the line falls through to the
        // keyword test, which it does not match.
        if (units != nullptr && !unitsFound && line.find("Physical units:") != std::string::npos) {
            *units = string2physicalUnits(textAfterLastSpace(line));
            unitsFound = true;
            continue;
        }
        // The two-character prefix separates "v " from "vn" and "vt"; "mt" stands for the mtllib
        // line. Face lines are read only when faces are wanted.
        const std::string keyword = line.substr(0, 2);
        if (keyword == "mt") {
            // The name runs to the end of the line: it may hold spaces.
            const size_t space = line.find(' ');
            // When a file has several mtllib lines, the last one wins.
            mtlName = space == std::string::npos ? std::string() : vantor::trimString(line.substr(space + 1), " \t");
        } else if (keyword == "v ") {
            ++vertexLines;
            if (vertices == nullptr) continue;
            string2floats(vantor::trimString(line.substr(2), " \r\n\t"), values, ' ');
            // Values after the third, such as colours, are ignored.
            if (values.size() < 3) LOG(FATAL) << "Wrong data format!";
            vertices->emplace_back(values[0], values[1], values[2]);
        } else if (keyword == "vn") {
            if (normals == nullptr) continue;
            string2floats(line.size() > 3 ? line.substr(3) : std::string(), values, ' ');
            if (values.size() != 3) LOG(FATAL) << "Wrong data format!";
            normals->emplace_back(values[0], values[1], values[2]);
        } else if (keyword == "vt") {
            ++textureLines;
            if (uvMapping == nullptr) continue;
            string2floats(line.size() > 3 ? line.substr(3) : std::string(), values, ' ');
            // A "vt" line with a third value is refused.
            if (values.size() != 2) LOG(FATAL) << "Wrong data format!";
            textureCoordinates.emplace_back(values[0], 1.0f - values[1]);
        } else if (keyword == "f " && faces != nullptr) {
            // Corners start at position 2 and after every later space.
            std::vector<size_t> starts{2};
            // This gives the corner count. For example, "f 1/1 2/2 3/3" has starts 2, 6 and 10, so
            // n = 3.
            for (size_t p = line.find(' ', 2); p != std::string::npos; p = line.find(' ', p + 1)) starts.push_back(p + 1);
            const size_t n = starts.size();
            size_t slashes = 0;
            for (char c : line) slashes += c == '/';
            // A consistent face has 0 slashes (v), n slashes (v/vt) or 2n slashes (v/vt/vn or
            // v//vn). With n = 3, "f 1/1/1 2 3//3" has 4 slashes and is refused.
            if (slashes != 0 && slashes != n && slashes != 2 * n) {
                LOG(FATAL) << "Wrong data format! Mixed corner forms in face: " << line;
            }
            if (n < 3) LOG(FATAL) << "Wrong data format! A face needs three corners: " << line;
            std::vector<size_t> face(n);
            std::vector<cv::Point2d> corners;
            bool withTexture = slashes != 0;
            for (size_t k = 0; k < n; ++k) {
                const char* corner = line.c_str() + starts[k];
                // A corner ends at the space before the next start, or at the end of the line, so
                // memchr cannot find a later corner's slash.
                const char* end = line.c_str() + (k + 1 < n ? starts[k + 1] - 1 : line.size());
                face[k] = objIndex(corner, vertexLines, "vertex", line);
                const char* slash = static_cast<const char*>(std::memchr(corner, '/', end - corner));
                if (slash == nullptr) {
                    // This catches a corner without a slash whose count of slashes still matched,
                    // such as "f 1//1 2//2 3 4/4/4".
                    if (slashes != 0) LOG(FATAL) << "Wrong data format! Mixed corner forms in face: " << line;
                    continue;
                }
                // A "v//vn" corner leaves the face without a UV list. The normal index is not
                // read.
                if (slash[1] == '/') {  // v//vn: no texture coordinate
                    withTexture = false;
                    continue;
                }
                // strtol stops at a second slash, so "2/5/1" reads texture index 5. Whenever
                // uvMapping is wanted, every counted "vt" line was also stored, so t is inside
                // textureCoordinates.
                const size_t t = objIndex(slash + 1, textureLines, "texture coordinate", line);
                if (uvMapping != nullptr) corners.emplace_back(textureCoordinates[t].x, textureCoordinates[t].y);
            }
            faces->push_back(face);
            // A face without texture indices adds no list, so uvMapping can end up shorter than
            // faces.
            if (uvMapping != nullptr && withTexture) uvMapping->push_back(corners);
        }
    }
    if (units != nullptr && !unitsFound) *units = PHYSICAL_UNITS_UNKNOWN;

    // The MTL file must stay in the OBJ file's folder, like every name taken from a file.
    const std::string folder = getBasePath(path);
    std::string mtlPath;
    // Without an mtllib line the name the writer uses is assumed.
    if (mtlName.empty()) {
        mtlPath = path + ".mtl";
    } else {
        // The "./" that the writer puts in front is dropped, so "./model.obj.mtl" becomes
        // "model.obj.mtl" in the OBJ's folder.
        const std::string name = (mtlName.size() > 1 && mtlName.compare(0, 2, "./") == 0) ? mtlName.substr(2) : mtlName;
        detail::checkRelativeName(name, "MTL file name");
        mtlPath = pathJoin(folder, name);
    }
    std::ifstream mtl(mtlPath);
    // The geometry appended so far stays, but texture and textureName are left untouched.
    if (!mtl.is_open()) {
        LOG(INFO) << "Error: can't load mtl from " << mtlPath << "\n";
        return;
    }
    std::string textureFile;
    while (std::getline(mtl, line)) {
        cleanLine(line);
        // The phrase may stand anywhere in a line, and the first match wins.
        const size_t key = line.find("map_Kd ");
        if (key != std::string::npos) {
            // The file name is the rest of the line (it may hold spaces).
            textureFile = vantor::trimString(line.substr(key + 7), " \t");
            break;
        }
    }
    loadTexture(path, textureFile, texture, textureName);
}

}  // namespace tesmo

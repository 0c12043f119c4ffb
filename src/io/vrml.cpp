/*
 * Writes and reads one VRML 2.0 IndexedFaceSet as text. The writer builds the whole file in a
 * string stream and hands it to saveStreamToFile only once it is complete, then writes the texture
 * image on its own; saveFloatModelToVRML converts flat arrays and forwards to it. The reader scans
 * lines for block keywords and lets readBlock gather each bracketed list into one reused vector of
 * doubles; polygons splits index lists at their -1 terminators. Texture coordinates and their
 * index list are read separately and joined into per-face UV lists only after the whole file is
 * scanned, so their order in the file does not matter.
 */
#include "io/vrml.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/check.h"
#include "io/io_detail.h"
#include "io/model_file_utils.h"
#include "utils/output_file.h"

namespace tesmo {

namespace {

// Four triples per line, ", " between them, the last followed directly by "]".
template <typename Triple>
void writeTriples(std::ostream& out, size_t count, Triple triple) {
    // For five items the output is "[", a newline, four items joined by ", " and followed by ", ",
    // a newline, then the fifth item directly followed by "]". `triple` maps an index to three
    // doubles, so positions and colours share this writer.
    out << "[";
    for (size_t i = 0; i < count; ++i) {
        // The break comes before items 0, 4, 8 and so on, so the first item always starts on the
        // line after "[". readBlock skips the "[" line, so anything written on it would not be
        // read back.
        if (i % 4 == 0) out << "\n";
        const cv::Vec3d t = triple(i);
        out << t[0] << " " << t[1] << " " << t[2];
        if (i + 1 < count) out << ", ";
    }
    out << "]\n";
}

}  // namespace

void saveModelToVRML(const std::string& path, const std::vector<cv::Point3f>* vertices,
                     const std::vector<std::vector<size_t>>* faces, const std::vector<std::vector<cv::Point2d>>* uv,
                     const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>* comments,
                     PhysicalUnits units, bool encrypt, const std::vector<cv::Vec4b>* colors) {
    // Each UV list is paired with the face of the same index, and the coordIndex block below
    // dereferences `faces` whenever `uv` is set.
    CHECK(uv == nullptr || faces != nullptr) << "Texture coordinates need faces";
    std::stringstream s;
    // The precision applies to every number streamed into `s` afterwards, including UVs and colour
    // fractions.
    s.precision(10);
    s << "#VRML V2.0 utf8\n# " << getLabel() << "\n# " << getPhysicalUnitsLine(units) << "\n";
    if (comments != nullptr) {
        for (const std::string& comment : *comments) s << "# " << comment << "\n";
    }
    s << "NavigationInfo {type [ \"EXAMINE\", \"ANY\" ]}\n";
    s << "Transform {\nscale 1 1 1\ntranslation 0 0 0\nchildren\n[\nShape\n{\ngeometry IndexedFaceSet\n{\n"
         "creaseAngle .5\nsolid FALSE\n";
    if (vertices != nullptr) {
        s << "coord Coordinate\n{\npoint\n";
        writeTriples(s, vertices->size(), [&](size_t i) {
            const cv::Point3f& p = (*vertices)[i];
            return cv::Vec3d(p.x, p.y, p.z);
        });
        s << "}\n";
    }
    if (colors != nullptr) {
        s << "color Color\n{\ncolor";
        writeTriples(s, colors->size(), [&](size_t i) {
            const cv::Vec4b& c = (*colors)[i];
            // Only channels 0..2 are written, each as a fraction of 255 (128 becomes about 0.502);
            // channel 3 is dropped. The reader multiplies by 255 and rounds back.
            return cv::Vec3d(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f);
        });
        s << "}\n";
    }
    if (uv != nullptr) {
        CHECK_EQ(uv->size(), faces->size()) << "One texture-coordinate list per face is needed";
        // All corners of all faces go into one flat point list, face after face.
        s << "texCoord TextureCoordinate\n{\npoint\n[";
        for (size_t f = 0; f < uv->size(); ++f) {
            CHECK_EQ((*uv)[f].size(), (*faces)[f].size()) << "One texture coordinate per corner of face " << f;
            if (f % 4 == 0) s << "\n";
            // v is stored flipped as 1 - v; the loader applies the same flip, which restores it.
            for (const cv::Point2d& p : (*uv)[f]) s << p.x << " " << 1.0 - p.y << " ";
        }
        s << "\n]\n}\ntexCoordIndex\n[";
        // Every corner got its own point above, so the index list is a running counter: faces of 3
        // and 4 corners give "0 1 2 -1 3 4 5 6 -1".
        size_t corner = 0;
        for (size_t f = 0; f < uv->size(); ++f) {
            if (f % 4 == 0) s << "\n";
            for (size_t k = 0; k < (*uv)[f].size(); ++k) s << corner++ << " ";
            s << "-1 ";
        }
        s << "\n]\n";
    }
    // `faces` is non-null here even when only `uv` is set, because of the check at the top of the
    // function.
    if (uv != nullptr || faces != nullptr) {
        s << "coordIndex\n[";
        for (size_t f = 0; f < faces->size(); ++f) {
            if (f % 6 == 0) s << "\n";
            for (size_t index : (*faces)[f]) s << index << " ";
            s << "-1 ";
        }
        s << "\n]\n";
    }
    s << "}\nappearance Appearance\n{\nmaterial Material\n{\nambientIntensity 0.2\ndiffuseColor 0.9 0.9 0.9\n"
         "specularColor .1 .1 .1\nshininess .5\n}\n";
    if (uv != nullptr) {
        // Only the file name goes into the model, so the image is looked up beside the model file,
        // while it is written to `textureName` as passed.
        s << "texture ImageTexture { url \"" << getBasename(textureName) << "\" }\n";
    }
    s << "}\n}\n]\n}\n";
    // The model file is written before the texture; if this call throws, the texture is not
    // written.
    saveStreamToFile(s, path, encrypt);
    if (texture != nullptr) {
        writeImageAtomically(textureName, *texture);
    }
}

void saveFloatModelToVRML(const std::string& path, const std::vector<float>* vertices,
                          const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                          const std::string& textureName, const cv::Mat* texture,
                          const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt,
                          const std::vector<cv::Vec4b>* colors) {
    // The converted arrays live in this local, so the pointers passed on stay valid for the whole
    // call.
    const tesmo::detail::FlatModelArrays arrays(vertices, faces, uv);
    saveModelToVRML(path, arrays.vertices(), faces, arrays.uvs(), textureName,
                    texture, comments, units, encrypt, colors);
}

namespace {

// The kind decides the parsing: Indices are parsed as integers, and only Numbers also reads the
// values on the line that holds "]".
enum class Block { Numbers, TextureCoordinates, Indices };

// Reads a block after its keyword line: lines up to the one holding "[" are passed
// over, then data lines until "]".
void readBlock(std::istream& in, Block kind, bool commaSeparated, std::vector<double>& numbers) {
    // The caller reuses one vector for every block, so earlier contents are dropped first.
    numbers.clear();
    std::string line;
    bool open = false;
    std::vector<float> values;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // The line holding "[" is consumed without being parsed.
        if (!open) {
            open = line.find('[') != std::string::npos;
            continue;
        }
        const bool closes = line.find(']') != std::string::npos;
        // For TextureCoordinates and Indices the closing line is dropped unparsed. Numbers parses
        // it first and then stops at the check at the end of the loop.
        if (closes && kind != Block::Numbers) break;
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos) {
            if (kind == Block::Indices) {
                cleanLine(line);
                // Commas separate indices only when the caller allows them and the line contains
                // one; the coordIndex caller allows them, the texCoordIndex caller does not.
                const char delimiter = commaSeparated && line.find(',') != std::string::npos ? ',' : ' ';
                // Indices are read as integers: floats would round those above 2^24.
                size_t start = line.find_first_not_of(' ');
                while (start < line.size()) {
                    size_t end = line.find(delimiter, start);
                    if (end == std::string::npos) end = line.size();
                    if (end == start) break;
                    // A "-1" passes through as -1.0, so polygons can find the terminators.
                    numbers.push_back(static_cast<double>(std::strtoll(line.c_str() + start, nullptr, 10)));
                    start = end + 1;
                }
            } else {
                string2floats(line.substr(first), values, ' ');
                numbers.insert(numbers.end(), values.begin(), values.end());
            }
        }
        if (closes) break;
    }
}

// Splits an index list at its "-1" terminators (a last polygon may lack one).
std::vector<std::vector<size_t>> polygons(const std::vector<double>& numbers, const char* what) {
    std::vector<std::vector<size_t>> result;
    std::vector<size_t> polygon;
    for (double value : numbers) {
        // Example: 0 1 2 -1 2 3 0 gives {0,1,2} and {2,3,0}. Two -1 in a row give an empty
        // polygon.
        if (value == -1) {
            result.push_back(polygon);
            polygon.clear();
            continue;
        }
        // Only values from 0 to INT_MAX get through, so the conversion to size_t is exact.
        if (value < 0 || value > static_cast<double>(INT_MAX)) {
            LOG(FATAL) << "Wrong VRML file! Invalid " << what << " index " << value;
        }
        polygon.push_back(static_cast<size_t>(value));
    }
    // A last polygon with no terminator is kept.
    if (!polygon.empty()) result.push_back(polygon);
    return result;
}

}  // namespace

void loadModelFromVRML(const std::string& path, std::vector<cv::Point3f>* vertices,
                       std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uv,
                       cv::Mat* texture, std::string* textureName, PhysicalUnits* units,
                       std::vector<cv::Vec4b>* colors) {
    std::ifstream in(path);
    if (!in.is_open()) {
        LOG(INFO) << "Error: can't load mesh from " << path << "\n";
        // Returns with every output left as passed.
        return;
    }
    // verticesRead gates the face range check, which needs the vertex count taken from this file.
    bool unitsFound = false;
    bool verticesRead = false;
    std::vector<cv::Point2d> coordinates;
    std::vector<std::vector<size_t>> textureFaces;
    std::string textureFile;
    std::vector<double> numbers;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first units line counts; its value is the last space-separated word of the
        // line.
        if (units != nullptr && !unitsFound && line.find("Physical units:") != std::string::npos) {
            const size_t space = line.rfind(' ');
            *units = string2physicalUnits(space == std::string::npos ? line : line.substr(space + 1));
            unitsFound = true;
        } else if (vertices != nullptr && line.find("coord Coordinate") != std::string::npos) {
            readBlock(in, Block::Numbers, false, numbers);
            // A count not divisible by 3 is only logged; the integer division keeps the whole
            // triples and drops the remaining numbers.
            if (numbers.size() % 3 != 0) LOG(ERROR) << "Wrong VRML file!";
            vertices->resize(numbers.size() / 3);
            for (size_t i = 0; i < vertices->size(); ++i) {
                (*vertices)[i] = cv::Point3f(float(numbers[3 * i]), float(numbers[3 * i + 1]), float(numbers[3 * i + 2]));
            }
            verticesRead = true;
        } else if (colors != nullptr && line.find("color Color") != std::string::npos) {
            readBlock(in, Block::Numbers, false, numbers);
            if (numbers.size() % 3 != 0) LOG(ERROR) << "Wrong VRML file!";
            colors->resize(numbers.size() / 3);
            for (size_t i = 0; i < colors->size(); ++i) {
                for (int c = 0; c < 3; ++c) {
                    // Fractions are scaled back to 0..255, clamped, and rounded by nearbyint in
                    // the current rounding mode: 0.5 gives 127.5, which rounds to 128.
                    const float scaled = static_cast<float>(numbers[3 * i + c]) * 255.f;
                    (*colors)[i][c] = cv::saturate_cast<uchar>(std::nearbyint(std::min(std::max(scaled, 0.f), 255.f)));
                }
            }
        } else if (faces != nullptr && line.find("coordIndex") != std::string::npos &&
                   line.find("texCoordIndex") == std::string::npos) {
            // A later coordIndex block replaces the faces read from an earlier one.
            readBlock(in, Block::Indices, true, numbers);
            *faces = polygons(numbers, "vertex");
        } else if (uv != nullptr && line.find("texCoord TextureCoordinate") != std::string::npos) {
            readBlock(in, Block::TextureCoordinates, false, numbers);
            if (numbers.size() % 2 != 0) LOG(ERROR) << "Wrong VRML file!";
            coordinates.resize(numbers.size() / 2);
            for (size_t i = 0; i < coordinates.size(); ++i) {
                // Undoes the writer's 1 - v flip.
                coordinates[i] = cv::Point2d(numbers[2 * i], 1.0 - numbers[2 * i + 1]);
            }
        } else if (uv != nullptr && line.find("texCoordIndex") != std::string::npos) {
            readBlock(in, Block::Indices, false, numbers);
            textureFaces = polygons(numbers, "texture coordinate");
        } else if (line.find("texture ImageTexture") != std::string::npos) {
            // The name is taken between the first and last quote; a line without quotes is used
            // whole. This line is read even when `uv` is null, because loadTexture receives the
            // name in any case.
            const size_t first = line.find('"');
            const size_t last = line.rfind('"');
            textureFile = first == std::string::npos ? line : line.substr(first + 1, last - first - 1);
        }
    }
    // A file without a units line reports unknown units instead of leaving the value as passed.
    if (units != nullptr && !unitsFound) *units = PHYSICAL_UNITS_UNKNOWN;
    if (faces != nullptr && verticesRead) {
        for (const std::vector<size_t>& face : *faces) {
            for (size_t index : face) {
                // Indices were only bounded by INT_MAX while parsing; here each is held to the
                // vertex count read from this file.
                CHECK_LT(index, vertices->size()) << "A VRML face names a missing vertex";
            }
        }
    }
    // UVs are rebuilt only when both the coordinates and their index list were found; otherwise
    // `uv` keeps what the caller passed.
    if (uv != nullptr && !coordinates.empty() && !textureFaces.empty()) {
        uv->clear();
        for (const std::vector<size_t>& corners : textureFaces) {
            std::vector<cv::Point2d> points;
            for (size_t index : corners) {
                if (index >= coordinates.size()) {
                    LOG(ERROR) << "Wrong VRML file!";
                    // An out-of-range texture index is logged and replaced by coordinate 0, so
                    // each face keeps one UV per corner.
                    index = 0;
                }
                points.push_back(coordinates[index]);
            }
            uv->push_back(points);
        }
    }
    // Called even when the file had no texture line, in which case textureFile is empty.
    loadTexture(path, textureFile, texture, textureName);
}

}  // namespace tesmo

/*
 * Builds a glTF 2.0 scene as a JSON tree in root alongside one growing byte buffer, then writes it
 * as a .gltf text file with an external or embedded buffer, or as a binary GLB container. Each Add
 * method packs its data into the buffer through appendBlock, records a bufferView and an accessor
 * that point at that block by offset, and wires the accessor index into a mesh primitive,
 * material, skin, node or animation. AddModel comes first, because the mesh index it returns is
 * what normals, textures, tangents, blendshapes and skeletons attach to. AddSkeleton then replaces
 * the node list and scene roots that AddModel built. The writers run last: they fill in default
 * names, add the buffers entry and serialise.
 */
#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/check.h"
#include "io/gltf.h"
#include "resources/encoding.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/string_utils.h"

namespace vantor {

namespace GltfNodeNames {
// The macro defines a constant std::string whose name and value are the same token, so N::POSITION
// holds "POSITION". It is undefined again after the animated-property names.
#define VANTOR_GLTF_NAME(n) const std::string n = #n;
VANTOR_GLTF_NAME(LINEAR) VANTOR_GLTF_NAME(JOINTS_0) VANTOR_GLTF_NAME(POSITION) VANTOR_GLTF_NAME(TEXCOORD_0)
VANTOR_GLTF_NAME(WEIGHTS_0) VANTOR_GLTF_NAME(COLOR_0) VANTOR_GLTF_NAME(accessors) VANTOR_GLTF_NAME(animations)
VANTOR_GLTF_NAME(attributes) VANTOR_GLTF_NAME(buffer) VANTOR_GLTF_NAME(buffers) VANTOR_GLTF_NAME(bufferView)
VANTOR_GLTF_NAME(bufferViews) VANTOR_GLTF_NAME(byteLength) VANTOR_GLTF_NAME(byteOffset) VANTOR_GLTF_NAME(byteStride)
VANTOR_GLTF_NAME(channels) VANTOR_GLTF_NAME(children) VANTOR_GLTF_NAME(componentType) VANTOR_GLTF_NAME(count)
VANTOR_GLTF_NAME(indices) VANTOR_GLTF_NAME(input) VANTOR_GLTF_NAME(interpolation)
VANTOR_GLTF_NAME(inverseBindMatrices) VANTOR_GLTF_NAME(joints) VANTOR_GLTF_NAME(matrix) VANTOR_GLTF_NAME(mesh)
VANTOR_GLTF_NAME(meshes) VANTOR_GLTF_NAME(name) VANTOR_GLTF_NAME(node) VANTOR_GLTF_NAME(nodes)
VANTOR_GLTF_NAME(output) VANTOR_GLTF_NAME(path) VANTOR_GLTF_NAME(primitives) VANTOR_GLTF_NAME(rotation)
VANTOR_GLTF_NAME(sampler) VANTOR_GLTF_NAME(samplers) VANTOR_GLTF_NAME(scale) VANTOR_GLTF_NAME(skeleton)
VANTOR_GLTF_NAME(skin) VANTOR_GLTF_NAME(skins) VANTOR_GLTF_NAME(target) VANTOR_GLTF_NAME(translation)
VANTOR_GLTF_NAME(type) VANTOR_GLTF_NAME(uri) VANTOR_GLTF_NAME(images) VANTOR_GLTF_NAME(textures)
VANTOR_GLTF_NAME(mimeType) VANTOR_GLTF_NAME(extras) VANTOR_GLTF_NAME(targetNames)
}  // namespace GltfNodeNames
namespace GLTFType {
// Accessor type strings, passed as the type argument of CreateAccessor; the component count (1 for
// SCALAR, 3 for VEC3, 16 for MAT4) must match the bytes in the block.
VANTOR_GLTF_NAME(SCALAR) VANTOR_GLTF_NAME(VEC2) VANTOR_GLTF_NAME(VEC3) VANTOR_GLTF_NAME(VEC4) VANTOR_GLTF_NAME(MAT2)
VANTOR_GLTF_NAME(MAT3) VANTOR_GLTF_NAME(MAT4)
}  // namespace GLTFType
namespace GltfAnimatedProperty {
// Values for a channel's target path. They repeat names from GltfNodeNames but are kept in their
// own namespace for the animation code.
VANTOR_GLTF_NAME(translation) VANTOR_GLTF_NAME(rotation) VANTOR_GLTF_NAME(scale) VANTOR_GLTF_NAME(weights)
#undef VANTOR_GLTF_NAME
}  // namespace GltfAnimatedProperty

// Header and chunk-type words of the binary container. WriteToGLB writes them as raw 32-bit values
// in host byte order.
const uint32_t glbMagic = 0x46546C67;
const uint32_t glbVersion = 2;
const uint32_t glbJsonChunkType = 0x4E4F534A;
const uint32_t glbBufferChunkType = 0x004E4942;

namespace N = GltfNodeNames;

namespace {

// Styled output indents by three spaces and is used for .gltf files and GetJson. Compact output is
// used inside GLB and gets a trailing newline, after which WriteToGLB adds its space padding.
std::string jsonText(const Json::Value& value, bool styled) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = styled ? "   " : "";
    return Json::writeString(builder, value) + (styled ? "" : "\n");
}

// URIs of side files: bytes outside the unreserved set (and "/") as %XX.
std::string percentEncode(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        // Example: "my tex.png" becomes "my%20tex.png". The c < 128 test keeps bytes above 127
        // encoded even where the locale's isalnum accepts them, so the two UTF-8 bytes of "é"
        // become "%C3%A9".
        if (std::isalnum(c) && c < 128) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// If pathToFilename gives "car.v2.glb", the stem is "car.v2". A name whose only dot is the first
// character, such as ".hidden", is kept whole rather than becoming empty.
std::string fileStem(const std::string& path) {
    const std::string name = pathToFilename(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Builds a JSON array of reals. It is used for the one-element min and max of time accessors and
// for node scale.
Json::Value realArray(std::initializer_list<double> values) {
    Json::Value array(Json::arrayValue);
    for (double v : values) array.append(v);
    return array;
}

}  // namespace

// Writing at index size() appends. On a null value jsoncpp turns it into an array, so callers can
// pass root[...] for a member that does not exist yet. The returned index is how other elements
// refer to the new one; the first insert into an empty array returns 0.
int InsertToJsonArray(Json::Value& array, const Json::Value& value) {
    const int index = static_cast<int>(array.size());
    array[index] = value;
    return index;
}

// With a file name, the bytes are written to that file and the uri holds only the percent-encoded
// file name, so the side file must sit next to the document. With an empty name, the bytes are
// embedded as a base64 data URI. byteLength is the length passed in, with no padding added here.
Json::Value CreateBuffer(const void* data, int length, const std::string& bufferFileName) {
    Json::Value result;
    result[N::byteLength] = length;
    if (!bufferFileName.empty()) {
        writeFileAtomically(bufferFileName, data, static_cast<size_t>(length));
        result[N::uri] = percentEncode(pathToFilename(bufferFileName));
    } else {
        result[N::uri] = "data:application/octet-stream;base64," + base64Encode(data, static_cast<size_t>(length), false);
    }
    return result;
}

Json::Value CreateBufferView(int buffer, int byteOffset, int byteLength, BufferViewTarget target, int byteStride) {
    Json::Value view;
    view[N::buffer] = buffer;
    view[N::byteOffset] = byteOffset;
    view[N::byteLength] = byteLength;
    // GLTF_OTHER_BUFFER leaves the target out; that is how images, key times and matrices are
    // stored. A zero stride leaves byteStride out, which means tightly packed elements.
    if (target != GLTF_OTHER_BUFFER) view[N::target] = static_cast<int>(target);
    if (byteStride != 0) view[N::byteStride] = byteStride;
    return view;
}

Json::Value CreateAccessor(int bufferView, int byteOffset, ComponentType componentType, int count,
                           const std::string& type, const Json::Value* min, const Json::Value* max) {
    Json::Value accessor;
    accessor[N::bufferView] = bufferView;
    accessor[N::byteOffset] = byteOffset;
    accessor[N::componentType] = static_cast<int>(componentType);
    accessor[N::count] = count;
    accessor[N::type] = type;
    if (min != nullptr) accessor["min"] = *min;
    if (max != nullptr) accessor["max"] = *max;
    return accessor;
}

// A negative accessor index means the attribute is absent. The mesh gets exactly one primitive,
// which later methods reach as primitives[0].
Json::Value CreateMesh(int indices, int position, int texcoord, int color) {
    Json::Value primitive;
    Json::Value& attributes = primitive[N::attributes];
    attributes = Json::Value(Json::objectValue);
    if (position >= 0) attributes[N::POSITION] = position;
    if (texcoord >= 0) attributes[N::TEXCOORD_0] = texcoord;
    if (color >= 0) attributes[N::COLOR_0] = color;
    if (indices >= 0) primitive[N::indices] = indices;
    // note: without indices the vertices are a point cloud; the default mode would
    // draw every three of them as a triangle.
    if (indices < 0 && position >= 0) primitive["mode"] = 0;
    Json::Value mesh;
    mesh[N::primitives].append(primitive);
    return mesh;
}

// The animation has a single sampler, so the channel's sampler index is always 0. Input holds the
// key times and output the values, interpolated linearly.
Json::Value CreateAnimation(int node, int input, int output, const std::string& path, const std::string& name) {
    Json::Value sampler;
    sampler[N::input] = input;
    sampler[N::interpolation] = N::LINEAR;
    sampler[N::output] = output;
    Json::Value channel;
    channel[N::sampler] = 0;
    channel[N::target][N::node] = node;
    channel[N::target][N::path] = path;
    Json::Value animation;
    animation[N::samplers].append(sampler);
    animation[N::channels].append(channel);
    animation[N::name] = name;
    return animation;
}

// Reads x, y, z triples and writes their per-axis minimum and maximum as three-element arrays. A
// trailing group of one or two values is skipped: seven floats give bounds over the first six.
// Fewer than three floats stop the program at the CHECK.
void FindBounds(const std::vector<float>& points, Json::Value& min, Json::Value& max) {
    CHECK_GE(points.size(), 3u) << "Bounds need at least one point";
    float lo[3] = {points[0], points[1], points[2]};
    float hi[3] = {points[0], points[1], points[2]};
    for (size_t i = 3; i + 2 < points.size(); i += 3) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], points[i + a]);
            hi[a] = std::max(hi[a], points[i + a]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        min[a] = static_cast<double>(lo[a]);
        max[a] = static_cast<double>(hi[a]);
    }
}

// index counts elements, not bytes: a SHORT at index 3 is read from byte 6. memcpy reads
// multi-byte values whatever the alignment of data. Types not listed, GLTF_FLOAT among them, log
// an error and yield -1.
int64_t GetValByIndex(const void* data, size_t index, ComponentType componentType) {
    switch (componentType) {
        case GLTF_BYTE: return static_cast<const int8_t*>(data)[index];
        case GLTF_UNSIGNED_BYTE: return static_cast<const uint8_t*>(data)[index];
        case GLTF_SHORT: { int16_t v; std::memcpy(&v, static_cast<const char*>(data) + 2 * index, 2); return v; }
        case GLTF_UNSIGNED_SHORT: { uint16_t v; std::memcpy(&v, static_cast<const char*>(data) + 2 * index, 2); return v; }
        case GLTF_UNSIGNED_INT: { uint32_t v; std::memcpy(&v, static_cast<const char*>(data) + 4 * index, 4); return v; }
        default: LOG(ERROR) << "Unsupported component type: " << static_cast<int>(componentType); return -1;
    }
}

// Rounds up to the next multiple of alignment: 13 with alignment 4 gives 16, while 16 and 0 stay
// as they are.
uint32_t padBufferLength(uint32_t length, uint32_t alignment) {
    return alignment * ((length + alignment - 1) / alignment);
}

// The asset version is the only member set up front. Every other array comes into being when
// something is first inserted into it.
GltfWriter::GltfWriter() { root["asset"]["version"] = "2.0"; }

// Copies the bytes to the end of the shared buffer and returns where they start; a 48-byte block
// after 100 bytes returns 100. No padding is added here. Every caller appends a multiple of four
// bytes or pads right after, so each returned offset stays a multiple of four, as float and uint32
// accessors need.
int GltfWriter::appendBlock(const void* data, size_t length) {
    // Offsets and lengths of the document are 32-bit signed numbers.
    CHECK_LE(length, static_cast<size_t>(INT_MAX) - buffer.size()) << "The glTF buffer would exceed 2 GiB";
    const int offset = static_cast<int>(buffer.size());
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    buffer.insert(buffer.end(), bytes, bytes + length);
    return offset;
}

// Vertices are packed x, y, z floats, and a null pointer leaves that attribute out. The returned
// mesh index is the mesh argument that AddNormals, AddTexture, AddBlendshapes and AddSkeleton
// take.
int GltfWriter::AddModel(const std::vector<float>* vertices, const std::vector<std::vector<size_t>>* faces,
                         const std::vector<float>* uv, const std::vector<cv::Vec4b>* colors) {
    // The count rounds down. Ten floats give three vertices, and only their 36 bytes are copied
    // below.
    const size_t vertexCount = vertices != nullptr ? vertices->size() / 3 : 0;
    int indicesAccessor = -1, positionAccessor = -1, uvAccessor = -1, colorAccessor = -1;
    if (faces != nullptr) {
        std::vector<uint32_t> indices;
        indices.reserve(3 * faces->size());
        for (size_t f = 0; f < faces->size(); ++f) {
            const std::vector<size_t>& face = (*faces)[f];
            // Only the first three corners of each face become indices. Further corners are
            // dropped, so quads are not split into triangles.
            CHECK_GE(face.size(), 3u) << "glTF face " << f << " has fewer than three corners";
            for (size_t k = 0; k < 3; ++k) {
                // The index is compared with vertexCount only when vertices are given. Without
                // vertices any index is accepted, as long as it fits in 32 bits.
                CHECK(vertices == nullptr || face[k] < vertexCount) << "glTF face " << f << " names a missing vertex";
                CHECK_LE(face[k], static_cast<size_t>(UINT32_MAX));
                indices.push_back(static_cast<uint32_t>(face[k]));
            }
        }
        const int offset = appendBlock(indices.data(), 4 * indices.size());
        const int view = InsertToJsonArray(root[N::bufferViews],
                                           CreateBufferView(bufferIndex, offset, static_cast<int>(4 * indices.size()),
                                                            GLTF_ELEMENT_ARRAY_BUFFER));
        indicesAccessor = InsertToJsonArray(
            root[N::accessors], CreateAccessor(view, 0, GLTF_UNSIGNED_INT, static_cast<int>(indices.size()), GLTFType::SCALAR));
    }
    // The position accessor carries min and max, which glTF requires for POSITION attributes.
    if (vertexCount > 0) {
        Json::Value min, max;
        FindBounds(*vertices, min, max);
        const int offset = appendBlock(vertices->data(), 12 * vertexCount);
        const int view = InsertToJsonArray(
            root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(12 * vertexCount), GLTF_ARRAY_BUFFER));
        positionAccessor = InsertToJsonArray(
            root[N::accessors],
            CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(vertexCount), GLTFType::VEC3, &min, &max));
    }
    // UVs need vertices, faces and uv together, and face indices were checked against vertexCount
    // above. Example: if vertex 5 is used by faces 0 and 2, it ends up with face 2's corner UV.
    if (vertexCount > 0 && faces != nullptr && uv != nullptr) {
        // Corner UVs become per-vertex UVs: the last corner that names a vertex wins.
        CHECK_GE(uv->size() / 6, faces->size()) << "Six texture-coordinate values are needed per face";
        // Vertices that no face uses keep (0, 0).
        std::vector<float> perVertex(2 * vertexCount, 0.f);
        for (size_t f = 0; f < faces->size(); ++f) {
            for (size_t k = 0; k < 3; ++k) {
                perVertex[2 * (*faces)[f][k]] = (*uv)[6 * f + 2 * k];
                perVertex[2 * (*faces)[f][k] + 1] = (*uv)[6 * f + 2 * k + 1];
            }
        }
        const int offset = appendBlock(perVertex.data(), 8 * vertexCount);
        const int view = InsertToJsonArray(
            root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(8 * vertexCount), GLTF_ARRAY_BUFFER));
        uvAccessor = InsertToJsonArray(root[N::accessors],
                                       CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(vertexCount), GLTFType::VEC2));
    }
    // Alpha is dropped and each byte is divided by 255, so 255 becomes 1.0 and 128 about 0.502.
    // Channels are written in their stored order. The CHECK needs one colour per vertex, so
    // colours without vertices pass only when the list is empty.
    if (colors != nullptr) {
        CHECK_EQ(colors->size(), vertexCount) << "glTF colours need one entry per vertex";
        const float scale = 1.f / 255.f;
        std::vector<float> values;
        for (const cv::Vec4b& c : *colors) values.insert(values.end(), {c[0] * scale, c[1] * scale, c[2] * scale});
        const int offset = appendBlock(values.data(), 4 * values.size());
        const int view = InsertToJsonArray(
            root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(4 * values.size()), GLTF_ARRAY_BUFFER));
        colorAccessor = InsertToJsonArray(root[N::accessors],
                                          CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(vertexCount), GLTFType::VEC3));
    }
    const int mesh = InsertToJsonArray(root[N::meshes], CreateMesh(indicesAccessor, positionAccessor, uvAccessor, colorAccessor));
    Json::Value node;
    node[N::mesh] = mesh;
    // The scene lists the node of every model (once each).
    root["scenes"][0][N::nodes].append(InsertToJsonArray(root[N::nodes], node));
    // The mesh index is returned, not the node index.
    return mesh;
}

// Converts to flat arrays and forwards them. Empty inputs become null, so an empty vertex list
// gives a mesh without positions and an empty uvMapping gives no UVs.
int GltfWriter::AddModel(const std::vector<cv::Point3f>* vertices, const std::vector<std::vector<size_t>>* faces,
                         const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::vector<cv::Vec4b>* colors) {
    std::vector<float> flat;
    if (vertices != nullptr) {
        for (const cv::Point3f& p : *vertices) flat.insert(flat.end(), {p.x, p.y, p.z});
    }
    std::vector<float> uv;
    if (uvMapping != nullptr) {
        uv.reserve(6 * uvMapping->size());
        for (size_t f = 0; f < uvMapping->size(); ++f) {
            // Six values are kept per face: the first three corners ((0, 0) for missing ones).
            const std::vector<cv::Point2d>& corners = (*uvMapping)[f];
            // A face with other than three corners is logged but still kept: extra corners are
            // dropped and absent ones padded. This keeps uv at six values per face, which the flat
            // overload checks.
            if (corners.size() != 3) LOG(ERROR) << "Unexpected face size: " << corners.size();
            for (size_t k = 0; k < 3; ++k) {
                const cv::Point2d p = k < corners.size() ? corners[k] : cv::Point2d(0, 0);
                uv.insert(uv.end(), {float(p.x), float(p.y)});
            }
        }
    }
    return AddModel(flat.empty() ? nullptr : &flat, faces, uv.empty() ? nullptr : &uv, colors);
}

// Each normal is scaled to unit length in double precision: (3, 0, 4) has length 5 and becomes
// (0.6, 0, 0.8). Zero-length, infinite or NaN normals become (0, 0, 1), since sqrt of NaN fails
// the isfinite test. The count comes from the list as given and is not compared with the mesh's
// vertex count.
void GltfWriter::AddNormals(int mesh, const std::vector<cv::Point3f>& normals) {
    CHECK(mesh >= 0 && static_cast<int>(root[N::meshes].size()) > mesh) << "No mesh " << mesh;
    if (normals.empty()) return;
    std::vector<float> values;
    values.reserve(3 * normals.size());
    for (const cv::Point3f& n : normals) {
        const double length = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
        if (length > 0 && std::isfinite(length)) {
            values.insert(values.end(), {float(n.x / length), float(n.y / length), float(n.z / length)});
        } else {
            values.insert(values.end(), {0.f, 0.f, 1.f});
        }
    }
    const int offset = appendBlock(values.data(), 4 * values.size());
    const int view = InsertToJsonArray(
        root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(4 * values.size()), GLTF_ARRAY_BUFFER));
    // The NORMAL attribute goes on the mesh's single primitive.
    root[N::meshes][mesh][N::primitives][0][N::attributes]["NORMAL"] = InsertToJsonArray(
        root[N::accessors], CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(normals.size()), GLTFType::VEC3));
}

// Without a name, four-channel images go to PNG, which keeps alpha, and all others to JPEG. With a
// name, only a ".png" ending gives PNG and anything else gives JPEG. An encoding failure stops the
// program; mimeType is set to match the chosen format.
std::vector<unsigned char> GltfWriter::encodeImage(const std::string& name, const cv::Mat& image,
                                                   std::string& mimeType) {
    const bool png = name.empty() ? image.channels() == 4 : endsWith(name, ".png");
    std::vector<unsigned char> encoded;
    CHECK(cv::imencode(png ? ".png" : ".jpg", image, encoded)) << "Unable to encode texture " << name;
    mimeType = png ? "image/png" : "image/jpeg";
    return encoded;
}

// References an external image without loading it. The uri is encoded like buffer file names, the
// name is its stem, and nothing is added to the buffer.
int GltfWriter::addImageElement(const std::string& uri) {
    Json::Value image;
    image[N::uri] = percentEncode(uri);
    image[N::name] = fileStem(uri);
    return InsertToJsonArray(root[N::images], image);
}

// In-buffer images get a bufferView plus mimeType, both needed when an image has no uri; otherwise
// the bytes go into a data URI. A name is set only when one is given, and nameElements fills in
// the rest later.
int GltfWriter::addImageElement(const std::string& name, const cv::Mat& image, bool inBuffer) {
    std::string mimeType;
    const std::vector<unsigned char> encoded = encodeImage(name, image, mimeType);
    Json::Value element;
    if (!name.empty()) element[N::name] = fileStem(name);
    if (inBuffer) {
        const int offset = appendBlock(encoded.data(), encoded.size());
        // Encoded images can have any length, so zero bytes are added up to a multiple of four to
        // keep later blocks aligned. The view's byteLength stays the unpadded size.
        buffer.resize(padBufferLength(static_cast<uint32_t>(buffer.size()), 4), 0);
        element[N::bufferView] = InsertToJsonArray(
            root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(encoded.size()), GLTF_OTHER_BUFFER));
        element[N::mimeType] = mimeType;
    } else {
        element[N::uri] = "data:" + mimeType + ";base64," + base64Encode(encoded.data(), encoded.size(), false);
    }
    return InsertToJsonArray(root[N::images], element);
}

// The caller states hasAlpha because the image itself is never read here.
void GltfWriter::AddTexture(int mesh, const std::string& uri, bool hasAlpha) {
    AddImage(mesh, addImageElement(uri), hasAlpha);
}

void GltfWriter::AddTexture(int mesh, const std::string& name, const cv::Mat& image, bool inBuffer) {
    // Alpha is inferred from a four-channel image.
    AddImage(mesh, addImageElement(name, image, inBuffer), image.channels() == 4);
}

// Each call creates a texture and a material that points at it, with metallicFactor 0 and BLEND
// mode when alpha is present. The mesh gets a material reference only when the new material lands
// at index 0; on later calls the material is only added to the list.
void GltfWriter::AddImage(int mesh, int image, bool hasAlpha) {
    Json::Value texture;
    texture["source"] = image;
    const int textureIndex = InsertToJsonArray(root[N::textures], texture);
    Json::Value material;
    material["pbrMetallicRoughness"]["baseColorTexture"]["index"] = textureIndex;
    material["pbrMetallicRoughness"]["metallicFactor"] = 0.0;
    if (hasAlpha) material["alphaMode"] = "BLEND";
    if (InsertToJsonArray(root["materials"], material) == 0) {
        root[N::meshes][mesh][N::primitives][0]["material"] = 0;
    }
}

// Returns the material of the mesh's primitive. If the primitive has none, it first creates a
// plain one (metallicFactor 0, no textures), so a normal map can go on an untextured mesh. The
// mesh index is checked before anything is created.
Json::Value& GltfWriter::meshMaterial(int mesh) {
    CHECK(mesh >= 0 && static_cast<int>(root[N::meshes].size()) > mesh) << "No mesh " << mesh;
    Json::Value& primitive = root[N::meshes][mesh][N::primitives][0];
    if (!primitive.isMember("material")) {
        Json::Value material;
        material["pbrMetallicRoughness"]["metallicFactor"] = 0.0;
        primitive["material"] = InsertToJsonArray(root["materials"], material);
    }
    return root["materials"][primitive["material"].asInt()];
}

void GltfWriter::AddNormalTexture(int mesh, const std::string& uri) {
    Json::Value texture;
    texture["source"] = addImageElement(uri);
    // The image and texture elements are added before the material is touched. A normalTexture the
    // material already had is replaced.
    meshMaterial(mesh)["normalTexture"]["index"] = InsertToJsonArray(root[N::textures], texture);
}

void GltfWriter::AddNormalTexture(int mesh, const std::string& name, const cv::Mat& image, bool inBuffer) {
    Json::Value texture;
    texture["source"] = addImageElement(name, image, inBuffer);
    meshMaterial(mesh)["normalTexture"]["index"] = InsertToJsonArray(root[N::textures], texture);
}

// Tangents are stored as given, 16 bytes each, without normalising and with the fourth component
// unchanged. Their count is not compared with the vertex count.
void GltfWriter::AddTangents(int mesh, const std::vector<cv::Vec4f>& tangents) {
    CHECK(mesh >= 0 && static_cast<int>(root[N::meshes].size()) > mesh) << "No mesh " << mesh;
    if (tangents.empty()) return;
    const int offset = appendBlock(tangents.data(), sizeof(cv::Vec4f) * tangents.size());
    const int view = InsertToJsonArray(
        root[N::bufferViews],
        CreateBufferView(bufferIndex, offset, static_cast<int>(sizeof(cv::Vec4f) * tangents.size()), GLTF_ARRAY_BUFFER));
    root[N::meshes][mesh][N::primitives][0][N::attributes]["TANGENT"] = InsertToJsonArray(
        root[N::accessors], CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(tangents.size()), GLTFType::VEC4));
}

// Extra maps go to root extras.extraMaps rather than to images and textures, so no material refers
// to them. name holds the uri as given and uri holds its percent-encoded form.
void GltfWriter::AddExtraMap(const std::string& uri) {
    Json::Value map;
    map[N::name] = uri;
    map[N::uri] = percentEncode(uri);
    root[N::extras]["extraMaps"].append(map);
}

// In-buffer maps record byteOffset and byteLength straight into the buffer, with no bufferView,
// and the buffer is padded to four bytes afterwards. Otherwise a data URI is used. The name is
// kept as given, not reduced to its stem.
void GltfWriter::AddExtraMap(const std::string& name, const cv::Mat& image, bool inBuffer) {
    std::string mimeType;
    const std::vector<unsigned char> encoded = encodeImage(name, image, mimeType);
    Json::Value map;
    map[N::name] = name;
    map[N::mimeType] = mimeType;
    if (inBuffer) {
        map[N::byteOffset] = appendBlock(encoded.data(), encoded.size());
        map[N::byteLength] = static_cast<int>(encoded.size());
        buffer.resize(padBufferLength(static_cast<uint32_t>(buffer.size()), 4), 0);
    } else {
        map[N::uri] = "data:" + mimeType + ";base64," + base64Encode(encoded.data(), encoded.size(), false);
    }
    root[N::extras]["extraMaps"].append(map);
}

// Each map entry becomes a morph target on the mesh's primitive, in the map's key order. That
// order also fixes the order of weights and extras.targetNames, which weight animations rely on.
// All deltas share one block and one view with a 12-byte stride.
void GltfWriter::AddBlendshapes(int mesh, const std::map<std::string, std::vector<float>>& blendshapes) {
    if (blendshapes.empty()) return;
    // The first entry in key order sets the length for all entries: shorter ones are zero-padded
    // and longer ones cut. Example: lengths 9 and 6 give 18 stored floats against 15 given, and
    // the log reports 72 bytes expected against 60.
    const size_t length = blendshapes.begin()->second.size();
    CHECK_GE(length, 3u) << "A blendshape needs at least one vertex";
    std::vector<float> all;
    all.reserve(length * blendshapes.size());
    size_t given = 0;
    for (const auto& entry : blendshapes) {
        // One view holds them all with a fixed stride: each takes the first one's length.
        const std::vector<float>& values = entry.second;
        all.insert(all.end(), values.begin(), values.begin() + std::min(values.size(), length));
        all.resize(all.size() + (length - std::min(values.size(), length)), 0.f);
        given += values.size();
    }
    if (given != all.size()) {
        LOG(ERROR) << "Invalid blendshapes buffer! Expected: " << 4 * all.size() << ", actually: " << 4 * given;
    }
    const int offset = appendBlock(all.data(), 4 * all.size());
    const int view = InsertToJsonArray(
        root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(4 * all.size()), GLTF_ARRAY_BUFFER, 12));
    Json::Value& meshJson = root[N::meshes][mesh];
    // byteOffset grows by 4 * length per target. With length 9, the accessors start at bytes 0 and
    // 36 of the view, and each has length / 3 vertices and its own min and max taken from its
    // slice.
    int byteOffset = 0;
    for (const auto& entry : blendshapes) {
        const std::vector<float> values(all.begin() + byteOffset / 4, all.begin() + byteOffset / 4 + length);
        Json::Value min, max;
        FindBounds(values, min, max);
        Json::Value target;
        target[N::POSITION] = InsertToJsonArray(
            root[N::accessors],
            CreateAccessor(view, byteOffset, GLTF_FLOAT, static_cast<int>(length / 3), GLTFType::VEC3, &min, &max));
        meshJson[N::primitives][0]["targets"].append(target);
        // Every target starts with weight 0, so the mesh shows its base shape until it is
        // animated.
        meshJson["weights"].append(0);
        meshJson[N::extras][N::targetNames].append(entry.first);
        byteOffset += static_cast<int>(4 * length);
    }
}

void GltfWriter::AddBlendshapes(int mesh, const std::map<std::string, std::vector<cv::Point3f>>& blendshapes) {
    std::map<std::string, std::vector<float>> flat;
    for (const auto& entry : blendshapes) {
        std::vector<float>& values = flat[entry.first];
        for (const cv::Point3f& p : entry.second) values.insert(values.end(), {p.x, p.y, p.z});
    }
    AddBlendshapes(mesh, flat);
}

// Adds a skin built from bonesData.joints, then replaces the whole node list and the scene roots
// with nodes, then adds per-vertex joints and weights to modelId. Because the list is replaced,
// nodes made by AddModel are dropped. Joints, children and animation targets refer to positions in
// nodes.
void GltfWriter::AddSkeleton(int modelId, const std::vector<Node>& nodes, const BonesData& bonesData) {
    int skinId = -1;
    if (!bonesData.joints.empty()) {
        std::vector<float> matrices;
        Json::Value skin;
        for (int nodeIndex : bonesData.joints) {
            CHECK(nodeIndex >= 0 && static_cast<size_t>(nodeIndex) < nodes.size())
                << "Skin joint " << nodeIndex << " is not in the node list";
            CHECK(nodes[nodeIndex].isJoint);
            // Transposing makes the floats come out column by column, the order glTF stores
            // matrices in. The clone is continuous, so the first 16 floats can be read in a row
            // from ptr.
            const cv::Mat matrix = nodes[nodeIndex].inverseBindPose.getProjectiveMatrix(CV_32F).t();
            const cv::Mat continuous = matrix.clone();
            matrices.insert(matrices.end(), continuous.ptr<float>(), continuous.ptr<float>() + 16);
            skin[N::joints].append(nodeIndex);
        }
        const int offset = appendBlock(matrices.data(), 4 * matrices.size());
        const int view = InsertToJsonArray(root[N::bufferViews],
                                           CreateBufferView(bufferIndex, offset, static_cast<int>(4 * matrices.size()),
                                                            GLTF_OTHER_BUFFER));
        skin[N::inverseBindMatrices] = InsertToJsonArray(
            root[N::accessors],
            CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(bonesData.joints.size()), GLTFType::MAT4));
        skinId = InsertToJsonArray(root[N::skins], skin);
    }
    if (!nodes.empty()) {
        // Resetting to null discards the old nodes; InsertToJsonArray turns the value back into an
        // array on the first insert.
        root[N::nodes] = Json::Value();
        for (const Node& node : nodes) {
            Json::Value json(Json::objectValue);
            if (!node.name.empty()) json[N::name] = node.name;
            if (node.mesh >= 0) {
                // A node's mesh must be modelId, and its skin must be the skin built above.
                // Without joints skinId stays -1, so any node with a skin then fails the check.
                CHECK_EQ(node.mesh, modelId);
                json[N::mesh] = modelId;
            }
            if (node.skin >= 0) {
                CHECK_EQ(node.skin, skinId);
                json[N::skin] = skinId;
            }
            for (int child : node.children) {
                CHECK(child >= 0 && static_cast<size_t>(child) < nodes.size()) << "Node child " << child << " is not in the list";
                json[N::children].append(child);
            }
            // Rotation, translation and scale are written only when they differ from the identity
            // by more than epsilon; glTF treats omitted ones as identity. Quaternion and
            // translation values pass through float, so the JSON holds the same single-precision
            // values as binary data would.
            if (cv::norm(node.pose.getRvec()) > epsilon) {
                const cv::Mat quaternion = node.pose.getQuaternion();
                CHECK_EQ(quaternion.total(), 4u);
                CHECK_EQ(quaternion.type(), CV_64FC1);
                for (int i = 0; i < 4; ++i) json[N::rotation].append(static_cast<double>(float(quaternion.at<double>(i))));
            }
            const cv::Mat tvec = node.pose.getTvec();
            if (cv::norm(tvec) > epsilon) {
                for (int i = 0; i < 3; ++i) json[N::translation].append(static_cast<double>(float(tvec.at<double>(i))));
            }
            if (cv::norm(cv::Vec3d(node.scale.x - 1.0, node.scale.y - 1.0, node.scale.z - 1.0)) > epsilon) {
                json[N::scale] = realArray({node.scale.x, node.scale.y, node.scale.z});
            }
            InsertToJsonArray(root[N::nodes], json);
        }
        // Every node that is no node's child is a root of the scene: joints outside
        // the first node's tree are in the scene too.
        std::vector<char> isChild(nodes.size(), 0);
        // Example: nodes 0 → 1 plus a lone node 2 give scene roots [0, 2]. Child indices were
        // range-checked above before they are used here.
        for (const Node& node : nodes) {
            for (int child : node.children) isChild[child] = 1;
        }
        Json::Value& sceneNodes = root["scenes"][0][N::nodes];
        sceneNodes = Json::Value(Json::arrayValue);
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (!isChild[i]) sceneNodes.append(static_cast<int>(i));
        }
    }
    // There is one group of links per vertex, exactly four each. The number of groups is not
    // compared with the mesh's vertex count.
    if (!bonesData.links.empty()) {
        CHECK(modelId >= 0 && static_cast<int>(root[N::meshes].size()) > modelId) << "No mesh " << modelId;
        std::vector<uint16_t> joints;
        std::vector<float> weights;
        for (size_t i = 0; i < bonesData.links.size(); ++i) {
            CHECK_EQ(bonesData.links[i].size(), 4u) << "Vertex " << i << " needs exactly four bone links";
            for (const BoneLink& link : bonesData.links[i]) {
                // A slot without weight names joint 0: it has no influence either way.
                joints.push_back(link.weight != 0.f ? static_cast<uint16_t>(link.boneIndex) : 0);
                weights.push_back(link.weight);
            }
        }
        const int count = static_cast<int>(bonesData.links.size());
        Json::Value& attributes = root[N::meshes][modelId][N::primitives][0][N::attributes];
        // Joint indices take 2 bytes each, 8 per vertex, which keeps the next block on a four-byte
        // boundary.
        int offset = appendBlock(joints.data(), 2 * joints.size());
        int view = InsertToJsonArray(root[N::bufferViews],
                                     CreateBufferView(bufferIndex, offset, static_cast<int>(2 * joints.size()), GLTF_ARRAY_BUFFER));
        attributes[N::JOINTS_0] =
            InsertToJsonArray(root[N::accessors], CreateAccessor(view, 0, GLTF_UNSIGNED_SHORT, count, GLTFType::VEC4));
        offset = appendBlock(weights.data(), 4 * weights.size());
        view = InsertToJsonArray(root[N::bufferViews],
                                 CreateBufferView(bufferIndex, offset, static_cast<int>(4 * weights.size()), GLTF_ARRAY_BUFFER));
        attributes[N::WEIGHTS_0] =
            InsertToJsonArray(root[N::accessors], CreateAccessor(view, 0, GLTF_FLOAT, count, GLTFType::VEC4));
    }
}

// The first argument is unused. Each Animation becomes one glTF animation. Each of its time lines
// becomes one input accessor shared by all channels that use it, and nodesAnimation[i] animates
// node i, so indices are positions in the list AddSkeleton wrote.
void GltfWriter::AddAnimations(int, const std::vector<Animation>& animationList) {
    for (const Animation& animation : animationList) {
        std::vector<int> timeAccessors;
        for (const std::vector<float>& times : animation.timeframes) {
            CHECK(!times.empty()) << "An animation time line has no key times";
            const int offset = appendBlock(times.data(), 4 * times.size());
            const int view = InsertToJsonArray(
                root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(4 * times.size()), GLTF_OTHER_BUFFER));
            // min and max are taken from the first and last key time, so times are expected in
            // increasing order.
            const Json::Value min = realArray({times.front()}), max = realArray({times.back()});
            timeAccessors.push_back(InsertToJsonArray(
                root[N::accessors],
                CreateAccessor(view, 0, GLTF_FLOAT, static_cast<int>(times.size()), GLTFType::SCALAR, &min, &max)));
        }
        Json::Value json;
        json[N::name] = animation.name;
        // Writes the values, makes an output accessor with count elements, appends a sampler to
        // this animation, and adds a channel whose sampler index is that sampler's position.
        const auto addChannel = [&](int node, int timeline, const std::vector<float>& values, const std::string& type,
                                    int count, const std::string& path) {
            const int offset = appendBlock(values.data(), 4 * values.size());
            const int view = InsertToJsonArray(
                root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(4 * values.size()), GLTF_OTHER_BUFFER));
            const int output = InsertToJsonArray(root[N::accessors], CreateAccessor(view, 0, GLTF_FLOAT, count, type));
            Json::Value sampler;
            sampler[N::input] = timeAccessors[timeline];
            sampler[N::interpolation] = N::LINEAR;
            sampler[N::output] = output;
            Json::Value channel;
            channel[N::sampler] = InsertToJsonArray(json[N::samplers], sampler);
            channel[N::target][N::node] = node;
            channel[N::target][N::path] = path;
            InsertToJsonArray(json[N::channels], channel);
        };
        for (size_t nodeIndex = 0; nodeIndex < animation.nodesAnimation.size(); ++nodeIndex) {
            const NodeAnimation& a = animation.nodesAnimation[nodeIndex];
            CHECK(a.timeframeId >= 0 && static_cast<size_t>(a.timeframeId) < animation.timeframes.size())
                << "Node " << nodeIndex << " names a missing time line";
            const size_t framesCount = animation.timeframes[a.timeframeId].size();
            // A property gets a channel only if some key differs from the identity by more than
            // epsilon. Tracks that stay at the identity throughout are skipped.
            bool rotationExists = false, translationExists = false, scaleExists = false, quaternionExists = false;
            for (const PoseRT& pose : a.poses) {
                rotationExists = rotationExists || cv::norm(pose.getRvec()) > epsilon;
                translationExists = translationExists || cv::norm(pose.getTvec()) > epsilon;
            }
            for (const cv::Point3f& s : a.scales) {
                scaleExists = scaleExists || cv::norm(cv::Vec3d(s.x - 1.0, s.y - 1.0, s.z - 1.0)) > epsilon;
            }
            for (size_t i = 0; i < a.quaternions.size(); ++i) {
                // Quaternions are flat x, y, z, w groups with w in every fourth slot, compared
                // against (0, 0, 0, 1).
                quaternionExists = quaternionExists || std::abs(a.quaternions[i] - (i % 4 == 3 ? 1.f : 0.f)) > epsilon;
            }
            // A node with both explicit quaternions and rotating poses would get two rotation
            // channels, so both cannot be set together.
            CHECK(!(quaternionExists && rotationExists));
            const int node = static_cast<int>(nodeIndex);
            const size_t quaternionDim = 4;
            if (quaternionExists) {
                // Four values are needed per key time: 10 times need 40 floats.
                CHECK_EQ(framesCount * quaternionDim, a.quaternions.size());
                addChannel(node, a.timeframeId, a.quaternions, GLTFType::VEC4, static_cast<int>(framesCount),
                           GltfAnimatedProperty::rotation);
            } else if (rotationExists) {
                CHECK_EQ(a.poses.size(), framesCount);
                std::vector<float> values;
                for (const PoseRT& pose : a.poses) {
                    const cv::Mat q = pose.getQuaternion();
                    CHECK_EQ(q.type(), CV_64FC1);
                    for (int i = 0; i < 4; ++i) values.push_back(static_cast<float>(q.at<double>(i)));
                }
                addChannel(node, a.timeframeId, values, GLTFType::VEC4, static_cast<int>(a.poses.size()),
                           GltfAnimatedProperty::rotation);
            }
            if (translationExists) {
                CHECK_EQ(a.poses.size(), framesCount);
                std::vector<float> values;
                for (const PoseRT& pose : a.poses) {
                    const cv::Mat tvec = pose.getTvec();
                    CHECK_EQ(tvec.type(), CV_64FC1);
                    for (int i = 0; i < 3; ++i) values.push_back(static_cast<float>(tvec.at<double>(i)));
                }
                addChannel(node, a.timeframeId, values, GLTFType::VEC3, static_cast<int>(a.poses.size()),
                           GltfAnimatedProperty::translation);
            }
            if (scaleExists) {
                CHECK_EQ(a.scales.size(), framesCount);
                std::vector<float> values;
                for (const cv::Point3f& s : a.scales) values.insert(values.end(), {s.x, s.y, s.z});
                addChannel(node, a.timeframeId, values, GLTFType::VEC3, static_cast<int>(a.scales.size()),
                           GltfAnimatedProperty::scale);
            }
            // The count is key times times weights per frame: 10 times with 3 weights each give 30
            // SCALAR values, stored in key-time order.
            if (!a.blendshapesCoeffs.empty()) {
                CHECK_EQ(a.blendshapesCoeffs.size(), framesCount);
                const size_t w = a.blendshapesCoeffs[0].size();
                std::vector<float> values;
                for (const std::vector<float>& frame : a.blendshapesCoeffs) {
                    CHECK_EQ(frame.size(), w) << "Every key time needs one weight per morph target";
                    values.insert(values.end(), frame.begin(), frame.end());
                }
                addChannel(node, a.timeframeId, values, GLTFType::SCALAR, static_cast<int>(values.size()),
                           GltfAnimatedProperty::weights);
            }
        }
        // The animation is added even when none of its nodes produced a channel.
        InsertToJsonArray(root[N::animations], json);
    }
}

// Animates the morph weights of node from a matrix with one row per key frame and times spaced by
// timeStep from 0. Times and weights share one block: rows floats of times, then the weights.
// Example: 3 rows, 2 columns and a step of 0.5 give times 0, 0.5, 1.0 with max 1.0, and an output
// accessor at byte 12 holding 6 values.
void GltfWriter::AddAnimation(int node, const std::string& name, const cv::Mat& weights, float timeStep) {
    CHECK(weights.type() == CV_32FC1 && weights.isContinuous() && weights.rows > 0)
        << "Animation weights must be a continuous CV_32F matrix with a row per key frame";
    const int rows = weights.rows;
    std::vector<float> values;
    for (int i = 0; i < rows; ++i) values.push_back(static_cast<float>(i) * timeStep);
    values.insert(values.end(), weights.ptr<float>(), weights.ptr<float>() + weights.total());
    const int offset = appendBlock(values.data(), 4 * values.size());
    const int view = InsertToJsonArray(
        root[N::bufferViews], CreateBufferView(bufferIndex, offset, static_cast<int>(4 * values.size()), GLTF_OTHER_BUFFER, 4));
    const Json::Value min = realArray({0.0}), max = realArray({static_cast<float>(rows - 1) * timeStep});
    const int input =
        InsertToJsonArray(root[N::accessors], CreateAccessor(view, 0, GLTF_FLOAT, rows, GLTFType::SCALAR, &min, &max));
    const int output = InsertToJsonArray(
        root[N::accessors], CreateAccessor(view, 4 * rows, GLTF_FLOAT, static_cast<int>(weights.total()), GLTFType::SCALAR));
    InsertToJsonArray(root[N::animations], CreateAnimation(node, input, output, GltfAnimatedProperty::weights, name));
}

// Gives default names to elements that lack one; names already set are kept. Meshes get the stem,
// then stem_1, stem_2 and so on. Nodes copy their mesh's name, images become image_i, and
// materials take the name of their base-colour image, or else their normal-map image, plus
// "_material". Absent arrays are created empty first so the lookups below find arrays, and arrays
// still empty at the end are removed.
void GltfWriter::nameElements(const std::string& path) {
    // Only arrays that exist are touched: a missing one must not become null.
    for (const char* key : {"meshes", "nodes", "images", "materials", "textures"}) {
        if (!root.isMember(key)) root[key] = Json::Value(Json::arrayValue);
    }
    Json::Value& meshes = root[N::meshes];
    const std::string stem = fileStem(path);
    for (Json::ArrayIndex m = 0; m < meshes.size(); ++m) {
        if (!meshes[m].isMember(N::name)) meshes[m][N::name] = m == 0 ? stem : stem + "_" + std::to_string(m);
    }
    Json::Value& nodes = root[N::nodes];
    for (Json::Value& node : nodes) {
        if (!node.isMember(N::name) && node.isMember(N::mesh) && node[N::mesh].isInt() &&
            node[N::mesh].asInt() < static_cast<int>(meshes.size())) {
            node[N::name] = meshes[node[N::mesh].asInt()][N::name];
        }
    }
    Json::Value& images = root[N::images];
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        if (!images[i].isMember(N::name)) images[i][N::name] = "image_" + std::to_string(i);
    }
    Json::Value& materials = root["materials"];
    for (Json::ArrayIndex m = 0; m < materials.size(); ++m) {
        if (materials[m].isMember(N::name)) continue;
        const Json::Value& colour = materials[m]["pbrMetallicRoughness"]["baseColorTexture"];
        // Example: if baseColorTexture index 2 has source image 1 named "wood", the material
        // becomes "wood_material".
        const int texture = (colour.isNull() ? materials[m]["normalTexture"] : colour)["index"].asInt();
        const int image = root[N::textures][texture]["source"].asInt();
        materials[m][N::name] = images[image][N::name].asString() + "_material";
    }
    for (const char* key : {"meshes", "nodes", "images", "materials", "textures"}) {
        if (root[key].empty()) root.removeMember(key);
    }
}

// Names elements, appends the buffers entry and writes styled JSON. With a bufferPath, the binary
// buffer is written to that file before the document; otherwise it is embedded. Each call appends
// a further entry to the buffers array in root.
void GltfWriter::WriteToFile(const std::string& path, const std::string& bufferPath) {
    nameElements(path);
    // The buffer is written at its current length, without padding.
    InsertToJsonArray(root[N::buffers], CreateBuffer(buffer.data(), static_cast<int>(buffer.size()), bufferPath));
    const std::string text = jsonText(root, true);
    writeFileAtomically(path, text.data(), text.size());
}

// The buffer is padded with zeros and the JSON with spaces to multiples of four. The buffers entry
// has only byteLength and no uri, which makes it refer to the binary chunk.
void GltfWriter::WriteToGLB(const std::string& path) {
    nameElements(path);
    buffer.resize(padBufferLength(static_cast<uint32_t>(buffer.size()), 4), 0);
    const uint32_t bufferLength = static_cast<uint32_t>(buffer.size());
    Json::Value element;
    element[N::byteLength] = static_cast<int>(bufferLength);
    InsertToJsonArray(root[N::buffers], element);
    std::string json = jsonText(root, false);
    json.resize(padBufferLength(static_cast<uint32_t>(json.size()), 4), ' ');
    const uint32_t jsonLength = static_cast<uint32_t>(json.size());

    std::string file;
    // put appends the four raw bytes of value in host byte order.
    const auto put = [&file](uint32_t value) { file.append(reinterpret_cast<const char*>(&value), 4); };
    put(glbMagic);
    put(glbVersion);
    // The total is a 12-byte header plus two 8-byte chunk headers, 28 bytes, plus both chunks: 100
    // JSON bytes and 64 buffer bytes give 192.
    put(28 + jsonLength + bufferLength);
    put(jsonLength);
    put(glbJsonChunkType);
    file += json;
    put(bufferLength);
    put(glbBufferChunkType);
    file.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    writeFileAtomically(path, file.data(), file.size());
}

// Returns styled text of the current state without naming elements or adding a buffers entry, so
// it can differ from what the writers produce.
std::string GltfWriter::GetJson() const { return jsonText(root, true); }

}  // namespace vantor

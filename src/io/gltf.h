// glTF 2.0 documents: the writer (JSON with a side buffer or a data URI, or one
// GLB file; meshes, textures, morph targets, skins and animations) and the reader
// (geometry, texture, morph targets, skins, animations and nodes).
//
// The writer keeps one JSON document and one binary buffer in memory; every array
// of the document grows only by appending, so an element's index is its position
// in call order. Members of JSON objects are written in key order.
//
// The reader checks every index, accessor, buffer view and buffer range of the
// document against what the file holds, refuses node cycles and empty key-time
// lines, and resolves file URIs inside the document's folder only (no absolute
// names, no ".."); "data:" URIs with Base64 content are decoded. Faults throw
// through the check layer.
#pragma once

#include <json/value.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "io/skeleton.h"

namespace vantor {

// JSON keys and values; the text of each constant is its own name.
namespace GltfNodeNames {
extern const std::string LINEAR, JOINTS_0, POSITION, TEXCOORD_0, WEIGHTS_0, COLOR_0, accessors, animations, attributes,
    buffer, buffers, bufferView, bufferViews, byteLength, byteOffset, byteStride, channels, children, componentType,
    count, indices, input, interpolation, inverseBindMatrices, joints, matrix, mesh, meshes, name, node, nodes, output,
    path, primitives, rotation, sampler, samplers, scale, skeleton, skin, skins, target, translation, type, uri, images,
    textures, mimeType, extras, targetNames;
}
namespace GLTFType {
extern const std::string SCALAR, VEC2, VEC3, VEC4, MAT2, MAT3, MAT4;
}
namespace GltfAnimatedProperty {
extern const std::string translation, rotation, scale, weights;
}

enum ComponentType {
    GLTF_BYTE = 5120,
    GLTF_UNSIGNED_BYTE = 5121,
    GLTF_SHORT = 5122,
    GLTF_UNSIGNED_SHORT = 5123,
    GLTF_UNSIGNED_INT = 5125,
    GLTF_FLOAT = 5126,
};

enum BufferViewTarget {
    GLTF_OTHER_BUFFER = 0,
    GLTF_ARRAY_BUFFER = 34962,
    GLTF_ELEMENT_ARRAY_BUFFER = 34963,
};

extern const uint32_t glbMagic;            // "glTF"
extern const uint32_t glbVersion;          // 2
extern const uint32_t glbJsonChunkType;    // "JSON"
extern const uint32_t glbBufferChunkType;  // "BIN\0"

// Appends a copy of `value` to `array` (a null value becomes an array); its index.
int InsertToJsonArray(Json::Value& array, const Json::Value& value);
// {"byteLength", "uri"}: with a buffer file name the bytes are written to that path
// (throws when they cannot be) and "uri" is its file name; without, a data URI.
Json::Value CreateBuffer(const void* data, int length, const std::string& bufferFileName);
// A stride of 0 means none; GLTF_OTHER_BUFFER writes no "target".
Json::Value CreateBufferView(int buffer, int byteOffset, int byteLength, BufferViewTarget target, int byteStride = 0);
// `min`/`max` are written when not null.
Json::Value CreateAccessor(int bufferView, int byteOffset, ComponentType componentType, int count,
                           const std::string& type, const Json::Value* min = nullptr, const Json::Value* max = nullptr);
// One primitive with the accessors that are 0 or more; positions without indices
// are drawn as points ("mode" 0), with indices as triangles (the default mode).
Json::Value CreateMesh(int indices, int position, int texcoord, int color);
Json::Value CreateAnimation(int node, int input, int output, const std::string& path, const std::string& name);
// Per-axis bounds of a flat xyz array of at least one point.
void FindBounds(const std::vector<float>& points, Json::Value& min, Json::Value& max);
// Element `index` of an integer array of the given type; -1 with an ERROR line for
// any other type.
int64_t GetValByIndex(const void* data, size_t index, ComponentType componentType);
// `length` rounded up to a multiple of `alignment`.
uint32_t padBufferLength(uint32_t length, uint32_t alignment);

class GltfWriter {
public:
    GltfWriter();

    // One mesh with one triangle primitive (a point primitive without faces); returns
    // its index. Flat form: xyz per vertex, six UV values per face (u, v of its three
    // corners, stored as given).
    // Corner UVs become per-vertex UVs (the last corner naming a vertex wins). Faces
    // need three corners (only the first three are written) naming existing vertices;
    // colours one per vertex (the fourth byte dropped). Null arguments are left out.
    int AddModel(const std::vector<float>* vertices, const std::vector<std::vector<size_t>>* faces,
                 const std::vector<float>* uv, const std::vector<cv::Vec4b>* colors);
    // Point form. A corner-UV list of another size than three logs "Unexpected face
    // size: " and its size; its first three points are kept ((0, 0) for missing ones).
    int AddModel(const std::vector<cv::Point3f>* vertices, const std::vector<std::vector<size_t>>* faces,
                 const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::vector<cv::Vec4b>* colors);
    // Vertex normals of the mesh ("NORMAL"), one xyz a vertex; each is written at unit
    // length, a zero or non-finite one as (0, 0, 1).
    void AddNormals(int mesh, const std::vector<cv::Point3f>& normals);

    // An image referenced by file name (percent-encoded in the document), with its
    // texture and material; `hasAlpha` makes the material blend by the image's alpha.
    void AddTexture(int mesh, const std::string& uri, bool hasAlpha = false);
    // An encoded image (PNG when `name` ends in ".png", or is empty and the image
    // has 4 channels; JPEG otherwise): in the buffer with `inBuffer`, else as a data URI.
    void AddTexture(int mesh, const std::string& name, const cv::Mat& image, bool inBuffer);
    // Texture and material for image `image`; the first material is attached to the mesh.
    void AddImage(int mesh, int image, bool hasAlpha = false);
    // A tangent-space normal map as the "normalTexture" of the mesh's material (one
    // without a colour texture is made and attached when the mesh has none); images as
    // in AddTexture. The mesh needs normals and tangents (AddNormals, AddTangents) for
    // clients to agree on its shading.
    void AddNormalTexture(int mesh, const std::string& uri);
    void AddNormalTexture(int mesh, const std::string& name, const cv::Mat& image, bool inBuffer);
    // Vertex tangents of the mesh ("TANGENT"), one xyzw a vertex, written as given.
    void AddTangents(int mesh, const std::vector<cv::Vec4f>& tangents);
    // An image no material property of glTF fits (a mask, a lone metallic or roughness
    // map): carried, but no texture or material names it, since clients would show it
    // or flag it as unused. It is listed in the document's "extras" under "extraMaps"
    // as {"name"} with "uri" (the file name, percent-encoded), or for an encoded image
    // "mimeType" and either "uri" (a data URI) or, `inBuffer`, "byteOffset" and
    // "byteLength" of its bytes in buffer 0, which no buffer view covers.
    void AddExtraMap(const std::string& uri);
    void AddExtraMap(const std::string& name, const cv::Mat& image, bool inBuffer);

    // Morph targets of the mesh's primitive, in name order, each one value per vertex,
    // with weight 0 and its name in "extras"."targetNames". A blendshape whose length
    // differs from the first one's logs "Invalid blendshapes buffer! Expected: ..." and
    // is written at the first one's length (cut, or padded with zeros).
    void AddBlendshapes(int mesh, const std::map<std::string, std::vector<float>>& blendshapes);
    void AddBlendshapes(int mesh, const std::map<std::string, std::vector<cv::Point3f>>& blendshapes);

    // The skin (joints of `bonesData` with their inverse bind poses), the node list
    // (replacing the document's nodes; the scene lists every node that is no node's
    // child) and four joints and weights per vertex (the joint of a zero weight is
    // written as 0).
    void AddSkeleton(int mesh, const std::vector<Node>& nodes, const BonesData& bonesData);
    // Keyframed rotations, translations, scales and morph weights of each animation.
    void AddAnimations(int unused, const std::vector<Animation>& animations);
    // Morph weights of node `node`: one row per key frame (CV_32F, continuous), key i
    // at time i * timeStep.
    void AddAnimation(int node, const std::string& name, const cv::Mat& weights, float timeStep);

    // Meshes, materials and images without a name are named when the file is written:
    // meshes after the file, materials after their image.
    // The JSON document (styled) at `path`, the buffer at `bufferPath` (referenced by
    // file name) or, with an empty `bufferPath`, as a data URI. Throws when a file
    // cannot be written.
    void WriteToFile(const std::string& path, const std::string& bufferPath);
    // One GLB file: header, JSON chunk padded with spaces, BIN chunk padded with zeros.
    void WriteToGLB(const std::string& path);
    std::string GetJson() const;

private:
    int appendBlock(const void* data, size_t length);
    // The encoded image (format as in AddTexture) and its MIME type.
    static std::vector<unsigned char> encodeImage(const std::string& name, const cv::Mat& image, std::string& mimeType);
    int addImageElement(const std::string& name, const cv::Mat& image, bool inBuffer);
    int addImageElement(const std::string& uri);
    // The mesh's material, made (with no texture) and attached when it has none.
    Json::Value& meshMaterial(int mesh);
    void nameElements(const std::string& path);

    Json::Value root;
    std::vector<unsigned char> buffer;
    int bufferIndex = 0;
    double epsilon = 1e-7;
};

class GltfReader {
public:
    // Reads the file (as GLB when the path ends in ".glb"). An unopenable file logs
    // "Can't open gltf file!" and leaves the reader empty.
    explicit GltfReader(const std::string& path);
    // Reads the stream named `name`; the other streams stand in for side files
    // (the reader neither owns nor closes them).
    GltfReader(const std::string& name, std::map<std::string, std::istream*>& namesStreams);

    // Appends the geometry of every mesh (the first primitive of each) to the
    // outputs that are not null: xyz per vertex, triangles renumbered into the
    // combined vertex list, u, v per face corner as stored, the first image and its
    // uri, morph-target values per vertex; skins, bone animations per key time,
    // animation records and nodes as described with the records. A document whose
    // meshes and animations together read more than 8 times the bytes of its buffers
    // (accessors shared many times) is refused (check layer).
    void GetMesh(std::vector<float>* vertices, std::vector<std::vector<size_t>>* faces, std::vector<float>* uv,
                 cv::Mat* texture, std::vector<std::vector<float>>* blendshapes, BonesData* bonesData,
                 std::vector<std::map<float, std::map<int, Bone>>>* boneAnimations, std::vector<Node>* nodes,
                 std::vector<Animation>* animations, std::string* textureName);
    // Whether GetMesh can give texture coordinates (every mesh has them) and a
    // texture (the document has an image).
    bool HasTexcoords() const { return !meshes.empty() && texcoordsInEveryMesh; }
    bool HasImages() const { return !textures.empty(); }

    struct GltfBufferView {
        int buffer = -1, byteOffset = 0, byteLength = 0, byteStride = 0, target = 0;
    };
    struct GltfAccessor {
        int bufferView = -1, byteOffset = 0, componentType = 0, count = 0;
        std::string type;
    };
    struct GltfMesh {
        int indices = -1, position = -1, joints = -1, weights = -1, texcoord = -1, skin = -1;
        std::vector<int> targets;
    };
    struct GltfSkin {
        int inverseBindMatrices = -1, skeleton = -1;
        std::vector<int> joints;
    };
    struct GltfNode {
        std::string name;
        int mesh = -1, skin = -1;
        std::vector<float> matrix, translation, rotation, scale;
        std::vector<int> children;
        int parent = -1;
    };
    struct GltfAnimationTarget {
        int node = 0;
        std::string path;
        int input = 0, output = 0;
        std::string interpolation;
    };
    struct GltfAnimation {
        std::string name;
        std::vector<GltfAnimationTarget> targets;
    };

private:
    void init(std::istream& in, bool isGlb);
    std::vector<char> readUri(const std::string& uri, const char* what);
    void ReadBuffers();
    void parseDocument();
    // The accessor's first element after every range check; `componentType` 0
    // accepts the accessor's own.
    const char* GetDataPointer(int accessor, int componentType, const std::string& type) const;
    size_t elementSize(const GltfAccessor& accessor) const;
    std::vector<float> readFloats(int accessor, int componentType, const std::string& type) const;
    void ReadBones(const GltfMesh& mesh, BonesData& bonesData) const;
    int AddNodeAndParentsToBones(int node, int child, std::map<int, Bone>& bones) const;

    Json::Value root;
    std::string directory;
    std::vector<std::vector<char>> buffers;
    std::vector<GltfBufferView> bufferViews;
    std::vector<GltfAccessor> accessors;
    std::vector<GltfMesh> meshes;
    std::vector<GltfSkin> skins;
    std::vector<GltfNode> nodes;
    std::vector<GltfAnimation> animations;
    std::vector<std::pair<std::string, cv::Mat>> textures;
    std::vector<std::string> imageNames;
    bool texcoordsInEveryMesh = true;
    std::map<std::string, std::istream*> namesStreams;

    // What GetMesh may still read from the buffers. Accessors may be shared, so one
    // call may read a byte several times, but at most kReadsPerBufferByte times the
    // bytes the buffers hold: a small document cannot expand without bound.
    static constexpr uint64_t kReadsPerBufferByte = 8;
    mutable uint64_t readBudget = 0;
};

}  // namespace vantor

/*
 * Loads a glTF or GLB document into flat tables and turns them into the plain arrays of the model
 * readers. A constructor parses the JSON (the whole file, or the JSON chunk of a GLB) and loads
 * every buffer. Buffers come from the BIN chunk, data URIs, the named streams, or files in the
 * document's folder. parseDocument then fills the structs for buffer views, accessors, nodes,
 * meshes, skins, animations and images, and checks each cross index as it goes. GetMesh resets a
 * read budget from the buffer sizes and reads every accessor through GetDataPointer, which checks
 * type, range and budget before it returns a pointer into a buffer.
 */
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/check.h"
#include "io/gltf.h"
#include "io/gltf_io.h"
#include "io/io_detail.h"
#include "resources/cdecode.h"
#include "utils/file_system.h"
#include "utils/string_utils.h"

namespace vantor {

namespace N = GltfNodeNames;

namespace {

// A missing member gives the fallback; a member that is present but not an integer (a float such
// as 1.5, or a string) stops here rather than being converted.
int intMember(const Json::Value& object, const std::string& key, int fallback) {
    const Json::Value& value = object[key];
    if (value.isNull()) return fallback;
    CHECK(value.isInt()) << "glTF member \"" << key << "\" must be an integer";
    return value.asInt();
}

std::string stringMember(const Json::Value& object, const std::string& key) {
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}

// A missing or non-array member gives an empty vector, which the callers read as "not given". An
// array always gives `count` values: short arrays are padded with 0, extra values are ignored and
// non-numeric ones read as 0. For example, "scale": [2] gives {2, 0, 0}.
std::vector<float> floatArray(const Json::Value& object, const std::string& key, size_t count) {
    const Json::Value& value = object[key];
    if (!value.isArray()) return {};
    std::vector<float> result(count, 0.f);
    for (size_t i = 0; i < count && i < value.size(); ++i) {
        result[i] = value[static_cast<int>(i)].isNumeric() ? value[static_cast<int>(i)].asFloat() : 0.f;
    }
    return result;
}

// A missing member gives no values; any element that is not an integer stops the read.
std::vector<int> intArray(const Json::Value& object, const std::string& key) {
    std::vector<int> result;
    const Json::Value& value = object[key];
    if (!value.isArray()) return result;
    for (const Json::Value& v : value) {
        CHECK(v.isInt()) << "glTF member \"" << key << "\" must hold integers";
        result.push_back(v.asInt());
    }
    return result;
}

// The log line ends with the member's styled text, which is "null" when the member is absent.
bool isArrayMember(const Json::Value& root, const std::string& key, const char* message) {
    if (root[key].isArray()) return true;
    LOG(ERROR) << message << root[key].toStyledString();
    return false;
}

// Bytes of a "data:...;base64," URI.
std::vector<char> decodeDataUri(const std::string& uri) {
    // The payload must follow a comma that comes right after ";base64".
    // "data:application/octet-stream;base64,AAAA" passes; "data:text/plain,abc" stops.
    const size_t comma = uri.find(',');
    CHECK(comma != std::string::npos && comma >= 7 && uri.compare(comma - 7, 7, ";base64") == 0)
        << "Only Base64 data URIs are supported";
    const char* text = uri.c_str() + comma + 1;
    const int length = static_cast<int>(uri.size() - comma - 1);
    // Base64 gives at most 3 bytes per 4 characters, so 8 characters need at most 6 bytes and 7
    // are allocated. The resize then cuts the vector to the count the decoder reports.
    std::vector<char> bytes(static_cast<size_t>(length) * 3 / 4 + 1);
    base64_decodestate state;
    base64_init_decodestate(&state);
    bytes.resize(static_cast<size_t>(base64_decode_block(text, length, bytes.data(), &state)));
    return bytes;
}

// -1 marks a character that is not a hex digit, so percentDecode can tell an escape from a literal
// '%'.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// File URIs are percent-encoded; a "%" that does not start an escape is kept.
std::string percentDecode(const std::string& uri) {
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        // The `i + 2 < size` test makes sure both digits exist. "a%20b" becomes "a b", while "50%"
        // and "%zz" keep their '%'. "%41" gives 16 * 4 + 1 = 65, which is 'A'.
        if (uri[i] == '%' && i + 2 < uri.size() && hexValue(uri[i + 1]) >= 0 && hexValue(uri[i + 2]) >= 0) {
            out += static_cast<char>(16 * hexValue(uri[i + 1]) + hexValue(uri[i + 2]));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

// readAllBytes seeks to the end and back itself, so the stream must be seekable; the length it
// returns is not used here.
std::vector<char> readStream(std::istream& in) {
    std::vector<char> data;
    tesmo::readAllBytes(in, data);
    return data;
}

}  // namespace

// `directory` is the only base for relative side-file URIs; a path without a folder part comes
// back unchanged from getDirectory and is read as ".". When the file cannot be opened, every table
// stays empty, so GetMesh appends no geometry.
GltfReader::GltfReader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        LOG(ERROR) << "Can't open gltf file!";
        return;
    }
    directory = getDirectory(path);
    if (directory == path) directory = ".";
    init(in, endsWith(path, ".glb"));
}

// The map is copied, but the streams are not. `directory` stays empty, so any URI that is neither
// a data URI nor a key of the map stops in readUri. The stream named by `name` must be in the map.
GltfReader::GltfReader(const std::string& name, std::map<std::string, std::istream*>& streams)
    : namesStreams(streams) {
    const auto it = namesStreams.find(name);
    CHECK(it != namesStreams.end());
    init(*it->second, endsWith(name, ".glb"));
}

// The order of lookups matters. A data URI comes first, then the raw URI as a stream key (before
// percent-decoding), then a file. A stream is cleared and rewound because the same stream may be
// read more than once: by init, then as a buffer or an image.
std::vector<char> GltfReader::readUri(const std::string& uri, const char* what) {
    if (startsWith(uri, "data:")) return decodeDataUri(uri);
    const auto stream = namesStreams.find(uri);
    if (stream != namesStreams.end()) {
        stream->second->clear();
        stream->second->seekg(0);
        return readStream(*stream->second);
    }
    // An empty uri reaches this point only when no stream has the empty name.
    CHECK(!uri.empty()) << "A glTF " << what << " has no uri";
    // Side files stay in the document's folder.
    const std::string name = percentDecode(uri);
    // The name is checked after decoding, so "%2E%2E/x" is judged as "../x".
    tesmo::detail::checkRelativeName(name, std::string("glTF ") + what + " uri");
    CHECK(!directory.empty()) << "No folder to read the glTF " << what << " " << uri << " from";
    const std::string path = pathJoin(directory, name);
    std::ifstream ifs(path, std::ios::binary);
    CHECK(ifs.is_open()) << path;
    return readStream(ifs);
}

// Buffers are stored in document order, so a buffer view's "buffer" index is its position in
// `buffers`. An entry without "uri" gives an empty string, which readUri refuses.
void GltfReader::ReadBuffers() {
    if (!isArrayMember(root, N::buffers, "Unable to parse buffers: ")) return;
    for (const Json::Value& entry : root[N::buffers]) {
        buffers.push_back(readUri(stringMember(entry, N::uri), "buffer"));
    }
}

// The stream must be good on entry; parseDocument runs on every path, even after a failed parse,
// so the tables always reflect `root`.
void GltfReader::init(std::istream& in, bool isGlb) {
    CHECK(in.good());
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::string errors;
    bool parsed = false;
    if (!isGlb) {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
        if (parsed) ReadBuffers();
    } else {
        const size_t sizeUnsigned32 = 4;
        // A negative value means the stream cannot tell how much is left; the header's length then
        // goes unchecked against it.
        const int64_t available = tesmo::detail::bytesLeft(in);
        const auto read32 = [&in](const char* what) { return tesmo::detail::readValue<uint32_t>(in, what); };
        const uint32_t magic = read32("the GLB header");
        const uint32_t version = read32("the GLB header");
        CHECK(magic == glbMagic);
        CHECK(version == glbVersion);
        // `length` is what the header promises; from here on, what of it is left.
        uint64_t length = read32("the GLB header");
        // The header (magic, version, length) is three 32-bit words, 12 bytes, and `length` counts
        // them too.
        CHECK(length >= 3 * sizeUnsigned32);
        CHECK(available < 0 || length <= static_cast<uint64_t>(available)) << "The GLB file is shorter than its header says";
        // Example: a 12-byte header, an 8-byte JSON chunk header with 100 bytes of JSON, and an
        // 8-byte BIN header with 64 bytes make a length of 192. That leaves 180 after the header,
        // 72 after the JSON chunk, and 72 must equal 8 + 64.
        length -= 3 * sizeUnsigned32;
        if (length > 0) {
            CHECK_GE(length, 2 * sizeUnsigned32) << "The GLB file ends inside its JSON chunk header";
            const uint32_t jsonLength = read32("the JSON chunk header");
            const uint32_t chunkType = read32("the JSON chunk header");
            CHECK(chunkType == glbJsonChunkType);
            CHECK(length >= 2 * sizeUnsigned32 + jsonLength);
            std::string json(jsonLength, '\0');
            tesmo::detail::readExact(in, &json[0], jsonLength, "the JSON chunk");
            std::istringstream jsonStream(json);
            parsed = Json::parseFromStream(builder, jsonStream, &root, &errors);
            length -= 2 * sizeUnsigned32 + jsonLength;
            // A GLB without a BIN chunk loads its buffers from their URIs, as a ".gltf" file does.
            // A GLB whose header holds nothing more never parses, and ends up with an empty
            // document.
            if (length == 0) {
                if (parsed) ReadBuffers();
            } else {
                CHECK_GE(length, 2 * sizeUnsigned32) << "The GLB file ends inside its BIN chunk header";
                const uint32_t bufferLength = read32("the BIN chunk header");
                const uint32_t binType = read32("the BIN chunk header");
                CHECK(binType == glbBufferChunkType);
                // The BIN chunk must fill the rest of the file exactly. It then becomes buffer 0
                // and the only buffer, and the "buffers" URIs of the JSON are not read.
                CHECK(length == 2 * sizeUnsigned32 + bufferLength);
                buffers.assign(1, std::vector<char>(bufferLength));
                tesmo::detail::readExact(in, buffers[0].data(), bufferLength, "the BIN chunk");
            }
        }
    }
    // Replacing `root` with an empty object makes parseDocument find no arrays, so every table
    // stays empty.
    if (!parsed) {
        LOG(ERROR) << "Could not parse gltf file!";
        root = Json::Value(Json::objectValue);
    }
    parseDocument();
}

// The order of the steps is needed. Views are checked against the loaded buffers. Mesh skins come
// from the nodes and are checked only once the skins are read. Images look up the views.
void GltfReader::parseDocument() {
    if (isArrayMember(root, N::bufferViews, "Unable to parse bufferViews: ")) {
        for (const Json::Value& v : root[N::bufferViews]) {
            GltfBufferView view;
            view.buffer = intMember(v, N::buffer, -1);
            view.byteOffset = intMember(v, N::byteOffset, 0);
            view.byteLength = intMember(v, N::byteLength, 0);
            view.byteStride = intMember(v, N::byteStride, 0);
            view.target = intMember(v, N::target, 0);
            // The range test is written as byteLength <= size - byteOffset so the sum cannot
            // overflow. With a 100-byte buffer, offset 96 and length 8 fail because 8 > 4.
            CHECK(view.buffer >= 0 && static_cast<size_t>(view.buffer) < buffers.size())
                << "glTF buffer view names a missing buffer " << view.buffer;
            const uint64_t size = buffers[view.buffer].size();
            CHECK(view.byteOffset >= 0 && view.byteLength >= 0 && static_cast<uint64_t>(view.byteOffset) <= size &&
                  static_cast<uint64_t>(view.byteLength) <= size - view.byteOffset)
                << "glTF buffer view lies outside its buffer";
            bufferViews.push_back(view);
        }
    }
    if (isArrayMember(root, N::accessors, "Unable to parse acessors: ")) {
        for (const Json::Value& a : root[N::accessors]) {
            GltfAccessor accessor;
            accessor.bufferView = intMember(a, N::bufferView, -1);
            accessor.byteOffset = intMember(a, N::byteOffset, 0);
            accessor.componentType = intMember(a, N::componentType, 0);
            accessor.count = intMember(a, N::count, 0);
            accessor.type = stringMember(a, N::type);
            // Only the signs are checked here; the view, type and range of an accessor are checked
            // each time GetDataPointer reads it.
            CHECK(accessor.count >= 0 && accessor.byteOffset >= 0) << "glTF accessor with a negative count or offset";
            accessors.push_back(accessor);
        }
    }
    if (isArrayMember(root, N::nodes, "Unable to parse nodes: ")) {
        for (const Json::Value& n : root[N::nodes]) {
            GltfNode node;
            node.name = stringMember(n, N::name);
            node.mesh = intMember(n, N::mesh, -1);
            node.skin = intMember(n, N::skin, -1);
            node.translation = floatArray(n, N::translation, 3);
            node.rotation = floatArray(n, N::rotation, 4);
            node.scale = floatArray(n, N::scale, 3);
            node.matrix = floatArray(n, N::matrix, 16);
            node.children = intArray(n, N::children);
            nodes.push_back(node);
        }
        // A node's parent is the last node that lists it as a child; a node listed by two parents
        // keeps the later one.
        for (size_t i = 0; i < nodes.size(); ++i) {
            for (int child : nodes[i].children) {
                CHECK(child >= 0 && static_cast<size_t>(child) < nodes.size()) << "glTF node child " << child << " is missing";
                nodes[child].parent = static_cast<int>(i);
            }
        }
        // Walking up from any node must end within the node count: a longer walk is a cycle.
        for (size_t i = 0; i < nodes.size(); ++i) {
            // Without a cycle, a walk passes at most nodes.size() - 1 parents. For example, two
            // nodes that are each other's child walk 1, 0, 1, and the third step exceeds 2 and
            // stops.
            size_t steps = 0;
            for (int n = nodes[i].parent; n >= 0; n = nodes[n].parent) {
                CHECK_LE(++steps, nodes.size()) << "The glTF nodes form a cycle";
            }
        }
    }
    if (isArrayMember(root, N::meshes, "Unable to parse meshes: ")) {
        for (const Json::Value& m : root[N::meshes]) {
            const Json::Value& primitives = m[N::primitives];
            // A mesh without primitives ends the loop, so later meshes are not read; a node that
            // names one of them then stops at the mesh check below.
            if (!primitives.isArray() || primitives.empty()) {
                LOG(ERROR) << "Unable to parse primitives: " << primitives.toStyledString();
                break;
            }
            if (primitives.size() > 1) LOG(WARNING) << "Mesh contains several primitives. The first will be used";
            const Json::Value& p = primitives[0];
            const Json::Value& attributes = p[N::attributes];
            GltfMesh mesh;
            mesh.indices = intMember(p, N::indices, -1);
            mesh.position = intMember(attributes, N::POSITION, -1);
            mesh.texcoord = intMember(attributes, N::TEXCOORD_0, -1);
            // The flag turns false for the first mesh without TEXCOORD_0 and stays false.
            texcoordsInEveryMesh = texcoordsInEveryMesh && mesh.texcoord >= 0;
            mesh.joints = intMember(attributes, N::JOINTS_0, -1);
            mesh.weights = intMember(attributes, N::WEIGHTS_0, -1);
            // Only the POSITION accessor of each target is kept. A target without one gives -1,
            // which GetDataPointer refuses when blendshapes are asked for.
            for (const Json::Value& target : p["targets"]) mesh.targets.push_back(intMember(target, N::POSITION, -1));
            meshes.push_back(mesh);
        }
        // The last node that names a mesh sets the mesh's skin, including -1 when that node has
        // none.
        for (const GltfNode& node : nodes) {
            if (node.mesh >= 0) {
                CHECK_LT(static_cast<size_t>(node.mesh), meshes.size()) << "A glTF node names a missing mesh";
                meshes[node.mesh].skin = node.skin;
            }
        }
    }
    // A missing "skins" member is not logged, unlike the arrays above.
    if (root[N::skins].isArray()) {
        for (const Json::Value& s : root[N::skins]) {
            GltfSkin skin;
            skin.inverseBindMatrices = intMember(s, N::inverseBindMatrices, -1);
            skin.skeleton = intMember(s, N::skeleton, -1);
            skin.joints = intArray(s, N::joints);
            for (int joint : skin.joints) {
                CHECK(joint >= 0 && static_cast<size_t>(joint) < nodes.size()) << "A glTF skin names a missing node";
            }
            skins.push_back(skin);
        }
    }
    // This check waits until the skins are read, because the nodes that set the mesh skins are
    // read before them.
    for (const GltfMesh& mesh : meshes) {
        CHECK(mesh.skin < 0 || static_cast<size_t>(mesh.skin) < skins.size()) << "A glTF node names a missing skin";
    }
    if (root[N::animations].isArray()) {
        for (const Json::Value& a : root[N::animations]) {
            GltfAnimation animation;
            animation.name = stringMember(a, N::name);
            for (const Json::Value& channel : a[N::channels]) {
                GltfAnimationTarget target;
                // A channel without a target node reads node 0, and one without a sampler reads
                // sampler 0. The node index is checked only when GetMesh builds animation records.
                target.node = intMember(channel[N::target], N::node, 0);
                target.path = stringMember(channel[N::target], N::path);
                const int sampler = intMember(channel, N::sampler, 0);
                CHECK(sampler >= 0 && static_cast<int>(a[N::samplers].size()) > sampler)
                    << "A glTF animation channel names a missing sampler";
                const Json::Value& s = a[N::samplers][sampler];
                target.input = intMember(s, N::input, 0);
                target.output = intMember(s, N::output, 0);
                target.interpolation = stringMember(s, N::interpolation);
                animation.targets.push_back(target);
            }
            animations.push_back(animation);
        }
    }
    // There are three sources: a data URI or stream name read through readUri, a file in the
    // document's folder, or a buffer view.
    if (root[N::images].isArray()) {
        for (const Json::Value& image : root[N::images]) {
            CHECK(image.isObject());
            const int bufferViewId = intMember(image, N::bufferView, -1);
            cv::Mat decoded;
            std::string name;
            if (bufferViewId < 0) {
                name = stringMember(image, N::uri);
                // An image that cannot be read gives an empty texture.
                if (startsWith(name, "data:") || namesStreams.count(name) != 0) {
                    const std::vector<char> bytes = readUri(name, "image");
                    if (!bytes.empty()) decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
                } else if (!name.empty()) {
                    name = percentDecode(name);
                    tesmo::detail::checkRelativeName(name, "glTF image uri");
                    // A reader over streams has no folder: the uri must be one of its streams.
                    CHECK(!directory.empty()) << "No folder to read the glTF image " << name << " from";
                    decoded = cv::imread(pathJoin(directory, name), cv::IMREAD_UNCHANGED);
                }
            } else {
                CHECK(static_cast<size_t>(bufferViewId) < bufferViews.size());
                const GltfBufferView& bufferView = bufferViews[bufferViewId];
                // An image's buffer view must have no target.
                CHECK(bufferView.target == GLTF_OTHER_BUFFER);
                // The view's buffer index and range were checked when the views were read, so the
                // copied bytes lie inside the buffer.
                const char* begin = buffers[bufferView.buffer].data() + bufferView.byteOffset;
                decoded = cv::imdecode(std::vector<char>(begin, begin + bufferView.byteLength), cv::IMREAD_UNCHANGED);
            }
            // `textures` and `imageNames` gain one entry each per image, so their indices stay
            // parallel.
            textures.emplace_back(stringMember(image, N::name), decoded);
            // An image held in the document itself has no file name.
            imageNames.push_back(bufferViewId < 0 && !startsWith(name, "data:") ? name : std::string());
        }
    }
}

// The size in bytes is the component size times the component count of the type: VEC3 float is 12,
// MAT4 float 64, SCALAR unsigned short 2. An unknown type or component type stops.
size_t GltfReader::elementSize(const GltfAccessor& accessor) const {
    static const std::map<std::string, size_t> components = {{GLTFType::SCALAR, 1}, {GLTFType::VEC2, 2},
                                                             {GLTFType::VEC3, 3},   {GLTFType::VEC4, 4},
                                                             {GLTFType::MAT2, 4},   {GLTFType::MAT3, 9},
                                                             {GLTFType::MAT4, 16}};
    const auto type = components.find(accessor.type);
    CHECK(type != components.end()) << "Unknown glTF accessor type " << accessor.type;
    size_t bytes = 0;
    switch (accessor.componentType) {
        case GLTF_BYTE: case GLTF_UNSIGNED_BYTE: bytes = 1; break;
        case GLTF_SHORT: case GLTF_UNSIGNED_SHORT: bytes = 2; break;
        case GLTF_UNSIGNED_INT: case GLTF_FLOAT: bytes = 4; break;
        default: LOG(FATAL) << "Unsupported component type: " << accessor.componentType;
    }
    return bytes * type->second;
}

// Passing 0 as the component type accepts the accessor's own type; the type string must match
// exactly in either case.
const char* GltfReader::GetDataPointer(int accessorIndex, int componentType, const std::string& type) const {
    CHECK(accessorIndex >= 0 && static_cast<size_t>(accessorIndex) < accessors.size())
        << "glTF accessor " << accessorIndex << " does not exist";
    const GltfAccessor& accessor = accessors[accessorIndex];
    if (componentType != 0 && accessor.componentType != componentType) {
        LOG(FATAL) << "Invalid component type: " << accessor.componentType << ". Expected: " << componentType;
    }
    if (accessor.type != type) {
        LOG(FATAL) << "Invalid data type: " << accessor.type << ". Expected: " << type;
    }
    CHECK(accessor.bufferView >= 0 && static_cast<size_t>(accessor.bufferView) < bufferViews.size())
        << "glTF accessor " << accessorIndex << " names a missing buffer view";
    const GltfBufferView& view = bufferViews[accessor.bufferView];
    const uint64_t element = elementSize(accessor);
    // Elements are read tightly packed: another stride is not supported.
    CHECK(view.byteStride == 0 || static_cast<uint64_t>(view.byteStride) == element)
        << "glTF accessor " << accessorIndex << " has an interleaved buffer view";
    // The product is taken in 64 bits, so even INT_MAX elements of 64 bytes do not overflow. With
    // a 48-byte view and offset 12, a float VEC3 count of 3 needs 36 <= 36 and passes, while a
    // count of 4 fails.
    const uint64_t bytes = element * static_cast<uint64_t>(accessor.count);
    CHECK(static_cast<uint64_t>(accessor.byteOffset) <= static_cast<uint64_t>(view.byteLength) &&
          bytes <= static_cast<uint64_t>(view.byteLength) - accessor.byteOffset)
        << "glTF accessor " << accessorIndex << " reaches past its buffer view";
    // Each call is charged for the bytes it asks for. Buffers of 1000 bytes give a budget of 8000,
    // so a 400-byte accessor can be read 20 times and the 21st read stops.
    CHECK(bytes <= readBudget) << "The glTF document reads its buffers over " << kReadsPerBufferByte
                                << " times: accessors shared by too many meshes or animations";
    readBudget -= bytes;
    return buffers[view.buffer].data() + view.byteOffset + accessor.byteOffset;
}

// The data must be floats even when 0 is passed for the component type, so key-time inputs must be
// floats too. elementSize / 4 is the component count, and the bytes are copied rather than read
// through a cast pointer.
std::vector<float> GltfReader::readFloats(int accessor, int componentType, const std::string& type) const {
    const char* values = GetDataPointer(accessor, componentType, type);
    const GltfAccessor& a = accessors[accessor];
    CHECK_EQ(a.componentType, GLTF_FLOAT) << "glTF accessor " << accessor << " must hold floats";
    std::vector<float> result(elementSize(a) / 4 * static_cast<size_t>(a.count));
    if (!result.empty()) std::memcpy(result.data(), values, 4 * result.size());
    return result;
}

// Returns the topmost ancestor. Example: joint 5 with parent 2 and grandparent 0 makes bones 5, 2
// and 0, adds 5 to the children of 2 and 2 to the children of 0, and returns 0. The walk goes on
// past bones that exist already so it can reach the root, but it does not add a child twice.
int GltfReader::AddNodeAndParentsToBones(int node, int child, std::map<int, Bone>& bones) const {
    // Walks up the parents (parseDocument has refused cycles), making the bones that
    // are missing and linking each to the child it was reached from.
    int current = node;
    int result = node;
    while (current >= 0) {
        if (bones.count(current) == 0) {
            Bone bone;
            const GltfNode& n = nodes[current];
            // A node given only by a matrix leaves the bone's translation, rotation and scale at
            // their defaults.
            if (!n.translation.empty()) bone.translation = cv::Mat(n.translation, true);
            if (!n.rotation.empty()) bone.rotation = cv::Mat(n.rotation, true);
            if (!n.scale.empty()) bone.scale = cv::Mat(n.scale, true);
            bones[current] = bone;
        }
        std::vector<int>& children = bones[current].children;
        if (child >= 0 && std::find(children.begin(), children.end(), child) == children.end()) {
            children.push_back(child);
        }
        result = current;
        child = current;
        current = nodes[current].parent;
    }
    return result;
}

// Inverse bind matrix i belongs to joint i, and rootNode ends as the root above the last joint.
// Its 16 floats are taken row by row, without the transpose the node output of GetMesh applies,
// and copyTo moves them out of the temporary header over `matrices`.
void GltfReader::ReadBones(const GltfMesh& mesh, BonesData& bonesData) const {
    const GltfSkin& skin = skins[mesh.skin];
    const std::vector<float> matrices = readFloats(skin.inverseBindMatrices, GLTF_FLOAT, GLTFType::MAT4);
    CHECK_GE(matrices.size(), 16 * skin.joints.size()) << "A glTF skin has fewer inverse bind matrices than joints";
    for (size_t i = 0; i < skin.joints.size(); ++i) {
        const int j = skin.joints[i];
        bonesData.rootNode = AddNodeAndParentsToBones(j, -1, bonesData.bones);
        cv::Mat(4, 4, CV_32F, const_cast<float*>(&matrices[16 * i])).copyTo(bonesData.bones[j].inverseBindMatrix);
    }
}

// Faces are read even without a face output when UVs are asked for (into `localFaces`), and bones
// are read when only bone animations are asked for (into `localBones`). Faces already in the
// output before the call keep their place: UVs are written only for faces from `firstFace` on.
void GltfReader::GetMesh(std::vector<float>* vertices, std::vector<std::vector<size_t>>* faces, std::vector<float>* uv,
                         cv::Mat* texture, std::vector<std::vector<float>>* blendshapes, BonesData* bonesData,
                         std::vector<std::map<float, std::map<int, Bone>>>* boneAnimations, std::vector<Node>* nodesData,
                         std::vector<Animation>* animationRecords, std::string* textureName) {
    uint64_t bufferBytes = 0;
    for (const std::vector<char>& buffer : buffers) bufferBytes += buffer.size();
    readBudget = kReadsPerBufferByte * bufferBytes;

    std::vector<float> localVertices;
    std::vector<std::vector<size_t>> localFaces;
    std::vector<float>& allVertices = vertices != nullptr ? *vertices : localVertices;
    std::vector<std::vector<size_t>>* faceOutput = faces != nullptr ? faces : (uv != nullptr ? &localFaces : nullptr);
    BonesData localBones;
    BonesData* bones = bonesData != nullptr ? bonesData : (boneAnimations != nullptr ? &localBones : nullptr);
    std::vector<float> verticesUv;
    const size_t firstFace = faceOutput != nullptr ? faceOutput->size() : 0;
    size_t vertexOffset = 0;

    for (const GltfMesh& mesh : meshes) {
        const std::vector<float> positions = readFloats(mesh.position, GLTF_FLOAT, GLTFType::VEC3);
        const size_t verticesCount = positions.size() / 3;
        if (faceOutput != nullptr) {
            // Indices are required whenever faces or UVs are asked for, and any component type is
            // accepted. GetValByIndex gives -1 for a float one, and the range check below stops on
            // it.
            const char* indices = GetDataPointer(mesh.indices, 0, GLTFType::SCALAR);
            const GltfAccessor& a = accessors[mesh.indices];
            // A count that is not a multiple of 3 drops the trailing indices: 7 indices give 2
            // triangles.
            const size_t triangles = static_cast<size_t>(a.count) / 3;
            for (size_t f = 0; f < triangles; ++f) {
                std::vector<size_t> face(3);
                for (size_t k = 0; k < 3; ++k) {
                    const int64_t index = GetValByIndex(indices, 3 * f + k, static_cast<ComponentType>(a.componentType));
                    CHECK(index >= 0 && static_cast<uint64_t>(index) < verticesCount)
                        << "glTF triangle index " << index << " is outside the " << verticesCount << " vertices";
                    // If the first mesh has 4 vertices, index 1 of the second mesh becomes 5.
                    face[k] = static_cast<size_t>(index) + vertexOffset;
                }
                faceOutput->push_back(face);
            }
        }
        allVertices.insert(allVertices.end(), positions.begin(), positions.end());
        if (uv != nullptr) {
            const std::vector<float> values = readFloats(mesh.texcoord, GLTF_FLOAT, GLTFType::VEC2);
            const size_t uvCount = values.size() / 2;
            // There must be one UV pair per vertex; the pairs are spread over face corners after
            // the loop.
            CHECK(uvCount == verticesCount);
            verticesUv.insert(verticesUv.end(), values.begin(), values.end());
        }
        if (blendshapes != nullptr) {
            // Target i of every mesh is appended to list i, so each list grows vertex by vertex,
            // in step with the positions.
            blendshapes->resize(mesh.targets.size());
            for (size_t i = 0; i < mesh.targets.size(); ++i) {
                const std::vector<float> values = readFloats(mesh.targets[i], GLTF_FLOAT, GLTFType::VEC3);
                const size_t verticesInBlendshape = values.size() / 3;
                CHECK(verticesInBlendshape == verticesCount);
                (*blendshapes)[i].insert((*blendshapes)[i].end(), values.begin(), values.end());
            }
        }
        // Joint indices must be unsigned short VEC4 and weights float VEC4, with at least one of
        // each per vertex.
        if (bones != nullptr && mesh.skin >= 0) {
            ReadBones(mesh, *bones);
            const char* joints = GetDataPointer(mesh.joints, GLTF_UNSIGNED_SHORT, GLTFType::VEC4);
            const std::vector<float> weights = readFloats(mesh.weights, GLTF_FLOAT, GLTFType::VEC4);
            CHECK(static_cast<size_t>(accessors[mesh.joints].count) >= verticesCount &&
                  weights.size() >= 4 * verticesCount)
                << "glTF joints and weights need one entry per vertex";
            for (size_t v = 0; v < verticesCount; ++v) {
                std::vector<BoneLink> links(4);
                for (size_t k = 0; k < 4; ++k) {
                    // The joint index is stored as found, not mapped through the skin's joint
                    // list.
                    links[k].boneIndex = static_cast<int>(GetValByIndex(joints, 4 * v + k, GLTF_UNSIGNED_SHORT));
                    links[k].weight = weights[4 * v + k];
                }
                bones->links.push_back(links);
            }
        }
        vertexOffset += verticesCount;
    }

    // Each face from this call gives two values per corner. A triangle (0, 1, 2) gives u0 v0 u1 v1
    // u2 v2.
    if (uv != nullptr) {
        const size_t totalVertices = vertexOffset;
        CHECK(verticesUv.size() == totalVertices * 2);
        for (size_t f = firstFace; f < faceOutput->size(); ++f) {
            for (size_t index : (*faceOutput)[f]) {
                uv->push_back(verticesUv[2 * index]);
                uv->push_back(verticesUv[2 * index + 1]);
            }
        }
    }

    // `bones` is not null here, because a bone-animation output makes GetMesh use `localBones`.
    // Only channels whose node is a bone are read, and keys of different channels with equal float
    // times share one frame.
    if (boneAnimations != nullptr) {
        for (const GltfAnimation& animation : animations) {
            std::map<float, std::map<int, Bone>> frames;
            for (const GltfAnimationTarget& target : animation.targets) {
                const auto rest = bones->bones.find(target.node);
                if (rest == bones->bones.end()) continue;
                // Interpolation other than LINEAR is only logged; the keys are read the same way.
                if (target.interpolation != N::LINEAR) {
                    LOG(WARNING) << "Unexpected interpolation type: " << target.interpolation;
                }
                const std::vector<float> times = readFloats(target.input, 0, GLTFType::SCALAR);
                const bool translation = target.path == N::translation, rotation = target.path == N::rotation,
                           scale = target.path == N::scale;
                if (!translation && !rotation && !scale) {
                    LOG(WARNING) << "Unknown animated property: " << target.path;
                    continue;
                }
                const size_t dim = rotation ? 4 : 3;
                const std::vector<float> values =
                    readFloats(target.output, GLTF_FLOAT, rotation ? GLTFType::VEC4 : GLTFType::VEC3);
                CHECK_GE(values.size(), dim * times.size()) << "A glTF animation output has fewer keys than its input";
                for (size_t k = 0; k < times.size(); ++k) {
                    std::map<int, Bone>& frame = frames[times[k]];
                    // A node's first key at a time starts from its rest bone, so properties no
                    // channel animates keep their rest values.
                    if (frame.count(target.node) == 0) frame[target.node] = rest->second;
                    Bone& bone = frame[target.node];
                    cv::Mat(static_cast<int>(dim), 1, CV_32F, const_cast<float*>(&values[dim * k]))
                        .copyTo(translation ? bone.translation : rotation ? bone.rotation : bone.scale);
                }
            }
            boneAnimations->push_back(frames);
        }
    }

    // There is one NodeAnimation per document node, indexed by node. `lines` maps an input
    // accessor to its time line: translation and rotation channels that share input 7 share one
    // time line, which is read only once.
    if (animationRecords != nullptr) {
        animationRecords->resize(animations.size());
        for (size_t a = 0; a < animations.size(); ++a) {
            Animation& record = (*animationRecords)[a];
            record.name = animations[a].name;
            record.nodesAnimation.resize(nodes.size());
            std::map<int, int> lines;
            for (const GltfAnimationTarget& animationTarget : animations[a].targets) {
                CHECK(animationTarget.node < static_cast<int>(nodes.size()));
                CHECK(animationTarget.node >= 0);
                NodeAnimation& nodeAnimation = record.nodesAnimation[animationTarget.node];
                const auto line = lines.find(animationTarget.input);
                if (line != lines.end()) {
                    nodeAnimation.timeframeId = line->second;
                } else {
                    record.timeframes.push_back(readFloats(animationTarget.input, 0, GLTFType::SCALAR));
                    nodeAnimation.timeframeId = static_cast<int>(record.timeframes.size() - 1);
                    lines[animationTarget.input] = nodeAnimation.timeframeId;
                }
                const size_t framesCount = record.timeframes[nodeAnimation.timeframeId].size();
                // An empty time line would make the division below divide by zero.
                CHECK_GT(framesCount, 0u) << "A glTF animation time line has no key times";
                const std::string& path = animationTarget.path;
                const std::string& type = path == GltfAnimatedProperty::weights ? GLTFType::SCALAR
                                          : path == N::rotation ? GLTFType::VEC4 : GLTFType::VEC3;
                const std::vector<float> values = readFloats(animationTarget.output, 0, type);
                const size_t components = type == GLTFType::SCALAR ? 1 : type == GLTFType::VEC4 ? 4 : 3;
                const size_t count = values.size() / components;
                // This is the number of values per key. For weights, 30 values over 10 keys give 3
                // per key; for VEC3 and VEC4 it is 1, and the check requires the count to be an
                // exact multiple.
                const size_t blendshapesCount = count / framesCount;
                CHECK(count == framesCount * blendshapesCount);
                // Only weight and rotation values are stored in the record; translation and scale
                // outputs are read and checked but not stored.
                if (path == GltfAnimatedProperty::weights) {
                    // When blendshapes are read, the weights per key must equal the number of
                    // blendshape lists.
                    if (blendshapes != nullptr) CHECK(blendshapes->size() == blendshapesCount);
                    nodeAnimation.blendshapesCoeffs.assign(framesCount, std::vector<float>(blendshapesCount, 0.f));
                    for (size_t k = 0; k < framesCount; ++k) {
                        std::copy(values.begin() + k * blendshapesCount, values.begin() + (k + 1) * blendshapesCount,
                                  nodeAnimation.blendshapesCoeffs[k].begin());
                    }
                } else if (path == N::rotation) {
                    // The quaternions are kept flat, four values per key in the order stored.
                    nodeAnimation.quaternions = values;
                } else if (path != N::translation && path != N::scale) {
                    LOG(ERROR) << "Unknown animation type: " << path;
                }
            }
        }
    }

    // At least one image is required; the first one is given even when it decoded to an empty Mat.
    if (texture != nullptr) {
        CHECK(textures.size() >= 1);
        *texture = textures[0].second;
    }
    // The name is empty when there is no image, or when the first image is held in the document.
    if (textureName != nullptr) {
        *textureName = imageNames.empty() ? std::string() : imageNames[0];
    }

    // The 16 stored values fill a row-major matrix that is then transposed, so the array is read
    // column by column, as glTF stores it. A rotation or translation also given is set on the pose
    // after the matrix.
    if (nodesData != nullptr) {
        nodesData->resize(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            const GltfNode& n = nodes[i];
            Node& node = (*nodesData)[i];
            node.name = n.name;
            node.children = n.children;
            node.mesh = n.mesh;
            node.skin = n.skin;
            if (!n.matrix.empty()) {
                cv::Mat matrix(4, 4, CV_64F);
                for (int k = 0; k < 16; ++k) matrix.at<double>(k / 4, k % 4) = n.matrix[k];
                node.pose.setProjectiveMatrix(matrix.t());
            }
            // A node without "scale" gets (1, 1, 1); the scale is kept apart from the pose.
            node.scale = n.scale.empty() ? cv::Point3f(1, 1, 1) : cv::Point3f(n.scale[0], n.scale[1], n.scale[2]);
            // The four stored values are passed in the order stored.
            if (!n.rotation.empty()) node.pose.setQuaternion(n.rotation[0], n.rotation[1], n.rotation[2], n.rotation[3]);
            if (!n.translation.empty()) node.pose.setTvec(n.translation[0], n.translation[1], n.translation[2]);
        }
        // Each skinned mesh marks its joints, so a node that is a joint of two skinned meshes, or
        // is listed twice, stops at the check below. `joints` of the bone output ends as the list
        // of the last skinned mesh, and is set only when nodes are asked for.
        for (const GltfMesh& mesh : meshes) {
            if (mesh.skin < 0) continue;
            const GltfSkin& skin = skins[mesh.skin];
            // The matrices are read again here, and the read is charged to the budget again.
            const std::vector<float> matrices = readFloats(skin.inverseBindMatrices, GLTF_FLOAT, GLTFType::MAT4);
            CHECK_GE(matrices.size(), 16 * skin.joints.size()) << "A glTF skin has fewer inverse bind matrices than joints";
            for (size_t i = 0; i < skin.joints.size(); ++i) {
                const int nodeIdx = skin.joints[i];
                CHECK(!(*nodesData)[nodeIdx].isJoint);
                (*nodesData)[nodeIdx].isJoint = true;
                cv::Mat matrix(4, 4, CV_32F);
                std::memcpy(matrix.ptr<float>(), &matrices[16 * i], 64);
                (*nodesData)[nodeIdx].inverseBindPose.setProjectiveMatrix(matrix.t());
            }
            if (bones != nullptr) bones->joints = skin.joints;
        }
    }
}

}  // namespace vantor

/*
 * Converts head pipeline subtypes and mesh formats to and from their names. Both directions search
 * a name table indexed by the enum value: HeadPipelineSubtypeName from the header, and
 * kMeshFormatNames here. Each table's count comes from its array size. So a new enum value needs a
 * table entry at the same position, or lookups go out of step. Failed lookups log one ERROR line
 * and return a fallback, so callers must check the result themselves.
 */
#include "core/pipeline_config.h"

#include <iterator>

#include "core/check.h"
#include "core/filenames.h"

namespace {
// The order must match MeshFormat values 0..4. MESH_FORMAT_UNKNOWN (5) has no entry, so the count
// is 5 and it fails every range check.
const std::string kMeshFormatNames[] = {"ply", "obj", "fbx", "gltf", "glb"};
constexpr int kMeshFormatCount = static_cast<int>(std::size(kMeshFormatNames));
// Fifteen names, so the valid subtype values are 0..14.
constexpr int kSubtypeCount = static_cast<int>(std::size(HeadPipelineSubtypeName));
}  // namespace

bool isHeadPipelineSubtype(int value) { return value >= 0 && value < kSubtypeCount; }

std::string headPipelineSubtype2string(HeadPipelineSubtype subtype) {
    const int value = static_cast<int>(subtype);
    if (!isHeadPipelineSubtype(value)) {
        LOG(ERROR) << "invalid head pipeline subtype: " << value;
        return std::string();
    }
    return HeadPipelineSubtypeName[value];
}

HeadPipelineSubtype string2headPipelineSubtype(const std::string& name) {
    // An empty name gives BUST_STATIC without an ERROR line, unlike an unknown name, which gives
    // the same value with one.
    if (name.empty()) {
        return BUST_STATIC;
    }
    for (int i = 0; i < kSubtypeCount; ++i) {
        if (HeadPipelineSubtypeName[i] == name) {
            return static_cast<HeadPipelineSubtype>(i);
        }
    }
    LOG(ERROR) << "Unknown head pipeline subtype: " << name;
    return BUST_STATIC;
}

std::string meshFormatToString(MeshFormat format) {
    const int value = static_cast<int>(format);
    if (value < 0 || value >= kMeshFormatCount) {
        LOG(ERROR) << "Unknown mesh format: " << value;
        return std::string();
    }
    return kMeshFormatNames[value];
}

MeshFormat stringToMeshFormat(const std::string& name) {
    for (int i = 0; i < kMeshFormatCount; ++i) {
        if (kMeshFormatNames[i] == name) {
            return static_cast<MeshFormat>(i);
        }
    }
    LOG(ERROR) << "Invalid mesh format string: " << name;
    return MESH_FORMAT_UNKNOWN;
}

std::string getAvatarMeshFilename(MeshFormat format) {
    switch (format) {
        case MESH_FORMAT_PLY: return filenames::avatarMeshFilename;
        case MESH_FORMAT_OBJ: return filenames::avatarMeshOBJFilename;
        case MESH_FORMAT_FBX: return filenames::avatarMeshFbxFilename;
        case MESH_FORMAT_GLTF: return filenames::avatarMeshGltfFilename;
        case MESH_FORMAT_GLB: return filenames::avatarMeshGlbFilename;
        default: break;
    }
    // MESH_FORMAT_UNKNOWN and any out-of-range value land here.
    LOG(ERROR) << "Unknown mesh format: " << static_cast<int>(format) << ". PLY format will be used.";
    return filenames::avatarMeshFilename;
}

std::string getFileExtensionForMeshFormat(MeshFormat format) {
    // MESH_FORMAT_GLB gives ".glb". For an unknown format meshFormatToString logs and returns
    // empty, so the result is ".".
    return "." + meshFormatToString(format);
}

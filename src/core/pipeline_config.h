// Head pipeline subtypes and output mesh formats, with their name tables and converters.
// Converters never throw: a bad argument logs one ERROR line and gives a fallback.
#pragma once

#include <string>

enum HeadPipelineSubtype {
    BUST_STATIC = 0,
    BUST_MOBILE = 1,
    HEAD_MOBILE = 2,
    HEAD_LEGACY = 3,
    OFFLINE_INTERNATIONAL_LEGACY_WITH_FEMALE_BODY = 4,
    OFFLINE_INTERNATIONAL_LEGACY_WITH_MALE_BODY = 5,
    UMA2_MALE = 6,
    UMA2_FEMALE = 7,
    CORVALE_UNIFIED = 8,
    TINDRA_MALE = 9,
    TINDRA_FEMALE = 10,
    TINDRA_AUTO = 11,  // replaced by TINDRA_MALE or TINDRA_FEMALE from the gender classifier
    QUELT_MALE = 12,
    QUELT_FEMALE = 13,
    NEMBLE_WATERTIGHT = 14,
};

// Subtype names, indexed by value; each is also the subtype's folder under "templates".
// Internal linkage: every including unit builds its own copy before main.
static const std::string HeadPipelineSubtypeName[] = {
    "bust/static",
    "bust/mobile",
    "head/mobile",
    "head/legacy",
    "offline_international/legacy_with_female_body",
    "offline_international/legacy_with_male_body",
    "uma2/male",
    "uma2/female",
    "corvale/corvale_unified",
    "tindra/male",
    "tindra/female",
    "tindra/auto",
    "quelt/male",
    "quelt/female",
    "nemble/watertight"};

enum MeshFormat {
    MESH_FORMAT_PLY = 0,
    MESH_FORMAT_OBJ = 1,
    MESH_FORMAT_FBX = 2,
    MESH_FORMAT_GLTF = 3,
    MESH_FORMAT_GLB = 4,
    MESH_FORMAT_UNKNOWN = 5,  // what an unknown name converts to; written as PLY
};

// Whether `value` names an entry of HeadPipelineSubtypeName (0..14).
bool isHeadPipelineSubtype(int value);
// Table name for 0..14; empty with "invalid head pipeline subtype: " otherwise.
std::string headPipelineSubtype2string(HeadPipelineSubtype subtype);
// Exact, case-sensitive lookup. Empty name: 0 silently; unknown: 0 with "Unknown head pipeline subtype: ".
HeadPipelineSubtype string2headPipelineSubtype(const std::string& name);

// "ply", "obj", "fbx", "gltf" or "glb"; empty with "Unknown mesh format: " otherwise.
std::string meshFormatToString(MeshFormat format);
// Exact, case-sensitive; anything else gives MESH_FORMAT_UNKNOWN with "Invalid mesh format string: ".
MeshFormat stringToMeshFormat(const std::string& name);
// "model.<ext>" from the filenames table; "model.ply" (with an ERROR line) for an unknown format.
std::string getAvatarMeshFilename(MeshFormat format);
// "." followed by meshFormatToString(format); "." alone for an unknown format.
std::string getFileExtensionForMeshFormat(MeshFormat format);

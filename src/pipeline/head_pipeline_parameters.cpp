/*
 * Builds HeadPipelineParameters from defaults and from a parameters JSON file or stream. The
 * constructors try initParams and fall back to the "bust/static" defaults. initParams parses the
 * JSON, takes the subtype first, and can apply that subtype's defaults so that every key of the
 * file then overrides them. It then reads the top-level keys, the name lists, the shape weights,
 * the flag lists and the nested "avatar_modifications" tree. Key tables pair each JSON name with a
 * pointer to a member, so one loop serves every field of a kind.
 */
#include "pipeline/head_pipeline_parameters.h"

#include <deque>
#include <fstream>
#include <limits>

#include "core/check.h"
#include "core/filenames.h"
#include "core/user_log.h"
#include "pipeline/json_reader.h"
#include "pipeline/parameters_json.h"
#include "utils/file_system.h"

// The ring counts fill the geometry image exactly: 50 * 256 hat samples plus 206 * 256 cylinder
// samples give 12800 + 52736 = 65536, which is 256 * 256.
CylinderPipelineParameters::CylinderPipelineParameters()
    : neutralGray(127, 127, 127, 127),
      neutralGrayOpaque(127, 127, 127, 255),
      inputImageShortSide(960),
      topSmoothRings(5),
      topSmoothIterations(300),
      extraOffset(-50),
      extraCount(2576),
      extraScale(10.0),
      roiImageSize(512, 512),
      cylinderWithHatTextureImageSize(512, 512),
      cylinderWithHatGeometryImageSize(256, 256),
      parametrizationCenter(0.f, -0.1f, 0.05f),
      cylinderPointsPerRing(256),
      cylinderRings(206),
      hatPointsPerRing(256),
      hatRings(50),
      cylinderBottomY(-0.1f),
      cylinderTopY(0.25f),
      referencePixel(128.f, 120.f),
      simplificationWeightRadius(0.1f),
      uvMappingPixels(64),
      uvMappingFraction(0.1875f) {}

HeadPipelineParameters::HeadPipelineParameters(const std::string& path) {
    // When reading fails part-way, lists appended before the failure survive this fallback,
    // because initDefaultParams never clears them.
    if (!initParams(path, true)) {
        initDefaultParams(BUST_STATIC);
    }
}

HeadPipelineParameters::HeadPipelineParameters(std::istream& in) {
    if (!initParams(&in, true)) {
        initDefaultParams(BUST_STATIC);
    }
}

void HeadPipelineParameters::initDefaultParams(HeadPipelineSubtype newSubtype) {
    subtype = newSubtype;
    // Only the two "uma2" subtypes default to parametric eyes; every other subtype gets false
    // here.
    parametricEyesTexture = subtype == UMA2_MALE || subtype == UMA2_FEMALE;

    modelInfoGender = modelInfoRace = modelInfoAge = modelInfoHairColor = false;
    modelInfoPredictHaircut = modelInfoSkinColor = modelInfoEyeScleraColor = false;
    modelInfoEyeIrisColor = modelInfoFacialLandmarks68 = false;
    removeSmile = removeGlasses = removeStubble = enhanceLighting = curvedBottom = false;
    slightlyCartoonishTexture = addGlare = addEyelidShadow = parametricEyesTextureV2 = false;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares unequal to every value, itself included, so an unset colour can never be
    // mistaken for a real one such as black.
    eyeScleraColor = eyeIrisColor = hairColor = teethColor = cv::Scalar(nan, nan, nan, nan);

    allowModifyNeck = true;
    allowModifyVertices = true;
    withWatermarks = false;
    textureSize = cv::Size(0, 0);
    generatedHaircutTextureSize = cv::Size(0, 0);
    generatedHaircutFacesCount = 5000;
    // This adds one entry and clears nothing. A file weight with the same name, read after the
    // defaults, replaces the 1.0.
    if (subtype == CORVALE_UNIFIED) {
        shapeModifications["corvale/corvale_body_00"] = 1.0f;
    }

    lipsMask = metallicMap = roughnessMap = normalMap = false;

    // The output format depends on the subtype, so initParams must apply defaults before it reads
    // "output_mesh_format".
    outputMeshFormat = subtype == CORVALE_UNIFIED ? MESH_FORMAT_GLB : MESH_FORMAT_PLY;
    outputMode = 1;
    encryptOutputFiles = false;
    saveHaircutMeshes = false;
    reconstructionFacesCount = 45000;
    cutAndCapBottom = true;
    addSkeleton = false;
    saveLodTexture = true;
    yRotationThreshold = 14.0f;
}

bool HeadPipelineParameters::initParams(const std::string& path, bool applyDefaults) {
    // Returning before anything is opened leaves the record as it was; the constructors then apply
    // the defaults.
    if (path.empty()) {
        return false;
    }
    // note: a FIFO would block the opening, a device could be read without end.
    std::ifstream in;
    std::string reason;
    // openRegularFile fills `reason` when it refuses the path, and the WARNING line names that
    // reason.
    if (!openRegularFile(path, in, reason)) {
        LOG(WARNING) << "Cannot open the file " << path << " (" << reason << ")";
        return false;
    }
    // The stream overload does all the parsing; the file is closed when `in` goes out of scope.
    return initParams(&in, applyDefaults);
}

namespace {

// Keys of "model_info" and "additional_textures" with the flag each item sets.
struct FlagKey {
    const char* key;
    // A pointer to a member lets one loop write any bool field through params.*field.
    bool HeadPipelineParameters::*field;
};

const FlagKey kModelInfoKeys[] = {
    {"gender", &HeadPipelineParameters::modelInfoGender},
    {"race", &HeadPipelineParameters::modelInfoRace},
    {"age", &HeadPipelineParameters::modelInfoAge},
    {"hair_color", &HeadPipelineParameters::modelInfoHairColor},
    {"predict_haircut", &HeadPipelineParameters::modelInfoPredictHaircut},
    {"skin_color", &HeadPipelineParameters::modelInfoSkinColor},
    {"eye_sclera_color", &HeadPipelineParameters::modelInfoEyeScleraColor},
    {"eye_iris_color", &HeadPipelineParameters::modelInfoEyeIrisColor},
    {"facial_landmarks_68", &HeadPipelineParameters::modelInfoFacialLandmarks68},
};

const FlagKey kAdditionalTextureKeys[] = {
    {"lips_mask", &HeadPipelineParameters::lipsMask},
    {"metallic_map", &HeadPipelineParameters::metallicMap},
    {"roughness_map", &HeadPipelineParameters::roughnessMap},
    {"normal_map", &HeadPipelineParameters::normalMap},
};

// Members of "avatar_modifications", tried in this order: switches, colours, sizes, count.
const FlagKey kSwitchKeys[] = {
    {"curved_bottom", &HeadPipelineParameters::curvedBottom},
    {"slightly_cartoonish_texture", &HeadPipelineParameters::slightlyCartoonishTexture},
    {"remove_smile", &HeadPipelineParameters::removeSmile},
    {"remove_glasses", &HeadPipelineParameters::removeGlasses},
    {"remove_stubble", &HeadPipelineParameters::removeStubble},
    {"enhance_lighting", &HeadPipelineParameters::enhanceLighting},
    {"parametric_eyes_texture", &HeadPipelineParameters::parametricEyesTexture},
    {"add_glare", &HeadPipelineParameters::addGlare},
    {"add_eyelid_shadow", &HeadPipelineParameters::addEyelidShadow},
    {"parametric_eyes_texture_v2", &HeadPipelineParameters::parametricEyesTextureV2},
    {"allow_modify_neck", &HeadPipelineParameters::allowModifyNeck},
    {"allow_modify_vertices", &HeadPipelineParameters::allowModifyVertices},
    {"with_watermarks", &HeadPipelineParameters::withWatermarks},
};

struct ColorKey {
    const char* key;
    cv::Scalar HeadPipelineParameters::*field;
};
const ColorKey kColorKeys[] = {
    {"eye_sclera_color", &HeadPipelineParameters::eyeScleraColor},
    {"eye_iris_color", &HeadPipelineParameters::eyeIrisColor},
    {"hair_color", &HeadPipelineParameters::hairColor},
    {"teeth_color", &HeadPipelineParameters::teethColor},
};

struct SizeKey {
    const char* key;
    cv::Size HeadPipelineParameters::*field;
};
const SizeKey kSizeKeys[] = {
    {"texture_size", &HeadPipelineParameters::textureSize},
    {"generated_haircut_texture_size", &HeadPipelineParameters::generatedHaircutTextureSize},
};
// This is the upper bound for both sizes that avatar_modifications can set.
const cv::Size kMaxTextureSize(4096, 4096);

const char kFacesCountKey[] = "generated_haircut_faces_count";

// Sets the flag of the first key each item matches; never clears a flag. A value that
// is no list of names, and each element that is no name, is named in an ERROR line
// (loadNameLists) and left out.
template <size_t N>
void setFlagsFromItems(const Json::Value& value, const std::string& key, const FlagKey (&keys)[N],
                       HeadPipelineParameters& params) {
    std::vector<std::string> items;
    // `items` holds only the names loadNameLists accepted. Its return value is not used here,
    // because it has already logged each rejection.
    loadNameLists(value, key, items);
    for (const std::string& item : items) {
        for (const FlagKey& flag : keys) {
            // The first table entry that endPath accepts wins, so the table's order decides an
            // item that matches two keys.
            if (endPath(item, flag.key)) {
                params.*flag.field = true;
                break;
            }
        }
    }
}

// Names from the file become paths below a base folder: keep only those that stay inside it.
// Returns whether a name was refused or a part of the list had the wrong type.
bool appendSafeNames(const Json::Value& value, const std::string& key, std::vector<std::string>& names) {
    std::vector<std::string> items;
    // A type problem in the list already counts as a refusal. The names that were collected are
    // still checked one by one.
    bool refused = !loadNameLists(value, key, items);
    for (std::string& item : items) {
        // A name such as "base/generated" is kept; an absolute path, or a name with a ".."
        // component such as "../x", is logged and dropped.
        if (isNameInsideBaseFolder(item)) {
            names.push_back(std::move(item));
        } else {
            LOG(ERROR) << "Name refused in parameters file (absolute path or \"..\" component): " << item;
            refused = true;
        }
    }
    return refused;
}

const char kAvatarModificationsKey[] = "avatar_modifications";

// A switch or a count of the wrong type is named in a WARNING line by its member name and
// leaves its field as it was; a colour or a size in another form, and a count of 0 or
// below, are ignored without a line.
void readAvatarModifications(const Json::Value& root, HeadPipelineParameters& params) {
    // root.get returns a null value for an absent key, so a file without "avatar_modifications"
    // produces no warning.
    if (root.isNull()) {
        return;
    }
    if (!root.isObject()) {
        logWrongFieldType(kAvatarModificationsKey, "object of modifications by name", foundText(root));
        return;
    }
    // Groups are read level by level; a key met again later wins.
    std::deque<const Json::Value*> queue{&root};
    while (!queue.empty()) {
        // These pointers into `root` stay valid because nothing modifies the JSON tree during the
        // walk.
        const Json::Value& object = *queue.front();
        queue.pop_front();
        for (const std::string& name : object.getMemberNames()) {
            const Json::Value& value = object[name];
            bool matched = false;
            // Switch keys are tried first, and `break` stops at the first key that matches.
            for (const FlagKey& flag : kSwitchKeys) {
                if (endPath(name, flag.key)) {
                    // jsoncpp also lets numbers convert to bool, so 1 or 0 is taken as true or
                    // false.
                    if (value.isConvertibleTo(Json::booleanValue)) {
                        params.*flag.field = value.asBool();
                    } else {
                        USER_LOG(WARNING) << "Wrong type of field: " << name << ", expected type: bool";
                    }
                    matched = true;
                    break;
                }
            }
            // The `!matched` guard ends the loop after a hit, and it skips the colours entirely
            // once a switch matched.
            for (size_t i = 0; !matched && i < std::size(kColorKeys); ++i) {
                if (endPath(name, kColorKeys[i].key)) {
                    extractColor(value, params.*kColorKeys[i].field);
                    matched = true;
                }
            }
            for (size_t i = 0; !matched && i < std::size(kSizeKeys); ++i) {
                if (endPath(name, kSizeKeys[i].key)) {
                    extractSize(value, params.*kSizeKeys[i].field, kMaxTextureSize);
                    matched = true;
                }
            }
            // A matched count of 0 or below is dropped silently; for example, 0 leaves the default
            // of 5000.
            if (!matched && endPath(name, kFacesCountKey)) {
                if (value.isConvertibleTo(Json::intValue)) {
                    const int count = value.asInt();
                    if (count > 0) {
                        params.generatedHaircutFacesCount = static_cast<size_t>(count);
                    }
                } else {
                    USER_LOG(WARNING) << "Wrong type of field: " << name << ", expected type: int";
                }
                matched = true;
            }
            // Only an object that matched no key is searched further. A switch key that holds an
            // object gets a warning and is not descended into.
            if (!matched && value.isObject()) {
                queue.push_back(&value);
            }
        }
    }
}

// The key's value as text when present and convertible, else the default; a value
// that does not convert is named in an ERROR line.
std::string readText(const Json::Value& root, const std::string& key, const std::string& defaultValue) {
    // A missing key returns the default without any log line; only a present value of the wrong
    // type is logged.
    if (!root.isMember(key)) {
        return defaultValue;
    }
    const Json::Value& value = root[key];
    return convertsToField(value, Json::stringValue, key, "text") ? value.asString() : defaultValue;
}

bool readBool(const Json::Value& root, const std::string& key, bool defaultValue) {
    if (!root.isMember(key)) {
        return defaultValue;
    }
    const Json::Value& value = root[key];
    return convertsToField(value, Json::booleanValue, key, "bool") ? value.asBool() : defaultValue;
}

}  // namespace

bool HeadPipelineParameters::initParams(std::istream* in, bool applyDefaults) {
    if (in == nullptr) {
        return false;
    }
    // The try block catches any exception thrown while reading. Fields changed before the throw
    // keep their new values, and the call returns false.
    try {
        Json::Value root;
        std::string errors;
        if (!parseJson(*in, root, errors)) {
            LOG(ERROR) << "Cannot parse json configuration file.";
            LOG(ERROR) << "error: " << errors;
            return false;
        }

        // The subtype is read before anything else, so that the defaults applied next belong to
        // the file's subtype. A missing key gives an empty name.
        subtype = string2headPipelineSubtype(readText(root, "pipeline_subtype", std::string()));
        if (applyDefaults) {
            // Without applyDefaults, only the subtype changes here. Fields whose defaults depend
            // on the subtype, such as outputMeshFormat, keep their current values.
            initDefaultParams(subtype);
        }
        // The current format, turned into text, serves as the default, so a missing key leaves the
        // format as it was.
        outputMeshFormat = stringToMeshFormat(readText(root, "output_mesh_format", meshFormatToString(outputMeshFormat)));
        saveHaircutMeshes = readBool(root, "save_haircut_meshes", saveHaircutMeshes);
        withWatermarks = readBool(root, "with_watermarks", withWatermarks);

        // Only the watermark list's refusal result is kept; refusals in the haircut and blendshape
        // lists are logged and otherwise ignored.
        const bool watermarkRefused = appendSafeNames(root.get(filenames::watermarkResourcesPath, Json::Value()),
                                                      filenames::watermarkResourcesPath, watermarks);
        appendSafeNames(root.get(filenames::haircutsFolder, Json::Value()), filenames::haircutsFolder, haircuts);
        appendSafeNames(root.get(filenames::blendshapesFolder, Json::Value()), filenames::blendshapesFolder,
                        blendshapes);

        std::map<std::string, float> shapes;
        loadWeights(root.get(filenames::shapeModificationsFolder, Json::Value()), filenames::shapeModificationsFolder,
                    shapes);
        for (const auto& shape : shapes) {
            if (isNameInsideBaseFolder(shape.first)) {
                // This overwrites an existing weight of the same name, such as the 1.0 that the
                // "corvale/corvale_unified" defaults put in.
                shapeModifications[shape.first] = shape.second;
            } else {
                LOG(ERROR) << "Name refused in parameters file (absolute path or \"..\" component): " << shape.first;
            }
        }

        setFlagsFromItems(root.get("model_info", Json::Value()), "model_info", kModelInfoKeys, *this);
        setFlagsFromItems(root.get("additional_textures", Json::Value()), "additional_textures",
                          kAdditionalTextureKeys, *this);
        // This runs after the top-level "with_watermarks" key, so a switch of that name inside
        // "avatar_modifications" overrides the top-level value.
        readAvatarModifications(root.get(kAvatarModificationsKey, Json::Value()), *this);
        // note: an empty list stands for the default watermark; when every name the file
        // gives is refused, or what it gives is no list of names, that default is not
        // what was asked for, so none is stamped.
        if (watermarkRefused && watermarks.empty()) {
            withWatermarks = false;
        }
        return true;
    } catch (...) {
        // currentExceptionText names the caught exception, whatever its type.
        LOG(ERROR) << "Unsuspected error during parsing parameters (" << vantor::currentExceptionText() << ")";
        return false;
    }
}

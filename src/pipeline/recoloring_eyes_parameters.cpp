/*
 * Reads the eye-recolouring settings from an optional JSON document laid over built-in defaults.
 * Both constructors go through init, which first resets the object from the private default
 * constructor. A second read therefore never keeps values from an earlier one. Scalar keys fall
 * back to their default when the type is wrong, while the colour and centre arrays are checked
 * strictly.
 */
#include "pipeline/recoloring_eyes_parameters.h"

#include <fstream>

#include "core/check.h"
#include "pipeline/json_reader.h"

RecoloringEyesParameters::RecoloringEyesParameters(const std::string& path) {
    if (path.empty()) {
        init(nullptr);
        return;
    }
    std::ifstream in(path);
    if (!in.is_open()) {
        LOG(ERROR) << "Cannot open the file " << path;
        init(nullptr);
        return;
    }
    init(&in);
}

RecoloringEyesParameters::RecoloringEyesParameters(std::istream& in) {
    init(&in);
}

namespace {

// root.get gives the default for a missing key, and a present value that does not convert also
// falls back to it; readFloat below works the same way.
bool readBool(const Json::Value& root, const char* key, bool defaultValue) {
    const Json::Value value = root.get(key, Json::Value(defaultValue));
    return value.isConvertibleTo(Json::booleanValue) ? value.asBool() : defaultValue;
}

float readFloat(const Json::Value& root, const char* key, float defaultValue) {
    const Json::Value value = root.get(key, Json::Value(defaultValue));
    return value.isConvertibleTo(Json::realValue) ? value.asFloat() : defaultValue;
}

}  // namespace

void RecoloringEyesParameters::init(std::istream* in) {
    *this = RecoloringEyesParameters();
    if (in == nullptr) {
        return;
    }
    Json::Value document;
    std::string errors;
    if (!parseJson(*in, document, errors)) {
        LOG(ERROR) << "Cannot parse json configuration file.";
        LOG(ERROR) << "error: " << errors;
        return;
    }
    const Json::Value& root = document;

    addGlare = readBool(root, "addGlare", addGlare);
    addEyelidShadow = readBool(root, "addEyelidShadow", addEyelidShadow);
    ignoreBlackPixels = readBool(root, "ignoreBlackPixels", ignoreBlackPixels);

    // Only an array is examined, so any other value of this key keeps the default. A failed check
    // throws in the middle of init: fields read above keep their file values and those below keep
    // their defaults.
    const Json::Value& scleraDefaultColorValue = root["scleraDefaultColor"];
    if (scleraDefaultColorValue.isArray()) {
        CHECK_EQ(scleraDefaultColorValue.size(), 3);
        for (Json::ArrayIndex i = 0; i < 3; ++i) {
            CHECK(scleraDefaultColorValue[i].isConvertibleTo(Json::realValue));
            // Only the first three channels are set; the fourth stays 0 from the default.
            scleraDefaultColor[i] = scleraDefaultColorValue[i].asFloat();
        }
    }
    const Json::Value& irisDefaultColorValue = root["irisDefaultColor"];
    if (irisDefaultColorValue.isArray()) {
        CHECK_EQ(irisDefaultColorValue.size(), 3);
        for (Json::ArrayIndex i = 0; i < 3; ++i) {
            CHECK(irisDefaultColorValue[i].isConvertibleTo(Json::realValue));
            irisDefaultColor[i] = irisDefaultColorValue[i].asFloat();
        }
    }
    const Json::Value& eyeCenterValue = root["eyeCenter"];
    if (eyeCenterValue.isArray()) {
        CHECK_EQ(eyeCenterValue.size(), 2);
        for (Json::ArrayIndex i = 0; i < 2; ++i) {
            CHECK(eyeCenterValue[i].isConvertibleTo(Json::realValue));
        }
        // Both elements are checked before either is assigned, so a bad element never leaves half
        // of eyeCenter changed.
        eyeCenter = cv::Point2f(eyeCenterValue[0].asFloat(), eyeCenterValue[1].asFloat());
    }

    irisMinRadius = readFloat(root, "irisMinRadius", irisMinRadius);
    irisMaxRadius = readFloat(root, "irisMaxRadius", irisMaxRadius);
    pupilMaxColorValue = readFloat(root, "pupilMaxColorValue", pupilMaxColorValue);
    scleraShiftScale = readFloat(root, "scleraShiftScale", scleraShiftScale);
}

/*
 * Turns values of the parameters JSON files into texts, name lists, weight maps, colours and
 * sizes. The tree walkers recurse through objects with two strings: a key path used in ERROR
 * lines, and a name prefix put before the collected names. A bad element is reported where it
 * sits, while its good siblings are still collected. The checked readers (loadNameLists,
 * loadWeights, convertsToField) log each wrongly typed value in one shared line format and return
 * false. The lenient ones (loadLists, loadCoeffs, extractColor, extractSize) skip whatever does
 * not fit. Only importFromJson opens and parses a file, through parseJson, and its failed checks
 * throw.
 */
#include "pipeline/parameters_json.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/check.h"
#include "pipeline/json_reader.h"
#include "utils/path_join.h"
#include "utils/path_names.h"
#include "utils/string_utils.h"

namespace {

// The value as a float. A number beyond float's range becomes an infinity of its sign
// (converting it directly is undefined), which the readers of weights refuse.
float toFloat(const Json::Value& value) {
    // asDouble turns a boolean into 1 or 0, which is how loadWeights accepts booleans; 1e39, being
    // above float's maximum of about 3.4e38, comes back as +infinity.
    const double number = value.asDouble();
    if (number > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (number < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(number);
}

// "prefix/name", or just the name at the top.
std::string joinPrefix(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : pathJoin(prefix, name);
}

// What a JSON value is, for the wrong-type lines.
const char* typeText(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            return "a number";
        case Json::stringValue:
            return "a string";
        case Json::booleanValue:
            return "a boolean";
        case Json::arrayValue:
            return "a list";
        case Json::objectValue:
            return "an object";
    }
    // Reached only for a type value outside the enumerators listed above.
    return "an unknown value";
}

// Forwards to the public logWrongFieldType so the tree walkers and the field readers print the
// same line.
void logWrongType(const std::string& path, const char* expected, const std::string& detail) {
    logWrongFieldType(path, expected, detail);
}

// Walks a name tree with two accumulators: `path` starts at the key and names the spot in ERROR
// lines, while `prefix` starts empty and goes before the collected names. For key "haircuts" and
// {"short": ["a", 3]} this appends "short/a" and logs "haircuts/short" with "element 1 is a
// number".
bool appendNameLists(const Json::Value& value, const std::string& path, const std::string& prefix,
                     std::vector<std::string>& names) {
    // Null stands for an absent key, not a wrong type, so it succeeds with nothing added.
    if (value.isNull()) {
        return true;
    }
    bool wellTyped = true;
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            // &= always evaluates the recursive call, so every member is walked and logged even
            // after an earlier one failed.
            wellTyped &= appendNameLists(value[name], pathJoin(path, name), joinPrefix(prefix, name), names);
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            const Json::Value& element = value[i];
            if (element.isString()) {
                names.push_back(joinPrefix(prefix, element.asString()));
            } else {
                // A bad element is skipped, not fatal: the other elements of the same list are
                // still appended.
                logWrongType(path, "list of names", "element " + std::to_string(i) + " is " + typeText(element));
                wellTyped = false;
            }
        }
    } else {
        logWrongType(path, "list of names", std::string("found ") + typeText(value));
        wellTyped = false;
    }
    return wellTyped;
}

// Only ever called with an object, because loadWeights refuses any other top and the recursion
// descends only into objects, so reading member names is valid here.
bool appendWeights(const Json::Value& value, const std::string& path, const std::string& prefix,
                   std::map<std::string, float>& weights) {
    bool wellTyped = true;
    for (const std::string& name : value.getMemberNames()) {
        const Json::Value& member = value[name];
        const std::string memberPath = pathJoin(path, name);
        if (member.isObject()) {
            wellTyped &= appendWeights(member, memberPath, joinPrefix(prefix, name), weights);
        } else if (member.isNumeric() || member.isBool()) {
            // Entries are keyed by the joined path, so a member literally named "a/b" and the
            // nested {"a": {"b": ...}} share one entry, and whichever is visited later wins.
            weights[joinPrefix(prefix, name)] = toFloat(member);
        } else {
            // Null, text and list members land here; like a bad name-list element, each one drops
            // only its own weight.
            logWrongType(memberPath, "number", std::string("found ") + typeText(member));
            wellTyped = false;
        }
    }
    return wellTyped;
}

}  // namespace

void logWrongFieldType(const std::string& path, const std::string& expected, const std::string& detail) {
    LOG(ERROR) << "Wrong type of field: " << path << ", expected type: " << expected << " (" << detail << ")";
}

std::string foundText(const Json::Value& value) { return std::string("found ") + typeText(value); }

// Because null converts to every scalar type, an explicit null passes this check.
bool convertsToField(const Json::Value& value, Json::ValueType type, const std::string& path,
                     const std::string& expected) {
    if (value.isConvertibleTo(type)) {
        return true;
    }
    logWrongFieldType(path, expected, foundText(value));
    return false;
}

// The separator is part of the test so that a longer last component merely ending with the key
// does not match; both slash kinds are accepted so Windows-style paths match too.
bool endPath(const std::string& text, const std::string& key) {
    return vantor::endsWith(text, "/" + key) || vantor::endsWith(text, "\\" + key) || text == key;
}

// Unlike loadNameLists this never logs: non-text scalars at the top, and lists or objects inside a
// list, are dropped silently, while numbers and booleans in a list are turned into their text.
void loadLists(const Json::Value& value, std::vector<std::string>& items, const std::string& prefix,
               const std::string& skipName) {
    if (value.empty()) {
        return;
    }
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            // skipName applies only at this level; the recursive calls pass an empty one, which is
            // how getResourcesForPipelineSubtype leaves out just the top "default" list.
            if (name == skipName) {
                continue;
            }
            loadLists(value[name], items, joinPrefix(prefix, name), std::string());
        }
    } else if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (element.isConvertibleTo(Json::stringValue)) {
                items.push_back(joinPrefix(prefix, element.asString()));
            }
        }
    }
}

// The key seeds the log path while the name prefix starts empty, so the collected names never
// carry the key itself.
bool loadNameLists(const Json::Value& value, const std::string& key, std::vector<std::string>& names) {
    return appendNameLists(value, key, std::string(), names);
}

bool loadWeights(const Json::Value& value, const std::string& key, std::map<std::string, float>& weights) {
    if (value.isNull()) {
        return true;
    }
    // Checked here because appendWeights reads member names without testing the type of its
    // argument.
    if (!value.isObject()) {
        logWrongType(key, "object of weights by name", std::string("found ") + typeText(value));
        return false;
    }
    return appendWeights(value, key, std::string(), weights);
}

// Arrays are not descended into, so a non-empty array is stored whole as one leaf: for prefix ""
// and {"a": {"b": 0.5}, "c": [1]} the leaves are "a/b" -> 0.5 and "c" -> [1].
void loadCoeffs(const Json::Value& value, std::map<std::string, Json::Value>& out, const std::string& prefix) {
    // empty() is true for null and for arrays or objects without elements, so these leave no leaf;
    // a scalar is never empty.
    if (value.empty()) {
        return;
    }
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            loadCoeffs(value[name], out, joinPrefix(prefix, name));
        }
    } else {
        out[prefix] = value;
    }
}

void loadCoeffs(const Json::Value& value, std::map<std::string, float>& out, const std::string& prefix) {
    std::map<std::string, Json::Value> leaves;
    loadCoeffs(value, leaves, prefix);
    for (const auto& leaf : leaves) {
        // Drops texts and array leaves, so "c" -> [1] from the example above is left out; booleans
        // convert and become 1 or 0.
        if (leaf.second.isConvertibleTo(Json::realValue)) {
            out[leaf.first] = toFloat(leaf.second);
        }
    }
}

// `found` counts the filled slots; object member names are unique and each array index fills its
// own slot, so 3 means every channel was given.
bool extractColor(const Json::Value& value, cv::Scalar& color) {
    float slots[3] = {0.f, 0.f, 0.f};
    int found = 0;
    if (value.isObject()) {
        static const char* const kChannels[3] = {"blue", "green", "red"};
        for (const std::string& name : value.getMemberNames()) {
            for (int i = 0; i < 3; ++i) {
                // Other member names are ignored, and a null channel value converts and reads as
                // 0.
                if (name == kChannels[i] && value[name].isConvertibleTo(Json::realValue)) {
                    slots[i] = toFloat(value[name]);
                    ++found;
                }
            }
        }
    } else if (value.isArray()) {
        // note: only the first three elements are looked at; extra ones are ignored.
        const Json::ArrayIndex n = std::min<Json::ArrayIndex>(value.size(), 3);
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            if (value[i].isConvertibleTo(Json::realValue)) {
                slots[i] = toFloat(value[i]);
                ++found;
            }
        }
    }
    // For example [10, 20] finds 2 and fails, leaving `color` untouched, while [10, 20, 30, 40]
    // gives (10, 20, 30, 0).
    if (found != 3) {
        return false;
    }
    color = cv::Scalar(slots[0], slots[1], slots[2], 0);
    return true;
}

bool extractSize(const Json::Value& value, cv::Size& size, const cv::Size& bound) {
    if (!value.isObject()) {
        return false;
    }
    int width = 0;
    int height = 0;
    for (const std::string& name : value.getMemberNames()) {
        const Json::Value& member = value[name];
        // A member that does not convert to int, or whose value is 0 or less, counts as absent; a
        // true boolean reads as 1, and other member names are ignored.
        if (!member.isConvertibleTo(Json::intValue) || member.asInt() <= 0) {
            continue;
        }
        if (name == "width") {
            width = member.asInt();
        } else if (name == "height") {
            height = member.asInt();
        }
    }
    if (width <= 0 || height <= 0) {
        return false;
    }
    // Each side is capped on its own: {"width": 2048, "height": 300} with bound 512 x 512 gives
    // 512 x 300.
    size.height = std::min(bound.height, height);
    size.width = std::min(bound.width, width);
    return true;
}

cv::Scalar hex2color(const std::string& colorString) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const cv::Scalar invalid(nan, nan, nan, nan);
    if (colorString.empty()) {
        return invalid;
    }
    try {
        // The failed check throws and is caught below, so a wrong length also gives the NaN
        // colour.
        CHECK(colorString.length() == 6);
        int channels[3];
        for (int i = 0; i < 3; ++i) {
            // Each pair is read in base 16. stoi throws when a pair does not start with a number,
            // and that is caught below. A pair such as "1g" reads as 1, and a negative reading is
            // clamped to 0.
            channels[i] = std::clamp(std::stoi(colorString.substr(2 * i, 2), nullptr, 16), 0, 255);
        }
        // The text is red-green-blue but the result is blue-green-red: "FF8000" gives channels
        // {255, 128, 0} and returns (0, 128, 255, 0).
        return cv::Scalar(channels[2], channels[1], channels[0], 0);
    } catch (const std::exception&) {
        return invalid;
    }
}

template <>
void importFromJson<std::string>(const std::string& path, const std::string& key, std::string& out,
                                 const std::string& defaultValue) {
    std::ifstream fin(path);
    CHECK(fin.is_open()) << "Cannot open the file " << path;
    Json::Value root;
    std::string errors;
    const bool isParsingSuccessful = parseJson(fin, root, errors);
    CHECK(isParsingSuccessful) << "Cannot parse " << path << "       error: " << errors;
    // A missing key gives the default; a key holding a list or an object fails the conversion
    // below and also gives the default, while numbers and booleans come out as their text.
    const Json::Value value = root.get(key, Json::Value(defaultValue));
    out = value.isConvertibleTo(Json::stringValue) ? value.asString() : defaultValue;
}

std::string importPipelineSubtype(const std::string& path) {
    std::string subtype;
    importFromJson<std::string>(path, "pipeline_subtype", subtype, std::string());
    return subtype;
}

bool isNameInsideBaseFolder(const std::string& name) { return vantor::isRelativeNameInside(name); }

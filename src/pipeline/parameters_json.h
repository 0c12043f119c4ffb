// Small JSON routines the parameters readers are built from.
//
// Conversions follow jsoncpp's isConvertibleTo: arrays and objects convert to no
// scalar type; null converts to every scalar type.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

// True when `text` equals `key` or ends with "/" + key or "\" + key: "group/gender"
// matches "gender", "group_gender" does not.
bool endPath(const std::string& text, const std::string& key);

// Appends the items of a list tree to `items`. An array gives its elements that convert
// to text, in order; an object gives the list trees of its members (ascending names),
// each member name joined to the prefix with "/". Anything else gives nothing. At the
// first level of an object the member named `skipName` is left out.
void loadLists(const Json::Value& value, std::vector<std::string>& items, const std::string& prefix,
               const std::string& skipName);

// Logs the ERROR line "Wrong type of field: <path>, expected type: <expected>
// (<detail>)" for a parameters-file value that is not of the form its key takes.
void logWrongFieldType(const std::string& path, const std::string& expected, const std::string& detail);

// What `value` is, as that line's detail: "found a string", "found null", "found a
// number", "found a boolean", "found a list", "found an object".
std::string foundText(const Json::Value& value);

// True when `value` converts to `type` (isConvertibleTo); otherwise the wrong-type line
// for `path` with "(found <what>)" is logged and the result is false.
bool convertsToField(const Json::Value& value, Json::ValueType type, const std::string& path,
                     const std::string& expected);

// Appends the names of a parameters-file name list to `names`: a list of texts, or an
// object whose members are such lists or objects (a member's names joined to its name
// with "/", ascending member names). Null and empty lists or objects give nothing.
// Every other value, and every list element that is not a text, is left out with the
// ERROR line "Wrong type of field: <key>[/<member>...], expected type: list of names
// (found a string)" or "(element 1 is a number)"; the result is then false.
bool loadNameLists(const Json::Value& value, const std::string& key, std::vector<std::string>& names);

// Sets the weights of a parameters-file weight tree in `weights` ("group/name" to
// weight, an existing entry overwritten): an object whose members are numbers (or
// booleans, as 0 and 1) or such objects. Null and empty objects give nothing. Any
// other value at the top is left out with the ERROR line "Wrong type of field: <key>,
// expected type: object of weights by name (found <what>)", any other member with
// "Wrong type of field: <key>/<member path>, expected type: number (found <what>)";
// the result is then false.
bool loadWeights(const Json::Value& value, const std::string& key, std::map<std::string, float>& weights);

// Collects the leaves of a number tree by their "/"-joined paths. Null, empty arrays
// and empty objects give nothing; a leaf at the top has the path `prefix`.
void loadCoeffs(const Json::Value& value, std::map<std::string, Json::Value>& out, const std::string& prefix);
// The same, keeping only leaves that convert to a real number (as float); an existing
// entry of the same path is overwritten.
void loadCoeffs(const Json::Value& value, std::map<std::string, float>& out, const std::string& prefix);

// Reads a colour given as {"blue", "green", "red"} numbers or as an array
// [blue, green, red]; `color` becomes (blue, green, red, 0) only when all three were
// found, else it is left as it was and the result is false. Longer arrays use their
// first three elements.
bool extractColor(const Json::Value& value, cv::Scalar& color);

// Reads {"width", "height"} integers, both > 0, each capped by `bound`; `size` is left
// as it was, and the result is false, unless both were found.
bool extractSize(const Json::Value& value, cv::Size& size, const cv::Size& bound);

// "RRGGBB" (hexadecimal) to (blue, green, red, 0), each clamped to 0..255. The empty
// text, a pair that holds no number, or a text whose length is not 6 (after its failed
// check is logged) give four NaN components.
cv::Scalar hex2color(const std::string& text);

// Sets `out` to the top-level `key` of the JSON file at `path`, read as text with
// `defaultValue` as fallback. Failed checks (unopenable file, invalid JSON) throw.
template <typename T>
void importFromJson(const std::string& path, const std::string& key, T& out, const T& defaultValue);
template <>
void importFromJson<std::string>(const std::string& path, const std::string& key, std::string& out,
                                 const std::string& defaultValue);

// The "pipeline_subtype" of a parameters file, empty when missing.
std::string importPipelineSubtype(const std::string& path);

// True when `name` stays inside the folder it is joined to (vantor::isRelativeNameInside):
// not absolute, no ".." component, no NUL. Sub-folders are allowed; so is the empty name.
bool isNameInsideBaseFolder(const std::string& name);

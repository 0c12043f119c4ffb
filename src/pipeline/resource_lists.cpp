/*
 * Finds a subtype's entry in a resources JSON document and lists the haircut and blendshape names
 * it offers. Both public functions share collectResources. It parses the stream and walks down to
 * the entry through getResourcesJsonForPipelineSubtype. It then hands each requested list tree to
 * loadLists, passing either only its "default" member or every other member.
 */
#include "pipeline/resource_lists.h"

#include "core/check.h"
#include "core/filenames.h"
#include "pipeline/json_reader.h"
#include "pipeline/parameters_json.h"
#include "utils/string_utils.h"

namespace vantor {

Json::Value& getResourcesJsonForPipelineSubtype(Json::Value& root, std::string& subtype) {
    // Once a part is missing, root becomes null and every later part also yields null, so
    // "bust/unknown/x" ends in null instead of failing.
    for (const std::string& part : splitString(subtype, "/")) {
        // note: a copy first, since the member is part of the value it replaces.
        Json::Value member = root.isObject() ? root.get(part, Json::Value()) : Json::Value();
        root.swap(member);
    }
    return root;
}

namespace {

// `defaultLists` true: the "default" member of each list; false: every member but it.
int collectResources(std::istream& in, std::string& subtype, std::vector<std::string>* haircuts,
                     std::vector<std::string>* blendshapes, bool defaultLists) {
    Json::Value root;
    std::string errors;
    if (!parseJson(in, root, errors)) {
        LOG(ERROR) << "Unable to parse resources json!";
        LOG(ERROR) << "error: " << errors;
        return 1;
    }
    // The entry is a reference to root itself, which the descent replaced in place.
    const Json::Value& entry = getResourcesJsonForPipelineSubtype(root, subtype);
    const std::pair<const std::string*, std::vector<std::string>*> outputs[] = {
        {&filenames::haircutsFolder, haircuts}, {&filenames::blendshapesFolder, blendshapes}};
    for (const auto& output : outputs) {
        if (output.second == nullptr) {
            continue;
        }
        // A missing entry or list becomes null, which loadLists turns into nothing, so an unknown
        // subtype still returns 0 and adds nothing.
        const Json::Value lists = entry.isObject() ? entry.get(*output.first, Json::Value()) : Json::Value();
        if (defaultLists) {
            const Json::Value defaults = lists.isObject() ? lists.get("default", Json::Value()) : Json::Value();
            loadLists(defaults, *output.second, std::string(), std::string());
        } else {
            // An empty prefix with skipName "default": a list "long" holding "a" yields "long/a".
            loadLists(lists, *output.second, std::string(), "default");
        }
    }
    return 0;
}

}  // namespace

int getDefaultResourcesForPipelineSubtype(std::istream& in, std::string subtype, std::vector<std::string>* haircuts,
                                          std::vector<std::string>* blendshapes) {
    return collectResources(in, subtype, haircuts, blendshapes, true);
}

int getResourcesForPipelineSubtype(std::istream& in, std::string subtype, std::vector<std::string>* haircuts,
                                   std::vector<std::string>* blendshapes) {
    return collectResources(in, subtype, haircuts, blendshapes, false);
}

}  // namespace vantor

// Per-subtype lists of the haircuts and blendshape sets a resources JSON document
// offers. The subtype's entry is found by splitting its name at "/" and descending one
// member per part ("bust/mobile" is root["bust"]["mobile"]); inside it, "haircuts" and
// "blendshapes" each hold a "default" list tree and further named list trees.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include <json/json.h>

namespace vantor {

// Replaces `root` by its member of each part of `subtype` in turn (a missing member
// gives null) and returns it.
Json::Value& getResourcesJsonForPipelineSubtype(Json::Value& root, std::string& subtype);

// Appends the items of the entry's "haircuts"/"default" and "blendshapes"/"default" to
// the outputs that are not null. 0, or 1 with ERROR lines and the outputs unchanged
// when the document is not valid JSON.
int getDefaultResourcesForPipelineSubtype(std::istream& in, std::string subtype, std::vector<std::string>* haircuts,
                                          std::vector<std::string>* blendshapes);

// The same for every list except "default"; items come out as "<list name>/<item>".
int getResourcesForPipelineSubtype(std::istream& in, std::string subtype, std::vector<std::string>* haircuts,
                                   std::vector<std::string>* blendshapes);

}  // namespace vantor

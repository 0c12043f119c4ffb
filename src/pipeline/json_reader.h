// Parsing with jsoncpp's classic reader, whose default features accept comments.
#pragma once

#include <istream>
#include <string>

#include <json/json.h>

// Parses the whole stream into `root`. False on invalid JSON, with the reader's
// formatted messages in `errors`.
bool parseJson(std::istream& in, Json::Value& root, std::string& errors);

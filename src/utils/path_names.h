// Names that come from outside (parameters, lists, model files) and are joined to a
// folder: the tests that keep them inside it.
#pragma once

#include <string>

namespace vantor {

// True for one plain path component: not empty, not "." or "..", and free of "/", "\"
// and NUL, so that joining it to a folder names an entry of that folder itself.
bool isPlainNameComponent(const std::string& name);

// True for a relative name (it does not begin with "/" or "\") none of whose components
// is "..", and free of NUL: joined to a folder, it names something inside that folder.
// Sub-folders are allowed; the empty name is inside.
bool isRelativeNameInside(const std::string& name);

}  // namespace vantor

// Internal to the fbx module: a manager that is destroyed on every way out.
#pragma once

#include <memory>
#include <string>

class FbxDocument;
class FbxManager;
class FbxScene;

namespace fbx_detail {

struct ManagerDeleter {
    void operator()(FbxManager* manager) const;
};
using ManagerPtr = std::unique_ptr<FbxManager, ManagerDeleter>;

// The common scene set-up: a manager with I/O settings "IOSRoot" and a scene of the
// given name. A manager or scene that cannot be created is reported on standard
// output and thrown (never an exit of the process).
ManagerPtr createManagerWithScene(const std::string& sceneName, FbxScene*& scene);

// Writes the document as binary FBX to `path` (see SaveScene). A file that cannot be
// written fails like every other output file: logged at FATAL level and thrown as
// vantor::Failure, "Could not write file: <path> (<reason>)" (or the exporter's refusal
// of the path), with nothing printed on standard output.
void writeScene(FbxManager* manager, FbxDocument* document, const std::string& path, bool writeFbx2014Version,
                bool embedMedia);

}  // namespace fbx_detail

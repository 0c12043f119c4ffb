// Internal to the fbx module: a manager that is destroyed on every way out.
#pragma once

#include <memory>
#include <string>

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

}  // namespace fbx_detail

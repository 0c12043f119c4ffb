// Fuzz target: FBX from a file: imported into a scene, which is then written again.
#include "fuzz_support.h"

#include "fbx/fbx_export.h"
#include "fbx/fbx_manager_scope.h"
#include "fbx/fbx_scene.h"

// Each input gets its own manager, so no scene state carries over between inputs; the scene
// belongs to the manager and is released with it by Destroy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string path = vantor_fuzz::writeScratchFile("m.fbx", data, size);
    const std::string copy = vantor_fuzz::scratchFolder() + "/copy.fbx";
    vantor_fuzz::runReader([&] {
        FbxManager* manager = FbxManager::Create();
        manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
        FbxScene* scene = FbxScene::Create(manager, "");
        try {
            // The copy is written only when the import succeeded, so the exporter sees only scenes
            // the importer accepted.
            if (LoadScene(manager, scene, path.c_str())) SaveScene(manager, scene, copy.c_str(), 0, false, true);
        } catch (...) {
            // The manager is destroyed before rethrowing so that a throwing import does not leak
            // it; runReader then judges the exception.
            manager->Destroy();
            throw;
        }
        manager->Destroy();
    });
    return 0;
}

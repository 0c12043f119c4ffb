// A small scene built the way the FBX export builds its scenes: one textured quad-and-
// triangle mesh with normals, UVs, a Phong material, blend shapes and animation.
#pragma once

#include <string>

#include "fbx/fbx_scene.h"

namespace fbx_test {

struct FixtureOptions {
    bool indexedUv = false;
    std::string texturePath;     // non-empty: a file texture on the material
    bool blendShapes = true;
    bool animation = true;
    bool skin = false;
};

// Builds the fixture in a new scene of `manager` and returns the scene.
FbxScene* buildFixtureScene(FbxManager* manager, const FixtureOptions& options);

// Control points of the fixture mesh: a unit quad and a triangle beside it.
constexpr int kFixtureVertexCount = 5;
constexpr int kFixturePolygonCount = 2;

}  // namespace fbx_test

// Checks of our model files by real clients: Blender's importers run headless on a
// file and compared with what the writer was given.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "head_model.h"
#include "test_support.h"

namespace io_test {

// Whether the tests run under continuous integration (CI=true), where every outside
// tool they use must be installed.
bool underCi();

// Writes what Blender must find to `path` (JSON): the head's vertices, weights,
// joints, blend shapes, texture size, and `faces` with their corner UVs (the faces
// as the file holds them: triangles or polygons).
void writeBlenderExpectation(const std::string& path, const HeadModel& head,
                             const std::vector<std::vector<size_t>>& faces,
                             const std::vector<std::vector<cv::Point2d>>& uvs, double tolerance, bool animated);

// Runs tests/io/blender_check.py on `model` ("gltf" or "fbx" importer) headless, by
// an argument list; its output, and its exit status in `status`.
std::string runBlenderCheck(const std::string& kind, const std::string& model, const std::string& expectation,
                            int& status);

// The images a client shows on a model's material, by role: "diffuse" (the colour) and
// "normal" (the normal map). `name` is the client's name for the image, `file` a copy
// of the image's bytes as the client took them from the model (empty when it has
// none). A role the client found no image for is absent.
struct ClientTexture {
    std::string name;
    std::string file;
};
struct ClientTextures {
    std::map<std::string, ClientTexture> byRole;
    int status = -1;     // the client's exit status
    std::string output;  // what it printed
};

// assimp: the first material's diffuse and normals textures (`assimp export -fassjson`)
// and their embedded images (`assimp extract`), written into `folder`, whose path must
// hold no dot.
ClientTextures assimpTextures(const std::string& model, const std::string& folder);
// Blender (tests/io/blender_check.py "textures", headless): the image on the Principled
// BSDF's Base Color and the one behind its Normal Map node; `kind` is "gltf" or "fbx".
ClientTextures blenderTextures(const std::string& kind, const std::string& model, const std::string& folder);

}  // namespace io_test

// Skips the calling test when `program` is not installed; fails it instead under CI=true.
#define IO_TEST_REQUIRE_PROGRAM(program) VANTOR_SKIP_WITHOUT_PROGRAM(program, "an independent client checks the file")

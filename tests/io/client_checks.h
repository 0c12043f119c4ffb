// Checks of our model files by real clients: Blender's importers run headless on a
// file and compared with what the writer was given.
#pragma once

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

}  // namespace io_test

// Skips the calling test when `program` is not installed; fails it instead under CI=true.
#define IO_TEST_REQUIRE_PROGRAM(program) VANTOR_SKIP_WITHOUT_PROGRAM(program, "an independent client checks the file")

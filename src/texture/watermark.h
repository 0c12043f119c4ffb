// Watermark logos stamped into the avatar texture at random allowed positions.
//
// A watermark is a resource folder holding "logo.png" (8-bit BGRA at texture scale; the
// alpha channel is the opacity) and "mask.png" (8-bit grey, BGR or BGRA, converted to
// grey): every non-zero mask pixel is an allowed logo centre. The mask's height divides
// the texture's height by an integer factor, used for both axes.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vantor {

// Stamps the folder's logo once onto `texture` (8-bit BGR, in place): a candidate
// centre is drawn uniformly from the mask's non-zero pixels (row-major order), scaled by
// texture rows / mask rows, and the logo is centred on it and then pushed back inside
// the texture. Each channel becomes v * (1 - a) + logo * a with a = alpha / 255 (single
// precision, truncated). The random generator is a std::mt19937 seeded with `*seed`
// when given, else with one value of std::random_device, so that calls differ from run
// to run, or with 0 on a test machine (isTestMachine), so that runs there repeat.
// Failures (unreadable resources, a mask of another layout, a mask without any
// candidate, a logo without alpha or larger than the texture) fail checks or raise
// cv::Exception before the texture is touched.
void addWatermark(cv::Mat& texture, const std::string& watermarkFolder, const uint32_t* seed = nullptr);

// The watermarks the avatar parameters ask for: with no names the default folder
// "watermarks" once; otherwise "watermarks/<name>" for each name in order, each at its
// own random position. A name may hold sub-folders but must stay inside "watermarks"
// (not empty, not absolute, no ".." component); a check fails before anything is
// stamped otherwise. `seed`, when given, seeds each stamp's generator.
void addWatermarks(cv::Mat& texture, const std::vector<std::string>& names, const uint32_t* seed = nullptr);

// True when getMachineName() is one of the build setting VANTOR_TEST_MACHINES (a CMake
// list, empty by default). Logs the machine name at INFO level.
bool isTestMachine();

}  // namespace vantor

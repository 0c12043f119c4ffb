// The kit's self-test: re-reads every file of a plain tree with the program's own
// readers (resource manager, PLY reader, image decoder, text and JSON readers) and
// checks the counts and constraints the pipeline relies on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kit_tree.h"

namespace kit {

// One line per failed check; empty when the kit is sound. `largestLandmarkDistance`,
// when given, receives the largest distance (metres) of a landmark table row's point
// from its facial feature over every template checked.
std::vector<std::string> checkKit(const std::filesystem::path& root, const KitContents& contents,
                                  double* largestLandmarkDistance = nullptr);

}  // namespace kit

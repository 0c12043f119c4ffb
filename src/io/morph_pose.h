// Morph poses: named sets of blendshape weights, read from text files.
//
// A file is a list of whitespace-separated entries "name=weight" (no blanks inside an
// entry; line breaks mean nothing). The name is the text before the first "=" (it may
// be empty), the weight the strtof value of the rest (0 when it is no number). An
// entry without "=" is reported and skipped; a repeated name keeps its last weight.
#pragma once

#include <map>
#include <string>
#include <vector>

struct MorphPose {
    std::string name;                      // the file name without folder and extension
    std::map<std::string, float> weights;  // blendshape name -> weight
};

// Adds the entries to the pose's weights (existing other weights stay). Always true.
bool loadMorphPose(std::vector<std::string> lines, MorphPose& pose);
// Reads a pose file and names the pose after it; false, with the pose untouched,
// when the file cannot be opened.
bool loadMorphPose(const std::string& path, MorphPose& pose);
// Replaces `poses` with one pose per readable file of the folder whose name ends in
// ".txt" (case-sensitive), in sorted file-name order.
void loadMorphPosesFromTextFiles(const std::string& folder, std::vector<MorphPose>& poses);

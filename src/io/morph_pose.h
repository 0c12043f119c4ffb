// Morph poses: named sets of blendshape weights, read from text files.
//
// A file is a list of whitespace-separated entries "name=weight" (no blanks inside an
// entry; line breaks mean nothing). The name is the text before the first "=", the
// weight the strtof value of the rest (0 when it is no number). An entry without "=",
// or with nothing before it, is skipped with an ERROR line naming the file and the line
// ("Morph pose file <path>: line 2: "jawOpen" is not a name=weight entry (no blanks
// around "="); it is skipped", "...: "=" has no blendshape name; ..."); so "jawOpen = 1"
// moves nothing. A repeated name keeps its last weight.
//
// A name stands for shapes of a model's blendshape sets as the model files name them
// (tesmo::blendshapeTargetNames): a bare name is the shape of that name in every set, so
// a name several sets share moves each of them, and "<set>/<name>" is that set's shape
// only, the name the model files give a shared shape.
#pragma once

#include <map>
#include <string>
#include <vector>

struct MorphPose {
    std::string name;                      // the file name without folder and extension
    std::string path;                      // the file it was read from; empty for lines
    std::map<std::string, float> weights;  // blendshape name -> weight
};

// Adds the entries of the lines (each holds any number of them) to the pose's weights
// (existing other weights stay); an ERROR line gives the line's number (from 1) and
// the pose's path ("Morph pose" alone when it has none). Always true.
bool loadMorphPose(std::vector<std::string> lines, MorphPose& pose);
// Reads a pose file, names the pose after it and keeps its path; false, with the pose
// untouched and a WARNING line shown without -log ("Morph pose file <path> skipped
// (<reason>)"), when it is not a regular file or cannot be opened (checkRegularFile,
// utils/file_system.h: a FIFO or a device is never opened).
bool loadMorphPose(const std::string& path, MorphPose& pose);
// Replaces `poses` with one pose per readable file of the folder whose name ends in
// ".txt" (case-sensitive), in sorted file-name order; the others are skipped with
// loadMorphPose's WARNING line.
void loadMorphPosesFromTextFiles(const std::string& folder, std::vector<MorphPose>& poses);

// The weight the pose gives each shape of a model's sets: set name -> shape name ->
// weight, for the shapes the pose names. `targetNames` holds every shape of the sets and
// the name it shows in the model files (set -> shape -> shown name, as
// tesmo::blendshapeTargetNames gives). A shape takes the weight of its "<set>/<name>"
// entry when there is one (whether or not other sets share the name), else that of its
// shown name, else that of its bare name; so "jawOpen=1 basic/jawOpen=0" moves every set's
// jawOpen but basic's. `unmatched`, when given, receives the names of the pose that name
// no shape (the empty name included), in sorted order; those move nothing.
std::map<std::string, std::map<std::string, float>> morphPoseShapeWeights(
    const MorphPose& pose, const std::map<std::string, std::map<std::string, std::string>>& targetNames,
    std::vector<std::string>* unmatched);

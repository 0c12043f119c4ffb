// Blendshape sets for an avatar mesh that has the topology of a blendshape model's
// template, as per-vertex deltas in the avatar's own frame.
//
// A blendshape model is a resource folder:
//   data.yml          faces and pinned vertices of the template (optional; needed by
//                     blendshapes stored as right sides)
//   list.txt          blendshape names separated by white space (optional)
//   blendshapes/<n>   right side of blendshape n for the deformation transfer solver
//   blendshapes/<n>.ply  otherwise: the template showing blendshape n (positions only)
//   right_side.bin    the single right side of a folder without a list
// Names from the list are single path components (checked).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace vantor {
class Mesh;
}

// `vertices`/`faces` are the avatar, `templateVertices` the model template's neutral
// vertices (same count and order: "vertices.size() == templateVertices.size()").
// `names` receives the listed names (none without a list) and `blendshapes` one delta
// per avatar vertex for every blendshape (both replaced).
//
// The avatar is first carried into the template's frame by a similarity. Right sides
// are solved by deformation transfer on that aligned avatar (one factorisation per
// call); mesh blendshapes are carried over: the eye blinks ("eyeBlinkLeft",
// "eyeBlinkRight", "EyeBlink_L", "EyeBlink_R", exact case) by transferTransform, every
// other one by a deformation field computed once per call. Results are brought back
// by the inverse similarity and the avatar is subtracted. A blendshape with both a
// right side and a ".ply" uses the right side.
//
// Checks: the size check above, "blendshapesPaths.size() > 0" (an empty list),
// "deltaVertices[blendshapeIndex].size() == templateVertices.size()", and those of the
// called parts. Missing files throw vantor::Failure "resource '<name>' is missing"
// without logging: a listed blendshape with neither its right side nor its ".ply"
// (the ".ply" is named), right sides in a folder without "data.yml" (they cannot be
// solved; "data.yml" is named), and a folder with neither a list nor "right_side.bin"
// ("resource '<list>' is missing, and so is '<right side>'").
void createBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                       std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& blendshapes);

// The set created for an avatar of its own topology through the fitted template:
// createBlendshapes(fittedTemplateVertices, templateFaces, templateVertices, ...) gives
// deltas on the fitted template ("blendshapesCount == templateDeltaVertices.size()",
// so the folder needs a list), which transferBlendshapeDeltas carries onto the avatar
// (`vertices`, `faces`). `blendshapes` gets one delta per avatar vertex per name.
void createBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& templateVertices,
                       const std::vector<cv::Point3f>& fittedTemplateVertices,
                       const std::vector<std::vector<size_t>>& templateFaces, const std::string& folder,
                       std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& blendshapes);

// createBlendshapes on the mesh, then one PLY per blendshape (name + ".ply", the mesh
// moved by the deltas) in `outputFolder` (which must exist). A set without names only
// warns "Tried save empty blendshapes set!".
void createPLYBlendshapes(const vantor::Mesh& mesh, const std::vector<cv::Point3f>& templateVertices,
                          const std::string& folder, const std::string& outputFolder);

// createBlendshapes, then one ".bin" file of float32 x, y, z deltas per blendshape in
// `outputFolder` (deltas shorter than 1e-4 written as zero).
void createBinBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                          const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                          const std::string& outputFolder);

// Placeholder kept with the writers: no effect.
void transferAnimationFromFBX();

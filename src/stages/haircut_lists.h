// Bookkeeping around fitted haircuts: the list "haircuts.json" of an output folder,
// reading a fitted haircut back from a folder or from an in-memory map (falling back
// to the haircut library for what is missing), and fitting the haircuts a parameters
// record asks for onto an avatar stored in a file.
//
// "haircuts.json" is one JSON object: requested haircut name -> output name relative to
// the output folder (e.g. "haircuts/model_bob.ply"), one member per haircut that was
// written, in key order.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class HeadPipelineParameters;

namespace vantor {

struct MireloModel;

// Writes "haircuts.json" into `outputFolder` with a member for every name whose output
// name (same index; `outputNames` must be at least as long: checked) is not empty; a
// later equal name overwrites an earlier one. Nothing is written when no name has an
// output. A file that cannot be written logs "cannot open the file " and the path at
// ERROR level and then fails a check.
void saveHaircutsList(const std::vector<std::string>& haircutNames, const std::vector<std::string>& outputNames,
                      const std::string& outputFolder);

// The output name stored for `haircutName` in the list `jsonPath`. Checks:
// "fin.is_open()" (and the path), "isParsingSuccessful" (and the name), that the list
// is an object, and "!haircutComputedCloudFilename.empty()" (a missing, empty or
// non-string member).
std::string tryFindHaircutFileNameInJson(const std::string& haircutName, const std::string& jsonPath);

// Reads the fitted haircut `haircutName` from the output folder `pathToModel` (through
// its "haircuts.json") into the wanted (non-null) outputs. When faces or UVs are wanted
// and the file has none (a point cloud), or a wanted texture is missing, the texture
// comes from the library's "texture.png" and the wanted faces and UVs from the library's
// "mesh.ply". The stored output name must stay inside the folder (checked). Returns
// true; every failure is a failed check ("doesDirectoryExist(pathToModel)",
// "resource->good()", those of the list reader).
bool getHaircutFromDisk(const std::string& haircutName, const std::string& pathToModel,
                        std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* faces,
                        std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture);

// Copies the haircut `haircutName` of the map into the wanted outputs; faces and UVs the
// entry lacks come from the library's "mesh.ply", a texture it lacks from "texture.png".
// With `hairColor` the output texture (never the entry's) is recoloured towards it.
// False, outputs untouched, when the name is not in the map. Checks
// "!haircut.vertices.empty()" when vertices are wanted and "resource->good()".
bool getHaircut(const std::string& haircutName, const std::map<std::string, MireloModel>& haircuts,
                std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* faces,
                std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture, const cv::Scalar* hairColor);

// Fits the parameters' haircuts onto the avatar mesh in `meshPath` (which must have the
// vertex count of the subtype's "template_full.ply": checked) and writes them with
// "haircuts.json" into `outputFolder` (created with its parents when missing). Nothing
// happens when no haircut is requested.
void addHaircutsToAvatar(const HeadPipelineParameters& parameters, const std::string& meshPath,
                         const std::string& outputFolder);

}  // namespace vantor

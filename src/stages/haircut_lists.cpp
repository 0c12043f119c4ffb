/*
 * Keeps the list that maps requested haircut names to the fitted haircut files of an output
 * folder, and loads a fitted haircut back from such a folder or from an in-memory map of models.
 * Whatever the stored haircut lacks (faces, UVs or a texture) is taken from that haircut's folder
 * in the library, read through the resource manager by the file-local helpers. addHaircutsToAvatar
 * drives the writing side: it loads the subtype's template and the avatar mesh, lets
 * transformHairsFast fit and write the haircuts, and then records the names it produced with
 * saveHaircutsList.
 */
#include "stages/haircut_lists.h"

#include <glog/logging.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "core/check.h"
#include "core/filenames.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "pipeline/avatar_data.h"
#include "pipeline/head_pipeline_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "stages/haircut_transformation.h"
#include "texture/recoloring.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/path_join.h"
#include "utils/path_names.h"

namespace vantor {

namespace {

// The library path is haircutsFolder/haircutName/file, and the caller owns the returned resource.
std::unique_ptr<Resource> libraryResource(const std::string& haircutName, const std::string& file) {
    return ResourceManager::getInstance()->getResource(pathJoin(filenames::haircutsFolder, haircutName, file));
}

// Reads the wanted faces and UVs of the library mesh of `haircutName`.
void readLibraryMesh(const std::string& haircutName, std::vector<std::vector<size_t>>* faces,
                     std::vector<std::vector<cv::Point2d>>* uvMapping) {
    std::unique_ptr<Resource> resource = libraryResource(haircutName, filenames::haircutTemplateFilename);
    // A missing library file fails the check, with its full library path as the message.
    CHECK(resource->good()) << pathJoin(filenames::haircutsFolder, haircutName, filenames::haircutTemplateFilename);
    // Only faces and UVs are requested, so vertices the caller has already read from a fitted file
    // are never replaced by library positions.
    tesmo::loadModelFromBinPLY(resource->getStream(), nullptr, nullptr, faces, uvMapping, nullptr, nullptr);
}

cv::Mat readLibraryTexture(const std::string& haircutName) {
    std::unique_ptr<Resource> resource = libraryResource(haircutName, filenames::haircutTextureFilename);
    CHECK(resource->good()) << pathJoin(filenames::haircutsFolder, haircutName, filenames::haircutTextureFilename);
    return resourceToImage(*resource, -1);
}

// An image counts as present only when it has data, at least one element and a dimension; a
// default-constructed cv::Mat fails all three.
bool hasImage(const cv::Mat& image) { return image.data && image.total() > 0 && image.dims > 0; }


}  // namespace

void saveHaircutsList(const std::vector<std::string>& haircutNames, const std::vector<std::string>& outputNames,
                      const std::string& outputFolder) {
    // The two vectors are paired by index, so only the first haircutNames.size() output names are
    // read and any extra ones are ignored.
    CHECK_GE(outputNames.size(), haircutNames.size());
    Json::Value list;
    for (size_t i = 0; i < haircutNames.size(); ++i) {
        // An empty output name marks a haircut that was not written. Assigning into the JSON
        // object means a repeated haircut name keeps the output of its last occurrence.
        if (!outputNames[i].empty()) list[haircutNames[i]] = outputNames[i];
    }
    if (list.empty()) return;
    const std::string path = pathJoin(outputFolder, filenames::haircutsListFilename);
    Json::StyledWriter writer;
    // note: the list tells which haircut files exist, so a lost list is an error.
    try {
        writeFileAtomically(path, writer.write(list));
    } catch (const Failure&) {
        LOG(ERROR) << "cannot open the file " << path;
        // The Failure is rethrown after logging, so the caller still learns that the list was not
        // written.
        throw;
    }
}

std::string tryFindHaircutFileNameInJson(const std::string& haircutName, const std::string& jsonPath) {
    std::ifstream fin(jsonPath);
    CHECK(fin.is_open()) << jsonPath;
    Json::Value list;
    Json::Reader reader;
    // The third argument asks JsonCpp to collect comments while parsing.
    const bool isParsingSuccessful = reader.parse(fin, list, true);
    CHECK(isParsingSuccessful) << haircutName;
    CHECK(list.isObject()) << jsonPath << " holds no haircut list";
    const Json::Value& member = list[haircutName];
    // A missing name gives a null member; like a non-string member, it becomes the empty string
    // and fails the next check.
    const std::string haircutComputedCloudFilename = member.isString() ? member.asString() : std::string();
    CHECK(!haircutComputedCloudFilename.empty());
    return haircutComputedCloudFilename;
}

bool getHaircutFromDisk(const std::string& haircutName, const std::string& pathToModel,
                        std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* faces,
                        std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture) {
    CHECK(doesDirectoryExist(pathToModel));
    const std::string haircutFileName =
        tryFindHaircutFileNameInJson(haircutName, pathJoin(pathToModel, filenames::haircutsListFilename));
    const std::string haircutPath = pathJoin(pathToModel, haircutFileName);
    CHECK(haircutFileName != "") << haircutPath;
    // The stored name comes from a file, so it must be relative and must stay inside pathToModel
    // before it is joined and loaded.
    CHECK(isRelativeNameInside(haircutFileName)) << "the haircut file " << haircutFileName << " leaves " << pathToModel;
    tesmo::loadModel(haircutPath, vertices, nullptr, faces, uvMapping, texture, nullptr, nullptr);

    // A file saved as a point cloud yields no faces or UVs. Only outputs the caller asked for can
    // make the haircut incomplete.
    const bool incomplete = (faces && faces->empty()) || (uvMapping && uvMapping->empty());
    bool textureFromLibrary = false;
    if (texture && (incomplete || !hasImage(*texture))) {
        *texture = readLibraryTexture(haircutName);
        textureFromLibrary = true;
    }
    // When the texture falls back to the library, the wanted faces and UVs are read from the
    // library mesh too, so the UVs and the texture come from one source.
    if (incomplete || (textureFromLibrary && (faces || uvMapping))) {
        readLibraryMesh(haircutName, faces, uvMapping);
    }
    return true;
}

bool getHaircut(const std::string& haircutName, const std::map<std::string, MireloModel>& haircuts,
                std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* faces,
                std::vector<std::vector<cv::Point2d>>* uvMapping, cv::Mat* texture, const cv::Scalar* hairColor) {
    const auto found = haircuts.find(haircutName);
    if (found == haircuts.end()) return false;
    const MireloModel& haircut = found->second;
    if (vertices) {
        CHECK(!haircut.vertices.empty());
        *vertices = haircut.vertices;
    }
    // A pointer is set only when the output is wanted and the map entry has nothing to copy;
    // readLibraryMesh then fills just those outputs.
    std::vector<std::vector<size_t>>* missingFaces = faces && haircut.faces.empty() ? faces : nullptr;
    std::vector<std::vector<cv::Point2d>>* missingUv = uvMapping && haircut.uvMapping.empty() ? uvMapping : nullptr;
    if (missingFaces || missingUv) readLibraryMesh(haircutName, missingFaces, missingUv);
    if (faces && !missingFaces) *faces = haircut.faces;
    if (uvMapping && !missingUv) *uvMapping = haircut.uvMapping;
    if (texture) {
        *texture = hasImage(haircut.texture) ? haircut.texture.clone() : readLibraryTexture(haircutName);
        if (hairColor) recolorHaircut(*texture, *hairColor);
    }
    return true;
}

void addHaircutsToAvatar(const HeadPipelineParameters& parameters, const std::string& meshPath,
                         const std::string& outputFolder) {
    // Returns before any template or mesh is read.
    if (parameters.haircuts.empty()) return;
    const std::string templateFolder =
        pathJoin(filenames::templatesFolder, headPipelineSubtype2string(parameters.subtype));
    std::vector<cv::Point3f> templateVertices;
    std::vector<std::vector<size_t>> templateFaces;
    {
        std::unique_ptr<Resource> resource =
            ResourceManager::getInstance()->getResource(pathJoin(templateFolder, filenames::templateFullFilename));
        tesmo::loadModelFromBinPLY(resource->getStream(), &templateVertices, nullptr, &templateFaces, nullptr, nullptr,
                                   nullptr);
    }
    std::vector<cv::Point3f> meshVertices;
    tesmo::loadModel(meshPath, &meshVertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // transformHairsFast pairs template and avatar vertices by index, so the two counts must
    // agree.
    CHECK_EQ(meshVertices.size(), templateVertices.size());
    if (!outputFolder.empty() && !doesDirectoryExist(outputFolder)) makeDirectoryWithParents(outputFolder);
    // This check also rejects an empty folder name, which the line above never tries to create.
    CHECK(doesDirectoryExist(outputFolder)) << outputFolder;
    std::vector<std::string> outputNames;
    // Here the haircuts are written to files without encryption, and no in-memory models are
    // filled.
    transformHairsFast(templateVertices, meshVertices, templateFaces, parameters.haircuts, outputFolder, outputNames,
                       false, parameters.saveHaircutMeshes, true, false, parameters.outputMeshFormat, -1, nullptr);
    // outputNames holds one entry per requested haircut and is empty for those that failed, which
    // is the pairing saveHaircutsList expects.
    saveHaircutsList(parameters.haircuts, outputNames, outputFolder);
}

}  // namespace vantor

// Reading and writing model files by their ending, on plain arrays.
//
// Loading: ".ply"/".PLY" (binary PLY), ".obj"/".OBJ", ".vrml"/".wrl"/".VRML"/".WRL",
// ".smd"/".SMD", ".stl"/".STL", ".gltf"/".glb". Saving (lower case only): ".ply",
// ".obj", ".vrml"/".wrl", ".gltf", ".glb", ".stl", ".fbx". Each call hands its
// arguments to the format's reader or writer; what a format cannot hold is dropped.
// An ending no format knows throws ("Unknown data format!") with nothing read or
// written.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "core/types.h"

namespace tesmo {

// Null outputs are not wanted. Units come from PLY, OBJ and VRML files, the texture
// image (read from the model's folder) from PLY, OBJ, VRML and glTF files. UVs come
// back normalised with v growing downward in the texture image.
void loadModel(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* verticesNormals,
               std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uvMapping,
               cv::Mat* texture, std::string* textureName, PhysicalUnits* units);

// `name` only selects the format (binary PLY only); the data come from `in`.
void loadModel(const std::string& name, std::istream& in, std::vector<cv::Point3f>* vertices,
               std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
               std::vector<std::vector<cv::Point2d>>* uvMapping, std::string* textureName, PhysicalUnits* units);

// Null pointers mean the item is not given. `blendshapeGroups`: group name to
// blendshape name to one value per vertex; `additionalTextures`: file name to image.
// `verticesNormals` go into PLY and OBJ files, and into glTF and GLB files in place
// of the normals the glTF writer computes (saveModelToGLTF).
void saveModel(const std::string& path, const std::vector<cv::Point3f>* vertices,
               const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
               const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
               const cv::Mat* texture, const std::vector<int>* facesFlags, const std::vector<std::string>* comments,
               PhysicalUnits units, bool encrypt, const std::vector<cv::Vec4b>* verticesColors = nullptr,
               const std::vector<float>* verticesWeights = nullptr,
               const std::vector<std::string>* textureNames = nullptr,
               const std::vector<int>* facesTextureIndices = nullptr,
               const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups = nullptr,
               const std::map<std::string, cv::Mat>* additionalTextures = nullptr);

// The names the shapes of `blendshapeGroups` take in one model file, where every group's
// shapes share one list of names: a shape name found in more than one group is
// "<group>/<name>" in each of them, any other keeps its own name. Group name to shape
// name to the written name. The glTF and FBX writers both name their shapes so.
std::map<std::string, std::map<std::string, std::string>> blendshapeTargetNames(
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>& blendshapeGroups);

// Flat arrays (x, y, z per vertex; six UV values per triangle): ".ply", ".obj",
// ".vrml"/".wrl" and ".gltf" only.
void saveFloatModel(const std::string& path, const std::vector<float>* vertices,
                    const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                    const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>* comments,
                    PhysicalUnits units, bool encrypt);

// The ".fbx" writer lives in a module built on top of this one (it needs the mesh
// record); it registers itself here (vantor::registerFbxModelSaver()). Without a
// registered writer, saving ".fbx" throws. Register before any saving starts; the calls
// are thread-safe.
using FbxModelSaver = std::function<void(
    const std::string& path, const std::vector<cv::Point3f>* vertices, const std::vector<std::vector<size_t>>* faces,
    const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName, const cv::Mat* texture,
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
    const std::map<std::string, cv::Mat>* additionalTextures)>;
void setFbxModelSaver(FbxModelSaver saver);
// Whether a ".fbx" writer is registered, so that a caller can refuse work whose files
// could not be written.
bool isFbxModelSaverRegistered();

}  // namespace tesmo

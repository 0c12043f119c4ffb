// Fitting library haircuts to the head, and pushing a haircut clear of the head.
//
// A library haircut is modelled around the template head; the avatar's head is a
// deformed copy of that template (same vertex count and numbering). The template is
// aligned to the head by a similarity and the remaining deformation becomes a smooth
// per-vertex field (extractTransform); each haircut vertex follows the field of its
// nearest template vertex (transferTransform), regularised over its neighbourhood.
//
// Library resources of a haircut name n (n may hold sub-folders): "haircuts/<n>/mesh.ply"
// (vertices, faces, per-corner UVs, optional per-vertex weights) and
// "haircuts/<n>/texture.png". Outputs, relative to the output folder, use the base
// name b (the part after the last "/" or "\"): "haircuts/model_<b><ext>" for a mesh with
// its texture "haircuts/<b>.png" (the library file's bytes), or "haircuts/cloud_<b><ext>"
// for a point cloud (vertices only); <ext> follows the output format.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/pipeline_config.h"
#include "core/pose_rt.h"
#include "fitting/closest_point_finder.h"
#include "resources/resource.h"

namespace vantor {

struct MireloModel;

// One haircut per loop index; see transformHairsFast. Every index writes only its own
// output name and files; the shared in-memory map is changed under a lock.
class TransformHairBody : public cv::ParallelLoopBody {
public:
    // `templateVertices` must outlive the body.
    explicit TransformHairBody(const std::vector<cv::Point3f>& templateVertices);
    ~TransformHairBody() override;
    void operator()(const cv::Range& range) const override;

    const std::vector<std::vector<size_t>> noFaces;  // the finder's (empty) face list
    ClosestPointFinder templateFinder;  // nearest template vertex (no faces)
    double scale = 1.0;                 // similarity from template to head: scale...
    PoseRT pose;                        // ...then this rigid pose
    cv::Mat transform;                  // field from the aligned template to the head
    size_t headVerticesCount = 0;
    const std::vector<std::string>* haircutNames = nullptr;
    const std::string* outputFolder = nullptr;
    bool encrypt = false;               // write mesh and texture encrypted
    bool saveHaircutMeshes = true;      // meshes with faces, UVs and texture; else point clouds
    bool saveToFiles = true;            // write into the output folder
    bool fillModels = false;            // put the results into haircutModels
    MeshFormat meshFormat = MESH_FORMAT_PLY;
    std::map<std::string, MireloModel>* haircutModels = nullptr;  // may be null
    // Per haircut: the opened "mesh.ply", null for a name that would leave the library
    // or a missing or damaged resource.
    std::vector<std::unique_ptr<Resource>> haircutResources;
    // Per haircut: why its resource could not be opened, else empty.
    std::vector<std::string> resourceFailures;
    // Per haircut: its relative output name, empty when nothing was written.
    mutable std::vector<std::string> outputNames;

private:
    void transformOne(size_t index) const;
};

// Why a library haircut mesh, as read, cannot be fitted: no vertex, a vertex or weight
// that is not finite; with `withFaces` (meshes rather than point clouds) also no face,
// no texture coordinates, or one that is not finite. Empty when it can. Nothing is
// thrown or logged.
std::string haircutMeshFault(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<std::vector<cv::Point2d>>& uvMapping, const std::vector<float>& weights,
                             bool withFaces);

// Fits the named library haircuts to the head (`headVertices`, `headFaces`), the head
// being a deformed `templateVertices`, one haircut per index of a parallel loop
// (`stripes` as the stripe count, -1 default; nested parallelism allowed). With
// `saveToFiles` the folder "haircuts" is created in `outputFolder` (one level) and each
// haircut written as described above (FBX: through the FBX writer, with the texture
// image); with `fillModels` and a map, each result is moved into the map entry of its
// name (texture read from the library). glTF and GLB meshes are split along UV seams
// first. `outputNames` is replaced by one entry per name: the relative output name, or
// empty when the haircut failed or was not written. A failing haircut is logged at
// ERROR with its name and the cause in brackets, and the others go on: "Wrong
// resource: " for a missing or damaged mesh or texture ("resource '<name>' is
// missing"), a mesh that cannot be read or used ("resource 'haircuts/<n>/mesh.ply' is
// damaged (<cause>)", haircutMeshFault) and a name leaving the library folder,
// "Unsuspected error! Haircut: " for any other error while fitting or writing. The texture is read and decoded first,
// so a missing or damaged one leaves nothing of its haircut behind; files a haircut
// wrote before a later failure stay.
void transformHairsFast(const std::vector<cv::Point3f>& templateVertices, const std::vector<cv::Point3f>& headVertices,
                        const std::vector<std::vector<size_t>>& headFaces, const std::vector<std::string>& haircutNames,
                        const std::string& outputFolder, std::vector<std::string>& outputNames, bool encrypt,
                        bool saveHaircutMeshes, bool saveToFiles, bool fillModels, MeshFormat meshFormat, int stripes,
                        std::map<std::string, MireloModel>* haircutModels);

// Pushes the haircut outward where it lies within `maxDistance` of the head but closer
// than `offset` along its normals, in ten rounds of a regularised solve: haircut
// vertices too close get targets `offset` out along their normals, and head vertices
// too close to a haircut face become handles linked to that face's corners, pulling it
// out. Empty input only warns "empty mesh!".
void realignHaircut(const std::vector<cv::Point3f>& headVertices, const std::vector<std::vector<size_t>>& headFaces,
                    std::vector<cv::Point3f>& haircutVertices, const std::vector<std::vector<size_t>>& haircutFaces,
                    float offset, float maxDistance);

}  // namespace vantor

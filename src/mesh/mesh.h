// vantor::Mesh: the one in-memory polygon mesh of the system, with its
// patch-based texture parametrisation.
//
// Conventions every member relies on:
// - Faces are lists of vertex indices in corner order; in practice triangles, and
//   several operations require three corners.
// - UVs are held per face corner in texture pixels: x along the columns, y along the
//   rows, row 0 at the top. Model files hold them normalised to [0, 1]; loading and
//   saving convert (see uv_helpers.h).
// - `vertex2faces`, `neighboringFaces`, `faces2edge` and `isWatertight` describe the
//   faces as of their last rebuild (`fillVertex2faces`, `findEdges`, `findEdgesFast`);
//   nothing keeps them current incrementally.
// - A missing index (no patch, no match, unmapped vertex) is the all-ones size_t.
// - A plane cv::Vec4f (a, b, c, d) stands for a x + b y + c z + d = 0.
// - Blendshape values are target positions after `loadBlendshapes`, but offsets for
//   `saveBlendshapes` and `addMesh`; nothing converts between the two.
//
// Ownership: a Mesh owns its members by value. Copies share the pixels of `texture`
// (and, where the map is copied, of `additionalTextures`) through cv::Mat reference
// counting; Patch assignment copies its images deeply.
#pragma once

#include <opencv2/core.hpp>

#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/pose_rt.h"
#include "core/types.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"

// One piece of a camera image placed into a texture atlas.
struct Patch {
    // Offsets (0, 0), identity pose, empty images, zero rect; imageIndex is set to 0.
    Patch();
    // Default construction followed by assignment.
    Patch(const Patch& other);
    // Deep-copies `image` and `mask`; self-assignment changes nothing.
    Patch& operator=(const Patch& other);
    ~Patch() = default;

    cv::Point textureOffset;  // top-left of the patch in the atlas, atlas pixels
    cv::Point2f imageOffset;  // top-left of the patch in its camera image, image pixels
    Pose pose;                // carries mesh points into the camera of the patch's image
    cv::Mat image;            // the patch pixels; bounds the patch-local positions
    cv::Mat mask;             // unused
    cv::Rect rect;            // unused; carried by assignment
    size_t imageIndex;        // source image index; key into imageIndex2patchesIndices
};

// Texture side of a mesh: an atlas of patches (never filled by the pipeline) plus
// the per-corner UVs and the texture image that every stage actually uses.
class PatchBasedParametrization {
public:
    // Camera with empty K and D, identity pose and image size (-1, -1); all else empty.
    PatchBasedParametrization();

    // Back to the state of a default-constructed parametrisation.
    void clear();
    // Appends every patch index to the entry of its source image, growing the table
    // (with a WARNING) when an image index lies beyond it. Not emptied first.
    void fillImageIndex2patchesIndices();
    // Not implemented: always fails a check.
    void computePatchesMasks();

    PinholeCamera camera;
    std::vector<Patch> patches;
    std::vector<size_t> faceIndex2patchIndex;                  // per face: patch index or all-ones
    std::vector<std::vector<size_t>> imageIndex2patchesIndices;  // per source image: patch indices
    std::vector<std::vector<cv::Point2d>> uvMapping;           // per face: one UV per corner, pixels
    cv::Mat texture;                                           // in practice 8-bit BGR (or BGRA)
};

namespace vantor {

class Mesh {
public:
    // Loads a model file; an empty file name gives an empty mesh (units metres, not
    // encrypted). `readTexture` also reads the UVs and the texture image named by the
    // file, with the UVs turned into texture pixels when the image was read.
    // A missing file is a failed check.
    explicit Mesh(const std::string& filename, bool findEdges = true, bool readNormals = true,
                  bool readTexture = false, std::string* textureName = nullptr);
    // Loads a binary PLY model from a stream; `filename` only selects the format.
    // Never reads UVs or a texture.
    Mesh(std::istream* stream, const std::string& filename, bool findEdges = true, bool readNormals = true,
         bool readTexture = false, std::string* textureName = nullptr);

    // Copies geometry, parametrisation, topology, `isWatertight`, `encrypted` and
    // `units`; leaves the reserved members, `verticesWeights`, `additionalTextures`
    // and `blendshapes` empty and `reservedScalar` at 0. Logs INFO "Mesh object copied".
    Mesh(const Mesh& other);
    // Copies every field.
    Mesh& operator=(const Mesh& other);
    ~Mesh() = default;

    // Common body of the loading constructors; `stream` null reads the file.
    void initialize(std::istream* stream, const std::string& filename, bool findEdges, bool readNormals,
                    bool readTexture, std::string* textureName);

    // Exchanges every field except `reservedValues`, `reservedNames`,
    // `reservedIndices`, `isWatertight` and `blendshapes`, which stay with their owner.
    void swap(Mesh& other);
    // Empties geometry, parametrisation and topology caches; keeps fields 8 to 17
    // (reserved members, weights, flags, units, additional textures, blendshapes).
    void clear();

    // Replaces this mesh by the file loaded with edges and normals, without texture.
    void read(const std::string& filename);
    // Replaces this mesh by the file loaded with UVs and texture, without edges or normals.
    void readTexturedMesh(const std::string& filename);
    // Makes `image` the texture, sharing its pixels. UVs are not rescaled.
    void setTexture(cv::Mat& image);

    // Rebuilds `vertex2faces` from `faces`: per vertex the faces that hold it, in
    // ascending face order, once per occurrence. Face indices are not checked.
    void fillVertex2faces();

    // --- UVs from texture patches (uv_mapping.cpp) ---
    // Rebuilds `uvMapping` from `faceIndex2patchIndex` (one entry per face, asserted)
    // and the patches, in parallel over the faces. A face without a usable patch gets
    // (0, texture rows - 1) at every corner and is marked as patchless.
    void fillUvMapping();

    // --- Persistence (mesh_persistence.cpp) ---
    // Writes the mesh through the model savers. `textureName` empty: no UVs and no
    // texture. `normalizeUv` divides a copy of the UVs by the texture size first.
    // `fullSave` false always writes ASCII PLY. When `encrypted`, the texture file is
    // encrypted in place afterwards.
    void save(const std::string& path, const std::string& textureName, bool fullSave, bool withNormals,
              const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
              bool normalizeUv) const;
    // Geometry only (plus additional textures); logs ERROR "texture is not saved" when textured.
    void write(const std::string& path) const;
    // One model file per blendshape, named name + suffix, holding vertices + value
    // (the stored values are taken as offsets); metres, never encrypted.
    void saveBlendshapes(std::string folder, std::string suffix, bool withoutFaces);
    // Reads binary offset files (the listed names, or the whole folder tree when the
    // list is null or empty, whose names are then returned through it) and stores
    // target positions (vertex + offset). Built aside and swapped in, so a failure
    // leaves `blendshapes` as it was.
    void loadBlendshapes(std::string folder, std::vector<std::string>* blendshapeNamesPtr);

    // --- Edges (mesh_edges.cpp) ---
    // Neighbours are faces with exactly two common vertices (pairwise comparison;
    // triangles only). Leaves `isWatertight` unchanged.
    void findEdges();
    // Neighbours are faces that share some vertex pair (one pass over the edge map);
    // recomputes `isWatertight`. `verbose` logs progress and warnings.
    void findEdgesFast(bool verbose);

    // --- Face clustering (mesh_selection.cpp) ---
    // Agglomerative clustering of edge-neighbouring faces by centre distance, down to
    // `clustersNumber` clusters where connectivity allows. One label per face.
    void facesClusterization(std::vector<size_t>& faceClusterIndices, size_t clustersNumber);

    // --- Subsets and face removal (mesh_subsets.cpp) ---
    // The const forms write into `output`, which must be another object.
    // Keeps the vertices whose CV_8UC1 mask element is non-zero, renumbered in source
    // order, and the faces whose corners are all kept. Writes geometry, UVs and the
    // (shared) texture only.
    void getMeshSubset(cv::Mat verticesMask, Mesh& output) const;
    // Vertex cut keeping the vertices with a non-empty `vertex2faces` list.
    void removeUnreferencedVertices(Mesh& output) const;
    void removeUnreferencedVertices();
    // Face cuts keep every vertex; the output starts as a full copy of this mesh.
    void getMeshSubsetFromFaces(const std::vector<size_t>& facesIndices, Mesh& output) const;
    void getMeshSubsetFromFaces(const std::vector<bool>& facesFlags, Mesh& output) const;
    void getMeshSubsetFromFaces(const cv::Mat& facesMask, Mesh& output) const;
    void removeFacesFromMesh(const std::vector<size_t>& facesIndices, Mesh& output) const;
    void removeFacesFromMesh(const std::vector<bool>& facesFlags, Mesh& output) const;
    void removeFacesFromMesh(const std::vector<size_t>& facesIndices);
    void removeFacesFromMesh(const std::vector<bool>& facesFlags);
    // Faces below the plane by `threshold`: all corners below with `allVertices`,
    // any corner below otherwise.
    void getFacesOnPlaneOrBelow(const cv::Vec4f& plane, std::vector<bool>* facesFlags, Mesh* subMesh,
                                float threshold, bool allVertices) const;

    // --- Merging (mesh_merge.cpp) ---
    // Appends `other` as a disjoint part: faces (shifted), vertices, UV entries and
    // blendshapes (values taken as offsets, padded with zeros). Every blendshape
    // length is validated before anything changes. Topology caches are not rebuilt.
    void addMesh(const Mesh& other);

    // --- Measures (mesh_measures.cpp) ---
    cv::Point3f computeVertexNormal(const std::vector<cv::Point3f>& faceNormals, size_t vertexIndex) const;
    void computeBoundingBox(cv::Point3f* minPoint, cv::Point3f* maxPoint,
                            std::vector<cv::Point3f>* corners = nullptr) const;
    // Extent of the vertices along `direction` (not normalised).
    float getHeight(const cv::Vec3f& direction) const;
    // Vertex mean when `verticesOnly` or faceless; centre of mass when watertight;
    // otherwise the weighted mean of the triangle centroids (vertex mean when a face
    // is not a triangle or the weights do not give a finite result).
    cv::Point3f getCentroid(bool verticesOnly) const;

    // --- Placement (mesh_placement.cpp) ---
    // `output` (another object) becomes a copy with vertices moved and normals rotated.
    void project3d(const PoseRT& pose, Mesh& output) const;
    void project3d(const PoseRT& pose);
    // Turns the mesh into the viewing frame of the orientation with getCentroid(false)
    // at the origin; returns the applied pose through `pose` and moves `plane` along.
    void projectToMeshlabSystem(const DeviceOrientation& orientation, cv::Vec4f* plane, PoseRT* pose);
    // Pose taking the vertex mean to the origin and `currentVerticalDirection` onto
    // `targetDirection` (unit length). Parallel directions give no rotation, opposite
    // ones a half turn about a perpendicular axis.
    PoseRT getCanonicPose(cv::Point3d currentVerticalDirection, cv::Point3d targetDirection) const;
    PoseRT projectToCanonicPose(cv::Point3d currentVerticalDirection, cv::Point3d targetDirection);
    PoseRT projectToCanonicPose(cv::Vec4f currentPlane, cv::Vec4f targetPlane);

    // Fields, in this order (the copy/assign/swap/clear rules above refer to it).
    std::vector<cv::Point3f> vertices;                       // 1
    std::vector<cv::Point3f> verticesNormals;                // 2: empty or one per vertex
    std::vector<std::vector<size_t>> faces;                  // 3
    PatchBasedParametrization parametrization;               // 4
    std::map<std::pair<size_t, size_t>, std::pair<size_t, size_t>> faces2edge;  // 5
    std::vector<std::vector<size_t>> vertex2faces;           // 6
    std::vector<std::vector<size_t>> neighboringFaces;       // 7
    std::vector<float> reservedValues;                       // 8: unused
    std::vector<float> verticesWeights;                      // 9: PLY per-vertex weights
    std::vector<std::string> reservedNames;                  // 10: unused
    std::vector<int> reservedIndices;                        // 11: unused
    bool isWatertight = false;                               // 12: written by findEdgesFast
    bool encrypted = false;                                  // 13: encrypt on save
    PhysicalUnits units = PHYSICAL_UNITS_METERS;             // 14
    float reservedScalar = 0.0f;                             // 15: unused
    std::map<std::string, cv::Mat> additionalTextures;       // 16: file name -> image
    std::map<std::string, std::vector<cv::Point3f>> blendshapes;  // 17
};

// Converts an 8-bit BGR texture to BGRA in place (alpha 255); a BGRA texture is left
// alone; any other type fails a check.
void cvtTextureToBGRA(cv::Mat& texture);

}  // namespace vantor

// Mesh construction, loading, copying and lifetime; patch and parametrisation basics.
#include "mesh/mesh.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <istream>

#include "core/check.h"
#include "io/model_io.h"
#include "mesh/mesh_measures.h"
#include "mesh/uv_helpers.h"
#include "utils/file_system.h"

Patch::Patch()
    : textureOffset(0, 0), imageOffset(0.0f, 0.0f), pose(PoseRT()), rect(0, 0, 0, 0), imageIndex(0) {}

// Delegating to the default constructor first gives every member a defined value, so operator=
// only overwrites them and its copyTo calls fill images that start empty.
Patch::Patch(const Patch& other) : Patch() { *this = other; }

Patch& Patch::operator=(const Patch& other) {
    // The early return keeps copyTo from copying the images of a patch onto their own buffers.
    if (this == &other) return *this;
    textureOffset = other.textureOffset;
    imageOffset = other.imageOffset;
    pose = other.pose;
    // Deep copies: two patches never share pixels after assignment.
    other.image.copyTo(image);
    other.mask.copyTo(mask);
    rect = other.rect;
    imageIndex = other.imageIndex;
    return *this;
}

namespace {

// The constructor and clear both use this, so a cleared parametrisation holds exactly the camera a
// new one does.
PinholeCamera makeDefaultCamera() { return PinholeCamera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1)); }

}  // namespace

PatchBasedParametrization::PatchBasedParametrization() : camera(makeDefaultCamera()) {}

// Assigning a fresh cv::Mat drops only this reference to the texture pixels; copies that share
// them keep their image.
void PatchBasedParametrization::clear() {
    camera = makeDefaultCamera();
    patches.clear();
    faceIndex2patchIndex.clear();
    imageIndex2patchesIndices.clear();
    uvMapping.clear();
    texture = cv::Mat();
}

namespace vantor {

// Both loading constructors route through initialize, and the stream pointer is the only
// difference between them.
Mesh::Mesh(const std::string& filename, bool findEdges, bool readNormals, bool readTexture,
           std::string* textureName) {
    initialize(nullptr, filename, findEdges, readNormals, readTexture, textureName);
}

Mesh::Mesh(std::istream* stream, const std::string& filename, bool findEdges, bool readNormals, bool readTexture,
           std::string* textureName) {
    initialize(stream, filename, findEdges, readNormals, readTexture, textureName);
}

Mesh::Mesh(const Mesh& other)
    : vertices(other.vertices),
      verticesNormals(other.verticesNormals),
      faces(other.faces),
      parametrization(other.parametrization),
      faces2edge(other.faces2edge),
      vertex2faces(other.vertex2faces),
      neighboringFaces(other.neighboringFaces),
      isWatertight(other.isWatertight),
      encrypted(other.encrypted),
      units(other.units) {
    // note: reserved members, weights, additional textures and blendshapes are not
    // carried by a copy; assignment carries them.
    LOG(INFO) << "Mesh object copied";
}

Mesh& Mesh::operator=(const Mesh& other) {
    if (this == &other) return *this;
    vertices = other.vertices;
    verticesNormals = other.verticesNormals;
    faces = other.faces;
    parametrization = other.parametrization;
    faces2edge = other.faces2edge;
    vertex2faces = other.vertex2faces;
    neighboringFaces = other.neighboringFaces;
    reservedValues = other.reservedValues;
    verticesWeights = other.verticesWeights;
    reservedNames = other.reservedNames;
    reservedIndices = other.reservedIndices;
    isWatertight = other.isWatertight;
    encrypted = other.encrypted;
    units = other.units;
    reservedScalar = other.reservedScalar;
    additionalTextures = other.additionalTextures;
    blendshapes = other.blendshapes;
    return *this;
}

// Vectors, maps and the texture header are exchanged by std::swap without copying elements; the
// camera is exchanged through a local copy and two assignments.
void Mesh::swap(Mesh& other) {
    using std::swap;
    swap(vertices, other.vertices);
    swap(verticesNormals, other.verticesNormals);
    swap(faces, other.faces);
    PinholeCamera camera = parametrization.camera;
    parametrization.camera = other.parametrization.camera;
    other.parametrization.camera = camera;
    swap(parametrization.patches, other.parametrization.patches);
    swap(parametrization.faceIndex2patchIndex, other.parametrization.faceIndex2patchIndex);
    swap(parametrization.imageIndex2patchesIndices, other.parametrization.imageIndex2patchesIndices);
    swap(parametrization.uvMapping, other.parametrization.uvMapping);
    swap(parametrization.texture, other.parametrization.texture);
    swap(faces2edge, other.faces2edge);
    swap(vertex2faces, other.vertex2faces);
    swap(neighboringFaces, other.neighboringFaces);
    swap(verticesWeights, other.verticesWeights);
    swap(encrypted, other.encrypted);
    swap(units, other.units);
    swap(reservedScalar, other.reservedScalar);
    swap(additionalTextures, other.additionalTextures);
}

// verticesWeights is kept, so after clear it may still hold values for vertices that no longer
// exist.
void Mesh::clear() {
    vertices.clear();
    verticesNormals.clear();
    faces.clear();
    parametrization.clear();
    faces2edge.clear();
    vertex2faces.clear();
    neighboringFaces.clear();
}

void Mesh::initialize(std::istream* stream, const std::string& filename, bool findEdges, bool readNormals,
                      bool readTexture, std::string* textureName) {
    // These defaults are set before the empty-name test so that an unnamed mesh still has defined
    // flags; loadModel may then overwrite units.
    encrypted = false;
    units = PHYSICAL_UNITS_METERS;
    if (filename.empty()) return;

    bool withTexture = false;
    // A stream load never sets withTexture, so neither UVs nor texture are requested and the
    // texture warnings below stay silent.
    if (stream) {
        if (readTexture) LOG(WARNING) << "Could not read texture, use filesystem version to load texture";
    } else {
        CHECK(doesFileExist(filename)) << "file doesn't exist: " << filename;
        withTexture = readTexture;
    }
    // A null normals pointer tells the loader to skip normals, which leaves verticesNormals empty.
    std::vector<cv::Point3f>* normalsOut = readNormals ? &verticesNormals : nullptr;

    if (stream) {
        tesmo::loadModel(filename, *stream, &vertices, normalsOut, &faces, nullptr, textureName, &units);
    } else {
        tesmo::loadModel(filename, &vertices, normalsOut, &faces, withTexture ? &parametrization.uvMapping : nullptr,
                         withTexture ? &parametrization.texture : nullptr, textureName, &units);
    }

    // A file may declare faces over vertices it gives no positions for.
    for (const std::vector<size_t>& face : faces) {
        for (size_t v : face) {
            // This check runs before fillVertex2faces, which indexes by corner without bounds
            // checks. A face naming vertex 10 in a file with 10 vertices stops loading here.
            CHECK_LT(v, vertices.size()) << "A face of " << filename << " names a vertex the file does not hold";
        }
    }

    if (withTexture) {
        // UVs stay normalised in [0, 1] when no image was read, since converting them to pixels
        // needs the texture size.
        if (parametrization.texture.empty()) {
            LOG(INFO) << "initialize" << " texture not loaded, we won't scale uv coords";
        } else {
            denormalizeMapping(parametrization.uvMapping, parametrization.texture);
        }
        if (parametrization.texture.empty())
            LOG(WARNING) << "requsted to read texture but it is empty in a mesh from " << filename;
        if (parametrization.uvMapping.empty())
            LOG(WARNING) << "requsted to read uvMapping but it is empty in a mesh from " << filename;
    }

    // A count mismatch, such as 0 normals read for 500 vertices, replaces all read normals with
    // normals computed from the faces.
    if (readNormals && verticesNormals.size() != vertices.size()) {
        computeVerticesNormals(vertices, faces, verticesNormals);
        LOG(WARNING) << "Normals were recomputed!";
    }
    if (!verticesNormals.empty()) {
        // The tolerance is the float value 1e-6 widened to double and compared with lengths
        // computed in double.
        const double tolerance = static_cast<double>(1e-6f);
        size_t zeroNormals = 0;
        for (cv::Point3f& normal : verticesNormals) {
            const double length = std::sqrt(static_cast<double>(normal.x) * normal.x +
                                            static_cast<double>(normal.y) * normal.y +
                                            static_cast<double>(normal.z) * normal.z);
            // A normal of the wrong length is only reported, once per normal; it is not rescaled.
            if (std::abs(1.0 - length) > tolerance) LOG(ERROR) << "norm of a normal is not one";
            // Near-zero normals are replaced by +Z so that later code sees unit length, and each
            // one is counted.
            if (length < tolerance) {
                normal = cv::Point3f(0.0f, 0.0f, 1.0f);
                ++zeroNormals;
            }
        }
        if (zeroNormals > 0) {
            LOG(WARNING) << "zero normals count: " << zeroNormals << " (out of " << verticesNormals.size() << ")"
                         << std::endl;
            // When every normal was zero, the list is emptied rather than left as all +Z, so the
            // mesh holds no normals.
            if (zeroNormals == verticesNormals.size()) verticesNormals.clear();
        }
    }

    // vertex2faces is always rebuilt after loading; neighbours, faces2edge and isWatertight are
    // rebuilt only when findEdges is set.
    fillVertex2faces();
    if (findEdges) {
        LOG(INFO) << "find edges...  " << std::endl;
        findEdgesFast(false);
        LOG(INFO) << "done." << std::endl;
    }
}

void Mesh::read(const std::string& filename) {
    // Loading into a temporary and assigning it replaces every field, so the weights, blendshapes
    // and additional textures of this mesh are reset to those of the freshly loaded one.
    Mesh loaded(filename, true, true, false, nullptr);
    *this = loaded;
}

void Mesh::readTexturedMesh(const std::string& filename) {
    Mesh loaded(filename, false, false, true, nullptr);
    *this = loaded;
}

void Mesh::setTexture(cv::Mat& image) {
    // Assigning the texture to itself is skipped; any other image then shares its pixels with the
    // caller's Mat.
    if (&image == &parametrization.texture) return;
    parametrization.texture = image;
}

void Mesh::fillVertex2faces() {
    // Old lists are emptied before the resize so that kept entries do not carry faces from an
    // earlier build; new entries start empty.
    for (std::vector<size_t>& list : vertex2faces) list.clear();
    vertex2faces.resize(vertices.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        // A face that repeats a vertex adds its index to that vertex's list once per repetition.
        for (size_t v : faces[f]) vertex2faces[v].push_back(f);
    }
}

void cvtTextureToBGRA(cv::Mat& texture) {
    // The conversion happens in place, and the check afterwards rejects every type other than
    // 8-bit three- or four-channel.
    if (texture.type() == CV_8UC3) cv::cvtColor(texture, texture, cv::COLOR_BGR2BGRA);
    CHECK_EQ(texture.type(), CV_8UC4);
}

}  // namespace vantor

#include "io/gltf_io.h"

#include "core/check.h"
#include "core/filenames.h"
#include "io/corner_split.h"
#include "io/gltf.h"
#include "io/io_detail.h"
#include "io/model_io.h"
#include "utils/file_system.h"
#include "utils/output_file.h"

namespace tesmo {


void saveModelToGLTF(const std::string& path, const std::vector<cv::Point3f>* vertices,
                     const std::vector<cv::Point3f>* givenNormals, const std::vector<std::vector<size_t>>* faces,
                     const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                     const cv::Mat* texture, const std::vector<std::string>*, PhysicalUnits, bool encrypt,
                     const std::vector<cv::Vec4b>* colors,
                     const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
                     const std::map<std::string, cv::Mat>* additionalTextures, bool isGlb, bool embedTextures) {
    if (encrypt) {
        LOG(WARNING) << "Encription isn't implemented for GLTF";
    }
    // glTF stores one texture coordinate a vertex and triangles only: faces become
    // triangles and vertices are repeated along texture seams (their normals,
    // colours and blendshape offsets with them). Normals are smooth over the
    // unsplit surface, so a seam does not show in the shading. Normals handed in come
    // from the caller, which alone knows the surface of a mesh split beforehand.
    const std::vector<cv::Point3f> noVertices;
    const std::vector<cv::Point3f>& inputVertices = vertices != nullptr ? *vertices : noVertices;
    std::vector<cv::Point3f> splitVertices, normals;
    std::vector<std::vector<size_t>> splitFaces;
    std::vector<std::vector<cv::Point2d>> splitUvs;
    std::vector<cv::Point2f> vertexUvs;
    std::vector<cv::Vec4b> splitColors;
    std::vector<size_t> source;
    if (faces != nullptr && !inputVertices.empty()) {
        const bool withUvs = uvMapping != nullptr && !uvMapping->empty();
        const vantor::CornerSplit split = vantor::splitAtUvSeams(inputVertices.size(), *faces, withUvs ? uvMapping : nullptr);
        source = split.source;
        splitVertices = vantor::gatherVertices(inputVertices, source);
        splitFaces = split.faces;
        if (givenNormals != nullptr && !givenNormals->empty()) {
            CHECK_EQ(givenNormals->size(), inputVertices.size()) << "glTF normals need one entry per vertex";
            normals = vantor::gatherVertices(*givenNormals, source);
        } else {
            std::vector<std::vector<size_t>> welded(split.faces);
            for (auto& face : welded) {
                for (size_t& v : face) v = source[v];
            }
            normals = vantor::gatherVertices(vantor::smoothVertexNormals(inputVertices, welded), source);
        }
        if (withUvs) {
            vertexUvs = split.uv;
            splitUvs.reserve(splitFaces.size());
            for (const auto& face : splitFaces) {
                splitUvs.push_back({split.uv[face[0]], split.uv[face[1]], split.uv[face[2]]});
            }
        }
        if (colors != nullptr) {
            CHECK_EQ(colors->size(), inputVertices.size()) << "glTF colours need one entry per vertex";
            splitColors = vantor::gatherVertices(*colors, source);
        }
    }
    const bool split = !source.empty();
    vantor::GltfWriter writer;
    const int mesh = split ? writer.AddModel(&splitVertices, &splitFaces, splitUvs.empty() ? nullptr : &splitUvs,
                                             colors != nullptr ? &splitColors : nullptr)
                           : writer.AddModel(vertices, faces, uvMapping, colors);
    if (split) writer.AddNormals(mesh, normals);
    // A GLB carries its images inside: the main texture (named or not) and the
    // additional textures go into its buffer, and no image is referred to by file name.
    const std::string fileName = pathToFilename(textureName);
    if (texture != nullptr && (isGlb || !textureName.empty())) {
        if (isGlb || embedTextures) {
            // note: as with every model writer, a named texture is also written under its name.
            if (isGlb && !textureName.empty()) writeImageAtomically(textureName, *texture);
            writer.AddTexture(mesh, fileName, *texture, isGlb);
        } else {
            writeImageAtomically(textureName, *texture);
            writer.AddTexture(mesh, fileName, texture->channels() == 4);
        }
    } else if (texture == nullptr && !textureName.empty() && !isGlb) {
        // The caller writes the image beside the model itself: the material refers to it.
        writer.AddTexture(mesh, fileName);
    }
    if (blendshapeGroups != nullptr) {
        // The morph targets of a mesh share one name list: a name shared by several
        // groups is told apart by its group, so that none is lost.
        const auto targetNames = blendshapeTargetNames(*blendshapeGroups);
        std::map<std::string, std::vector<cv::Point3f>> merged;
        for (const auto& group : *blendshapeGroups) {
            for (const auto& blendshape : group.second) {
                std::vector<cv::Point3f>& values = merged[targetNames.at(group.first).at(blendshape.first)];
                values = blendshape.second;
                if (split && values.size() == inputVertices.size()) values = vantor::gatherVertices(values, source);
            }
        }
        writer.AddBlendshapes(mesh, merged);
    }
    if (additionalTextures != nullptr) {
        // The normal map drives the material's normals (as in FBX) where the mesh has the
        // normals and texture coordinates its tangents come from. glTF has no property
        // for the other maps: they are carried without a texture or material, which
        // clients would show or flag as unused.
        for (const auto& entry : *additionalTextures) {
            const bool normalMap = entry.first == filenames::templateNormalMapFilename && split && !splitUvs.empty();
            if (normalMap) {
                writer.AddTangents(mesh, vantor::vertexTangents(splitVertices, splitFaces, vertexUvs, normals));
            }
            if (isGlb || embedTextures) {
                if (normalMap) {
                    writer.AddNormalTexture(mesh, entry.first, entry.second, isGlb);
                } else {
                    writer.AddExtraMap(entry.first, entry.second, isGlb);
                }
            } else {
                // The key becomes a file name beside the model: it must stay in that folder.
                detail::checkRelativeName(entry.first, "Texture name");
                writeImageAtomically(pathJoin(getDirectory(path), entry.first), entry.second);
                if (normalMap) {
                    writer.AddNormalTexture(mesh, entry.first);
                } else {
                    writer.AddExtraMap(entry.first);
                }
            }
        }
    }
    if (isGlb) {
        writer.WriteToGLB(path);
    } else {
        const size_t dot = path.rfind('.');
        writer.WriteToFile(path, (dot == std::string::npos ? path : path.substr(0, dot)) + ".bin");
    }
}

void saveFloatModelToGLTF(const std::string& path, const std::vector<float>* vertices,
                          const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                          const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>*,
                          PhysicalUnits, bool encrypt, const std::vector<cv::Vec4b>* colors) {
    if (encrypt) {
        LOG(WARNING) << "Encription isn't implemented for GLTF";
    }
    vantor::GltfWriter writer;
    const int mesh = writer.AddModel(vertices, faces, uv, colors);
    if (texture != nullptr) {
        writeImageAtomically(textureName, *texture);
        writer.AddTexture(mesh, pathToFilename(textureName));
    }
    writer.WriteToFile(path, getDirectory(path) + "/buffer.bin");
}

void loadModelFromGLTFinFloat(const std::string& path, std::vector<float>* vertices,
                              std::vector<std::vector<size_t>>* faces, std::vector<float>* uv, cv::Mat* texture,
                              std::vector<std::vector<float>>* blendshapes, vantor::BonesData* bones,
                              std::vector<std::map<float, std::map<int, vantor::Bone>>>* animations,
                              std::string* textureName) {
    vantor::GltfReader reader(path);
    // A model without texture coordinates or without an image gives none, as the
    // other formats' readers do.
    reader.GetMesh(vertices, faces, reader.HasTexcoords() ? uv : nullptr, reader.HasImages() ? texture : nullptr,
                   blendshapes, bones, animations, nullptr, nullptr, textureName);
}

}  // namespace tesmo

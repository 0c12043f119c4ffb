/*
 * Cuts already written avatar outputs down to the vertices one level template uses. applyLOD reads
 * the template once and trims it to the vertices its faces reference, keeping their template
 * indices in keptIndices. It then hands each output path to compressMesh,
 * compressBlendshapesFolder or compressSkeleton. Each of those compares the input's per-vertex
 * count against the template's full vertex count. On a match it writes the entries at keptIndices
 * in that order; otherwise it logs an ERROR and copies the input byte for byte, so every input
 * still gets an output.
 */
#include "stages/lod_packaging.h"

#include <glog/logging.h>

#include <fstream>

#include "core/check.h"
#include "core/filenames.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "mesh/skeleton_data.h"
#include "meshtools/vertex_welding.h"
#include "resources/file_bytes.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/path_join.h"
#include "utils/string_utils.h"

namespace vantor {

namespace {

// Size of one float32 x, y, z triple, 12 bytes: a binary blendshape of 1000 template vertices is
// exactly 12000 bytes.
constexpr size_t bytesPerVertex = 3 * sizeof(float);

// Reads the whole input into memory and writes it out atomically; used wherever an input does not
// match the template.
void copyUnchanged(const std::string& inputPath, const std::string& outputPath) {
    writeFileAtomically(outputPath, detail::readFileBytes(inputPath));
}

// The texture name as the model file stores it: the model reader joins it to the
// model's folder.
std::string storedTextureName(const std::string& modelPath, const std::string& textureName) {
    // When textureName begins with the model's folder and a slash, that prefix is cut, e.g. model
    // "out/head.obj" with texture "out/skin.png" stores "skin.png"; any other name is kept as
    // given.
    const std::string prefix = getBasePath(modelPath) + "/";
    if (textureName.compare(0, prefix.size(), prefix) == 0) return textureName.substr(prefix.size());
    return textureName;
}

// Output position j holds source[keptIndices[j]], so the result has keptIndices' length and order;
// an index past the source's end fails the check.
std::vector<cv::Point3f> gather(const std::vector<cv::Point3f>& source, const std::vector<size_t>& keptIndices) {
    std::vector<cv::Point3f> gathered(keptIndices.size());
    for (size_t j = 0; j < keptIndices.size(); ++j) {
        CHECK_LT(keptIndices[j], source.size());
        gathered[j] = source[keptIndices[j]];
    }
    return gathered;
}

}  // namespace

void applyLOD(std::istream& stream, std::map<std::string, std::string> paths) {
    Mesh levelTemplate{std::string()};
    tesmo::loadModelFromBinPLY(stream, &levelTemplate.vertices, nullptr, &levelTemplate.faces,
                               &levelTemplate.parametrization.uvMapping, nullptr, nullptr);
    // Taken before removeUnreferencedVertices shrinks the vertex array: every input is matched
    // against this full template count, not against the kept count.
    const int templateVerticesCount = static_cast<int>(levelTemplate.vertices.size());
    std::vector<size_t> keptIndices;
    // keptIndices receives the template indices of the vertices the faces use, and the helpers
    // place template vertex keptIndices[j] at output position j.
    removeUnreferencedVertices(levelTemplate.vertices, levelTemplate.faces, nullptr, &keptIndices);
    // std::map visits the pairs sorted by input path; an input that is neither a folder nor a
    // file, such as a missing path, is logged and skipped, and the loop goes on.
    for (const auto& [inputPath, outputPath] : paths) {
        if (doesDirectoryExist(inputPath)) {
            compressBlendshapesFolder(keptIndices, static_cast<size_t>(templateVerticesCount), levelTemplate.faces,
                                      inputPath, outputPath);
        } else if (doesFileExist(inputPath)) {
            // Only the basename is compared, split at either slash kind, so the skeleton file is
            // recognised in any folder.
            if (extractBasename(inputPath, "/\\") == filenames::skeletonDataFilename) {
                compressSkeleton(inputPath, outputPath, templateVerticesCount, keptIndices);
            } else {
                compressMesh(inputPath, outputPath, templateVerticesCount, levelTemplate.faces,
                             levelTemplate.parametrization.uvMapping, keptIndices);
            }
        } else {
            LOG(ERROR) << "Unknown inputPath type: " << inputPath;
        }
    }
}

void compressMesh(std::string inputPath, std::string outputPath, int templateVerticesCount,
                  std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>& uvMapping,
                  std::vector<size_t>& keptIndices) {
    std::vector<cv::Point3f> vertices;
    std::string textureName;
    tesmo::loadModel(inputPath, &vertices, nullptr, nullptr, nullptr, nullptr, &textureName, nullptr);
    // A model whose vertex count differs from the template's cannot be indexed by keptIndices, so
    // it is logged and copied unchanged instead.
    if (vertices.size() == static_cast<size_t>(templateVerticesCount)) {
        const std::vector<cv::Point3f> kept = gather(vertices, keptIndices);
        // Empty face or UV lists are passed as null rather than as empty vectors; the vertices are
        // saved in meters.
        tesmo::saveModel(outputPath, &kept, nullptr, faces.empty() ? nullptr : &faces,
                         uvMapping.empty() ? nullptr : &uvMapping, storedTextureName(inputPath, textureName), nullptr,
                         nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    } else {
        LOG(ERROR) << "Inconsistent data. Input mesh: " << inputPath << " has " << vertices.size()
                   << " vertices. Template has " << templateVerticesCount << " vertices";
        copyUnchanged(inputPath, outputPath);
    }
}

void compressBlendshapesFolder(const std::vector<size_t>& keptIndices, const size_t& templateVerticesCount,
                               const std::vector<std::vector<size_t>>& faces, const std::string& inputFolder,
                               const std::string& outputFolder) {
    // Also holds when recursing, since sub-folder names come from listing inputFolder itself.
    CHECK(doesDirectoryExist(inputFolder));
    std::vector<std::string> files;
    listFilesInDirectory(inputFolder, files);
    // A folder without files creates no output folder; its sub-folders are still visited below.
    if (!files.empty()) {
        if (!doesDirectoryExist(outputFolder)) makeDirectoryWithParents(outputFolder);
        CHECK(doesDirectoryExist(outputFolder));
        // One buffer of templateVerticesCount * 12 bytes serves every binary file of this folder;
        // a file is read into it only when its size matches exactly.
        std::vector<char> buffer(templateVerticesCount * bytesPerVertex, 0);
        for (const std::string& name : files) {
            const std::string inputPath = pathJoin(inputFolder, name);
            const std::string outputPath = pathJoin(outputFolder, name);
            bool consistent = false;
            // PLY blendshapes are loaded as meshes and judged by vertex count; the level faces are
            // written with them, but no UVs or texture.
            if (endsWith(name, ".ply")) {
                std::vector<cv::Point3f> vertices;
                tesmo::loadModel(inputPath, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (vertices.size() == templateVerticesCount) {
                    const std::vector<cv::Point3f> kept = gather(vertices, keptIndices);
                    tesmo::saveModel(outputPath, &kept, nullptr, faces.empty() ? nullptr : &faces, nullptr, "",
                                     nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
                    consistent = true;
                }
            } else {
                std::ifstream in(inputPath, std::ios::binary);
                const std::streamoff size = filesize(inputPath.c_str());
                // Example: 5000 template vertices need a file of exactly 60000 bytes; a negative
                // size, any other size or an unopened stream leaves the file marked inconsistent.
                if (size >= 0 && static_cast<size_t>(size) == buffer.size() && in.is_open()) {
                    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    // Once the size has matched, a short read is a failed check naming the file
                    // rather than a copy.
                    CHECK(in.gcount() == static_cast<std::streamsize>(buffer.size())) << "cannot read " << inputPath;
                    std::string kept;
                    kept.reserve(keptIndices.size() * bytesPerVertex);
                    // Each kept index appends its 12-byte triple, so the output holds
                    // keptIndices.size() * 12 bytes in kept order.
                    for (size_t k : keptIndices) {
                        CHECK_LT(k, templateVerticesCount);
                        kept.append(buffer.data() + k * bytesPerVertex, bytesPerVertex);
                    }
                    writeFileAtomically(outputPath, kept);
                    consistent = true;
                }
            }
            // Any mismatch, whether a PLY vertex count or a binary file size, is logged and the
            // file copied, so the output folder mirrors the input folder.
            if (!consistent) {
                LOG(ERROR) << "Inconsistent data: " << inputPath;
                copyUnchanged(inputPath, outputPath);
            }
        }
    }
    // Sub-folders are handled depth first after this folder's files, building the same tree under
    // outputFolder.
    std::vector<std::string> folders;
    listFoldersInDirectory(inputFolder, folders);
    for (const std::string& folder : folders) {
        compressBlendshapesFolder(keptIndices, templateVerticesCount, faces, pathJoin(inputFolder, folder),
                                  pathJoin(outputFolder, folder));
    }
}

void compressSkeleton(std::string inputPath, std::string outputPath, int templateVerticesCount,
                      std::vector<size_t>& keptIndices) {
    std::vector<cv::Point3f> joints;
    std::vector<std::vector<size_t>> edges;
    std::vector<cv::Vec4f> verticesBonesWeights;
    std::vector<cv::Vec4i> verticesBonesIndices;
    loadSkeletonData(inputPath, joints, edges, verticesBonesWeights, verticesBonesIndices);
    // Weights and bone indices are paired per vertex, so their counts must agree before either is
    // gathered.
    CHECK_EQ(verticesBonesWeights.size(), verticesBonesIndices.size());
    // Joints and edges do not depend on vertices and are written unchanged; only the per-vertex
    // skinning data is cut.
    if (verticesBonesWeights.size() == static_cast<size_t>(templateVerticesCount)) {
        std::vector<cv::Vec4f> weights(keptIndices.size());
        std::vector<cv::Vec4i> indices(keptIndices.size());
        // Both arrays are gathered with the same index, so each kept vertex keeps its weight and
        // bone index pairs together.
        for (size_t j = 0; j < keptIndices.size(); ++j) {
            CHECK_LT(keptIndices[j], verticesBonesWeights.size());
            weights[j] = verticesBonesWeights[keptIndices[j]];
            indices[j] = verticesBonesIndices[keptIndices[j]];
        }
        saveSkeletonData(outputPath, joints, edges, weights, indices);
    } else {
        LOG(ERROR) << "Inconsistent data. Input skeleton: " << inputPath << " has " << verticesBonesWeights.size()
                   << " vertices. Template has " << templateVerticesCount << " vertices";
        copyUnchanged(inputPath, outputPath);
    }
}

}  // namespace vantor

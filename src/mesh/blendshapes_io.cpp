/*
 * Reads and writes blendshapes as raw float32 offset files and applies them to a mesh's vertices.
 * The savers turn each in-memory form into one BlendshapeSet and write each entry atomically, with
 * offsets below a length threshold zeroed. The loaders check each file's byte size against the
 * expected vertex or value count and read the bytes straight into point or matrix storage; any
 * mismatch fails a check. The moveMeshVertices and applyBlendshapes overloads build parallel lists
 * of offsets and weights, and all of them end in the in-place overload, which checks every list
 * against the mesh's vertex count before adding.
 */
#include "mesh/blendshapes_io.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "core/check.h"
#include "mesh/mesh.h"
#include "utils/file_system.h"
#include "utils/output_file.h"

namespace {

// Three floats, the same size as a cv::Point3f, so the bytes of a file map directly onto points.
const size_t kBytesPerVertex = 3 * sizeof(float);

}  // namespace

void saveBinBlendshapes(const std::string& folder, const BlendshapeSet& offsets, float threshold) {
    if (offsets.empty()) {
        LOG(WARNING) << "Tried save empty blendshapes set!";
        return;
    }
    const std::string& outputBlendshapesDirPath = folder;
    if (!doesDirectoryExist(outputBlendshapesDirPath)) {
        makeDirectoryWithParents(outputBlendshapesDirPath);
        // Checking again after creation stops the call here if the directory could not be made,
        // before any file is tried.
        CHECK(doesDirectoryExist(outputBlendshapesDirPath)) << outputBlendshapesDirPath;
    }
    std::string firstFailure;
    // One buffer serves every entry; clear keeps its capacity.
    std::vector<float> buffer;
    for (const auto& entry : offsets) {
        const std::string path = pathJoin(outputBlendshapesDirPath, entry.first + ".bin");
        buffer.clear();
        buffer.reserve(entry.second.size() * 3);
        for (const cv::Point3f& d : entry.second) {
            const double length = std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y +
                                             static_cast<double>(d.z) * d.z);
            // note: a NaN length fails this test too and is written as zeros.
            const bool keep = length >= static_cast<double>(threshold);
            // Example: with threshold 1e-4, the offset (5e-5, 5e-5, 0) has a length of about
            // 7.1e-5, so three zeros are written. The vertex still takes its 12 bytes, which keeps
            // the file size tied to the vertex count.
            buffer.push_back(keep ? d.x : 0.0f);
            buffer.push_back(keep ? d.y : 0.0f);
            buffer.push_back(keep ? d.z : 0.0f);
        }
        // The other blendshapes are still written; the failure (already logged with its
        // cause) ends the set below.
        try {
            writeFileAtomically(path, buffer.data(), buffer.size() * sizeof(float));
        } catch (const vantor::Failure&) {
            // Only the first failing path is kept, for the final message.
            if (firstFailure.empty()) firstFailure = path;
        }
    }
    CHECK(firstFailure.empty()) << "blendshape file not written: " << firstFailure;
}

void saveBinBlendshapes(const std::string& folder, const BlendshapeGroups& sets) {
    // Every set in a group gets this fixed threshold; the group form has no threshold parameter.
    for (const auto& set : sets) saveBinBlendshapes(pathJoin(folder, set.first), set.second, 1e-4f);
}

void saveBinBlendshapes(const std::string& folder, const std::vector<std::string>& names,
                        const std::vector<std::vector<cv::Point3f>>& offsets, float threshold) {
    if (names.empty()) {
        LOG(WARNING) << "Tried save empty blendshapes set!";
        return;
    }
    const std::vector<std::vector<cv::Point3f>>& targetVertices = offsets;
    const std::vector<std::string>& blendshapesNames = names;
    CHECK_EQ(targetVertices.size(), blendshapesNames.size());
    BlendshapeSet set;
    // Going through a map writes the files in sorted name order.
    for (size_t i = 0; i < names.size(); ++i) set[names[i]] = offsets[i];
    saveBinBlendshapes(folder, set, threshold);
}

void savePLYBlendshapes(const vantor::Mesh& mesh, const std::vector<std::string>& names,
                        const std::vector<std::vector<cv::Point3f>>& offsets, const std::string& folder) {
    if (names.empty()) {
        LOG(WARNING) << "Tried save empty blendshapes set!";
        return;
    }
    const std::vector<std::string>& blendshapesNames = names;
    const std::vector<std::vector<cv::Point3f>>& deltaVertices = offsets;
    CHECK_EQ(blendshapesNames.size(), deltaVertices.size());
    // Every list is checked against the vertex count before the folder is created or any file is
    // written.
    for (size_t b = 0; b < deltaVertices.size(); ++b)
        CHECK_EQ(deltaVertices[b].size(), mesh.vertices.size()) << "blendshape " << names[b];
    const std::string& outputDirPath = folder;
    if (!doesDirectoryExist(outputDirPath)) {
        makeDirectoryWithParents(outputDirPath);
        CHECK(doesDirectoryExist(outputDirPath)) << outputDirPath;
    }
    // One scratch mesh keeps the shared faces; only its vertices are rewritten for each
    // blendshape, so each PLY shows the mesh deformed by that blendshape alone at weight 1.
    vantor::Mesh shape("");
    shape.faces = mesh.faces;
    shape.vertices.resize(mesh.vertices.size());
    for (size_t b = 0; b < names.size(); ++b) {
        for (size_t i = 0; i < mesh.vertices.size(); ++i) shape.vertices[i] = mesh.vertices[i] + offsets[b][i];
        shape.write(pathJoin(folder, names[b] + ".ply"));
    }
}

bool loadBinBlendshapes(const std::string& folder, const size_t& vertexCount, const std::vector<std::string>& names,
                        std::vector<std::vector<cv::Point3f>>& offsets) {
    const std::string& inputBlendshapesDirPath = folder;
    CHECK(doesDirectoryExist(inputBlendshapesDirPath));
    // Bounds vertexCount so that vertexCount * 12 cannot overflow streamoff in the next line.
    CHECK_LE(vertexCount, static_cast<size_t>(std::numeric_limits<std::streamoff>::max()) / kBytesPerVertex);
    const std::streamoff expectedFileSize = static_cast<std::streamoff>(vertexCount * kBytesPerVertex);
    // Every file is checked against its size before anything is allocated for it.
    offsets.assign(names.size(), std::vector<cv::Point3f>());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = pathJoin(folder, names[i] + ".bin");
        // The size must match exactly, so a file made for a mesh with another vertex count fails
        // here rather than being read in part.
        CHECK_EQ(filesize(path.c_str()), expectedFileSize) << path;
        std::ifstream os(path, std::ios::binary);
        CHECK(os.is_open()) << path;
        // The vector is sized first so that read can fill the points' floats in place.
        offsets[i].assign(vertexCount, cv::Point3f(0.0f, 0.0f, 0.0f));
        os.read(reinterpret_cast<char*>(offsets[i].data()), expectedFileSize);
        // The size check does not rule out a short read, so the count of bytes actually read is
        // checked as well.
        CHECK(os.gcount() == expectedFileSize) << "short read: " << path;
    }
    return true;
}

bool loadBinBlendshapes(const std::string& folder, const size_t& valueCount, const std::vector<std::string>& names,
                        cv::Mat& values) {
    const std::string& inputBlendshapesDirPath = folder;
    CHECK(doesDirectoryExist(inputBlendshapesDirPath));
    // cv::Mat takes int dimensions, so both counts must fit in an int.
    CHECK_LE(valueCount, static_cast<size_t>(std::numeric_limits<int>::max()));
    CHECK_LE(names.size(), static_cast<size_t>(std::numeric_limits<int>::max()));
    const std::streamoff rowBytes = static_cast<std::streamoff>(valueCount * sizeof(float));
    for (const std::string& name : names) {
        const std::string path = pathJoin(folder, name + ".bin");
        // All sizes are checked before the matrix is allocated. From a larger file only the first
        // valueCount floats are read.
        CHECK_GE(static_cast<std::streamoff>(filesize(path.c_str())), rowBytes) << path;
    }
    // create keeps the existing buffer when the size and type already match.
    values.create(static_cast<int>(names.size()), static_cast<int>(valueCount), CV_32FC1);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = pathJoin(folder, names[i] + ".bin");
        std::ifstream os(path, std::ios::binary);
        CHECK(os.is_open()) << path;
        // Each row is read through its own row pointer, so the spacing between rows does not
        // matter.
        os.read(reinterpret_cast<char*>(values.ptr<float>(static_cast<int>(i))), rowBytes);
        CHECK(os.gcount() == rowBytes) << "short read: " << path;
    }
    return true;
}

void loadBin2BlendshapesInFolder(const std::string& folder, const size_t& vertexCount, std::vector<std::string>& names,
                                 std::vector<std::vector<cv::Point3f>>& offsets) {
    // A missing folder quietly adds nothing, which also ends the recursion.
    if (!doesDirectoryExist(folder)) return;
    std::vector<std::string> files;
    listFilesInDirectory(folder, files);
    if (!files.empty()) {
        std::vector<std::string> fileNames;
        // Names are given without extension because loadBinBlendshapes appends ".bin" itself.
        for (const std::string& file : files) fileNames.push_back(getFilenameWithoutExtension(file));
        std::vector<std::vector<cv::Point3f>> folderOffsets;
        if (loadBinBlendshapes(folder, vertexCount, fileNames, folderOffsets)) {
            // Names and offsets are appended together, so they stay index-parallel across the
            // recursion.
            names.insert(names.end(), fileNames.begin(), fileNames.end());
            for (std::vector<cv::Point3f>& list : folderOffsets) offsets.push_back(std::move(list));
        } else {
            LOG(ERROR) << "Wrong path: " << folder;
        }
    }
    // Sub-folders come after this folder's own files, depth first.
    std::vector<std::string> subfolders;
    listFoldersInDirectory(folder, subfolders);
    for (const std::string& subfolder : subfolders)
        loadBin2BlendshapesInFolder(pathJoin(folder, subfolder), vertexCount, names, offsets);
}

// `coefficients` must hold at least offsets.size() values; only the lengths of the offset lists
// are checked here.
std::vector<cv::Point3f> moveMeshVertices(std::vector<cv::Point3f>& vertices,
                                          std::vector<std::vector<cv::Point3f>>& offsets, float* coefficients) {
    const size_t verticesCount = vertices.size();
    const std::vector<std::vector<cv::Point3f>>& deltaVertices = offsets;
    for (size_t blendshapeNum = 0; blendshapeNum < deltaVertices.size(); ++blendshapeNum)
        CHECK_EQ(deltaVertices[blendshapeNum].size(), verticesCount);
    std::vector<cv::Point3f> moved = vertices;
    for (size_t b = 0; b < offsets.size(); ++b) {
        // Example: vertex (0,0,0) with offsets (1,0,0) and (0,2,0) and weights 0.5 and 0.25
        // becomes (0.5, 0.5, 0).
        for (size_t v = 0; v < verticesCount; ++v) moved[v] += coefficients[b] * offsets[b][v];
    }
    return moved;
}

void moveMeshVertices(vantor::Mesh& mesh, std::vector<std::vector<cv::Point3f>>& offsets,
                      std::vector<float>& coefficients) {
    const std::vector<std::vector<cv::Point3f>>& deltaVertices = offsets;
    const std::vector<float>& coeffs = coefficients;
    CHECK_EQ(deltaVertices.size(), coeffs.size());
    const size_t verticesCount = mesh.vertices.size();
    // Every length is checked before the first vertex moves.
    for (size_t blendshapeNum = 0; blendshapeNum < deltaVertices.size(); ++blendshapeNum)
        CHECK_EQ(deltaVertices[blendshapeNum].size(), verticesCount);
    for (size_t b = 0; b < offsets.size(); ++b) {
        for (size_t v = 0; v < verticesCount; ++v) mesh.vertices[v] += coefficients[b] * offsets[b][v];
    }
}

void moveMeshVertices(vantor::Mesh& mesh, const std::string& folder, std::vector<float> coefficients,
                      std::vector<std::string> names) {
    // note: the offsets are read for the mesh's vertex list as it is; removing
    // unreferenced vertices first would make every offset list the wrong length.
    std::vector<std::vector<cv::Point3f>> offsets;
    // The expected file size comes from the current vertex count, 12 bytes per vertex.
    const bool binLoadedSuccesfully = loadBinBlendshapes(folder, mesh.vertices.size(), names, offsets);
    CHECK(binLoadedSuccesfully);
    moveMeshVertices(mesh, offsets, coefficients);
}

void applyBlendshapes(vantor::Mesh& mesh, const BlendshapeGroups& sets, const std::map<std::string, float>& weights) {
    std::vector<std::vector<cv::Point3f>> offsets;
    std::vector<float> coefficients;
    // Sets are visited in name order. A blendshape name found in several sets is added once for
    // each set, with the same weight. Weights that match no blendshape are ignored.
    for (const auto& set : sets) {
        for (const auto& blendshape : set.second) {
            auto weight = weights.find(blendshape.first);
            if (weight == weights.end()) continue;
            offsets.push_back(blendshape.second);
            coefficients.push_back(weight->second);
        }
    }
    moveMeshVertices(mesh, offsets, coefficients);
}

void applyBlendshapes(vantor::Mesh& mesh, const std::string& folder, const std::map<std::string, float>& weights) {
    // Every name in `weights` must have a file of the mesh's size in `folder`; otherwise a check
    // fails while loading.
    std::vector<float> coefficients;
    std::vector<std::string> names;
    for (const auto& entry : weights) {
        names.push_back(entry.first);
        coefficients.push_back(entry.second);
    }
    moveMeshVertices(mesh, folder, coefficients, names);
}

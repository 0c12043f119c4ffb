/*
 * Fills the per-frame blendshape coefficient rows of a MeshAnimation from either an OpenCV YAML
 * matrix or a comma-separated text file, chosen by the ending of the path. Every load starts by
 * emptying the rows. The YAML path then passes its matrix to setBlendshapesWeights, which empties
 * the rows again and copies the matrix row by row. The text path appends one parsed row per line.
 */
#include "mesh/mesh_animation.h"

#include <cstdlib>

#include "core/check.h"
#include "io/text_files.h"
#include "utils/string_utils.h"

namespace vantor {

void MeshAnimation::readAnimation(std::string animationPath, std::string blendshapesListPath) {
    clearBlendshapesWeights();
    if (!blendshapesListPath.empty()) {
        std::vector<std::string> names;
        if (!loadLinesFromTextFile(blendshapesListPath, names))
            LOG(ERROR) << "Unable to read blendshapes list from file: " << blendshapesListPath;
    }
    if (vantor::endsWith(animationPath, ".yml")) {
        cv::Mat mat;
        {
            // Scoping the storage closes the file before the matrix is handed on.
            cv::FileStorage storage(animationPath, cv::FileStorage::READ);
            if (storage.isOpened()) cv::read(storage["Animation"], mat);
            storage.release();
        }
        setBlendshapesWeights(mat);
        return;
    }
    if (vantor::endsWith(animationPath, ".txt")) {
        std::vector<std::string> frames;
        loadLinesFromTextFile(animationPath, frames);
        // Rows are not checked against each other, so frames may hold different numbers of
        // coefficients.
        for (const std::string& frame : frames) {
            std::vector<float> row;
            for (const std::string& field : vantor::splitString(frame, ","))
                row.push_back(static_cast<float>(std::strtod(field.c_str(), nullptr)));
            blendshapesCoeffs.push_back(row);
        }
        return;
    }
    LOG(ERROR) << "Unsupported animation file: " << animationPath;
}

void MeshAnimation::setBlendshapesWeights(cv::Mat& mat) {
    clearBlendshapesWeights();
    CHECK_EQ(mat.type(), CV_32FC1);
    // note: a matrix read from a file is continuous; a sub-matrix view is read row by
    // row so that it works as well.
    for (int r = 0; r < mat.rows; ++r) {
        const float* row = mat.ptr<float>(r);
        blendshapesCoeffs.emplace_back(row, row + mat.cols);
    }
}

// Swapping with an empty temporary releases the row storage, which clear() alone would keep
// allocated.
void MeshAnimation::clearBlendshapesWeights() { std::vector<std::vector<float>>().swap(blendshapesCoeffs); }

}  // namespace vantor

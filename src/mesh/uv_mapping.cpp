// UVs derived from a patch-based texture atlas.
#include <cmath>
#include <limits>

#include "core/check.h"
#include "core/cv_assert.h"
#include "core/cv_parallel.h"
#include "mesh/mesh.h"

namespace {

// Marks a face that has no texture patch. The worker also writes it when a projected corner falls
// outside its patch.
const size_t kNoPatch = std::numeric_limits<size_t>::max();

// Per-face worker of Mesh::fillUvMapping. Each face writes only its own entries of
// `uvMapping` and `faceIndex2patchIndex`, both sized before the loop.
class FillUvMappingLoopBody : public cv::ParallelLoopBody {
public:
    FillUvMappingLoopBody(const std::vector<cv::Point3f>* vertices, const std::vector<std::vector<size_t>>* faces,
                          PatchBasedParametrization* parametrization)
        : vertices_(vertices), faces_(faces), parametrization_(parametrization) {}

    void operator()(const cv::Range& range) const override {
        PatchBasedParametrization& param = *parametrization_;
        // The fallback UV is column 0 of the texture's last row.
        const cv::Point2d fallback(0.0, param.texture.rows - 1);
        // These scratch vectors are reused across every face of the range, so they are cleared
        // before each use.
        std::vector<cv::Point3f> corners;
        std::vector<cv::Point2f> projected;
        for (int i = range.start; i < range.end; ++i) {
            const std::vector<size_t>& face = (*faces_)[i];
            std::vector<cv::Point2d>& uvs = param.uvMapping[i];
            const size_t patchIndex = param.faceIndex2patchIndex[i];
            if (patchIndex == kNoPatch) {
                uvs.resize(face.size(), fallback);
                continue;
            }
            const Patch& patch = param.patches[patchIndex];
            corners.clear();
            for (size_t v : face) corners.push_back((*vertices_)[v]);
            projected.clear();
            patch.pose.projectPointsFromGlobalCoordinateSystemToLocalCamera(corners, param.camera, projected, nullptr);
            // The accepted range is inclusive in patch-image pixels: a 64-column patch accepts dx
            // from 0.0 to 63.0 after `imageOffset` is removed.
            const float maxX = static_cast<float>(patch.image.cols) - 1.0f;
            const float maxY = static_cast<float>(patch.image.rows) - 1.0f;
            for (const cv::Point2f& q : projected) {
                const float dx = q.x - patch.imageOffset.x;
                const float dy = q.y - patch.imageOffset.y;
                // note: written so that NaN counts as outside.
                if (dx >= 0.0f && dx <= maxX && dy >= 0.0f && dy <= maxY) {
                    // Adding `textureOffset` moves the patch-local position to its place in the
                    // atlas texture.
                    uvs.emplace_back(static_cast<double>(patch.textureOffset.x + dx),
                                     static_cast<double>(patch.textureOffset.y + dy));
                    continue;
                }
                LOG(WARNING) << "projected vertex is outside of its texture patch: " << "[" << static_cast<double>(dx)
                             << ", " << static_cast<double>(dy) << "]" << " " << "[" << patch.image.cols << " x "
                             << patch.image.rows << "]";
                // `assign` discards the corners already written, so the face ends with one
                // fallback per corner. Clearing its patch index makes later readers treat it like
                // a face that never had a patch.
                uvs.assign(face.size(), fallback);
                param.faceIndex2patchIndex[i] = kNoPatch;
                break;
            }
        }
    }

private:
    const std::vector<cv::Point3f>* vertices_;
    const std::vector<std::vector<size_t>>* faces_;
    PatchBasedParametrization* parametrization_;
};

}  // namespace

// Entries are appended without clearing, so each image lists its patch indices in ascending order
// after any entries from earlier calls. The list grows to fit the largest image index seen.
void PatchBasedParametrization::fillImageIndex2patchesIndices() {
    for (size_t i = 0; i < patches.size(); ++i) {
        const size_t b = patches[i].imageIndex;
        if (b >= imageIndex2patchesIndices.size()) {
            LOG(WARNING) << "Resized imageIndex2patchesIndices!";
            imageIndex2patchesIndices.resize(b + 1);
        }
        imageIndex2patchesIndices[b].push_back(i);
    }
}

void PatchBasedParametrization::computePatchesMasks() { CHECK(false); }

namespace vantor {

void Mesh::fillUvMapping() {
    // Every face needs a patch index, which is read per face by the worker.
    VANTOR_ASSERT(parametrization.faceIndex2patchIndex.size() == faces.size());
    // Sizing the list before the parallel loop lets each face write only its own slot without
    // reallocating.
    parametrization.uvMapping.resize(faces.size());
    FillUvMappingLoopBody body(&vertices, &faces, &parametrization);
    cvParallelFor(cv::Range(0, static_cast<int>(faces.size())), body, -1);
}

}  // namespace vantor

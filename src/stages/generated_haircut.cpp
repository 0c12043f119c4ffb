/*
 * Builds the hair-only mesh. The soft hair mask, resized to the geometry images, drives
 * fixGeometryMap on the full geometry and also becomes the alpha of a BGRA copy of the hair
 * texture. That image and the geometry then go through reconstruction, transparent-face removal,
 * border refinement, simplification and an optional texture resize. GeneratedHaircutThread runs
 * the same call on a worker thread and hands any exception back through wait().
 */
#include "stages/generated_haircut.h"

#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "mesh/mesh.h"
#include "meshtools/border_refinement.h"
#include "pipeline/head_pipeline_parameters.h"
#include "stages/cylindrical_uv_mapping.h"
#include "stages/head_reconstruction.h"
#include "stages/texture_filling.h"
#include "stages/textured_simplification.h"
#include "texture/smooth_map_solves.h"

namespace vantor {

void generateHaircut(const cv::Mat& hairTexture, const cv::Mat& haircutHairMask, cv::Mat& fullGeometry,
                     const cv::Mat& baldGeometry, const HeadPipelineParameters& parameters, Mesh& haircut) {
    CHECK_EQ(hairTexture.type(), CV_8UC3);
    CHECK_EQ(haircutHairMask.type(), CV_32FC1);
    CHECK(haircutHairMask.size() == hairTexture.size());
    const CylinderPipelineParameters& cylinder = parameters.cylinderPipelineParameters;

    cv::Mat geometryMask;
    // A linear resize to the geometry image size makes the mask line up texel for texel with the
    // geometry images that fixGeometryMap edits.
    cv::resize(haircutHairMask, geometryMask, cylinder.cylinderWithHatGeometryImageSize, 0, 0, cv::INTER_LINEAR);
    fixGeometryMap(baldGeometry, fullGeometry, geometryMask);
    fixGeometryMap(baldGeometry, fullGeometry, geometryMask);

    cv::Mat texture;
    cv::cvtColor(hairTexture, texture, cv::COLOR_BGR2BGRA);
    for (int r = 0; r < texture.rows; ++r) {
        const float* mask = haircutHairMask.ptr<float>(r);
        cv::Vec4b* pixels = texture.ptr<cv::Vec4b>(r);
        // Example: a mask value of 0.5 gives 127.5, which rounds to 128; values below 0 or above 1
        // saturate to 0 or 255.
        for (int c = 0; c < texture.cols; ++c) pixels[c][3] = cv::saturate_cast<uchar>(mask[c] * 255.0f);
    }

    const cv::Size textureSize = parameters.generatedHaircutTextureSize;
    // The product is taken in 64 bits so large sizes cannot overflow int; a zero width or height
    // means no texture resize at the end.
    const bool textureSizeSet = static_cast<long long>(textureSize.width) * textureSize.height > 0;
    cv::Point3f unusedCenter;
    reconstructMesh(texture, fullGeometry, haircut, nullptr, nullptr, cylinder, false, !textureSizeSet,
                    parameters.cutAndCapBottom, 0, false, unusedCenter);
    // Cutting the transparent faces before refinement and simplification limits those steps to the
    // surface that is kept.
    removeTransparentFaces(haircut);
    refineBorders(haircut.vertices, haircut.faces, &haircut.parametrization.uvMapping, 0.005f);
    simplifyMesh(haircut, parameters.generatedHaircutFacesCount);
    if (textureSizeSet) resizeMeshTexture(haircut, textureSize);
}

GeneratedHaircutThread::GeneratedHaircutThread(const cv::Mat& hairTexture, const cv::Mat& haircutHairMask,
                                               cv::Mat& fullGeometry, const cv::Mat& baldGeometry,
                                               const HeadPipelineParameters& parameters, Mesh& haircut) {
    // The Mat headers are copied (the pixels are shared), so the thread does not
    // depend on the caller's header objects.
    thread_ = std::thread([this, hairTexture, haircutHairMask, &fullGeometry, baldGeometry, &parameters, &haircut] {
        // failure_ is written only on the worker thread and read in wait() only after join, which
        // orders the two accesses.
        try {
            generateHaircut(hairTexture, haircutHairMask, fullGeometry, baldGeometry, parameters, haircut);
        } catch (...) {
            failure_ = std::current_exception();
        }
    });
}

GeneratedHaircutThread::~GeneratedHaircutThread() {
    // The destructor joins without rethrowing, so an exception not collected by wait() is dropped
    // here.
    if (thread_.joinable()) thread_.join();
}

void GeneratedHaircutThread::wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) {
        // failure_ is cleared before the rethrow, so a second wait() returns normally.
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

}  // namespace vantor

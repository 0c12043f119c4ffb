// The head surface's finishing touches: how the reconstruction is asked for, the
// template material maps, the flat, optionally curved, bottom of the reconstructed bust
// and when the eye colours are measured.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "core/pipeline_config.h"

class HeadPipelineParameters;
class HeadPipelineInternalParameters;

namespace vantor {

class Mesh;

// The switches given to the head reconstruction. Subtypes that fit a template keep
// every face and neither pad, cut nor cap: the fitted template replaces the surface.
struct ReconstructionOptions {
    bool fillWithMedian = false;
    bool padTo1024 = false;
    bool capAndReconstruct = false;
    size_t facesCount = 0;
};

ReconstructionOptions reconstructionOptions(const HeadPipelineParameters& params,
                                            const HeadPipelineInternalParameters& internal);

// Adds the requested material maps ("metallic_map.jpg", then "roughness_map.jpg") of
// the shared template folder to the mesh's additional textures, each cropped to the
// size of the mesh's texture.
void attachMaterialMaps(Mesh& mesh, const HeadPipelineParameters& params);

// Whether the eye colours of the photo are measured: on the subtypes with their own
// eyes ("uma2" requested, "tindra" resolved), when the eyes are recoloured, or when
// "model.json" asks for them.
bool eyeColorsNeeded(const HeadPipelineParameters& params, HeadPipelineSubtype resolvedSubtype,
                     const HeadPipelineInternalParameters& internal);

// Attempts of the bust cut before it gives up. Each retry searches 0.5 mm further up,
// so this bounds the search to 5 cm above the first plane.
constexpr int kBustCutMaxAttempts = 100;

// Cuts the head mesh (head frame: y grows towards the neck) by the horizontal plane
// y = t near `cylinderTopY`, drops what lies beyond it and caps the hole with faces
// whose UV is `capUv`. The plane is
// placed in the widest vertex-free gap of a 0.2 mm window; when the cap fails the
// window moves 0.5 mm up and the cut is tried again, at most `maxAttempts` times, after
// which a std::runtime_error says so and the mesh is as it was before the call (up to the rounding of the two turns).
// Returns the cut's height t (the plane lies at y = t), which curveBustBottom takes.
float cutBustBottom(Mesh& mesh, float cylinderTopY, const cv::Point2d& capUv,
                    int maxAttempts = kBustCutMaxAttempts);

// Bends the bottom of a cut bust: every vertex with a = (y - 0.15) / (cutY - 0.15)
// above 0 moves towards the neck's end by 0.05 * min(a, 1)^2 * w, where w falls from 1 on the neck's
// centre line (x = 0) to 0.5 at |x| = 0.09 and towards 0 beyond. Other vertices stay.
void curveBustBottom(std::vector<cv::Point3f>& vertices, float cutY);

}  // namespace vantor

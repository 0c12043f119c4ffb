// The template stage's own decisions, between the stage functions it calls: the camera
// that looks at the reconstructed head, the coincident-vertex table, the rebuild of the
// template's skin colour, the choice of the merged part and the repacked layout.
// Internal to the driver.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"

namespace vantor {

class FaceLandmarkDetector;
class Mesh;
struct HeadPipelineRun;
struct RecoloredMap;
struct TextureRepacker;

// The template stage with the detectors that find the face on the head's rendering
// (the run's own detectors in runTemplateStage). Does nothing unless run.templateStage.
void runTemplateStage(HeadPipelineRun& run, FaceLandmarkDetector& renderingDetector);

// The view of the reconstructed head in which its landmarks are found: the head at
// (0, 0, 0.4) without rotation, seen by a 300 x 400 (width x height) camera with the
// focal length fov2focal(45, 400) on both axes and the principal point (150, 200).
PoseRT templateRenderPose();
PinholeCamera templateRenderCamera();

// Per vertex, the first vertex with exactly the same coordinates (itself when none
// comes before it); a vertex with a NaN coordinate matches nothing.
std::vector<size_t> coincidentVertexTable(const std::vector<cv::Point3f>& vertices);

// Share t of the second template texture for `skin`: the projection of skin - first
// onto second - first over the four components, relative to |second - first|^2,
// clamped to [0, 1].
double secondTextureShare(const cv::Scalar& skin, const cv::Scalar& first, const cv::Scalar& second);

// `texture` becomes cv::blendLinear(texture, second, W1, W2) with W1 and W2 the
// CV_32FC1 images of the weights 1 - t and t everywhere, byte for byte the same; for
// two 8-bit images of one size and type it is done in place, with no float images.
void blendLinearUniform(cv::Mat& texture, const cv::Mat& second, double t);

// Shifts an 8-bit HSV image (OpenCV's hue range 0..179): hue + dh rounded and wrapped
// by 180 once (a hue still outside 0..179 fails "hue >= 0" or "hue < 180"), saturation
// times `saturationRatio`, value + max(0, 1 - |v - referenceValue| / 200) * dv, both
// rounded and saturated.
void shiftSkinHsv(cv::Mat& hsv, float dh, float saturationRatio, float dv, float referenceValue);

// Hue variant of the skin rebuild: `texture` (CV_8UC3 BGR, changed in place) moves
// from the reference colour to the skin colour in HSV; texels where `templateMask`
// (CV_8UC1) is not 255 keep their colour.
void recolorSkinByHue(cv::Mat& texture, const cv::Mat& templateMask, const cv::Scalar& skin,
                      const cv::Scalar& reference);

// Distance variant's weights (CV_8UC1 of the texture's size): 0 where `templateMask`
// is 85; elsewhere (max(0, cos) + 1) * 255 * (1 - dist / 200), rounded and saturated,
// where diff = reference - texel (the texel's fourth component taken as 0), dist = |diff|
// and cos the cosine between diff and skin - reference.
cv::Mat skinDistanceWeights(const cv::Mat& texture, const cv::Mat& templateMask, const cv::Scalar& skin,
                            const cv::Scalar& reference);

// Distance variant of the skin rebuild: `texture` (CV_8UC3, changed in place) gets the
// shift skin - reference times skinDistanceWeights / 255, so a texel of the reference
// colour becomes the skin colour.
void recolorSkinByDistance(cv::Mat& texture, const cv::Mat& templateMask, const cv::Scalar& skin,
                           const cv::Scalar& reference);

// Factor of the u coordinates when a template texture `width` pixels wide is cropped to
// its first 2048 columns: 2048 / width in integers, and 1 for textures wider than 2048
// (their UVs, in pixels, already address the crop).
float croppedTextureUvFactor(int width);

// The template the fitted head is regularised towards: `templateVertices` moved by the
// weight of the first "shape_modifications" key (in key order) that ends in
// "female_neck" towards that modification's "mesh.ply" (below "shape_modifications").
// The first such key ends the search, so a weight of 0 there means no styling. The
// styling is an optional item: a key that would leave the folder, a weight that is not
// finite, a missing or damaged mesh, a mesh of another vertex count (a failed check,
// "styledTemplateVertices.size() == usedTemplateVertices.size()") or a result that
// checkShapeModificationResult refuses (not finite, or a vertex moved farther than the
// template's size) leave `templateVertices` unstyled, with the ERROR line "Shape modification
// <key> skipped: <cause>" ("resource '<name>' is missing" for a missing mesh).
std::vector<cv::Point3f> styledNeckTemplate(const std::vector<cv::Point3f>& templateVertices,
                                           const std::map<std::string, float>& shapeModifications);

// Moves every texel of `texture` (CV_8UC3) towards `skin` by its share of `weights`
// (CV_32FC1 of the texture's size): the weight itself when `weightIsSkinShare`, else
// 1 - weight, clamped to [0, 1]; each channel c + (skin - c) * share rounded and
// saturated. Then paints the rectangle `fill` with the skin colour.
void fillSkin(cv::Mat& texture, const cv::Mat& weights, bool weightIsSkinShare, const cv::Scalar& skin,
              const cv::Rect& fill);

// The recoloured template texture of the skin rebuild, held as what it holds in `box`
// (`inside`, a copy) while the fitted template's texture holds the rest: the texture
// transfer changes the fitted texture only in the box of the template mask's codes other
// than 85, so outside it the two textures are one image.
struct RecoloredTemplate {
    cv::Size fullSize;  // the whole texture's
    cv::Rect box;
    cv::Mat inside;

    RecoloredTemplate() = default;
    // `texture` (the recoloured template, about to be transferred into) with the mask the
    // transfer will take.
    RecoloredTemplate(const cv::Mat& texture, const cv::Mat& templateMask);
    cv::Size size() const { return fullSize; }
    // The recoloured template and `texture` (of fullSize) exchange places: their boxes
    // trade contents.
    void exchangeWith(cv::Mat& texture);
    // Keeps the part inside `rect` (texture pixels), as cropping the whole texture would.
    void crop(const cv::Rect& rect);
};

// uma2 templates keep the head in the first 2048 x 1024 pixels of their texture and the
// two eyes in 512 x 512 squares at (2048, 0) and (2048, 512). The fitted template's
// texture and `recoloredTemplateTexture` (when not null) are cropped to the head part,
// the u of every UV with both coordinates non-negative is multiplied by
// croppedTextureUvFactor, and the eye squares go side by side into a map
// "eyes_texture.jpg" added to `maps` unless the parametric eyes texture is asked for,
// which instead adds "eyes_texture" to `extraTextureNames`. A null `maps` (a run that
// writes no files) makes no eyes map.
void cropUmaTemplateTexture(Mesh& fittedTemplate, RecoloredTemplate* recoloredTemplateTexture,
                            bool parametricEyesTexture, std::vector<RecoloredMap>* maps,
                            std::vector<std::string>& extraTextureNames);

// Merge path: per distinct template weight ("level"), the sum of the distances of its
// vertices to the head (each at most 0.01, a vertex without a closest point counting
// 0.01) and their count. Vertices with a negative or NaN weight take no part.
using MergeLevelScores = std::map<float, std::pair<double, size_t>>;
MergeLevelScores scoreMergeLevels(const Mesh& fittedTemplate, const Mesh& head);

// The level with the smallest mean distance; the smaller level on equal means.
// Fails "!indicesScores.empty()" without levels.
float bestMergeLevel(const MergeLevelScores& indicesScores);

// The faces of `fittedTemplate` none of whose vertices lies below `level`, with their
// UVs, go to `kept` (texture shared); `weights` becomes 1 per template vertex, NaN on
// every vertex of a dropped face.
void keepMergeLevel(const Mesh& fittedTemplate, float level, Mesh& kept, std::vector<float>& weights);

// The repacking of a merged 4096 x 2048 texture into 2048 x 2048: the template's square
// stays, the head's face patch goes to (1024, 0) and a 32 x 32 patch around `point`
// (the reconstruction's texture point, in the head's part of the atlas) to the corner.
TextureRepacker mergedTextureRepacker(const cv::Point2d& point);

// Repacks the mesh's texture, UVs and extra textures when the texture is 2048 rows by
// 4096 columns and returns true; otherwise logs ERROR "Unsuspected texture size!".
bool repackMergedTexture(Mesh& mesh, const TextureRepacker& repacker);

}  // namespace vantor

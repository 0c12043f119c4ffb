// Extra texture maps of a template (a body texture, an eye texture, ...), recoloured
// for the current avatar, to be written next to the model.
//
// Each map is the resource folder <templateFolder>/additional_textures/<name> holding
// "texture.jpg" (the map), and either "params.json" (an eye-type map: recoloured with
// the avatar's eye colours) or, for a skin-type map, "mask.png" (8-bit recolouring
// weights of the map's size) and optionally "edges.bin" with "regularization_map.png"
// (the matches and seams of a blend that makes the map continuous with the avatar
// texture where the two meet).
//
// "edges.bin" (little-endian, no header): int32 matchCount; matchCount times 8 float32
// (a.x a.y b.x b.y of a segment of the map, c.x c.y d.x d.y of its segment in the avatar
// texture); int32 seamListCount; per seam list int32 segmentCount and segmentCount times
// 4 float32 (a.x a.y b.x b.y in the map). Counts are checked against the bytes present:
// a negative count, a count larger than what remains, or bytes left over fail a check.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "core/pipeline_config.h"
#include "texture/texture_blending.h"

namespace vantor {

// A recoloured map and the name of its file in the output folder ("<name>.jpg").
struct RecoloredMap {
    std::string filename;
    cv::Mat image;
};

// Produces every requested map, in order, for the caller to write: all of them are made
// before any is written, so a map that cannot be made writes none. Each name must be a
// single plain component (no "/", "\", "..", not empty): otherwise a check fails before
// any map is read. A skin-type map gets the mask, strengthened where the pixel lies
// opposite the shift from `templateSkinColor`, times `skinColorShift` added
// (recolorTexture), and, with `avatarTexture` and both blend files present, is blended to
// match the avatar texture along the matched segments. An eye-type map is recoloured
// with recolorEyes (512 by 512 maps), or with recolorEyesTindra and the map's "mask.png"
// on TINDRA_MALE / TINDRA_FEMALE. `irisColor` and `scleraColor` must not be null when an
// eye-type map is requested (checked). Missing resources and bad maps fail checks.
std::vector<RecoloredMap> recolorAdditionalTextures(const std::vector<std::string>& names,
                                                    const std::string& templateFolder,
                                                    const cv::Scalar& templateSkinColor,
                                                    const cv::Scalar& skinColorShift, const cv::Scalar* irisColor,
                                                    const cv::Scalar* scleraColor, const cv::Mat* avatarTexture,
                                                    const HeadPipelineSubtype* subtype);

// Parses the content of an "edges.bin" resource (format above) into the matched
// segment pairs and the map's seam lists.
void parseAdditionalTextureEdges(const std::string& data, SegmentMatches& matches, EdgesUvLists& seamLists);

}  // namespace vantor

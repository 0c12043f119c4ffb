// Optional template-space resources of the full kit: the haircut library, blendshape
// sets, shape modifications, watermarks, extra texture maps and eye textures.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "head_mesh.h"
#include "kit_writer.h"

namespace kit {

// Haircuts "base/short_01", "female/bob", "female/long" and "male/crew": shells over the
// hair region of the base head, each "haircuts/<name>/mesh.ply" (UVs, "w" = 1) with a
// 512 x 512 "texture.png".
void writeHaircutLibrary(KitWriter& writer);

// Displacement (frame R) of the base head point `p` in the blendshape `name` of the
// "basic" set ("jawOpen", "mouthSmile_L", "mouthSmile_R", "browInnerUp", "cheekPuff",
// "eyeBlinkLeft", "eyeBlinkRight"); another name throws. Left and right are the
// subject's own, as animation tools name blendshapes: left is x > 0 (landmarks 42-47
// and 54, on the image's right).
cv::Point3d blendshapeDisplacement(const std::string& name, const cv::Point3d& p);

// "blendshapes/basic": the base head's vertices and seven displaced copies.
void writeBlendshapeSets(KitWriter& writer);

// Mesh-kind shape modifications of the full template: "corvale/corvale_body_00"
// (broader shoulders) and "demo/female_neck" (slimmer neck).
void writeShapeModifications(KitWriter& writer, const KitMesh& full);

// "watermarks/logo.png" and "watermarks/mask.png".
void writeWatermarks(KitWriter& writer);

// Flat metallic and roughness maps of `size` and a flat normal map, under `folder`.
void writeExtraMaps(KitWriter& writer, const std::string& folder, cv::Size size);

// A body texture of 2048 x 1024 (skin above, cloth below) and its skin mask, under
// `folder` ("texture.jpg", "mask.png").
void writeBodyTexture(KitWriter& writer, const std::string& folder, const cv::Vec3b& skin);

// A 512 x 512 eye with the iris centred and the default recolouring parameters, under
// `folder` ("texture.jpg", "params.json").
void writeEyeTexture(KitWriter& writer, const std::string& folder);

// The tindra eye map: two 512 x 512 eyes side by side, "mask.png" 170 on the irises, and
// the default recolouring parameters, under `folder`.
void writeEyePairTexture(KitWriter& writer, const std::string& folder);

// Eye recolouring data of a layout-A template folder: "template_eyes.png",
// "template_eyes_mask.png" and "parametric_eyes_texture_v2/{template_eyes_mask.png,
// template_full.jpg}". `texture` is the 2048 x 2048 block of the template texture that
// holds the eye discs (its top-left corner); `textureSize` the whole texture's size.
void writeEyeRecoloringData(KitWriter& writer, const std::string& folder, const cv::Mat& texture, cv::Size textureSize);

}  // namespace kit

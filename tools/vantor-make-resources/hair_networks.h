// The kit's two networks of the 256 x 256 hair architecture (44 layers): hair
// segmentation and portrait relighting.
//
// Hair segmentation multiplies a colour rule by a positional prior. The rule accepts
// pixels that are dark enough and warmer than grey (brown, black and red hair); the
// prior is the hair region of the canonical crop (around the skull, down the sides to
// ear level, never on the face or below the chin), held as a 32 x 32 table that the
// network builds from exact column and row ramps and interpolates bilinearly to 256.
// A pixel's mask byte is 255 * 1.3 * relu(rule + prior - 1), so confident hair pixels
// saturate at 255.
//
// Relighting is the identity: the relit copy equals its input within one byte, so the
// lighting delta is about zero and the photo is left as it is.
#pragma once

#include <string>

#include "kit_writer.h"

namespace kit {

struct KitContents;

// The hair segmentation network file.
std::string hairSegmentationNetwork();

// The relighting network file.
std::string relightingNetwork();

// The positional prior at pixel (x, y) of the 256 x 256 canonical crop, in [0, 1],
// and the colour rule of one pixel (bytes), in [0, 1] where it accepts and below 0
// where it rejects. The network computes rule * prior in the form given above.
float hairPrior(float x, float y);
float hairColourRule(int blue, int green, int red);

// Writes "hair_resources/hair_segmentation/network/model.bin" always (every bust
// subtype measures the hair colour) and "relighting/net_small_qntz.bin" with the full
// profile.
void writeHairNetworks(KitWriter& writer, const KitContents& contents);

}  // namespace kit

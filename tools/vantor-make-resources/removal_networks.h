// The face-editing removal networks of the full kit: smile removal
// ("deep_learning/smile_removal_net.bin", the head network's 59-layer schedule) and
// glasses and stubble removal ("deep_learning/glasses_removal_net.bin" and
// "deep_learning/beard_removal_net.bin", 60 layers).
//
// All three give back their input within one byte: the colours pass through centre
// taps (kept positive by a shift of 1), and the last layers apply the piecewise-linear
// inverse tanh that the runner's final tanh undoes. Removal is therefore a no-op, and
// the stage's blending leaves the face as it was.
#pragma once

#include <string>

#include "kit_writer.h"

namespace kit {

std::string smileRemovalNetwork();
// Glasses and stubble removal share the file.
std::string featureRemovalNetwork();

// Writes the three files.
void writeRemovalNetworks(KitWriter& writer);

}  // namespace kit

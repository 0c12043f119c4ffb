// What the reader asks of each layer record of a network file before any layer is
// created from it (net_reader.cpp): the layer types this program runs, and for each
// the parameters, weight blobs, inputs and outputs that its layer can take without
// dividing by zero, indexing past its weights or allocating without bound.
//
// Every refusal is a cv::Exception (cv::Error::StsParseError) whose message starts with
// "Network file: " and names the layer.
#pragma once

#include <map>
#include <string>

#include "dnn/net.h"

namespace vantor {
namespace dnn {

// Throws the refusal "Network file: <what>". Its what() is that message alone, without
// OpenCV's prefix (the build machine's source path and line).
[[noreturn]] void failNetworkFile(const std::string& what);

// Call inside a catch block: rethrows the exception being handled, a refusal of
// failNetworkFile naming the network `name` ("Network file <name>: ...") when it is
// not empty; anything else as it is.
[[noreturn]] void rethrowNamingNetwork(const std::string& name);

// The types a record other than the input layer's may have: those of the program's
// networks, "Convolution" and "InnerProduct" among them (they run on this module's own
// layers). Any other type is refused.
void checkLayerType(const LayerRecord& record);

// The dictionary, before the blobs are read: every size, count, axis and padding the
// record's type reads is an integer in its range, and a real given for one is a whole
// number within 64 bits.
void checkLayerParams(const LayerRecord& record);

// The blobs as the layer gets them (after the reader's conversions) and the number of
// inputs: the count, element type and sizes that the type's layer reads.
void checkLayerWeightsAndInputs(const LayerRecord& record);

// Every input of every layer takes an output its producer gives: one output per layer
// but for "Slice" (one per part; its number of parts is bounded by its points or, when
// only its consumers set it, by their number).
void checkLayerOutputs(const std::map<int, LayerRecord>& layers);

}  // namespace dnn
}  // namespace vantor

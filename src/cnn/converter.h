// The developer converter from per-layer training dumps to engine network files.
#pragma once

namespace vantor {

// Reads the layer dumps "<folder>/tmp/conv<i>.bin", "dconv<i>.bin" or "fc<i>.bin"
// (the first that exists, i = 0, 1, ... up to the first index without one) and
// writes the network file "<folder>/<name>.bin" and the reference file
// "<folder>/netin.bin" (the expected input of every convolution and dense layer).
//
// precision: -1 no precision records (read without the quantised flag); 0 float32
// weights, stored bit for bit; 1 and 2 weights quantised to 8 and 16 bits (each
// weight comes back as the centre of its bin, within half a step). Grouped layers
// (groups above 1) keep float32 weights; per-channel layers (groups -1) get no
// precision record.
//
// Weight counts follow the reader's rule (read_net), so every file written reads back
// with the same layers. A dump that is missing a tensor, ends early or holds fewer
// weights than its layer needs, an unsupported precision, or an output file that
// cannot be created or fully written fails a check; both output files are then
// removed. Returns 0.
int mxnet_conv_net(const char* folder, int precision, const char* name);

}  // namespace vantor

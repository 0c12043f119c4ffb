// The engine's network file and its layer records.
//
// A network file is a headerless little-endian run of layer records, one after
// another until the end of the data (no count, no end marker):
//
//   offset  size  content
//   0       8x8   kernel_h (-1: fully connected), kernel_w, stride_x, stride_y,
//                 reserved0, reserved1, pad_x, pad_y            (int64 each)
//   64      4x11  out_c_valid, groups, deform_groups, reserved2, no_reference,
//                 in_w, in_h, in_c, out_c, out_h, out_w          (int32 each)
//   108     4+8   precision (int32) and quant_range (2 float32), present only in
//                 files read as quantised and when groups is not -1
//   next    W     weights: elements of 4 (float32), 1 (uint8) or 2 (uint16) bytes
//   next    4*B   float32 bias, B = out_c (in_c when groups is -1)
//
// Weight counts: a fully connected layer has out_c rows of in_c*in_h*in_w values
// (planar input order); any other layer has out_c rows of t/g values, t =
// in_c*kernel_h*kernel_w, g = groups when above 1 else 1, kernel column fastest,
// then kernel row, then input channel. groups -1 marks a per-channel layer (one bias
// per input channel, float weights, never a precision record).
//
// Quantised weights are codes q over the layer's range: w = lo + q*(hi - lo)/256 for
// 8-bit and /65536 for 16-bit codes (quant_range = {lo, hi}).
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "cnn/fvec.h"

namespace vantor {

// One layer. The first 108 bytes mirror the record's header and its 28-byte block as
// read; the rest is filled by the reader.
struct net_layer {
    int64_t kernel_h = 0;  // rows; -1 marks a fully connected layer
    int64_t kernel_w = 0;  // columns
    int64_t stride_x = 0;
    int64_t stride_y = 0;
    int64_t reserved0 = 0;  // carried, not read
    int64_t reserved1 = 0;  // carried, not read
    int64_t pad_x = 0;      // pad_x = pad_y = 0: valid convolution; otherwise same size
    int64_t pad_y = 0;
    int32_t out_c_valid = 0;    // meaningful output channels (read by runners only)
    int32_t groups = 0;         // 0 or 1 ordinary, >1 grouped, -1 per input channel
    int32_t deform_groups = 0;  // offset groups of a deformable convolution
    int32_t reserved2 = 0;      // carried, not read
    int32_t no_reference = 0;   // 0: the reference file holds this layer's input
    int32_t in_w = 0;
    int32_t in_h = 0;
    int32_t in_c = 0;
    int32_t out_c = 0;
    int32_t out_h = 0;
    int32_t out_w = 0;
    // Reduction block length of the packed weights; 0 = weights in file order.
    int64_t k_block = 0;
    // Weights in bytes. Packed (k_block > 0): blocks of k_block reduction indices,
    // block b at b*up8(out_c)*k_block elements, inside it output channel oc at
    // (oc - oc%8)*len + k*8 + oc%8 (len = the block's length); channels out_c to
    // up8(out_c) are zero. size stays out_c*t elements.
    fvec<uint8_t> weights;
    // One per output channel (per input channel when groups is -1); storage is
    // zero-filled up to a multiple of 8 entries beyond size.
    fvec<float> bias;
    float quant_range[2] = {0, 0};  // {min, max} of quantised weights
    int32_t precision = 0;          // 0 float32, 1 uint8, 2 uint16
    fvec<float> reference;          // expected input (debug reference), or empty
};

// Size in bytes of the header and block as stored in a file.
constexpr size_t kNetLayerHeaderBytes = 80;
constexpr size_t kNetLayerBlockBytes = 28;

// The first layer of the network read with a reference file most recently; the
// reference check prints layer numbers relative to it. Set by the caller.
extern net_layer* l0;

inline uint64_t up8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The reduction block length the reader packs a convolution with: for deform_groups
// <= 1 the smallest multiple of 8*kernel_h*kernel_w above 255; otherwise
// (in_c/deform_groups)*kernel_h*kernel_w, halved while above 511 and a multiple of 16.
int64_t packing_block_length(const net_layer& layer);

// Appends one layer per record of `in` until its end. `quantised` non-zero: records
// carry the precision record. `reference`, when not null, supplies the expected input
// of every layer whose no_reference is 0 (in_c*in_w*in_h float32 values each).
// Ordinary and deformable convolutions (groups 0 or 1, not fully connected) are
// repacked into the blocked layout, row by row through a scratch of at most 1 MiB;
// other weights stay in file order.
//
// Every count is checked against the bytes present before anything is allocated: a
// record cut short anywhere (its header included), a negative or overflowing size, an
// input or output tensor (channels x rows x columns) of more than 2^31 - 1 values, an
// unknown precision or a block length of 0 fails a check naming the layer. Then, still
// before its weights are read, each record must pass check_layer_record
// (cnn/network_cost.h), which names the layer of network `name` (the resource; empty:
// "the network file"). The layers read before the failure stay in `net`.
void read_net(std::istream& in, fvec<net_layer>& net, std::istream* reference, int quantised,
              const std::string& name = std::string());

// Fails a check unless `tensor` holds `channels` planes of `plane` values: that many
// values in use (its size; storage beyond the size holds whatever an earlier tensor
// left there), and, when it is channel-blocked, storage for up8(channels) planes. The
// message starts with `what`.
void check_tensor_holds(const fvec<float>& tensor, uint64_t channels, uint64_t plane, bool blocked,
                        const char* what);

// Prints "conv <index relative to l0>, maxd = <largest |input - reference|>" to
// standard output; nothing when the layer has no reference. blocked: the input is
// channel-blocked (up8(in_c) channels).
void check_layer_input(const fvec<float>& input, const net_layer& layer, int blocked);

// Rounds n values in place to 256 levels between their minimum and maximum (the
// centre of each level); an empty array is left alone.
void quantizef(float* values, size_t n);

}  // namespace vantor

// Networks in the program's own file format, run on OpenCV's network module.
//
// A network file is a snapshot of a layer table: the input names, then per layer
// its id, name, type, parameter dictionary, weight blobs and connections (the
// format is described in net_reader.cpp). OpenCV's cv::dnn::Net keeps its layer table
// private, so this class holds the table itself and builds the runnable cv::dnn::Net
// from it: one addLayer per record in ascending id order and one connect per input.
// Layers of type "Convolution" and "InnerProduct" run on this module's own layer
// classes (fast_ops.h), every other type on OpenCV's.
//
// Layer ids are those of the table (the input layer is 0); the cv::dnn::Net may number
// its layers differently, use names there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/dnn/dnn.hpp>

namespace vantor {
namespace dnn {

// The sizes of a tensor, in 64 bits.
using TensorShape = std::vector<int64_t>;

// What one pass of a network costs for given input shapes (Net::cost).
struct NetworkCost {
    std::map<int, std::vector<TensorShape>> outputs;  // per layer id (0: the inputs), per output
    int64_t values = 0;                                // of all layer outputs and working memory together
    int64_t operations = 0;                            // multiply-adds, comparisons, copies
};

// One output of one layer: (layer id, output index).
struct LayerPin {
    int lid = -1;
    int oid = -1;
};

struct LayerRecord {
    int id = 0;
    std::string name;
    std::string type;
    // Dictionary and blobs as the layer gets them; name and type copied in as well.
    cv::dnn::LayerParams params;
    // True when the reader left the weights in the form the fast kernels use (packed,
    // or quantised as stored); false when it converted them for OpenCV's arithmetic
    // and for layers built in code.
    bool new_mode = false;
    std::vector<LayerPin> inputs;     // input k is fed by inputs[k]
    std::set<int> inputLayerIds;      // layers feeding this one
    std::set<int> usedOutputs;        // outputs of this layer that some layer takes
    std::vector<LayerPin> consumers;  // (consuming layer, output of this layer it takes)
    bool skip = false;                // stored and written back, not interpreted
    int32_t flag = 0;
};

class Net {
public:
    // An empty network: the input layer record only (id 0, "_input").
    Net();
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // Reads a network file from memory (the bytes are not kept) or from a path, into
    // a freshly constructed Net. False when there is no data (null or empty buffer, a
    // path that cannot be opened, an empty file); the network is then unchanged. A
    // malformed file throws cv::Exception (cv::Error::StsParseError with a message
    // naming the fault, or OpenCV's dictionary errors for a missing or non-scalar
    // parameter the reader needs) and leaves the network unchanged. A layer of a type the
    // program's networks do not use is malformed, as is one whose parameters, weights,
    // inputs or outputs its type cannot take (layer_rules.h: for example a "Convolution",
    // "Pooling" or "InnerProduct" layer with a kernel size, stride, dilation, group or
    // output count below 1, a negative padding, or a "DetectionOutput" keeping fewer than
    // 1 detection, keep_top_k -1 among them), and any layer's size, count, axis or
    // flag given as a real that is infinite or beyond 64-bit integers (OpenCV's conversion
    // of it is undefined); the message names the layer. Data that ends
    // before a record, inside or right after a record's id, or right before its
    // dictionary ends the layer list: the cut record is dropped.
    //
    // Weight adaptation: while OLD_MODE is 0, blob 0 of a "Convolution" whose first
    // dimension is a multiple of 8 is packed into panels ("xbl" set to the column
    // block, "data_format" 0 becomes 1) and quantised weights stay quantised; grouped
    // ("num_groups" > 1) and dilated ("dilation" > 1) convolutions and everything while
    // OLD_MODE is 1 get plain float weights with the channel scale multiplied in.
    bool read(const char* data, size_t length);
    bool read(const char* path);

    // The name the network's refusals give it, from read() and checkFor() on: "Network
    // file <name>: layer ..." (its resource or file name). read(path) sets the path; a
    // network without a name is "Network file: layer ...".
    void setName(const std::string& name) { name_ = name; }
    const std::string& name() const { return name_; }

    // Writes the network file. quantMode 0: as it is; 1: 8-bit, 2: 16-bit weights for
    // every "InnerProduct" and every "Convolution" with float weights and a multiple of
    // 8 output channels, and only while OLD_MODE is 0; those layers are stored with
    // "data_format" 2 or 3 and the blobs [weights, bias, range] (a zero bias is added
    // when the layer has none). The network itself is not changed. Meant for networks with plain float
    // weights (built in code), not for networks read with the fast kernels installed.
    // False, with no file left behind, when the file cannot be created or fully
    // written; a parameter of a kind the format cannot hold throws before anything is
    // written.
    bool write(const char* path, int quantMode) const;

    // Prepares a network for writing: gives input names[i] the 4-D shape shapes[i][0..3],
    // infers every layer's shapes and sets "num_groups" = input channels / blob 0's
    // dimension 1 on each "Convolution" where that is above 1.
    void fixupNet(cv::String* names, int** shapes, size_t count);

    // Appends an input name (the list written first in the file).
    void addInput(const cv::String& name);
    void setInputsNames(const std::vector<std::string>& names);
    const std::vector<std::string>& inputNames() const { return inputNames_; }

    // Building in code, as cv::dnn::Net does. addLayer returns the new layer's id
    // (the largest so far + 1) and throws on a name already in use; connect feeds input
    // inpNum of layer inpLayerId from output outNum of layer outLayerId (0: the inputs).
    int addLayer(const std::string& name, const std::string& type, const cv::dnn::LayerParams& params);
    void connect(int outLayerId, int outNum, int inpLayerId, int inpNum);

    // The stored parameters of a layer; throws for an id that does not exist.
    const cv::dnn::LayerParams& getLayerParams(int layerId) const;
    const std::map<int, LayerRecord>& layers() const { return layers_; }
    int getLayerId(const std::string& name) const;  // -1 when absent
    // True when no layer besides the input layer exists.
    bool empty() const;

    // Every layer's output shapes, the values of all outputs and the operations of one
    // pass for network inputs of these shapes (one per input name, in the order of
    // inputNames(); an input no layer takes may be left empty), computed from the table
    // in 64-bit arithmetic, without building or running anything. A layer's working
    // memory (an average pooling's int a kernel tap, a DetectionOutput's decoded boxes
    // and sorted scores, the fast convolution kernel's packing and gather tables in
    // values of 4 bytes) counts with its outputs. A network whose layer output or
    // working memory passes kMaxLayerOutputValues, whose outputs together pass
    // kMaxNetworkValues or whose operations pass kMaxNetworkOperations
    // (core/network_limits.h), or a layer whose parameters cannot take its input (a
    // pooling or convolution kernel beyond its padded input, PReLU slopes or BatchNorm
    // statistics of other channels than its input's, an InnerProduct whose weight rows
    // are not as long as its input from its axis on, a PriorBox of 2^31 coordinates or
    // more, a DetectionOutput whose location or confidence input does not hold 4 values
    // a prior and location class or one a prior and class, a layer fed by a later one or
    // by an input without a shape), throws cv::Exception
    // (cv::Error::StsParseError) "Network file: layer "<name>" ..." naming the first
    // layer that does.
    NetworkCost cost(const std::vector<cv::dnn::MatShape>& inputShapes) const;

    // Checks the network with cost() for inputs of these shapes (input name, shape; an
    // input not named gets no shape), unless it passed for the same shapes since the
    // table last changed. Throws as cost() does; an unknown input name throws
    // cv::Error::StsObjectNotFound. A network whose input size is known when it is read
    // is checked right then, so that a refused file fails where the reader's failures do.
    void checkFor(const std::vector<std::pair<std::string, cv::dnn::MatShape>>& inputs);

    // The runnable network with these inputs (input name, blob) set, for the pass that
    // follows, after checkFor() with the blobs' shapes: a refusal comes before anything
    // is allocated for the pass. Every run of a network goes through here.
    cv::dnn::Net& prepare(const std::vector<std::pair<std::string, cv::Mat>>& inputs);

    // The runnable network, built from the table on first use and again after the
    // table changed (which drops inputs set on the earlier one). A network used by one
    // thread at a time. A pass is run after prepare(), which checks the network first.
    cv::dnn::Net& net();

private:
    // read() of the bytes, its refusals not yet naming the network.
    bool readTable(const char* data, size_t length);

    std::string name_;
    std::map<int, LayerRecord> layers_;
    std::vector<std::string> inputNames_;
    std::unique_ptr<cv::dnn::Net> net_;
    // The input shapes that passed cost() since the table last changed.
    bool checked_ = false;
    std::vector<cv::dnn::MatShape> checkedShapes_;
};

// Prints " (" followed by each value and "," for all but the last, which is followed
// by ")", to standard output; an empty shape prints " (".
void printShape(const std::vector<int>& shape);

// Registers the module's layer classes with OpenCV's layer factory (once per process).
// The reader and Net::addLayer call it; the types are kConvolutionLayerType and
// kInnerProductLayerType, under which the table's "Convolution" and "InnerProduct"
// records are added to the cv::dnn::Net.
void registerLayers();
extern const char* const kConvolutionLayerType;
extern const char* const kInnerProductLayerType;

}  // namespace dnn
}  // namespace vantor

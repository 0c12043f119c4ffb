/*
 * Keeps a network's layer table and builds OpenCV's runnable network from it. Every mutator here
 * (addInput, setInputsNames, addLayer, connect, fixupNet) drops the built cv::dnn::Net and clears
 * checked_, so the next net() rebuilds from the table and the next check runs again. net() adds
 * the records in ascending table id, maps each table id to OpenCV's id, then connects inputs
 * through that map. fixupNet borrows the built network's shape inference to write group counts
 * back into the table.
 */
#include "dnn/net.h"

#include <cstdio>

#include "core/cv_assert.h"

namespace vantor {
namespace dnn {

// Record 0 makes layers_ non-empty from construction; addLayer's rbegin() and empty()'s size <= 1
// test rely on it.
Net::Net() {
    LayerRecord input;
    input.id = 0;
    input.name = "_input";
    input.type = "__NetInputLayer__";
    input.params.name = input.name;
    input.params.type = input.type;
    layers_.emplace(0, std::move(input));
}

Net::~Net() = default;

void Net::addInput(const cv::String& name) {
    inputNames_.push_back(name);
    net_.reset();
    checked_ = false;
}

void Net::setInputsNames(const std::vector<std::string>& names) {
    inputNames_ = names;
    net_.reset();
    checked_ = false;
}

int Net::addLayer(const std::string& name, const std::string& type, const cv::dnn::LayerParams& params) {
    // A linear search over every record, input record included, so "_input" is also refused as a
    // name.
    if (getLayerId(name) >= 0) {
        CV_Error(cv::Error::StsBadArg, "Layer \"" + name + "\" already into net");
    }
    // New ids follow the largest key: with records 0, 3 and 7 the new id is 8, and gaps are not
    // reused.
    const int id = layers_.rbegin()->first + 1;
    LayerRecord record;
    record.id = id;
    record.name = name;
    record.type = type;
    record.params = params;
    record.params.name = name;
    record.params.type = type;
    layers_.emplace(id, std::move(record));
    net_.reset();
    checked_ = false;
    return id;
}

void Net::connect(int outLayerId, int outNum, int inpLayerId, int inpNum) {
    const auto from = layers_.find(outLayerId);
    const auto to = layers_.find(inpLayerId);
    VANTOR_ASSERT(from != layers_.end() && to != layers_.end() && outNum >= 0 && inpNum >= 0);
    LayerRecord& consumer = to->second;
    // Skipped slots keep LayerPin{-1,-1}, which net() refuses because cvIds has no key -1.
    if (consumer.inputs.size() <= static_cast<size_t>(inpNum)) {
        consumer.inputs.resize(inpNum + 1);
    }
    consumer.inputs[inpNum] = LayerPin{outLayerId, outNum};
    consumer.inputLayerIds.insert(outLayerId);
    from->second.usedOutputs.insert(outNum);
    // Stores the consuming layer with the output index it takes, not the input slot it fills.
    from->second.consumers.push_back(LayerPin{inpLayerId, outNum});
    net_.reset();
    checked_ = false;
}

const cv::dnn::LayerParams& Net::getLayerParams(int layerId) const {
    const auto it = layers_.find(layerId);
    if (it == layers_.end()) {
        CV_Error(cv::Error::StsObjectNotFound, "Layer with requested id=" + std::to_string(layerId) + " not found");
    }
    return it->second.params;
}

int Net::getLayerId(const std::string& name) const {
    for (const auto& entry : layers_) {
        if (entry.second.name == name) return entry.first;
    }
    return -1;
}

bool Net::empty() const { return layers_.size() <= 1; }

cv::dnn::Net& Net::net() {
    if (net_) return *net_;
    registerLayers();
    auto built = std::make_unique<cv::dnn::Net>();
    built->setInputsNames(inputNames_);
    // Table id 0 maps to OpenCV's input layer id 0, so pins from the network inputs resolve
    // without a record.
    std::map<int, int> cvIds{{0, 0}};
    for (const auto& entry : layers_) {
        const LayerRecord& record = entry.second;
        if (record.id == 0) continue;
        cv::dnn::LayerParams params = record.params;
        std::string type = record.type;
        if (type == "Convolution") {
            type = kConvolutionLayerType;
        } else if (type == "InnerProduct") {
            type = kInnerProductLayerType;
        }
        // note: the reader's decision reaches the layer as a dictionary entry of this
        // copy only; the table's own parameters never hold it.
        params.set("new_mode", record.new_mode ? 1 : 0);
        const int cvId = built->addLayer(record.name, type, params);
        VANTOR_ASSERT(cvId >= 0);
        cvIds[record.id] = cvId;
    }
    // Connecting only after every layer is added lets an input fed by a higher id still find its
    // producer in cvIds.
    for (const auto& entry : layers_) {
        const LayerRecord& record = entry.second;
        if (record.id == 0) continue;
        for (size_t k = 0; k < record.inputs.size(); ++k) {
            const LayerPin& pin = record.inputs[k];
            const auto from = cvIds.find(pin.lid);
            // For layer 0 the output index selects an input name: with two names, oid 2 is
            // refused. Other producers' output counts are left to OpenCV's connect.
            if (from == cvIds.end() || pin.oid < 0 ||
                (pin.lid == 0 && static_cast<size_t>(pin.oid) >= inputNames_.size())) {
                CV_Error(cv::Error::StsParseError, "Input " + std::to_string(k) + " of layer \"" + record.name +
                                                       "\" is fed by a layer or input that does not exist");
            }
            built->connect(from->second, pin.oid, cvIds[record.id], static_cast<int>(k));
        }
    }
    // net_ is set only after every connect succeeded; a throw leaves it null, so the next call
    // rebuilds from scratch.
    net_ = std::move(built);
    return *net_;
}

void Net::fixupNet(cv::String* names, int** shapes, size_t count) {
    VANTOR_ASSERT(count > 0);
    std::vector<cv::dnn::MatShape> inputShapes(inputNames_.size());
    for (size_t i = 0; i < count; ++i) {
        // Each shapes[i] is read as exactly four ints.
        const cv::dnn::MatShape shape(shapes[i], shapes[i] + 4);
        VANTOR_ASSERT(shape[0] > 0 && shape[1] > 0 && shape[2] > 0 && shape[3] > 0);
        size_t index = 0;
        while (index < inputNames_.size() && inputNames_[index] != names[i]) ++index;
        if (index == inputNames_.size()) {
            CV_Error(cv::Error::StsObjectNotFound, "Network has no input named \"" + names[i] + "\"");
        }
        inputShapes[index] = shape;
    }
    // Every input name needs a shape here, even one no layer takes.
    for (const auto& shape : inputShapes) {
        if (shape.empty()) CV_Error(cv::Error::StsBadArg, "Every input of the network needs a shape");
    }
    cv::dnn::Net& runnable = net();
    for (auto& entry : layers_) {
        LayerRecord& record = entry.second;
        if (record.type != "Convolution" || record.params.blobs.empty() || record.params.blobs[0].dims < 2) continue;
        std::vector<cv::dnn::MatShape> in, out;
        runnable.getLayerShapes(inputShapes, runnable.getLayerId(record.name), in, out);
        VANTOR_ASSERT(!in.empty() && in[0].size() >= 2);
        // With 12 input channels and blob 0's size[1] of 4, g is 3. Integer division truncates,
        // and a g of 1 or 0 leaves num_groups as it was.
        const int g = in[0][1] / record.params.blobs[0].size[1];
        // Only the table's parameters change; the network built above keeps the old values, hence
        // the reset below.
        if (g > 1) record.params.set("num_groups", g);
    }
    net_.reset();
    checked_ = false;
}

void printShape(const std::vector<int>& shape) {
    std::printf(" (");
    for (size_t i = 0; i < shape.size(); ++i) {
        std::printf("%d%s", shape[i], i + 1 < shape.size() ? "," : ")");
    }
}

}  // namespace dnn
}  // namespace vantor

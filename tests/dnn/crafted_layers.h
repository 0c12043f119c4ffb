// Crafted layers added to a network of the kit: a copy of the network with the layers
// inserted before its last layer, and a detection head (priors, locations, confidences
// and a DetectionOutput named "crafted") to build them from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dnn/net.h"
#include "dnn_test_support.h"

namespace dnn_test {

// A layer to add, by name; inputs name an existing layer ("data" is network input 0)
// and output 0 of it.
struct Added {
    std::string name;
    std::string type;
    cv::dnn::LayerParams params;
    std::vector<std::string> inputs;
};

// A copy of `source` with `added` inserted before its last layer, as its file (written
// to `path`, its bytes returned).
inline std::string withLayersBeforeTheLast(const vantor::dnn::Net& source, const std::vector<Added>& added,
                                           const std::string& path) {
    vantor::dnn::Net net;
    net.setInputsNames(source.inputNames());
    std::map<int, int> ids{{0, 0}};
    const int last = source.layers().rbegin()->first;
    const auto addAll = [&] {
        for (const Added& a : added) {
            const int id = net.addLayer(a.name, a.type, a.params);
            for (size_t k = 0; k < a.inputs.size(); ++k) {
                const int from = a.inputs[k] == "data" ? 0 : net.getLayerId(a.inputs[k]);
                net.connect(from, 0, id, static_cast<int>(k));
            }
        }
    };
    for (const auto& entry : source.layers()) {
        const vantor::dnn::LayerRecord& record = entry.second;
        if (record.id == 0) continue;
        if (record.id == last) addAll();
        ids[record.id] = net.addLayer(record.name, record.type, record.params);
        for (size_t k = 0; k < record.inputs.size(); ++k) {
            net.connect(ids.at(record.inputs[k].lid), record.inputs[k].oid, ids[record.id], static_cast<int>(k));
        }
    }
    writeNet(net, 0, path);
    return fileBytes(path);
}

inline cv::dnn::DictValue reals(size_t n, double first, double step) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + step * static_cast<double>(i);
    return cv::dnn::DictValue::arrayReal(v.data(), static_cast<int>(n));
}

inline cv::Mat filled(const std::vector<int>& shape, float value) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    m.setTo(value);
    return m;
}

// A detection head on the 3-channel network input: priors on a map of the input (a
// pooling, or the input itself), locations and confidences from 1 x 1 convolutions of
// zero weights, a bias of 1 on the confidences so that every prior is a candidate of
// every class. By default a 4 x 4 map of a 300 x 300 input (16 priors, 2 classes)
// whose DetectionOutput keeps 200 detections.
struct Head {
    int64_t keep = 200;
    int64_t topK = -1;
    int64_t classes = 2;
    bool shareLocation = true;
    int locMaps = 4;   // location values a place
    int confMaps = 2;  // confidence values a place
    int mapKernel = 75, mapStride = 75;  // kernel 0: the input itself
    int sizes = 1;     // minimum sizes, one prior a place each
};

inline std::vector<Added> detectionHead(const Head& h) {
    std::vector<Added> head;
    std::string map = "data";
    if (h.mapKernel > 0) {
        head.push_back({"head_map", "Pooling",
                        layerParams({{"pool", "AVE"}, {"kernel_size", h.mapKernel}, {"stride", h.mapStride}}),
                        {"data"}});
        map = "head_map";
    }
    head.push_back({"head_loc_map",
                    "Convolution",
                    layerParams({{"num_output", h.locMaps}, {"kernel_size", 1}}, {filled({h.locMaps, 3, 1, 1}, 0.0f)}),
                    {map}});
    head.push_back({"head_loc", "Flatten", layerParams({}), {"head_loc_map"}});
    head.push_back({"head_conf_map",
                    "Convolution",
                    layerParams({{"num_output", h.confMaps}, {"kernel_size", 1}},
                                {filled({h.confMaps, 3, 1, 1}, 0.0f), filled({1, h.confMaps}, 1.0f)}),
                    {map}});
    head.push_back({"head_conf", "Flatten", layerParams({}), {"head_conf_map"}});
    head.push_back({"head_priors",
                    "PriorBox",
                    layerParams({{"min_size", reals(static_cast<size_t>(h.sizes), 1, 1)},
                                 {"variance", reals(4, 0.1, 0.0)}}),
                    {map, "data"}});
    cv::dnn::LayerParams out = layerParams({{"share_location", h.shareLocation},
                                            {"background_label_id", 0},
                                            {"nms_threshold", 0.45},
                                            {"confidence_threshold", 0.0},
                                            {"code_type", "CENTER_SIZE"}});
    out.set("num_classes", h.classes);
    out.set("keep_top_k", h.keep);
    if (h.topK > 0) out.set("top_k", h.topK);
    head.push_back({"crafted", "DetectionOutput", out, {"head_loc", "head_conf", "head_priors"}});
    return head;
}

}  // namespace dnn_test

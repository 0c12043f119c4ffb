/*
 * Runs a named model locally on OpenCV's network module. The one-image call wraps its image in a
 * list and hands it to the list form. The list form looks up the resource name, the input names
 * and the output table from the configuration. It then reads the network through the resource
 * manager, feeds each image as a blob and maps the requested layer results back to output keys.
 * Every call reads and builds the network again, so no state carries from one call to the next.
 */
#include "dnn/dnn_manager.h"

#include <opencv2/dnn.hpp>

#include "core/check.h"
#include "dnn/net.h"
#include "resources/resource_manager.h"

namespace vantor {

void DnnManager::dnnPredict(const cv::Mat& input, const DnnConfig& config, cv::Mat& output) {
    const std::vector<cv::Mat> inputs{input};
    std::map<std::string, cv::Mat> outputs;
    dnnPredict(inputs, config, outputs);
    // outputs is a std::map, so begin() is the smallest key. For the "geometry" table that is
    // "fov", ahead of "scores". An empty result leaves output as it was.
    if (!outputs.empty()) output = outputs.begin()->second;
}

void DnnManager::preloadModel(const std::string&, const std::string&) {}

DnnManager* createDnnManager() { return new DnnManagerOpenCV(); }

}  // namespace vantor

void DnnManagerOpenCV::dnnPredict(const std::vector<cv::Mat>& inputs, const vantor::DnnConfig& config,
                                  std::map<std::string, cv::Mat>& outputs) {
    const int64 t0 = cv::getTickCount();
    // Every table lookup comes before the first output is written.
    const std::string& name = config.modelFiles.at(config.modelName);
    const auto& inputTable = config.inputLayers.at(config.modelName);
    const std::map<std::string, std::string> outputTable = config.outputLayers.at(config.modelName);
    std::vector<std::string> inputNames;
    for (size_t i = 0; i < inputs.size(); ++i) {
        inputNames.push_back(inputTable.at(config.inputKeys.at(i)));
    }

    std::string data = vantor::ResourceManager::getInstance()->getResource(name)->extractData();
    vantor::dnn::Net network;
    network.read(data.data(), data.size());
    // Swapping with a fresh empty string frees the network bytes now, before the forward pass,
    // instead of at the end of the call.
    std::string().swap(data);

    std::vector<std::pair<std::string, cv::Mat>> blobs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        blobs.emplace_back(inputNames[i], cv::dnn::blobFromImage(inputs[i], 1.0, inputs[i].size(),
                                                                 cv::Scalar(0, 0, 0, 0), true, false));
    }
    cv::dnn::Net& net = network.prepare(blobs);
    // One pass gives the default output (the last layer's) and every named layer's.
    std::vector<cv::String> wanted;
    const std::vector<cv::String> layerNames = net.getLayerNames();
    CV_Assert(!layerNames.empty());
    // results[0] is always this default output. Named layers follow in outputTable's key order,
    // and the loop below walks the same map in the same order, so next stays in step with them.
    wanted.push_back(layerNames.back());
    for (const auto& entry : outputTable) {
        if (!entry.second.empty()) wanted.push_back(entry.second);
    }
    std::vector<cv::Mat> results;
    net.forward(results, wanted);
    size_t next = 1;
    for (const auto& entry : outputTable) {
        // Worked case: the table {fov: "dense_fov/MatMul", scores: ""} asks for [last layer,
        // "dense_fov/MatMul"]. That gives fov = results[1] and scores = results[0].t(). A table
        // with several empty names hands each of them the same transposed default.
        outputs[entry.first] = entry.second.empty() ? cv::Mat(results[0].t()) : results[next++];
    }
    LOG(INFO) << "opencv inference time: "
              << static_cast<double>(cv::getTickCount() - t0) / cv::getTickFrequency() << "s";
}

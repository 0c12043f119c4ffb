// A small runner interface: one named model runs on a list of images and returns its
// named outputs. The one implementation runs the network locally on OpenCV's network
// module; the remote-serving fields of the configuration are carried but unused.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vantor {

struct DnnConfig {
    std::string serverAddress = "localhost:8500";  // a serving process; unused here
    std::string modelName = "texture";             // selects the entries of the tables below
    std::string signatureName = "predict";         // unused here
    std::vector<std::string> inputKeys{"inputs"};  // key of input image i is element i
    float inputScale = 1.0f / 255;                 // unused here
    // Model name to network resource name.
    std::map<std::string, std::string> modelFiles{{"geometry", "geometry_model.bin"}};
    // Model name to (input key to network input name).
    std::map<std::string, std::map<std::string, std::string>> inputLayers{{"geometry", {{"inputs", "input_1"}}}};
    // Model name to (output key to layer name); an empty layer name is the network's
    // default output, transposed.
    std::map<std::string, std::map<std::string, std::string>> outputLayers{
        {"geometry", {{"fov", "dense_fov/MatMul"}, {"scores", ""}}}};
};

class DnnManager {
public:
    virtual ~DnnManager() = default;
    // One image in; `output` is the first output in key order (sharing its data).
    virtual void dnnPredict(const cv::Mat& input, const DnnConfig& config, cv::Mat& output);
    // Several inputs in, named outputs out: entries of `outputs` with the model's output
    // keys are replaced, others left alone. A model or key missing from the tables
    // throws std::out_of_range before any output is written; so do more inputs than
    // input keys.
    virtual void dnnPredict(const std::vector<cv::Mat>& inputs, const DnnConfig& config,
                            std::map<std::string, cv::Mat>& outputs) = 0;
    // Does nothing.
    virtual void preloadModel(const std::string& modelName, const std::string& modelPath);
};

// A new manager on OpenCV's network module; the caller owns it.
DnnManager* createDnnManager();

}  // namespace vantor

// Reads the model's network from the resources on every call (nothing is cached),
// feeds each image as a blob with its channels reversed and no scaling, runs one
// forward pass and logs "opencv inference time: <seconds>s".
class DnnManagerOpenCV : public vantor::DnnManager {
public:
    using vantor::DnnManager::dnnPredict;
    void dnnPredict(const std::vector<cv::Mat>& inputs, const vantor::DnnConfig& config,
                    std::map<std::string, cv::Mat>& outputs) override;
};

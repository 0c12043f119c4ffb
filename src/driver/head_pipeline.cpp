#include "driver/head_pipeline.h"

#include "core/check.h"

namespace vantor {

int runHeadPipelineApp(DnnManager& dnnManager, const InputImageData& input, const HeadPipelineParameters& params,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData) {
    LOG(ERROR) << "The head pipeline stages are not part of this build: no avatar can be made.";
    return kHeadPipelineNetworkError;
}

int runHeadPipelineApp(DnnManager& dnnManager, const InputImageData& input, const std::string& paramsFile,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData) {
    const HeadPipelineParameters params(paramsFile);
    return runHeadPipelineApp(dnnManager, input, params, outputFolder, serverAddress, progressCallback, avatarData);
}

}  // namespace vantor

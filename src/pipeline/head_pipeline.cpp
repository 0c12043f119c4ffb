/*
 * Every call to runHeadPipelineApp logs an ERROR line and returns kHeadPipelineNetworkError. It
 * reads none of its arguments, so the output folder and avatarData stay untouched.
 */
#include "pipeline/head_pipeline.h"

#include "core/check.h"

namespace vantor {

int runHeadPipelineApp(const InputImageData& input, const HeadPipelineParameters& params,
                       const std::string& outputFolder, const std::string& serverAddress,
                       const std::function<void(float)>& progressCallback, AvatarData* avatarData) {
    LOG(ERROR) << "The head pipeline stages are not part of this build: no avatar can be made.";
    return kHeadPipelineNetworkError;
}

}  // namespace vantor

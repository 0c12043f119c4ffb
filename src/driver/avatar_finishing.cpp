// Avatar finishing: shape modifications, eyes, haircuts, blendshape sets and the
// generated haircut joined to the head.
#include <stdexcept>

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

namespace vantor {

void finishAvatar(HeadPipelineRun& /*run*/) {
    throw std::runtime_error("The avatar finishing stage is not part of this build.");
}

}  // namespace vantor

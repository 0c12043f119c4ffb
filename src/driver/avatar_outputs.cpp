// The run's outputs: the files of the output folder, AvatarData and "model.json".
#include <stdexcept>

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

namespace vantor {

void writeOutputs(HeadPipelineRun& /*run*/) {
    throw std::runtime_error("Writing the outputs is not part of this build.");
}

}  // namespace vantor

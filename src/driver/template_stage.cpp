// The template stage: the template head fitted to the reconstructed one, and either
// replacing it (fitting path) or merged with it (merge path).
#include <stdexcept>

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

namespace vantor {

void runTemplateStage(HeadPipelineRun& run) {
    if (!run.templateStage) {
        return;
    }
    throw std::runtime_error("The template stage is not part of this build.");
}

}  // namespace vantor

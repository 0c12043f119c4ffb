// The driver's stage groups, in the order runHeadPipelineApp calls them. Each takes the
// run's state, reads what earlier groups left there, adds its own results and reports
// its progress values. Internal to the driver.
#pragma once

#include <string>

namespace vantor {

struct HeadPipelineRun;

// Photo intake through the subtype (steps up to 0.03): defined in head_pipeline.cpp.

// The face stage: the landmarks of run.photo with the run's detectors, the ROI and,
// when asked, smile, glasses and stubble removed from it (recorded in run.modelInfo).
// Throws when there is no face (refuseFace); the driver turns any failure here into its
// face code and one ERROR line, "Face stage failed on the photo <photo>: <cause>".
void runFaceStage(HeadPipelineRun& run);

// The face stage's refusal of the photo's face: throws vantor::Failure "no usable face
// (<detail>)", `detail` saying what was found, so that every face the stage cannot use
// (none found, or one the avatar cannot be made from) is told alike: "Face stage failed
// on the photo me.jpg: no usable face (no face was found; the photo was searched ...)".
[[noreturn]] void refuseFace(const std::string& detail);

// The subtype ("tindra/auto" settled by the gender classifier) and the classes of the
// person that "model_info" asks for ("gender", "race", "age" into run.modelInfo). They
// read only the photo and its landmarks, so they run before the first file is written:
// a classifier that cannot be read or run leaves the output folder as it was.
void classifyPerson(HeadPipelineRun& run);

// Hair analysis and head prediction: haircut list, hair colour, relighting, yaw, the
// head network and the choice of texture and geometry image (0.05 .. 0.52). Returns the
// head network's code when it is not 0; the run then ends with it.
int predictHead(HeadPipelineRun& run);

// Head reconstruction and bust finishing: the head mesh, material maps, the generated
// haircut's thread, the bust's bottom and the eye colours (0.53 .. 0.55).
void reconstructHead(HeadPipelineRun& run);

// Template stage: fitting path or merge path (0.65 .. 0.72), when run.templateStage.
void runTemplateStage(HeadPipelineRun& run);

// Avatar finishing: shape modifications, eyes, haircuts, blendshape sets, lips mask,
// texture size, the generated haircut joined and aligned (0.74 .. 0.94).
void finishAvatar(HeadPipelineRun& run);

// Outputs: every file of the output folder and AvatarData, then "model.json" (0.95, 1.0).
void writeOutputs(HeadPipelineRun& run);

}  // namespace vantor

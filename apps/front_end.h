// The command-line front end of vantor-avatar: options, start-up order, progress
// lines and exit codes. main() only hands over the arguments and the processor's
// feature word, so that tests can run the whole front end in-process.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "core/pipeline_config.h"

// Option lookup shared by every overload: the arguments after the program name are
// compared with `name` exactly, in order; the first equal one counts and its value is
// the next argument, whatever it looks like. No occurrence, or an occurrence as the last
// argument, gives `defaultValue`.
// int: strtol in base 10 (no digits give 0). HeadPipelineSubtype: "head" -> head/mobile,
// "bust" -> bust/mobile, else the default. MeshFormat: "ply", "obj", "fbx", else the default.
int getArgValue(int argc, char** argv, std::string name, int defaultValue);
std::string getArgValue(int argc, char** argv, std::string name, std::string defaultValue);
HeadPipelineSubtype getArgValue(int argc, char** argv, std::string name, HeadPipelineSubtype defaultValue);
MeshFormat getArgValue(int argc, char** argv, std::string name, MeshFormat defaultValue);

// "Progress: <fraction * 100>%" and a flushed end of line (0.5 prints "Progress: 50%").
void reportProgress(float fraction);
void reportProgress(std::ostream& out, float fraction);

// The whole program: console lines go to `out`, log lines to standard error.
// `cpuFeatures` is the processor feature word of get_cpu_features() (only its AVX
// bit, kCpuFeatureAvx, is looked at).
// Returns the exit code: 0, 1 (usage), the pipeline's code, -1..-4 (escaped
// exceptions) or -5 (no AVX).
int runVantorAvatar(int argc, char** argv, int cpuFeatures, std::ostream& out);

// Runs `body` and maps an escaping exception to its exit code after logging it at
// ERROR: std::logic_error -1 ("Logic error: "), std::runtime_error -2 ("Runtime
// error: "), any other std::exception -3 ("Exception: "), anything else -4
// ("Unknown exception.").
int runWithExitCodes(const std::function<int()>& body);

// Empties the output folder when it exists (the folder itself stays; symlinks inside
// are removed, not followed), else creates it with its parents. Throws
// std::runtime_error, touching nothing, when emptying would hit "/", the home folder,
// the resources folder or the input photo: the output folder may not be any of them
// nor hold any of them. An output folder inside the resources folder is refused the
// same way, even when it does not exist yet.
void prepareOutputFolder(const std::string& outputFolder, const std::string& resourcesPath,
                         const std::string& inputImagePath);

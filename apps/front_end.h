// The command-line front end of vantor-avatar: options, start-up order, progress
// lines and exit codes. main() only hands over the arguments and the processor's
// feature word, so that tests can run the whole front end in-process.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "core/pipeline_config.h"

namespace vantor {
struct AvatarData;
struct LevelTemplate;
}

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
// exceptions) or -5 (no AVX). Before any work and before the output folder is
// checked (checkOutputFolder), the level of -lod is read (readLevelOfDetail) and the
// photo is decoded whole (vantor::takeInputPhoto, handed to the pipeline in memory): a
// level that cannot be read fails the run (-3), a photo that cannot be taken ends it
// with 13 and its ERROR line, and either leaves the folder as it was. The folder is
// emptied (emptyOutputFolder) only right before the pipeline's first file, or after a
// run that wrote none: a run that ends before then (no face, a failed face stage, a
// missing network or template, any failure) leaves it as it was too.
int runVantorAvatar(int argc, char** argv, int cpuFeatures, std::ostream& out);

// Runs `body` and maps an escaping exception to its exit code after logging it at
// ERROR: std::logic_error -1 ("Logic error: "), std::runtime_error -2 ("Runtime
// error: "), any other std::exception -3 ("Exception: "), anything else -4
// ("Unknown exception.").
int runWithExitCodes(const std::function<int()>& body);

// Checks the output folder before any work, removing nothing: creates it with its
// parents when it does not exist; an existing one is refused with std::runtime_error
// "Refusing to empty the output folder <folder>: <reason>" when emptying it would hit
// "/", the home folder ($HOME and the user's entry in the password database), the
// resources folder or the input photo: the output folder may not be any of them nor
// hold any of them. An output folder inside the resources folder is refused the same
// way, even when it does not exist yet. A folder that cannot be created, or in which no
// file can be created, throws std::runtime_error "Could not create the output folder
// <folder>: <reason>" or "Could not write into the output folder <folder>: <reason>".
void checkOutputFolder(const std::string& outputFolder, const std::string& resourcesPath,
                       const std::string& inputImagePath);

// Empties a folder that checkOutputFolder accepted (the folder itself stays; symlinks
// inside are removed, not followed). An entry that cannot be removed (or a folder that
// cannot be listed) throws std::runtime_error "Could not empty the output folder
// <folder>: <cause>", so that no run mixes its files with old ones.
void emptyOutputFolder(const std::string& outputFolder);

// Level `lod` (1..7) of the head/mobile template, read for -lod before any work from the
// resource "templates/head/mobile/LOD/LOD<lod>.ply" (the level files are made for the
// head/mobile vertex numbering, whatever subtype runs). One that is missing, damaged or
// does not read as a binary PLY throws vantor::Failure: "-lod <lod>: resource '<name>'
// is missing", "-lod <lod>: resource '<name>' is damaged or was packed with other keys
// (<cause>)" or "-lod <lod>: resource '<name>' does not read as a level of detail
// (<cause>)".
vantor::LevelTemplate readLevelOfDetail(int lod);

// Cuts the finished head down to `level`, level `lod` of readLevelOfDetail: the level
// selects the kept vertices and supplies the faces and UVs; every blendshape keeps the
// offsets of the kept vertices. `avatar` is changed in place (texture, extra textures,
// info and haircuts stay). Writes "LOD<lod>" with the format's extension and "model.jpg"
// into `lodFolder` (created, one level, when missing) and, unless the format is fbx, the
// blendshape sets as binary files under "blendshapes" there. A level vertex beyond the
// avatar throws vantor::Failure "-lod <lod>: resource '<name>' does not fit the head: it
// uses vertex <i>, the head has <n>" before the avatar is touched.
void generateLod(int lod, const vantor::LevelTemplate& level, const std::string& lodFolder, MeshFormat format,
                 vantor::AvatarData& avatar);

// Writes one posed copy of the head per ".txt" pose file of `posesFolder` (sorted by
// name) into "morph_models" of `outputFolder`, named after the pose with the format's
// extension, textured with the shared "model.jpg" there. Every shape the pose names
// (morphPoseShapeWeights: a bare name moves that shape of every set, "<set>/<name>"
// that set's only) moves the vertices by its weight times its offsets. The names of a
// pose that name no shape move nothing and are listed in one WARNING line, shown
// without -log, with the pose file: "Morph pose file <path>: no blendshape of the model
// is named "a", "b" or "c"; they move nothing"; the posed model is still written.
// Without blendshape sets it logs an ERROR and writes nothing. A pose name that is not
// one plain file-name component is refused with an ERROR line and skipped.
void applyMorphPoses(const std::string& posesFolder, const std::string& outputFolder, vantor::AvatarData& avatar,
                     MeshFormat format);

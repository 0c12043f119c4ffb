#include "front_end.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "compute/cpu_features.h"
#include "core/check.h"
#include "core/config.h"
#include "core/exception_text.h"
#include "core/filenames.h"
#include "core/user_log.h"
#include "dnn/dnn_init.h"
#include "dnn/dnn_manager.h"
#include "fbx/fbx_export.h"
#include "io/corner_split.h"
#include "io/model_io.h"
#include "io/morph_pose.h"
#include "mesh/blendshapes_io.h"
#include "mesh/mesh.h"
#include "pipeline/avatar_data.h"
#include "driver/head_pipeline.h"
#include "driver/photo_intake.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "pipeline/parameters_json.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "stages/levels_of_detail.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/path_join.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage[] = {
    "usage: <inputImageFilename> <outputFolder> <resourcesPath>",
    "Optional arguments:",
    "-pipelineSubtype <bust|head> : pipeline subtype; bust subtype is default",
    "-paramsFile <path>           : parameters JSON file",
    "-f <ply|obj|fbx>             : format of the generated mesh; ply is default",
    "-lod <N>                     : level of details for head/mobile subtype; [1,..7] available values",
    "-morphPosesDir <path>        : directory with *.txt files that contains",
    "                             : blendshapes' coefficients to modify mesh",
};

// The argument after the first occurrence of `name`; null when there is none.
const char* findArgValue(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i) {
        if (name == argv[i]) {
            return i + 1 < argc ? argv[i + 1] : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

int getArgValue(int argc, char** argv, std::string name, int defaultValue) {
    const char* value = findArgValue(argc, argv, name);
    return value ? static_cast<int>(std::strtol(value, nullptr, 10)) : defaultValue;
}

std::string getArgValue(int argc, char** argv, std::string name, std::string defaultValue) {
    const char* value = findArgValue(argc, argv, name);
    return value ? std::string(value) : defaultValue;
}

HeadPipelineSubtype getArgValue(int argc, char** argv, std::string name, HeadPipelineSubtype defaultValue) {
    const char* value = findArgValue(argc, argv, name);
    if (value == nullptr) {
        return defaultValue;
    }
    const std::string text(value);
    if (text == "head") return HEAD_MOBILE;
    if (text == "bust") return BUST_MOBILE;
    return defaultValue;
}

MeshFormat getArgValue(int argc, char** argv, std::string name, MeshFormat defaultValue) {
    const char* value = findArgValue(argc, argv, name);
    if (value == nullptr) {
        return defaultValue;
    }
    const std::string text(value);
    if (text == "fbx") return MESH_FORMAT_FBX;
    if (text == "obj") return MESH_FORMAT_OBJ;
    if (text == "ply") return MESH_FORMAT_PLY;
    return defaultValue;
}

void reportProgress(std::ostream& out, float fraction) {
    const float percent = fraction * 100.f;
    out << "Progress: " << static_cast<double>(percent) << "%" << std::endl;
}

void reportProgress(float fraction) {
    reportProgress(std::cout, fraction);
}

namespace {

// The home folders to protect: $HOME and the password database's entry (they can
// differ, and each may be missing). note: $HOME only ever adds a refusal.
std::vector<std::string> homeFolders() {
    std::vector<std::string> homes;
    const char* variable = std::getenv("HOME");
    if (variable != nullptr && *variable != '\0') {
        homes.emplace_back(variable);
    }
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && *result->pw_dir != '\0') {
        homes.emplace_back(result->pw_dir);
    }
    return homes;
}

// Whether `inner` is `outer` or lies below it; both absolute and normalised.
bool isSameOrInside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue;  // trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Option values that are not understood fall back to their defaults: the user is told
// which one and what is used instead.
void warnAboutUnknownOptionValues(int argc, char** argv) {
    // note: a value the typed lookup does not know gives back whichever default it is handed.
    const char* format = findArgValue(argc, argv, "-f");
    if (format && getArgValue(argc, argv, "-f", MESH_FORMAT_PLY) != getArgValue(argc, argv, "-f", MESH_FORMAT_OBJ)) {
        USER_LOG(WARNING) << "-f " << format << " is not a format the command line writes (ply, obj or fbx): "
                          << "ply is used";
    }
    const char* subtype = findArgValue(argc, argv, "-pipelineSubtype");
    if (subtype && getArgValue(argc, argv, "-pipelineSubtype", BUST_MOBILE) !=
                       getArgValue(argc, argv, "-pipelineSubtype", HEAD_MOBILE)) {
        USER_LOG(WARNING) << "-pipelineSubtype " << subtype << " is neither bust nor head: "
                          << headPipelineSubtype2string(BUST_MOBILE) << " is used";
    }
}

// What the parameters file gave, as far as the user needs to know: a file that could
// not be used, and a mesh format that the file names and the command line replaces.
void warnAboutParameters(const std::string& paramsFile, bool read, const HeadPipelineParameters& parameters,
                         MeshFormat commandLineFormat) {
    if (paramsFile.empty()) {
        return;
    }
    if (!read) {
        std::string reason;
        if (checkRegularFile(paramsFile, reason)) reason = "it is not a valid parameters JSON file";
        USER_LOG(WARNING) << "Parameters file " << paramsFile << " ignored (" << reason << "): the defaults of "
                          << headPipelineSubtype2string(parameters.subtype) << " are used";
        return;
    }
    // note: a file without the key has its subtype's default format, which nobody asked for.
    std::string requestedFormat;
    importFromJson<std::string>(paramsFile, "output_mesh_format", requestedFormat, std::string());
    if (!requestedFormat.empty() && parameters.outputMeshFormat != commandLineFormat) {
        USER_LOG(WARNING) << "The parameters ask for mesh format " << meshFormatToString(parameters.outputMeshFormat)
                          << "; the command line writes " << meshFormatToString(commandLineFormat)
                          << " (-f chooses ply, obj or fbx)";
    }
}

// -lod counts for levels 1 to 7 of a head/mobile avatar only. A subtype that writes
// levels of its own (bust/mobile: LOD/LOD0 to LOD/LOD7) still writes them, so the line
// must not say that no level is written.
void warnAboutIgnoredLevelOfDetail(const std::string& lodValue, int lod, HeadPipelineSubtype subtype) {
    if (lodValue.empty()) {
        return;
    }
    const bool isLevel = lod >= 1 && lod <= 7;
    if (isLevel && subtype == HEAD_MOBILE) {
        return;
    }
    const std::string name = headPipelineSubtype2string(subtype);
    const std::string written = isHeadPipelineSubtype(subtype) && HeadPipelineInternalParameters(subtype).createLod
                                    ? name + " writes its own levels, LOD/LOD0 to LOD/LOD7"
                                    : "no levels of detail are written";
    if (!isLevel) {
        USER_LOG(WARNING) << "-lod " << lodValue << " is not a level from 1 to 7: " << written;
    } else {
        USER_LOG(WARNING) << "-lod " << lodValue << " is not made on " << name
                          << " (-lod reduces head/mobile avatars only): " << written;
    }
}

// An output folder in which no file can be created would fail the run at its first
// write, after all the work: found out before it starts.
void checkFilesCanBeCreatedIn(const std::string& outputFolder) {
    std::string reason;
    if (!tryCreateFileIn(outputFolder, reason)) {
        throw std::runtime_error("Could not write into the output folder " + outputFolder + ": " + reason);
    }
}

// Absolute, with symlinks resolved as far as the path exists.
fs::path resolved(const std::string& path) {
    return fs::weakly_canonical(fs::absolute(path));
}

// The process-wide resource manager over the encrypted resources folder, installed
// for the object's lifetime. note: it is uninstalled on destruction so that nothing
// can reach a destroyed manager through ResourceManager::getInstance().
class InstalledResourceManager {
public:
    explicit InstalledResourceManager(const std::string& resourcesPath)
        : manager(resourcesPath, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor())) {
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    ~InstalledResourceManager() { vantor::ResourceManager::initializeResourceManager(nullptr); }
    InstalledResourceManager(const InstalledResourceManager&) = delete;
    InstalledResourceManager& operator=(const InstalledResourceManager&) = delete;

private:
    vantor::ResourceManagerFilesystem manager;
};

}  // namespace

void checkOutputFolder(const std::string& outputFolder, const std::string& resourcesPath,
                       const std::string& inputImagePath) {
    // The output never goes inside the resources folder, whether or not it exists yet.
    const bool insideResources =
        !resourcesPath.empty() && isSameOrInside(resolved(outputFolder), resolved(resourcesPath));
    if (!doesDirectoryExist(outputFolder)) {
        if (insideResources) {
            throw std::runtime_error("Refusing the output folder " + outputFolder + ": it is inside the resources folder");
        }
        std::error_code error;
        fs::create_directories(outputFolder, error);
        if (error) {
            throw std::runtime_error("Could not create the output folder " + outputFolder + ": " + error.message());
        }
        checkFilesCanBeCreatedIn(outputFolder);
        return;
    }
    const fs::path folder = resolved(outputFolder);
    const auto refuse = [&](const std::string& what) {
        throw std::runtime_error("Refusing to empty the output folder " + outputFolder + ": " + what);
    };
    if (folder == folder.root_path()) {
        refuse("it is the root folder");
    }
    for (const std::string& home : homeFolders()) {
        if (isSameOrInside(resolved(home), folder)) {
            refuse("it is or holds the home folder");
        }
    }
    if (!resourcesPath.empty() && isSameOrInside(resolved(resourcesPath), folder)) {
        refuse("it is or holds the resources folder");
    }
    if (insideResources) {
        refuse("it is inside the resources folder");
    }
    if (!inputImagePath.empty() && isSameOrInside(resolved(inputImagePath), folder)) {
        refuse("it holds the input photo");
    }
    // note: before any work, so that a folder the run could not fill keeps what it holds.
    checkFilesCanBeCreatedIn(outputFolder);
}

void emptyOutputFolder(const std::string& outputFolder) {
    try {
        cleanDirectory(outputFolder, false);
    } catch (const std::exception& e) {
        throw std::runtime_error("Could not empty the output folder " + outputFolder + ": " + e.what());
    }
}

namespace {

// The resource of -lod's level and the start of the lines that refuse it.
std::string levelOfDetailResource(int lod) {
    return pathJoin(filenames::templatesFolder, headPipelineSubtype2string(HEAD_MOBILE), filenames::LODFolder,
                    vantor::getLODFilenameFromIndex(lod, ".ply"));
}

std::string levelOfDetailOption(int lod) {
    return "-lod " + std::to_string(lod) + ": ";
}

}  // namespace

vantor::LevelTemplate readLevelOfDetail(int lod) {
    const std::string name = levelOfDetailResource(lod);
    const std::string option = levelOfDetailOption(lod);
    std::unique_ptr<vantor::Resource> resource;
    try {
        resource = vantor::getPresentResource(name);
    } catch (const std::exception& e) {
        // The manager's own words name the resource: missing, or damaged.
        throw vantor::Failure(option + e.what());
    }
    try {
        return vantor::readLevelTemplate(resource->getStream());
    } catch (const std::exception&) {
        throw vantor::Failure(option + "resource '" + name + "' does not read as a level of detail (" +
                              vantor::currentExceptionText() + ")");
    }
}

void generateLod(int lod, const vantor::LevelTemplate& level, const std::string& lodFolder, MeshFormat format,
                 vantor::AvatarData& avatar) {
    // note: known only now; the run's own files are written by then.
    if (!level.keptVertices.empty() && level.keptVertices.back() >= avatar.vertices.size()) {
        throw vantor::Failure(levelOfDetailOption(lod) + "resource '" + levelOfDetailResource(lod) +
                              "' does not fit the head: it uses vertex " + std::to_string(level.keptVertices.back()) +
                              ", the head has " + std::to_string(avatar.vertices.size()));
    }
    vantor::applyLOD(level, avatar.vertices, avatar.faces, avatar.uvMapping, avatar.blendshapes);
    // The level is cut out of the unsplit head's numbering: no vertex of it repeats another.
    avatar.vertexSources.clear();

    if (!doesDirectoryExist(lodFolder)) {
        makeDirectory(lodFolder);
    }
    const std::string modelPath =
        pathJoin(lodFolder, vantor::getLODFilenameFromIndex(lod, getFileExtensionForMeshFormat(format)));
    const std::string texturePath = pathJoin(lodFolder, filenames::avatarTextureFilename);
    tesmo::saveModel(modelPath, &avatar.vertices, nullptr, &avatar.faces, &avatar.uvMapping, texturePath,
                     &avatar.texture, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr,
                     nullptr, &avatar.blendshapes, &avatar.additionalTextures);
    // FBX carries the sets inside the model file.
    if (format != MESH_FORMAT_FBX && !avatar.blendshapes.empty()) {
        saveBinBlendshapes(pathJoin(lodFolder, filenames::blendshapesFolder), avatar.blendshapes);
    }
}

namespace {

// A pose name becomes a file name inside the target folder: it must stay one plain
// component there.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

void applyMorphPoses(const std::string& posesFolder, const std::string& outputFolder, vantor::AvatarData& avatar,
                     MeshFormat format) {
    std::vector<MorphPose> poses;
    loadMorphPosesFromTextFiles(posesFolder, poses);
    if (avatar.blendshapes.empty()) {
        LOG(ERROR) << "Unable to apply morph poses: blendshapes doesn't exist";
        return;
    }
    const std::string targetFolder = pathJoin(outputFolder, filenames::morphModelFolder);
    if (!doesDirectoryExist(targetFolder)) {
        makeDirectory(targetFolder);
    }
    const std::string texturePath = pathJoin(targetFolder, filenames::avatarTextureFilename);
    // Poses name the shapes as the model files do.
    const auto targetNames = tesmo::blendshapeTargetNames(avatar.blendshapes);
    for (const MorphPose& pose : poses) {
        if (!isPlainFileName(pose.name)) {
            LOG(ERROR) << "Morph pose skipped: its name \"" << pose.name << "\" is not a plain file name";
            continue;
        }
        vantor::Mesh mesh{std::string()};
        mesh.vertices = avatar.vertices;
        mesh.faces = avatar.faces;
        mesh.parametrization.uvMapping = avatar.uvMapping;
        mesh.parametrization.texture = avatar.texture;
        mesh.additionalTextures = avatar.additionalTextures;
        mesh.units = PHYSICAL_UNITS_METERS;
        mesh.encrypted = false;
        std::vector<std::string> unmatched;
        const auto weights = morphPoseShapeWeights(pose, targetNames, &unmatched);
        if (!unmatched.empty()) {
            // A mistyped or unqualified name would otherwise give the rest model without a word.
            std::ostringstream names;
            for (size_t i = 0; i < unmatched.size(); ++i) {
                names << (i == 0 ? "" : i + 1 == unmatched.size() ? " or " : ", ") << '"' << unmatched[i] << '"';
            }
            USER_LOG(WARNING) << "Morph pose file " << pose.path << ": no blendshape of the model is named "
                              << names.str() << "; " << (unmatched.size() == 1 ? "it moves" : "they move")
                              << " nothing";
        }
        std::vector<std::vector<cv::Point3f>> offsets;
        std::vector<float> coefficients;
        for (const auto& set : weights) {
            for (const auto& shape : set.second) {
                offsets.push_back(avatar.blendshapes.at(set.first).at(shape.first));
                coefficients.push_back(shape.second);
            }
        }
        moveMeshVertices(mesh, offsets, coefficients);
        // A head split at its UV seams (glTF, GLB) gets the normals of its unsplit posed
        // surface: the writer, seeing the split head only, would crease every seam.
        const bool split = !avatar.vertexSources.empty();
        if (split) {
            CHECK_EQ(avatar.vertexSources.size(), mesh.vertices.size()) << "the avatar's vertex sources";
            mesh.verticesNormals = vantor::sharedSeamNormals(mesh.vertices, mesh.faces, avatar.vertexSources);
        }
        const std::string path = pathJoin(targetFolder, pose.name + "." + meshFormatToString(format));
        mesh.save(path, texturePath, true, split, nullptr, false);
    }
}

int runWithExitCodes(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::logic_error& e) {
        LOG(ERROR) << "Logic error: " << vantor::exceptionText(e);
        return -1;
    } catch (const std::runtime_error& e) {
        LOG(ERROR) << "Runtime error: " << vantor::exceptionText(e);
        return -2;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception: " << vantor::exceptionText(e);
        return -3;
    } catch (...) {
        LOG(ERROR) << "Unknown exception.";
        return -4;
    }
}

int runVantorAvatar(int argc, char** argv, int cpuFeatures, std::ostream& out) {
    if (argc < 4) {
        for (const char* line : kUsage) {
            out << line << std::endl;
        }
        return 1;
    }
    const std::string inputImageFilename = argv[1];
    const std::string outputFolder = argv[2];
    const std::string resourcesPath = argv[3];

    const HeadPipelineSubtype subtypeOption = getArgValue(argc, argv, "-pipelineSubtype", BUST_MOBILE);
    const MeshFormat meshFormat = getArgValue(argc, argv, "-f", MESH_FORMAT_PLY);
    const std::string paramsFile = getArgValue(argc, argv, "-paramsFile", std::string());
    const int lod = getArgValue(argc, argv, "-lod", 0);
    const std::string morphPosesFolder = getArgValue(argc, argv, "-morphPosesDir", std::string());
    bool logFlag = false;
    for (int i = 4; i < argc; ++i) {
        logFlag = logFlag || std::string(argv[i]) == "-log";
    }

    ensureVantorInitialized(argv[0], "", logFlag);
    // The model writers reach the FBX export through this hook: io sits below the mesh.
    vantor::registerFbxModelSaver();

    // Every local below is destroyed before an escaping exception is logged, in the
    // reverse order of construction.
    return runWithExitCodes([&]() -> int {
        if ((cpuFeatures & kCpuFeatureAvx) == 0) {
            LOG(ERROR) << "CPU isn't supported!";
            return -5;
        }
        // Checked before anything is built or emptied: the poses are read only after the
        // whole avatar, much too late to learn that they cannot be.
        if (!morphPosesFolder.empty() && !doesDirectoryExist(morphPosesFolder)) {
            throw vantor::Failure("-morphPosesDir " + morphPosesFolder + " is not a folder");
        }
        warnAboutUnknownOptionValues(argc, argv);

        // Starts the task pool and installs the fast network kernels; built first and
        // destroyed last, after every network object.
        const DnnInit dnnInit(false);

        // The resources path is not checked here: a missing resource fails where it is read.
        const InstalledResourceManager resourceManager(resourcesPath);
        const int64_t startTicks = cv::getTickCount();

        HeadPipelineParameters parameters{std::string()};
        parameters.subtype = subtypeOption;
        const bool parametersRead = parameters.initParams(paramsFile, true);
        warnAboutParameters(paramsFile, parametersRead, parameters, meshFormat);
        parameters.outputMeshFormat = meshFormat;
        parameters.saveHaircutMeshes = true;
        warnAboutIgnoredLevelOfDetail(getArgValue(argc, argv, "-lod", std::string()), lod, parameters.subtype);

        // The level is made after the whole avatar is written: its template is read now,
        // so that one that cannot be read refuses the run before any work.
        const bool makeLevel = lod >= 1 && lod <= 7 && parameters.subtype == HEAD_MOBILE;
        vantor::LevelTemplate level;
        if (makeLevel) {
            level = readLevelOfDetail(lod);
        }

        // The photo is decoded whole before the output folder is checked; the pipeline
        // takes it from memory.
        vantor::InputImageData input;
        input.imageFilename = inputImageFilename;
        cv::Mat photo;
        cv::ICCProfileColorSpace colorSpace = cv::ICC_NONE;
        const auto failed = [](int code) {
            LOG(ERROR) << "Avatar generation failed with error: " << code;
            return code;
        };
        const int intake = vantor::takeInputPhoto(input, photo, colorSpace);
        if (intake != 0) {
            return failed(intake);
        }
        input.image = std::move(photo);
        input.colorSpace = colorSpace;
        checkOutputFolder(outputFolder, resourcesPath, inputImageFilename);
        // The folder is emptied only right before the run's first file, so that a run
        // that ends before it (no face, a missing network, any failure) does not cost
        // the avatar of an earlier run, and yet never mixes its files with older ones.
        bool emptied = false;
        const auto emptyOnce = [&]() {
            if (!emptied) emptyOutputFolder(outputFolder);
            emptied = true;
        };

        vantor::AvatarData avatarData;
        // The driver takes the network manager but no stage runs it; it lives for the pipeline's run.
        const std::unique_ptr<vantor::DnnManager> dnnManager(vantor::createDnnManager());

        out << "Generating avatar subtype: " << headPipelineSubtype2string(parameters.subtype) << std::endl;
        out << "Avatar generation started..." << std::endl;

        int code;
        {
            const std::function<void(float)> callback = [&out](float fraction) { reportProgress(out, fraction); };
            const std::string serverAddress;
            code = vantor::runHeadPipelineApp(*dnnManager, std::move(input), parameters, outputFolder, serverAddress,
                                              callback, &avatarData, emptyOnce);
        }
        if (code != 0) {
            return failed(code);
        }
        // note: a run that wrote nothing (output mode 2) still leaves no older files.
        emptyOnce();

        if (makeLevel) {
            generateLod(lod, level, pathJoin(outputFolder, filenames::LODFolder), meshFormat, avatarData);
        }
        if (!morphPosesFolder.empty()) {
            applyMorphPoses(morphPosesFolder, outputFolder, avatarData, meshFormat);
        }

        const double seconds = static_cast<double>(cv::getTickCount() - startTicks) / cv::getTickFrequency();
        out << "Done. Overall time: " << seconds << "s" << std::endl;
        return 0;
    });
}

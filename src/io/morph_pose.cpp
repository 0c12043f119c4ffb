#include "io/morph_pose.h"

#include <cstdlib>

#include "core/check.h"
#include "io/text_files.h"
#include "utils/file_system.h"
#include "utils/string_utils.h"

bool loadMorphPose(std::vector<std::string> lines, MorphPose& pose) {
    for (const std::string& line : lines) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            LOG(ERROR) << "Invalid line: " << line;
            continue;
        }
        pose.weights[line.substr(0, equals)] = std::strtof(line.c_str() + equals + 1, nullptr);
    }
    return true;
}

bool loadMorphPose(const std::string& path, MorphPose& pose) {
    std::vector<std::string> lines;
    if (!loadLinesFromTextFile(path, lines)) return false;
    pose.name = getFilenameWithoutExtension(path);
    return loadMorphPose(lines, pose);
}

void loadMorphPosesFromTextFiles(const std::string& folder, std::vector<MorphPose>& poses) {
    poses.clear();
    std::vector<std::string> files;
    listFilesInDirectory(folder, files);
    for (const std::string& file : files) {
        if (!vantor::endsWith(file, ".txt")) continue;
        MorphPose pose;
        if (loadMorphPose(pathJoin(folder, file), pose)) poses.push_back(pose);
    }
}

#include "io/morph_pose.h"

#include <cstdlib>
#include <fstream>
#include <set>

#include "core/check.h"
#include "core/user_log.h"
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
    // note: a FIFO among the poses would block the opening, a device could be read without end.
    std::ifstream file;
    std::string reason;
    std::vector<std::string> lines;
    if (!openRegularFile(path, file, reason) || !loadLinesFromTextFile(file, lines)) {
        if (reason.empty()) reason = "cannot be read";
        USER_LOG(WARNING) << "Morph pose file " << path << " skipped (" << reason << ")";
        return false;
    }
    pose.name = getFilenameWithoutExtension(path);
    pose.path = path;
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

std::map<std::string, std::map<std::string, float>> morphPoseShapeWeights(
    const MorphPose& pose, const std::map<std::string, std::map<std::string, std::string>>& targetNames,
    std::vector<std::string>* unmatched) {
    std::map<std::string, std::map<std::string, float>> weights;
    std::set<std::string> matched;
    for (const auto& set : targetNames) {
        for (const auto& shape : set.second) {
            // From the most to the least particular; a later name that also matches is
            // still a name of this shape, not an unknown one.
            const std::string qualified = set.first + "/" + shape.first;
            bool weighted = false;
            for (const std::string* name : {&qualified, &shape.second, &shape.first}) {
                const auto entry = pose.weights.find(*name);
                if (entry == pose.weights.end()) continue;
                matched.insert(entry->first);
                if (!weighted) weights[set.first][shape.first] = entry->second;
                weighted = true;
            }
        }
    }
    if (unmatched != nullptr) {
        unmatched->clear();
        for (const auto& entry : pose.weights) {
            if (matched.count(entry.first) == 0) unmatched->push_back(entry.first);
        }
    }
    return weights;
}

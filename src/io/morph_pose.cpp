#include "io/morph_pose.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>

#include "core/check.h"
#include "core/user_log.h"
#include "utils/file_system.h"
#include "utils/string_utils.h"

namespace {

// Takes the entries of one line of the pose; an entry that is not name=weight, or has no
// name, is skipped with an ERROR line naming the file (or "Morph pose" for lines given
// in memory) and the line.
void addPoseEntries(const std::string& line, size_t lineNumber, MorphPose& pose) {
    std::istringstream words(line);
    std::string entry;
    while (words >> entry) {
        const size_t equals = entry.find('=');
        const char* fault = equals == std::string::npos ? "is not a name=weight entry (no blanks around \"=\")"
                            : equals == 0                ? "has no blendshape name"
                                                         : nullptr;
        if (fault != nullptr) {
            USER_LOG(ERROR) << (pose.path.empty() ? std::string("Morph pose") : "Morph pose file " + pose.path)
                            << ": line " << lineNumber << ": \"" << entry << "\" " << fault << "; it is skipped";
            continue;
        }
        pose.weights[entry.substr(0, equals)] = std::strtof(entry.c_str() + equals + 1, nullptr);
    }
}

}  // namespace

bool loadMorphPose(std::vector<std::string> lines, MorphPose& pose) {
    for (size_t i = 0; i < lines.size(); ++i) {
        addPoseEntries(lines[i], i + 1, pose);
    }
    return true;
}

bool loadMorphPose(const std::string& path, MorphPose& pose) {
    // note: a FIFO among the poses would block the opening, a device could be read without end.
    std::ifstream file;
    std::string reason;
    if (!openRegularFile(path, file, reason)) {
        USER_LOG(WARNING) << "Morph pose file " << path << " skipped (" << reason << ")";
        return false;
    }
    pose.name = getFilenameWithoutExtension(path);
    pose.path = path;
    std::string line;
    for (size_t number = 1; std::getline(file, line); ++number) {
        addPoseEntries(line, number, pose);
    }
    return true;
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

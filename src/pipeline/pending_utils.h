// Stand-ins for string and path helpers of the utilities module, used until it lands.
#pragma once

#include <string>
#include <vector>

namespace vantor {
// The size test comes first: without it, text.size() - ending.size() would wrap around and compare
// would throw.
inline bool endsWith(const std::string& text, const std::string& ending) {
    return ending.size() <= text.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}
// Runs of delimiters give no empty parts, so "a//b/" split at "/" gives {"a", "b"}; copying
// through c_str() ends the text at its first NUL character.
inline std::vector<std::string> splitString(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : std::string(text.c_str())) {
        if (delimiters.find(c) != std::string::npos) {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}
}  // namespace vantor

inline std::string pathJoin(const std::string& a, const std::string& b) { return a + "/" + b; }

#include <filesystem>
#include <sys/stat.h>

inline bool doesDirectoryExist(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
// Failures are kept in the error code and dropped, so a caller that needs the folder must check it
// with doesDirectoryExist.
inline void makeDirectoryWithParents(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}
// Removes every entry below path; the directory_iterator overload used here throws when path
// cannot be opened.
inline void cleanDirectory(const std::string& path, bool removeItself) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) std::filesystem::remove_all(entry.path());
    if (removeItself) std::filesystem::remove(path);
}

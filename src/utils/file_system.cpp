#include "utils/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <opencv2/core.hpp>

#include "core/check.h"

namespace fs = std::filesystem;

namespace {

// Longest path makeDirectoryWithParents accepts: the working buffer of the folder
// walk holds 4096 bytes with its terminating zero.
constexpr size_t kMaxCreatedPathLength = 4095;

// Last component of a path that may end in "/": "a/b/" names "b", as the command-line
// tools read it.
fs::path lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return fs::path(trimmed).filename();
}

// Where a copy or move of `source` to `target` lands: inside `target` when that is an
// existing folder, else at `target` itself.
fs::path landingPath(const std::string& source, const std::string& target) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) return fs::path(target) / lastComponent(source);
    return fs::path(target);
}

// Whether `inner` is `outer` or lies below it, after resolving links and "..".
bool isWithin(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const std::string a = fs::weakly_canonical(inner, ec).string();
    if (ec) return false;
    const std::string b = fs::weakly_canonical(outer, ec).string();
    if (ec || b.empty()) return false;
    if (a.size() < b.size() || a.compare(0, b.size(), b) != 0) return false;
    return a.size() == b.size() || b.back() == '/' || a[b.size()] == '/';
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Removes one entry: a file, a symbolic link (never what it points to) or an empty
// folder. One that is already gone counts as removed.
void removeEntry(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw std::system_error(ec, "cannot remove " + path);
}

// Removes the folder's non-hidden content, files first, then each sub-folder with its
// content. True when nothing is left in it; a hidden entry at any depth is kept, and so
// is every folder above it.
bool emptyFolder(const std::string& path) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    listContentInDirectory(path, &folders, &files, false);
    const auto hidden = [](const std::string& name) { return name[0] == '.'; };
    bool keptHidden = false;
    // note: symbolic links are listed among the files, so the link itself goes.
    for (const std::string& name : files) {
        if (hidden(name)) {
            keptHidden = true;
        } else {
            removeEntry(pathJoin(path, name));
        }
    }
    for (const std::string& name : folders) {
        if (name == "." || name == "..") continue;
        if (hidden(name)) {
            keptHidden = true;
        } else if (emptyFolder(pathJoin(path, name))) {
            removeEntry(pathJoin(path, name));
        } else {
            keptHidden = true;
        }
    }
    return !keptHidden;
}

}  // namespace

bool doesDirectoryExist(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool doesFileExist(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

// What a file that is not a regular one is, by its mode.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

bool refusedByStatus(const struct stat& status, std::string& reason) {
    if (S_ISREG(status.st_mode)) return false;
    reason = std::string("not a regular file: ") + fileKind(status.st_mode);
    return true;
}

std::string cannotBeOpened(int error) { return std::string("cannot be opened: ") + std::strerror(error); }

}  // namespace

bool checkRegularFile(const std::string& path, std::string& reason) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        reason = cannotBeOpened(errno);
        return false;
    }
    if (refusedByStatus(status, reason)) return false;
    // note: O_NONBLOCK keeps a FIFO put in the path's place since the stat from blocking
    // the open; O_NOCTTY keeps a terminal from becoming the controlling one.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        reason = cannotBeOpened(errno);
        return false;
    }
    const bool statusRead = fstat(descriptor, &status) == 0;
    const int statusError = errno;
    close(descriptor);
    if (!statusRead) {
        reason = cannotBeOpened(statusError);
        return false;
    }
    return !refusedByStatus(status, reason);
}

bool openRegularFile(const std::string& path, std::ifstream& stream, std::string& reason,
                     std::ios::openmode mode) {
    if (stream.is_open()) stream.close();
    if (!checkRegularFile(path, reason)) return false;
    errno = 0;
    stream.open(path, mode | std::ios::in);
    if (!stream.is_open()) {
        reason = errno != 0 ? cannotBeOpened(errno) : std::string("cannot be opened");
        return false;
    }
    return true;
}

std::string pathToFilename(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string getDirectory(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string getFilenameWithoutExtension(const std::string& path) {
    const std::string name = pathToFilename(path);
    const size_t pos = name.find_last_of('.');
    return pos == std::string::npos ? name : name.substr(0, pos);
}

std::string getFilenameExtension(const std::string& path) {
    const size_t pos = path.find_last_of('.');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string getBasePath(const std::string& path) {
    const size_t pos = path.find_last_of('/');
    if (pos != std::string::npos) return path.substr(0, pos);
    return doesDirectoryExist(path) ? path : std::string(".");
}

std::string extractBasename(const std::string& path, const std::string& separators) {
    const size_t end = path.find_last_not_of(separators);
    if (end == std::string::npos) return std::string();
    const size_t before = path.find_last_of(separators, end);
    const size_t begin = before == std::string::npos ? 0 : before + 1;
    return path.substr(begin, end - begin + 1);
}

std::ifstream::pos_type filesize(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return std::ifstream::pos_type(-1);
    return file.tellg();
}

int copyFile(const std::string& source, const std::string& target) {
    std::error_code ec;
    if (!fs::exists(source, ec) || fs::is_directory(source, ec)) return 1;
    const fs::path landing = landingPath(source, target);
    if (fs::exists(landing, ec) && fs::equivalent(source, landing, ec)) return 1;
    fs::copy_file(source, landing, fs::copy_options::overwrite_existing, ec);
    return ec ? 1 : 0;
}

int moveFile(const std::string& source, const std::string& target) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec))) return 1;
    const fs::path landing = landingPath(source, target);
    fs::rename(source, landing, ec);
    if (!ec) return 0;
    if (ec != std::errc::cross_device_link) return 1;
    // note: another file system: copy everything, then remove the source.
    fs::copy(source, landing,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    if (ec) return 1;
    fs::remove_all(source, ec);
    return ec ? 1 : 0;
}

int copyDirectory(const std::string& source, const std::string& target) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(source, ec);
    if (!fs::exists(status)) return 1;
    const fs::path landing = landingPath(source, target);
    if (fs::is_directory(fs::status(source, ec))) {
        // A tree copied into itself would grow while it is walked.
        if (isWithin(landing, source)) return 1;
        if (fs::exists(landing, ec) && !fs::is_directory(landing, ec)) return 1;
        fs::create_directory(landing, ec);
        if (ec) return 1;
    }
    fs::copy(source, landing,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    return ec ? 1 : 0;
}

void makeDirectory(const std::string& path) {
    if (doesDirectoryExist(path)) return;
    int status = mkdir(path.c_str(), 0775);
    const int error = errno;
    // Another thread or process may have created it between the test and mkdir.
    if (status != 0 && error == EEXIST && doesDirectoryExist(path)) status = 0;
    CHECK_EQ(status, 0) << path << ": " << std::strerror(error);
}

void makeDirectoryWithParents(const std::string& path) {
    CHECK_LE(path.size(), kMaxCreatedPathLength) << "path is too long: " << path;
    std::string buffer = path;
    if (!buffer.empty() && buffer.back() == '/') buffer.pop_back();
    // From the second character on, so that the leading "/" of an absolute path does
    // not produce an empty prefix.
    for (size_t i = 1; i < buffer.size(); ++i) {
        if (buffer[i] == '/') makeDirectory(buffer.substr(0, i));
    }
    makeDirectory(buffer);
}

void readLinesInFile(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::ifstream file(path);
    if (!file.is_open()) {
        throw cv::Exception(cv::Error::StsBadArg, "Cannot open file " + path, "readLinesInFile", __FILE__, __LINE__);
    }
    for (std::string line; std::getline(file, line, '\n');) lines.push_back(line);
}

void listContentInDirectory(const std::string& path, std::vector<std::string>* folders,
                            std::vector<std::string>* files, bool skipHidden) {
    if (folders) folders->clear();
    if (files) files->clear();
    DIR* dir = opendir(path.c_str());
    CHECK(dir != 0) << path;
    std::unique_ptr<DIR, DirCloser> closer(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (skipHidden && !name.empty() && name[0] == '.') continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out; ask without following links, so a
            // link to a folder stays among the other entries.
            struct stat info;
            isFolder = lstat(pathJoin(path, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (isFolder) {
            if (folders) folders->push_back(name);
        } else if (files) {
            files->push_back(name);
        }
    }
    closer.reset();
    if (folders) std::sort(folders->begin(), folders->end());
    if (files) std::sort(files->begin(), files->end());
}

void listFoldersInDirectory(const std::string& path, std::vector<std::string>& folders) {
    listContentInDirectory(path, &folders, nullptr, true);
}

void listFilesInDirectory(const std::string& path, std::vector<std::string>& files) {
    listContentInDirectory(path, nullptr, &files, true);
}

void cleanDirectory(const std::string& path, bool removeSelf) {
    if (emptyFolder(path) && removeSelf) removeEntry(path);
}

bool areFilesIdentical(const std::string& first, const std::string& second) {
    if (pathToFilename(first) != pathToFilename(second)) {
        LOG(ERROR) << "Files " << first << " and " << second << " have different names";
        return false;
    }
    std::ifstream a(first, std::ios::binary | std::ios::ate);
    if (!a.is_open()) {
        LOG(ERROR) << "Error: can't open file from " << first;
        return false;
    }
    std::ifstream b(second, std::ios::binary | std::ios::ate);
    if (!b.is_open()) {
        LOG(ERROR) << "Error: can't open file from " << second;
        return false;
    }
    if (a.tellg() != b.tellg()) {
        LOG(ERROR) << "Files " << first << " and " << second << " have different size";
        return false;
    }
    a.seekg(0);
    b.seekg(0);
    return std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(b));
}

bool areFoldersIdentical(const std::string& first, const std::string& second) {
    std::vector<std::string> foldersA, filesA, foldersB, filesB;
    listContentInDirectory(first, &foldersA, &filesA, true);
    listContentInDirectory(second, &foldersB, &filesB, true);

    if (foldersA.size() != foldersB.size()) {
        LOG(ERROR) << "Folders " << first << " and " << second << " have different number of folders";
        return false;
    }
    bool identical = true;
    for (size_t i = 0; i < foldersA.size(); ++i) {
        if (foldersA[i] != foldersB[i]) {
            LOG(ERROR) << "Folders " << foldersA[i] << " and " << foldersB[i] << " have different names";
            return false;
        }
        if (identical) identical = areFoldersIdentical(pathJoin(first, foldersA[i]), pathJoin(second, foldersB[i]));
    }

    if (filesA.size() != filesB.size()) {
        LOG(ERROR) << "Folders " << first << " and " << second << " have different number of files";
        return false;
    }
    for (size_t i = 0; i < filesA.size(); ++i) {
        if (!areFilesIdentical(pathJoin(first, filesA[i]), pathJoin(second, filesB[i]))) {
            LOG(ERROR) << filesA[i] << " and " << filesB[i] << " not identical";
            identical = false;
        }
    }
    return identical;
}

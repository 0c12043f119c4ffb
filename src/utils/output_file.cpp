#include "utils/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "core/check.h"

namespace {

// Room left in a 255-byte file name for the name part of a temporary, after the dot
// in front and ".<pid>.<serial>.part" behind.
constexpr size_t kNameBytesInTemporary = 200;
// Exclusive creation is retried with the next serial while a stale temporary of an
// earlier process with the same id is in the way.
constexpr int kCreationAttempts = 100;

std::atomic<unsigned long long> nextSerial{0};

std::string openFailure(const std::string& path, int error) {
    return "Could not open file for writing, file: " + path + " (" + std::strerror(error) + ")";
}

std::string writeFailure(const std::string& path, int error) {
    return "Could not write file: " + path + " (" + std::strerror(error) + ")";
}

// The folder part of `path` with its trailing "/" ("" for a bare name), and the name.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file that writing to `path` must replace: a symbolic link is followed (as
// opening the path for writing would), so that the link stays and its target changes.
// A link whose target does not exist is replaced itself.
std::string fileBehind(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    struct FreeDeleter {
        void operator()(char* p) const { std::free(p); }
    };
    const std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
    return resolved ? std::string(resolved.get()) : path;
}

// Creates a new temporary beside `path`; -1 with errno set when it cannot.
int createTemporary(const std::string& path, std::string& temporary) {
    std::string folder, name;
    splitPath(path, folder, name);
    const std::string prefix = folder + "." + name.substr(0, kNameBytesInTemporary) + "." + std::to_string(getpid()) + ".";
    for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
        temporary = prefix + std::to_string(nextSerial.fetch_add(1)) + ".part";
        // note: 0666 less the umask, the mode an ofstream would have given the file.
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes every byte, through short writes and interruptions; false with errno set.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Brings the file's data to the disk before its new name: a crash must not leave the
// name on a file whose blocks were never written. False with errno set.
bool syncData(int fd) {
    while (fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        // note: a file system that cannot sync (some FUSE ones) still gets the file.
        return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
    }
    return true;
}

// A device or a pipe has no content to keep whole, and renaming over it would replace
// the device node itself: it is written in place.
bool writeInPlace(const std::string& target, const std::string& path, const char* data, size_t size,
                  std::string& error) {
    const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = openFailure(path, errno);
        return false;
    }
    bool ok = writeAll(fd, data, size);
    int cause = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (!ok) error = writeFailure(path, cause);
    return ok;
}

}  // namespace

bool tryWriteFileAtomically(const std::string& path, const void* data, size_t size, std::string& error) {
    const char* bytes = static_cast<const char*>(data);
    const std::string target = fileBehind(path);
    struct stat info;
    const bool replacing = stat(target.c_str(), &info) == 0;
    if (replacing) {
        // note: rename() would replace an empty folder by the file; a folder is never replaced.
        if (S_ISDIR(info.st_mode)) {
            error = openFailure(path, EISDIR);
            return false;
        }
        if (!S_ISREG(info.st_mode)) return writeInPlace(target, path, bytes, size, error);
    }

    std::string temporary;
    const int fd = createTemporary(target, temporary);
    if (fd < 0) {
        error = openFailure(path, errno);
        return false;
    }
    // A replaced file keeps its permissions, as it would when truncated and rewritten.
    bool ok = (!replacing || fchmod(fd, info.st_mode & 07777) == 0) && writeAll(fd, bytes, size) && syncData(fd);
    int cause = ok ? 0 : errno;
    // A close that fails reports a write that failed late (network file systems).
    if (close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        cause = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        error = writeFailure(path, cause);
    }
    return ok;
}

void writeFileAtomically(const std::string& path, const void* data, size_t size) {
    std::string error;
    if (!tryWriteFileAtomically(path, data, size, error)) LOG(FATAL) << error;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    writeFileAtomically(path, bytes.data(), bytes.size());
}

void writeImageAtomically(const std::string& path, const cv::Mat& image, const std::vector<int>& params) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    CHECK(dot != std::string::npos && (slash == std::string::npos || dot > slash))
        << "Could not write image " << path << ": the name has no extension to choose the format by";
    std::vector<unsigned char> encoded;
    CHECK(cv::imencode(path.substr(dot), image, encoded, params)) << "Could not encode image " << path;
    writeFileAtomically(path, encoded.data(), encoded.size());
}

bool canCreateFileAt(const std::string& path) {
    std::string folder, name;
    splitPath(path, folder, name);
    if (folder.empty()) folder = ".";
    return !name.empty() && isFolder(folder) && access(folder.c_str(), W_OK | X_OK) == 0 && !isFolder(path);
}

bool tryCreateFileIn(const std::string& folder, std::string& error) {
    std::string temporary;
    const int fd = createTemporary(folder + "/write-check", temporary);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(temporary.c_str());
    return true;
}

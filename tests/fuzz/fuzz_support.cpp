/*
 * Shared helpers of the fuzz targets: an out-of-memory abort, a one-time logging silence, and a
 * per-process scratch folder for readers that take only paths. The folder is a function-local
 * static, created on the first call to scratchFolder and removed by its destructor at normal exit.
 * writeScratchFile puts every file there and aborts when a write fails, so a reader never runs on
 * a partial file.
 */
#include "fuzz_support.h"

#include <glog/logging.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

namespace vantor_fuzz {

namespace fs = std::filesystem;

void reportOutOfMemory() {
    std::fprintf(stderr, "a reader ran out of memory: it allocated beyond what its input holds\n");
    std::abort();
}

void quietLogging() {
    static const bool done = [] {
        // Above FATAL: nothing is written, but failed checks still throw.
        FLAGS_minloglevel = 4;
        FLAGS_logtostderr = true;
        return true;
    }();
    (void)done;
}

namespace {

struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "vantor-fuzz-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so the pattern string itself becomes the folder's
        // path.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& scratchFolder() {
    static ScratchFolder folder;
    return folder.path;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = scratchFolder() + "/" + name;
    // Truncation keeps a shorter input from leaving behind bytes of a longer earlier one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write the scratch file %s\n", path.c_str());
        std::abort();
    }
    return path;
}

std::string writeScratchFile(const std::string& name, const std::string& bytes) {
    return writeScratchFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace vantor_fuzz

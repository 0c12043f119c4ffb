// Shared pieces of the fuzz targets: each target is one LLVMFuzzerTestOneInput over
// one reader of outside bytes, built with libFuzzer by scripts/fuzz.sh and, as a plain
// replay program, run by CTest over the seed corpus and the collected inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include <opencv2/core.hpp>

namespace vantor_fuzz {

[[noreturn]] void reportOutOfMemory();

// Runs one reader call. A clear error (any std::exception) is an accepted outcome;
// running out of memory is not: a reader must refuse before it allocates beyond what
// its input can hold, so std::bad_alloc, and OpenCV's failed allocation, abort and show
// as a finding.
template <typename Body>
int runReader(Body&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) reportOutOfMemory();
    } catch (const std::exception&) {
    }
    return 0;
}

// Silences logging (checks still throw) once per process.
void quietLogging();

// Writes the bytes to `name` in this process's scratch folder (created on first use,
// removed at exit) and returns the full path. Earlier files stay until overwritten.
std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size);
std::string writeScratchFile(const std::string& name, const std::string& bytes);
// The scratch folder itself.
const std::string& scratchFolder();

}  // namespace vantor_fuzz

// The entry point of every target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

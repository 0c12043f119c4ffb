// The plain (non-libFuzzer) form of a fuzz target: runs every input named on the
// command line, or every file of a named folder, through LLVMFuzzerTestOneInput, after
// the target's LLVMFuzzerInitialize when it has one.
//
// A file whose name ends in ".b64" is a collected input: its first line says what it
// is and its other lines are the Base64 of the input, gzip-compressed as well when
// the first line says "gzip-compressed". Any other file is the input itself.
// The address space may grow by a limited amount (--max-memory-mb, 4096 by default),
// so that a reader allocating without bound fails here as it would under the fuzzer.
// The limit counts from what the process has mapped at start, so a sanitizer's large
// shadow reservation is not charged against it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "resources/cdecode.h"
#include "utils/gzip.h"

namespace fs = std::filesystem;

// A target's set-up, called first as libFuzzer calls it; most targets have none.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string decodeCollected(const fs::path& path, const std::string& text) {
    const size_t lineEnd = text.find('\n');
    const std::string description = text.substr(0, lineEnd);
    std::string encoded = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
    encoded.erase(std::remove_if(encoded.begin(), encoded.end(), [](char c) { return c == '\n' || c == '\r'; }),
                  encoded.end());
    std::string bytes(encoded.size() * 3 / 4 + 3, '\0');
    base64_decodestate state;
    base64_init_decodestate(&state);
    bytes.resize(static_cast<size_t>(
        base64_decode_block(encoded.data(), static_cast<int>(encoded.size()), &bytes[0], &state)));
    if (description.find("gzip-compressed") == std::string::npos) return bytes;
    std::string inflated;
    if (!vantor::gzipInflate(bytes, inflated, size_t(256) << 20)) {
        std::fprintf(stderr, "%s: its line 1 says gzip, but the data does not inflate\n", path.c_str());
        std::exit(2);
    }
    return inflated;
}

// Bytes of address space mapped now (the first field of /proc/self/statm, in pages).
size_t mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void limitAddressSpace(size_t megabytes) {
    const rlim_t bytes = mappedBytes() + (megabytes << 20);
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::perror("setrlimit");
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    size_t maxMemoryMb = 4096;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string option = "--max-memory-mb=";
        if (argument.compare(0, option.size(), option) == 0) {
            maxMemoryMb = std::strtoull(argument.c_str() + option.size(), nullptr, 10);
            continue;
        }
        if (fs::is_directory(argument)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(argument)) {
                if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(argument)) {
            inputs.emplace_back(argument);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argument.c_str());
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s [--max-memory-mb=N] <input file or folder>...\n", argv[0]);
        return 2;
    }
    limitAddressSpace(maxMemoryMb);
    for (const fs::path& path : inputs) {
        std::string bytes = readFile(path);
        if (path.extension() == ".b64") bytes = decodeCollected(path, bytes);
        std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}

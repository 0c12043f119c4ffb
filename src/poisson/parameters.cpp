/*
 * Defines the option objects and the per-type helpers that cmdLineParameter<T> calls for int,
 * float, double and char*, which set defaults, copy, parse text, print and release. String values
 * and option names are heap copies made with malloc and released with free, so each option owns
 * its name and any string value. The globals at the end build every option during static
 * initialisation, each with its name and sometimes a default.
 */
#include "poisson/parameters.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace poisson {

namespace {

// Copies s and its terminating NUL into malloc'd memory that the caller frees with free. A null
// input gives null, and so does a failed allocation.
char* duplicate(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

}  // namespace

// The name is a private copy, so the caller's string may go away afterwards. set stays false until
// read runs.
cmdLineReadable::cmdLineReadable(const char* n) : set(false), name(duplicate(n)) {}
cmdLineReadable::~cmdLineReadable() { std::free(name); }
// A plain flag takes no argument, so it reports 0 arguments consumed.
int cmdLineReadable::read(char**, int) {
    set = true;
    return 0;
}
void cmdLineReadable::writeValue(char* buffer, size_t bufferSize) const {
    // A flag has no value text, so this writes an empty string, and writes nothing when the buffer
    // has no room.
    if (bufferSize > 0) buffer[0] = 0;
}

template <> int cmdLineInitialize<int>() { return 0; }
template <> float cmdLineInitialize<float>() { return 0.f; }
template <> double cmdLineInitialize<double>() { return 0.0; }
template <> char* cmdLineInitialize<char*>() { return nullptr; }

template <> int cmdLineCopy<int>(int t) { return t; }
template <> float cmdLineCopy<float>(float t) { return t; }
template <> double cmdLineCopy<double>(double t) { return t; }
// A string default is duplicated, so the parameter owns what a later read or its destructor frees.
template <> char* cmdLineCopy<char*>(char* t) { return duplicate(t); }

// Parsing is lenient because strtol and strtod stop at the first bad character: "12abc" reads as
// 12 and "abc" as 0, and no error is reported.
template <> int cmdLineStringToType<int>(const char* s) { return static_cast<int>(std::strtol(s, nullptr, 10)); }
template <> float cmdLineStringToType<float>(const char* s) { return static_cast<float>(std::strtod(s, nullptr)); }
template <> double cmdLineStringToType<double>(const char* s) { return std::strtod(s, nullptr); }
template <> char* cmdLineStringToType<char*>(const char* s) { return duplicate(s); }

// snprintf truncates to n bytes including the NUL, so 1234 written into a 3-byte buffer becomes
// "12".
template <> void cmdLineWriteValue<int>(int t, char* b, size_t n) { std::snprintf(b, n, "%d", t); }
// %f prints six decimals, so 1.5f becomes 1.500000.
template <> void cmdLineWriteValue<float>(float t, char* b, size_t n) { std::snprintf(b, n, "%f", t); }
template <> void cmdLineWriteValue<double>(double t, char* b, size_t n) { std::snprintf(b, n, "%f", t); }
template <> void cmdLineWriteValue<char*>(char* t, char* b, size_t n) { std::snprintf(b, n, "%s", t ? t : ""); }

template <> void cmdLineCleanUp<int>(int*) {}
template <> void cmdLineCleanUp<float>(float*) {}
template <> void cmdLineCleanUp<double>(double*) {}
// Nulling the pointer after free makes a second cleanup harmless, as in a read followed by the
// destructor.
template <> void cmdLineCleanUp<char*>(char** t) {
    std::free(*t);
    *t = nullptr;
}

// Declaration order: strings, flags, integers, floats.
cmdLineParameter<char*> In("in"), Out("out"), VoxelGrid("voxel"), Tree("tree"), Transform("xForm"), TempDir("tempDir");

cmdLineReadable Performance("performance"), NoComments("noComments"), PolygonMesh("polygonMesh"), ASCII("ascii"),
    Density("density"), LinearFit("linearFit"), PrimalVoxel("primalVoxel"), ExactInterpolation("exact"),
    Normals("normals"), Colors("colors"), NonManifold("nonManifold"), ShowResidual("showResidual"),
    Verbose("verbose");

// Threads defaults to the processor count OpenMP reports, taken during static initialisation.
// KernelDepth has no default and starts at 0.
cmdLineParameter<int> Depth("depth", 8), KernelDepth("kernelDepth"), Iters("iters", 8), FullDepth("fullDepth", 5),
    BaseDepth("baseDepth", 0), BaseVCycles("baseVCycles", 1), MaxMemoryGB("maxMemory", 0),
    Threads("threads", omp_get_num_procs());

// PointWeight is built with only a name, so it starts at 0.
cmdLineParameter<float> DataX("data", 32.f), SamplesPerNode("samplesPerNode", 1.5f), Scale("scale", 1.1f),
    Width("width", 0.f), Confidence("confidence", 0.f), ConfidenceBias("confidenceBias", 0.f),
    CGSolverAccuracy("cgAccuracy", 0.001f), PointWeight("pointWeight");

}  // namespace poisson

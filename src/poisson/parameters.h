// The reconstruction's settings: named option objects with their defaults. Nothing parses
// a command line into them; the entry sets PointWeight on every call.
#pragma once

#include <cstddef>

namespace poisson {

// A named flag; `set` means the option was given.
class cmdLineReadable {
public:
    explicit cmdLineReadable(const char* name);
    virtual ~cmdLineReadable();
    cmdLineReadable(const cmdLineReadable&) = delete;
    cmdLineReadable& operator=(const cmdLineReadable&) = delete;

    // Marks the flag set; consumes no argument.
    virtual int read(char** arguments, int count);
    // Writes the value as text into buffer (at most bufferSize bytes, NUL included).
    virtual void writeValue(char* buffer, size_t bufferSize) const;

    bool set;
    char* name;
};

template <typename T>
T cmdLineInitialize();
template <typename T>
T cmdLineCopy(T t);
template <typename T>
T cmdLineStringToType(const char* str);
template <typename T>
void cmdLineWriteValue(T t, char* buffer, size_t bufferSize);
template <typename T>
void cmdLineCleanUp(T* t);

// A named typed option: int, float or char* (an owned string, null when absent).
template <typename T>
class cmdLineParameter : public cmdLineReadable {
public:
    explicit cmdLineParameter(const char* name) : cmdLineReadable(name), value(cmdLineInitialize<T>()) {}
    cmdLineParameter(const char* name, T v) : cmdLineReadable(name), value(cmdLineCopy<T>(v)) {}
    ~cmdLineParameter() override { cmdLineCleanUp(&value); }

    // Takes the first argument as the value; 0 without change when count <= 0.
    int read(char** arguments, int count) override {
        if (count <= 0) return 0;
        cmdLineCleanUp(&value);
        value = cmdLineStringToType<T>(arguments[0]);
        set = true;
        return 1;
    }
    void writeValue(char* buffer, size_t bufferSize) const override { cmdLineWriteValue<T>(value, buffer, bufferSize); }

    T value;
};

// Option globals (option names in quotes in parameters.cpp).
extern cmdLineParameter<char*> In, Out, VoxelGrid, Tree, Transform, TempDir;
extern cmdLineReadable Performance, NoComments, PolygonMesh, ASCII, Density, LinearFit, PrimalVoxel, ExactInterpolation,
    Normals, Colors, NonManifold, ShowResidual, Verbose;
extern cmdLineParameter<int> Depth, KernelDepth, Iters, FullDepth, BaseDepth, BaseVCycles, MaxMemoryGB, Threads;
extern cmdLineParameter<float> DataX, SamplesPerNode, Scale, Width, Confidence, ConfidenceBias, CGSolverAccuracy,
    PointWeight;

}  // namespace poisson

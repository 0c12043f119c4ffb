// Fuzz target: Depth images turned into points and normals. Byte 0 is the row count,
// byte 1 the column count (each 1 to 64), byte 2 the depth type (even: 16-bit
// millimetres, odd: float metres), byte 3 non-zero to give the camera a size one
// column wider than the image; then fx, fy, cx, cy as four little-endian floats, then
// the depth values (the input is skipped when they are too few).
#include "fuzz_support.h"

#include <cstring>

#include "face/capture_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const size_t header = 4 + 4 * sizeof(float);
    if (size < header) return 0;
    const int rows = 1 + data[0] % 64, cols = 1 + data[1] % 64;
    const int type = data[2] % 2 == 0 ? CV_16U : CV_32F;
    float intrinsics[4];
    std::memcpy(intrinsics, data + 4, sizeof(intrinsics));
    cv::Mat depth(rows, cols, type);
    const size_t bytes = depth.total() * depth.elemSize();
    if (size - header < bytes) return 0;
    std::memcpy(depth.data, data + header, bytes);
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(cols + (data[3] != 0 ? 1 : 0), rows));
    camera.setIntrinsicParameters(intrinsics[0], intrinsics[1], intrinsics[2], intrinsics[3]);
    vantor_fuzz::runReader([&] {
        cv::Mat points, normals;
        reconstructGeneratedPointCloud(camera, depth, &points, &normals);
    });
    return 0;
}

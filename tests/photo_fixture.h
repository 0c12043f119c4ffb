// Photo files made for the tests: headers that declare a size their data does not hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace vantor_test {

inline std::string bigEndianNumber(uint32_t value, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
}

// A PNG signature and header declaring the size, and no image data.
inline std::string pngHeaderOnly(uint32_t width, uint32_t height) {
    using namespace std::string_literals;
    return "\x89PNG\r\n\x1A\n"s + bigEndianNumber(13, 4) + "IHDR" + bigEndianNumber(width, 4) +
           bigEndianNumber(height, 4) + "\x08\x02\x00\x00\x00\x00\x00\x00\x00"s;
}

// A JPEG of `photo` whose frame header then declares the given size instead.
inline std::string jpegDeclaring(const cv::Mat& photo, uint32_t width, uint32_t height) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", photo, bytes));
    std::string jpeg(bytes.begin(), bytes.end());
    const size_t frame = jpeg.find("\xFF\xC0");
    EXPECT_NE(frame, std::string::npos);
    if (frame != std::string::npos) {
        jpeg.replace(frame + 5, 4, bigEndianNumber(height, 2) + bigEndianNumber(width, 2));
    }
    return jpeg;
}

}  // namespace vantor_test

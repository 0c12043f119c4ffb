#include "utils/color_conversion.h"

#include <cmath>

#include "core/check.h"
#include "core/cv_parallel.h"

namespace {

// Linear value at which the sRGB code changes from i - 1 to i, for i in 0..256; the
// two outer entries are set afterwards to catch values outside 0..1.
struct CodeBoundaries {
    float b[257];
};

// Encoding runs without a power function: a coarse table at a step of 1/2048 gives
// a code at most one off, and the position of the value inside that code's interval
// (2.5 plus the offset in interval widths, rounded) picks the correction -1, 0 or +1.
template <int TableSize, int TableOffset>
struct EncodingTables {
    uchar coarse[TableSize];
    float slope[256];
    float offset[256];
    schar correction[8] = {-1, -1, -1, 0, 1, 1, 1, 1};

    EncodingTables() {
        CodeBoundaries bounds;
        for (int i = 0; i <= 256; ++i) bounds.b[i] = linearsRGB((i - 0.5f) / 255.0f);
        for (int k = 0; k < TableSize; ++k) {
            const float e = static_cast<float>(k - TableOffset) / 2048.0f;
            int low = 0;
            int high = 256;
            while (high - low > 1) {
                const int middle = (low + high) / 2;
                if (bounds.b[middle] <= e) {
                    low = middle;
                } else {
                    high = middle;
                }
            }
            coarse[k] = static_cast<uchar>(low);
        }
        bounds.b[0] = -1.0f;
        bounds.b[256] = 2.0f;
        for (int i = 0; i < 256; ++i) {
            slope[i] = 1.0f / (bounds.b[i + 1] - bounds.b[i]);
            offset[i] = 2.5f - slope[i] * bounds.b[i];
        }
    }

    uchar encode(float y) const {
        const uchar c = coarse[cvRound(2048.0f * y) + TableOffset];
        return static_cast<uchar>(c + correction[cvRound(y * slope[c] + offset[c])]);
    }
};

// Adobe RGB values reach about -0.399..1.399 after the matrix, Display P3 values
// about -0.225..1.225; the tables cover those ranges.
using AdobeTables = EncodingTables<4096, 1024>;
using DisplayP3Tables = EncodingTables<3072, 512>;

// Shared row loop of the two conversions: decode each pixel, let `Matrix` form the
// linear sRGB values, encode. Reads the tables only, so rows can run in parallel.
template <typename Matrix, typename Tables>
class SrgbConversionBody : public cv::ParallelLoopBody {
public:
    SrgbConversionBody(cv::Mat& image, const float* decode, const Tables& tables)
        : image_(image), decode_(decode), tables_(tables) {}

    void operator()(const cv::Range& rows) const override {
        for (int y = rows.start; y < rows.end; ++y) {
            uchar* p = image_.ptr<uchar>(y);
            for (int x = 0; x < image_.cols; ++x, p += 3) {
                float red, green, blue;
                Matrix::apply(decode_[p[2]], decode_[p[1]], decode_[p[0]], red, green, blue);
                p[0] = tables_.encode(blue);
                p[1] = tables_.encode(green);
                p[2] = tables_.encode(red);
            }
        }
    }

private:
    cv::Mat& image_;
    const float* decode_;
    const Tables& tables_;
};

struct AdobeRGBMatrix {
    static void apply(float r, float g, float b, float& red, float& green, float& blue) {
        // note: the red sum is formed in double precision (its green coefficient is a
        // double), then rounded to float.
        red = static_cast<float>(1.39822f * r - 0.3983 * g - 6.39558e-5f * b);
        green = 1.06317e-4f * r + 0.999914f * g + 1.81422e-6f * b;
        blue = 3.3306e-5f * r - 0.0429381f * g + 1.04297f * b;
    }
};

struct DisplayP3Matrix {
    static void apply(float r, float g, float b, float& red, float& green, float& blue) {
        red = 1.2249f * r - 0.2247f * g + 0.0f * b;
        green = -0.042f * r + 1.0419f * g + 0.0f * b;
        blue = -0.0197f * r - 0.0786f * g + 1.0979f * b;
    }
};

class CvtAdobeRGB2srgbBody : public SrgbConversionBody<AdobeRGBMatrix, AdobeTables> {
    using SrgbConversionBody::SrgbConversionBody;
};

class CvtDisplayP32srgbBody : public SrgbConversionBody<DisplayP3Matrix, DisplayP3Tables> {
    using SrgbConversionBody::SrgbConversionBody;
};

}  // namespace

float linearAdobeRGB(float x) {
    if (x <= 0.0f) return 0.0f;
    return std::pow(x, 2.19921875f);
}

float linearsRGB(float x) {
    if (x <= 0.04045f) return x / 12.92f;
    return std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float gammasRGB(float x) {
    if (x <= 0.0031308f) return x * 12.92f;
    return 1.055f * std::pow(x, 0.41666666f) - 0.055f;
}

void convertColorSpace(cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace) {
    if (image.type() != CV_8UC3) return;
    if (colorSpace == cv::ICC_NONE) return;
    if (colorSpace != cv::ICC_ADOBE_RGB_1998 && colorSpace != cv::ICC_DISPLAY_P3) {
        LOG(ERROR) << "Unknown icc profile color space!";
        return;
    }
    float decode[256];
    const bool adobe = colorSpace == cv::ICC_ADOBE_RGB_1998;
    for (int v = 0; v < 256; ++v) {
        const float x = static_cast<float>(v) / 255.0f;
        decode[v] = adobe ? linearAdobeRGB(x) : linearsRGB(x);
    }
    const cv::Range rows(0, image.rows);
    if (adobe) {
        const AdobeTables tables;
        vantor::cvParallelFor(rows, CvtAdobeRGB2srgbBody(image, decode, tables));
    } else {
        const DisplayP3Tables tables;
        vantor::cvParallelFor(rows, CvtDisplayP32srgbBody(image, decode, tables));
    }
}

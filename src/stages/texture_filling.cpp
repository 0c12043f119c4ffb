/*
 * Implements the texture-space helpers of the cylindrical head layout. The four functions share no
 * state and can be called in any order. getParameterizationAngle remaps a column
 * piecewise-linearly and then scales it to an angle. fillTexture works in stages: it wraps the
 * image horizontally by concatenation, optionally takes a median fill colour from the bottom rows,
 * adds replicate and constant borders, and optionally pads the result to 1024. computeNormalMap
 * builds three channels from Sobel slopes of the grey image, and resizeMeshTexture keeps the UVs
 * in step with a texture resize.
 */
#include "stages/texture_filling.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <vector>

#include "core/check.h"
#include "geometry/point_set_fitting.h"
#include "mesh/mesh.h"

namespace vantor {

// Maps x to u in [0, n - 1] with three linear pieces that meet at x = margin (u = stretched) and
// at x = n - margin - 1 (u = n - 1 - stretched). For n = 512, margin is 190 and stretched is 209.
// The sides rise about 1.1 u per column and the middle (511 - 418) / 131 ≈ 0.71, so column 190
// gives -2π·209/512 ≈ -2.56 rad.
float getParameterizationAngle(float x, int n) {
    const float margin = static_cast<float>((n * 190) / 512);
    const float stretched = static_cast<float>(static_cast<double>(n * 209) * 0.001953125);
    float u;
    if (x <= margin) {
        u = x * stretched / margin;
    } else if (x >= static_cast<float>(n) - margin - 1.0f) {
        // Uses the same slope as the first piece, anchored so that x = n - 1 gives u = n - 1.
        u = x * stretched / margin + static_cast<float>(n - 1) * (1.0f - stretched / margin);
    } else {
        const float numerator = (x - margin) * (static_cast<float>(n - 1) - 2.0f * stretched);
        const float denominator = (static_cast<float>(n) - 2.0f * margin) - 1.0f;
        u = static_cast<float>(static_cast<double>(numerator) / static_cast<double>(denominator) +
                               static_cast<double>(stretched));
    }
    const float fraction = u / static_cast<float>(n);
    return static_cast<float>(static_cast<double>(fraction) * -6.283185307179586);
}

void fillTexture(cv::Mat& texture, const cv::Mat& source, bool fillWithMedian, float wrapFraction, int pad,
                 bool padTo1024) {
    CHECK(!source.empty());
    CHECK_EQ(source.depth(), CV_8U);
    CHECK_GE(pad, 0);
    const int width = source.cols;
    // Example: width 1000 and wrapFraction 0.1 give left 100 and right 900. The wrapped image then
    // has 1200 columns: source columns 900–999, then all 1000, then 0–99.
    const int left = cvRound(static_cast<float>(width) * wrapFraction);
    const int right = cvRound(static_cast<double>(width) * (1.0 - static_cast<double>(wrapFraction)));
    // A fraction outside [0, 1] pushes left or right out of range, so it fails here before any
    // strip is cut.
    CHECK(left >= 0 && left <= width && right >= 0 && right <= width) << "wrap fraction " << wrapFraction;

    std::vector<cv::Mat> strips;
    if (right < width) strips.push_back(source.colRange(right, width));
    strips.push_back(source);
    if (left > 0) strips.push_back(source.colRange(0, left));
    cv::Mat wrapped;
    cv::hconcat(strips, wrapped);

    cv::Scalar fill = cv::Scalar::all(0);
    if (fillWithMedian) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<cv::Point3f> colours;
        colours.reserve(2 * static_cast<size_t>(wrapped.cols));
        const int channels = wrapped.channels();
        // Samples the last two rows of the wrapped image, wrapped strips included. A grey image
        // repeats its one value in all three coordinates, and any fourth channel is ignored.
        for (int row = std::max(0, wrapped.rows - 2); row < wrapped.rows; ++row) {
            const uchar* pixel = wrapped.ptr<uchar>(row);
            for (int col = 0; col < wrapped.cols; ++col, pixel += channels) {
                colours.emplace_back(pixel[0], channels > 1 ? pixel[1] : pixel[0], channels > 2 ? pixel[2] : pixel[0]);
            }
        }
        const cv::Point3f median = computeGeometricMedian(colours, 1000, 1e-6f);
        LOG(INFO) << "geometric median time: "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "s";
        fill = cv::Scalar(median.x, median.y, median.z);
    }

    cv::Mat extended;
    // Done in two steps so that the replicated rows sit above the constant rows at the bottom. The
    // result has 3·pad more rows than the source.
    cv::copyMakeBorder(wrapped, extended, pad, pad, 0, 0, cv::BORDER_REPLICATE);
    cv::copyMakeBorder(extended, texture, 0, pad, 0, 0, cv::BORDER_CONSTANT, fill);

    // Only the column count is padded towards 1024, and the rows get the same number of extra
    // rows. A square input therefore becomes 1024 by 1024, and a non-square one only logs. When
    // the width is already 1024 or more, the texture is left unchanged.
    if (padTo1024) {
        if (texture.rows != texture.cols) LOG(ERROR) << "not-square texture";
        const int extra = 1024 - texture.cols;
        if (extra > 0) {
            cv::Mat padded;
            cv::copyMakeBorder(texture, padded, 0, extra, 0, extra, cv::BORDER_CONSTANT, cv::Scalar::all(0));
            texture = padded;
        } else {
            LOG(ERROR) << "invalid pad: " << extra;
        }
    }
}

void computeNormalMap(const cv::Mat& image, cv::Mat& normalMap, bool invertY) {
    cv::Mat grey;
    if (image.type() == CV_8UC3) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else if (image.type() == CV_8UC4) {
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    } else if (image.type() == CV_8UC1) {
        grey = image;
    } else {
        LOG(FATAL) << "Not implemented yet";
    }

    std::vector<cv::Mat> channels(3);
    // Sobel output is 8-bit with scale 0.2 and offset 127. A flat area stores 127, and a ramp of
    // one grey level per pixel (raw response 8) stores 128.6, rounded to 129. Raw slopes beyond
    // about ±635 saturate to 0 or 255.
    cv::Sobel(grey, channels[2], CV_8U, 1, 0, 3, 0.2, 127, cv::BORDER_REFLECT_101);
    cv::Sobel(grey, channels[1], CV_8U, 0, 1, 3, 0.2, 127, cv::BORDER_REFLECT_101);
    CHECK_EQ(channels[2].type(), CV_8UC1);
    CHECK_EQ(channels[1].type(), CV_8UC1);

    // Blue is computed from the green values before the invertY flip, so the flip leaves blue
    // unchanged.
    channels[0].create(grey.size(), CV_8UC1);
    for (int row = 0; row < grey.rows; ++row) {
        const uchar* x = channels[2].ptr<uchar>(row);
        const uchar* y = channels[1].ptr<uchar>(row);
        uchar* z = channels[0].ptr<uchar>(row);
        for (int col = 0; col < grey.cols; ++col) {
            const float fx = x[col];
            const float fy = y[col];
            z[col] = cv::saturate_cast<uchar>(5.0f * std::sqrt(fx * fx + fy * fy));
        }
    }
    // Mirrors green around 127.5, so 127 becomes 128.
    if (invertY) cv::subtract(cv::Scalar::all(255), channels[1], channels[1]);

    cv::Mat merged;
    cv::merge(channels, merged);
    cv::blur(merged, normalMap, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
}

void resizeMeshTexture(Mesh& mesh, const cv::Size& size) {
    const cv::Mat& texture = mesh.parametrization.texture;
    // Checked before the UVs change, so an untextured mesh is left as it was.
    CHECK(!texture.empty()) << "the mesh has no texture to resize";
    // The ratios use the old texture size, so they must be taken before the texture is replaced.
    // Resizing 1024 to 512 multiplies every UV by 0.5, which treats UVs as pixel coordinates of
    // the main texture.
    const double fx = static_cast<double>(size.width) / texture.cols;
    const double fy = static_cast<double>(size.height) / texture.rows;
    for (auto& corners : mesh.parametrization.uvMapping) {
        for (auto& uv : corners) {
            uv.x *= fx;
            uv.y *= fy;
        }
    }
    cv::Mat resized;
    cv::resize(texture, resized, size, 0, 0, cv::INTER_CUBIC);
    mesh.parametrization.texture = resized;
    // Each additional texture is resized to `size` whatever its own size, while the UVs follow
    // only the main texture's ratio.
    for (auto& entry : mesh.additionalTextures) {
        cv::Mat extra;
        cv::resize(entry.second, extra, size, 0, 0, cv::INTER_CUBIC);
        entry.second = extra;
    }
}

}  // namespace vantor

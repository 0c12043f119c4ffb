/*
 * Shifts texture colours in place and writes a colour as JSON. Each public function checks its
 * inputs, then visits every pixel once, computes the new channel values in floating point and
 * stores them once through saturate_cast. The two eye functions build one shift per colour from
 * the template colours in RecoloringEyesParameters. They pass it through applyDarkIrisCorrection,
 * whose sign is chosen so that the correction always lowers the pixel. saveColor8UC3 only converts
 * a colour and touches no texture.
 */
#include "texture/recoloring.h"

#include <json/value.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "pipeline/recoloring_eyes_parameters.h"
#include "texture/texture_checks.h"

namespace vantor {
namespace {

// Only the first `components` entries are tested, so callers can ignore a fourth channel.
bool hasNaN(const cv::Scalar& color, int components) {
    for (int c = 0; c < components; ++c)
        if (std::isnan(color[c])) return true;
    return false;
}

// The extra shift that keeps a dark iris colour's hue: a channel well below the
// brightest one is pulled down further, the more so the more saturated the colour. NaN
// components when the colour makes the exponent or the powers undefined; zero for a
// grey colour.
cv::Scalar darkIrisCorrection(const cv::Scalar& irisColor, bool& computed) {
    computed = false;
    // m is the brightest channel and a the mean; a is NaN whenever any of the three components is,
    // which makes the guard below return with computed false.
    const float m = static_cast<float>(std::max(std::max(irisColor[0], irisColor[1]), irisColor[2]));
    const float a = static_cast<float>((irisColor[0] + irisColor[1] + irisColor[2]) / 3.0);
    cv::Scalar d(0, 0, 0, 0);
    if (!(m > 0.f && a > 0.f)) return d;
    computed = true;
    // e grows with how far the brightest channel stands above the mean, so gamma rises with
    // saturation. For (50, 100, 200): m/a ≈ 1.714, e ≈ 5.18, gamma ≈ 15.1, f = 0.3, giving d ≈
    // (15, 30, 0).
    const double e = std::pow(10.0, static_cast<double>(m / a) - 1.0);
    const float gamma = static_cast<float>((e - 1.2589254161136902) / 0.25892541611369024);
    const float f = static_cast<float>(1.0 - irisColor[2] / m * 0.7);
    // The brightest channel always gets 0 here because its ratio to m is 1; a grey colour
    // therefore gets all zeros.
    for (int c = 0; c < 3; ++c) d[c] = irisColor[c] * f * (1.0 - std::pow(irisColor[c] / m, static_cast<double>(gamma)));
    return d;
}

// Applies the correction to `shift` with `sign`, or logs why it was skipped.
void applyDarkIrisCorrection(cv::Scalar& shift, const cv::Scalar& irisColor, double sign) {
    bool computed = false;
    const cv::Scalar d = darkIrisCorrection(irisColor, computed);
    if (!computed) return;
    if (hasNaN(d, 3)) {
        LOG(ERROR) << "Wrong color shift: " << cv::Vec4d(d[0], d[1], d[2], d[3]) << " computed from color: " << irisColor;
        return;
    }
    // recolorEyes passes +1 to a shift it later subtracts and recolorEyesTindra passes -1 to a
    // shift it adds, so in both cases the pixel ends up d lower.
    for (int c = 0; c < 3; ++c) shift[c] += sign * d[c];
}

}  // namespace

void recolorTexture(cv::Mat& texture, const cv::Mat& mask, const cv::Scalar& colorShift) {
    CHECK(mask.size() == texture.size());
    TEXTURE_CHECK(mask.type() == CV_8UC1);
    CHECK((texture.type() == CV_8UC3) || (texture.type() == CV_8UC4));
    if (texture.empty()) {
        LOG(WARNING) << "Empty texture!";
        return;
    }
    double shift[3];
    for (int c = 0; c < 3; ++c) shift[c] = std::isnan(colorShift[c]) ? 0.0 : colorShift[c];
    const int channels = texture.channels();
    for (int y = 0; y < texture.rows; ++y) {
        uchar* row = texture.ptr<uchar>(y);
        const uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < texture.cols; ++x) {
            if (m[x] == 0) continue;
            // A partial mask value scales the shift: mask 128 and shift 20 add about 10.04,
            // turning 100 into 110.
            const double a = m[x] / 255.0;
            uchar* px = row + x * channels;
            // Only the first three channels are written; with CV_8UC4 the stride of four skips the
            // fourth.
            for (int c = 0; c < 3; ++c) px[c] = cv::saturate_cast<uchar>(px[c] + shift[c] * a);
        }
    }
}

void recolorEyes(cv::Mat& texture, const cv::Scalar& irisColor, const cv::Scalar& scleraColor,
                 const RecoloringEyesParameters& parameters) {
    CHECK(texture.cols == eyeTextureSize);
    CHECK(texture.rows == eyeTextureSize);
    TEXTURE_CHECK(texture.type() == CV_8UC3);

    cv::Scalar scleraShift(0, 0, 0, 0);
    // The sclera shift is scaled by scleraShiftScale, but the iris shift below is not.
    if (!hasNaN(scleraColor, 4)) scleraShift = (parameters.scleraDefaultColor - scleraColor) * parameters.scleraShiftScale;
    cv::Scalar irisShift(0, 0, 0, 0);
    if (!hasNaN(irisColor, 4))
        for (int c = 0; c < 3; ++c) irisShift[c] = parameters.irisDefaultColor[c] - irisColor[c];
    applyDarkIrisCorrection(irisShift, irisColor, 1.0);

    const double radiusRange = parameters.irisMaxRadius - parameters.irisMinRadius;
    for (int y = 0; y < texture.rows; ++y) {
        cv::Vec3b* row = texture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < texture.cols; ++x) {
            double v[3] = {static_cast<double>(row[x][0]), static_cast<double>(row[x][1]),
                           static_cast<double>(row[x][2])};
            const float dx = static_cast<float>(x) - parameters.eyeCenter.x;
            const float dy = static_cast<float>(y) - parameters.eyeCenter.y;
            const double r = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);

            // Colour shift: iris inside, sclera outside, blended across the limbus.
            const bool black = row[x][0] == 0 && row[x][1] == 0 && row[x][2] == 0;
            // The black test reads the pixel before any change, so ignored pixels still get shadow
            // and glare.
            if (!(parameters.ignoreBlackPixels && black)) {
                // t is 0 inside irisMinRadius and 1 beyond irisMaxRadius, so the shift is pure
                // iris, pure sclera or a linear blend.
                const double t = std::min(1.0, std::max(0.0, (r - parameters.irisMinRadius) / radiusRange));
                const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                // Pixels whose colour length is below pupilMaxColorValue get a proportionally
                // smaller shift, which leaves the dark pupil nearly unchanged.
                const double k = std::min(1.0, length / parameters.pupilMaxColorValue);
                for (int c = 0; c < 3; ++c) v[c] -= (scleraShift[c] * t + irisShift[c] * (1.0 - t)) * k;
            }
            if (parameters.addEyelidShadow) {
                // dy/r is -1 straight above the centre, giving s = 1 and a factor of 0.2, and s
                // reaches 0 at dy/r = 0.4. At the centre itself dy/r is NaN, the test fails and
                // the pixel is not darkened.
                const double s = std::min(1.0, (0.4 - dy / r) / 1.2);
                if (s > 0)
                    for (double& value : v) value *= 1.0 - 0.8 * s;
            }
            if (parameters.addGlare) {
                const double distance = std::hypot(x - 230.0, y - 230.0);
                const double g = std::min(1.0, std::max(0.0, (distance - 5.0) / 10.0));
                // g is 0 within 5 pixels of (230, 230), making the pixel white, and reaches 1 at
                // 15 pixels, leaving it unchanged.
                for (double& value : v) value = value * g + (1.0 - g) * 255.0;
            }
            for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uchar>(v[c]);
        }
    }
}

void recolorEyesTindra(cv::Mat& texture, const cv::Mat& mask, const cv::Scalar& irisColor,
                       const RecoloringEyesParameters& parameters) {
    // note: the mask is read at every texel of the texture, so their layouts must agree.
    CHECK(mask.size() == texture.size());
    TEXTURE_CHECK(mask.type() == CV_8UC1);
    TEXTURE_CHECK(texture.type() == CV_8UC3);
    cv::Scalar shift(0, 0, 0, 0);
    if (!hasNaN(irisColor, 4))
        for (int c = 0; c < 3; ++c) shift[c] = irisColor[c] - parameters.irisDefaultColor[c];
    applyDarkIrisCorrection(shift, irisColor, -1.0);

    for (int y = 0; y < texture.rows; ++y) {
        cv::Vec3b* row = texture.ptr<cv::Vec3b>(y);
        const uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < texture.cols; ++x) {
            if (m[x] != 170) continue;
            const uchar brightest = std::max(std::max(row[x][0], row[x][1]), row[x][2]);
            // The full shift applies from a brightest channel of 102 upwards; a brightest channel
            // of 51 gets half of it.
            const float k = std::min(1.f, brightest * 2.5f / 255.f);
            for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uchar>(row[x][c] + shift[c] * k);
        }
    }
}

void recolorHaircut(cv::Mat& texture, const cv::Scalar& hairColor) {
    if (texture.empty()) {
        LOG(WARNING) << "Empty texture!";
        return;
    }
    // A grey texture becomes BGR before the type check, so a four-channel texture is the one that
    // fails it.
    if (texture.channels() == 1) cv::cvtColor(texture, texture, cv::COLOR_GRAY2BGR);
    const int dim = std::min(texture.channels(), 3);
    TEXTURE_CHECK(texture.type() == CV_MAKETYPE(CV_8U, dim));
    if (hasNaN(hairColor, dim)) return;

    const cv::Scalar mean = cv::mean(texture);
    double d[3] = {0, 0, 0};
    float limit = 63.75f;
    for (int c = 0; c < dim; ++c) {
        // d moves the texture's mean to the hair colour; cv::mean averages over every pixel,
        // unmasked.
        d[c] = hairColor[c] - mean[c];
        limit = std::min(limit, static_cast<float>(hairColor[c]));
    }
    for (int y = 0; y < texture.rows; ++y) {
        uchar* px = texture.ptr<uchar>(y);
        for (int x = 0; x < texture.cols; ++x, px += dim) {
            // The floor lo is the smallest of 63.75, the hair channels and this pixel's channels;
            // the ceiling hi is this pixel's last channel.
            float lo = limit;
            for (int c = 0; c < dim; ++c) lo = std::min(lo, static_cast<float>(px[c]));
            const float hi = px[dim - 1];
            float out[3];
            for (int c = 0; c < dim; ++c) {
                float value = static_cast<float>(px[c] + d[c]);
                if (d[c] < 0 && value < lo)
                    value += (lo - value) * 0.125f;
                else if (d[c] >= 0 && value > hi)
                    value += (hi - value) * 0.125f;
                out[c] = value;
            }
            for (int c = 0; c < dim; ++c) px[c] = cv::saturate_cast<uchar>(out[c]);
        }
    }
}

void saveColor8UC3(Json::Value& value, const cv::Scalar& color) {
    const auto channel = [&](int c) {
        if (std::isnan(color[c])) return 0;
        // The value is clamped before lround, so 300 gives 255 and -4 gives 0; lround sends halves
        // away from zero.
        return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, color[c]))));
    };
    Json::Value object(Json::objectValue);
    object["blue"] = channel(0);
    object["green"] = channel(1);
    object["red"] = channel(2);
    // Assigning a new object drops any members `value` held before.
    value = object;
}

}  // namespace vantor

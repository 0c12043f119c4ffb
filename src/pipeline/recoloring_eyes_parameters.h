// How a parametric eye texture is recoloured: the eye centre and iris radii in the
// eye texture, default sclera and iris colours, and three switches.
#pragma once

#include <istream>
#include <string>

#include <opencv2/core.hpp>

class RecoloringEyesParameters {
public:
    // Empty path: the defaults. An unopenable file logs "Cannot open the file " at
    // ERROR and gives the defaults; otherwise the file is read as init does.
    explicit RecoloringEyesParameters(const std::string& path);
    explicit RecoloringEyesParameters(std::istream& in);

    // Resets every field to its default, then reads the JSON document from `in` when
    // it is not null. Invalid JSON is logged at ERROR and leaves the defaults. A colour
    // or centre array of the wrong size, or holding a non-number, fails a check and
    // throws; other keys of the wrong type keep their defaults silently.
    void init(std::istream* in);

    bool addGlare = false;
    bool addEyelidShadow = false;
    bool ignoreBlackPixels = true;                          // pixels with all channels 0 are left unchanged
    cv::Scalar scleraDefaultColor{194, 194, 194, 0};        // (blue, green, red, 0)
    cv::Scalar irisDefaultColor{40, 40, 40, 0};             // (blue, green, red, 0)
    cv::Point2f eyeCenter{255.f, 256.f};                    // eye-texture pixels, x then y
    float irisMinRadius = 100.f;                            // pixels from eyeCenter
    float irisMaxRadius = 107.f;                            // pixels from eyeCenter
    float pupilMaxColorValue = 50.f;                        // 8-bit channel value
    float scleraShiftScale = 1.f;

private:
    RecoloringEyesParameters() = default;  // the defaults, for init
};

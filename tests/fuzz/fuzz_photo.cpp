// Fuzz target: Photos: the ICC profile walk over the JPEG segments on its own, then the
// photo as the program takes it: its header's size checked, the decoding with the
// colour-space detection under the program's decoder pixel limit, the conversion to
// sRGB and the resize to the working size.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "driver/photo_intake.h"
#include "utils/color_conversion.h"
#include "utils/image_reading.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    // The program's own decoder limit, which OpenCV reads before this runs.
    vantor::restartWithDecoderPixelLimit(*argv, std::string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    vantor_fuzz::runReader([&] {
        cv::ICCProfileReader reader(in);
        reader.getColorSpace();
    });
    const std::string path = vantor_fuzz::writeScratchFile("photo.jpg", data, size);
    vantor_fuzz::runReader([&] {
        vantor::InputImageData input;
        input.imageFilename = path;
        cv::Mat photo;
        cv::ICCProfileColorSpace colorSpace;
        int code = 0;
        // note: a photo that cannot be taken is a result (13), never an exception.
        try {
            code = vantor::takeInputPhoto(input, photo, colorSpace);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "takeInputPhoto let an exception out: %s\n", e.what());
            std::abort();
        }
        if (code != 0) return;
        // note: the colour conversion, which is the same work for every pixel, runs on
        // the decoded photo rather than on the scaled one, where it would take most of
        // the target's time on every photo that carries a known profile.
        convertColorSpace(photo, colorSpace);
        vantor::normalizeInputPhoto(photo, cv::ICC_NONE);
    });
    return 0;
}

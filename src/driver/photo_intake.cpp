#include "driver/photo_intake.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "utils/color_conversion.h"
#include "utils/pyramidal_resize.h"

namespace vantor {

int takeInputPhoto(const InputImageData& input, cv::Mat& photo, cv::ICCProfileColorSpace& colorSpace) {
    colorSpace = cv::ICC_NONE;
    photo.release();
    if (input.image.data != nullptr && input.image.total() != 0 && input.image.dims != 0) {
        photo = input.image;
        return 0;
    }
    if (!input.wideImageFilename.empty()) {
        LOG(ERROR) << "Wide-characters names are allowed only on Windows platform.";
        return 13;
    }
    photo = cv::imread(input.imageFilename, cv::IMREAD_COLOR, &colorSpace);
    if (photo.empty()) {
        LOG(ERROR) << "Empty image: " << input.imageFilename;
        return 13;
    }
    return 0;
}

void normalizeInputPhoto(cv::Mat& photo, cv::ICCProfileColorSpace colorSpace) {
    const int shortSide = std::min(photo.rows, photo.cols);
    if (shortSide != kWorkingPhotoShortSide) {
        const double factor = static_cast<double>(static_cast<float>(kWorkingPhotoShortSide) / shortSide);
        photo = resizeImagePyramidal(photo, cv::Size(0, 0), factor, factor, cv::INTER_CUBIC);
    }
    convertColorSpace(photo, colorSpace);
}

}  // namespace vantor

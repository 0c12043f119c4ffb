#include "driver/photo_intake.h"

#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "core/user_log.h"
#include "utils/color_conversion.h"
#include "utils/file_system.h"
#include "utils/image_header.h"
#include "utils/image_integrity.h"
#include "utils/pyramidal_resize.h"

namespace vantor {
namespace {

constexpr char kDecoderPixelLimitVariable[] = "OPENCV_IO_MAX_IMAGE_PIXELS";
constexpr char kSelfExecutable[] = "/proc/self/exe";

// Whether `executable` is the file this process's main program was loaded from, by
// device and inode; otherwise `why` says what it is not or what could not be read.
//
// note: the main program is the first object the dynamic linker reports. The loader
// names it by the path it was given when it was itself started as a program (and then
// `executable`, /proc/self/exe, is the loader); a program the kernel started is named
// by the empty name, and its path is the one the kernel executed (AT_EXECFN), taken in
// the working directory the process started in, which nothing has changed yet.
bool isRunningItsOwnFile(const char* executable, std::string& why) {
    std::string program;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* name) {
            *static_cast<std::string*>(name) = info->dlpi_name != nullptr ? info->dlpi_name : "";
            return 1;  // the first object only
        },
        &program);
    if (program.empty()) {
        const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (executed == nullptr) {
            why = "the path of the program is unknown";
            return false;
        }
        program = executed;
    }
    struct stat self {};
    struct stat image {};
    if (stat(executable, &self) != 0) {
        why = std::string(executable) + ": " + std::strerror(errno);
        return false;
    }
    if (stat(program.c_str(), &image) != 0) {
        why = program + ": " + std::strerror(errno);
        return false;
    }
    if (self.st_dev != image.st_dev || self.st_ino != image.st_ino) {
        why = std::string(executable) + " is not " + program +
              ", as when the program is started through the dynamic loader";
        return false;
    }
    return true;
}

// The text of the ERROR line that refuses a photo of this size, or an empty text.
std::string sizeRefusal(uint64_t width, uint64_t height, const std::string& source) {
    const uint64_t longer = std::max(width, height);
    const uint64_t shorter = std::min(width, height);
    std::ostringstream line;
    if (width * height > kMaxPhotoPixels) {
        line << "The photo is " << width << " x " << height << " pixels, more than the " << kMaxPhotoPixels
             << " pixels this program reads: " << source;
    } else if (longer > kMaxPhotoSideRatio * shorter) {
        line << "The photo is " << width << " x " << height << " pixels: its longer side is more than "
             << kMaxPhotoSideRatio << " times its shorter side, which this program does not read: " << source;
    }
    return line.str();
}

// Logs why a photo of this size is refused and answers true, or answers false.
bool refusedForItsSize(uint64_t width, uint64_t height, const std::string& source) {
    const std::string refusal = sizeRefusal(width, height, source);
    if (refusal.empty()) return false;
    USER_LOG(ERROR) << refusal;
    return true;
}

// Why the decoders gave no image of the photo at `path`, for its ERROR line. They give
// no reason of their own: a PNG's or a JPEG's damage is found by the wholeness checks
// (read only now, so that a photo that decodes costs nothing more).
std::string undecodedReason(const std::string& path, ImageFileFormat format) {
    const std::string unknown =
        "cannot be decoded: its data is damaged, cut short or of a kind the decoder does not read";
    if (format != ImageFileFormat::Png && format != ImageFileFormat::Jpeg) return unknown;
    std::ifstream file;
    std::string reason;
    if (!openRegularFile(path, file, reason, std::ios::binary)) return "cannot be opened: " + reason;
    const std::string damage = findImageDamage(std::string(std::istreambuf_iterator<char>(file), {}));
    return damage.empty() ? unknown : "cannot be decoded: " + damage;
}

}  // namespace

bool checkPhotoFile(const std::string& path, std::string& reason) {
    if (!checkRegularFile(path, reason)) return false;
    bool known = false;
    try {
        known = cv::haveImageReader(path);
    } catch (const cv::Exception&) {
        known = false;
    }
    if (!known) {
        reason = "not an image: its first bytes are those of no format the program reads";
        return false;
    }
    return true;
}

bool checkPhotoHeader(const std::string& path, std::string& refusal, ImageFileHeader* header) {
    ImageFileHeader read;
    std::ifstream file;
    std::string reason;
    if (openRegularFile(path, file, reason, std::ios::binary)) read = readImageFileHeader(file);
    if (header != nullptr) *header = read;
    if (read.width != 0) {
        refusal = sizeRefusal(read.width, read.height, path);
        if (!refusal.empty()) return false;
    }
    // note: the decoder's own limit bounds the photo, not the tile it decodes into.
    if (uint64_t{read.tileWidth} * read.tileHeight > kMaxPhotoPixels) {
        std::ostringstream line;
        line << "The photo's TIFF tiles are " << read.tileWidth << " x " << read.tileHeight << " pixels, more than the "
             << kMaxPhotoPixels << " pixels this program reads: " << path;
        refusal = line.str();
        return false;
    }
    return true;
}

int takeInputPhoto(const InputImageData& input, cv::Mat& photo, cv::ICCProfileColorSpace& colorSpace) {
    colorSpace = cv::ICC_NONE;
    photo.release();
    if (input.image.data != nullptr && input.image.total() != 0 && input.image.dims != 0) {
        if (refusedForItsSize(static_cast<uint64_t>(input.image.cols), static_cast<uint64_t>(input.image.rows),
                              "the image in memory")) {
            return 13;
        }
        photo = input.image;
        colorSpace = input.colorSpace;
        return 0;
    }
    if (!input.wideImageFilename.empty()) {
        LOG(ERROR) << "Wide-characters names are allowed only on Windows platform.";
        return 13;
    }
    const std::string& path = input.imageFilename;
    std::string reason;
    if (!checkPhotoFile(path, reason)) {
        LOG(ERROR) << "Empty image: " << path << " (" << reason << ")";
        return 13;
    }

    // The size the header declares, checked before anything is decoded.
    ImageFileHeader header;
    std::string refusal;
    if (!checkPhotoHeader(path, refusal, &header)) {
        USER_LOG(ERROR) << refusal;
        return 13;
    }

    photo = cv::imread(path, cv::IMREAD_COLOR, &colorSpace);
    if (photo.empty()) {
        LOG(ERROR) << "Empty image: " << path << " (" << undecodedReason(path, header.format) << ")";
        return 13;
    }
    // note: the decoder's own pixel limit bounds the formats whose header is not read
    // here; their sides are checked now.
    if (refusedForItsSize(static_cast<uint64_t>(photo.cols), static_cast<uint64_t>(photo.rows), path)) {
        photo.release();
        colorSpace = cv::ICC_NONE;
        return 13;
    }
    if (header.format == ImageFileFormat::Jpeg) {
        std::ifstream file(path, std::ios::binary);
        if (isJpegCutShort(file)) {
            USER_LOG(WARNING) << "The photo's JPEG data ends early; what is missing was decoded as grey: " << path;
        }
    }
    return 0;
}

void restartWithDecoderPixelLimit(char** argv, const std::string& photoPath) {
    std::ifstream file;
    std::string reason;
    if (!photoPath.empty() && openRegularFile(photoPath, file, reason, std::ios::binary)) {
        const ImageFileHeader header = readImageFileHeader(file);
        if ((header.format == ImageFileFormat::Png || header.format == ImageFileFormat::Jpeg) && header.width != 0) {
            return;
        }
    }
    // The limit as OpenCV reads it: decimal digits.
    const std::string limit = std::to_string(kMaxPhotoPixels);
    const char* current = std::getenv(kDecoderPixelLimitVariable);
    if (current != nullptr && limit == current) return;
    std::string why;
    if (!isRunningItsOwnFile(kSelfExecutable, why)) {
        // note: started through the dynamic loader, kSelfExecutable is the loader, which
        // would take the photo argument for the program to run.
    } else if (setenv(kDecoderPixelLimitVariable, limit.c_str(), 1) != 0) {
        why = std::string("cannot set ") + kDecoderPixelLimitVariable + ": " + std::strerror(errno);
    } else {
        execv(kSelfExecutable, argv);  // returns only on failure
        why = std::string(kSelfExecutable) + ": " + std::strerror(errno);
    }
    USER_LOG(WARNING) << "The decoder's pixel limit is not in force: the program could not run itself again to set it ("
                      << why << "). Photos other than PNG, JPEG and TIFF are decoded before their size is checked";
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

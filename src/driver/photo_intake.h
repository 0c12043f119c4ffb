// Taking the caller's photo into the head pipeline: reading it and bringing it to the
// working size and colour space.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "pipeline/avatar_data.h"
#include "utils/image_reading.h"

namespace vantor {

struct ImageFileHeader;

// The shorter side of the photo every later stage works on, in pixels.
constexpr int kWorkingPhotoShortSide = 960;

// The photos the program takes. No portrait needs more: the pixel count admits every
// camera up to about 130 megapixels and keeps the decoded photo within 384 MiB (three
// bytes a pixel); the ratio of the sides admits every camera and phone format, and
// keeps the working photo within 960 by 3840 pixels (a strip of 3000 by 2 pixels would
// become 1,440,000 by 960). Photos beyond either are refused, before they are decoded
// when their header gives their size (PNG, JPEG, TIFF); so is a TIFF whose tiles hold
// more than kMaxPhotoPixels each, as the decoder holds a whole tile at once.
constexpr uint64_t kMaxPhotoPixels = uint64_t(1) << 27;
constexpr uint64_t kMaxPhotoSideRatio = 4;

// OpenCV's own limit for every decoder (OPENCV_IO_MAX_IMAGE_PIXELS) bounds the photos
// whose header is not read here; OpenCV reads it from the environment once, while its
// image library is loaded, before main. So this sets it and runs the program again
// (/proc/self/exe, the same arguments), unless the environment holds kMaxPhotoPixels
// there already or the photo at `photoPath` (empty: none) is a PNG or JPEG whose header
// gives its size (a path that is not a regular file is not opened, and its header not
// read). It runs /proc/self/exe only when that is the file the program was
// loaded from (same device and inode): started through the dynamic loader
// ("ld-linux-x86-64.so.2 vantor-avatar ..."), /proc/self/exe is the loader, which would
// run the photo argument as the program. It returns only when no restart is needed or
// the program cannot be run again; then (without /proc, through the loader, or when
// the restart fails) a WARNING, shown without -log, says that the limit is not in
// force and why. Call it first in main, before anything else runs.
void restartWithDecoderPixelLimit(char** argv, const std::string& photoPath);

// Whether the file at `path` may be handed to the decoders: a regular file that this
// process can open for reading (checkRegularFile, utils/file_system.h: a FIFO or a device
// is never opened), and whose first bytes are those of a format OpenCV reads (its own
// signature check, which reads only those bytes). Otherwise false, with `reason` saying
// why: "cannot be opened: <system reason>", "not a regular file: a FIFO" (a folder, a
// socket, a character or block device), or "not an image: ...". Nothing is decoded.
bool checkPhotoFile(const std::string& path, std::string& reason);

// Whether the size the header of the photo at `path` declares is within the bounds above,
// and so are a TIFF's tiles (readImageFileHeader, utils/image_header.h: PNG, JPEG and
// TIFF; the header only, nothing is decoded). Otherwise false, with `refusal` the text of
// the ERROR line that says which bound the photo exceeds ("The photo is ... pixels, ...",
// "The photo's TIFF tiles are ... pixels, ..."). A photo whose header gives no size (any
// other format, or a header cut short) passes, to be judged when it is decoded; so does
// a file that fails checkPhotoFile, which is not read. `header`, when given, receives
// what was read.
bool checkPhotoHeader(const std::string& path, std::string& refusal, ImageFileHeader* header = nullptr);

// Takes the photo of `input`: the in-memory image when it has data (shared, with
// input.colorSpace); otherwise a non-empty wide-character path is refused; otherwise the
// file, which must pass checkPhotoFile and then checkPhotoHeader, is read in colour with
// its ICC colour space. A JPEG whose data ends early is taken, with a WARNING line.
// Returns 0, or 13 after an ERROR line with `photo` left empty: "Wide-characters names
// are allowed only on Windows platform.", "Empty image: " + path + " (" + checkPhotoFile's
// reason + ")", "Empty image: <path> (cannot be decoded: <reason>)" for a file that does
// not decode (a PNG or JPEG gives findImageDamage's reason, utils/image_integrity.h:
// "the PNG data ends before its IEND chunk"; other formats and whole files "its data is
// damaged, cut short or of a kind the decoder does not read"), or a line that says which
// bound above a photo exceeds.
int takeInputPhoto(const InputImageData& input, cv::Mat& photo, cv::ICCProfileColorSpace& colorSpace);

// Scales `photo` so that its shorter side is exactly kWorkingPhotoShortSide (up or
// down, bicubic, factor 960 / shorter side in single precision, same in both
// directions; a photo already at 960 keeps its pixels), then converts it from
// `colorSpace` to sRGB in place.
void normalizeInputPhoto(cv::Mat& photo, cv::ICCProfileColorSpace colorSpace);

}  // namespace vantor

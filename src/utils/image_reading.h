// Image reading that also reports the ICC colour space of JPEG photos.
//
// The colour space is found from the ICC profile a JPEG carries in its APP2
// "ICC_PROFILE" segments. The profile is not parsed as an ICC structure: its chunks
// are joined, the bytes that are ASCII letters or digits are kept, and that text is
// searched for "AdobeRGB1998" and "DisplayP3". So "Adobe RGB (1998)" stored as 8-bit
// or as 16-bit big-endian text are both found.
#pragma once

#include <istream>
#include <vector>

#include <opencv2/core.hpp>

namespace cv {

enum ICCProfileColorSpace {
    // Nothing recognised (or not looked at): the image is taken to be sRGB.
    ICC_NONE = 0,
    // The profile's text holds "AdobeRGB1998".
    ICC_ADOBE_RGB_1998 = 1,
    // The profile's text holds "DisplayP3" and not "AdobeRGB1998".
    ICC_DISPLAY_P3 = 2,
};

// Decodes the file exactly as cv::imread(filename, flags) does (decoders, flags, EXIF
// rotation unless flags hold IMREAD_IGNORE_ORIENTATION; -1 never rotates). When
// `colorSpace` is not null a value is always stored through it: the detected colour
// space when the file is a JPEG or JPEG 2000 (by its leading bytes) and decoded to a
// non-empty image, else ICC_NONE. Other files are not opened a second time. An
// unreadable file gives an empty image and ICC_NONE, also when the library's reader
// throws (a WARNING line then gives its reason).
Mat imread(const String& filename, int flags, ICCProfileColorSpace* colorSpace);

// Walks the JPEG marker segments of a stream from its current position and gathers
// the ICC profile of the APP2 chunks that stand before the first scan. Used once and
// dropped. Never throws and never reads beyond what the stream holds: every malformed
// or truncated structure ends the walk.
class ICCProfileReader {
public:
    // The stream must be open for binary reading, at the first byte of the file.
    explicit ICCProfileReader(std::istream& stream);

    // Fills the profile; true when one was gathered. Chunks are joined in file order
    // once their count is reached (sequence numbers must lie in 1..count; order, gaps
    // and repeats are not checked). A file that ends inside chunk data keeps the bytes
    // read so far. A foreign APP2 segment, a fill byte, a bad length or any marker
    // outside the known set (entropy-coded data after the first scan included) ends
    // the walk with false.
    bool readProfile();
    // readProfile, then the classification above; ICC_NONE when nothing was gathered.
    ICCProfileColorSpace getColorSpace();
    // Two bytes as a big-endian number; 0 when fewer than two could be read.
    size_t getFieldSize();

private:
    std::istream& stream;
    std::vector<uchar> profile;
};

}  // namespace cv

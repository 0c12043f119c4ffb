// Whether the bytes of a PNG or JPEG file are whole. A byte changed in the middle of
// such a file can slip past the decoders: libpng may decode a picture whose chunk
// checksum fails, or only print a line of its own, and libjpeg decodes corrupt
// entropy-coded data with a warning on the error stream and reports success. These
// checks see what the decoders let pass. A JPEG has no checksum, though: a changed byte
// that still decodes without a complaint is not seen, and the image decodes changed.
#pragma once

#include <string>

namespace vantor {

// Empty when the bytes are a whole image, otherwise why they are not, in words for a
// log line. The format is taken from the leading bytes:
// - PNG (the 8-byte signature): every chunk up to IEND is present, IHDR comes first and
//   each chunk's CRC matches ("PNG chunk IDAT at byte 57 fails its CRC"); nothing is
//   decoded.
// - JPEG (FF D8 FF): decoded by libjpeg at an eighth of its size, which still reads all
//   of its entropy-coded data; a decoder error, or a warning that the data is corrupt
//   (extraneous bytes before a marker, a bad Huffman code, data that ends early, a bad
//   progression or restart sequence) is the reason, in libjpeg's words ("JPEG data is
//   corrupt: Premature end of JPEG file"). Warnings about the file's metadata (an
//   unknown JFIF revision or Adobe transform) are no damage.
// - anything else: "neither a PNG nor a JPEG image".
// Never throws and never writes to the error stream.
std::string findImageDamage(const std::string& bytes);

}  // namespace vantor

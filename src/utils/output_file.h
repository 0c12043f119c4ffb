// Output files that are whole or absent.
//
// Every file of the program's output is written through here. The content goes to a
// temporary file in the destination's folder, is flushed and synced to the disk, and
// only then is renamed over the destination. Whoever opens the destination, after a
// full disk, an exception or a power cut alike, finds either the earlier file of that
// name (or none) or the whole new one, never a part.
//
// The temporary is named ".<name>.<process id>.<serial>.part" (<name> cut to 200 bytes):
// hidden, so folder listings skip it, and created exclusively, so writers running side
// by side, even on the same destination, never share one. Any failure removes it and
// throws vantor::Failure (logged at FATAL level like a failed check) whose text names
// the destination and the system's reason:
//   "Could not open file for writing, file: <path> (<reason>)" when the temporary
//     cannot be created (a missing folder, no permission) or the destination is a folder;
//   "Could not write file: <path> (<reason>)" when writing, syncing or renaming fails
//     (a full disk, the file size limit).
// An earlier file of that name is then left as it was.
//
// A symbolic link at the destination is followed: the file it points to is replaced
// and the link stays. A device or a pipe (/dev/null, /dev/full) has no content to keep
// whole and is written in place, never replaced. A process killed by a signal while
// writing leaves its hidden temporary behind; the destination is still whole or absent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

// Replaces the file at `path` by the `size` bytes at `data` (see above).
void writeFileAtomically(const std::string& path, const void* data, size_t size);
void writeFileAtomically(const std::string& path, const std::string& bytes);

// The same for callers that report failure themselves: false, with the text the
// throwing form would carry in `error`, instead of logging and throwing.
bool tryWriteFileAtomically(const std::string& path, const void* data, size_t size, std::string& error);

// Encodes `image` as cv::imwrite would for the extension of `path` (".jpg", ".png", ...;
// `params` as for cv::imwrite), giving the same bytes, and writes it with
// writeFileAtomically. An image that cannot be encoded (an extension OpenCV has no
// encoder for, an unsupported depth) throws before anything is created.
void writeImageAtomically(const std::string& path, const cv::Mat& image, const std::vector<int>& params = {});

// Whether a file could be created at `path` now: its folder exists and may be written
// in, and `path` is not a folder. Creates nothing; for writers that must refuse a
// destination up front, before the content is ready.
bool canCreateFileAt(const std::string& path);

// Whether files can be created in `folder` now, learnt by creating one: a hidden
// temporary named as above (".write-check.<process id>.<serial>.part"), removed at
// once. Unlike a permission test it also sees a read-only mount, an immutable folder
// and a path too long for the system, and holds for root as for anyone. False with the
// system's reason (strerror text) in `error`.
bool tryCreateFileIn(const std::string& folder, std::string& error);

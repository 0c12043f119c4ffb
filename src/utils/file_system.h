// Existence tests, path strings, folder creation, listing and cleaning, copying and
// moving, and file and folder comparison.
//
// Paths are narrow strings handed as they are to the operating system. Which
// characters separate components differs between functions and is stated with each.
// Folder listings hold bare entry names sorted byte-wise (upper case before lower
// case, "a10" before "a2"); entries whose name begins with "." are hidden.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "utils/path_join.h"

// True when the path names a directory (symbolic links followed).
bool doesDirectoryExist(const std::string& path);
// True for any existing entry, directories included.
bool doesFileExist(const std::string& path);

// Whether `path` names a regular file (symbolic links followed) that this process can
// open for reading, found out without blocking: its status is read before it is opened,
// so a FIFO (whose opening waits for a writer), a device (whose opening may act on it,
// and whose reading may never end), a folder or a socket is never opened; a regular file
// is opened without blocking, checked again through the descriptor in case the path was
// replaced after the status was read, and closed. Otherwise false, with `reason`:
// "cannot be opened: <system reason>" or "not a regular file: a FIFO" (a folder, a
// socket, a character device, a block device).
bool checkRegularFile(const std::string& path, std::string& reason);
// checkRegularFile, then opens `stream` on the file by its name with `mode` (in added).
// False, with `reason` and the stream left closed, otherwise. note: a path replaced by
// something else between the check and the opening by name is not caught.
bool openRegularFile(const std::string& path, std::ifstream& stream, std::string& reason,
                     std::ios::openmode mode = std::ios::in);

// Text after the last "/" or "\"; the whole path when it has neither ("dir/" gives "").
std::string pathToFilename(const std::string& path);
// Text before the last "/" or "\"; the whole path when it has neither.
std::string getDirectory(const std::string& path);
// pathToFilename cut before its last "."; unchanged when the name has no ".".
std::string getFilenameWithoutExtension(const std::string& path);
// Text after the last "." of the whole path (separators not looked at); the whole
// path when it has no ".".
std::string getFilenameExtension(const std::string& path);
// Text before the last "/"; without a "/", the path itself when it names an existing
// directory, else ".". The only path-string function that looks at the disk.
std::string getBasePath(const std::string& path);
// Last component, where any character of `separators` separates components and
// separators at the end are ignored; empty for a path made only of separators.
std::string extractBasename(const std::string& path, const std::string& separators);

// Size of the file in bytes; -1 when it cannot be opened.
std::ifstream::pos_type filesize(const char* path);

// Copy a file, move an entry, copy a folder tree, with the meaning of the usual
// command-line tools: a target that is an existing folder receives the source under
// its own name; existing files are replaced. Done in-process, no shell involved, so
// any characters in the paths are safe. 0 means success, any other value failure.
int copyFile(const std::string& source, const std::string& target);
int moveFile(const std::string& source, const std::string& target);
int copyDirectory(const std::string& source, const std::string& target);

// Creates one folder (mode 0775 less the umask) unless a directory of that name
// exists. Fails a CHECK ("status == 0", then "<path>: <reason>") when it cannot be created,
// e.g. when its parent is missing. A folder that appears meanwhile (another thread
// made it) counts as success.
void makeDirectory(const std::string& path);
// Creates the folder and every missing folder above it ("/" separated). Existing
// folders, repeated "/" and one trailing "/" are accepted. A component that exists as
// a file fails the CHECK of makeDirectory; a path of 4096 characters or more fails a
// CHECK before anything is created.
void makeDirectoryWithParents(const std::string& path);

// Replaces `lines` by the lines of a text file, without their "\n" (a "\r" before it
// stays); a last line without "\n" is kept. Throws cv::Exception (code -5,
// "Cannot open file <path>") when the file cannot be opened.
void readLinesInFile(const std::string& path, std::vector<std::string>& lines);

// Lists a folder: sub-folder names into `folders` and every other entry (files,
// symbolic links, links to folders included) into `files`; a null list is not
// collected. With `skipHidden` false, "." and ".." are among the folders. A folder
// that cannot be opened fails the CHECK "dir != 0".
void listContentInDirectory(const std::string& path, std::vector<std::string>* folders,
                            std::vector<std::string>* files, bool skipHidden);
// Non-hidden sub-folders / non-hidden other entries of the folder.
void listFoldersInDirectory(const std::string& path, std::vector<std::string>& folders);
void listFilesInDirectory(const std::string& path, std::vector<std::string>& files);

// Deletes the folder's non-hidden content recursively and, with `removeSelf`, the
// folder itself. Symbolic links are removed, never followed. Hidden entries are never
// deleted, so a folder holding one stays. An entry that cannot be deleted stops the
// work there with std::system_error ("cannot remove <path>: <reason>"), so a caller
// never goes on with old files left in place; a folder that cannot be listed fails the
// CHECK "dir != 0".
void cleanDirectory(const std::string& path, bool removeSelf);

// True when both files have the same name (pathToFilename) and the same bytes. Logs
// the reason at ERROR level when names, sizes or openability differ.
bool areFilesIdentical(const std::string& first, const std::string& second);
// True when both trees hold the same non-hidden folders and identical files under
// the same names. Logs the differences found at ERROR level.
bool areFoldersIdentical(const std::string& first, const std::string& second);

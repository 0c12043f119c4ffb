// Helpers shared by every model-file reader and writer: the header label and
// units line, texture names and texture loading, writing a finished file from
// memory (optionally encrypted), decrypting an encrypted model file, and the
// line parsers of the text formats.
#pragma once

#include <opencv2/core.hpp>

#include <fstream>
#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

#include "core/types.h"

// "Created by Vantor": every written model file carries it in a comment.
std::string getLabel();

// "Physical units: " and the unit's name ("meters" for 1); an out-of-table unit
// gives the bare prefix.
std::string getPhysicalUnitsLine(PhysicalUnits units);

// The text after the last "/" or "\"; the whole path when it has neither.
std::string getBasename(const std::string& path);

// Writes the stream's content from its read position to `path`, replacing the
// file. With `encrypt` the file holds the bare cipher text of the content (no
// header or marker), padded to the next multiple of 16 bytes.
// Written through a temporary and renamed (utils/output_file.h): the file is whole or
// absent. Throws when it cannot be created or fully written, so a caller never reports
// success after a lost write.
void saveStreamToFile(std::stringstream& content, const std::string& path, bool encrypt);

// Decrypts everything left in `in` with the process-wide key and writes the
// plain bytes to `out`; the caller rewinds `out` before parsing it. Cipher text
// that does not decrypt throws.
void decryptIfstream(std::ifstream& in, std::iostream& out);

// Reads the texture image that a model file names, from the model file's folder,
// unchanged in channels and depth. `texturePath` receives the joined path.
// An image that cannot be read leaves an empty matrix. An empty name with an
// output wanted logs "Error: textureName doesn't exist in mesh file." and leaves
// both outputs unchanged. A name that is absolute or has a ".." component would
// reach outside the model's folder and is refused (throws).
void loadTexture(const std::string& modelPath, const std::string& textureName, cv::Mat* texture,
                 std::string* texturePath);

// Replaces `values` by the numbers of `line` split at `delimiter`, read like
// strtod from the start of each field (a field without a number gives 0). The
// first empty field ends the list, so two delimiters in a row stop it.
void string2floats(const std::string& line, std::vector<float>& values, char delimiter);

// Cuts `line` after its last ASCII letter or digit; a line without any is kept.
void cleanLine(std::string& line);

// Reads lines until one whose trimmed copy does not begin with `commentPrefix`
// and returns it untrimmed in `line`; false at the end of the stream. An empty
// prefix makes every line a comment.
bool readNextNonCommentedLine(std::ifstream& in, std::string& line, std::string commentPrefix);

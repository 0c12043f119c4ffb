/*
 * Reads two text formats written by a capture tool and turns a depth image into points and
 * normals. parseBundlesTable pulls a JSON object out of a quoted cell on each table line and files
 * the device settings under the line's leading digits. parseIntrinsics searches a log for a
 * tool-tagged first row of the camera matrix, takes the second row from the next line and the
 * image size from four lines later. Both use hand-written matchers that reproduce the listed regex
 * patterns. reconstructGeneratedPointCloud back-projects depth through the camera matrix and can
 * also estimate normals from the resulting points.
 */
#include "face/capture_readers.h"

#include <json/json.h>
#include <opencv2/rgbd.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/check.h"
#include "utils/file_system.h"

namespace vantor {

namespace {

// note: the table and log patterns are matched by hand rather than with std::regex:
// its matcher recurses once per character of ".*", so one long line of outside text
// could exhaust the stack. The results are those of the ECMAScript patterns, where "."
// matches anything but a line terminator.
bool isLineTerminator(char c) { return c == '\n' || c == '\r'; }

// End of the run of characters from `begin` that "." may cover.
size_t dotRunEnd(const std::string& text, size_t begin) {
    // Returns the index of the first line terminator at or after begin, or the text's size when
    // there is none.
    size_t end = begin;
    while (end < text.size() && !isLineTerminator(text[end])) ++end;
    return end;
}

// The search for "\{".*"\}": first start, greedy middle. Returns false when absent.
bool findQuotedObject(const std::string& line, size_t& begin, size_t& end) {
    static const std::string open = "\"{\"";
    static const std::string close = "\"}\"";
    // Each opening occurrence is tried in order; a later one can still match when a line
    // terminator cuts the earlier one's run short.
    for (size_t start = line.find(open); start != std::string::npos; start = line.find(open, start + 1)) {
        const size_t middle = start + open.size();
        const size_t runEnd = dotRunEnd(line, middle);
        // The run after the opening must be long enough to hold a whole closing sequence.
        if (runEnd - middle < close.size()) continue;
        // The search starts where a closing sequence would end exactly at the run's end, so the
        // last closing sequence inside the run wins (greedy): in x"{"a"}"b"}" the match ends after
        // the second "}".
        const size_t last = line.rfind(close, runEnd - close.size());
        if (last != std::string::npos && last >= middle) {
            begin = start;
            end = last + close.size();
            return true;
        }
    }
    return false;
}

// Collapses each pair of double quotes into one: {""a"":1} becomes {"a":1}, and three quotes in a
// row become two.
std::string undoubleQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') ++i;
    }
    return out;
}

const char* const kToolTag = "texture_mapping_app";
const char* const kToolExtension = "cpp";

// Matches "texture_mapping_app.cpp:[0-9]*] " at `at` ("." of the extension being any
// character but a line terminator); returns the position after it or npos.
size_t matchToolTag(const std::string& line, size_t at) {
    const std::string tag = kToolTag;
    const std::string extension = kToolExtension;
    if (line.compare(at, tag.size(), tag) != 0) return std::string::npos;
    // One arbitrary non-terminator character follows the tag, as the unescaped "." in the pattern
    // allows.
    size_t p = at + tag.size();
    if (p >= line.size() || isLineTerminator(line[p])) return std::string::npos;
    ++p;
    if (line.compare(p, extension.size(), extension) != 0) return std::string::npos;
    p += extension.size();
    if (p >= line.size() || line[p] != ':') return std::string::npos;
    ++p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
    if (line.compare(p, 2, "] ") != 0) return std::string::npos;
    return p + 2;
}

// "(.*)<separator>(.*);" on the text from `from`: the greedy first group ends at the
// last separator that has a ";" after it, the second at the last ";".
bool matchTwoGroups(const std::string& line, size_t from, const std::string& separator, std::string& first,
                    std::string& second) {
    const size_t runEnd = dotRunEnd(line, from);
    // semicolon is the last ";" inside the dot run; one found before `from` or past the run is
    // rejected below.
    const size_t semicolon = line.rfind(';', runEnd == 0 ? 0 : runEnd - 1);
    if (semicolon == std::string::npos || semicolon < from || semicolon >= runEnd) return false;
    if (semicolon - from < separator.size()) return false;
    // The split is the last separator that ends at or before the semicolon: from "1.5, 0, 320.2;"
    // after "[", first is "1.5" and second is "320.2".
    const size_t split = line.rfind(separator, semicolon - separator.size());
    if (split == std::string::npos || split < from) return false;
    first = line.substr(from, split - from);
    second = line.substr(split + separator.size(), semicolon - split - separator.size());
    return true;
}

// tag "[(.*), 0, (.*);"
bool matchIntrinsicsFirstLine(const std::string& line, std::string& fx, std::string& cx) {
    // Every tag occurrence is tried, so a later tag in the line can match when an earlier one does
    // not.
    for (size_t at = line.find(kToolTag); at != std::string::npos; at = line.find(kToolTag, at + 1)) {
        const size_t p = matchToolTag(line, at);
        if (p == std::string::npos || line.compare(p, 1, "[") != 0) continue;
        if (matchTwoGroups(line, p + 1, ", 0, ", fx, cx)) return true;
    }
    return false;
}

// "0, (.*), (.*);" anywhere in the line.
bool matchIntrinsicsSecondLine(const std::string& line, std::string& fy, std::string& cy) {
    // note: the text after an earlier "0, " holds that after any later one, so the first
    // occurrence decides.
    const size_t at = line.find("0, ");
    return at != std::string::npos && matchTwoGroups(line, at + 3, ", ", fy, cy);
}

// Digits at `p`, then `terminator`; returns the position after the terminator or npos.
size_t matchDigits(const std::string& line, size_t p, const std::string& terminator, std::string& digits) {
    const size_t start = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
    if (line.compare(p, terminator.size(), terminator) != 0) return std::string::npos;
    digits = line.substr(start, p - start);
    return p + terminator.size();
}

// tag "image size: \[([0-9]*) x ([0-9]*)\]"
bool matchImageSize(const std::string& line, std::string& width, std::string& height) {
    static const std::string label = "image size: [";
    for (size_t at = line.find(kToolTag); at != std::string::npos; at = line.find(kToolTag, at + 1)) {
        size_t p = matchToolTag(line, at);
        if (p == std::string::npos || line.compare(p, label.size(), label) != 0) continue;
        p = matchDigits(line, p + label.size(), " x ", width);
        if (p == std::string::npos) continue;
        if (matchDigits(line, p, "]", height) != std::string::npos) return true;
    }
    return false;
}

// An empty string parses to 0; errno catches values too large for long, and the explicit bound
// catches values that fit a long but not an int. Only digits reach here, so no negative value
// arrives.
int parseSide(const std::string& digits) {
    errno = 0;
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    CHECK(errno == 0 && value <= INT_MAX) << "image size out of range: " << digits;
    return static_cast<int>(value);
}

}  // namespace

void parseBundlesTable(const std::string& path, std::map<std::string, BundleInfo>& bundles) {
    std::ifstream file(path);
    CHECK(file.is_open());
    // current persists across lines: a line without a quoted object is filed with the settings of
    // the last line that had one, or a default BundleInfo before the first.
    BundleInfo current;
    std::string currentLine;
    while (std::getline(file, currentLine)) {
        size_t begin = 0, end = 0;
        if (findQuotedObject(currentLine, begin, end)) {
            // The substring drops the outer quote on each side, keeping the braces: from "{"...}"
            // it keeps {"...}.
            const std::string text = undoubleQuotes(currentLine.substr(begin + 1, end - begin - 2));
            Json::Value root;
            Json::Reader reader;
            const bool isParsingSuccessful = reader.parse(text, root, true);
            CHECK(isParsingSuccessful) << reader.getFormattedErrorMessages();
            try {
                // Missing keys fall back to the names of the unknown values, so their enums come
                // back as unknown; a value of the wrong JSON type throws and fails the check
                // below.
                const std::string unknownOrientation = deviceOrientation2string(DEVICE_ORIENTATION_UNKNOWN);
                const std::string unknownScanning = scanningType2string(SCANNING_TYPE_UNKNOWN);
                const std::string unknownDevice = deviceType2string(DEVICE_TYPE_UNKNOWN);
                current.startOrientation =
                    string2deviceOrientation(root.get("startOrientation", unknownOrientation).asString());
                current.scanningType = string2scanningType(root.get("scanningType", unknownScanning).asString());
                current.deviceVersion = string2deviceType(root.get("deviceVersion", unknownDevice).asString());
                current.onlineFace = root.get("onlineFace", false).asBool();
            } catch (const Json::Exception& error) {
                const bool validValueTypes = false;
                CHECK(validValueTypes) << error.what();
            }
        }
        // The identifier: the digits that start the line, possibly none.
        size_t digits = 0;
        while (digits < currentLine.size() && currentLine[digits] >= '0' && currentLine[digits] <= '9') ++digits;
        // A line whose leading digits repeat an earlier identifier overwrites that entry; lines
        // without leading digits all share the empty key.
        bundles[currentLine.substr(0, digits)] = current;
    }
    file.close();
}

PinholeCamera parseIntrinsics(const std::string& path) {
    std::vector<std::string> lines;
    readLinesInFile(path, lines);
    double fx = 0, fy = 0, cx = 0, cy = 0;
    int width = 0, height = 0;
    // Every matching block overwrites the values, so the last one in the file decides; with no
    // match the intrinsics stay 0 and the size 0 by 0.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string first, second;
        if (!matchIntrinsicsFirstLine(lines[i], first, second)) continue;
        fx = std::strtod(first.c_str(), nullptr);
        cx = std::strtod(second.c_str(), nullptr);
        const bool secondLineMatches = i + 1 < lines.size() && matchIntrinsicsSecondLine(lines[i + 1], first, second);
        CHECK(secondLineMatches) << "no second row of the camera matrix after line " << i + 1;
        fy = std::strtod(first.c_str(), nullptr);
        cy = std::strtod(second.c_str(), nullptr);
        const bool imageSizeMatches = i + 4 < lines.size() && matchImageSize(lines[i + 4], first, second);
        CHECK(imageSizeMatches) << "no image size four lines after line " << i + 1;
        width = parseSide(first);
        height = parseSide(second);
    }
    LOG(INFO) << "end";
    // The camera starts with empty matrices; setIntrinsicParameters fills in the matrix, and the
    // image size is set afterwards.
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
    camera.setIntrinsicParameters(fx, fy, cx, cy);
    camera.imageSize = cv::Size(width, height);
    return camera;
}

}  // namespace vantor

void reconstructGeneratedPointCloud(PinholeCamera camera, const cv::Mat& depth, cv::Mat* points, cv::Mat* normals) {
    cv::Mat points3d;
    // Each depth pixel becomes a 3D point in the camera frame; *points shares this matrix's data.
    cv::rgbd::depthTo3d(depth, camera.cameraMatrix, points3d, cv::noArray());
    if (points) *points = points3d;
    if (normals) {
        // The normals estimator is sized from camera.imageSize, so it must match the depth image's
        // size.
        CHECK(camera.imageSize == depth.size()) << "camera image size " << camera.imageSize << " vs depth size "
                                                << depth.size();
        cv::Ptr<cv::rgbd::RgbdNormals> computer = cv::rgbd::RgbdNormals::create(
            camera.imageSize.height, camera.imageSize.width, CV_32F, camera.cameraMatrix, 3,
            cv::rgbd::RgbdNormals::RGBD_NORMALS_METHOD_SRI);
        // initialize precomputes the estimator's tables before the call; the window size is 3 with
        // the SRI method.
        computer->initialize();
        cv::Mat result;
        (*computer)(points3d, result);
        *normals = result;
    }
}

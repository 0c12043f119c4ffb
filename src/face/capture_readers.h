// Readers of capture material: the bundle table (capture settings per bundle), the
// intrinsics printed in a texture-mapping tool's log, and the point cloud and normals
// of a depth image.
#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <string>

#include "core/types.h"
#include "geometry/pinhole_camera.h"

namespace vantor {

// Capture settings of one bundle.
struct BundleInfo {
    DeviceOrientation startOrientation = DEVICE_ORIENTATION_UNKNOWN;  // "startOrientation"
    ScanningType scanningType = SCANNING_TYPE_UNKNOWN;                // "scanningType"
    DeviceType deviceVersion = DEVICE_TYPE_UNKNOWN;                        // "deviceVersion"
    bool onlineFace = false;                                          // "onlineFace"
};

// Reads a bundle table: one record per line, the bundle identifier being the run of
// decimal digits that starts the line (possibly empty) and the settings a JSON object
// somewhere on the line, written as a quoted text field with doubled inner quotes:
//     1234;"{""startOrientation"":""portrait"",""scanningType"":""face""}"
// The object is the text from the first "{" (quote, brace, quote) to the last "}"
// after it on the line; it must therefore start with a key and end with a string value.
// Missing keys take value 0 (false for "onlineFace"); names are converted with the
// core converters (unknown names give 0). Each line adds or overwrites the entry of its
// identifier; a line without an object repeats the values of the last line that had
// one (the defaults before any). Failed checks: a file that does not open
// ("file.is_open()"), an object that is not valid JSON ("isParsingSuccessful") or a
// value of the wrong type ("valid value types").
void parseBundlesTable(const std::string& path, std::map<std::string, BundleInfo>& bundles);

// The camera whose matrix the texture-mapping tool printed in its log: a line with the
// tool's tag "texture_mapping_app.cpp:<line>] [fx, 0, cx;", the next line
// "0, fy, cy;" and the fourth line after the first "...texture_mapping_app.cpp:<line>]
// image size: [W x H]". The last such block wins; without any block the camera matrix
// is all zero intrinsics and the size 0 x 0. A block whose second or fifth line is
// missing or does not match fails a check; a width or height outside 0..2^31-1 too.
// An unreadable file raises cv::Exception "Cannot open file <path>".
PinholeCamera parseIntrinsics(const std::string& path);

}  // namespace vantor

// One 3-D point per pixel of `depth` (cv::rgbd::depthTo3d: CV_16U in millimetres or
// CV_32F/CV_64F in metres; points in metres, CV_32FC3) through the camera matrix, and
// their normals (CV_32FC3, SRI method, window 3) computed on a grid of the camera's
// image size, which must be the depth image's size. Either output may be null; the
// points are computed anyway.
void reconstructGeneratedPointCloud(PinholeCamera camera, const cv::Mat& depth, cv::Mat* points, cv::Mat* normals);

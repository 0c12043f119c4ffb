// Developer routines of face analysis; nothing in the avatar pipeline calls them.
//
// Landmarks are the 68 points of the canonical layout in pixels. Images are 8-bit BGR
// unless stated.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/types.h"
#include "dnn/dnn_manager.h"

// Settings of the outside morphable-parameter tool.
struct MorphableGeometryParams {
    cv::Size geometryRoiSize;         // size of the image handed to the tool
    std::string inputImageFilename;   // that image's file name in the work folder
    std::string scriptFolder;         // folder of the tool's script below the root folder
    std::string scriptFilename;       // file name of the tool's script
    std::string networkFilename;      // network file below the root folder
    cv::Scalar borderColor;           // colour of the side bands added to the image
    int waitSeconds = 0;              // pause before and after the tool runs, in seconds
    std::string commandName;          // the program that runs the script (looked up on PATH)
};

// Settings of segmentFace.
struct SegmentationParams {
    float roiScale = 0;             // side of the square face region / landmark spread
    int networkInputSize = 0;       // side of the network input
    std::string serverAddress;      // written into the network configuration
    int outputHeight = 0;           // height of the scaled photo returned
    cv::Scalar backgroundColor;     // painted over the non-face pixels of that photo
};

// 0.437607: the model frame is a 5-megapixel photo scaled by s / 4.
float getModelScale();
// (114, 31, 64, 64) in the model frame.
cv::Rect getModelRoi();
// 284 x 212.
cv::Size getModelSize();

// Searches the photo with the HOG face detector in the orientations portrait, portrait
// upside down, landscape left and landscape right, in that order, and keeps the most
// confident central face (ties keep the earlier orientation). With a face, writes the
// orientation, the photo turned to it and the box (in the turned photo) to each output
// that is not null and returns true; without, returns false and leaves them alone.
bool findFacePhotoOrientation(const cv::Mat& photo, DeviceOrientation* orientation, cv::Mat* orientedPhoto,
                              cv::Rect* face);

// Refines an 8-bit mask of the image's size with GrabCut: the mask eroded 10 times is
// sure foreground, the mask probable foreground, its 10-fold dilation probable
// background, the rest background. `mask` becomes 255 on the foreground, 0 elsewhere.
void postProcessSegmentation(const cv::Mat& image, cv::Mat& mask);

// Segments the face around its landmarks with the manager's model "segmentation": a
// square region of roiScale times the landmarks' spread (det(covariance)^(1/4)) around
// their mean, black beyond the photo, scaled to the network input. `faceMask` receives
// the 8-bit mask at the photo's size, `maskedPhoto` the photo scaled to outputHeight
// with `backgroundColor` outside the face. The manager must know the model (the default
// tables have no entry "segmentation": std::out_of_range); an empty network output
// fails a check.
void segmentFace(vantor::DnnManager& manager, const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks,
                 cv::Mat& maskedPhoto, cv::Mat& faceMask, const SegmentationParams& params);

// The 41 pairs of mirror-symmetric landmarks (points on the axis pair with themselves;
// the lower-nose pairs appear in both orders), replacing `pairs`.
void getCentralIndices(std::vector<std::pair<int, int>>& pairs);
// The midpoints of those pairs: 41 points along the face's axis, replacing `line`.
// `landmarks` must hold 68 points (failed check otherwise).
void getCentralLine(const std::vector<cv::Point2f>& landmarks, std::vector<cv::Point2f>& line);

// The numbers of a text file (white-space separated, up to the first that does not
// read) as an n x 1 CV_32F matrix; empty when there are none. Failed check when the
// file does not open.
void loadParameters(const std::string& path, cv::Mat& parameters);

// Runs the outside tool: the image, padded left and right with `borderColor` to
// geometryRoiSize (d / 2 columns left, the rest right; any other size fails a check),
// is written to workFolder/inputImageFilename; then `commandName` runs
// rootFolder/scriptFolder/scriptFilename, without a shell, with network_file,
// input_image and out_file (workFolder/pca_coeffs.csv) added to its environment; a
// tool that cannot start or does not exit with status 0 fails a check; its output file
// is read with loadParameters. The three floats and the last matrix are not used.
void predictMorphableParameters(const std::string& rootFolder, const std::string& workFolder, const cv::Mat& image,
                                cv::Mat& parameters, const MorphableGeometryParams& params, float, float, float,
                                const cv::Mat&);

// Writes input_data/<name>.json ("inputData") and output_data/<name>.json (map
// "outputData": "predictedTextureRaw", "predictedGeometryRaw"), the folders relative
// to the working directory, <name> the image path's file name without extension. A
// folder or file that cannot be written fails a check.
void saveIOData(const cv::Mat& inputData, const cv::Mat& predictedTextureRaw, const cv::Mat& predictedGeometryRaw,
                const std::string& imagePath);

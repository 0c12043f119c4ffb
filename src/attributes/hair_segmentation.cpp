/*
 * Loads a 68-point layout once and, on each call, warps a photo onto a 256 x 256 crop by its
 * landmarks, then runs the hair segmentation network on the crop. segment does the warp and hands
 * the crop to segmentROI, which can also be called directly with a crop already on the layout.
 * segmentROI checks that the runner returned a mask of the crop's size in the requested type.
 */
#include "attributes/hair_segmentation.h"

#include "utils/single_thread_scope.h"
#include "cnn/hair_runners.h"
#include "core/check.h"
#include "core/filenames.h"
#include "face/danv2_inference.h"
#include "io/text_files.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"

namespace vantor {

const int HairSegmenterCNN::resolution;

HairSegmenterCNN::HairSegmenterCNN()
    : HairSegmenterCNN(pathJoin(filenames::hairResourcesFolder, filenames::hairSegmentationFolder,
                                filenames::hairNetworkFolder, filenames::hairNetworkFilename),
                       pathJoin(filenames::hairResourcesFolder, filenames::hairSegmentationFolder,
                                filenames::hairSegCanonicLandmarksFilename)) {}

HairSegmenterCNN::HairSegmenterCNN(const std::string& networkPath, const std::string& canonicLandmarksPath) {
    cv::Mat mat;
    {
        std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(canonicLandmarksPath);
        mat = loadFloatMatFromStream(resource->getStream(), 69, 2);
    }
    // Row 0 holds the frame size; both values are truncated to integers.
    const int width = static_cast<int>(mat.at<float>(0, 0));
    const int height = static_cast<int>(mat.at<float>(0, 1));
    CHECK(width == height);
    CHECK(width > 0) << "Canonic landmarks frame must have a positive size";
    canonicLandmarks = mat.rowRange(1, 69).clone();
    // Points given in another frame are scaled onto 256: with a 128 frame every coordinate
    // doubles.
    if (width != resolution) canonicLandmarks *= 256.0f / width;
    this->networkPath = networkPath;
}

void HairSegmenterCNN::segment(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                               cv::Mat& maskROI, cv::Ptr<cv::Mat> transform, bool floatMask) {
    CHECK(!canonicLandmarks.empty());
    CHECK(static_cast<int>(landmarks.size()) == canonicLandmarks.rows);
    CHECK(!image.empty());
    CHECK(image.type() == CV_8UC3);
    // Views the landmarks as an N x 2 matrix over the vector's own memory, without copying.
    const cv::Mat landmarksMat(static_cast<int>(landmarks.size()), 2, canonicLandmarks.type(),
                               const_cast<cv::Point2f*>(landmarks.data()));
    cv::Mat localTransform;
    getLandmarksROI(image, landmarksMat, canonicLandmarks, resolution, imageROI, localTransform, 2);
    segmentROI(imageROI, maskROI, floatMask);
    // The transform is written only when the caller passed a matrix to receive it.
    if (transform) *transform = localTransform;
}

void HairSegmenterCNN::segmentROI(const cv::Mat& imageROI, cv::Mat& maskROI, bool floatMask) {
    CHECK(!imageROI.empty());
    CHECK(imageROI.size() == cv::Size(resolution, resolution));
    CHECK(imageROI.type() == CV_8UC3);
    {
        SingleThreadScope singleThread;
        mxnet_segment_haircut(networkPath, imageROI, maskROI, floatMask, nullptr);
    }
    CHECK(maskROI.size() == imageROI.size());
    if (floatMask) {
        CHECK(maskROI.type() == CV_32FC1);
    } else {
        CHECK(maskROI.type() == CV_8UC1);
    }
}

}  // namespace vantor

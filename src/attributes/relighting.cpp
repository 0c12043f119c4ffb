/*
 * Relights a portrait by running the relighting network on a 256 x 256 copy and carrying only its
 * change back at full size. The change is taken in float, resized to the image's size and added to
 * the original pixels.
 */
#include "attributes/relighting.h"

#include "utils/single_thread_scope.h"
#include "cnn/relighting_runner.h"
#include "core/check.h"
#include "core/filenames.h"
#include "utils/path_join.h"
#include "utils/pyramidal_resize.h"

namespace vantor {

void relightPortrait(cv::Mat& image) {
    CHECK_EQ(image.type(), CV_8UC3);
    const cv::Size networkSize(256, 256);
    cv::Mat small;
    resizeImagePyramidalIfNecessary(image, small, networkSize);
    cv::Mat relit;
    {
        SingleThreadScope singleThread;
        mxnet_relight_portrait(pathJoin(filenames::relightingFolder, filenames::relightingSmallNetFilename), small,
                               relit, nullptr);
    }
    cv::Mat relitF, smallF;
    relit.convertTo(relitF, CV_32FC3);
    small.convertTo(smallF, CV_32FC3);
    // Subtracting in float keeps negative changes that 8-bit arithmetic would clamp to 0.
    cv::Mat delta = relitF - smallF;
    resizeImagePyramidalIfNecessary(delta, delta, cv::Size(image.cols, image.rows));

    cv::Mat sum;
    image.convertTo(sum, CV_32FC3);
    // Adding to the full-size original keeps its own detail; only the network's difference was
    // resized.
    sum += delta;
    // convertTo rounds to nearest (ties to even) and saturates.
    sum.convertTo(image, CV_8UC3);
}

}  // namespace vantor

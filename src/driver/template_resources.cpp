/*
 * Reads template images through the resource manager singleton. readTemplateBytes fetches a
 * resource's stored bytes, and decodeImageResource turns them into an image.
 * decodeTemplateColorImage brings that image to three channels, so the colour reader is the byte
 * reader followed by that conversion.
 */
#include "driver/template_resources.h"

#include <memory>

#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "resources/resource.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"

namespace vantor {

std::string readTemplateBytes(const std::string& name) {
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    return resource->extractData();
}

cv::Mat readTemplateImage(const std::string& name) { return decodeImageResource(readTemplateBytes(name), name); }

cv::Mat readTemplateColorImage(const std::string& name) {
    return decodeTemplateColorImage(readTemplateBytes(name), name);
}

cv::Mat decodeTemplateColorImage(const std::string& bytes, const std::string& name) {
    const cv::Mat image = decodeImageResource(bytes, name);
    cv::Mat color;
    // Only one- and four-channel images are converted; any other channel count, three included, is
    // returned as decoded, sharing the decoded data.
    switch (image.channels()) {
        case 1: cv::cvtColor(image, color, cv::COLOR_GRAY2BGR); break;
        case 4: cv::cvtColor(image, color, cv::COLOR_BGRA2BGR); break;
        default: color = image;
    }
    return color;
}

}  // namespace vantor

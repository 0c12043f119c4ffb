// Reading the template folder's images through the resource manager. Internal to the
// driver.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// The image of resource `name`, decoded unchanged (stored channels and depth kept). A
// missing resource fails the resource's read check; bytes that are no image throw the
// damaged-resource failure with the name (decodeImageResource).
cv::Mat readTemplateImage(const std::string& name);
// The same image in three-channel colour, as a colour read gives it: a grey image is
// spread to the three channels, an alpha channel dropped. For images that multiply a
// colour texture (the ambient-occlusion image).
cv::Mat readTemplateColorImage(const std::string& name);

// The stored bytes of resource `name`, read now (a missing resource fails its read
// check here), for an image decoded later with decodeTemplateColorImage: a large image
// need not be held decoded through the work that comes before its use.
std::string readTemplateBytes(const std::string& name);
// readTemplateColorImage's result from bytes read by readTemplateBytes(`name`).
cv::Mat decodeTemplateColorImage(const std::string& bytes, const std::string& name);

}  // namespace vantor

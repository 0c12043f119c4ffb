// Reading the template folder's images through the resource manager. Internal to the
// driver.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// The image of resource `name`, decoded unchanged (stored channels and depth kept). A
// missing resource fails the resource's read check; bytes that are no image fail
// "!image.empty()" with the name.
cv::Mat readTemplateImage(const std::string& name);

}  // namespace vantor

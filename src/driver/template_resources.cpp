#include "driver/template_resources.h"

#include <memory>

#include "core/check.h"
#include "resources/resource.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"

namespace vantor {

cv::Mat readTemplateImage(const std::string& name) {
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    cv::Mat image = resourceToImage(*resource, -1);
    CHECK(!image.empty()) << name;
    return image;
}

}  // namespace vantor

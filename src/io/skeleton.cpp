/*
 * Gives each bone a neutral rest state (identity inverse bind, zero translation, identity
 * quaternion, unit scale, empty transform) and makes copying deep by cloning every matrix.
 */
#include "io/skeleton.h"

namespace vantor {

Bone::Bone()
    : inverseBindMatrix(cv::Mat::eye(4, 4, CV_32F)),
      translation(cv::Mat::zeros(3, 1, CV_32F)),
      rotation((cv::Mat_<float>(4, 1) << 0, 0, 0, 1)),
      scale(cv::Mat::ones(3, 1, CV_32F)) {}

Bone::Bone(const Bone& other)
    : name(other.name),
      parent(other.parent),
      children(other.children),
      inverseBindMatrix(other.inverseBindMatrix.clone()),
      transform(other.transform.clone()),
      translation(other.translation.clone()),
      rotation(other.rotation.clone()),
      scale(other.scale.clone()) {}

Bone& Bone::operator=(const Bone& other) {
    if (this != &other) {
        // Cloning into a temporary first leaves this bone untouched if a clone fails; the
        // defaulted move assignment then takes the clones over.
        Bone copy(other);
        *this = std::move(copy);
    }
    return *this;
}

}  // namespace vantor

/*
 * Makes recoloured extra texture maps for an avatar from template resources and decodes the binary
 * seam data used when blending skin maps. recolorAdditionalTextures walks the names in order,
 * reads each map, and branches on whether an eye-parameters resource exists. Eye-type maps go to
 * the eye recolouring; the rest go to recolorSkinTexture. That path strengthens the mask along the
 * colour shift and recolours. Only when an avatar texture and both blend resources are present
 * does it parse the edges data with ByteReader and blend. Each map's resources are read from its
 * own folder, and no state passes between maps.
 */
#include "texture/additional_textures.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/filenames.h"
#include "pipeline/recoloring_eyes_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "texture/recoloring.h"
#include "utils/path_names.h"
#include "texture/texture_checks.h"
#include "utils/path_join.h"

namespace vantor {
namespace {

// Sequential little-endian reader over a byte string that never reads past its end.
class ByteReader {
public:
    // Holds a reference, so the string must outlive the reader; the offset only ever grows.
    explicit ByteReader(const std::string& data) : data_(data) {}

    size_t remaining() const { return data_.size() - offset_; }

    // Builds the value from the fourth byte down to the first, so bytes 01 00 00 00 give 1. The
    // memcpy reinterprets the unsigned bits, so FF FF FF FF gives -1.
    int32_t readInt32() {
        CHECK(remaining() >= 4) << "edges data ends early at byte " << offset_;
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data_[offset_ + i]);
        offset_ += 4;
        int32_t result;
        std::memcpy(&result, &value, sizeof(result));
        return result;
    }

    float readFloat() {
        // Reuses the integer read and reinterprets its 32 bits as a float.
        const int32_t bits = readInt32();
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }

    cv::Point2f readPoint() {
        // x is read in its own statement because the evaluation order of function arguments is
        // unspecified. Two readFloat() calls in one constructor call could swap the coordinates.
        const float x = readFloat();
        return cv::Point2f(x, readFloat());
    }

    // A count read from the data, checked against the bytes that its records need.
    size_t readCount(size_t recordBytes, const char* what) {
        const int32_t count = readInt32();
        CHECK(count >= 0) << "negative " << what << " count in edges data: " << count;
        // Divides the remaining bytes instead of multiplying the count by recordBytes. With 100
        // bytes left and 32-byte records, at most 3 are accepted, so a count of 4 fails.
        CHECK(static_cast<size_t>(count) <= remaining() / recordBytes)
            << what << " count " << count << " exceeds the edges data";
        return static_cast<size_t>(count);
    }

private:
    const std::string& data_;
    size_t offset_ = 0;
};

bool resourceExists(const std::string& name) {
    // Fetches the resource only to test it; the handle is released at once.
    return ResourceManager::getInstance()->getResource(name)->good();
}

cv::Mat readImageResource(const std::string& name) {
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    // IMREAD_UNCHANGED keeps the stored channel count and depth, which the callers' type checks
    // rely on.
    return resourceToImage(*resource, cv::IMREAD_UNCHANGED);
}

// Raises the recolouring weight of pixels that lie on the far side of the reference
// skin colour from the shift, so that they get more of it: m becomes (1 + cos) m, with
// cos the angle's cosine between (reference - pixel) and the shift.
void strengthenMaskAlongShift(const cv::Mat& texture, cv::Mat& mask, const cv::Scalar& templateSkinColor,
                              const cv::Scalar& skinColorShift) {
    // A pixel equal to the reference, or a zero shift, makes the cosine 0/0. The resulting NaN
    // fails the test below, so that weight stays as it was.
    const double shiftNorm = cv::norm(skinColorShift);
    for (int y = 0; y < texture.rows; ++y) {
        const cv::Vec3b* row = texture.ptr<cv::Vec3b>(y);
        uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < texture.cols; ++x) {
            const cv::Scalar d = templateSkinColor - cv::Scalar(row[x][0], row[x][1], row[x][2], 0);
            const float cosine = static_cast<float>(d.dot(skinColorShift) / (cv::norm(d) * shiftNorm));
            // Only positive cosines raise the weight: cosine 0.5 turns 100 into 150, and cosine 1
            // turns 200 into 400, saturated to 255.
            if (cosine > 0.f) m[x] = cv::saturate_cast<uchar>((cosine + 1.f) * m[x]);
        }
    }
}

void recolorSkinTexture(cv::Mat& additionalTexture, const std::string& base, const cv::Scalar& templateSkinColor,
                        const cv::Scalar& skinColorShift, const cv::Mat* avatarTexture) {
    cv::Mat additionalTextureMask = readImageResource(pathJoin(base, filenames::additionalTextureMaskName));
    // The mask and map are indexed by the same pixel, so their sizes must match.
    CHECK(additionalTexture.size() == additionalTextureMask.size());
    TEXTURE_CHECK(additionalTextureMask.type() == CV_8UC1);
    TEXTURE_CHECK(additionalTexture.type() == CV_8UC3);

    // Strengthening runs before recolouring, so recolorTexture sees the raised weights.
    strengthenMaskAlongShift(additionalTexture, additionalTextureMask, templateSkinColor, skinColorShift);
    recolorTexture(additionalTexture, additionalTextureMask, skinColorShift);
    if (avatarTexture == nullptr) return;

    const std::string edgesName = pathJoin(base, filenames::additionalTextureEdgesDataFilename);
    const std::string regularizationName = pathJoin(base, filenames::additionalTextureRegularizationMapFilename);
    std::unique_ptr<Resource> edges = ResourceManager::getInstance()->getResource(edgesName);
    // Blending is optional: a missing edges file or regularization map leaves the recoloured map
    // as it is.
    if (!edges->good() || !resourceExists(regularizationName)) return;

    SegmentMatches matches;
    EdgesUvLists seamLists;
    parseAdditionalTextureEdges(edges->extractData(), matches, seamLists);
    const cv::Mat regularizationMap = readImageResource(regularizationName);
    blendMatchedTexture(additionalTexture, regularizationMap, *avatarTexture, matches, cv::Size(256, 256), 1000000.f,
                        1000000.f, false, false, &seamLists);
}

}  // namespace

void parseAdditionalTextureEdges(const std::string& data, SegmentMatches& matches, EdgesUvLists& seamLists) {
    ByteReader reader(data);
    // The outputs are cleared first, so earlier content never mixes with the parsed data.
    matches.clear();
    seamLists.clear();
    // Each match is four points, eight floats, 32 bytes. Example: one match plus one seam list
    // holding one segment takes 4 + 32 + 4 + 4 + 16 = 60 bytes.
    const size_t matchCount = reader.readCount(8 * 4, "match");
    matches.reserve(matchCount);
    for (size_t i = 0; i < matchCount; ++i) {
        const cv::Point2f a = reader.readPoint();
        const cv::Point2f b = reader.readPoint();
        const cv::Point2f c = reader.readPoint();
        const cv::Point2f d = reader.readPoint();
        matches.emplace_back(std::make_pair(a, b), std::make_pair(c, d));
    }
    // A seam list needs at least its own count.
    const size_t seamListCount = reader.readCount(4, "seam list");
    seamLists.reserve(seamListCount);
    for (size_t i = 0; i < seamListCount; ++i) {
        // Each segment is two points, 16 bytes; a count of zero gives an empty list.
        const size_t segmentCount = reader.readCount(4 * 4, "segment");
        std::vector<std::pair<cv::Point2f, cv::Point2f>> segments;
        segments.reserve(segmentCount);
        for (size_t j = 0; j < segmentCount; ++j) {
            const cv::Point2f a = reader.readPoint();
            segments.emplace_back(a, reader.readPoint());
        }
        seamLists.push_back(std::move(segments));
    }
    // Leftover bytes fail here, so counts that are too small are not accepted silently.
    CHECK(reader.remaining() == 0) << "edges data has " << reader.remaining() << " bytes after its last seam list";
}

std::vector<RecoloredMap> recolorAdditionalTextures(const std::vector<std::string>& names,
                                                    const std::string& templateFolder,
                                                    const cv::Scalar& templateSkinColor,
                                                    const cv::Scalar& skinColorShift, const cv::Scalar* irisColor,
                                                    const cv::Scalar* scleraColor, const cv::Mat* avatarTexture,
                                                    const HeadPipelineSubtype* subtype) {
    // Every name becomes a resource folder and an output file name: refuse any that
    // could reach outside them before anything is read.
    for (const std::string& name : names)
        CHECK(isPlainNameComponent(name)) << "Additional texture name must be a plain file name: \"" << name << "\"";

    std::vector<RecoloredMap> maps;
    maps.reserve(names.size());
    for (const std::string& name : names) {
        const std::string base = pathJoin(templateFolder, filenames::additionalTexturesFolder, name);
        cv::Mat additionalTexture = readImageResource(pathJoin(base, filenames::additionalTextureName));

        // The presence of this resource alone decides whether the map is eye-type or skin-type.
        std::unique_ptr<Resource> eyesParameters =
            ResourceManager::getInstance()->getResource(pathJoin(base, filenames::additionalTextureEyesParametersfilename));
        if (!eyesParameters->good()) {
            recolorSkinTexture(additionalTexture, base, templateSkinColor, skinColorShift, avatarTexture);
        } else {
            // Checked per map, and only when an eye-type map is met; the skin path never reads
            // these pointers.
            CHECK(irisColor != nullptr && scleraColor != nullptr) << "eye colours are needed for \"" << name << "\"";
            const RecoloringEyesParameters parameters(eyesParameters->getStream());
            // A null subtype counts as neither TINDRA subtype.
            const bool tindra = subtype != nullptr && (*subtype == TINDRA_MALE || *subtype == TINDRA_FEMALE);
            if (!tindra) {
                recolorEyes(additionalTexture, *irisColor, *scleraColor, parameters);
            } else {
                const cv::Mat mask = readImageResource(pathJoin(base, filenames::additionalTextureMaskName));
                recolorEyesTindra(additionalTexture, mask, *irisColor, parameters);
            }
        }

        // The output name is the requested name plus ".jpg", and the image is moved into the
        // result.
        maps.push_back({name + ".jpg", std::move(additionalTexture)});
    }
    return maps;
}

}  // namespace vantor

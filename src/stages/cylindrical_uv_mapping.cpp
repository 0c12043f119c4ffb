/*
 * Assigns each mesh face cylindrical UV coordinates from its vertex positions, and later prunes
 * faces whose texture area is fully transparent. fillUvMapping gets one UV per face corner from
 * cornerUv. A vertex at or below cylinderMinY is placed by its polar angle around center in the
 * first hatRows * pixelsPerSample rows; any other vertex is placed linearly by height in the
 * cylinder rows after them. The column comes from the angle around the vertical axis, and faces
 * straddling the seam then have their low corners shifted by one texture width.
 * removeTransparentFaces needs one non-empty UV list per face and an RGBA texture, and removes
 * faces, their UVs and orphaned vertices together.
 */
#include "stages/cylindrical_uv_mapping.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/check.h"
#include "fitting/face_components.h"
#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"
#include "meshtools/vertex_welding.h"

namespace vantor {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Returns (column, row) in pixels with the margins added; turn is the pixel width of one full
// revolution.
cv::Point2d cornerUv(const cv::Point3f& vertex, const FillUvMappingParameters& p, double turn) {
    int rowBase;
    float rowOffset;
    if (vertex.y <= p.cylinderMinY) {
        const double dx = static_cast<double>(vertex.x) - p.center.x;
        const double dy = static_cast<double>(vertex.y) - p.center.y;
        const double dz = static_cast<double>(vertex.z) - p.center.z;
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        // The angle is measured from straight down: 0 for a vertex directly below center, pi/2
        // level with it, giving rowOffset hatRows * pixelsPerSample - 1. A vertex exactly at
        // center gives a non-finite row, which isFaceOpaque treats as transparent.
        const float polar = std::acos(static_cast<float>(-dy / distance));
        rowBase = 0;
        rowOffset = static_cast<float>(polar * p.pixelsPerSample * p.hatRows * 2.0 / kPi - 1.0);
    } else {
        rowBase = static_cast<int>(p.hatRows * p.pixelsPerSample);
        // Linear in height: cylinderMinY maps to rowBase - 1, and cylinderMaxY to rowBase +
        // cylinderRows * pixelsPerSample - 1.
        rowOffset = static_cast<float>(p.cylinderRows * p.pixelsPerSample *
                                           (static_cast<double>(vertex.y) - p.cylinderMinY) /
                                           (static_cast<double>(p.cylinderMaxY) - p.cylinderMinY) -
                                       1.0);
    }

    float angle = std::atan2(vertex.x - p.center.x, vertex.z - p.center.z);
    // atan2 gives (-pi, pi]; shifting positive values by a full turn puts the angle in (-2pi, 0],
    // so length lies in [0, turn).
    if (angle > 0) angle = angle - 6.2831855f;
    const double a = angle;
    const double length = a * (-turn) / (2.0 * kPi);
    double u;
    // Three linear pieces over length: up to 209, from turn - 210 on, and between them. At length
    // 209 the first two pieces both give 190; with turn 1000, length 100 falls in the first piece
    // and gives about 90.9.
    if (a >= (209.0 / turn) * (-2.0 * kPi)) {
        u = length * 0.9090909361839294;
    } else if (a <= (turn - 1.0 - 209.0) * (-2.0 * kPi) / turn) {
        u = (length + 0.10000002384185791 * (turn - 1.0)) * 190.0 / 209.0;
    } else {
        u = (length - 209.0) * (turn - 380.0 - 1.0) / (turn - 1.0 - 418.0) + 190.0;
    }
    const float column = static_cast<float>(u) + static_cast<float>(p.marginX);
    const float row = static_cast<float>(rowBase) + rowOffset + static_cast<float>(p.marginY);
    return {column, row};
}

}  // namespace

void fillUvMapping(Mesh& mesh, const FillUvMappingParameters& parameters) {
    auto& uvMapping = mesh.parametrization.uvMapping;
    for (auto& corners : uvMapping) corners.clear();
    // Clearing before the resize empties entries that survive it, so no old UVs precede the new
    // corners.
    uvMapping.resize(mesh.faces.size());
    const double turn = parameters.cylinderColumns * parameters.pixelsPerSample;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        for (size_t index : mesh.faces[f]) {
            // A bad vertex index fails the check instead of reading past the vertex array.
            CHECK_LT(index, mesh.vertices.size());
            uvMapping[f].push_back(cornerUv(mesh.vertices[index], parameters, turn));
        }
    }

    const float width = static_cast<float>(parameters.textureWidth);
    const float lowBound = width * parameters.marginRatio;
    const float highBound = (1.0f - parameters.marginRatio) * width;
    // A face with one corner in the first marginRatio of the width and another in the last wraps
    // the seam. For example, with width 1000 and ratio 0.1, corners at u 20 and 980 make 20 become
    // 1020.
    for (auto& corners : uvMapping) {
        bool low = false;
        bool high = false;
        for (const auto& uv : corners) {
            const double u = uv.x - parameters.marginX;
            low = low || u < lowBound;
            high = high || u > highBound;
        }
        if (!low || !high) continue;
        for (auto& uv : corners) {
            if (uv.x - parameters.marginX < lowBound) uv.x += parameters.textureWidth;
        }
    }
}

namespace {

// Whether some texel inside the face's UV triangle has a non-zero alpha.
bool isFaceOpaque(const std::vector<cv::Point2d>& corners, const cv::Mat& texture) {
    // corners[0] is read before any check, so at least one corner is required;
    // removeTransparentFaces checks this.
    double minU = corners[0].x, maxU = corners[0].x, minV = corners[0].y, maxV = corners[0].y;
    for (const auto& uv : corners) {
        // Any non-finite corner makes the face count as transparent.
        if (!std::isfinite(uv.x) || !std::isfinite(uv.y)) return false;
        minU = std::min(minU, uv.x);
        maxU = std::max(maxU, uv.x);
        minV = std::min(minV, uv.y);
        maxV = std::max(maxV, uv.y);
    }
    // Far outside the texture: nothing to sample (and no integer overflow below).
    const double limit = 4.0 * std::max(texture.cols, texture.rows) + 4.0;
    if (maxU < -limit || minU > limit || maxV < -limit || minV > limit) return false;
    // Clamping to ±limit keeps the floor and ceil casts below within int range.
    minU = std::max(minU, -limit);
    minV = std::max(minV, -limit);
    maxU = std::min(maxU, limit);
    maxV = std::min(maxV, limit);

    const int x0 = std::max(0, static_cast<int>(std::floor(minU)));
    const int y0 = std::max(0, static_cast<int>(std::floor(minV)));
    // The face's box is widened by one pixel on the right and bottom and clipped to the texture.
    const int x1 = std::min(texture.cols - 1, static_cast<int>(std::ceil(maxU)) + 1);
    const int y1 = std::min(texture.rows - 1, static_cast<int>(std::ceil(maxV)) + 1);
    const cv::Rect rect(std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
    // A box without area leaves no texel to test.
    if (rect.width == 0 || rect.height == 0) return false;

    std::vector<cv::Point2d> shifted(corners);
    for (auto& uv : shifted) uv -= cv::Point2d(x0, y0);
    cv::Mat mask = cv::Mat::zeros(rect.height, rect.width, CV_8UC1);
    // The corners are moved into the mask's frame, and the face is rasterised into the mask as
    // 255.
    fillFaceMask(shifted, mask, cv::Scalar(255));
    for (int r = 0; r < mask.rows; ++r) {
        const int textureRow = rect.y + r;
        // Mask rows or columns outside the texture are skipped, so the mask may extend past the
        // texture's edge.
        if (textureRow < 0 || textureRow >= texture.rows) continue;
        const uchar* maskRow = mask.ptr<uchar>(r);
        const cv::Vec4b* texels = texture.ptr<cv::Vec4b>(textureRow);
        for (int c = 0; c < mask.cols; ++c) {
            const int textureColumn = rect.x + c;
            if (maskRow[c] == 0 || textureColumn < 0 || textureColumn >= texture.cols) continue;
            // The first masked texel with non-zero alpha (channel 3) ends the search.
            if (texels[textureColumn][3] != 0) return true;
        }
    }
    return false;
}

}  // namespace

void removeTransparentFaces(Mesh& mesh) {
    auto& faces = mesh.faces;
    auto& uvMapping = mesh.parametrization.uvMapping;
    const cv::Mat& texture = mesh.parametrization.texture;
    CHECK_EQ(uvMapping.size(), faces.size());
    CHECK_EQ(texture.type(), CV_8UC4);

    // 255 marks a face with some opaque texel; 0 marks a transparent one.
    std::vector<unsigned char> marks(faces.size(), 0);
    for (size_t f = 0; f < faces.size(); ++f) {
        CHECK(!uvMapping[f].empty()) << "face " << f << " has no UVs";
        if (isFaceOpaque(uvMapping[f], texture)) marks[f] = 255;
    }
    // markConnectedFaces is called twice with its last two arguments swapped; only faces marked
    // 255 after both calls are kept.
    markConnectedFaces(faces, marks, 255, 0);
    markConnectedFaces(faces, marks, 0, 255);

    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUvs;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (marks[f] != 255) continue;
        // Faces and their UVs move together, so index f in both vectors still names the same face.
        keptFaces.push_back(std::move(faces[f]));
        keptUvs.push_back(std::move(uvMapping[f]));
    }
    faces = std::move(keptFaces);
    uvMapping = std::move(keptUvs);
    // Run on the kept faces, so it can drop vertices that no remaining face references.
    removeUnreferencedVertices(mesh.vertices, faces, nullptr, nullptr);
}

}  // namespace vantor

/*
 * Builds a panorama texture for a mesh around the origin. The image is widened by a copy of its
 * left quarter, each face corner gets a UV from its direction, and then the mesh is turned. The
 * UVs come from the positions before project3d turns them.
 */
#include "mesh/background_sphere.h"

#include <cmath>

#include "core/pose_rt.h"
#include "mesh/mesh.h"

namespace vantor {

void textureBackgroundSphere(const cv::Mat& image, Mesh& mesh) {
    const int W = image.cols;
    const int H = image.rows;
    // S is W/4 rounded down: W = 1000 gives S = 250 and a texture 1250 pixels wide.
    const int S = static_cast<int>(static_cast<float>(W) * 0.25f);
    // A new image, not `create` on the old one: copies of the mesh share its pixels.
    cv::Mat texture(H, W + S, CV_8UC3);
    image.copyTo(texture(cv::Rect(0, 0, W, H)));
    if (S > 0) image(cv::Rect(0, 0, S, H)).copyTo(texture(cv::Rect(W, 0, S, H)));
    mesh.parametrization.texture = texture;

    const double width = W + S;
    const double seamHigh = 0.75 * W;
    const double seamLow = static_cast<float>(W) * 0.25f;
    // Replaced, not appended to: every face ends with exactly one UV per corner.
    std::vector<std::vector<cv::Point2d>>& uvMapping = mesh.parametrization.uvMapping;
    uvMapping.assign(mesh.faces.size(), std::vector<cv::Point2d>());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        std::vector<cv::Point2d>& uvs = uvMapping[f];
        uvs.reserve(mesh.faces[f].size());
        for (size_t v : mesh.faces[f]) {
            const cv::Point3f& p = mesh.vertices[v];
            const double r = std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y +
                                       static_cast<double>(p.z) * p.z);
            const double theta = std::acos(p.z / r);
            const float phi = std::atan2(p.y, p.x);
            // UVs are in pixels of the new texture, not fractions; v goes from 0 for +z to H for
            // -z.
            const double u = std::isnan(phi) ? 0.5 * width : (0.5 + phi / 7.853981633974483) * width;
            const double vCoord = (theta / CV_PI) * H;
            uvs.emplace_back(u, vCoord);
        }
        bool high = false;
        bool low = false;
        for (const cv::Point2d& uv : uvs) {
            if (uv.x > seamHigh) high = true;
            if (uv.x < seamLow) low = true;
        }
        // A face across the seam has corners above 0.75W and corners below W/4; its low corners
        // move right by W, for example from 100 to 1100 when W = 1000.
        if (high && low) {
            for (cv::Point2d& uv : uvs) {
                if (uv.x < seamLow) uv.x += W;
            }
        }
    }

    PoseRT quarterTurn;
    quarterTurn.setRvec(-1.5707963267948966, 0.0, 0.0);
    mesh.project3d(quarterTurn);
}

}  // namespace vantor

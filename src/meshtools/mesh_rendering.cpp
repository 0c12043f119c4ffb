/*
 * Renders a triangle mesh inside the image rectangle covered by its projected vertices, casting
 * one camera ray per pixel centre at the faces whose pixel boxes contain that pixel. renderMesh
 * keeps the nearest hit per pixel in mask, depth and face-index buffers, then samples an 8-bit BGR
 * texture row-parallel. The transparent renderer collects every candidate face per pixel, sorts
 * the hits by depth and composites BGRA samples front to back. computeVisibility scores how much
 * of each face a depth render shows, then clears faces near the image border, facing away, or
 * touching depth edges.
 */
#include "meshtools/mesh_rendering.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "core/pose_rt.h"
#include "geometry/depth_maps.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"
#include "geometry/rigid_transform.h"
#include "mesh/mesh.h"
#include "mesh/mesh_measures.h"
#include "mesh/uv_helpers.h"
#include "meshtools/barycentric_mapping.h"
#include "meshtools/parallel_loop.h"
#include "utils/subpixel_sampling.h"

// Expands type names such as CV_8UC3 before the check text is formed.
#define MESHTOOLS_CHECK_EQ_EXPANDED(a, b) CHECK_EQ(a, b)

namespace vantor {
namespace {

// Serves as the minimum edge length, the near-parallel ray limit and the slack of the inside-edge
// tests.
constexpr double kEdgeEpsilon = 1e-8;

// The box of the projected points clipped to the image: floor of the minimum to ceil
// of the maximum, per axis.
cv::Rect clippedBoundingBox(const std::vector<cv::Point2f>& points, const cv::Size& imageSize) {
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (const cv::Point2f& p : points) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    // NaN and non-positive values map to 0, and values at or past hi map to hi. Example: x from
    // 2.3 to 5.7 gives x0 = 2, x1 = 6 and width 4, which covers pixels 2 to 5. With no points at
    // all, the minimum stays at float max and the box is empty.
    auto clampTo = [](double v, int hi) {
        if (!(v > 0)) return 0;
        if (v >= hi) return hi;
        return static_cast<int>(v);
    };
    const int x0 = clampTo(std::floor(minX), imageSize.width), x1 = clampTo(std::ceil(maxX), imageSize.width);
    const int y0 = clampTo(std::floor(minY), imageSize.height), y1 = clampTo(std::ceil(maxY), imageSize.height);
    return cv::Rect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

// Pixel box of one face in rectangle coordinates, upper bounds exclusive.
cv::Rect faceBox(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, int width, int height) {
    std::vector<cv::Point2f> corners = {a, b, c};
    return clippedBoundingBox(corners, cv::Size(width, height));
}

// Rays through the centres of the rectangle's pixels, row by row.
void pixelRays(const PinholeCamera& camera, const cv::Rect& rect, std::vector<cv::Point3f>& rays) {
    // Pixel index r * rect.width + c matches the renderers' per-pixel indexing. They treat each
    // ray as a direction from the camera centre (hit = t * ray).
    std::vector<cv::Point2f> centres;
    centres.reserve(static_cast<size_t>(rect.area()));
    for (int r = 0; r < rect.height; ++r)
        for (int c = 0; c < rect.width; ++c)
            centres.emplace_back(static_cast<float>(rect.x + c + 0.5), static_cast<float>(rect.y + r + 0.5));
    camera.reprojectPoints(centres, rays);
}

// The lengths are computed in double; any edge under 1e-8 makes both renderers skip the face.
bool hasShortEdge(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2) {
    auto length = [](const cv::Point3f& a, const cv::Point3f& b) {
        const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y,
                     dz = static_cast<double>(a.z) - b.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    return length(p0, p1) < kEdgeEpsilon || length(p1, p2) < kEdgeEpsilon || length(p0, p2) < kEdgeEpsilon;
}

// Where the ray meets the face's plane, when that point lies on the face (edges
// included, within 1e-8).
bool intersectFace(const cv::Point3f& ray, const cv::Point3f& n, float offset, const cv::Point3f& p0,
                   const cv::Point3f& p1, const cv::Point3f& p2, cv::Point3f& hit) {
    // The plane is n · x = offset, so t = offset / (n · ray). Near-parallel rays and hits behind
    // the camera (t < 0) are rejected. The edge tests then accept a hit only where each edge's
    // cross product agrees in sign with n, so n must point along (p1 - p0) x (p2 - p0).
    const float w = n.dot(ray);
    if (std::fabs(w) < kEdgeEpsilon) return false;
    const float t = offset / w;
    if (t < 0) return false;
    hit = t * ray;
    if ((p1 - p0).cross(hit - p0).dot(n) < -kEdgeEpsilon) return false;
    if ((p2 - p1).cross(hit - p1).dot(n) < -kEdgeEpsilon) return false;
    if ((p0 - p2).cross(hit - p2).dot(n) < -kEdgeEpsilon) return false;
    return true;
}

// NaN samples become 0; other values are rounded and clamped to 0..255.
uchar toByte(double value) { return std::isnan(value) ? 0 : cv::saturate_cast<uchar>(value); }

// Colour pass of renderMesh, one range of rectangle rows at a time.
class ComputeTextureBody : public cv::ParallelLoopBody {
public:
    ComputeTextureBody(const Mesh* mesh, const std::vector<cv::Point3f>* transformedVertices,
                       const cv::Rect* renderedRect, const cv::Mat* mask, const cv::Mat* faceIndices,
                       const std::vector<cv::Point3f>* hitPoints, cv::Mat* image)
        : mesh_(mesh), transformedVertices_(transformedVertices), renderedRect_(renderedRect), mask_(mask),
          faceIndices_(faceIndices), hitPoints_(hitPoints), image_(image) {}

    // Each call writes only rows in its range, so no two threads share an output pixel. The
    // texture is sampled at uv minus half a pixel, and only the first three channels are kept.
    void operator()(const cv::Range& range) const override {
        const int width = renderedRect_->width;
        const cv::Mat& texture = mesh_->parametrization.texture;
        for (int r = range.start; r < range.end; ++r) {
            const uchar* maskRow = mask_->ptr<uchar>(r);
            const int* faceRow = faceIndices_->ptr<int>(r);
            cv::Vec3b* out = image_->ptr<cv::Vec3b>(r);
            for (int c = 0; c < width; ++c) {
                if (!maskRow[c]) continue;
                const size_t face = static_cast<size_t>(faceRow[c]);
                const cv::Point3f& hit = (*hitPoints_)[static_cast<size_t>(r) * width + c];
                const cv::Point2d uv = point2pixel(*transformedVertices_, mesh_->faces,
                                                   mesh_->parametrization.uvMapping, face, hit);
                const cv::Vec4d sample = getInterpolatedValue(
                    texture, cv::Point2f(static_cast<float>(uv.x - 0.5), static_cast<float>(uv.y - 0.5)), nullptr);
                out[c] = cv::Vec3b(toByte(sample[0]), toByte(sample[1]), toByte(sample[2]));
            }
        }
    }

private:
    const Mesh* mesh_;
    const std::vector<cv::Point3f>* transformedVertices_;
    const cv::Rect* renderedRect_;
    const cv::Mat* mask_;
    const cv::Mat* faceIndices_;
    const std::vector<cv::Point3f>* hitPoints_;
    cv::Mat* image_;
};

}  // namespace

void renderMesh(const Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& renderedRect,
                cv::Mat* renderedMask, cv::Mat* renderedFaceIndices, cv::Mat* renderedDepth, cv::Mat* renderedImage) {
    CHECK(!camera.imageSize.empty());
    CHECK(!mesh.vertices.empty());
    CHECK(!mesh.faces.empty());

    std::vector<cv::Point3f> transformedVertices;
    project3dPoints(mesh.vertices, pose, transformedVertices);
    std::vector<cv::Point2f> projected;
    camera.projectPoints(transformedVertices, PoseRT(), projected);

    renderedRect = clippedBoundingBox(projected, camera.imageSize);
    // renderedRect is still set here, but the outputs are left untouched.
    if (renderedRect.width < 1 || renderedRect.height < 1) {
        LOG(WARNING) << "Empty rendered rect!";
        return;
    }
    // From here on, projected points are in rectangle coordinates, like the rays and the buffers.
    for (cv::Point2f& p : projected) {
        p.x -= static_cast<float>(renderedRect.x);
        p.y -= static_cast<float>(renderedRect.y);
    }

    const int width = renderedRect.width, height = renderedRect.height;
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
    cv::Mat depth(height, width, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    cv::Mat faceIndices(height, width, CV_32SC1, cv::Scalar(-1));
    // cv::Mat assignment shares the pixel data, so the outputs see every later write to these
    // buffers.
    if (renderedMask) *renderedMask = mask;
    if (renderedFaceIndices) *renderedFaceIndices = faceIndices;
    if (renderedDepth) *renderedDepth = depth;
    // The texture pass needs face indices even when the caller did not ask for them.
    const bool fillFaceIndices = renderedFaceIndices != nullptr || renderedImage != nullptr;
    std::vector<cv::Point3f> hitPoints;
    if (renderedImage) hitPoints.assign(static_cast<size_t>(width) * height, cv::Point3f());

    std::vector<cv::Point3f> rays;
    pixelRays(camera, renderedRect, rays);

    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex) {
        CHECK_EQ(mesh.faces[faceIndex].size(), 3);
        const std::vector<size_t>& face = mesh.faces[faceIndex];
        const cv::Rect box = faceBox(projected[face[0]], projected[face[1]], projected[face[2]], width, height);
        if (box.width < 1 || box.height < 1) continue;
        const cv::Point3f& p0 = transformedVertices[face[0]];
        const cv::Point3f& p1 = transformedVertices[face[1]];
        const cv::Point3f& p2 = transformedVertices[face[2]];
        if (hasShortEdge(p0, p1, p2)) continue;
        const cv::Vec4f plane = face2plane(transformedVertices, face);
        const float check = plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2] + plane[3] * plane[3];
        // A NaN in any plane coefficient makes the sum of squares NaN, so one test catches them
        // all.
        if (std::isnan(check)) continue;
        const cv::Point3f n(plane[0], plane[1], plane[2]);
        for (int r = box.y; r < box.y + box.height; ++r) {
            uchar* maskRow = mask.ptr<uchar>(r);
            float* depthRow = depth.ptr<float>(r);
            int* faceRow = faceIndices.ptr<int>(r);
            for (int c = box.x; c < box.x + box.width; ++c) {
                const size_t p = static_cast<size_t>(r) * width + c;
                cv::Point3f hit;
                if (!intersectFace(rays[p], n, -plane[3], p0, p1, p2, hit)) continue;
                // Depths below zero are clamped to 0. The first hit at a pixel always wins, and a
                // later one only when strictly nearer, so on ties the lower face index stays:
                // faces 3 and 7 both at z = 2.0 leave 3.
                const float z = std::max(hit.z, 0.f);
                if (maskRow[c] == 0) {
                    maskRow[c] = 255;
                } else if (!(z < depthRow[c])) {
                    continue;
                }
                depthRow[c] = z;
                if (fillFaceIndices) faceRow[c] = static_cast<int>(faceIndex);
                if (renderedImage) hitPoints[p] = hit;
            }
        }
    }

    // Pixels no face covers stay black in the image.
    if (!renderedImage) return;
    *renderedImage = cv::Mat::zeros(height, width, CV_8UC3);
    CHECK_EQ(mesh.vertices.size(), transformedVertices.size());
    // One UV triple per face is required.
    CHECK_EQ(mesh.faces.size(), mesh.parametrization.uvMapping.size());
    CHECK(!mesh.parametrization.texture.empty());
    MESHTOOLS_CHECK_EQ_EXPANDED(mesh.parametrization.texture.type(), CV_8UC3);
    ComputeTextureBody body(&mesh, &transformedVertices, &renderedRect, &mask, &faceIndices, &hitPoints,
                            renderedImage);
    parallelFor(cv::Range(0, height), body, -1., true);
}

// ---------------------------------------------------------------------------------------
// Transparent renderer

namespace {

using Hit = std::pair<float, size_t>;

// Composites one pixel at a time over flattened indices p = row * width + column, where T is the
// stored face-index type. Every pointer in Shared must stay valid for the whole loop.
// vertexNormals is owned and stays empty unless shading is smooth.
template <typename T>
class RenderMeshWithTransparencyBody : public cv::ParallelLoopBody {
public:
    struct Shared {
        cv::Mat* mask;
        cv::Mat* image;
        const ShadingParam* shading;
        // pixelFaces lists, per pixel, every face whose box covers it. normals and offsets give
        // each face's plane, and gram holds its edge dot products.
        const std::vector<std::vector<T>>* pixelFaces;
        const std::vector<cv::Point3f>* normals;
        const std::vector<float>* offsets;
        const Mesh* mesh;
        const std::vector<cv::Point3f>* vertices;
        const std::vector<cv::Point3f>* rays;
        const std::vector<cv::Vec4f>* gram;
    };

    RenderMeshWithTransparencyBody(const Shared& shared, std::vector<cv::Point3f> vertexNormals)
        : s_(shared), vertexNormals_(std::move(vertexNormals)) {}

    static bool byCoordZ(const Hit& a, const Hit& b) { return a.first < b.first; }

    void operator()(const cv::Range& range) const override {
        std::vector<Hit> hits;
        hits.reserve(1000);
        const Mesh& mesh = *s_.mesh;
        const std::vector<cv::Point3f>& v = *s_.vertices;
        const cv::Mat& texture = mesh.parametrization.texture;
        const int width = s_.mask->cols;
        for (int p = range.start; p < range.end; ++p) {
            const std::vector<T>& list = (*s_.pixelFaces)[static_cast<size_t>(p)];
            if (list.empty()) continue;
            hits.clear();
            const cv::Point3f& ray = (*s_.rays)[static_cast<size_t>(p)];
            for (T f : list) {
                const std::vector<size_t>& face = mesh.faces[f];
                cv::Point3f hit;
                if (!intersectFace(ray, (*s_.normals)[f], (*s_.offsets)[f], v[face[0]], v[face[1]], v[face[2]], hit))
                    continue;
                // The stored depth is hit.z clamped at 0; sorting then puts the nearest hit first.
                hits.emplace_back(std::max(hit.z, 0.f), static_cast<size_t>(f));
            }
            if (hits.empty()) continue;
            std::sort(hits.begin(), hits.end(), byCoordZ);

            double transmittance = 1, sumB = 0, sumG = 0, sumR = 0;
            float alphaOut = -1;
            for (const Hit& h : hits) {
                const size_t f = h.second;
                const std::vector<size_t>& face = mesh.faces[f];
                const cv::Point3f& p0 = v[face[0]];
                const cv::Point3f& n = (*s_.normals)[f];
                // This recomputes the hit intersectFace found. c1 and c2 solve [e1·e1 e1·e2; e1·e2
                // e2·e2][c1 c2] = [e1·d e2·d] by Cramer's rule, so hit = p0 + c1 e1 + c2 e2.
                const cv::Point3f hit = ((*s_.offsets)[f] / n.dot(ray)) * ray;
                const cv::Vec4f& g = (*s_.gram)[f];
                const cv::Point3f e1 = v[face[1]] - p0, e2 = v[face[2]] - p0, d = hit - p0;
                const float b1 = e1.dot(d), b2 = e2.dot(d);
                const float det = g[0] * g[3] - g[1] * g[2];
                const float c2 = (g[0] * b2 - b1 * g[1]) / det;
                const float c1 = (g[3] * b1 - g[1] * b2) / det;
                const std::vector<cv::Point2d>& uv = mesh.parametrization.uvMapping[f];
                const cv::Point2d pos = uv[0] + (uv[1] - uv[0]) * c1 + (uv[2] - uv[0]) * c2 - cv::Point2d(0.5, 0.5);
                const cv::Vec4d sample = getInterpolatedValue(
                    texture, cv::Point2f(static_cast<float>(pos.x), static_cast<float>(pos.y)), nullptr);
                const int a = cvRound(sample[3]);
                // The alpha channel is rounded, with 255 meaning opaque; a = 128 gives about
                // 0.502.
                const double alpha = a >= 255 ? 1.0 : (a <= 0 ? 0.0 : a / 255.0);

                float shade = 1.f;
                if (*s_.shading != NO_SHADING) {
                    cv::Point3f normal;
                    if (*s_.shading == FLAT_SHADING) {
                        normal = n;
                    } else if (*s_.shading == SMOOTH_SHADING) {
                        normal = (1 - c1 - c2) * vertexNormals_[face[0]] + c1 * vertexNormals_[face[1]] +
                                 c2 * vertexNormals_[face[2]];
                    }
                    if (!std::isnan(normal.x) && !std::isnan(normal.y) && !std::isnan(normal.z)) {
                        const float rayLength = static_cast<float>(cv::norm(ray));
                        const float normalLength = static_cast<float>(cv::norm(normal));
                        // shade = sqrt(|normal · ray| · |ray| / |normal|). For a unit ray this is
                        // the square root of |cos| of the angle between them, so 60 degrees gives
                        // about 0.707. A NaN normal leaves shade at 1.
                        shade = std::sqrt(std::fabs(normal.dot(ray)) * rayLength / normalLength);
                    }
                }
                // Each layer is weighted by what earlier layers let through, and an opaque layer
                // stops the walk; colour is not divided by coverage. Example: two layers of alpha
                // 0.5 weigh 0.5 and 0.25, leave transmittance 0.25, and give output alpha 191.
                const double weight = shade * (transmittance * alpha);
                sumB += weight * sample[0];
                sumG += weight * sample[1];
                sumR += weight * sample[2];
                if (alpha == 1.0) {
                    alphaOut = 255.f;
                    break;
                }
                transmittance *= 1 - alpha;
            }
            if (alphaOut < 0) alphaOut = static_cast<float>((1 - transmittance) * 255);
            const int r = p / width, c = p % width;
            // Any pixel with a hit is marked, even when every layer has alpha 0.
            s_.mask->template at<uchar>(r, c) = 255;
            s_.image->template at<cv::Vec4b>(r, c) =
                cv::Vec4b(cv::saturate_cast<uchar>(sumB), cv::saturate_cast<uchar>(sumG),
                          cv::saturate_cast<uchar>(sumR), cv::saturate_cast<uchar>(alphaOut));
        }
    }

private:
    Shared s_;
    std::vector<cv::Point3f> vertexNormals_;
};

// Fills the per-pixel face lists in two passes over the face boxes, then composites in parallel;
// mask and image are zeroed at the rectangle's size.
template <typename T>
void renderMeshWithTransparencyImpl(const Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                    cv::Rect& renderedRect, cv::Mat& mask, cv::Mat& image, ShadingParam shading) {
    CHECK(!camera.imageSize.empty());
    CHECK(!mesh.vertices.empty());
    CHECK(!mesh.faces.empty());
    MESHTOOLS_CHECK_EQ_EXPANDED(mesh.parametrization.texture.type(), CV_8UC4);

    std::vector<cv::Point3f> vertices;
    project3dPoints(mesh.vertices, pose, vertices);
    std::vector<cv::Point2f> projected;
    camera.projectPoints(vertices, PoseRT(), projected);
    renderedRect = clippedBoundingBox(projected, camera.imageSize);
    if (renderedRect.width < 1 || renderedRect.height < 1) {
        LOG(ERROR) << "Empty rendered rect!";
        return;
    }
    const int width = renderedRect.width, height = renderedRect.height;
    mask = cv::Mat::zeros(height, width, CV_8UC1);
    image = cv::Mat::zeros(height, width, CV_8UC4);
    for (cv::Point2f& p : projected) {
        p.x -= static_cast<float>(renderedRect.x);
        p.y -= static_cast<float>(renderedRect.y);
    }
    std::vector<cv::Point3f> rays;
    pixelRays(camera, renderedRect, rays);
    const size_t pixelCount = rays.size();

    // Counting pass: how many face boxes cover each pixel, so that no list reallocates.
    const size_t faceCount = mesh.faces.size();
    std::vector<cv::Rect> boxes(faceCount);
    std::vector<cv::Vec4f> gram(faceCount);
    std::vector<T> counts(pixelCount, 0);
    for (size_t faceIndex = 0; faceIndex < faceCount; ++faceIndex) {
        CHECK_EQ(mesh.faces[faceIndex].size(), 3);
        const std::vector<size_t>& face = mesh.faces[faceIndex];
        boxes[faceIndex] = faceBox(projected[face[0]], projected[face[1]], projected[face[2]], width, height);
        const cv::Point3f e1 = vertices[face[1]] - vertices[face[0]], e2 = vertices[face[2]] - vertices[face[0]];
        // These are e1·e1, e1·e2, e1·e2 and e2·e2 for the barycentric solve.
        gram[faceIndex] = cv::Vec4f(e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
        const cv::Rect& box = boxes[faceIndex];
        for (int r = box.y; r < box.y + box.height; ++r)
            for (int c = box.x; c < box.x + box.width; ++c) ++counts[static_cast<size_t>(r) * width + c];
    }
    std::vector<std::vector<T>> pixelFaces(pixelCount);
    double total = 0;
    for (size_t p = 0; p < pixelCount; ++p) {
        // The counts include faces the next pass skips, so each reservation is an upper bound.
        pixelFaces[p].reserve(counts[p]);
        total += counts[p];
    }
    // Logged in units of 2^30 bytes: 10 million 2-byte entries show about 0.019.
    LOG(INFO) << "Used RAM: " << static_cast<float>(total * sizeof(T) * std::pow(2.0, -30)) << " Gb";

    // Skipped faces keep a zero normal and offset, but they join no pixel list, so these values
    // are never read.
    std::vector<cv::Point3f> normals(faceCount, cv::Point3f(0, 0, 0));
    std::vector<float> offsets(faceCount, 0.f);
    for (size_t faceIndex = 0; faceIndex < faceCount; ++faceIndex) {
        const cv::Rect& box = boxes[faceIndex];
        if (box.width < 1 || box.height < 1) continue;
        const std::vector<size_t>& face = mesh.faces[faceIndex];
        if (hasShortEdge(vertices[face[0]], vertices[face[1]], vertices[face[2]])) continue;
        const cv::Vec4f plane = face2plane(vertices, face);
        if (std::isnan(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2] + plane[3] * plane[3]))
            continue;
        normals[faceIndex] = cv::Point3f(plane[0], plane[1], plane[2]);
        offsets[faceIndex] = -plane[3];
        for (int r = box.y; r < box.y + box.height; ++r)
            for (int c = box.x; c < box.x + box.width; ++c)
                pixelFaces[static_cast<size_t>(r) * width + c].push_back(static_cast<T>(faceIndex));
    }

    LOG(INFO) << "Number of threads: " << cv::getNumThreads();
    std::vector<cv::Point3f> vertexNormals;
    if (shading == SMOOTH_SHADING) computeVerticesNormals(vertices, mesh.faces, vertexNormals);
    typename RenderMeshWithTransparencyBody<T>::Shared shared{&mask,    &image,  &shading,  &pixelFaces, &normals,
                                                              &offsets, &mesh,   &vertices, &rays,       &gram};
    RenderMeshWithTransparencyBody<T> body(shared, std::move(vertexNormals));
    // About one stripe per 100 pixels, using integer division.
    cvParallelFor(cv::Range(0, static_cast<int>(pixelCount)), body, static_cast<double>(pixelCount / 100));
}

}  // namespace

// Faces up to 65535 use 16-bit indices, which halves the per-pixel lists; more faces use 32-bit.
// Any other texture type goes to renderMesh, whose checks demand CV_8UC3 and which returns a
// three-channel image.
void renderMeshWithTransparency(const Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                cv::Rect& renderedRect, cv::Mat& mask, cv::Mat& image, ShadingParam shading) {
    const int64 start = cv::getTickCount();
    if (mesh.parametrization.texture.type() == CV_8UC4) {
        if (static_cast<uint32_t>(mesh.faces.size()) <= 0xffff)
            renderMeshWithTransparencyImpl<unsigned short>(mesh, camera, pose, renderedRect, mask, image, shading);
        else
            renderMeshWithTransparencyImpl<unsigned int>(mesh, camera, pose, renderedRect, mask, image, shading);
    } else {
        LOG(WARNING) << "Texture don't have transparency! Use renderMesh() function!";
        renderMesh(mesh, camera, pose, renderedRect, &mask, nullptr, nullptr, &image);
    }
    LOG(INFO) << "Overall time: " << (cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

// ---------------------------------------------------------------------------------------
// Visibility

void computeVisibility(const Mesh& mesh, const PinholeCamera& camera, const Pose& pose,
                       const cv::Mat& renderedFaceIndices, const cv::Mat& renderedMask, const cv::Mat& renderedDepth,
                       cv::Rect renderedRect, std::vector<unsigned char>& visibleFaces,
                       std::vector<unsigned char>& visibleFacesKeepBorder, float minNormalZ,
                       float minNormalZKeepBorder, float depthTolerance, float minVisibleRatio,
                       bool filterBorderFaces, float depthEdgeThreshold, int borderDilationIterations,
                       const cv::Mat& mask) {
    const size_t faceCount = mesh.faces.size();
    // resize only appends: entries beyond the vectors' current sizes start at 0, and existing
    // entries keep their values.
    if (renderedRect.width * renderedRect.height < 1) {
        visibleFaces.resize(faceCount, 0);
        visibleFacesKeepBorder.resize(faceCount, 0);
        return;
    }
    // This shares renderedMask; a caller mask is first cut to renderedRect and then ANDed in.
    cv::Mat workingMask = renderedMask;
    if (!mask.empty()) {
        CHECK_EQ(mask.size(), camera.imageSize);
        MESHTOOLS_CHECK_EQ_EXPANDED(mask.type(), CV_8UC1);
        // A new matrix: the caller's mask stays as it is.
        workingMask = cv::Mat();
        cv::bitwise_and(renderedMask, mask(renderedRect), workingMask);
    }
    std::vector<cv::Point3f> localVertices, localNormals;
    pose.transformPointsWithNormalsFromGlobalToLocalCoordinateSystem(mesh.vertices, mesh.verticesNormals,
                                                                     localVertices, localNormals);
    std::vector<cv::Point2f> projected;
    camera.projectPoints(localVertices, PoseRT(), projected);
    // Faces start visible (255) and later tests can only clear them; existing entries are kept
    // here too.
    visibleFaces.resize(faceCount, 255);

    const int width = renderedRect.width, height = renderedRect.height;
    for (size_t faceIndex = 0; faceIndex < faceCount; ++faceIndex) {
        CHECK_EQ(mesh.faces[faceIndex].size(), 3);
        const std::vector<size_t>& face = mesh.faces[faceIndex];
        cv::Matx33f A;
        cv::Vec3f b;
        std::vector<cv::Point2f> corners(3);
        std::vector<cv::Point> integerCorners(3);
        // Each row of A is (u, v, 1) of one corner in rectangle coordinates, and b is that
        // corner's local depth, so x gives the face's depth as x0·u + x1·v + x2 over the pixels.
        for (int k = 0; k < 3; ++k) {
            const cv::Point2f uv(projected[face[k]].x - static_cast<float>(renderedRect.x),
                                 projected[face[k]].y - static_cast<float>(renderedRect.y));
            corners[k] = uv;
            A(k, 0) = uv.x;
            A(k, 1) = uv.y;
            A(k, 2) = 1.f;
            b[k] = localVertices[face[k]].z;
            integerCorners[k] = cv::Point(cvRound(uv.x), cvRound(uv.y));
        }
        cv::Vec3f x;
        // A projection that collapses to a line makes A singular; the face then keeps its current
        // flag.
        if (!cv::solve(A, b, x, cv::DECOMP_LU)) {
            LOG(WARNING) << "Wrong system: " << cv::Mat(A) << " " << cv::Mat(b);
            continue;
        }
        const cv::Rect box = clippedBoundingBox(corners, cv::Size(width, height));
        if (box.width < 1 || box.height < 1) continue;
        // Without a depth map no pixel has a depth to compare with (ratio 1).
        if (renderedDepth.empty()) continue;
        cv::Mat triangle = cv::Mat::zeros(box.height, box.width, CV_8UC1);
        for (cv::Point& p : integerCorners) p -= box.tl();
        cv::fillConvexPoly(triangle, integerCorners, cv::Scalar(255), cv::LINE_8);
        double sum = 0;
        size_t count = 0;
        for (int r = box.y; r < box.y + box.height; ++r) {
            for (int c = box.x; c < box.x + box.width; ++c) {
                if (!triangle.at<uchar>(r - box.y, c - box.x)) continue;
                const float D = renderedDepth.at<float>(r, c);
                // Pixels without rendered depth are not counted; counted pixels outside
                // workingMask add 0.
                if (std::isnan(D)) continue;
                ++count;
                if (!workingMask.at<uchar>(r, c)) continue;
                if (renderedFaceIndices.at<int>(r, c) == static_cast<int>(faceIndex)) {
                    sum += 1;
                } else if (depthTolerance > 0) {
                    const float planeDepth = x[0] * c + x[1] * r + x[2];
                    sum += std::min(1.f, std::max(0.f, 1 - (planeDepth - D) / depthTolerance));
                }
            }
        }
        // A face covering no counted pixel counts as fully seen.
        const double ratio = count ? sum / count : 1.0;
        if (minVisibleRatio > ratio) visibleFaces[faceIndex] = 0;
    }

    const cv::Size imageSize = camera.imageSize;
    for (size_t faceIndex = 0; faceIndex < faceCount; ++faceIndex) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t i = mesh.faces[faceIndex][k];
            const cv::Point2f& p = projected[i];
            // These tests use full image coordinates: a corner within 4 pixels of the image edge,
            // or with local depth below 0.1, clears the face.
            if (p.x <= 4 || p.y <= 4 || p.x + 4 >= imageSize.width || p.y + 4 >= imageSize.height ||
                localVertices[i].z < 0.1f)
                visibleFaces[faceIndex] = 0;
        }
    }
    // Snapshot after the ratio and image-edge tests. From here the two vectors get separate normal
    // thresholds, and only visibleFaces goes through the depth-edge filter.
    visibleFacesKeepBorder = visibleFaces;

    for (size_t faceIndex = 0; faceIndex < faceCount; ++faceIndex) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t i = mesh.faces[faceIndex][k];
            // Only corners whose stored normal has unit length within 0.001 are tested; the others
            // never clear a face. verticesNormals needs one entry per vertex.
            if (std::fabs(cv::norm(mesh.verticesNormals[i]) - 1.0) > 0.001) continue;
            const float nz = localNormals[i].z;
            if (minNormalZ > nz) visibleFaces[faceIndex] = 0;
            if (minNormalZKeepBorder > nz) visibleFacesKeepBorder[faceIndex] = 0;
        }
    }

    if (!filterBorderFaces) return;
    if (renderedDepth.empty()) {
        LOG(ERROR) << "cannot filter border faces without rendered depth";
        return;
    }
    cv::Mat edges;
    findDepthEdges(renderedDepth, depthEdgeThreshold, edges);
    // cv::Mat() as the kernel means a 3 x 3 square, applied borderDilationIterations times, which
    // widens each edge band.
    cv::dilate(edges, edges, cv::Mat(), cv::Point(-1, -1), borderDilationIterations);
    for (size_t faceIndex = 0; faceIndex < faceCount; ++faceIndex) {
        if (!visibleFaces[faceIndex]) continue;
        cv::Mat faceMask;
        cv::Point corner;
        computeFaceProjectionMask(mesh.faces[faceIndex], projected, faceMask, corner, nullptr);
        bool touches = false;
        for (int r = 0; r < faceMask.rows && !touches; ++r) {
            for (int c = 0; c < faceMask.cols; ++c) {
                if (!faceMask.at<uchar>(r, c)) continue;
                // The face mask is placed by corner in image coordinates; subtracting renderedRect
                // moves it into the edge map, and pixels outside the rectangle are ignored.
                const int x = c + corner.x - renderedRect.x, y = r + corner.y - renderedRect.y;
                if (x >= 0 && x < width && y >= 0 && y < height && edges.at<uchar>(y, x)) {
                    touches = true;
                    break;
                }
            }
        }
        if (touches) visibleFaces[faceIndex] = 0;
    }
}

}  // namespace vantor

// CPU rendering of triangle meshes seen by a pinhole camera, and per-face visibility
// from a rendered view.
//
// Both renderers work on the smallest pixel rectangle of the camera image that holds
// the projections of all vertices (`renderedRect`, clipped to the image); every output
// image has that rectangle's size and its pixel (row r, column c) shows the image pixel
// (x + c, y + r). Pixel rays go through pixel centres with z = 1, so a depth value is the
// camera-space z of the surface point. There is no back-face culling. The camera must
// have no distortion and no extrinsic pose (asserted by the ray construction).
//
// Texture lookups take UVs in texture pixels (a texel's centre at index + 0.5).
#pragma once

#include <opencv2/core.hpp>

#include <vector>

class PinholeCamera;
class PoseRT;
class Pose;

namespace vantor {

class Mesh;

// Opaque z-buffer render. Outputs (each optional, null when not wanted):
//   renderedMask        CV_8UC1, 255 where a face is seen, 0 elsewhere;
//   renderedFaceIndices CV_32SC1, index of the face seen, -1 elsewhere;
//   renderedDepth       CV_32FC1, camera-space z of the point seen, NaN elsewhere;
//   renderedImage       CV_8UC3, the (CV_8UC3) texture sampled at that point, 0 elsewhere.
// `renderedRect` always receives the clipped box; when it is empty the WARNING
// "Empty rendered rect!" is logged and no output is touched. Of two faces at the same
// depth the earlier one stays. The texture checks run after rasterisation, so a bad
// texture fails only when `renderedImage` is requested, with the other outputs filled.
void renderMesh(const Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& renderedRect,
                cv::Mat* renderedMask = nullptr, cv::Mat* renderedFaceIndices = nullptr,
                cv::Mat* renderedDepth = nullptr, cv::Mat* renderedImage = nullptr);

enum ShadingParam : int {
    NO_SHADING = 0,      // every layer at full brightness
    FLAT_SHADING = 1,    // face normal against the viewing ray
    SMOOTH_SHADING = 2,  // vertex normals interpolated across the face
};

// Order-independent render of a mesh whose texture is CV_8UC4: every face a pixel's ray
// crosses is sorted by depth and composited front to back with the texel alpha.
// `image` becomes CV_8UC4 (premultiplied B, G, R and coverage alpha) and `mask` CV_8UC1
// (255 where any face was hit). A texture without alpha logs a WARNING and falls back
// to renderMesh (mask and a CV_8UC3 image). An empty rectangle logs ERROR
// "Empty rendered rect!" and leaves both outputs as they were.
void renderMeshWithTransparency(const Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                cv::Rect& renderedRect, cv::Mat& mask, cv::Mat& image,
                                ShadingParam shading = NO_SHADING);

// Per-face visibility (255 visible, 0 not) in one rendered view (the maps of renderMesh
// for `renderedRect`). A face is dropped from `visibleFaces` when the share of its
// projected pixels showing itself or a surface within `depthTolerance` of its depth is
// below `minVisibleRatio` (only pixels where `mask`, of the full image size, is set
// score; an empty `mask` restricts nothing), when a corner projects within 4 pixels of
// the image border or lies nearer than 0.1, or when a corner's normal z is below
// `minNormalZ`. `visibleFacesKeepBorder` is the same list with `minNormalZKeepBorder`
// and without the depth-discontinuity filter, which with `filterBorderFaces` drops the
// faces touching a depth jump above `depthEdgeThreshold` (the jumps dilated
// `borderDilationIterations` times). Entries are only ever lowered; an empty rectangle
// only resizes both lists (new entries 0). The mesh needs one normal per vertex.
void computeVisibility(const Mesh& mesh, const PinholeCamera& camera, const Pose& pose,
                       const cv::Mat& renderedFaceIndices, const cv::Mat& renderedMask, const cv::Mat& renderedDepth,
                       cv::Rect renderedRect, std::vector<unsigned char>& visibleFaces,
                       std::vector<unsigned char>& visibleFacesKeepBorder, float minNormalZ,
                       float minNormalZKeepBorder, float depthTolerance, float minVisibleRatio,
                       bool filterBorderFaces, float depthEdgeThreshold, int borderDilationIterations,
                       const cv::Mat& mask = cv::Mat());

}  // namespace vantor

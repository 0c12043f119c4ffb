/*
 * Builds the head mesh from the network's geometry image, laid out as hat rows (a hemisphere)
 * above cylinder rings. Each float sample is a radial distance that becomes one vertex. The grid
 * is triangulated with a horizontal wrap, closed at the top by an apex, and its top rows are
 * Laplacian-smoothed. Optionally capNeck closes the last ring, Poisson reconstruction rebuilds and
 * welds the surface, and a weighted simplification with fillSimplificationWeights cuts it to a
 * face budget. Finally UVs are laid over the padded texture, which is filled, together with an
 * optional normal map. The weights centre is read from the raw grid, before the later steps change
 * the vertices.
 */
#include "stages/head_reconstruction.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "core/check.h"
#include "core/filenames.h"
#include "core/records.h"
#include "geometry/point_set_fitting.h"
#include "mesh/mesh.h"
#include "mesh/mesh_measures.h"
#include "meshtools/cut_mesh_plane_modifier.h"
#include "meshtools/laplacian_smoothing.h"
#include "meshtools/mesh_simplifier.h"
#include "meshtools/vertex_welding.h"
#include "pipeline/head_pipeline_parameters.h"
#include "poisson/reconstruction.h"
#include "stages/cylindrical_uv_mapping.h"
#include "stages/texture_filling.h"

namespace vantor {

namespace {

// π in double precision, used for the hat's polar angle and the cap's quarter turn.
constexpr double kPi = 3.14159265358979323846;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Closes the neck opening (the last cylinder row) with a flat cap. The vertical axis
// is turned onto z for the cap and back afterwards.
void capNeck(Mesh& mesh, const CylinderPipelineParameters& parameters) {
    // The neck ring is the last cylinder row; its first vertex follows all hat samples and the
    // earlier cylinder rows. For example, 2 hat rings of 8, 3 cylinder rings and 8 columns give 16
    // + 2 * 8 = 32, so vertices 32..39.
    const int columns = parameters.cylinderPointsPerRing;
    const size_t firstNeckVertex = static_cast<size_t>(parameters.hatRings) * parameters.hatPointsPerRing +
                                   static_cast<size_t>(parameters.cylinderRings - 1) * columns;
    // A quarter turn about x; negating the same vector afterwards undoes it.
    cv::Mat rotation = (cv::Mat_<double>(3, 1) << kPi / 2, 0, 0);
    rotateVertices(mesh.vertices, rotation);

    std::vector<Meshing::CutPoint> contour(columns);
    // Each contour point takes the rotated x and y of one neck vertex and links cyclically to its
    // neighbours. With 8 columns, point 0 has prev 7 and next 1.
    for (int k = 0; k < columns; ++k) {
        const size_t v = firstNeckVertex + k;
        Meshing::CutPoint& point = contour[k];
        point.x = mesh.vertices[v].x;
        point.y = mesh.vertices[v].y;
        point.vertexIndex = static_cast<int>(v);
        point.prev = (k - 1 + columns) % columns;
        point.next = (k + 1) % columns;
        point.type = -1;
        point.spare = -1;
        point.anchor = 0;
    }

    Meshing::CutMeshPlaneModifier::Parameters capParameters;
    capParameters.keepCutOrientation = false;
    capParameters.flipCapWinding = false;
    capParameters.addPedestal = false;
    capParameters.cutLevel = 0.f;
    capParameters.cutThickness = 0.f;
    capParameters.qualityRatio = 0.3;
    capParameters.capUv = cv::Point2d(0, 0);
    // Only the edge lengths the modifier derives from the mesh are used; nothing is cut.
    Meshing::CutMeshPlaneModifier modifier(mesh, capParameters, 5.0, 1.5);
    // The cap is built from the contour straight into mesh.vertices and mesh.faces.
    const bool status =
        Meshing::fillHole(modifier.parameters, contour, mesh.vertices, mesh.faces, nullptr, nullptr, nullptr);

    // The turn is undone before the status is checked, so the mesh is back in its own frame even
    // when the CHECK throws.
    rotation = -rotation;
    rotateVertices(mesh.vertices, rotation);
    CHECK(status);
}

}  // namespace

void reconstructMesh(const cv::Mat& texture, const cv::Mat& geometry, Mesh& mesh, cv::Point2d* capUvPoint,
                     cv::Rect* textureRegion, const CylinderPipelineParameters& parameters, bool fillWithMedian,
                     bool padTo1024, bool capAndReconstruct, size_t targetFacesCount, bool withNormalMap,
                     cv::Point3f& weightsCenter) {
    const int nc = parameters.cylinderPointsPerRing;
    const int nr = parameters.cylinderRings;
    const int mc = parameters.hatPointsPerRing;
    const int mr = parameters.hatRings;
    const cv::Point3f center = parameters.parametrizationCenter;

    // The layout reads the image by flat index: it must hold every hat and cylinder
    // sample, one row per ring, one column per sample around the head.
    CHECK_EQ(geometry.type(), CV_32FC1);
    // Hat and cylinder share the image columns, so both ring sizes must equal the image width. The
    // rows must cover mr hat rows plus nr rings.
    CHECK(nc >= 3 && nr >= 1 && mc >= 3 && mr >= 1) << "invalid layout";
    CHECK_EQ(geometry.cols, nc);
    CHECK_EQ(geometry.cols, mc);
    CHECK_GE(geometry.rows, mr + nr);
    CHECK(!texture.empty());
    // A non-continuous image is copied, so the flat index row * cols + column addresses the right
    // sample.
    const cv::Mat samples = geometry.isContinuous() ? geometry : geometry.clone();
    const float* g = samples.ptr<float>();
    const int rows = samples.rows;
    const int cols = samples.cols;

    auto& vertices = mesh.vertices;
    // One vertex per sample; the apex is appended after the grid.
    vertices.resize(samples.total());

    // Cylinder.
    const float minY = parameters.cylinderBottomY;
    const float maxY = parameters.cylinderTopY;
    for (int i = 0; i < nr; ++i) {
        // Rings are spaced evenly with the last at maxY. For example, minY 0, maxY 1 and nr 4 give
        // 0.25, 0.5, 0.75, 1.0.
        const float y = minY + (maxY - minY) * static_cast<float>(i + 1) / static_cast<float>(nr);
        for (int j = 0; j < nc; ++j) {
            const float a = getParameterizationAngle(static_cast<float>(j), nc);
            // Cylinder samples follow the mr * mc hat samples in the flat index.
            const size_t k = static_cast<size_t>(nc) * i + static_cast<size_t>(mr) * mc + j;
            // The angle's sine and cosine place the sample at radius g[k] around the centre in the
            // x-z plane.
            vertices[k] = cv::Point3f(std::sin(a) * g[k] + center.x, y + 0.f * g[k], std::cos(a) * g[k] + center.z);
        }
    }

    // The reference sample of the simplification weights, before any smoothing.
    const size_t centerIndex = static_cast<size_t>(static_cast<float>(mc) * parameters.referencePixel.y +
                                                   parameters.referencePixel.x);
    // The reference pixel is flattened as row * mc + column, with the product done in float. For
    // example, (3, 2) with mc 8 gives 19. The check rejects a pixel outside the grid.
    CHECK_LT(centerIndex, vertices.size());
    // Read here, before smoothing, Poisson and simplification move or replace the vertices.
    weightsCenter = vertices[centerIndex];

    // Hat: a hemisphere around the centre, row mr on the circle where the cylinder starts.
    for (int r = 1; r <= mr; ++r) {
        // Row r sits at polar angle r / mr * π/2; e.g. mr 4 gives 22.5°, 45°, 67.5°, 90°. At row
        // mr the sine is 1 and y equals center.y, a circle of radius g around the centre.
        const float ratio = static_cast<float>(r) / static_cast<float>(mr);
        const float phi = static_cast<float>(static_cast<double>(ratio) * (kPi / 2));
        const float sinPhi = std::sin(phi);
        const float cosPhi = std::cos(phi);
        for (int j = 0; j < mc; ++j) {
            const float a = getParameterizationAngle(static_cast<float>(j), mc);
            const size_t k = static_cast<size_t>(r - 1) * mc + j;
            vertices[k] = cv::Point3f(std::sin(a) * sinPhi * g[k] + center.x, -cosPhi * g[k] + center.y,
                                      std::cos(a) * sinPhi * g[k] + center.z);
        }
    }

    // Grid, wrapping around horizontally.
    auto& faces = mesh.faces;
    // Two triangles per column for each of the rows - 1 row pairs, plus one apex triangle per
    // column.
    faces.reserve(faces.size() + 2 * static_cast<size_t>(rows - 1) * cols + cols);
    for (int i = 0; i + 1 < rows; ++i) {
        // The right neighbour wraps to column 0 so the seam closes. Each quad a, b, a + cols, b +
        // cols is split into two triangles of the same winding.
        for (int j = 0; j < cols; ++j) {
            const size_t a = static_cast<size_t>(i) * cols + j;
            const size_t b = static_cast<size_t>(i) * cols + (j + 1) % cols;
            faces.push_back({b, a, a + cols});
            faces.push_back({b + cols, b, a + cols});
        }
    }

    // Apex closing the top.
    cv::Point3f apex(0.f, 0.f, 0.f);
    // The apex is the mean of row 0, the ring next to the pole.
    for (int j = 0; j < cols; ++j) apex += vertices[j];
    apex *= 1.0f / static_cast<float>(cols);
    const size_t apexIndex = vertices.size();
    vertices.push_back(apex);
    // A fan joining each row-0 edge to the apex.
    for (int j = 0; j < cols; ++j) faces.push_back({static_cast<size_t>(j), static_cast<size_t>((j + 1) % cols), apexIndex});

    // Smooth the top rows around the apex; the outermost smoothed row stays in place.
    {
        // topSmoothRings whole rows, clamped to at least 0 and at most the vertex count before the
        // apex. For example, mc 8 with 3 rings gives 24 vertices.
        const size_t smoothed = std::min(static_cast<size_t>(mc) * std::max(parameters.topSmoothRings, 0),
                                         apexIndex);
        cv::Mat mask = cv::Mat::zeros(1, static_cast<int>(vertices.size()), CV_8UC1);
        mask.colRange(0, static_cast<int>(smoothed)).setTo(1);
        mask.at<uchar>(0, static_cast<int>(apexIndex)) = 1;
        Mesh top("");
        // The copy back below treats top's first `smoothed` vertices as rows 0 onward, in order,
        // and its last vertex as the apex.
        mesh.getMeshSubset(mask, top);
        LaplacianSmooth(top.vertices, top.faces, static_cast<size_t>(std::max(parameters.topSmoothIterations, 0)),
                        true);
        std::copy(top.vertices.begin(), top.vertices.begin() + smoothed, vertices.begin());
        vertices[apexIndex] = top.vertices.back();
    }

    // Poisson runs on the capped surface with per-vertex normals. Its output has new numbering, so
    // grid indices mean nothing afterwards.
    if (capAndReconstruct) {
        capNeck(mesh, parameters);
        const auto start = std::chrono::steady_clock::now();
        std::vector<cv::Point3f> normals;
        computeVerticesNormals(vertices, faces, normals);
        std::vector<cv::Point3f> newVertices;
        std::vector<std::vector<size_t>> newFaces;
        computeMesh_cuttingEdge(vertices, normals, &newVertices, &newFaces, 2);
        // Welds output vertices that fall within 0.01 of each other, a mesh-space distance.
        mergeSameVertices(newVertices, newFaces, 0.01f);
        vertices = std::move(newVertices);
        faces = std::move(newFaces);
        LOG(INFO) << "poisson time: " << secondsSince(start) << "s";
    }

    // 0 means no budget; a budget at or above the current face count leaves the mesh unchanged.
    if (targetFacesCount != 0 && targetFacesCount < faces.size()) {
        LOG(INFO) << "mesh simplification...";
        std::vector<float> weights;
        // Weights run from 5 at the reference centre down to 1 at simplificationWeightRadius and
        // stay at 1 beyond it.
        fillSimplificationWeights(mesh, weights, weightsCenter, 5.0f, 1.0f, parameters.simplificationWeightRadius);
        // One rule with both limits at the target; only its first output is taken.
        const std::vector<SimplificationRule> rules{SimplificationRule(
            targetFacesCount, targetFacesCount, 1e-4f, std::numeric_limits<float>::max())};
        std::vector<std::vector<cv::Point3f>> outVertices;
        std::vector<std::vector<std::vector<size_t>>> outFaces;
        Simplifier(true, 0.f, 2).vmSimplifyMesh(vertices, weights, faces, rules, outVertices, outFaces);
        vertices = std::move(outVertices[0]);
        faces = std::move(outFaces[0]);
        LOG(INFO) << "done.";
    }

    // UV layout over the padded texture.
    const int width = texture.cols;
    const int height = texture.rows;
    const float marginRatio = parameters.uvMappingFraction;
    const int padding = parameters.uvMappingPixels;
    // The horizontal margin is a rounded fraction of the width, e.g. width 1000 with ratio 0.05
    // gives 50 pixels.
    const int marginX = static_cast<int>(std::nearbyint(static_cast<double>(width) * marginRatio));
    FillUvMappingParameters uvParameters;
    uvParameters.cylinderColumns = nc;
    uvParameters.hatRows = mr;
    uvParameters.cylinderRows = nr;
    // Texture pixels per geometry sample from the configured image sizes, e.g. 1024 / 256 = 4.
    uvParameters.pixelsPerSample = static_cast<double>(parameters.cylinderWithHatTextureImageSize.width) /
                                   parameters.cylinderWithHatGeometryImageSize.width;
    uvParameters.marginX = marginX;
    uvParameters.marginY = padding;
    uvParameters.textureWidth = width;
    uvParameters.textureHeight = height;
    uvParameters.marginRatio = marginRatio;
    uvParameters.cylinderMinY = minY;
    uvParameters.cylinderMaxY = maxY;
    uvParameters.center = center;
    fillUvMapping(mesh, uvParameters);

    // Runs after fillUvMapping, which lays the UVs out over the padded size this call produces.
    fillTexture(mesh.parametrization.texture, texture, fillWithMedian, marginRatio, padding, padTo1024);

    if (withNormalMap) {
        cv::Mat normalMap;
        computeNormalMap(mesh.parametrization.texture, normalMap, true);
        cv::Mat normalTexture;
        // The normal map is cropped back to the predicted region and padded like the colour
        // texture, so both fit the same UVs.
        fillTexture(normalTexture, normalMap(cv::Rect(marginX, padding, width, height)), false, marginRatio, padding,
                    padTo1024);
        mesh.additionalTextures[filenames::templateNormalMapFilename] = normalTexture;
    }

    if (capUvPoint) {
        // Horizontally at the centre of the padded width; vertically half a padding below height +
        // 2 * padding. For example, width 1000, marginX 50, height 1000 and padding 20 give (550,
        // 1050).
        capUvPoint->x = (width + 2 * marginX) * 0.5;
        capUvPoint->y = padding * 0.5 + (height + padding + padding);
    }
    if (textureRegion) *textureRegion = cv::Rect(marginX, padding, width, height);
}

void fillSimplificationWeights(const Mesh& mesh, std::vector<float>& weights, const cv::Point3f& center,
                               float centerWeight, float farWeight, float radius) {
    weights.resize(mesh.vertices.size());
    const float radiusSquared = radius * radius;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const cv::Point3f d = mesh.vertices[i] - center;
        const double dx = d.x, dy = d.y, dz = d.z;
        const float distance = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
        // s is the squared distance over the squared radius. Inside the radius the weight
        // interpolates linearly in s. For example, weights 5 and 1 with radius 2 at distance 1
        // give s 0.25 and 0.75 * 5 + 0.25 * 1 = 4.
        const float s = distance * distance / radiusSquared;
        weights[i] = s < 1.0f ? (1.0f - s) * centerWeight + s * farWeight : 1.0f * farWeight + 0.0f * centerWeight;
    }
}

}  // namespace vantor

// Extraction of the iso-surface of the solved implicit function, slice by slice along z
// over every depth of the octree at once, into the output mesh store. Vertices sit on the
// finest crossing edges and are shared with coarser neighbours, so cells of different
// depths meet without cracks.
#pragma once

#include <cstdint>
#include <functional>

#include "poisson/fem_tree.h"
#include "poisson/mesh_store.h"

namespace poisson {

// 64-bit names of cube edges and faces that do not depend on the depth of the cell they
// are computed from: each axis holds the element's position on the grid of half cells of
// depth maxDepth (21 bits per axis, x lowest). A coarse edge and the finest edge at its
// middle differ.
struct _VertexData {
    static int64_t EdgeIndex(const RegularTreeNode* node, unsigned edge, int maxDepth, int idx[3]);
    static int64_t FaceIndex(const RegularTreeNode* node, unsigned face, int maxDepth, int idx[3]);
    static int64_t EdgeIndex(const RegularTreeNode* node, unsigned edge, int maxDepth) {
        int idx[3];
        return EdgeIndex(node, edge, maxDepth, idx);
    }
    static int64_t FaceIndex(const RegularTreeNode* node, unsigned face, int maxDepth) {
        int idx[3];
        return FaceIndex(node, face, maxDepth, idx);
    }
};

class IsoSurfaceExtractor {
public:
    // Time totals; nothing measures them and they stay 0.
    struct IsoStats {
        double cornersTime = 0, verticesTime = 0, edgesTime = 0, surfaceTime = 0, copyFinerTime = 0, setTableTime = 0;
    };
    // (vertex, position in the unit cube, depth value, data value).
    using VertexFiller = std::function<void(PlyVertexWithData&, const Point3f&, float, float)>;

    // Writes the surface where the solution (signature 5, indexed by node index) equals
    // isoValue into mesh: one out-of-core vertex per crossing edge, numbered in creation
    // order, and the faces of every extraction leaf (triangles unless polygonMesh).
    // densityWeights may be null; when given, it supplies each vertex's depth value.
    // nonLinearFit places vertices by a quadratic fit along the edge; addBarycenter fans
    // loops that lie partly in one axis plane around a new centre vertex; flipOrientation
    // reverses every face. Internal inconsistencies are printed on standard error and
    // thrown as std::runtime_error.
    static IsoStats Extract(const FEMTree& tree, const DensityEstimator* densityWeights,
                            const DenseNodeData<float>& coefficients, float isoValue, CoredMeshData& mesh,
                            const VertexFiller& vertexFiller, bool nonLinearFit, bool addBarycenter, bool polygonMesh,
                            bool flipOrientation);
};

}  // namespace poisson

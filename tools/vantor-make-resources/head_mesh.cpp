/*
 * Builds the shared head grid and every template made from it: column angles, row heights, vertex
 * numbering, positions, triangles with atlas UVs, eyeballs, a bottom-closed variant, the fitting
 * template and the per-vertex weight tables. Row heights are computed once into a static table,
 * and every height or row lookup reads it. Every grid index goes through gridVertex, which swaps
 * two pairs of raw indices so the skeleton's fixed joint indices land on the ear and chest points.
 * Faces are appended to the parallel vectors faces, uv and facePart, which must stay equally long.
 * placeTableFaces relies on appendGridFaces' stride-1 face order to find a cell's faces by
 * arithmetic.
 */
#include "head_mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "head_shape.h"

namespace kit {

namespace {

// Column spacing: psi = pi * (t - c * sin(pi t) / pi) with t in [-1, 1]; c < 1 keeps
// it monotonic and makes the columns 1 / (1 - c) times denser at the front.
constexpr double kColumnDensity = 0.6;

// t runs from -1 at column 0 to 71/72 at column 143. The angle's slope is pi * (1 - 0.6 cos(pi t))
// per unit t, so one column step is about 0.0175 rad at the front (t = 0) and 0.0698 rad at the
// back seam, four times wider. Example: j = 0 gives -pi and j = 72 gives 0.
double baseColumnAngle(int j) {
    const double t = (j - kColumns / 2) / double(kColumns / 2);
    return kPi * (t - kColumnDensity * std::sin(kPi * t) / kPi);
}

// Cylinder rows: the rows of the face chart are denser over the face (about 2 mm), the
// neck and shoulder band is uniform.
constexpr double kFaceChartBottom = 0.17;

// inFace is 1 for y in [-0.08, 0.075] and falls linearly to 0 over 0.02 beyond either end. Rows
// are therefore 2.6 times denser over the face than outside it. Example: y = -0.09 gives inFace
// 0.5 and density 1.8.
double rowDensity(double y) {
    const double inFace = (y < -0.08 ? std::max(0.0, 1.0 - (-0.08 - y) / 0.02) : 1.0) *
                          (y > 0.075 ? std::max(0.0, 1.0 - (y - 0.075) / 0.02) : 1.0);
    return 1.0 + 1.6 * inFace;
}

// The static local is filled once, on first use. It numerically integrates rowDensity from
// kCylinderTop to kFaceChartBottom, then inverts that integral so rows kHatRings..kFaceChartEnd
// sit at equal steps of cumulative density. Hat rows keep kCylinderTop as their height.
const std::vector<double>& rowHeights() {
    static const std::vector<double> heights = [] {
        std::vector<double> h(kRows + 1, kCylinderTop);
        const int steps = 27000;
        const double dy = (kFaceChartBottom - kCylinderTop) / steps;
        std::vector<double> cumulative(steps + 1, 0.0);
        for (int i = 0; i < steps; ++i) {
            cumulative[i + 1] = cumulative[i] + rowDensity(kCylinderTop + (i + 0.5) * dy) * dy;
        }
        const int faceRows = kFaceChartEnd - kHatRings;
        int i = 0;
        for (int k = kHatRings; k <= kFaceChartEnd; ++k) {
            // The targets rise with k, so the scan index i only moves forward across all rows. Row
            // kHatRings targets 0 and row kFaceChartEnd targets the whole integral.
            const double target = cumulative[steps] * (k - kHatRings) / faceRows;
            while (i < steps && cumulative[i + 1] < target) ++i;
            const double span = cumulative[i + 1] - cumulative[i];
            // Interpolates linearly inside the integration step that holds the target. The guard
            // avoids dividing by zero, and the clamp keeps the result within that step.
            const double f = span > 0 ? (target - cumulative[i]) / span : 0.0;
            h[k] = kCylinderTop + (i + std::min(1.0, std::max(0.0, f))) * dy;
        }
        // Pins both ends of the face chart exactly, so rounding in the cumulative sum cannot move
        // the chart borders.
        h[kHatRings] = kCylinderTop;
        h[kFaceChartEnd] = kFaceChartBottom;
        // The 24 neck and shoulder rows are spaced uniformly down to kCylinderBottom. At k =
        // kFaceChartEnd this gives kFaceChartBottom again, so the two parts join exactly.
        for (int k = kFaceChartEnd; k <= kRows; ++k) {
            h[k] = kFaceChartBottom + (kCylinderBottom - kFaceChartBottom) * (k - kFaceChartEnd) /
                                          double(kRows - kFaceChartEnd);
        }
        return h;
    }();
    return heights;
}

// C++ % keeps the sign of j, so adding kColumns before the second % maps negative columns too.
// Example: j = -1 gives 143, and j = 144 gives 0.
int wrapColumn(int j) { return ((j % kColumns) + kColumns) % kColumns; }

// The pole (row 0) is the single vertex 0, and each later row holds kColumns consecutive indices.
// Example: (1, 0) gives 1 and (2, 5) gives 150. The last index is kRows * kColumns, so the count
// is kGridVertexCount.
size_t rawGridVertex(int k, int j) {
    return k == 0 ? 0 : 1 + static_cast<size_t>(k - 1) * kColumns + static_cast<size_t>(wrapColumn(j));
}

// Grid vertices moved to the indices the skeleton reads.
size_t rawEarVertex() { return rawGridVertex(rowAtHeight(-0.03), kColumns * 5 / 6); }
// Column kColumns * 5 / 6 = 120 has an angle of about 1.575 rad, close to a quarter turn from the
// front meridian, which suits the ear point above. The chest point lies on the front meridian
// (column 72).
size_t rawChestVertex() { return rawGridVertex(rowAtHeight(0.23), kColumns / 2); }

enum class Chart { Face, Side, Top, Neck, EyeDisc, EyeBack };

// Atlas position (pixels) of grid point (k, j) in a chart; j unwrapped.
cv::Point2d chartPixel(Chart chart, int k, int j) {
    // Hat rows use the cylinder's top height, so rowFraction is 0 for them. Only the Face and Side
    // charts use rowFraction, and it runs from 0 at the cylinder top to 1 at kFaceChartBottom.
    const double y = k >= kHatRings ? rowHeight(k) : kCylinderTop;
    const double rowFraction = (y - kCylinderTop) / (kFaceChartBottom - kCylinderTop);
    switch (chart) {
        case Chart::Face: {
            // Columns 24..120 map to x 40..1000 by angle, not by index, so the denser front
            // columns also get more texture width.
            const double a0 = columnAngle(24), a1 = columnAngle(120);
            return {40 + (columnAngle(j) - a0) / (a1 - a0) * 960, 40 + rowFraction * 790};
        }
        case Chart::Side: {
            // Covers angles from column 120 around the back to column 168, which is column 24
            // unwrapped. cellChart shifts cells left of column 24 by kColumns so they land in this
            // range.
            const double a0 = columnAngle(120), a1 = columnAngle(168);
            return {1040 + (columnAngle(j) - a0) / (a1 - a0) * 440, 560 + rowFraction * 540};
        }
        case Chart::Top: {
            // A polar disc of radius 210 px centred at (250, 1080). Ring k sits at radius 210 * k
            // / kHatRings, and the front meridian (angle 0) points up in the image.
            const double r = 210.0 * k / kHatRings;
            const double a = columnAngle(j);
            return {250 + r * std::sin(a), 1080 - r * std::cos(a)};
        }
        case Chart::Neck:
        default: {
            // The full circle of angles -pi..pi maps to x 40..1180. Rows kFaceChartEnd..kRows map
            // to y 1560..1760.
            const double f = (rowHeight(k) - kFaceChartBottom) / (kCylinderBottom - kFaceChartBottom);
            return {40 + (columnAngle(j) + kPi) / (2 * kPi) * 1140, 1560 + f * 200};
        }
    }
}

cv::Point2d normalised(const cv::Point2d& p) { return {p.x / kAtlasSize, p.y / kAtlasSize}; }

// The chart of the cell whose first corner is grid point (k, j), and how far its
// columns are unwrapped in that chart (the side chart runs on past the back seam).
Chart cellChart(int k, int j, int& columnShift) {
    // The chart is chosen from the cell's first corner only. Chart borders fall on rows and
    // columns that are multiples of 24, so a cell of any stride dividing 24 never straddles two
    // charts.
    columnShift = 0;
    if (k < kHatRings) return Chart::Top;
    if (k >= kFaceChartEnd) return Chart::Neck;
    if (j >= 24 && j < 120) return Chart::Face;
    if (j < 24) columnShift = kColumns;
    return Chart::Side;
}

// A grid point: row k, column j (not wrapped).
struct GridPoint {
    int k, j;
};

// The vertex index wraps through gridVertex, but the UV uses the unwrapped column plus the shift.
// Example: the cell at j = 143 reaches column 144, whose angle is pi rather than -pi, so its UVs
// stay continuous across the seam while its vertices reuse column 0.
void appendGridTriangle(KitMesh& mesh, Chart chart, int columnShift, const GridPoint& a, const GridPoint& b,
                        const GridPoint& c) {
    std::vector<size_t> face;
    std::vector<cv::Point2d> uv;
    for (const GridPoint* p : {&a, &b, &c}) {
        face.push_back(gridVertex(p->k, p->j));
        uv.push_back(normalised(chartPixel(chart, p->k, p->j + columnShift)));
    }
    mesh.faces.push_back(face);
    mesh.uv.push_back(uv);
    mesh.facePart.push_back(Part::Head);
}

}  // namespace

// Adds whole turns for columns outside 0..kColumns-1. Example: j = 144 gives -pi + 2 pi = pi, and
// j = -1 gives baseColumnAngle(143) - 2 pi.
double columnAngle(int j) {
    const int wrapped = wrapColumn(j);
    const int turns = (j - wrapped) / kColumns;
    return baseColumnAngle(wrapped) + 2.0 * kPi * turns;
}

// Clamps k to [kHatRings, kRows], so hat rows read the cylinder's top height.
double rowHeight(int k) { return rowHeights()[std::min(std::max(k, kHatRings), kRows)]; }

// The scan stops at kRows - 1, so k + 1 is always a valid row, which placeTableFaces relies on.
// Heights above the first row give kHatRings, and heights below the last give kRows - 1.
int rowAtHeight(double y) {
    const std::vector<double>& h = rowHeights();
    int k = kHatRings;
    while (k < kRows - 1 && h[k + 1] <= y) ++k;
    return k;
}

// The static locals are computed once. The swaps send the raw ear and chest indices to the
// skeleton's fixed indices and move the raw owners of those indices into the freed slots. By
// rawGridVertex, kHeadJointVertex is raw vertex (17, 4), a hat ring.
size_t gridVertex(int k, int j) {
    static const size_t ear = rawEarVertex();
    static const size_t chest = rawChestVertex();
    const size_t raw = rawGridVertex(k, j);
    if (raw == ear) return kHeadJointVertex;
    if (raw == kHeadJointVertex) return ear;
    if (raw == chest) return kChestJointVertex;
    if (raw == kChestJointVertex) return chest;
    return raw;
}

// Hat rows k = 0..23 get a polar angle from 0 at the pole up to just under pi / 2. Row kHatRings
// and below take the cylinder branch.
cv::Point3d gridPoint(int k, int j) {
    const double a = columnAngle(j);
    if (k < kHatRings) {
        return hatPoint(a, 0.5 * kPi * k / kHatRings);
    }
    return cylinderPoint(a, rowHeight(k));
}

namespace {

// The two faces of the cell whose first corner is grid point (k, j), `rows` by
// `columns` grid steps (one face at the pole, row 0).
void appendGridCell(KitMesh& mesh, int k, int j, int rows, int columns) {
    // The pole row's first triangle would join the pole with itself, since p00 and p01 both map to
    // vertex 0, so only the second is kept. Row 0 therefore gives one face per column and other
    // rows two. placeTableFaces' cellFace assumes exactly this count.
    int shift = 0;
    const Chart chart = cellChart(k, j, shift);
    const GridPoint p00{k, j}, p10{k + rows, j}, p01{k, j + columns}, p11{k + rows, j + columns};
    if (k != 0) appendGridTriangle(mesh, chart, shift, p00, p10, p01);
    appendGridTriangle(mesh, chart, shift, p01, p10, p11);
}

}  // namespace

void appendGridFaces(KitMesh& mesh, int stride, int rowBegin, int rowEnd, int colBegin, int colEnd) {
    // Only strides dividing 24 are accepted, so no cell crosses a chart border.
    if (24 % stride != 0) throw std::invalid_argument("grid stride must divide 24");
    // Rows form the outer loop and columns the inner one. placeTableFaces' cellFace computes face
    // indices from this order.
    for (int k = rowBegin; k < rowEnd; k += stride) {
        for (int j = colBegin; j < colEnd; j += stride) appendGridCell(mesh, k, j, stride, stride);
    }
}

void appendLevelFaces(KitMesh& mesh, const LevelStride& stride, const GridRect& rect) {
    const int sr = stride.rows, sc = stride.columns;
    const int rows = rect.row1 - rect.row0, columns = rect.col1 - rect.col0;
    // row0 >= 1 keeps the pole's degenerate cells out. Requiring at least two cells per side means
    // no cell can touch two opposite border sides.
    if (sr < 1 || sc < 1 || 24 % sr != 0 || 24 % sc != 0 || rows % sr != 0 || columns % sc != 0 || rows < 2 * sr ||
        columns < 2 * sc || rect.row0 < 1) {
        throw std::invalid_argument("a level's strides must divide 24 and its rectangle's sides, two cells each");
    }
    for (int k = rect.row0; k < rect.row1; k += sr) {
        for (int j = rect.col0; j < rect.col1; j += sc) {
            // The cell's corners in the winding of the grid faces, side i running from
            // corner i to corner i + 1: left, bottom, right, top. The left and right
            // sides are `sr` grid steps long, the bottom and top `sc`.
            const GridPoint corners[4] = {{k, j}, {k + sr, j}, {k + sr, j + sc}, {k, j + sc}};
            const int steps[4] = {sr, sc, sr, sc};
            // A side counts as fine only when it lies on the rectangle's border and is longer than
            // one grid step. Its stride-1 points must then become vertices of the cell's faces to
            // avoid T-junctions.
            const bool fine[4] = {sr > 1 && j == rect.col0, sc > 1 && k + sr == rect.row1,
                                  sr > 1 && j + sc == rect.col1, sc > 1 && k == rect.row0};
            const int fineSides = fine[0] + fine[1] + fine[2] + fine[3];
            // Interior cells, and border cells whose border sides are already one step long, get
            // the plain two triangles.
            if (fineSides == 0) {
                appendGridCell(mesh, k, j, sr, sc);
                continue;
            }
            int shift = 0;
            const Chart chart = cellChart(k, j, shift);
            // Every stride-1 point of side i, from corner i to corner i + 1 (both included).
            auto sidePoints = [&](int i) {
                const GridPoint& from = corners[i];
                const GridPoint& to = corners[(i + 1) % 4];
                const int n = steps[i];
                // dk and dj are each -1, 0 or 1 per step. Example: the left side from (k, j) to (k
                // + sr, j) has dk = 1 and dj = 0.
                const int dk = (to.k - from.k) / n, dj = (to.j - from.j) / n;
                std::vector<GridPoint> points;
                for (int t = 0; t <= n; ++t) points.push_back({from.k + dk * t, from.j + dj * t});
                return points;
            };
            if (fineSides == 1) {
                // A zipper between the fine side and the opposite coarse side: the first
                // half of the fine side fans to the corner before it, the second half to
                // the corner after it, one triangle joins the two fans.
                const int i = fine[0] ? 0 : fine[1] ? 1 : fine[2] ? 2 : 3;
                const std::vector<GridPoint> side = sidePoints(i);
                const GridPoint& after = corners[(i + 2) % 4];
                const GridPoint& before = corners[(i + 3) % 4];
                const int n = steps[i], half = n / 2;
                for (int t = 0; t < half; ++t) appendGridTriangle(mesh, chart, shift, before, side[t], side[t + 1]);
                appendGridTriangle(mesh, chart, shift, before, side[half], after);
                for (int t = half; t < n; ++t) appendGridTriangle(mesh, chart, shift, side[t], side[t + 1], after);
                continue;
            }
            // A corner of the rectangle: two neighbouring fine sides, fanned from the
            // cell's corner that lies on neither.
            int i = 0;
            while (i < 4 && !(fine[i] && fine[(i + 1) % 4])) ++i;
            // The check rejects any cell whose fine sides are not exactly one adjacent pair.
            if (fineSides != 2 || i == 4) throw std::logic_error("a level cell with fine sides opposite each other");
            // The rim joins the points of sides i and i + 1, dropping their shared corner once.
            // Sides i and i + 1 use corners i, i + 1 and i + 2, so corner i + 3 is free to be the
            // fan's apex. The fan gives steps[i] + steps[i + 1] triangles, for example four when
            // sr = sc = 2.
            std::vector<GridPoint> rim = sidePoints(i);
            const std::vector<GridPoint> next = sidePoints((i + 1) % 4);
            rim.insert(rim.end(), next.begin() + 1, next.end());
            const GridPoint& apex = corners[(i + 3) % 4];
            for (size_t t = 0; t + 1 < rim.size(); ++t) {
                appendGridTriangle(mesh, chart, shift, apex, rim[t], rim[t + 1]);
            }
        }
    }
}

KitMesh makeBaseHead() {
    KitMesh mesh;
    // All slots are sized first because gridVertex permutes indices. Each grid point then writes
    // its own slot exactly once.
    mesh.positions.resize(kGridVertexCount);
    for (int k = 0; k <= kRows; ++k) {
        for (int j = 0; j < (k == 0 ? 1 : kColumns); ++j) {
            mesh.positions[gridVertex(k, j)] = gridPoint(k, j);
        }
    }
    appendGridFaces(mesh, 1, 0, kRows, 0, kColumns);
    return mesh;
}

// Each eyeball gets 1 + 14 * 30 + 1 = 422 vertices. Its faces are 30 at each pole plus 13 * 60 in
// between, 840 in all. direction(0, 0) is (0, 0, -1), so the first pole lies at -z from the centre
// and its UV is the disc centre.
void appendEyeballs(KitMesh& mesh, const EyeLayout& layout) {
    constexpr int slices = 30, stacks = 15;
    const std::array<cv::Point3d, 2> centres = eyeballCentres();
    auto toUv = [&](const cv::Point2d& p) { return cv::Point2d(p.x / layout.size.width, p.y / layout.size.height); };
    for (int eye = 0; eye < 2; ++eye) {
        const size_t base = mesh.positions.size();
        const cv::Point3d c = centres[eye];
        auto direction = [](double theta, double alpha) {
            return cv::Point3d(std::sin(theta) * std::cos(alpha), std::sin(theta) * std::sin(alpha), -std::cos(theta));
        };
        mesh.positions.push_back(c + kEyeballRadius * direction(0, 0));
        for (int i = 1; i < stacks; ++i) {
            for (int s = 0; s < slices; ++s) {
                mesh.positions.push_back(c + kEyeballRadius * direction(kPi * i / stacks, 2 * kPi * s / slices));
            }
        }
        mesh.positions.push_back(c + kEyeballRadius * direction(kPi, 0));
        const size_t backPole = mesh.positions.size() - 1;
        // s % slices maps slice 30 back to 0 and closes the ring. Stack 0 and stack `stacks` are
        // the two single pole vertices.
        auto ringVertex = [&](int i, int s) -> size_t {
            if (i == 0) return base;
            if (i == stacks) return backPole;
            return base + 1 + static_cast<size_t>(i - 1) * slices + static_cast<size_t>(s % slices);
        };
        // Corner UV: one chart per eyeball, on its eye disc. The front hemisphere fills
        // the disc out to 140 px (pupil at the centre), the back hemisphere the sclera
        // ring from there to the disc's edge, so that splitting the mesh along its UV
        // seams (as the glTF writers do) keeps each eyeball in one piece.
        auto cornerUv = [&](int i, double s) {
            // Slices may be fractional (s + 0.5 for a pole's corner), so each pole face gets its
            // own angle. fmod maps slice 30 to angle 0. Example: stack 7 gives rho = 140 * 14 / 15
            // = 130.67 px, and stack 8 gives 140.67 px. The back pole (theta = pi) lies on the
            // disc's edge, at kEyeDiscRadius.
            const double theta = kPi * i / stacks, alpha = 2 * kPi * std::fmod(s, double(slices)) / slices;
            const double rho = theta <= 0.5 * kPi ? 140.0 * theta / (0.5 * kPi)
                                                  : 140.0 + (kEyeDiscRadius - 140.0) * (theta / (0.5 * kPi) - 1.0);
            return toUv(layout.discs[eye] + cv::Point2d(rho * std::cos(alpha), rho * std::sin(alpha)));
        };
        for (int i = 0; i < stacks; ++i) {
            for (int s = 0; s < slices; ++s) {
                std::vector<std::pair<int, double>> cornersA, cornersB;  // (ring, slice) pairs
                if (i == 0) {
                    cornersA = {{0, s + 0.5}, {1, double(s)}, {1, s + 1.0}};
                } else if (i == stacks - 1) {
                    cornersA = {{i, double(s)}, {stacks, s + 0.5}, {i, s + 1.0}};
                } else {
                    cornersA = {{i, double(s)}, {i + 1, double(s)}, {i, s + 1.0}};
                    cornersB = {{i, s + 1.0}, {i + 1, double(s)}, {i + 1, s + 1.0}};
                }
                for (const auto* corners : {&cornersA, &cornersB}) {
                    if (corners->empty()) continue;
                    std::vector<size_t> face;
                    std::vector<cv::Point2d> uv;
                    for (const auto& corner : *corners) {
                        // floor turns a pole corner's s + 0.5 back into slice s, whose vertex
                        // index ringVertex ignores for the poles anyway.
                        face.push_back(ringVertex(corner.first, static_cast<int>(std::floor(corner.second))));
                        uv.push_back(cornerUv(corner.first, corner.second));
                    }
                    // Keep every face turned outward.
                    const cv::Point3d& a = mesh.positions[face[0]];
                    const cv::Point3d n = (mesh.positions[face[1]] - a).cross(mesh.positions[face[2]] - a);
                    const cv::Point3d centroid = (a + mesh.positions[face[1]] + mesh.positions[face[2]]) / 3.0;
                    if (n.dot(centroid - c) < 0) {
                        std::swap(face[1], face[2]);
                        std::swap(uv[1], uv[2]);
                    }
                    mesh.faces.push_back(face);
                    mesh.uv.push_back(uv);
                    mesh.facePart.push_back(eye == 0 ? Part::RightEyeball : Part::LeftEyeball);
                }
            }
        }
    }
}

KitMesh makeFullTemplate() {
    KitMesh mesh = makeBaseHead();
    appendEyeballs(mesh);
    return mesh;
}

KitMesh makeWatertightTemplate() {
    KitMesh mesh = makeBaseHead();
    appendEyeballs(mesh, kEyeLayoutNemble);
    // The bottom ring is closed by a strip across it, between mirror columns j and
    // kColumns - j (equal depth) from the back seam to the front meridian, with no
    // vertex of its own: the template keeps the vertex count of every other template,
    // so the shape modifications of the kit fit it too.
    const cv::Point2d capCentre(1850, 300);  // the cap's UVs: a disc in a free corner of the atlas
    // Column j maps onto a 140 px circle around capCentre by its angle. The front meridian (angle
    // 0) lands at (1850, 440).
    auto uv = [&](int j) {
        const double angle = columnAngle(j);
        return normalised(capCentre + 140.0 * cv::Point2d(std::sin(angle), std::cos(angle)));
    };
    auto addTriangle = [&](int a, int b, int c) {
        std::vector<size_t> face = {gridVertex(kRows, a), gridVertex(kRows, b), gridVertex(kRows, c)};
        std::vector<cv::Point2d> uvs = {uv(a), uv(b), uv(c)};
        const cv::Point3d& p = mesh.positions[face[0]];
        const cv::Point3d n = (mesh.positions[face[1]] - p).cross(mesh.positions[face[2]] - p);
        // Turned downward (+y in frame R), away from the head.
        if (n.y < 0) {
            std::swap(face[1], face[2]);
            std::swap(uvs[1], uvs[2]);
        }
        mesh.faces.push_back(face);
        mesh.uv.push_back(uvs);
        mesh.facePart.push_back(Part::Head);
    };
    // Zig-zags between mirror columns j and kColumns - j. That gives 1 + 2 * 70 + 1 = 142
    // triangles, kColumns - 2, the count needed to close a 144-sided ring without a new vertex.
    const int half = kColumns / 2;
    addTriangle(0, 1, kColumns - 1);
    for (int j = 1; j + 1 < half; ++j) {
        addTriangle(j, j + 1, kColumns - j);
        addTriangle(j + 1, kColumns - j - 1, kColumns - j);
    }
    addTriangle(half - 1, half, half + 1);
    return mesh;
}

int fittingTemplateLastRow() { return rowAtHeight(0.15); }

KitMesh makeFittingTemplate() {
    const int lastRow = fittingTemplateLastRow();
    KitMesh grid;
    // This scratch mesh has no positions; it is used only for its face index lists, which are
    // renumbered below.
    appendGridFaces(grid, 1, 0, lastRow, 0, kColumns);
    std::vector<std::pair<size_t, cv::Point3d>> used;
    for (int k = 0; k <= lastRow; ++k) {
        for (int j = 0; j < (k == 0 ? 1 : kColumns); ++j) {
            used.emplace_back(gridVertex(k, j), gridPoint(k, j));
        }
    }
    // Sorting by shared index keeps the local numbering in the order of the shared numbering,
    // including gridVertex's swaps. local maps each shared index to its new index and holds
    // kNoFace for vertices outside the template.
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<size_t> local(kGridVertexCount, kNoFace);
    KitMesh mesh;
    for (size_t i = 0; i < used.size(); ++i) {
        local[used[i].first] = i;
        mesh.positions.push_back(used[i].second);
    }
    mesh.weights.assign(mesh.positions.size(), 1.0f);
    // The two lowest rows get weight 0 and every other vertex 1.
    for (int k = lastRow - 1; k <= lastRow; ++k) {
        for (int j = 0; j < kColumns; ++j) {
            mesh.weights[local[gridVertex(k, j)]] = 0.0f;
        }
    }
    for (std::vector<size_t>& face : grid.faces) {
        for (size_t& v : face) v = local[v];
    }
    mesh.faces = std::move(grid.faces);
    mesh.facePart = std::move(grid.facePart);
    return mesh;
}

double placeTableFaces(KitMesh& mesh, size_t gridFaceCount, int lastRow, const std::vector<TableRow>& table,
                       const std::array<cv::Point3d, 68>& targets) {
    const std::array<cv::Point2d, 68> layout = canonicalLandmarks();
    // Mirrors appendGridFaces' stride-1 order over all columns. Row 0 holds faces 0..143, and cell
    // (k, j) of a later row starts at 144 + 2 * ((k - 1) * 144 + j). half 0 is the (p00, p10, p01)
    // triangle.
    auto cellFace = [](int k, int j, int half) -> size_t {
        return k == 0 ? static_cast<size_t>(j)
                      : kColumns + (static_cast<size_t>(k - 1) * kColumns + static_cast<size_t>(j)) * 2 + half;
    };
    auto centroid = [&](size_t f) {
        const std::vector<size_t>& face = mesh.faces[f];
        return (mesh.positions[face[0]] + mesh.positions[face[1]] + mesh.positions[face[2]]) / 3.0;
    };
    std::map<size_t, size_t> slotToFace;  // table face index -> chosen face of the natural order
    std::vector<bool> taken(mesh.faces.size(), false);
    std::vector<int> rotation(mesh.faces.size(), 0);
    double worst = 0.0;
    for (size_t row = 0; row < table.size(); ++row) {
        if (table[row].face == kNoFace) continue;
        if (table[row].face >= mesh.faces.size()) throw std::runtime_error("landmark table face beyond the mesh");
        const cv::Point3d target = targets[row];
        const double psi = angleUnderRoiPoint(layout[row]);
        int j = 0;
        while (j < kColumns - 1 && columnAngle(j + 1) <= psi) ++j;
        const int k = rowAtHeight(target.y);
        const double a = (psi - columnAngle(j)) / (columnAngle(j + 1) - columnAngle(j));
        const double b = (target.y - rowHeight(k)) / (rowHeight(k + 1) - rowHeight(k));
        // The face holding the target first, then its neighbours by distance.
        std::vector<std::pair<double, size_t>> candidates;
        // The key -1 sorts this face ahead of every distance. stable_sort keeps equal distances in
        // the order they were added. Neighbours come from a 5 x 5 block of cells, limited to rows
        // 1..lastRow-1 and to faces below gridFaceCount.
        candidates.emplace_back(-1.0, cellFace(k, j, a + b <= 1.0 ? 0 : 1));
        for (int dk = -2; dk <= 2; ++dk) {
            for (int dj = -2; dj <= 2; ++dj) {
                const int kk = k + dk, jj = wrapColumn(j + dj);
                if (kk < 1 || kk >= lastRow) continue;
                for (int half = 0; half < 2; ++half) {
                    const size_t f = cellFace(kk, jj, half);
                    if (f < gridFaceCount) candidates.emplace_back(cv::norm(centroid(f) - target), f);
                }
            }
        }
        std::stable_sort(candidates.begin(), candidates.end());
        size_t chosen = kNoFace;
        for (const auto& candidate : candidates) {
            if (!taken[candidate.second]) {
                chosen = candidate.second;
                break;
            }
        }
        // A taken face is skipped in favour of the next nearest one. The call throws when every
        // candidate is taken or when two rows name the same table face.
        if (chosen == kNoFace || slotToFace.count(table[row].face) != 0) {
            throw std::runtime_error("landmark table rows cannot be placed on distinct faces");
        }
        taken[chosen] = true;
        slotToFace[table[row].face] = chosen;
        double best = std::numeric_limits<double>::max();
        // The three rotations are cyclic shifts of the corners, so the winding is kept. The shift
        // is chosen so that the row's weighted corner sum lands nearest the target.
        for (int r = 0; r < 3; ++r) {
            cv::Point3d p(0, 0, 0);
            for (int c = 0; c < 3; ++c) {
                p += double(table[row].w[c]) * mesh.positions[mesh.faces[chosen][(c + r) % 3]];
            }
            const double d = cv::norm(p - target);
            if (d < best) {
                best = d;
                rotation[chosen] = r;
            }
        }
        worst = std::max(worst, best);
    }
    // New order: the chosen faces at their table slots, the rest in natural order.
    std::vector<size_t> order(mesh.faces.size(), kNoFace);
    // Each table slot receives its chosen face. The remaining slots then take the untaken faces in
    // ascending order. Chosen faces and used slots are equal in number, so the scan of `next`
    // never runs past the face count.
    for (const auto& entry : slotToFace) order[entry.first] = entry.second;
    size_t next = 0;
    for (size_t slot = 0; slot < order.size(); ++slot) {
        if (order[slot] != kNoFace) continue;
        while (taken[next]) ++next;
        order[slot] = next++;
    }
    KitMesh permuted;
    // The positions can be moved out here because only mesh.faces, mesh.uv and mesh.facePart are
    // read below.
    permuted.positions = std::move(mesh.positions);
    permuted.weights = std::move(mesh.weights);
    for (size_t f : order) {
        std::vector<size_t> face = mesh.faces[f];
        std::rotate(face.begin(), face.begin() + rotation[f], face.end());
        permuted.faces.push_back(face);
        if (!mesh.uv.empty()) {
            std::vector<cv::Point2d> uv = mesh.uv[f];
            std::rotate(uv.begin(), uv.begin() + rotation[f], uv.end());
            permuted.uv.push_back(uv);
        }
        permuted.facePart.push_back(mesh.facePart[f]);
    }
    mesh = std::move(permuted);
    return worst;
}

GridRect centralFaceRect() {
    // row0 is rounded down to a multiple of 12, and row1 is rounded up strictly past
    // rowAtHeight(0.075). Example: 96 and 97 both give 108. Columns 36..108 mirror each other
    // about column 72.
    const int row0 = rowAtHeight(-0.085) / 12 * 12;
    const int row1 = (rowAtHeight(0.075) + 12) / 12 * 12;
    return {row0, row1, 36, 108};
}

std::vector<float> bustLevels() {
    const GridRect centre = centralFaceRect();
    const int row1Low = rowAtHeight(0.12);
    std::vector<float> levels(kGridVertexCount, 0.0f);
    for (int k = 0; k <= kRows; ++k) {
        for (int j = 0; j < (k == 0 ? 1 : kColumns); ++j) {
            float level = 0.0f;
            // Bounds are inclusive. The level-2 band reaches 12 rows beyond the central rectangle
            // across the face chart's columns 24..120, and level 1 covers columns 12..132 from the
            // cylinder top down to the row at y = 0.12.
            if (k >= centre.row0 && k <= centre.row1 && j >= centre.col0 && j <= centre.col1) {
                level = 3.0f;
            } else if (k >= centre.row0 - 12 && k <= centre.row1 + 12 && j >= 24 && j <= 120) {
                level = 2.0f;
            } else if (k >= kHatRings && k <= row1Low && j >= 12 && j <= 132) {
                level = 1.0f;
            }
            levels[gridVertex(k, j)] = level;
        }
    }
    return levels;
}

std::vector<float> fittingWeights() {
    std::vector<float> weights(kGridVertexCount, 1.0f);
    for (int k = kHatRings; k <= kRows; ++k) {
        // +y points down, so rows lower than y = 0.12 get -1. Hat rows are never visited and keep
        // weight 1.
        if (rowHeight(k) <= 0.12) continue;
        for (int j = 0; j < kColumns; ++j) weights[gridVertex(k, j)] = -1.0f;
    }
    return weights;
}

std::vector<cv::Point3f> templatePositions(const KitMesh& mesh) {
    std::vector<cv::Point3f> out;
    out.reserve(mesh.positions.size());
    for (const cv::Point3d& p : mesh.positions) {
        // Each position is converted to frame T, then narrowed from double to float.
        const cv::Point3d t = toTemplateFrame(p);
        out.emplace_back(static_cast<float>(t.x), static_cast<float>(t.y), static_cast<float>(t.z));
    }
    return out;
}

}  // namespace kit

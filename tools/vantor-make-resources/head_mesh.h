// The template mesh family of the kit: one (angle, height) grid over the head surface
// whose vertex numbering every template shares, two eyeballs, the fitting template,
// the atlas layout of the textures, and lattices of coarser strides for the levels of
// detail.
//
// Grid: row 0 is the pole of the hat, rows 1..kHatRings its rings, rows kHatRings..kRows
// the cylinder part from the top of the head down to the shoulders. Columns 0..kColumns-1
// run around the head from the back seam (column 0, angle -pi) over the front meridian
// (column kColumns / 2) and are denser at the face; column j and kColumns - j mirror each
// other. Every chart border lies on a row and column that are multiples of 24, so every
// stride that divides 24 keeps whole cells inside one chart.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace kit {

constexpr int kColumns = 144;
constexpr int kHatRings = 24;
constexpr int kRows = 144;       // last row index
constexpr int kFaceChartEnd = 120;  // first row of the neck and shoulder band

// Vertices of the template head that the skeleton reads by index: one on the skull at
// ear height, one on the chest.
constexpr size_t kHeadJointVertex = 2309;
constexpr size_t kChestJointVertex = 2477;

// Texture atlas of the 2048 x 2048 layout (pixels).
constexpr int kAtlasSize = 2048;
const cv::Point2d kEyeDiscCentres[2] = {{1724, 1505}, {1375, 1794}};
constexpr double kEyeDiscRadius = 150.0;
constexpr double kIrisRadiusPx = 103.0;
// Areas no chart may use (x0, y0, x1, y1), kept free for the texture repacking.
const cv::Rect2d kReservedAreas[2] = {{1024, 0, 624, 528}, {0, 0, 32, 32}};

// Left and right are the subject's own: the left eyeball lies at x > 0 (landmarks 42-47).
enum class Part { Head = 0, LeftEyeball = 1, RightEyeball = 2 };

// A mesh under construction: frame R positions, triangles, normalised per-corner UVs
// (v down, as in memory), the part each face belongs to and per-vertex weights.
struct KitMesh {
    std::vector<cv::Point3d> positions;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uv;
    std::vector<Part> facePart;
    std::vector<float> weights;
};

// Angle of a column; any integer, so that columns past the seam unwrap continuously.
double columnAngle(int j);
// Height of a cylinder row (rows kHatRings..kRows).
double rowHeight(int k);
// The row holding the height y, rounded down (cylinder rows only).
int rowAtHeight(double y);

// Index of grid vertex (k, j) in the shared numbering (j taken modulo kColumns).
size_t gridVertex(int k, int j);
constexpr size_t kGridVertexCount = 1 + static_cast<size_t>(kRows) * kColumns;

// Frame R position of grid vertex (k, j).
cv::Point3d gridPoint(int k, int j);

// The base head: every grid vertex and the triangles of the cells of `stride` (which
// must divide 24) over rows [rowBegin, rowEnd) and columns [colBegin, colEnd), with
// UVs of the atlas. Cell (k, j) at stride s spans rows k..k+s and columns j..j+s.
void appendGridFaces(KitMesh& mesh, int stride, int rowBegin, int rowEnd, int colBegin, int colEnd);
KitMesh makeBaseHead();

// Where an atlas keeps the eyeballs: each whole on its own disc, the pupil at the
// centre and the back on the rim; pixels of an atlas of `size`. The discs follow the
// eyeballs' order: the subject's right eye first.
struct EyeLayout {
    cv::Size size;
    cv::Point2d discs[2];
};
// The 2048 x 2048 layout.
const EyeLayout kEyeLayoutA = {{kAtlasSize, kAtlasSize}, {kEyeDiscCentres[0], kEyeDiscCentres[1]}};
// The nemble layout: its lower-left skin area (0..1536, 1536..2048) holds nothing but skin.
const EyeLayout kEyeLayoutNemble = {{kAtlasSize, kAtlasSize}, {{1724, 1505}, {1850, 1850}}};
// The 2560 x 1024 layout of uma2: the head in the left 2048 columns, each eyeball in its
// own 512 x 512 square on the right.
const EyeLayout kEyeLayoutU = {{2560, 1024}, {{2304, 256}, {2304, 768}}};

// Adds the two eyeballs (30 slices, 15 stacks, 840 faces each) after the vertices
// already in `mesh`, with UVs of `layout`.
void appendEyeballs(KitMesh& mesh, const EyeLayout& layout = kEyeLayoutA);
constexpr size_t kEyeballVertexCount = 422;
constexpr size_t kEyeballFaceCount = 840;

// The full template: base head plus eyeballs, all faces at stride 1.
KitMesh makeFullTemplate();
// The watertight full template: base head, eyeballs on the nemble discs, and the bottom
// ring closed by faces between its own vertices (the vertices are those of the full
// template).
KitMesh makeWatertightTemplate();

// The fitting template: the grid down to the last row above y = 0.15, no eyeballs,
// its own vertex numbering (the grid's order), weight 1 except 0 on its two lowest rows.
KitMesh makeFittingTemplate();
// Grid row of the fitting template's last row.
int fittingTemplateLastRow();

// A landmark table row: face index (or npos) and three corner weights.
struct TableRow {
    size_t face;
    float w[3];
};
constexpr size_t kNoFace = static_cast<size_t>(-1);

// Reorders the faces (and their UVs and parts) of `mesh` so that the face of every table
// row that has one is the grid face holding that landmark's target, its corners rotated
// (winding kept) to bring the row's weighted point closest to the target. The other
// faces keep their relative order. Only the first `gridFaceCount` faces (the head's
// cells at stride 1, in appendGridFaces order over rows [0, lastRow)) are candidates.
// Returns the largest distance between a row's point and its target (metres).
double placeTableFaces(KitMesh& mesh, size_t gridFaceCount, int lastRow, const std::vector<TableRow>& table,
                       const std::array<cv::Point3d, 68>& targets);

// Grid rows and columns of the central face (the part every bust merge keeps).
struct GridRect {
    int row0, row1, col0, col1;
};
GridRect centralFaceRect();
// Grid steps of a level's cells: `rows` down a column, `columns` along a row.
struct LevelStride {
    int rows, columns;
};
// The faces of one level of detail of `rect`: its cells of `stride` (each step must
// divide 24 and its side of the rectangle, each side at least two cells long), with UVs
// of the atlas. The cells along the rectangle's border are triangulated into every
// stride-1 vertex of that border, so the level meets stride-1 faces around the
// rectangle without a T-junction; at stride {1, 1} these are appendGridFaces' faces.
void appendLevelFaces(KitMesh& mesh, const LevelStride& stride, const GridRect& rect);
// Levels of the bust template's per-vertex weights: 3 central face, 2 forehead and
// cheeks, 1 sides and ears, 0 scalp, back and neck.
std::vector<float> bustLevels();
// Weights of the fitted templates: 1 on the head, -1 below y = 0.12 (neck, shoulders).
std::vector<float> fittingWeights();

// Frame T copy of the positions, as written to files.
std::vector<cv::Point3f> templatePositions(const KitMesh& mesh);

}  // namespace kit

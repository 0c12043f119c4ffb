/*
 * Copies each built-in landmark table into the generator's TableRow form, keeping the face index
 * and its three weights (w0, w1, w2) row by row, one public function per table kind.
 */
#include "landmark_rows.h"

#include "fitting/landmark_tables.h"

namespace kit {

namespace {

std::vector<TableRow> rows(vantor::LandmarkTableKind kind) {
    const vantor::LandmarkTableRow* table = vantor::landmarkTable(kind);
    std::vector<TableRow> out;
    for (size_t i = 0; i < vantor::kLandmarkTableRows; ++i) {
        const vantor::LandmarkTableRow& row = table[i];
        // The program's own no-face marker becomes the generator's kNoFace, so rows without a face
        // keep that meaning.
        out.push_back({row.face == vantor::kNoLandmarkFace ? kNoFace : row.face, {row.w0, row.w1, row.w2}});
    }
    return out;
}

}  // namespace

std::vector<TableRow> nicpRows() { return rows(vantor::LandmarkTableKind::Nicp); }
std::vector<TableRow> mobileRows() { return rows(vantor::LandmarkTableKind::Mobile); }
std::vector<TableRow> legacyRows() { return rows(vantor::LandmarkTableKind::Legacy); }

}  // namespace kit

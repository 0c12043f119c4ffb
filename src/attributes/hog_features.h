// 31-plane HOG features on 8 by 8 pixel cells, laid out for a sliding window filter.
//
// Per position: planes 0 to 17 contrast-sensitive orientation energy (18 bins of 20
// degrees), planes 18 to 26 contrast-insensitive energy (bins o and o + 9 added),
// planes 27 to 30 the gradient energy of the four blocks around the cell. Each value
// is normalised by the energy of one of the four 2 by 2 cell blocks holding the cell,
// truncated at 0.2 and summed over the blocks.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

#include "cnn/fvec.h"

namespace vantor {

struct hog_data {
    int rows = 0;
    int cols = 0;
    fvec<float> values;  // 31 planes of rows x cols, plane 0 first, each row-major
};

// Orientation bin (0 to 17) of every integer gradient: index (dy + 256) * 512 + (dx + 256)
// for dx, dy in [-255, 255]. Filled once by compute_bins.
extern uint8_t grad_bins[512 * 512];
extern bool bins_computed;

// Fills grad_bins (the first of several concurrent calls does it, the others wait).
void compute_bins();

// Features of an 8-bit single-channel image. With cells = round(side / cellSize), the
// planes are (cellsR + filterRows - 3) by (cellsC + filterCols - 3); the features of
// the interior cells start at ((filterRows - 1) / 2, (filterCols - 1) / 2) and the
// border is 0. Fewer than 3 cells along a side gives no features: the sizes are left
// as they were and the value count is 0. `point`, when given, is (x, y) in pixels:
// gradients are then gathered only within about an eighth of the image around it.
void compute_hog_features(const cv::Mat& image, hog_data* hog, int cellSize, int filterRows, int filterCols,
                          const int* point);

}  // namespace vantor

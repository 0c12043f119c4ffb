// Sliding-window face detection with the HOG model over an image pyramid.
#pragma once

#include <opencv2/core.hpp>

#include "attributes/hog_model.h"
#include "cnn/fvec.h"

namespace vantor {

struct rect_detection {
    double score;  // window score minus the model's bias
    int level;     // pyramid level (0 = full size)
    int centerY;   // box centre in input pixels
    int centerX;
    cv::Rect rect;  // square box in input pixels
};

// An earlier face to re-scan near; level -1 means none.
struct dlib_face_data {
    int level;
    int centerY;
    int centerX;
};

// The work shared by the tasks of one dlib_detect call.
struct dlib_par {
    dlib_classifier* model = nullptr;
    cv::Mat* image = nullptr;
    float bias = 0;
    float threshold = 0;
    float scaleStep = 0;
    dlib_face_data* faceData = nullptr;
    fvec<long> levelTaken;                // one claim flag per pyramid level
    fvec<fvec<rect_detection>> results;   // one list per task
    ~dlib_par();
};

// Number of pyramid levels of a cols x rows image: levels shrink by 5/6 while both
// sides stay at least 64 pixels (level 0 always counts), at most 1000.
int dlib_level_count(int cols, int rows);

// Finds faces in an 8-bit single-channel image. `out` is emptied (storage kept) and
// receives the detections whose score is at least `adjust`, highest first, boxes that
// overlap a better one removed. With face data of a level other than -1 only the
// levels next to it are scanned, and only around its centre. The levels are spread
// over the task pool; OpenCV runs single-threaded meanwhile.
void dlib_detect(dlib_classifier* model, cv::Mat& image, fvec<rect_detection>& out, dlib_face_data* faceData,
                 double adjust);

// One task of dlib_detect: scans every level it can claim in `levelTaken`.
void dlib_detect_par(dlib_classifier* model, cv::Mat& image, dlib_face_data* faceData, fvec<long>& levelTaken,
                     fvec<rect_detection>& results, float bias, float threshold, float scaleStep);
// Task entry for do_parallel; `par` is a dlib_par.
void _dlib_detect_par(void* par);

// Adds the response of one separable filter (rowLen taps along rows, then colLen
// taps along columns) of a rows x cols plane to `out`, over the positions where the
// whole filter fits: x in [rowLen / 2, cols - (rowLen - 1) / 2), y likewise.
// `valid` receives that area; `tmp` holds rows x cols floats.
void filter_image_separable(cv::Rect* valid, const float* plane, int rows, int cols, float* out,
                            const float* rowTaps, const float* colTaps, int rowLen, int colLen, float* tmp);

// Whether `candidate` overlaps `kept` too much: intersection over the enclosing box
// above iouThreshold, or intersection over either box's area above coverThreshold.
bool overlaps(const cv::Rect& kept, const cv::Rect& candidate, float iouThreshold, float coverThreshold);
bool overlaps_any_box(const fvec<rect_detection>& kept, const cv::Rect& candidate, float iouThreshold,
                      float coverThreshold);

}  // namespace vantor

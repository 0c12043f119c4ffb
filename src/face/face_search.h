// Finding the one face of a portrait photo and its 68 landmarks, whatever right angle
// the photo is turned by.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"

// Searches the photo (8-bit BGR) upright first and, only when no face there has
// consistent landmarks (filterFacesByLandmarkConsistency with `threshold`), turned a
// quarter turn clockwise, counter-clockwise and a half turn. The orientation holding
// the highest-scoring face wins; within it the face is chosen by selectFaceByVote. Its
// landmarks are then refined with both stages, averaged, on the 1024 by 1024 crop
// warped onto the head layout, and mapped back into the photo.
//
// `landmarks`: cleared first; 68 by 1 CV_32FC2 in photo pixels, or empty when no face
// is found (no exception, nothing logged; `roi` and `roiLandmarks` are then untouched).
// `roi`: the 1024 crop of the turned photo; `roiLandmarks`: the refined landmarks in
// it (68 by 1 CV_32FC2). `detectedSide`: the side, in photo pixels, of the largest box
// the detector found in the orientations searched, whether its landmarks passed or not
// (0 when it found none): the size of a face whose landmarks could not be placed.
void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& landmarkDetector,
                                 cv::OutputArray landmarks, cv::Mat* roi, cv::Mat* roiLandmarks, float threshold,
                                 int* detectedSide = nullptr);

// How rawImage2landmarksForAvatar searched a photo of `photoSize` (the photo as the user
// gave it) in which it found no face, for the user: the orientations tried and the sizes
// of face it looks for, as "the photo was searched upright, turned a quarter turn each
// way and upside down, for faces from about 26 x 26 pixels, 5 % of its width and height,
// up to its whole size" (a 512 x 512 photo).
std::string describeFaceSearch(const cv::Size& photoSize);

// The vote between the faces of one image (`imageSize` its cols and rows): for each
// ordered pair (j, k), j beats k when the sum of a size term (+-1 when one face's
// landmark spread, the fourth root of the covariance determinant, exceeds the other's
// by more than 1.3 times), two centring terms (+-0.5 when the faces' landmark means are
// more than 0.12 of the width or height apart in distance from the image centre) and a
// score term (+-0.1) is positive. Returns the index of the face with the most wins, the
// earliest among equals (0 when nobody wins). `landmarks` holds 68 float points per
// face; `scores` one entry per face.
size_t selectFaceByVote(const std::vector<cv::Mat>& landmarks, const std::vector<float>& scores,
                        const cv::Size& imageSize);

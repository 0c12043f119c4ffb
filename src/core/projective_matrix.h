// Conversions between a rigid transform's rotation and translation and its 4 by 4
// homogeneous matrix [R t; 0 0 0 1], all in double precision (CV_64FC1).
//
// Preconditions are OpenCV assertions (cv::Exception, code -215) reported under the
// function's own name, with the condition text macro-expanded (core/cv_assert.h).
#pragma once

#include <opencv2/core.hpp>

// Fills `out` with the 4 by 4 CV_64FC1 matrix of the rotation `R` (a 3 by 3 matrix,
// or any other shape taken as a Rodrigues vector) and the 3-element translation `t`.
// Both must be CV_64FC1. `out` is reallocated unless it already is 4 by 4 CV_64FC1.
void createProjectiveMatrix(const cv::Mat& R, const cv::Mat& t, cv::Mat& out);

// Splits a 4 by 4 matrix (CV_32F is converted to double, other types are used as they
// are) into a 3 by 1 CV_64FC1 Rodrigues vector and a 3 by 1 CV_64FC1 translation. The
// upper-left block must pass isRotationMatrixOrthogonal; the bottom row is not read.
void getRvecTvec(const cv::Mat& projectiveMatrix, cv::Mat& rvec, cv::Mat& tvec);

// True when the Frobenius norm of R^T R - I is below 0.001 (single-precision constant).
// The determinant is not examined: a reflection passes. `rotationMatrix` must be 3 by 3
// CV_64FC1.
bool isRotationMatrixOrthogonal(const cv::Mat& rotationMatrix);

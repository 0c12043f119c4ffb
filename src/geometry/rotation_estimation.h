// The rotation that best turns one 3D point set onto a corresponding one.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

// R (3 by 3 CV_64FC1, determinant +1) minimising sum |R p1_i - p2_i|^2, from the SVD of
// sum p1_i p2_i^T with the reflection case corrected. The rotation is about the origin:
// centre both sets first for a rotation about their centroids. The sets must have equal,
// non-zero sizes (OpenCV assertions); degenerate sets give one valid rotation.
cv::Mat estimateRotation(const std::vector<cv::Point3f>& points_1, const std::vector<cv::Point3f>& points_2);

// Plain single-precision product A B (A.rows by B.cols, CV_32F), summed in increasing k.
// Types and inner sizes are not checked.
cv::Mat myMultiplication(const cv::Mat& A, const cv::Mat& B);

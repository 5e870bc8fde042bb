#pragma once

// Piecewise-linear interpolation and the index sorting it needs, on OpenCV matrices: the
// machinery that expands a colour map's control points into its table. Errors are raised with
// cv::error (cv::Exception carrying the code, the message and the reporting function's name).

#include <opencv2/core.hpp>

namespace bv {
namespace colormap {

// Piecewise-linear interpolation of the column Y given at the breakpoints of the column x,
// evaluated at the points of the column xi; breakpoints need not be sorted. Points below the
// first breakpoint extrapolate along the first segment, points above the last along the last.
// x, Y and xi share one single-channel element type; integer types compute in int with truncating
// division. The result has xi's size and type.
cv::Mat interp1(cv::InputArray x, cv::InputArray Y, cv::InputArray xi);

// 1 × n indices (32-bit signed) that order the n elements of a one-row or one-column matrix.
// The order of equal elements is that of the index sort of OpenCV.
cv::Mat argsort(cv::InputArray src, bool ascending = true);

// dst gets src's size and type; row i of dst is row indices[i] of src. indices must be a
// single-channel 32-bit signed matrix of at most src.rows valid row numbers.
void sortMatrixRowsByIndices(cv::InputArray src, cv::InputArray indices, cv::OutputArray dst);
cv::Mat sortMatrixRowsByIndices(cv::InputArray src, cv::InputArray indices);

// count × 1 floats from first to last: element i = i × step + first, step = (last − first) /
// (count − 1), each operation in single precision. One element is first; none for count ≤ 0.
cv::Mat evenlySpaced(float first, float last, int count);

} // namespace colormap
} // namespace bv

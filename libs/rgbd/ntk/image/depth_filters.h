#pragma once

// Filters and resampling of depth and point images. Depth is one-channel 32-bit float in metres;
// a value below kMinValidDepth (or NaN) means the pixel has no measurement. Outputs are
// (re)allocated when their size or type differs from what is needed.

#include <ntk/thread/for_each_index.h>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace ntk {

// Smallest depth that counts as a measurement, metres.
constexpr float kMinValidDepth = 1e-5f;

// Bilateral filter for depth: pixels without measurement are neither filtered nor used, and
// neighbours whose depth differs from the centre by more than `maxRelativeDepthDifference` times
// the centre depth are ignored. The range weight exp(-a^2 / (2 sigmaColor^2)) of the depth
// difference a is read from a 4096-bin table spanning the image's value range, with linear
// interpolation; the spatial weight is exp(-r^2 / (2 sigmaSpace^2)) over the disc of radius
// diameter / 2 (or round(1.5 sigmaSpace) when diameter <= 0), at least 1 pixel.
// `src` is CV_32FC1 (three-channel float images are filtered channel by channel); `dst` must not
// share `src`'s buffer (OpenCV's assertion error otherwise). `borderType` is an OpenCV border
// mode for the pixels beyond the edge.
void depthBilateralFilter(const cv::Mat& src, cv::Mat& dst, int diameter, double sigmaColor,
                          double sigmaSpace, float maxRelativeDepthDifference, int borderType);

// dst(r, c) = src(r * factor, c * factor); size (rows / factor) x (cols / factor); 32-bit pixels
// copied bit for bit.
void subsampleFloatImage(const cv::Mat& src, cv::Mat& dst, int factor);

// Edge-preserving downsampling: each output pixel is the mean of the valid 5x5 source neighbours
// within `tolerance` metres of the centre sample (the centre sample alone near the border); a
// centre without measurement gives kMinValidDepth. The output rows are spread through `bands`
// when given.
void downsampleDepthImage(const cv::Mat& src, cv::Mat& dst, int factor, float tolerance,
                          const vortk::RowBands& bands = {});

// Normals of an organised point image (CV_32FC3): n = (right - p) x (p - below), normalised;
// NaN where a point is missing and on the last row and column. The cross product is in floats,
// its squared length summed in doubles, the root rounded to float, whatever the processor. The
// rows are spread through `bands` when given.
void computeNormalImage(const cv::Mat& points, cv::Mat& normals, const vortk::RowBands& bands = {});

} // namespace ntk

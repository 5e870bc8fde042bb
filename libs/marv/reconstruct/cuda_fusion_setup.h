#pragma once

// The GPU back end's translation between the fusion parameters and frames of the application and
// the GPU pipeline: the pipeline's parameter record, the subsampled millimetre depth it uploads,
// and the rendered pixels it downloads.

#include <marv/reconstruct/kinect_fusion.h>
#include <marv/reconstruct/kinfu-cuda/kinfu.h>

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace marv {

// ICP iterations per pyramid level: the first L of 10, 5, 4, where L counts the halvings of
// `rows` (integer division) until it is 110 or less, the first halving always counted, at most 3.
// 480 rows give {10, 5, 4}, 240 {10, 5}, 120 {10}.
std::vector<int> cudaIcpIterationsForRows(int rows);

// The pipeline record of the back end for `params` (whose depth size must be set), starting at
// `startPose` (camera to volume, pipeline camera frame): tracking size depth size / subsampling
// factor f, volume from the parameters at the identity pose, bilateral filter 3 cm, 4.5 / f pixels
// and a window of 7 / f but at least 5 pixels, motion limits 30 degrees and 0.2 m, weights 16384
// and 64, ray cast step 0.75, gradient step 0.5, intrinsics unset (they come with each frame).
kfusion::KinFuParams makeCudaPipelineParams(const KinectFusion::Params& params, const cv::Affine3f& startPose);

// Samples every `factor`-th pixel of `depth` (CV_32FC1, metres) into `millimetres` (rows x cols,
// packed), converted to millimetres (0 for depths without a 16-bit form, see metresToMillimetres),
// and returns the number of non-zero values. Samples outside `depth` are 0.
int sampleDepthMillimetres(const cv::Mat& depth, int factor, int rows, int cols, std::vector<uint16_t>& millimetres);

// Fewest sampled depth pixels a frame needs: minImageDepthPoints / factor² (integer division).
int minSampledDepthPoints(const KinectFusion::Params& params);

// Copies rendered 32-bit pixels (rows x cols, packed) into `image` as 8-bit three-channel pixels:
// the three low bytes, lowest first. `image` is reallocated unless it already is a 2-D CV_8UC3
// image of that size with data.
void unpackRenderedPixels(const std::vector<int32_t>& pixels, int rows, int cols, cv::Mat& image);

} // namespace marv

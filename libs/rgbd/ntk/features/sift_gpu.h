#pragma once

// The process's instance of the SIFT kit behind the "GPUSIFT" detector.

#include <opencv2/core/mat.hpp>

#include <vector>

class SiftGPU;

namespace ntk {

// The instance, created on the first request with first octave -1 and no console output, or null
// when its context cannot be set up (the next request tries again). It owns a rendering context,
// so it is used from one thread.
SiftGPU* siftGpuInstance();

// Runs the kit on an 8-bit grey image: one keypoint (position in pixels, size 16 x the kit's
// scale, angle as the kit gives it in radians, octave the scale truncated) and one row of 128
// floats per feature. Asserts "Cannot use SiftGPU" when there is no instance.
void detectSiftGpu(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints, cv::Mat1f& descriptors);

} // namespace ntk

#pragma once

// The payload of a keyframe result record that carries an image (a mask, a label image, a hint
// map): values hold rows, columns and the OpenCV type; an 8-bit single-channel image is stored
// run-length coded in first as (value, run length) pairs and value is 1; any other image is
// stored as its elements converted to doubles, row by row, and value is 0.

#include "engine/inference/KeyframeInferenceHandlers.h"

#include <opencv2/core/mat.hpp>

namespace bv {

void encodeKeyframeResultImage(const cv::Mat& image, KeyframeResultRecord& record);

} // namespace bv

#pragma once

// The image pyramid builder settings of the SLAM's frames, taken from the first keypoint
// extractor's, so that patch tracking and feature preparation resample images the way detection
// did.

#include "features/pyramid/ImagePyramid.h"
#include "slam/records/SparseConfig.h"

namespace bv {
namespace slam {

// The builder record in its fixed order: the first extractor's level count and scale factor, its
// base-level smoothing switch, smoothing of every level on, its measured-scale, alternative,
// resampling and kernel switches, then the CPU kind, 1 and twice the level count.
PyramidBuilder::Config imagePyramidConfig(const SparseConfig& config);

} // namespace slam
} // namespace bv

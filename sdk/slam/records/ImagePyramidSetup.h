#pragma once

// The image pyramid builder of the SLAM's frames, set up from the first keypoint extractor's
// settings, so that patch tracking and feature preparation resample images the way detection did.

#include "features/pyramid/ImagePyramid.h"
#include "slam/records/SparseConfig.h"

#include <memory>

namespace bv {
namespace slam {

// The builder record in its fixed order: the first extractor's level count and scale factor, its
// base-level smoothing switch, smoothing of every level on, its measured-scale, alternative,
// resampling and kernel switches, then the CPU kind, 1 and twice the level count. The caller owns
// the builder. Throws what the pyramid factory throws.
PyramidBuilder::Config imagePyramidConfig(const SparseConfig& config);
// The builder made from that record; makePyramidBuilder is the frame queries' name of it.
std::unique_ptr<PyramidBuilder> makeImagePyramidBuilder(const SparseConfig& config);
inline std::unique_ptr<PyramidBuilder> makePyramidBuilder(const SparseConfig& config)
{
    return makeImagePyramidBuilder(config);
}

} // namespace slam
} // namespace bv

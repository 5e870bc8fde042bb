#pragma once

// Where the map points seen by the World's tracking reference are expected in a new frame's
// image: the prior handed to the keypoint extractor, so that it keeps the keypoints it finds there
// that look like the reference's.

#include "features/extractor/KeypointExtractor.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// The prior of a detection in the frame's camera (camera Frame::kFrameCamera for the frame's own,
// else the position of a camera record in the frame's `cameras`): for each map point the tracking
// reference's first match list observes (provisional matches, kind 1, left out), when it lies 0.1
// to 10 m deep and at most 10 m away in that camera and its raw (distorted) pixel falls inside the
// image, that pixel as predicted position, a copy of the reference frame's matched keypoint and the
// point's 32-byte descriptor as the next descriptor row (the matrix has a row for every match).
// Matches whose landmark or keypoint is gone give nothing. Empty without a tracking reference
// frame.
KeypointPrior predictReferenceKeypoints(const World& world, const Frame& frame, int32_t camera);
KeypointPrior predictReferenceKeypoints(const World& world, const FrameImageData& record);

// Whether the detection of this frame (record) takes hints: the first extractor asks for them,
// the frame is the World's live frame and the tracking reference frame has a pose without NaN.
bool wantsReferenceHints(const SparseConfig& config, const World& world, const Frame& frame);
bool wantsReferenceHints(const SparseConfig& config, const World& world,
                         const FrameImageData& record);

} // namespace slam
} // namespace bv

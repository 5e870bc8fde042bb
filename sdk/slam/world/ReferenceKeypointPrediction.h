#pragma once

// Where the map points seen by the World's tracking reference are expected in a new frame's
// image: the hints handed to the keypoint extractor, so that it keeps keypoints there.

#include "slam/geometry/CameraProjection.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// The raw (distorted) pixels of the map points that the tracking reference's first match list
// observes (provisional matches, kind 1, left out), seen from the frame's camera: camera
// Frame::kFrameCamera for the frame's own, else the position of a camera record in the frame's
// `cameras`. Points behind the camera, or whose landmark is gone, give no position. Empty without
// a tracking reference frame.
std::vector<PixelPoint> predictReferenceKeypoints(const World& world, const Frame& frame,
                                                  int32_t camera);
std::vector<PixelPoint> predictReferenceKeypoints(const World& world,
                                                  const FrameImageData& record);

// Whether the detection of this frame (record) takes hints: the first extractor asks for them,
// the frame is the World's live frame and the tracking reference frame has a pose without NaN.
bool wantsReferenceHints(const SparseConfig& config, const World& world, const Frame& frame);
bool wantsReferenceHints(const SparseConfig& config, const World& world,
                         const FrameImageData& record);

} // namespace slam
} // namespace bv

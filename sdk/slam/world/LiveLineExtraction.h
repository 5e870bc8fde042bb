#pragma once

// Line features of the live frame, extracted while its keypoints are detected: the main image of
// the frame's own camera (or of one camera record) goes through the World's line detector, and
// each segment gets its side profile.

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// True when the live path extracts lines (liveLineExtraction with lineExtractionMode below 2;
// mode 2 leaves them to the keyframe job) on the camera the frame's features come from: the
// frame's own (Frame::kFrameCamera) or record 0.
bool extractsLiveLines(const SparseConfig& config, int32_t camera);

// The line segments of the main image of camera (Frame::kFrameCamera: the frame's own camera, else
// the camera record of that index) by the World's line detector, in the camera's pinhole
// intrinsics (detectLineSegments). Nothing without line features or a main image; the World's
// detector is made on the first frame that needs one. A camera index outside the records throws std::out_of_range.
void extractLiveFrameLines(const SparseConfig& config, World& world, Frame& frame,
                           int32_t camera);

} // namespace slam
} // namespace bv

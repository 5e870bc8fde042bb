#pragma once

// Depths of stereo-matched keypoints: after the stereo matching, entry i of the second camera's
// keypoint list is the partner of keypoint i (size 0: none). Each matched pair is triangulated with
// the fixed stereo pose; a depth within the configured range becomes the keypoint's depth, a pair
// that fails has its second-camera entry invalidated (octave −1, NaN values, index all ones) and
// keeps its earlier depth.

#include <cstddef>
#include <cstdint>

namespace bv {

class ThreadPool;
struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// The triangulation methods of the configuration's stereo triangulation switch.
enum StereoTriangulationMethod : int32_t {
    kTriangulatePixels = 0,            // from the two pixels
    kTriangulateNormalised = 1,        // from normalised rays, linear solver
    kTriangulateNormalisedMidpoint = 2 // from normalised rays, midpoint solver
};

// The depths of keypoints [first, last) (clamped to the keypoint list) of the frame's own camera
// or of the record. depths must already hold an entry per keypoint of the range.
void triangulateStereoKeypoints(const SparseConfig& config, Frame& frame, size_t first,
                                size_t last);
void triangulateStereoKeypoints(const SparseConfig& config, FrameImageData& record, size_t first,
                                size_t last);

// depths resized to the keypoint count (existing entries kept, new ones NaN), then every keypoint.
void triangulateStereoFrame(const SparseConfig& config, Frame& frame);
void triangulateStereoFrame(const SparseConfig& config, FrameImageData& record);

// For a freshly detected record of an undistorted stereo pair (valid raw camera-1 intrinsics
// without distortion, camera kind 2): stereo matching with the pool, then the depths (from the
// World's reference mesh when the configuration asks for it, else by triangulation); true. Any
// other record is left untouched (false).
bool matchStereoIfRectified(const SparseConfig& config, World& world, FrameImageData& record,
                            ThreadPool* pool);

} // namespace slam
} // namespace bv

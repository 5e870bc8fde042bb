#pragma once

// Stereo partners of a frame's first-camera keypoints: row-wise block matching of image windows
// (a disparity per keypoint) or descriptor matching against the second camera's own keypoints
// inside an epipolar band. Both read the frame (or one camera record) only; matchStereoKeypoints
// writes the result into the keypoint set's second-camera list, index-aligned with the first.
// Everything runs on the calling thread, except that the general block matcher may spread its
// keypoints over a caller's worker pool and waits for it.

#include "slam/matching/MatchingScratch.h"

#include <cstdint>
#include <vector>

namespace bv {

class ThreadPool;
struct SparseConfig;

namespace slam {

class Frame;
struct FrameImageData;

// The block matcher's settings (the configuration keeps them as one block in this order).
struct StereoBlockMatchParams {
    static constexpr int32_t kMaxSubpixelSteps = 4;

    int32_t subpixelSteps = 0;   // fractional shifts tried on each side of the best column (fast
                                 // path only); values above kMaxSubpixelSteps count as it
    int32_t halfHeight = 1;      // window rows 2h + 1
    int32_t halfWidth = 3;       // window columns 2w + 1
    int32_t secondPass = 0;      // 1: search again, nearer, when too few keypoints matched
    float minDepth = 0.82f;      // nearest depth of the first pass, metres
    float minDepthSecond = 0.41f; // nearest depth of the second pass, metres
    int32_t sadLimit = 525;      // largest accepted sum of absolute differences
    float ratio = 0.75f;         // accepted only when best / second best SAD is below it
    float minMatchedFraction = 0.1f; // the second pass runs below this matched share
    bool leftRightCheck = false; // confirm each match by the reverse search
    bool reservedFlag = false;   // carried with the block, not read here
    bool forceGeneral = false;   // never take the 7 x 3 fast path
};

// The block matcher's settings as the configuration holds them.
StereoBlockMatchParams stereoBlockMatchParams(const SparseConfig& config);

// The stereo descriptor matcher's settings.
struct StereoDescriptorMatchParams {
    float bandFactor = 1.959591f; // band half-width in units of the keypoint's level scale
    uint32_t distanceLimit = 70;  // largest accepted Hamming distance
    float ratio = 0.85f;          // accepted only when best / second best distance is below it
    float angleLimit = 15.0f;     // largest orientation difference, degrees
    int32_t octaveLimit = 1;      // largest octave difference
    bool wideBand = false;        // five times wider band
};

// The descriptor matcher's settings as matchStereoKeypoints fills them from the configuration.
StereoDescriptorMatchParams stereoDescriptorMatchParams(const SparseConfig& config);

// Disparities (pixels; the partner lies at x − disparity in the second image) of every first-camera
// keypoint, NaN where none was accepted. Picks the 7 x 3 fast path for halfWidth 3, halfHeight 1
// and forceGeneral off, else the general path. Keypoints whose window or search range would leave
// either image keep NaN; no pixel outside an image is read. `pool` (may be null) spreads the
// general path's keypoints over its workers. Returns the number of accepted keypoints.
int32_t blockMatchStereoKeypoints(const StereoBlockMatchParams& params, const Frame& frame,
                                  std::vector<float>& disparities, ThreadPool* pool = nullptr);
int32_t blockMatchStereoKeypoints(const StereoBlockMatchParams& params, const FrameImageData& image,
                                  std::vector<float>& disparities, ThreadPool* pool = nullptr);

// The two paths on their own (the fast one ignores halfWidth and halfHeight: its window is
// always 7 x 3; the general one ignores subpixelSteps).
int32_t blockMatchStereoFast(const StereoBlockMatchParams& params, const FrameImageData& image,
                             std::vector<float>& disparities);
int32_t blockMatchStereoGeneral(const StereoBlockMatchParams& params, const FrameImageData& image,
                                std::vector<float>& disparities, ThreadPool* pool);

// First-camera keypoints matched to second-camera keypoints by descriptor: (first index, second
// index, Hamming distance) appended to `matches` for every accepted first keypoint; true when
// `matches` is not empty. Candidates lie within the band of the same row (rectified) or of the
// epipolar line, on the baseline's side, within the octave and orientation limits. A second
// keypoint may be taken by several first keypoints. Throws std::out_of_range when a descriptor
// list is shorter than its keypoint list.
bool matchStereoDescriptors(const StereoDescriptorMatchParams& params, const Frame& frame,
                            bool rectified, std::vector<KeypointPairMatch>& matches);
bool matchStereoDescriptors(const StereoDescriptorMatchParams& params, const FrameImageData& image,
                            bool rectified, std::vector<KeypointPairMatch>& matches);

// Whether the source's two cameras are a rectified pair (same intrinsics, no rotation, baseline
// along x), from its single-precision extrinsics (its 3x4 pose when those are unset).
bool isRectifiedStereoSource(const Frame& frame);
bool isRectifiedStereoSource(const FrameImageData& image);

// Fills the detected keypoint set's second-camera list with the stereo partner of every
// first-camera keypoint (an unset keypoint where there is none), by descriptor when the
// configuration's stereoDescriptorMatching is set, else by block matching (the partner is then the
// first keypoint shifted by its disparity). `elapsedMs`, when given, receives the time spent.
void matchStereoKeypoints(const SparseConfig& config, Frame& frame, ThreadPool* pool = nullptr,
                          double* elapsedMs = nullptr);
void matchStereoKeypoints(const SparseConfig& config, FrameImageData& image,
                          ThreadPool* pool = nullptr, double* elapsedMs = nullptr);

namespace stereo_detail {
// SAD of the 7 x 3 window at a (row stride strideA) against the one at b: the vector form where
// the processor has SSE2, and the portable twin, equal for every input. Both read the 8 bytes
// from column −3 to +4 of each of the rows −1, 0, +1 (the eighth is masked out).
uint32_t sadWindow7x3(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB);
uint32_t sadWindow7x3Portable(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB);
} // namespace stereo_detail

} // namespace slam
} // namespace bv

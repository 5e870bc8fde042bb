#pragma once

// What the sparse map offers callers outside the SLAM core: the point landmarks around the live
// frame and the established line landmarks of the map as world-space geometry in front of a live
// camera, and a camera image's self-contained keypoint cloud (camera-frame points, descriptors,
// intrinsics and pose).

#include "base/geometry/Pose3.h"

#include <array>
#include <cstdint>
#include <vector>

class PixelImage;
struct ImageMetadata;

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FeatureMatch;
struct FrameImageData;

// Points: the landmarks the local keyframes observe (status 0) with at least
// minPointObservations tracked matches; segments: every keyframe's line landmarks (established
// ones only when filterLines, kind-0 lines kept when the configuration says so); both in world
// coordinates and only when at least 0.002 m in front of a usable camera of the live frame (its
// image records, else its own pose, where a NaN depth counts as in front). Both lists are emptied
// first; a colour per emitted segment is appended to colours when given. Nothing without a live
// frame.
void collectSparseMapGeometry(const World& world, const SparseConfig& config, int32_t minPointObservations,
                              std::vector<std::array<float, 3>>& points,
                              std::vector<std::array<float, 6>>& segments, bool filterLines,
                              std::vector<std::array<uint8_t, 3>>* colours);

// The colour of an emitted segment from the low bytes f of its host's frame index and s of its
// keypoint index: (51 s − 107 f, 51 f − 17 s, −107 s − 17 f), each modulo 256.
std::array<uint8_t, 3> segmentColour(uint64_t frameIndex, int32_t keypointIndex);

// The keypoint cloud of one camera record of frame (extractCameraKeypointCloud) or of a frame
// without records (extractFrameKeypointCloud, camera index 17765): matched keypoints of this camera
// at their landmark's position, the others with a measured depth unprojected through the pinhole
// model, in camera coordinates and appended to points; one 32-byte descriptor row per point;
// metadata with the source's intrinsics; the source pose. Nothing changes when the source has no
// keypoint, no descriptor or a pose with a NaN.
void extractCameraKeypointCloud(const World& world, const Frame& frame, const FrameImageData& record,
                                const std::vector<FeatureMatch>& matches,
                                std::vector<std::array<float, 3>>& points, PixelImage& descriptors,
                                ImageMetadata& metadata, Pose3f& pose);
void extractFrameKeypointCloud(const World& world, const Frame& frame,
                               const std::vector<FeatureMatch>& matches,
                               std::vector<std::array<float, 3>>& points, PixelImage& descriptors,
                               ImageMetadata& metadata, Pose3f& pose);

} // namespace slam
} // namespace bv

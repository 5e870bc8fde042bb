#pragma once

// Helpers of the frame preparation between set-up and tracking: a virtual stereo frame made from
// a frame with a depth frame (its second image's keypoints placed by the keypoints' depths), an
// image mapped through a lookup table, and the hints of already tracked map points handed to the
// keypoint extractor. On the World's queue.

#include "slam/geometry/CameraProjection.h"
#include "slam/records/FrameParts.h"
#include "slam/records/KeypointSet.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CameraImage;
class DepthFrameData;
struct ImageMetadata;

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// The tracked map points seen from one camera of the live frame: the live keypoint that observes
// each, the point's pixel and its descriptor, index for index.
struct TrackedFeatureHints {
    std::vector<KeyPoint> keypoints;
    std::vector<PixelPoint> positions;
    std::vector<Descriptor> descriptors;
};

// Nearest and farthest depth (metres, camera z) and largest distance of a hinted point.
constexpr double kHintMinDepth = 0.1;
constexpr double kHintMaxDepth = 10.0;
constexpr double kHintMaxDistance = 10.0;

// A stereo frame whose two images are both the source's first image: the second camera sits the
// depth frame's baseline (centimetres, its shift model's emitter distance) to the right, and each
// second-image keypoint is its first-image keypoint moved left by baseline · fx / depth (the
// unset keypoint where the depth is NaN). The source's keypoints, grid keypoints, feature grid,
// level scales and gravity are copied. Nothing (out untouched, false) for a source without a
// depth frame or first image.
bool makeVirtualStereoFrame(std::shared_ptr<Frame>& out, Frame& source);

// When `target` is empty: a new 8-bit image of the source's size and metadata whose every pixel
// is table[source pixel]. A target that holds an image is left alone. A pixel value past the
// table's end throws std::out_of_range (target untouched).
void applyLookupTable(const std::vector<uint8_t>& table, const CameraImage& source,
                      std::shared_ptr<CameraImage>& target);

// The depth of `depth` registered to the camera `camera` (its intrinsics `intrinsics`, rescaled to
// the depth image's size) into `registered`, whose pixels then lie on that camera's grid (its
// intrinsics are the registered ones).
void registerDepthInto(DepthFrameData& depth, DepthFrameData& registered,
                       const KV::Intrinsics& intrinsics, int32_t camera);
// The depth frame a camera with this image metadata reads: the sample's own when there is none
// or it is registered to the camera's kind already, else a new frame registered to it.
std::shared_ptr<DepthFrameData> depthFrameForCamera(const std::shared_ptr<DepthFrameData>& depth,
                                                    const ImageMetadata& camera);
// The depth block the per-frame pipeline dispatches in a group: stores in *out what
// depthFrameForCamera gives for the captured depth frame and camera metadata. Each block writes
// only its own `out`.
std::function<void()> makeDepthBlock(std::shared_ptr<DepthFrameData> depth,
                                     const ImageMetadata& camera,
                                     std::shared_ptr<std::shared_ptr<DepthFrameData>> out);

// The live frame's matches through camera `camera` (Frame::kFrameCamera for the frame's own
// keypoints, else a camera record), not rejected, whose landmark is still held: the landmark in
// that camera at depth kHintMinDepth to kHintMaxDepth within kHintMaxDistance, projecting inside
// the image (pinhole), gives its pixel, the live keypoint and the landmark's descriptor. A live
// frame without a pose gets the World's prediction for this call (the pose and the slot's pose
// source are put back afterwards); an empty predictor throws std::bad_function_call. Nothing
// without a live frame.
void collectTrackedFeatureHints(const SparseConfig& config, World& world,
                                TrackedFeatureHints& hints, int32_t camera);

} // namespace slam
} // namespace bv

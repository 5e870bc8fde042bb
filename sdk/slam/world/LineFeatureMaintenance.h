#pragma once

// Line landmarks of the sparse map made, re-fitted, moved and removed: depth-backed 3-D lines from
// a frame's detected segments, the re-fit of a line's extent to every observation of it, the move
// of a line whose anchor frame is being dropped to another observing keyframe, and the removal of
// a line from the observation index, the map and the World's line list. All of it runs inside
// World tasks on the World's queue and takes no lock.

#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// Depth (metres along the camera axis) at which re-fitted endpoints are clipped before projection.
constexpr double kRefitNearPlane = 0.1;

using LineHandleRemap = std::unordered_map<FeatureRef, FeatureRef, FeatureRefHash>;

// For every segment i of the source whose bit is set in `selected` (bits beyond its end count as
// clear) and whose two depths (depths[i], metres) are numbers: back-projects its start and end
// pixel at those depths through the source's pinhole intrinsics (no undistortion), maps them into
// the world with the source's camera pose and adds a line of `kind` to `target` made from
// detection {camera, i} with the segment's side profile as descriptor; the new line gets
// `listeners` and notifies them; its handle is appended to `added`. A segment deeper than
// option1197 is skipped, except when the source is the World's current frame (the newest frame of
// the IMU chains) and matchingValue17 is clear. The frame form uses the frame-level camera
// (primaryIntrinsics, pose, camera index 17765), the record form the record's camera index,
// intrinsics and camera pose. A depth list shorter than the segments counts as missing depths.
void addDepthLineFeatures(const SparseConfig& config, const World& world, Frame& target,
                          const Frame& source, int32_t kind, const std::vector<DepthPair>& depths,
                          const std::shared_ptr<FeatureListenerList>& listeners,
                          const std::vector<bool>& selected, std::vector<FeatureRef>& added);
void addDepthLineFeatures(const SparseConfig& config, const World& world, Frame& target,
                          const FrameImageData& source, int32_t kind,
                          const std::vector<DepthPair>& depths,
                          const std::shared_ptr<FeatureListenerList>& listeners,
                          const std::vector<bool>& selected, std::vector<FeatureRef>& added);

// Re-fits the extent of `line` (a slot of `owner`) along the re-estimated infinite line through
// the world points a and b: the line's observations of status 0 whose frames are in the map give
// their observed segments, cameras and camera-from-world poses to updateLineSegmentExtent. When
// none of them is the line's own detection (its frame, camera and segment) nothing changes. On
// success the line is marked extentRefined and gets the fitted endpoints, clipped at
// kRefitNearPlane in its own camera and ordered like its detected segment (stored in the owner's
// body coordinates, listeners notified); when e1 or e2 exceeds the configured line error
// threshold (lineParameterLimit), the line also joins the map's pending (flagged) lines. A
// failed fit removes the line (removeLineLandmark). True when the line was refitted.
bool refitLineFeatureExtent(const SparseConfig& config, World& world, LineFeature& line,
                            Frame& owner, const Vector3& a, const Vector3& b, double e1,
                            double e2);

// A copy of `moved` (a line slot of oldFrame) made in newFrame from its detection {camera,
// segment}: the same world endpoints, kind, segment parameters and counters, the sample points
// carried into newFrame's body coordinates and the observed segment's side profile as
// descriptor. No listeners yet; the new handle.
FeatureRef copyLineIntoFrame(const LineFeature& moved, const Frame& oldFrame, Frame& newFrame,
                             int32_t camera, int32_t segment, const LineSegment2D& observed);

// Moves the line whose anchor frame `dropped` is being retired to the first observing frame of the
// map that is not `dropped`: the new slot keeps the world endpoints, kind, segment parameters,
// counters and sample points (carried into the new frame's coordinates) and gets the World's line
// listeners; the old handle maps to the new one in `remap`, the old line is removed, the new one
// joins the World's line list and takes over every observation not made in `dropped`. A line with
// fewer than two observations, or whose observations are all in `dropped` or in frames gone from
// the map, is removed instead. The new handle, or an unset handle when the line was removed.
FeatureRef reanchorLineFeature(World& world, const FeatureRef& line, const FrameId& dropped,
                               LineHandleRemap& remap);

// Removes the line everywhere: its observations from the observation index, its slot from the
// map and every entry of it from the World's line list.
void removeLineLandmark(const FeatureRef& line, World& world);

} // namespace slam
} // namespace bv

#pragma once

// The line segments of a frame's (or camera record's) first camera: the image is brought into the
// camera's pinhole intrinsics when it was taken with others, the World's line detector finds the
// segments and the line record builder adds each segment's side profile.

#include "slam/records/FrameParts.h"

#include <functional>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {

class LineSegmentDetector;
struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// Appends the segments found on an 8-bit image to the list.
using LineDetector = std::function<void(const CameraImage&, std::vector<LineSegment2D>&)>;
// Computes the further data (side profiles) of the segments found on the image.
using LineRecordBuilder = std::function<void(const CameraImage&, std::vector<LineSegment2D>&)>;

// The World's detector behind the call form (the detector is shared, not copied).
LineDetector lineDetectorOf(std::shared_ptr<LineSegmentDetector> detector);
// The side statistics of the segments (computeLineSideStatistics).
LineRecordBuilder sideProfileBuilder();

// Largest difference of any of the nine intrinsics parameters under which an image counts as
// taken with the frame's pinhole intrinsics.
constexpr float kSameIntrinsicsTolerance = 1e-7f;

// Only with lineFeaturesEnabled: when the image's intrinsics differ from primaryIntrinsics (a
// parameter by more than kSameIntrinsicsTolerance, or another size) the image is remapped into
// them through the process-wide remap table cache; lineSegments is replaced by the detector's
// segments on the (remapped) image, then the builder runs on both. The remap tables map an image
// onto one of its own size: an image whose size differs from its own intrinsics' or from
// primaryIntrinsics', or whose pixels do not hold its rows, throws std::invalid_argument and
// leaves lineSegments unchanged.
void detectLineSegments(const SparseConfig& config, const CameraImage& image,
                        const LineDetector& detector, const LineRecordBuilder& builder,
                        Frame& frame);
void detectLineSegments(const SparseConfig& config, const CameraImage& image,
                        const LineDetector& detector, const LineRecordBuilder& builder,
                        FrameImageData& record);

// The World's line detector and line record builder, each made when the World holds none: the
// detector with LineSegmentDetector::slamWorldParameters from lineGradientThreshold,
// lineMinLength and the width of the frame's primary intrinsics (camera record 0's when the frame
// has records), the builder computing the segments' side profiles. Once made they serve every
// later frame.
void ensureLineDetector(const SparseConfig& config, World& world, const Frame& frame);
// The detector ensureLineDetector made (null before).
std::shared_ptr<LineSegmentDetector> worldLineDetector(const World& world);

// detectLineSegments with the World's detector and builder (made on first use) for the frame
// itself (camera Frame::kFrameCamera) or its camera record `camera` (std::out_of_range for an
// index outside its records). Nothing without lineFeaturesEnabled.
void detectLineSegments(const SparseConfig& config, const CameraImage& image, World& world,
                        Frame& frame, int32_t camera);

} // namespace slam
} // namespace bv

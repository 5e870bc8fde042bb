#pragma once

// Depths at both ends of the first camera's line segments of a stereo pair: points sampled along
// each segment are searched in the second image (searchStereoPoint), a robust line is fitted
// through the matches, and each endpoint is triangulated against the fitted line on its own image
// row (lineEndpointDepth). Segments within 30 degrees of horizontal run along the epipolar lines
// and are skipped. Every failure leaves that segment's pair at NaN.

#include "slam/geometry/CameraProjection.h"
#include "slam/records/FrameParts.h"

#include <KV/Intrinsics.h>

#include <vector>

class CameraImage;

namespace bv {
namespace slam {

class Frame;
struct FrameImageData;

// Spacing of the samples along a segment (pixels) and the fewest usable samples.
constexpr float kLineSampleSpacing = 10.0f;
constexpr size_t kMinLineSamples = 5;
// Segments whose angle to the image rows is below this (radians) are skipped.
constexpr double kMinLineAngle = 0.5235987755982988;
// Residual scale and iterations of the line fit through the matches; inlier distance (pixels).
constexpr float kLineFitScale = 2.0f;
constexpr int32_t kLineFitIterations = 3;
constexpr float kLineInlierDistance = 2.0f;
// The share of the samples that must match, and that must lie on the fitted line.
constexpr double kMinMatchedShare = 0.5;

// The positions searched along the segment: start + k·10·direction while 10·k ≤ length.
std::vector<PixelPoint> lineSamplePoints(const LineSegment2D& segment);

// depths = one (start, end) pair per segment (NaN where undetermined). The metadata intrinsics are
// the raw ones of each camera (for undistortion), the images carry their pixel intrinsics.
void stereoLineDepths(const CameraImage& first, const CameraImage& second,
                      const Pose3d& secondFromFirst, const KV::Intrinsics& firstRaw,
                      const KV::Intrinsics& secondRaw, const std::vector<LineSegment2D>& segments,
                      std::vector<DepthPair>& depths);

// lineSegmentDepths of the frame's own camera (or the record) rebuilt from its segments; all NaN
// when either image of the pair is missing.
void computeStereoLineDepths(Frame& frame);
void computeStereoLineDepths(FrameImageData& record);

} // namespace slam
} // namespace bv

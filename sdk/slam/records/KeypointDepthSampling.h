#pragma once

// Depths at image positions read from a depth frame's millimetre image: the mapping from the
// camera image's pixels to the depth image's pixels, the three sampling modes, and the keypoint
// and line-endpoint depth lists of a frame or camera record filled from them (metres).

#include "features/keypoints/KeyPoint.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameParts.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <vector>

class DepthFrameData;
class DepthImage;

namespace bv {
namespace slam {

class Frame;
struct FrameImageData;

// How a depth is read at (u, v) of the depth image.
enum DepthSamplingMode : int32_t {
    kDepthBilinear = 0,      // pixel centres at +0.5, neighbours clamped at the border
    kDepthNearestPixel = 1,  // the pixel (floor u, floor v)
    kDepthBilinearValid = 2, // bilinear with zero weight for NaN neighbours
};

// Per axis depth = s·image + o, with s the ratio of the focal lengths and o the depth principal
// point minus s times the image's.
struct ImageToDepthMapping {
    double scaleX;
    double scaleY;
    double offsetX;
    double offsetY;
};
ImageToDepthMapping imageToDepthMapping(const KV::Intrinsics& image, const KV::Intrinsics& depth);

// The millimetre value at (u, v) by the mode; NaN outside 0 ≤ u < width, 0 ≤ v < height, for
// another mode, or where the neighbours give nothing.
double sampleDepthMillimetres(const DepthImage& image, double u, double v, int32_t mode);

// depths = one value per position (metres; NaN where none), read from the depth frame's
// millimetre image (converted first when it is still empty) through the mapping from `image`.
// A depth frame whose millimetre image stays empty gives NaN everywhere.
void sampleDepthsAtKeypoints(const KV::Intrinsics& image, DepthFrameData& depth, int32_t mode,
                             const std::vector<KeyPoint>& keypoints, std::vector<double>& depths);
void sampleDepthsAtSegmentEnds(const KV::Intrinsics& image, DepthFrameData& depth, int32_t mode,
                               const std::vector<LineSegment2D>& segments,
                               std::vector<DepthPair>& depths);

// The depths of the detected keypoints of the frame's own camera (or of the record) from its
// depth frame, through camera 1's leading metadata intrinsics; nothing without a depth frame.
void sampleKeypointDepths(int32_t mode, Frame& frame);
void sampleKeypointDepths(int32_t mode, FrameImageData& record);
// Gives `state` to every match of [begin, end) whose keypoint (the high half of its location)
// has a depth (not NaN) in depths; a keypoint index past depths throws std::out_of_range.
void setDepthStates(FeatureMatch* begin, FeatureMatch* end, const std::vector<double>& depths,
                    int32_t state);

// The same for the start and end of every line segment into lineSegmentDepths.
void sampleLineEndpointDepths(int32_t mode, Frame& frame);
void sampleLineEndpointDepths(int32_t mode, FrameImageData& record);

} // namespace slam
} // namespace bv

#pragma once

// What the plane-height matcher's modes share: the per-frame record and the height histogram,
// the two pieces of horizontal-plane geometry (mapping pixels between two frames through the
// plane y = h, and meeting a pixel's ray with it), and the debug-image helpers (an empty shared
// RGBA image, a value-to-colour ramp, a bar chart of a histogram).
//
// The world is gravity-aligned with its y axis pointing down, so a height is a world y in metres
// and a floor below the camera has a larger y than the camera. Poses are camera to world.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace planes {

// A 3×3 float matrix, column by column.
using PlaneHomography = std::array<float, 9>;
using PixelPoint = std::array<float, 2>;
using WorldPoint = std::array<float, 3>;
using RampColor = std::array<uint8_t, 3>; // red, green, blue

// One frame as the modes that keep plain keyframes hold it.
struct FrameData {
    // A deep copy of the grey image (metadata and pixels), the pose and its inverse.
    FrameData(const CameraImage& image, const Pose3f& cameraPose);

    CameraImage image;
    Pose3f cameraPose;  // camera to world
    Pose3f inversePose; // world to camera
};

// A histogram of heights: bin i covers [lowest + i·binWidth, lowest + (i + 1)·binWidth).
struct HeightHistogram {
    // ceil((highest − lowest) / binWidth) bins of 0, the quotient in single precision; no bins
    // when that count is not a finite, non-negative number.
    HeightHistogram(int64_t key, float lowest, float highest, float binWidth);

    // The bin of h, or −1 when h lies outside [lowest, highest) or beyond the bins.
    int32_t binOf(float h) const;
    float binHeight(int32_t bin) const { return lowest + (float(bin) + 0.5f) * binWidth; }

    int64_t key = 0; // the frame whose votes it holds; 0 for a global histogram
    float lowest = 0;
    float highest = 0;
    float binWidth = 0;
    std::vector<float> bins;
};

// Number of bins of a histogram over [lowest, highest) (see HeightHistogram).
int32_t heightBinCount(float lowest, float highest, float binWidth);

// The homography that maps pixels of `from` into `to` through the world plane y = h (pinhole
// part only): with the plane n·X + d = 0 in from's camera (n = −(second row of from's rotation),
// d = h − from's camera height) it is K_to (R − t nᵀ / d) K_from⁻¹, (R, t) taking from's camera
// coordinates to to's. d = 0 gives non-finite entries.
PlaneHomography homographyAtHeight(const Pose3f& toPose, const KV::Intrinsics& toIntrinsics,
                                   const Pose3f& fromPose, const KV::Intrinsics& fromIntrinsics,
                                   float h);
// (H p) divided by its third component.
PixelPoint mapPixel(const PlaneHomography& H, PixelPoint p);

// Two frames for the duration of one matching step.
struct FramePair {
    const FrameData& first;
    const FrameData& second;
    // Maps pixels of second into first through the plane y = h.
    PlaneHomography homographyAtHeight(float h) const;
};

// The ray direction in the world of the pixel (x, y) (used as given: callers add the half pixel
// of a pixel centre), undistorted first when a distortion coefficient is non-zero or NaN; the
// rotation is made orthonormal, the direction is not normalised.
WorldPoint pixelRayDirection(const Pose3f& pose, const KV::Intrinsics& intrinsics, PixelPoint pixel);
// Where the pixel's ray meets the plane y = h; non-finite for a ray parallel to the plane.
WorldPoint unprojectPixelAtHeight(const Pose3f& pose, const KV::Intrinsics& intrinsics,
                                  PixelPoint pixel, float h);
WorldPoint unprojectPixelAtHeight(const FrameData& frame, PixelPoint pixel, float h);

// The frame's mid-exposure time in seconds when the camera's timing is known, else its time stamp.
double midExposureSeconds(const ImageMetadata& metadata);
// Distance (metres) and rotation angle (degrees) of `other` seen from the frame whose inverse
// pose is given; the angle is NaN when the relative rotation is.
void relativeMotion(const Pose3f& inversePose, const Pose3f& other, float& distance, float& degrees);
// True when `other` lies more than maxDistance away or is turned more than maxDegrees (NaN
// motion is no motion).
bool hasMovedBeyond(const Pose3f& inversePose, const Pose3f& other, float maxDistance, float maxDegrees);
// True when the image has pixels and its buffer holds its rows of 8-bit pixels.
bool isUsableGreyImage(const CameraImage& image);

// The bins convolved with (0.25, 0.5, 1, 0.5, 0.25); indexes beyond either end are skipped.
std::vector<float> smoothHeightBins(const std::vector<float>& bins);
// Up to maxPeaks local maxima of the smoothed bins, strongest first: among bins 1 to n − 2 the
// first largest one that is strictly above both neighbours and at least minWeight; a chosen
// bin becomes NaN, so neither it nor its neighbours can be chosen again.
std::vector<int32_t> findLocalMaximumPeaks(std::vector<float> smoothed, int32_t maxPeaks, float minWeight);
// The first candidate height (in the given order) within maxDistance of a peak height, with the
// index of its nearest peak (the first in order on ties); {−1, −1} when there is none.
std::array<int32_t, 2> firstInlierCandidate(const std::vector<float>& candidateHeights,
                                            const std::vector<float>& peakHeights, float maxDistance);

// A new, empty four-bytes-a-pixel image in one shared allocation.
std::shared_ptr<CameraImage> makeSharedRgbaImage();

// The colour of value on a 1,530-step ramp from low (white) through red, yellow, green, cyan
// and blue towards black at high; NaN and values at or below low are white.
RampColor rampColor(float value, float low, float high);

// A bar chart of the bins into image (400 pixels wide, one row per bin, opaque black): row i
// gets a grey bar of 400 · bins[i] / maxValue pixels, full width at maxValue or above (NaN too).
void drawHistogramBars(CameraImage& image, const HeightHistogram& histogram, float maxValue);

} // namespace planes
} // namespace bv

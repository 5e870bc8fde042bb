#pragma once

// Scores and orientations of keypoints on one 8-bit level image, in that level's pixels:
// the Harris corner response and the intensity-centroid angle of ORB.
//
// The routines read pixels without bounds checks: callers keep keypoints far enough inside the
// image (or give images whose memory extends past their edges), as stated at each routine.

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <vector>

class CameraImage;

namespace bv {

// The Harris response of each keypoint from Sobel gradients summed over a blockSize × blockSize
// block around its rounded position: (A·B − C² − k·(A + B)²) · (1 / (4·blockSize·255))⁴ with
// A = ΣIx², B = ΣIy², C = ΣIx·Iy. Reads blockSize / 2 + 1 pixels around the rounded position.
void computeHarrisResponses(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                            int32_t blockSize, float k);

// The angle of the vector (x, y) in degrees, in [0, 360), by a polynomial good to 0.01°.
float fastAtan2Degrees(float y, float x);

// Half-widths of the rows of the circular patch of radius halfPatchSize: entry v (0 … half)
// is the largest column offset of row offset v. Built as ORB builds it, so that exchanging rows
// and columns gives the same disc.
std::vector<int32_t> makeCircleTable(int32_t halfPatchSize);

// The direction, in degrees in [0, 360), of the intensity centroid of the circular patch around
// the rounded position (0 along +x, 90 along +y, downwards). Reads halfPatchSize pixels around it.
float intensityCentroidAngle(const CameraImage& image, float x, float y, int32_t halfPatchSize,
                             const std::vector<int32_t>& circle);

// Sets every keypoint's angle to its intensity-centroid angle.
void computeKeypointAngles(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                           int32_t halfPatchSize, const std::vector<int32_t>& circle);

} // namespace bv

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

class ThreadPool;

// The Harris response of each keypoint from Sobel gradients summed over a blockSize × blockSize
// block whose top-left pixel is the rounded (ties to even) position minus blockSize / 2:
// (A·B − C² − k·(A + B)²) · (1 / (4·blockSize·255))⁴ with A = ΣIx², B = ΣIy², C = ΣIx·Iy
// (32-bit integer sums). Reads from one pixel above and left of the block to one pixel below
// and right of it, rows `stride` apart.
void computeHarrisResponses(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                            int32_t blockSize, float k);

// The angle of the vector (x, y) in degrees, in [0, 360), by an odd polynomial of the smaller
// over the larger component (single precision; within 0.0096° of the exact angle). (0, 0) is 0.
float fastAtan2Degrees(float y, float x);

// Half-patch of the intensity-centroid orientation: a disc of radius 15 (patch 31).
constexpr int32_t kCentroidHalfPatch = 15;
// Half-widths of the disc's rows: entry v (0 … 15) is the largest column offset of row offset v.
// Exchanging rows and columns gives the same disc.
extern const int32_t kCentroidDisc[kCentroidHalfPatch + 1];

// Half-widths of the rows of the circular patch of radius halfPatchSize (halfPatchSize + 2
// entries): entry v is the largest column offset of row offset v, made symmetric under
// exchanging rows and columns. For radius 15 its first 16 entries are kCentroidDisc.
std::vector<int32_t> makeCircleTable(int32_t halfPatchSize);

// The direction, in degrees in [0, 360), of the intensity centroid of the disc of radius 15
// around the rounded position (ties to even): 0 along +x, 90 along +y (downwards). Reads 15
// pixels around the rounded position in each direction without bounds checks.
float intensityCentroidAngle(const CameraImage& image, float x, float y);
// The same over a disc of another radius given by its row table (makeCircleTable); reads
// halfPatchSize pixels around the rounded position.
float intensityCentroidAngle(const CameraImage& image, float x, float y, int32_t halfPatchSize,
                             const std::vector<int32_t>& circle);

// Sets every keypoint's angle to its intensity-centroid angle when halfPatchSize is 15; any
// other half-patch changes nothing (the caller keeps the angles it has). `unused` is accepted for
// the callers' sake and ignored. With a pool the keypoints are split into one contiguous share
// per worker and the call returns when every share is done; without one they are processed in
// order on the calling thread.
void computeKeypointAngles(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                           int32_t halfPatchSize, int32_t unused, ThreadPool* pool);

} // namespace bv

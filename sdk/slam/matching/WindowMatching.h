#pragma once

// One-to-one keypoint matching between two frames inside small predicted windows: the window of
// a keypoint of the first frame is centred where a homography carries it, or, while a map is
// initialised from two frames, where the keypoint was last matched. A keypoint of the second
// frame claimed again by a better match is handed over and its earlier claimant loses its match.
// Both read the first frame's keypoints and descriptors and the second frame's keypoint grid.
// Runs on the caller's thread, no lock.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <Eigen/Core>

#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

// Half-size of the square window around a homography prediction, pixels.
constexpr float kHomographyWindow = 2.0f;
// Half-size of the window around a keypoint's last matched position, pixels.
constexpr float kInitializationWindow = 100.0f;
// Largest accepted Hamming distance of a window match.
constexpr uint32_t kWindowMatchDistanceLimit = 50;
// A window match needs ratio × second best > best.
constexpr float kWindowMatchRatio = 0.9f;

// Matches the keypoints of `a` to those of `b` in windows around H·(x, y, 1) (H maps a's pixels
// to b's; every octave). The output is cleared and receives (index in a, index in b, distance)
// in increasing index in a.
void matchKeypointsByHomography(const SparseConfig& config, const Frame& a, const Frame& b,
                                const Eigen::Matrix3d& homography,
                                std::vector<KeypointPairMatch>& matches);

// Matches a's full-resolution keypoints (octave 0 or less) to b's octave-0 keypoints in windows
// around their previous positions (one per keypoint of a, else std::invalid_argument), keeps
// the matches whose orientation change (the second orientation values when the configuration's
// orientationFromSecondAngle is set) falls in the dominant bins, and moves the previous position
// of every kept match to its keypoint of b. Output as above.
void matchKeypointsForInitialization(const SparseConfig& config, const Frame& a, const Frame& b,
                                     std::vector<KeyPoint>& previousPositions,
                                     std::vector<KeypointPairMatch>& matches);

} // namespace slam
} // namespace bv

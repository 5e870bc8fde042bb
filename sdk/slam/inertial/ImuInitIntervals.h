#pragma once

// The IMU intervals of the visual-inertial initialisation: pre-integrated IMU increments between
// end points whose poses the visual map already knows (keyframes, the poses recorded inside the
// chain's intervals, and the recent frames), each with the IMU poses at its two ends.
//
// The builder reads the World's keyframe map, its recent frames and its inertial state, which the
// caller hands in; it writes only its output and, on request, the pre-integration table. It runs
// on the World's queue like every other chain operation and takes no lock.

#include "base/geometry/Pose3.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialInitResult.h"
#include "slam/records/Map.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// One interval of the initialisation: the IMU increments between two end points and the IMU
// poses (world from IMU, map units) at both ends.
struct ImuInitInterval {
    ImuPreintegration preintegration;
    Pose3d startPose;
    Pose3d endPose;
    double startTime = kNaN; // seconds
    double endTime = kNaN;
};

// The relative deviation |length − spacing| / spacing up to which a pair is accepted in spacing
// mode.
constexpr double kImuInitSpacingTolerance = 0.5;
// In every-frame mode the next end point lies at least this much after the previous one, seconds.
constexpr double kImuInitMinFrameStep = 0.001;
// In every-frame mode a pair at least this long is rejected, seconds.
constexpr double kImuInitMaxFrameGap = 2.5;
// Milliseconds per second of the table keys.
constexpr double kImuInitKeyMillisecondsPerSecond = 1000.0;

// The key of one end point of a stored interval: frameWord (the first word of the chain's first
// start frame), and time − baseTime (that frame's timestamp) in whole milliseconds, truncated to
// 64 bits. False, key untouched, when the difference is negative, not a number or too large for
// 64 bits: such a time has no key, and the table is not used for it.
bool imuInitTimeKey(uint64_t frameWord, double baseTime, double time, ImuInitTimeKey& key);

// Appends to out the initialisation intervals of chain (oldest interval first).
//
// Spacing mode (everyFrame false): end points are picked along the chain at about `spacing`
// seconds: the start keyframe of an interval, else the first pose recorded inside it that is far
// enough, else its end keyframe. A pair is accepted when its length is within half a spacing of
// the spacing; a rejected candidate still becomes the next start. After the chain, the recent
// frames (newest first in `recent`, walked from the oldest) continue the walk the same way.
// Every-frame mode: every keyframe at least 1 ms after the previous end point is the next one;
// a pair is accepted when that keyframe has taken part in a window optimisation (its counter
// windowFactorCount is positive) and the pair is shorter than 2.5 s.
//
// Each accepted pair is pre-integrated from `samples` with `biases` (no covariances). With
// storePreintegrations and a table, a pair of the chain is first looked up in the table by its
// time keys (imuInitTimeKey; the biases are not part of the key) and a new successful
// integration is stored there; the pairs over the recent frames never use the table. A failed
// integration appends nothing, and the walk goes on from the pair's end.
//
// The IMU pose of an end point is the frame pose composed with inverse(state.imuFromColor); that
// of a pose recorded inside an interval is pose(start keyframe) · recorded pose ·
// inverse(imuFromColor). A chain interval whose start keyframe, or whose end keyframe when it is
// needed, is not in the map is skipped and the walk goes on with the next interval.
//
// Returns false, appending nothing, when spacing is not a positive finite number in spacing mode
// (the walk could not advance); true otherwise.
bool buildImuInitIntervals(const Map& map, const RecentFrames& recent, const InertialState& state,
                           const ImuIntervalChain::IntervalList& chain, double spacing,
                           const ImuBiases& biases, const IMUData& samples,
                           bool storePreintegrations, bool everyFrame,
                           ImuPreintegrationTable* table, std::vector<ImuInitInterval>& out);

} // namespace slam
} // namespace bv

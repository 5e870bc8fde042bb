#pragma once

// The camera-IMU time offset of the live session: its estimation from camera and gyroscope rates
// (a coarse and a fine candidate grid of the GyroRateEstimator, optionally with the camera-IMU
// rotation and the gyroscope bias), and the World's time-offset stage that repeats the estimation
// until two results agree and then re-stamps every IMU sample. Runs on the World's queue.

#include "slam/records/TimeOffsetRecords.h"

namespace bv {
struct SparseConfig;

namespace slam {

class World;

// Candidate grids of the two passes, seconds.
constexpr double kCoarseOffsetHalfRange = 0.08;
constexpr double kCoarseOffsetStep = 0.002;
constexpr double kFineOffsetHalfRange = 0.004;
constexpr double kFineOffsetStep = 0.0005;
// What the estimation needs: keyframes in the map, gyroscope samples, and rate differences for
// every coarse candidate.
constexpr size_t kMinOffsetMapFrames = 4;
constexpr size_t kMinOffsetGyroSamples = 500;
constexpr int32_t kMinCoarseDifferences = 100;
// Two successive offsets closer than this have settled, seconds.
constexpr double kOffsetConvergence = 0.001;
// What the stage returns while the offset has not settled.
constexpr double kOffsetStageNotSettled = 0.001;
// The slot and kind of the published IMU calibration record.
constexpr int32_t kTimeOffsetCalibrationSlot = 2;
constexpr int32_t kTimeOffsetCalibrationKind = 2;

// Estimates the live session's camera-IMU time offset from its chain's camera poses and the
// chain's and the World's pending IMU samples. True when the fine pass ran and report was
// written: offset, the largest rates (degrees per second), with biasMode the gyroscope bias and
// rate scales, with rotationFit the corrected imuFromColor, which is then also published as the
// device calibration registry's updated IMU record. False, report untouched, with fewer than
// kMinOffsetMapFrames keyframes or kMinOffsetGyroSamples gyroscope samples, when the coarse pass
// fails, leaves a candidate with fewer than kMinCoarseDifferences differences or finds its best
// candidate at an end of its grid (no minimum inside the range: the offset is outside it or the
// motion does not show it). Throws std::out_of_range when the live session has no chain.
bool estimateImuTimeOffset(World& world, bool rotationFit, bool biasMode,
                           ImuCalibrationReport& report);

// The World's time-offset stage. In calibration-report mode: one estimation with the rotation fit
// and the bias into the live session's report; returns 0. Otherwise it estimates the offset into
// the live session's TimeOffsetState (NaN when the estimation fails); the offset has converged
// when the estimation succeeded within kOffsetConvergence of the previous one. Until then it
// returns kOffsetStageNotSettled after a success and 0 after a failure. Once converged every IMU
// sample of the chain and the pending ones is shifted by −offset (both times; offset field 0), the
// chain's intervals lose their samples and cached pre-integrations, and the shifted samples become
// the World's pending samples; returns 0.
double updateImuTimeOffset(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv

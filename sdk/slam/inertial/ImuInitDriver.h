#pragma once

// The visual-inertial initialisation of the sparse SLAM. The back end calls initializeImu after a
// keyframe insertion, on the World's queue. From the frames the visual map has already placed and
// the IMU samples between them it estimates the gyroscope bias, then the world gravity and the
// metric scale, then (optionally) the accelerometer bias with a refined gravity direction and
// scale; it judges the result by its condition number or its confidence half-widths (a deadline
// may force acceptance) and, when told to, commits it to the live session's state and to the
// World (rescaled about the live frame, optionally turned so that gravity points along +y).
//
// imuInitProgressPercent turns the same settings and statistics into the progress figure that the
// tracker reports with every frame.

#include "slam/records/FrameParts.h"
#include "slam/records/ImuData.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

enum class ImuInitOutcome : int32_t {
    NotRelevant = 0,           // the configuration estimates no IMU quantity
    NotEnoughData = 1,         // not due yet, or too few samples, intervals or seconds
    ScaleAndGravityFailed = 2, // the gravity-and-scale solve found too few usable interval pairs
    ConditionsNotMet = 3,      // the estimates exist but are not accepted
    Success = 4,               // gyroscope-only initialisation done, or estimates accepted
};

// "NotRelevant", "NotEnoughData", "ScaleAndGravityFailed", "ConditionsNotMet", "Success", and
// "Invalid" for any other code.
const char* imuInitOutcomeName(int32_t code);

// Fewest gathered gyroscope samples for estimating the gyroscope bias.
constexpr size_t kImuInitMinGyroSamples = 100;
// Fewest initialisation intervals of an attempt.
constexpr size_t kImuInitMinIntervals = 4;
// Refinement rounds without the joint solve.
constexpr int kImuInitRefinementRounds = 3;
// Change of the accelerometer bias (m/s²) from which the intervals are integrated anew.
constexpr double kImuInitRebuildBiasChange = 0.1;

// The gyroscope bias estimated from the rates of the visual map and the gathered samples, and the
// smallest number of rate pairs it rests on.
struct GyroBiasEstimate {
    Vector3 gyroBias = kNaNVector3;
    int32_t minCount = 0;
};
// The estimator of the gyroscope bias (a gyroscope-rate fit over a single time offset 0); false
// when it has no result.
using GyroBiasEstimator =
    std::function<bool(World& world, const IMUData& samples, GyroBiasEstimate& estimate)>;

// One attempt; see the header comment. frame dates the attempt (empty: always due). priors point
// at three doubles each (NaN components: no prior). spacing is the least time between attempts
// and the nominal interval length. Without a complete gyroscope prior, gyroEstimator estimates the
// bias; an empty estimator then yields NotEnoughData. With persistState false the live session's
// state is put back after every outcome. deferCommit or a clear commitResult keeps an accepted
// result out of the World. Throws std::out_of_range when the live session has no state entry or
// no IMU chain.
ImuInitOutcome initializeImu(const SparseConfig& config, World& world,
                             std::shared_ptr<Frame> frame, bool estimateScale,
                             bool estimateAccelBias, bool persistState,
                             const double* accelBiasPrior, const double* gyroBiasPrior,
                             double spacing, bool storePreintegrations, bool deferCommit,
                             bool commitResult, const GyroBiasEstimator& gyroEstimator = {});

// The initialisation's progress in [0, 100]: 100 outside the visual-inertial inputs and once the
// deadline has passed; 0 below full estimation; otherwise by the live chain's interval count, or
// by time span, then condition number or confidence half-widths.
double imuInitProgressPercent(const SparseConfig& config, const World& world);

} // namespace slam
} // namespace bv

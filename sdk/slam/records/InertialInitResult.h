#pragma once

// The block of the World's inertial state in which the visual-inertial initialisation keeps its
// work: the estimates its solvers leave (biases, gravity, scale), the statistics that decide the
// acceptance, and the table of pre-integrated intervals it reuses when it is retried on a growing
// IMU chain. NaN marks a value not estimated yet.

#include "slam/records/ImuPreintegration.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace bv {
namespace slam {

// One end of an initialisation interval: the first word of the FrameId of the IMU chain's first
// start frame, and the time since that frame's timestamp in whole milliseconds.
struct ImuInitTimeKey {
    uint64_t frameWord = 0;
    uint64_t milliseconds = 0;

    bool operator==(const ImuInitTimeKey& other) const
    {
        return frameWord == other.frameWord && milliseconds == other.milliseconds;
    }
    bool operator<(const ImuInitTimeKey& other) const
    {
        return frameWord < other.frameWord ||
               (frameWord == other.frameWord && milliseconds < other.milliseconds);
    }
};

// The key of a stored initialisation interval: its two ends, the smaller first.
struct ImuInitIntervalKey {
    ImuInitTimeKey first;
    ImuInitTimeKey second;

    // The key of the interval between a and b, in either order.
    static ImuInitIntervalKey between(const ImuInitTimeKey& a, const ImuInitTimeKey& b)
    {
        return b < a ? ImuInitIntervalKey{b, a} : ImuInitIntervalKey{a, b};
    }
    bool operator==(const ImuInitIntervalKey& other) const
    {
        return first == other.first && second == other.second;
    }
};

// The nested Cantor pairing of the World's FrameId tables: c(c(first), c(second)).
struct ImuInitIntervalKeyHash {
    size_t operator()(const ImuInitIntervalKey& key) const
    {
        return static_cast<size_t>(
            cantorPairing(cantorPairing(key.first.frameWord, key.first.milliseconds),
                          cantorPairing(key.second.frameWord, key.second.milliseconds)));
    }
};

using ImuPreintegrationTable =
    std::unordered_map<ImuInitIntervalKey, ImuPreintegration, ImuInitIntervalKeyHash>;

struct InertialInitResult {
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 1.0f;

    // Estimates of the current attempt, written by the solvers.
    std::array<double, 3> gyroBias;       // rad/s
    std::array<double, 3> gravityInitial; // m/s², from the gravity-and-scale solve
    std::array<double, 3> gravity;        // m/s², refined
    std::array<double, 3> accelBias;      // m/s²
    double scaleInitial;                  // from the gravity-and-scale solve
    double scale;                         // refined
    int32_t frameCount = 0; // interval count of the last refinement plus one
    double timeSpan = 0.0;  // seconds covered by the intervals
    // Statistics of the last refinement.
    double conditionNumber;
    // Largest over smallest singular value of the column-normalised refinement matrix.
    double scaledConditionNumber;
    double rSquared; // uncentred coefficient of determination
    // 95 % confidence half-widths of the accelerometer-bias variables (m/s²) and of the scale.
    std::array<double, 3> accelBiasHalfWidth;
    double scaleHalfWidth;
    double solveSeconds;    // duration of the attempt up to the end of the refinement
    double lastAttemptTime; // timestamp of the frame that started the last attempt, seconds
    // Pre-integrated intervals stored by the interval builder, reused across attempts.
    ImuPreintegrationTable preintegrations;

    InertialInitResult();
    // The start of an attempt at frameTime: every estimate and statistic NaN, no interval and no
    // time span, the attempt's time stored. The confidence half-widths keep the values of the
    // previous attempt's last refinement; the stored pre-integrations stay.
    void resetForAttempt(double frameTime);
};

} // namespace slam
} // namespace bv

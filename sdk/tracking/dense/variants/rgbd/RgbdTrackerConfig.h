#pragma once

// The settings of the RGB-D dense tracker (RgbdDenseTracker), copied into the tracker at
// construction, and its quality presets.

#include <cstdint>
#include <vector>

namespace bv {

struct RgbdTrackerConfig {
    float depthDiscontinuityRatio = 0.1f; // relative depth step allowed to diagonal neighbours
    bool randomSubsampling = true;        // thin each level's selection to samplingFraction
    float samplingFraction = 0.3f;        // target fraction of a level's pixels that become points
    bool useRotationPrior = false;        // tie the rotation to the motion model's orientation
    bool useImuDirectionTerm = false;     // tie the rotation to the motion model's gravity
    float imuDirectionSigmaDeg = 0.1f;    // standard deviation of the direction term, degrees
    float stopUpdate = 0.0001f;           // largest update component below which a level ends
    float convergedUpdate = 0.0002f;      // largest update component that counts as converged
    float minOverlap = 0.2f;              // smallest valid fraction of reference points
    float minOverlapFinal = 0.4f;         // the same on the last iteration of the finest level
    std::vector<int32_t> iterationsPerLevel = {3, 5, 10}; // index 0 = finest; size = levels
    bool refreshReferenceEveryFrame = true; // every submitted frame becomes the next reference
    float minVisibleFraction = 0.7f;      // below it the next frame waits for a new reference

    int32_t levelCount() const { return int32_t(iterationsPerLevel.size()); }
};

// The preset of a quality mode: 0 and 2 the default quality, 1 the fast one; other modes leave
// the configuration unchanged.
inline void applyRgbdQualityPreset(RgbdTrackerConfig& config, int32_t mode)
{
    if (mode == 0 || mode == 2) {
        config.samplingFraction = 0.2f;
        config.convergedUpdate = 0.0003f;
        config.iterationsPerLevel = {4, 5, 10};
    } else if (mode == 1) {
        config.samplingFraction = 0.1f;
        config.convergedUpdate = 0.001f;
        config.iterationsPerLevel = {1, 5, 5};
    }
}

} // namespace bv

#pragma once

// What a tracker asks of the engine's input before it is fed: the engine's tracker-requirement
// record, in the engine's field order. A tracker writes the fields it has a say in and leaves the
// others as the engine set them (the sparse tracker leaves `reservedCount` and `reservedByte`).

#include <cstdint>

namespace bv {

struct TrackerInputRequirements {
    int32_t depthMode = 0;
    bool wantsColourImages = false;
    int32_t reservedCount = 0;
    // Bit 0: the tracker extracts line segments.
    uint8_t featureBits = 0;
    bool wantsImu = false;
    // Pyramid levels of the keypoint extractor.
    int32_t pyramidLevels = 0;
    bool extractorOption = false;
    bool wantsTimestamps = false;
    uint8_t reservedByte = 0;
    bool optionalFeature = false;

    static constexpr uint8_t kLineFeaturesBit = 1;
};

} // namespace bv

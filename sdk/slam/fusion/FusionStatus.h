#pragma once

// The status record that the fusion filters' pose queries fill.

#include <cmath>
#include <cstdint>

namespace bv {

// How a pose query was answered.
struct FusionStatus {
    double time = NAN; // query time
    float reserved = 0.0f;
    // 1 predicted (later than the record, or extrapolated at constant velocity), 2 the record's
    // own pose; 0 when the query was refused.
    int32_t stepKind = 0;
    int32_t stepKind2 = 0;
    double gyroscopeAge = NAN; // query time minus the newest gyroscope reading's
    double sampleAge = NAN;    // query time minus the newest merged sample's
    double stateAge = NAN;     // query time minus the answering record's
    uint8_t valid = 0;
    uint8_t valid2 = 0;
};

} // namespace bv

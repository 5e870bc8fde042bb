#pragma once

// Receiver of the stereo twist estimator's reports: it writes the offsets to the sensor and, once
// the measurement has settled, has the sensor keep them. Reports arrive on the estimator's worker
// thread (and, for the stop report, on the thread that stops it); a delegate must not call back
// into the estimator.

#include <cstdint>

namespace KV {

enum TwistState : int32_t {
    TwistIdle = 0,
    TwistStarted = 1,
    TwistSampled = 2,        // a pair was measured, no new estimate
    TwistUpdated = 3,        // a new estimate
    TwistIterationLimit = 4,
    TwistConverged = 5,
};

// Offsets in image rows.
struct TwistReport {
    int32_t state = TwistIdle;
    float leftOffset;
    float rightOffset;
    float fractionalOffset;
};

class TwistCompDelegate
{
public:
    virtual void handleReport(TwistReport report) = 0;
    virtual ~TwistCompDelegate() = default;
};

} // namespace KV

#pragma once

// How the GPU back end reacts to tracking failures: it counts failed frames in a row, tightens the
// motion limits after many of them, logs why frames failed and tells the user what to do through
// the hub text "kinfu_advice" (empty while tracking works).

#include <marv/reconstruct/kinect_fusion.h>

namespace marv {

class CudaTrackingAdvisor
{
public:
    // Largest motion the pipeline accepts between two frames.
    struct MotionLimits
    {
        float maxRotation;    // radians
        float maxTranslation; // metres
    };

    // Failures in a row after which the tighter motion limits apply, after which tracking counts
    // as lost, and after which every further failure repeats its advice.
    static constexpr int kFailuresBeforeTighterLimits = 5;
    static constexpr int kFailuresBeforeLost = 4;
    static constexpr int kFailuresBeforeRepeatedAdvice = 30;

    // A new reconstruction: no failure, and the empty advice published.
    void reset();

    // Limits for the next frame when track-loss detection is on: the parameters' first pair
    // while at most 5 frames in a row have failed, the second pair afterwards.
    MotionLimits limits(const KinectFusion::Params& params) const;

    // A tracked frame: the advice is cleared (published empty) when frames had failed.
    void onTracked();
    // A failed frame with the pipeline's status (1 not fully constrained, 2 or 3 moved too fast):
    // the first failure of a run logs why and advises; from the 32nd failure in a row on, every
    // failure advises again to go back to the last pose.
    void onFailed(unsigned status, bool trackLossDetection);

    int failureCount() const { return m_failureCount; }
    // More than 4 frames in a row failed.
    bool isTrackingLost() const { return m_failureCount > kFailuresBeforeLost; }

private:
    int m_failureCount = 0;
};

} // namespace marv

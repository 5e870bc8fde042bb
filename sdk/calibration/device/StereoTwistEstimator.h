#pragma once

// Twist compensation of a stereo sensor: measures, pair after pair, how many rows a template strip
// of one camera must move to fit the match strip of the other, averages twelve measurements
// robustly, derives whole-row offsets for the two cameras and a fractional offset, and reports
// them to a KV::TwistCompDelegate from a worker thread.

#include "frames/images/CameraImage.h"

#include <KV/TwistCompDelegate.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bv {

// The row (with a sub-row part) at which the template best fits the match image by the sum of
// squared differences; NaN when the template does not fit inside the match image or either is
// empty. Both images are 8-bit single-channel.
float matchRowSubpixel(const CameraImage& match, const CameraImage& templ);

class StereoTwistEstimator
{
public:
    static constexpr int kRingSize = 12;
    static constexpr int kDefaultMaxIterations = 100;

    StereoTwistEstimator();
    ~StereoTwistEstimator();
    StereoTwistEstimator(const StereoTwistEstimator&) = delete;
    StereoTwistEstimator& operator=(const StereoTwistEstimator&) = delete;

    // Starts the worker with this delegate unless one runs already or the delegate is null.
    void start(KV::TwistCompDelegate* delegate);
    // Ends a run: reports Idle, joins the worker and restores the default iteration limit. Must
    // not be called from the delegate.
    void stop();
    // -1: no limit.
    void setMaxIterations(int limit);
    // Copies a pair for the worker; dropped while the worker is busy or not running.
    void submitPair(const CameraImage& match, const CameraImage& templ, int referenceRow,
                    float leftOffset, float rightOffset);

private:
    void workerLoop();
    bool pairReady() const;
    // True when the pair gave a new estimate.
    bool processPair();
    void clearPair();

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_worker;
    KV::TwistReport m_report;
    CameraImage m_match;
    CameraImage m_template;
    int m_referenceRow = 0;
    float m_leftOffset;
    float m_rightOffset;
    KV::TwistCompDelegate* m_delegate = nullptr;
    float m_smoothed;
    float m_ring[kRingSize];
    int m_ringIndex = 0;
    int m_stableCount = 0;
    int m_maxIterations = kDefaultMaxIterations;
};

// The name under which the live capture source runs twist compensation.
using TwistCompensationEngine = StereoTwistEstimator;

} // namespace bv

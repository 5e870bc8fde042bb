#pragma once

// Turns a processed frame's inlier counts into the tracker's quality level and a short text for
// the state line, smoothed by a vote over a window of recent frames.
//
// Levels: 4 high, 3 approximate, 2 unstable, -1 not tracked (lost, or no known feature mode).
// The thresholds are read from the tracker's configuration copy on every frame, so run-time
// option changes take effect at once; the window length is fixed when the classifier is made.

#include "slam/tracker/FrameTrackingResult.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bv {

struct SparseConfig;

class TrackingQualityClassifier
{
public:
    static constexpr int32_t kHigh = 4;
    static constexpr int32_t kApproximate = 3;
    static constexpr int32_t kUnstable = 2;
    static constexpr int32_t kNotTracked = -1;

    // Reads option1037 (point inliers for high), option1038 (point inliers for approximate, -1:
    // no approximate level), option1039 (line inliers for high) and option1040 (window length;
    // anything below 1 counts as 1). The configuration must outlive the classifier.
    explicit TrackingQualityClassifier(const SparseConfig& config);

    // The smoothed level of one frame. `evaluate` is false when there is no tracked frame to judge
    // (no motion prior checked its pose and no inlier holds it): then the answer is unstable,
    // without a vote. A lost frame votes unstable and returns -1; a frame
    // whose feature mode is not points (1), lines (2) or both (3) returns -1 without a vote.
    int32_t classify(const FrameTrackingResult& result, bool evaluate);
    // The point-inlier branch of classify. A frame no motion prior predicted (the previous
    // frame's pose was its start) whose point inliers reach the high count is high only when its
    // solve against the reference keyframe held it (heldByReferenceSolve); otherwise it is judged
    // as if its inliers fell short of high (approximate or unstable), with a text saying why.
    int32_t classifyPoints(const FrameTrackingResult& result);
    // Whether the reference solve's inliers hold a frame no motion prior predicted: it kept at
    // least half of the point matches it was given, or twice the high count of inliers (option1037).
    // Always true for a predicted frame, for one whose pose was checked by measured depth
    // (poseCheckedByDepth), and for one whose reference matches were not recorded (fewer than its
    // inliers).
    bool heldByReferenceSolve(const FrameTrackingResult& result) const;
    // Whether the frame's live pose solve compared the measured depths of at least the high count
    // (option1037) of its point inliers: those depths, not the images alone, held its pose.
    bool poseCheckedByDepth(const FrameTrackingResult& result) const;
    // Records a vote and returns the smoothed level: high when high votes outnumber approximate
    // ones, else approximate when those outnumber the rest, else unstable.
    int32_t push(int32_t level);

    // The level classify returned last (any thread); -1 before the first frame.
    int32_t level() const { return m_level.load(); }
    // Explanation of the last classified level (empty when none applies).
    const std::string& text() const { return m_text; }
    int32_t windowLength() const { return m_windowLength; }

private:
    int32_t classifyFrame(const FrameTrackingResult& result, bool evaluate);

    const SparseConfig& m_config;
    std::atomic<int32_t> m_level{kNotTracked};
    int32_t m_highVotes = 0;
    int32_t m_approximateVotes = 0;
    int32_t m_unstableVotes = 0;
    int32_t m_windowLength = 1;
    int32_t m_windowStart = 0;
    int32_t m_windowFill = 0;
    std::vector<int32_t> m_window;
    std::string m_text;
};

} // namespace bv

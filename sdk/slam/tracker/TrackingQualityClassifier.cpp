#include "slam/tracker/TrackingQualityClassifier.h"

#include "slam/records/SparseConfig.h"

#include "base/Log.h"

#include <algorithm>

namespace bv {

namespace {

constexpr int32_t kLostState = 3;
constexpr int32_t kPointMode = 1;
constexpr int32_t kLineMode = 2;
constexpr int32_t kPointAndLineMode = 3;
constexpr int32_t kNoApproximateLevel = -1;
// A frame predicted at the previous frame's pose whose solve weighed no measured depth has nothing
// but its own image matches to check its pose: where the camera leaves the reference keyframe, the
// local-map solve after a weak reference solve still finds hundreds of inliers around a pose some
// centimetres off (the slow TUM stretch through the bare configuration, which weighs no metric
// depth: 12 of 154 high frames 5 cm or 3 degrees off, 11 of them held by the reference solve on 52
// to 91 inliers, 9 of them on 11 to 50 % of its matches). Such a frame is high only when the
// reference solve kept this share of its matches, or this many times the high count of inliers.
// Where the solve compared the inliers' measured depths, those depths check the pose along the
// rays the images leave free: the same stretch with metric depth weighed (every high frame with
// 155 or more depth-checked inliers) has 32 frames the reference share would demote, 3 of them
// off, against 9 of 26 without depth; the live back end takes its keyframes from such frames.
constexpr double kUnpredictedMinReferenceShare = 0.5;
constexpr int32_t kUnpredictedStrongInlierFactor = 2;

} // namespace

TrackingQualityClassifier::TrackingQualityClassifier(const SparseConfig& config)
    : m_config(config), m_windowLength(std::max<int32_t>(1, config.option1040)),
      m_window(std::size_t(m_windowLength), 0)
{
}

int32_t TrackingQualityClassifier::classify(const FrameTrackingResult& result, bool evaluate)
{
    const int32_t level = classifyFrame(result, evaluate);
    m_level.store(level);
    return level;
}

int32_t TrackingQualityClassifier::classifyFrame(const FrameTrackingResult& result, bool evaluate)
{
    m_text.clear();
    if (result.summary.trackingStatus == kLostState) {
        push(kNotTracked);
        return kNotTracked;
    }
    if (!evaluate) {
        // Nothing checked this frame's pose: no motion prior predicted it and no inlier holds it.
        // It is not called high on that (a relocaliser collects keyframes from high frames, and
        // a caller takes high as good); it casts no vote, since it says nothing of the tracking.
        if (result.summary.featureKinds == kLineMode)
            m_text = formatString("unstable (%d line inliers > %d)", result.lineInliers,
                                  m_config.option1039);
        else
            m_text = formatString("unstable (%d point inliers > %d)", result.pointInliers,
                                  m_config.option1037);
        return kUnstable;
    }
    switch (result.summary.featureKinds) {
    case kPointMode:
    case kPointAndLineMode:
        return classifyPoints(result);
    case kLineMode: {
        const int32_t threshold = m_config.option1039;
        const int32_t level = push(result.lineInliers >= threshold ? kHigh : kUnstable);
        if (level == kHigh)
            m_text = formatString("high (%d line inliers > %d)", result.lineInliers, threshold);
        else if (level == kUnstable)
            m_text = formatString("unstable (%d line inliers > %d)", result.lineInliers, threshold);
        return level;
    }
    default:
        return kNotTracked;
    }
}

int32_t TrackingQualityClassifier::classifyPoints(const FrameTrackingResult& result)
{
    const int32_t high = m_config.option1037;
    const int32_t approximate = m_config.option1038;
    const int32_t inliers = result.pointInliers;
    const bool held = heldByReferenceSolve(result);
    int32_t frameLevel = kUnstable;
    if (inliers >= high && held)
        frameLevel = kHigh;
    else if (approximate != kNoApproximateLevel && inliers >= approximate)
        frameLevel = kApproximate;
    const int32_t level = push(frameLevel);
    // The counts are this frame's even when the vote gives another level.
    if (level != kHigh && inliers >= high && !held)
        m_text = formatString("%s (%d of %d reference matches held, no motion prior)",
                              level == kApproximate ? "approximate" : "unstable", inliers,
                              result.referenceMatches);
    else if (level == kHigh)
        m_text = formatString("high (%d point inliers > %d)", inliers, high);
    else if (level == kApproximate)
        m_text = formatString("approximate (%d point inliers > %d and point inliers < %d )", inliers,
                            approximate, high);
    else
        m_text = formatString("unstable (%d point inliers > %d)", inliers, high);
    return level;
}

bool TrackingQualityClassifier::poseCheckedByDepth(const FrameTrackingResult& result) const
{
    return result.depthCheckedInliers >= m_config.option1037;
}

bool TrackingQualityClassifier::heldByReferenceSolve(const FrameTrackingResult& result) const
{
    const int32_t inliers = result.pointInliers;
    const int32_t given = result.referenceMatches;
    if (!result.predictedAtPreviousPose || poseCheckedByDepth(result) || given < inliers ||
        given <= 0)
        return true;
    return double(inliers) >= kUnpredictedMinReferenceShare * double(given) ||
           inliers >= kUnpredictedStrongInlierFactor * m_config.option1037;
}

int32_t TrackingQualityClassifier::push(int32_t level)
{
    auto votesOf = [this](int32_t vote) -> int32_t& {
        if (vote == kHigh)
            return m_highVotes;
        if (vote == kApproximate)
            return m_approximateVotes;
        return m_unstableVotes;
    };
    ++votesOf(level);
    const bool full = m_windowFill == m_windowLength;
    if (full)
        --votesOf(m_window[std::size_t(m_windowStart % m_windowLength)]);
    for (int32_t* votes : {&m_highVotes, &m_approximateVotes, &m_unstableVotes})
        *votes = std::clamp(*votes, 0, m_windowLength);
    m_window[std::size_t((m_windowFill + m_windowStart) % m_windowLength)] = level;
    if (full)
        m_windowStart = (m_windowStart + 1) % m_windowLength;
    else
        ++m_windowFill;
    if (m_highVotes > m_approximateVotes)
        return kHigh;
    if (m_approximateVotes > m_unstableVotes)
        return kApproximate;
    return kUnstable;
}

} // namespace bv

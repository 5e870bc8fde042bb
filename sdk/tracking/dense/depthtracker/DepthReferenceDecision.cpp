/*
 * Answers for a tracked frame whether its build job is stale, whether it replaces the frame
 * reference and whether it joins the keyframe ring. decideReference measures the motion since the
 * ring's newest entry with poseDifference. The free functions keep no state; the ring does, and it
 * takes no lock, so callers must keep push and reads apart.
 */
#include "tracking/dense/depthtracker/DepthReferenceDecision.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {
constexpr float kDegreesToRadians = 0.017453292519943295f;
constexpr double kMillisecondsPerSecond = 1000.0;
} // namespace

TextureKeyframeRing::TextureKeyframeRing(int32_t capacity) : m_capacity(std::max<int32_t>(1, capacity))
{
    reset();
}

void TextureKeyframeRing::reset()
{
    const auto empty = std::make_shared<TextureKeyframe>();
    m_entries.assign(m_capacity, empty);
    m_head = 0;
    m_count = 0;
}

void TextureKeyframeRing::push(std::shared_ptr<TextureKeyframe> keyframe)
{
    // In a full ring this slot is the oldest one: capacity 10, head 3, count 10 gives 13 % 10 = 3,
    // and head then moves to 4.
    m_entries[(m_head + m_count) % m_capacity] = std::move(keyframe);
    if (m_count == m_capacity)
        m_head = (m_head + 1) % m_capacity;
    else
        ++m_count;
}

const std::shared_ptr<TextureKeyframe>& TextureKeyframeRing::at(int32_t i) const
{
    return m_entries[(m_head + i) % m_capacity];
}

std::shared_ptr<TextureKeyframe> TextureKeyframeRing::bestForTexturing() const
{
    // On an empty ring newest() would ask for index -1.
    if (m_count == 0)
        return nullptr;
    int32_t best = -1;
    int32_t bestCount = 0;
    for (int32_t i = 0; i < m_count; ++i) {
        if (at(i)->validCount > bestCount) {
            bestCount = at(i)->validCount;
            best = i;
        }
    }
    return best >= 0 ? at(best) : newest();
}

PoseDifference poseDifference(const Pose3f& a, const Pose3f& b)
{
    PoseDifference d;
    d.squaredDistance = 0.0f;
    for (int i = 9; i < 12; ++i)
        d.squaredDistance += (a.m[i] - b.m[i]) * (a.m[i] - b.m[i]);
    float trace = 0.0f;
    for (int i = 0; i < 9; ++i)
        trace += a.m[i] * b.m[i];
    // The trace of a relative rotation is 1 + 2·cos(angle): equal rotations give 3 and so 1, a
    // quarter turn gives 1 and so 0.
    d.cosAngle = 0.5f * (trace - 1.0f);
    return d;
}

bool isStaleBuildJob(double frameTime, double refinedFrontTime, double currentFrontTime)
{
    // The negated > makes a NaN frame time count as stale.
    return !(frameTime > currentFrontTime + kFrontTimeTolerance) ||
           refinedFrontTime < currentFrontTime - kFrontTimeTolerance;
}

ReferenceDecision decideReference(const ReferenceBuildInput& input,
                                  const TextureKeyframeRing& ring)
{
    ReferenceDecision decision;
    decision.render = input.trackingMode == 0 || !input.frameValid || input.modelPoor ||
                      input.anchorCountdown > 0 || input.notConvergedCount > 0;
    if (!decision.render) {
        // An empty ring counts as turned away: the first settled frame is always stored.
        PoseDifference d{0.0f, 0.0f};
        if (!ring.empty())
            d = poseDifference(ring.newest()->pose, input.pose);
        // A NaN difference (unset pose) stores nothing.
        decision.store = d.squaredDistance > kKeyframeDistance * kKeyframeDistance ||
                         d.cosAngle < std::cos(kKeyframeAngleDeg * kDegreesToRadians);
    }
    const double ageMs = (input.frameTime - input.currentFrontTime) * kMillisecondsPerSecond;
    // A settled frame that hardly moved still refreshes by age: 0.05 s past the front with a 40 ms
    // interval gives 50 >= 40.
    decision.refresh =
        decision.render || decision.store || double(input.minRefreshIntervalMs) <= ageMs;
    return decision;
}

} // namespace bv

#pragma once

// The decisions of the dense depth tracker's reference builder that do not touch images or GL:
// whether a posted build job is stale, whether the tracked frame becomes the new frame reference
// or a stored keyframe, and the ring of stored keyframes that texture the scene model.

#include "base/geometry/Pose3.h"
#include "tracking/dense/photometric/KeyframeTextures.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

// A ring of at most kCapacity texture keyframes (tracked intensity images with pose and depth
// that texture the model): a push into a full ring drops the oldest.
class TextureKeyframeRing
{
public:
    static constexpr int32_t kCapacity = 10;

    // capacity (at least 1): the entries held before a push drops the oldest.
    explicit TextureKeyframeRing(int32_t capacity = kCapacity);

    void push(std::shared_ptr<TextureKeyframe> keyframe);
    // Every entry replaced by one shared empty keyframe, head and count 0.
    void reset();

    int32_t count() const { return m_count; }
    int32_t capacity() const { return m_capacity; }
    bool empty() const { return m_count == 0; }
    // Entry i counted from the oldest (0) to the newest (count - 1).
    const std::shared_ptr<TextureKeyframe>& at(int32_t i) const;
    const std::shared_ptr<TextureKeyframe>& newest() const { return at(m_count - 1); }
    // The entry with the largest validCount, the first (oldest) of equals; the newest when no
    // entry has a positive count. Null when the ring is empty.
    std::shared_ptr<TextureKeyframe> bestForTexturing() const;

private:
    int32_t m_capacity = kCapacity;
    int32_t m_head = 0;
    int32_t m_count = 0;
    std::vector<std::shared_ptr<TextureKeyframe>> m_entries;
};

// Squared distance between the translations and cosine of the rotation angle between two poses.
struct PoseDifference {
    float squaredDistance = 0.0f;
    float cosAngle = 1.0f;
};
PoseDifference poseDifference(const Pose3f& a, const Pose3f& b);

// A job built from a frame that is not newer than the front by more than kFrontTimeTolerance,
// or that was refined against a front older than the current one by more than that, is dropped.
constexpr double kFrontTimeTolerance = 0.001; // seconds
bool isStaleBuildJob(double frameTime, double refinedFrontTime, double currentFrontTime);

// What the builder reads of the tracked frame.
struct ReferenceBuildInput {
    int32_t trackingMode = 0;
    bool frameValid = false;
    bool modelPoor = false;
    int32_t anchorCountdown = 0;
    int32_t notConvergedCount = 0;
    Pose3f pose;
    double frameTime = -1.0;
    double currentFrontTime = -1.0;
    float minRefreshIntervalMs = 0.0f;
};

struct ReferenceDecision {
    bool render = false;  // the frame becomes the new frame reference (and the model is re-rendered)
    bool store = false;   // the frame is stored as a texture keyframe (and becomes the reference)
    bool refresh = false; // the front is rebuilt at all
};

// A stored keyframe is due beyond kKeyframeDistance metres or kKeyframeAngleDeg degrees from the
// newest one.
constexpr float kKeyframeDistance = 0.1f;
constexpr float kKeyframeAngleDeg = 5.0f;
ReferenceDecision decideReference(const ReferenceBuildInput& input,
                                  const TextureKeyframeRing& ring);

} // namespace bv

/*
 * Follows how far the camera turns about the vertical and arms a loop check when the turn comes
 * round on itself. The per-frame update first tries to close an armed sweep, then widens two
 * extremes with the current heading and arms once they have opened and met again. Arming ranks the
 * keyframes by score and protects the best ones until they are released. All state between frames
 * sits in World::loopClosureState, so the order of these steps matters.
 */
#include "slam/backend/HeadingSweep.h"

#include "slam/backend/LoopCandidates.h"
#include "slam/backend/LoopConsistency.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

namespace {

constexpr double kPi = 3.14159265358979323846;
// An extreme follows a heading whose dot product with it is above this (about 41 degrees).
constexpr float kFollowCosine = 0.75f;
// The extremes have opened below this dot product (120 degrees) and met again above the other
// (about 45 degrees).
constexpr float kOpenedCosine = -0.5f;
constexpr float kMetCosine = 0.7f;
// The extremes are followed only below this elevation fraction (63 degrees).
constexpr double kMaxElevation = 0.7;
// The sweep closes within 5 degrees of the target.
const double kCloseCosine = std::cos(5.0 * kPi / 180.0);
// The target is turned this far past the extreme it starts from, radians.
constexpr double kTargetLead = 0.5;
// A keyframe faces the target when its axis is within 60 degrees of it.
constexpr double kAnchorCosine = 0.5;

using Vector = std::array<float, 3>;

float dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A positive angle carries +Z towards +X: (0, 0, 1) turned by 0.5 becomes about (0.48, 0, 0.88).
// Extreme B advances in this sense, extreme A in the opposite one.
Vector turnAboutY(const Vector& v, double theta)
{
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    return {static_cast<float>(v[0] * c + v[2] * s), v[1],
            static_cast<float>(-v[0] * s + v[2] * c)};
}

} // namespace

void updateHeadingSweep(const SparseConfig& config, World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    const Pose3d& pose = world.liveFrameSlot->frame->pose;
    for (int i = 0; i < 12; ++i)
        if (std::isnan(pose.m[i]))
            return;
    const std::array<double, 3> axis = opticalAxis(pose);
    if (std::isnan(axis[0] + axis[1] + axis[2]))
        return;
    // Gives 0 at the horizon and 1 straight up or down: a vertical part of 0.5 is 30 degrees, so
    // 0.33. The clamp keeps a value rounded just past 1 from becoming NaN.
    const double elevation =
        std::fabs(2.0 * std::asin(std::max(-1.0, std::min(1.0, axis[1]))) / kPi);
    const int32_t method = config.loopDetectionMethod();
    if (method != 4 && method != 5)
        return;

    LoopClosureState& sweep = world.loopClosureState;
    const Vector a = {static_cast<float>(axis[0]), static_cast<float>(axis[1]),
                      static_cast<float>(axis[2])};
    // Tested ahead of the arming code, so a sweep armed in this call closes at the next one at the
    // earliest; the elevation limit does not apply here.
    if (sweep.sweepState == LoopClosureState::kSweepArmed &&
        dot(a, sweep.sweepTarget) > kCloseCosine) {
        if (method == 5) {
            releaseSweepAnchors(config, world);
            world.pendingLoopConstraints =
                selectConsistentLoopGroup(config, world, world.pendingLoopConstraints);
            if (!world.pendingLoopConstraints.empty())
                sweep.state = LoopClosureState::kLoopDetected;
        }
        sweep.sweepState = sweep.state != LoopClosureState::kIdle ? LoopClosureState::kSweepClosed
                                                                   : LoopClosureState::kSweepIdle;
    }

    if (sweep.sweepArmedOnce || !(elevation < kMaxElevation))
        return;
    const float horizontal = std::sqrt(a[0] * a[0] + a[2] * a[2]);
    if (!(horizontal > 0.0f))
        return;
    const Vector h = {a[0] / horizontal, 0.0f, a[2] / horizontal};
    Vector& extremeA = sweep.sweepExtremeA;
    Vector& extremeB = sweep.sweepExtremeB;
    const float dA = dot(h, extremeA);
    const float dB = dot(h, extremeB);
    // The sign of the vertical cross product tells on which side of the extreme the heading lies,
    // so each extreme moves one way only. The cosine limit stops it from jumping to a heading
    // across the circle.
    if (h[2] * extremeA[0] - h[0] * extremeA[2] > 0.0f && dA > kFollowCosine)
        extremeA = h;
    if (h[2] * extremeB[0] - h[0] * extremeB[2] < 0.0f && dB > kFollowCosine)
        extremeB = h;
    const float joined = dot(extremeA, extremeB);
    if (joined < kOpenedCosine)
        sweep.sweepOpened = true;
    // Extremes that never parted have a dot product of 1 and would count as met, hence the lasting
    // opened flag.
    if (joined > kMetCosine && sweep.sweepOpened &&
        sweep.sweepState == LoopClosureState::kSweepIdle) {
        sweep.sweepState = LoopClosureState::kSweepArmed;
        sweep.sweepArmedOnce = true;
        // Takes the extreme less aligned with the heading, the one the camera is coming back to.
        // With A at 0 degrees and B followed round to 316, their dot product is 0.72 and passes;
        // dA = 0.72 is below dB, about 1, so A is taken.
        const bool tookA = dA <= dB;
        sweep.sweepTarget = tookA ? extremeA : extremeB;
        chooseSweepAnchors(config, world);
        // Must follow the anchor choice, which scores against the unturned extreme and may replace
        // the target with the anchors' mean axis. The turn of about 29 degrees goes on in the
        // camera's direction of travel.
        sweep.sweepTarget = turnAboutY(sweep.sweepTarget, tookA ? kTargetLead : -kTargetLead);
    }
}

double scoreSweepAnchor(const World& world, const Frame& keyframe, const Vector& target)
{
    const std::array<double, 3> axis = opticalAxis(keyframe.pose);
    const double c =
        target[0] * axis[0] + target[1] * axis[1] + target[2] * axis[2] - kAnchorCosine;
    if (!(c > 0.0))
        return -1.0;
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto found = frames.find(keyframe.id);
    // A keyframe absent from the graph scores 0, which still qualifies but ranks last. With 200
    // observations, a dot product of 0.9 scores 200 · 0.4² = 32, one of 0.6 only 2.
    const double n = found == frames.end() ? 0.0 : static_cast<double>(found->second.size());
    return n * c * c;
}

void chooseSweepAnchors(const SparseConfig& config, World& world)
{
    releaseSweepAnchors(config, world);
    LoopClosureState& sweep = world.loopClosureState;
    std::vector<std::pair<double, std::shared_ptr<Frame>>> scored;
    world.map.forEachFrame([&](const std::shared_ptr<Frame>& frame) {
        if (!frame)
            return;
        const double score = scoreSweepAnchor(world, *frame, sweep.sweepTarget);
        if (score >= 0.0)
            scored.emplace_back(score, frame);
    });
    // The former anchors are already released here; the target keeps the caller's extreme.
    if (scored.empty())
        return;
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first)
            return x.first > y.first;
        // Equal scores put the larger id first, so the choice does not depend on the map's
        // iteration order.
        return y.second->id < x.second->id;
    });
    Vector target = {0.0f, 0.0f, 0.0f};
    const size_t count = static_cast<size_t>(std::max(0, config.sweepAnchorCount()));
    for (const auto& entry : scored) {
        if (sweep.sweepAnchors.size() >= count)
            break;
        Frame& frame = *entry.second;
        frame.cullingProtected = true;
        const std::array<double, 3> axis = opticalAxis(frame.pose);
        for (int i = 0; i < 3; ++i)
            target[i] += static_cast<float>(axis[i]);
        sweep.sweepAnchors.push_back(frame.id);
    }
    const float length = std::sqrt(dot(target, target));
    if (length > 0.0f)
        for (float& value : target)
            value /= length;
    sweep.sweepTarget = target;
}

void releaseSweepAnchors(const SparseConfig&, World& world)
{
    for (const FrameId& id : world.loopClosureState.sweepAnchors)
        if (const std::shared_ptr<Frame> frame = world.map.findFrameShared(id))
            frame->cullingProtected = false;
    world.loopClosureState.sweepAnchors.clear();
}

} // namespace slam
} // namespace bv

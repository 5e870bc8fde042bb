#pragma once

// Retirement of fast-motion keyframes: keyframes taken while the camera moved fast serve only
// briefly, so once the live frame is more than 5 s past one (mid-exposure times) it is retired,
// or queued in the World's pending removals when removals are deferred.

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The age after which a fast-motion keyframe goes (seconds, strictly more).
constexpr double kFastMotionKeyframeLifetime = 5.0;

// Walks the World's fast-motion keyframes (only the settled ones with holdTriangulatedKeyframe)
// and retires those older than the lifetime, or inserts them into the pending removals when
// deferredRemovalBudgetMs is a number. Keyframes absent from the map or culling-protected stay;
// a refused retirement (keepKeyframeGraphConnected) leaves the keyframe. Runs only with
// fastMotionRetirement; without a live frame nothing changes.
void retireAgedFastMotionKeyframes(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv

#pragma once

// Builds the multi-tracker of a tracker configuration whose kind is the multi-tracker word: two
// or three sub-trackers from nested configurations and one of six switching policies, chosen by
// name. The policies are plain selection callables of MultiTracker; each captures at most the
// values it was built with.

#include "tracking/composite/MultiTracker.h"

#include <json/Json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace bv {

class BigMesh;
class MeshRendererVboGLES2;
class SceneMeshRenderer;

// Engine options (outside the tracker catalogue) that the frame-number policies read.
inline constexpr const char* kMultiTrackerSwitchFrameKey = "multiTrackerSwitchFrame";
inline constexpr const char* kMultiTrackerSwitchFramesKey = "multiTrackerSwitchFrames";

// How deep multi-tracker configurations may nest, the outermost one counted: a multi-tracker
// whose sub-trackers are multi-trackers of plain trackers is 2 deep. Each level multiplies the
// trackers built by up to three; 4 levels give at most 121 trackers.
inline constexpr int kMaxMultiTrackerNesting = 4;

// What the engine's tracker factory passes through unchanged to every tracker it builds: the
// scene's map mesh and its renderer (either may be null) and the engine's tracker context.
struct TrackerBuildArgs {
    const BigMesh* mesh = nullptr;
    MeshRendererVboGLES2* renderer = nullptr;
    SceneMeshRenderer* context = nullptr;
    void* data = nullptr;
    // Given to the classes that take a shared object; absent for the sub-trackers of a
    // multi-tracker.
    std::shared_ptr<void> shared;
};

// The callable through which the multi-tracker builds its sub-trackers (the engine's tracker
// factory's creation of one tracker): a tracker from the engine options and one tracker
// configuration. Errors propagate as the option errors.
using TrackerBuildFunction = std::function<std::unique_ptr<Tracker>(
    const kvjson::Json& engineOptions, const kvjson::Json& trackerOptions,
    const TrackerBuildArgs& args)>;

// The reference for frames 1 to n, the secondary afterwards (n sign-extended and compared as an
// unsigned 64-bit number: a negative n keeps the reference).
MultiTracker::Selector frameThresholdPolicy(int32_t n);
// Toggles between reference and secondary on the listed frames (the frame count's low 32 bits
// as a signed number); keeps the active tracker on the others.
MultiTracker::Selector listedFramesPolicy(std::set<int32_t> frames);
// Toggles on every multiple of the period (which must be positive); keeps the active tracker
// otherwise.
MultiTracker::Selector periodicTogglePolicy(int32_t period);
// The secondary while the reference does not track well (status below 4), the reference again
// once it does.
MultiTracker::Selector referenceStatusPolicy();
// The reference while it tracks; otherwise the one of secondary and tertiary that alone tracks
// well, else the active one while it still tracks, else whichever tracks.
MultiTracker::Selector threeTrackerStatusPolicy();
MultiTracker::Selector referenceOnlyPolicy();

// The multi-tracker of a completed tracker configuration. Refuses a configuration whose nested
// multi-trackers (sub-tracker configurations of the multi-tracker kind, at any depth) nest more
// than kMaxMultiTrackerNesting deep, with OptionInvalidValueException naming the member through
// which the deepest chain starts. Then reads the policy name (an unknown one raises
// OptionInvalidValueException) and the switch frames the policy needs from the engine options,
// all before any sub-tracker is built, and builds the tertiary (only from a non-empty object),
// the secondary and the reference through the factory.
std::unique_ptr<MultiTracker> buildMultiTracker(const kvjson::Json& engineOptions,
                                                const kvjson::Json& trackerOptions,
                                                const TrackerBuildArgs& args,
                                                const TrackerBuildFunction& factory);

} // namespace bv

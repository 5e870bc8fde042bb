#pragma once

// The engine's tracker factory: turns the tracker section of the live back end's options into a
// TrackerSet, and one tracker options object into a tracker. A tracker is chosen by its kind,
// filled from its resolved options, given the set-up every tracker shares and, when its options
// ask for it, wrapped in the pose filter.
//
// Errors are the option errors (bv::exception): an undeclared key, a missing or empty tracker
// list, a list element without priority or kind, an unlisted kind or word, a caller's tracker
// list longer than the preset's. Whatever a failing creation has built is released.

#include "engine/trackers/TrackerSet.h"

#include "tracking/dense/config/MultiTrackerBuilder.h"

#include <json/Json.h>

#include <cstdint>
#include <memory>

namespace bv {

class TrackerFactory
{
public:
    // The set of the section's trackers, in list order, over the scene's map mesh, its renderer
    // and the tracker context (all borrowed; any may be null).
    static std::unique_ptr<TrackerSet> createTrackerSet(const kvjson::Json& engineOptions,
                                                        const kvjson::Json& section,
                                                        SharedMapMesh* mesh,
                                                        MeshRendererVboGLES2* renderer,
                                                        SceneMeshRenderer* context);
    // The section completed: its defaults, the overlay of the set preset it names, then the
    // caller's values (a caller's tracker list changes the preset's trackers one by one; one
    // longer than the preset's is refused, a shorter one keeps the preset's further trackers).
    static kvjson::Json resolveTrackerSetOptions(const kvjson::Json& section);
    // One tracker from a tracker options object (a list element, or a multi-tracker's
    // sub-tracker); the keys that only a list element carries (priority, keyframe-model switch)
    // are set aside before the options are resolved.
    static std::unique_ptr<Tracker> createTracker(const kvjson::Json& engineOptions,
                                                  const kvjson::Json& trackerOptions,
                                                  const TrackerBuildArgs& args);
    // The weighting mode of resolved options: its six words give 0 to 5 (the catalogue's words
    // and the text table's alike); any other word gives 0. A missing or null value raises
    // OptionMissingValueException. (Defined with the record readers, which use it.)
    static int32_t parseSixWayMode(const kvjson::Json& resolvedOptions);
    // createTracker as the multi-tracker's build callable.
    static TrackerBuildFunction buildFunction();

    // The tracker options object without the list element's own keys.
    static kvjson::Json trackerOptionsOf(const kvjson::Json& element);
};

} // namespace bv

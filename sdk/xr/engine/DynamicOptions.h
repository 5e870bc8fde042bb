#pragma once

// The option changes that a running engine takes without being re-initialised. The engine core
// owns one DynamicOptions; the exported setDynamicOptions (lockCore true) and the core's schedule
// of timed changes (lockCore false, on the frame path) hand it one JSON object at a time.
//
// Recognised keys (text-table entries):
//  - text 1558: an object assigned through a one-option set: text 1559 (boolean) sets the sparse
//    variant flag (a non-boolean reads as false); any other member throws
//    OptionNotRecognizedException "Option key `%s' is not supported". Requests a rebuild.
//  - text 1464: any value, which replaces the dynamic back-end overlay (null removes it).
//    Requests a rebuild.
//  - text 1465: any value, handed to the active tracker's dynamic-option hook; counted only when
//    there is an active tracker. No rebuild.
// Other keys are skipped. apply() returns true when every key was recognised.
//
// The rebuild of the tracking back end is the core's: the rebuild callback must take the core's
// locks itself (all five, as one group). With lockCore true it runs before apply() returns. With
// lockCore false the caller holds the frame lock, under which the locks cannot be taken as a
// group, so the rebuild is only recorded: the core runs it (runPendingRebuild) once the frame
// call has released its lock, so that no other call keeps using a back end that is being
// replaced. Either way a rebuild the set-up refuses leaves the options as the back end in use
// was built with.
//
// The overlay and the variant flag are guarded by the object's own mutex: a back-end build on
// another thread reads them through backEndOverlay() and applyTo().

#include "xr/engine/PontraEngineSetup.h"

#include <json/Json.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace PE {

class DynamicOptions
{
public:
    struct Callbacks {
        // Hands the value of text 1465 to the active back end's active tracker; false when there
        // is none. With lockCore true it must hold the core's frame lock while doing so.
        std::function<bool(const kvjson::Json& value, bool lockCore)> forwardToTracker;
        // Rebuilds the tracking back end under all of the core's locks (taken by the callback),
        // making it the active back end.
        std::function<void()> rebuildTrackingBackEnd;
    };

    explicit DynamicOptions(Callbacks callbacks);

    // Applies the keys of `options` (an object; anything else, or an empty object, changes
    // nothing and gives true). Exceptions of text 1558 leave the call with the keys visited
    // before them applied and no rebuild requested. A rebuild whose set-up refuses the options
    // throws after putting the overlay and the variant flag back as they were before the call;
    // the core keeps its back end, which a rebuild replaces only once built.
    bool apply(const kvjson::Json& options, bool lockCore);

    // True once, when a scheduled change (lockCore false) asked for a rebuild that has not run.
    bool takePendingRebuild();
    // Runs the rebuild a scheduled change asked for, if any (false when none was pending). A
    // rebuild the set-up refuses throws after putting the overlay and the variant flag back to
    // those of the back end in use, so that what the engine reports is what it runs.
    bool runPendingRebuild();

    // The dynamic back-end overlay: null until a change with text 1464 sets it.
    kvjson::Json backEndOverlay() const;
    // Writes the values that dynamic changes set (the sparse variant flag) into a set-up record;
    // the core calls it on its record before each back-end build.
    void applyTo(PontraEngineSetup& setup) const;
    // The sparse variant flag a change set, if any.
    std::optional<bool> sparseVariantFlag() const;

private:
    // The rebuild callback, then the built options follow the current ones.
    void rebuildNow();

    Callbacks m_callbacks;
    mutable std::mutex m_mutex;
    kvjson::Json m_overlay;
    std::optional<bool> m_sparseVariantFlag;
    // The overlay and the flag the back end in use was built with (what a refused scheduled
    // rebuild puts back); updated after every rebuild that succeeded.
    kvjson::Json m_builtOverlay;
    std::optional<bool> m_builtSparseVariantFlag;
    std::atomic<bool> m_rebuildPending{false};
};

} // namespace PE

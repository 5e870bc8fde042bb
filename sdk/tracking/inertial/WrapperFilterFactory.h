#pragma once

// The record through which the tracker wrapper builds its post-tracking filter, its inertial
// smoother and its floor finder. The tracker configuration fills it with the real implementations
// (which live in layers above the tracker framework); tests fill it with recording fakes. The
// library's start-up installs the real implementations into a process-wide default record, which
// is what a tracker configuration passes when it has no record of its own.

#include "tracking/inertial/FloorHeightFinder.h"
#include "tracking/inertial/InertialSmoother.h"
#include "tracking/inertial/VisualInertialFilter.h"

#include <functional>
#include <memory>

namespace bv {

struct WrapperFilterFactory {
    std::function<std::unique_ptr<VisualInertialFilter>(const VisualInertialFilterSettings&)>
        makeVisualInertialFilter;
    std::function<std::unique_ptr<InertialSmoother>(const InertialSmootherSettings&)>
        makeInertialSmoother;
    std::function<std::unique_ptr<FloorHeightFinder>(const FloorFinderSettings&)>
        makeFloorHeightFinder;
};

// A copy of the process-wide default record; empty makers until the library installs its own.
WrapperFilterFactory defaultWrapperFilterFactory();
// Replaces the default record; wrappers built earlier keep theirs. Thread-safe.
void setDefaultWrapperFilterFactory(WrapperFilterFactory factory);

} // namespace bv

#pragma once

// The record through which the tracker wrapper builds its post-tracking filter, its inertial
// smoother and its floor finder. The tracker configuration fills it with the real implementations
// (which live in layers above the tracker framework); tests fill it with recording fakes.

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

} // namespace bv

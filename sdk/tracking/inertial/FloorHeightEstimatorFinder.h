#pragma once

// The tracker wrapper's floor finder made of the floor height estimator: what the configuration
// puts into the wrapper's factory record (WrapperFilterFactory::makeFloorHeightFinder). The
// estimator lives in the base module, below the tracker framework, so it cannot implement the
// framework's interface itself; this adapter does, holding one estimator whose working images are
// reused between calls.

#include "base/geometry/FloorHeightEstimator.h"
#include "tracking/inertial/FloorHeightFinder.h"

#include <memory>

namespace bv {

// The estimator settings of the finder's eleven settings, taken in their order.
FloorHeightSettings floorHeightSettingsFrom(const FloorFinderSettings& settings);

class FloorHeightEstimatorFinder : public FloorHeightFinder
{
public:
    // Throws std::invalid_argument for settings the estimator refuses.
    explicit FloorHeightEstimatorFinder(const FloorFinderSettings& settings);

    // The plane offset −H of the estimate (the camera's height along `up` with the floor at 0),
    // NaN without a floor or when the point buffer is shorter than width × height points.
    double cameraHeight(const std::vector<float>& points, int32_t width, int32_t height,
                        const float up[3]) override;

    const FloorHeightEstimator& estimator() const { return m_estimator; }

private:
    FloorHeightEstimator m_estimator;
};

// The factory of WrapperFilterFactory::makeFloorHeightFinder.
std::unique_ptr<FloorHeightFinder> makeFloorHeightEstimatorFinder(const FloorFinderSettings& settings);

} // namespace bv

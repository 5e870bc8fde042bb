#pragma once

// The receiver of room-layout plane reports: the plane-detection pipeline tells it, for every
// request it runs, which planes are new, which it already knew and which disappeared. Calls come
// on the pipeline's queue, one at a time, in the order the planes were reported.

#include "inference/layout/PlaneDetector.h"

namespace bv {
namespace layout {

class PlaneDetectionListener
{
public:
    virtual ~PlaneDetectionListener() = default;

    virtual void planeAdded(const DetectedPlane& plane) = 0;
    virtual void planeUpdated(const DetectedPlane& plane) = 0;
    // A removed-plane record: its kind and id, the other fields at their defaults.
    virtual void planeRemoved(const DetectedPlane& plane) = 0;
};

} // namespace layout
} // namespace bv

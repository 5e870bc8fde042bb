#pragma once

// The private record of KV::CameraPoseInitializer: the placement state, the gravity filter and
// the plane detector the table-top strategy asks.

#include "calibration/geometry/CameraPoseFromGravity.h"
#include "calibration/geometry/PlaneDetector.h"
#include "frames/gravity/GravityFilter.h"

#include <KV/CameraPoseInitializer.h>

#include <memory>

struct KV::CameraPoseInitializer::That
{
    That(const CameraPoseInitializerOptions& options, std::unique_ptr<PlaneDetector> detector);

    std::unique_ptr<PlaneDetector> detector;
    CameraPoseInitializerState state;
    GravityFilter gravityFilter;
    int strategy;
    BVVector3<float> volumeSize;
};

#pragma once

// The private record of KV::CameraPoseInitializer: the placement state, the gravity filter, the
// plane detector the table-top strategy asks, the strategy and the volume size.

#include "calibration/geometry/CameraPoseFromGravity.h"
#include "calibration/geometry/PlaneDetector.h"
#include "frames/gravity/GravityFilter.h"

#include <KV/CameraPoseInitializer.h>

#include <memory>
#include <mutex>

struct KV::CameraPoseInitializer::That
{
    That(const Vector3<float>& volumeSizeInMeters, const CameraPoseInitializerOptions& options,
         std::unique_ptr<PlaneDetector> detector);

    BVVector3<float> volume() const;
    void setVolume(const Vector3<float>& size);

    std::unique_ptr<PlaneDetector> detector;
    CameraPoseInitializerState state;
    GravityFilter gravityFilter;
    int strategy;

private:
    mutable std::mutex m_volumeMutex;
    BVVector3<float> m_volumeSize; // metres, under m_volumeMutex
};

#pragma once

// The live back end as the TUM runs build it: the engine settings and back-end options its
// factory takes (one dense depth tracker), and the gravity samples the trackers are given in
// place of the recordings' missing inertial input.

#include "engine/live/LiveEngineBackend.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "frames/session/DeviceMotionEvent.h"
#include "tracking/tracker/Tracker.h"

#include <json/Json.h>

#include <memory>
#include <string>

namespace livetumrun {

using kvjson::Json;

inline std::string k(int number) { return bv::textTableEntry(number); }
inline Json word(int number) { return Json(bv::textTableEntry(number)); }

// The engine's settings: 2 cm voxels in 128³ blocks, inertial input on (the test gives the
// trackers gravity samples; the poses come from the depth alone).
inline Json engineSettings()
{
    return Json(Json::object{{k(777), Json(false)}, {k(82), Json(1.0)}, {k(18), Json(false)},
                             {k(64), Json(false)}, {k(186), Json(false)}, {k(129), Json(false)},
                             {k(130), Json(false)}, {k(bv::trackersettext::kEngineImuDisabled), Json(false)},
                             {bv::trackersettext::kEngineUseVisibleCamera, Json(false)},
                             {k(843), Json(0.02)},
                             {k(842), Json(Json::array{Json(128), Json(128), Json(128)})},
                             {k(157), Json(false)}});
}

// One dense depth tracker as the set's booster, the dense mapper and place-recognition sections.
inline Json backEndOptions()
{
    const Json booster(Json::object{{k(bv::trackersettext::kPriority), Json(2)},
                                    {"trackerKind", word(bv::trackersettext::kDepthKind)}});
    return Json(Json::object{{k(230), Json(Json::object{{k(251), word(541)}})},
                             {k(430), Json(Json::object{{k(438), word(433)}})},
                             {k(670), booster}});
}

// A device-motion sample of gravity only (down in the camera's axes, unit length), the device at
// rest in the identity attitude.
inline bv::DeviceMotionEvent gravitySample(double time, const BVVector3<float>& down)
{
    bv::DeviceMotionEvent event;
    event.timestamp = time;
    bv::DeviceMotionRecord& m = event.motion;
    const float camera[3] = {down.x, down.y, down.z};
    // The device's axes from the camera's: the axes matrix is its own inverse.
    for (int row = 0; row < 3; ++row) {
        m.gravity[row] = 0.0;
        for (int column = 0; column < 3; ++column)
            m.gravity[row] += double(bv::Tracker::kImuToCameraAxes[3 * row + column]) * camera[column];
        m.rotationRate[row] = 0.0;
        m.userAcceleration[row] = 0.0;
        for (int column = 0; column < 3; ++column)
            m.rotationMatrix[3 * row + column] = row == column ? 1.0 : 0.0;
    }
    m.attitudeQuaternion[0] = m.attitudeQuaternion[1] = m.attitudeQuaternion[2] = 0.0;
    m.attitudeQuaternion[3] = 1.0;
    m.gravityAccuracy = m.rotationRateAccuracy = m.userAccelerationAccuracy = 0;
    return event;
}

// The back end from its factory, its depth tracker tracking frame to frame: against the loop
// closer's map it reports a degraded model (status 1) from the third frame on, and degraded
// results are not fused.
inline std::unique_ptr<bv::LiveEngineBackend> createBackEnd(bv::MeshRendererVboGLES2* renderer)
{
    std::unique_ptr<bv::LiveEngineBackend> backEnd =
        bv::LiveBackendFactory::createFromOptions(engineSettings(), backEndOptions(), 0, renderer, nullptr);
    if (bv::Tracker* tracker = backEnd->activeTracker())
        tracker->setOptionModeB(0);
    return backEnd;
}

} // namespace livetumrun

#pragma once

// What the engine core's real-data test and benchmark share: the tracking back end with the RGB-D
// dense tracker rgbd-a, built as the engine builds it for tracking alone (no mapper, no scene,
// the tracker's IMU fusion off: the Kinect's accelerometer gives gravity but no rates), and the
// payloads of a played synchronized set with the depth registered to the colour camera as the
// recordings are.

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "tracking/dense/config/TrackerOptionKeys.h"

#include <KV/CaptureSessionSample.h>

#include <memory>

namespace xrenginetest {

// Tracker presets by their text-table entries.
constexpr int kRgbdAPreset = 787;
constexpr int kDepthDPreset = 486;

// With another preset the back end runs that tracker the same way.
inline std::unique_ptr<bv::TrackingEngineBackend> rgbdTrackingBackend(int preset = kRgbdAPreset)
{
    namespace keys = bv::trackingbackend;
    using kvjson::Json;
    auto key = [](int number) { return bv::textTableEntry(number); };
    const Json engine(Json::object{
        {keys::kIntegrateRegardlessOfStatus, Json(true)},
        {keys::kCorrectDepthWithTracker, Json(false)},
        {key(keys::kSceneFolderKey), Json("")},
        {key(bv::trackersettext::kEngineImuDisabled), Json(true)},
    });
    const Json overrides(Json::object{
        {key(keys::kTrackerKey), Json(Json::object{{bv::trackeropt::kPreset, Json(key(preset))}})},
    });
    auto backend = std::make_unique<bv::TrackingEngineBackend>();
    backend->setup(nullptr, engine, overrides, nullptr, true);
    return backend;
}

struct PlayedFrame {
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<ColorFrameData> colour;
};

// Both null when the set lacks a frame.
inline PlayedFrame payloadsOf(const KV::CaptureSessionSample& set)
{
    PlayedFrame frame;
    if (!set.depthFrame.that() || !set.visibleFrame.that())
        return frame;
    frame.colour = set.visibleFrame.that()->payload;
    frame.depth = set.depthFrame.that()->payload;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    frame.depth->metadata.setReference(frame.colour->metadata.cameraKind, atColour, true);
    return frame;
}

} // namespace xrenginetest

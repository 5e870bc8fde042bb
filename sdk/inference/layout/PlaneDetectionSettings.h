#pragma once

// The configuration of room-layout plane detection: which detector and which plane tracker the
// pipeline builds, read from the engine's plane detection option group, and the defaults that
// group is merged over.
//
// The group's members: "detector" ("map", "depth", "semanticFloor" or "none"), "planeTracker"
// ("layout", "region", "passThrough" or "none") and "semanticFloor" (the semantic floor
// detector's options object, read by SemanticFloorDetector::Settings::fromOptions).

#include <json/Json.h>

#include <cstdint>

namespace bv {
namespace layout {

inline constexpr const char* kPlaneDetectorKey = "detector";
inline constexpr const char* kPlaneTrackerKey = "planeTracker";
inline constexpr const char* kSemanticFloorOptionsKey = "semanticFloor";

struct PlaneDetectionSettings {
    // The configured stages, as createPlaneDetector and createPlaneTracker number them; -1: none.
    int32_t detectorKind = -1;
    int32_t trackerKind = -1;
    kvjson::Json semanticFloorOptions; // null, or the detector's options object

    // Reads the group (an object; null reads nothing). An unknown member raises the option error
    // "Option key `<key>' is not supported", an unknown stage name or a member of the wrong kind
    // the invalid-value error.
    static PlaneDetectionSettings fromOptions(const kvjson::Json& group);
};

// The defaults the back end merges its plane detection group over: depth regions tracked as
// regions when the tracker keeps no sparse map of lines and points to take the layout from (or
// its configuration asks for depth regions), else the floor and walls of the sparse map tracked
// as a room layout.
kvjson::Json planeDetectionDefaults(bool depthRegions);

} // namespace layout
} // namespace bv

#pragma once

// The engine's HUD page and its status texts: the accuracy level and hint texts of a tracker,
// the formatted values of the page, and the page writer. The engine core gathers the values
// (under its frame and state locks) into an EngineHudPage and hands it to writeEngineHudPage;
// nothing here takes a lock of the core or reads a tracker.

#include "base/geometry/Pose3.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bv {
struct TrackerStatusDetails;
}

namespace PE {

// "Unavailable" (-1), "VeryLow", "Low", "Unstable", "Approximate", "High" (4);
// "errorEnumDoesNotExist" for any other level.
const char* trackerAccuracyText(int32_t level);

// The hints of a status block: "[lost] ", "[modelOutOfView] ", "[sceneIsTooClose] ",
// "[moveSlowlyDuringRecovery] " and "[IMU Orientation Only] " for the flags set, in this order,
// each with its trailing space; "[none]" when no flag is set.
std::string trackerHintsText(const bv::TrackerStatusDetails& block);

// "ON" or "OFF".
const char* onOffText(bool on);

// A percentage truncated to an integer, "%d %%" (99.7 gives "99 %"); "NaN %" for NaN, and the
// nearest representable integer for values beyond the integer range.
std::string scaleAccuracyText(double percent);

// Three values as "[% 06.4f, % 06.4f, % 06.4f]".
std::string vector3Text(const std::array<double, 3>& v);

// The angle between a gravity vector and +y, acos(g_y / |g|) in degrees, "%.2f DEG".
std::string gravityAngleText(const std::array<double, 3>& gravity);

// The sparse world's live-frame state: 0 "Uninitialized", 1 "Initial", 2 "Tracking", 3 "Lost",
// otherwise "Unknown State Value"; while tracking with cameras, followed by "  Camera: MAIN"
// (first camera index 0) or "  Camera: AUX".
std::string sparseFrameStateText(int32_t state, bool hasCameras, int32_t firstCameraIndex);

// The pose text of the latest device extrinsic record's first transform, "ERROR: NOT FOUND"
// when there is no latest record.
std::string imuExtrinsicsText(const std::optional<Pose3f>& latestFirstTransform);

// What the page shows; the engine core fills it.
struct EngineHudPage {
    bool sensorFusionInitialized = false;
    bool motionInitialized = false;
    double scaleAccuracyPercent = 100.0;
    std::string trackerName;                       // display name of the engine mode
    std::optional<Pose3f> imuExtrinsics;           // first transform of the latest record
    // With a post-tracking filter (the active tracker wraps another).
    struct Filter {
        bool disabled = false;
        std::array<double, 3> gyroBias{};          // rad/s
        std::array<double, 3> accelBias{};         // m/s²
        Pose3d frameTransform;                     // shown inverted
    };
    std::optional<Filter> filter;
    // With a sparse tracker and its world.
    struct Sparse {
        std::array<double, 3> gyroBias{};
        std::array<double, 3> accelBias{};
        std::array<double, 3> gravity{};
        Pose3d imuFromColor;
        std::array<double, 3> knownGyroBias{};     // shown as floats
        std::array<double, 3> knownAccelBias{};
        bool hasLiveFrame = false;
        int32_t frameState = 0;
        bool hasCameras = false;
        int32_t firstCameraIndex = 0;
    };
    std::optional<Sparse> sparse;
    double accelTemperature = 0.0;                 // degrees Celsius
};

// The page's keys and values in the order they are written.
std::vector<std::pair<std::string, std::string>> engineHudLines(const EngineHudPage& page);

// Writes the page to the HUD window when the visual logger's verbosity is above 0.
void writeEngineHudPage(const EngineHudPage& page);

// One key of the HUD window when the visual logger's verbosity is above 0 (the frame inputs'
// "Tracker Accuracy" and "Tracker Hints").
void writeEngineHudValue(const std::string& key, const std::string& value);

// The prediction-quality plot file: writes stay silent while no file is open.
struct PlotFile {
    std::FILE* file = nullptr;
    bool flushEachLine = false;
};

// printf-style text (no newline added) into the plot file when it is open, flushed when the
// record asks for it; nothing otherwise.
void writePlotLine(PlotFile& plot, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

} // namespace PE

#pragma once

// The pure conversions of the public engine's results: a tracker state into a prediction, the
// status snapshot into the public status, the frame-time statistics into metrics and HUD lines,
// usage hints into the core's value, and the core's maps and room layout into meshes. None of them
// touches the core; the engine hands them what the core returned.

#include "xr/engine/PontraEngineCore.h"
#include "xr/engine/RoomLayoutRecorder.h"

#include "base/geometry/Pose3.h"
#include "base/profiling/RunningStatistics.h"
#include "frames/mesh/BigMesh.h"

#include <KV/Intrinsics.h>
#include <KV/PontraEngine.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PE {

// The rigid pose of a matrix's upper three rows, and the matrix of a pose (last row 0, 0, 0, 1).
Pose3f poseOfMatrix(const KV::Matrix4& matrix);
KV::Matrix4 matrixOfPose(const Pose3f& pose);

// Camera targets of a prediction: 0 depth, 1 colour, 2 visible; -1 none.
inline constexpr int32_t kNoTarget = -1;
// Frames of reference 0, 1 and 2 predict for targets 0, 2 and 1; any other value for none.
int32_t predictionTarget(int32_t frameOfReference);

// A tracker state at the time of a prediction: the pose P of the camera of `kind` (0 to 4), the
// extrinsic poses A and B, four 3-vectors, the state time and three reference times.
struct PredictionState {
    Pose3f pose;
    int32_t kind = -1;
    Pose3f extrinsicA;
    Pose3f extrinsicB;
    std::array<std::array<double, 3>, 4> vectors{};
    double stateTime = NAN;
    std::array<double, 3> referenceTimes{{NAN, NAN, NAN}};
};

// The state a tracker answered a query with: its pose, frame and frame transforms as P, kind, A
// and B; its time, and the reference times of the gyroscope, accelerometer and pose it was
// predicted from (its three ages before that time), and the camera's motion at that time
// (velocity, acceleration, angular rate, angular acceleration; NaN where the tracker does not
// predict it).
PredictionState predictionStateOf(const bv::StateQueryAnswer& answer);

// P re-expressed for the target camera: target 0 takes P, P A⁻¹, P B⁻¹ from kinds 0, 1, 2;
// target 1 P A, P, P B⁻¹ A, -, P from kinds 0 to 4; target 2 P B, P A⁻¹ B, P, -, P. Kind 3, the
// empty cells and target none give the unset pose.
Pose3f reexpressedPose(const PredictionState& state, int32_t target);

// The prediction of a state (found or not): stateTime always, the rest only when found.
KV::TrackerPrediction predictionOf(bool found, const PredictionState& state, int32_t target);

// The public status of the core's snapshot.
KV::PontraEngine::TrackerStatus trackerStatusOf(const TrackerStatusSnapshot& snapshot);

// The first four metrics from the frame-call durations and the core's tracker value.
KV::PerformanceMetrics metricsOf(const bv::RunningStatistics& frameTimes, int32_t trackerValue);

// Whether the statistics hold a first sample and their samples span more than `seconds`.
bool spansMoreThan(const bv::RunningStatistics& stats, double seconds);
// The HUD publishes the frame timing once the frame calls span this long.
inline constexpr double kHudTimingSpan = 0.3;
// Latency windows close after this long.
inline constexpr double kLatencyWindowSpan = 0.06;

// The two HUD timing lines of the frame-call statistics.
struct HudTimingLines {
    std::string trackerFps;         // "Tracking: … FPS - Period: … Avg / … Min / … Max (ms)"
    std::string startTrackingToPose; // "StartTrackingToPose: … Avg / … Max (ms)"
};
HudTimingLines hudTimingLines(const bv::RunningStatistics& frameTimes);

// The core's value of a usage hint: 0 and 1 give -1 and 0, 2 gives 1; others none.
std::optional<int32_t> coreUsageHint(int32_t hint);

// The equation (a, b, c, d) of the last floor record; false, with plane all NaN, without one.
bool floorOfRoomLayout(const std::vector<RoomLayoutPlane>& planes, KV::Vector4& plane);
// One quad (texture coordinates, two triangles) through the first four corners of every record
// of kind 0 or 2; records with fewer corners are skipped.
bv::BigMesh layoutPlanesMesh(const std::vector<RoomLayoutPlane>& planes);

// What the floor marker is placed from: the last pose of camera kind 4, the intrinsics of camera
// 0 and the inverse of camera 1's extrinsics.
struct FloorMarkerView {
    Pose3f worldFromCamera;
    KV::Intrinsics intrinsics;
    Pose3f inverseSecondExtrinsics;
};
// Side of the square floor marker (metres).
inline constexpr float kFloorMarkerSize = 0.5f;
// Where the viewing ray through (0.5 width, 3 height / 5), from the midpoint between the two
// cameras, meets the floor plane (a, b, c, d); none when the ray is parallel to the plane or the
// view is incomplete.
std::optional<BVVector3<float>> floorMarkerPoint(const FloorMarkerView& view, const std::array<double, 4>& floor);
// A black square of kFloorMarkerSize on the plane, centred on point, appended to mesh.
void addFloorMarker(bv::BigMesh& mesh, const BVVector3<float>& point, const std::array<double, 4>& floor);
// A marker for every floor record the ray meets.
bv::BigMesh floorMarkerMesh(const std::vector<RoomLayoutPlane>& planes, const FloorMarkerView& view);

// Sparse maps: the points as vertices; segments as vertex pairs 2i, 2i + 1, with a line index
// pair per segment when withLines.
using MapPoint = std::array<float, 3>;
using MapSegment = std::array<MapPoint, 2>;
bv::BigMesh pointsMesh(const std::vector<MapPoint>& points);
bv::BigMesh segmentsMesh(const std::vector<MapSegment>& segments, bool withLines);

// Steps 3 and 4 of a snapshot refresh: the last frame, latency and prediction values and, when
// the latency window closed, the IMU periods and the prediction range (milliseconds).
struct EngineTimingStats {
    const bv::RunningStatistics& frameTimes;
    const bv::RunningStatistics& latency;
    const bv::RunningStatistics& accelLatency;
    const bv::RunningStatistics& gyroLatency;
    const bv::RunningStatistics& predictions;
};
void writeSnapshotTimings(const EngineTimingStats& stats, KV::PontraEngineInternalState& state);

} // namespace PE

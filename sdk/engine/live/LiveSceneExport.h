#pragma once

// The steps of the live back end's scene export (LiveEngineBackend::exportScene): the gravity
// alignment, the export transform that every written pose and mesh goes through, and the two
// reprocessed trajectory files. Open here for the export's tests and for tools that read the
// written folder.
//
// Frames: the map's world has y along gravity (down). The export frame is the world moved by the
// export transform T0 (floor at y = 0, smallest footprint along x-z in export mode); the two
// trajectory files are in that frame turned half a turn about x (y up, z backwards).

#include "base/geometry/Pose3.h"
#include "reloc/loop_closure/LoopCloserRecords.h"

#include <string>
#include <vector>

class PoseGraph;

namespace bv {

class BigMesh;

// What exportScene writes, set from the back end's options and the caller's arguments.
struct ExportOptions {
    // Whether the mesh's own floor may level the export (false once the pose graph tied keyframes
    // to its ground plane: the map is level already).
    bool useMeshAlignment = true;
    // With exportResult, the smallest x-z footprint turns the export about y.
    bool alignYaw = true;
    bool writeTrackerState = true;
    bool releaseTrainingImages = true;
    bool writeCoarseObj = true;
    // Export mode: "/result.json" and the yaw turn.
    bool exportResult = false;
    // Applied to the map first (the right-most factor of the export transform).
    Pose3f additionalTransform = Pose3f::identity();
};

// The trajectory files in the export folder.
inline constexpr const char* kReprocessedDepthTrajectoryFile = "/ReprocessedMesh.worldFromDepth.csv";
inline constexpr const char* kReprocessedColorTrajectoryFile = "/ReprocessedMesh.worldFromColor.csv";

// The rotation (zero translation) that takes the direction of gravity onto +y: angle acos(n.y)
// about n × (0, 1, 0) for n = gravity / |gravity|. Along +y it is the identity, along −y the half
// turn about x. NaN components or a zero vector give the unset pose.
Pose3f rotationTakingGravityOntoY(const float gravity[3]);

// Whether the pose graph's first plane (the ground) is enabled and one of its observations is
// active: the map was levelled on the ground plane.
bool groundPlaneConstrains(const PoseGraph& graph);

// T0 = M0 × additionalTransform, M0 the final mesh's alignment frame given gravityAlignment when
// useMeshAlignment allows it and one is found (else the identity); with exportResult and
// alignYaw, then turned by the minimum-area yaw of the mesh in that frame.
Pose3f sceneExportTransform(const BigMesh& finalMesh, const Pose3f& gravityAlignment, const ExportOptions& options);

// The world-from-depth and world-from-colour poses of a reprocessed pose, relative to its
// keyframe, by its frame of reference: kind 0 (P, P·A), 1 (P·A⁻¹, P), 2 (P·B⁻¹, P·B⁻¹·A),
// 4 (unset, P), any other both unset; A depth-from-colour, B depth-from-device. When the colour
// frames come from a visible camera (colorSensor 2 or 4) the colour pose is that camera's: kind 0
// P·B, kind 1 P·A⁻¹·B, kind 2 or 4 P.
void reprocessedSensorPoses(const TrackedPose& pose, Pose3f& depthPose, Pose3f& colorPose,
                            int32_t colorSensor = 1);

// Writes both trajectory files (truncating them): for every reprocessed pose with a keyframe of
// the graph, one line "time,m00,m01,...,m33" (17 significant digits, row-major, last row
// 0, 0, 0, 1) of F × exportTransform × K × pose, F = diag(1, −1, −1), K the keyframe's world
// pose; the depth file with the depth time, the colour file with the colour time. An unset pose
// writes NaN values. A file that cannot be opened is left out silently; false then.
bool writeReprocessedTrajectories(const std::string& depthPath, const std::string& colorPath,
                                  const std::vector<ReprocessedPose>& poses, const PoseGraph& graph,
                                  const Pose3f& exportTransform);

} // namespace bv

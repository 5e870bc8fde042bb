#pragma once

// A keyframe of the loop closer: one submap with its own volume and mesh, its pose in the world
// (camera to world) and the depth frames fused into it. Made by PoseGraph::addKeyframe (or by the
// back end for its anchor keyframe); the pose graph reads its index, pose, gravity direction and
// detected planes, and writes index, pose and poseUpdated. The other members belong to the loop
// closer, which guards them with `lock`.

#include "base/geometry/Pose3.h"
#include "frames/images/DepthImage.h"
#include "recording/KeyframeRecording.h"
#include "reloc/loop_closure/KeyframePlaneDetection.h"
#include "reloc/loop_closure/PosedDepthFrame.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct CameraModel;
struct SharedMapMesh;
namespace bv {
class MeshRendererVboGLES2;
class VolumetricMapper;
} // namespace bv

// Per-keyframe state of the live back end's keyframe operations, implemented above this module.
class LoopClosureKeyframeExtra
{
public:
    virtual ~LoopClosureKeyframeExtra() = default;
};

struct LoopClosureKeyframe {
    LoopClosureKeyframe();
    ~LoopClosureKeyframe();
    LoopClosureKeyframe(const LoopClosureKeyframe&) = delete;
    LoopClosureKeyframe& operator=(const LoopClosureKeyframe&) = delete;

    // The submap operations of the loop closer. Those taking the volume are called with `lock`
    // held.
    //
    // Replaces mapper and mesh (the old mapper goes before the old mesh it publishes into) and
    // takes a share of the renderer.
    void attach(std::unique_ptr<bv::VolumetricMapper> newMapper, std::unique_ptr<SharedMapMesh> newMesh,
                std::shared_ptr<bv::MeshRendererVboGLES2> newRenderer);
    // With release set, every posed frame but the first drops its decoded depth pixels (they are
    // decoded again on demand); without it, the oldest of two or more posed frames goes.
    void compactPosedFrames(bool release);
    // Every posed frame drops its colour frame.
    void releaseColorFrames();
    // Marks the keyframe finalised and freezes (or, with freezeVolume false, thaws) its mapper,
    // which drops the working buffers of its frames (a finalised keyframe's re-fusion and move
    // drop them again).
    void freeze(bool freezeVolume);
    // Destroys the mappers (the untouched copy of a moved volume too), the mesh and the posed
    // frames, and releases the renderer.
    void releaseVolume();
    // Moves the volume to newPose by resampling an untouched copy of it (taken on first use at
    // the integrated pose, kept with keepSource for later moves) into the emptied live volume, and
    // re-extracts the mesh. The integrated pose becomes newPose; poseUpdated is cleared.
    void transformVolume(const Pose3f& newPose, bool keepSource);
    // Empties the volume and the mesh and re-fuses every posed frame at newPose × its relative
    // pose (converting the raw depth of a frame without millimetre pixels; present pixels are
    // used as they are), then publishes the mesh once. The integrated pose becomes newPose;
    // poseUpdated is cleared; the oldest posed frame then goes (when there are two or more).
    void refuseAtPose(const Pose3f& newPose);
    // The untouched copy of the volume that transformVolume resamples; null when none is kept.
    bv::VolumetricMapper* sourceVolume() const { return source.get(); }

private:
    void republishMesh();
    // Empties the mesh and its storage; no update published.
    void clearMesh();
    std::unique_ptr<bv::VolumetricMapper> source;

public:

    // Position in the pose graph's keyframe list (= node id); -1 until added.
    int32_t index = -1;
    bool inUse = true;
    // The back end's frame counter minus one when the keyframe was made.
    int32_t creationFrame = -1;
    // Seconds.
    double timestamp = NAN;
    // Frame id → the frame's pose relative to the keyframe.
    std::unordered_map<int32_t, Pose3f> framePoses;
    // Camera to world.
    Pose3f pose;
    // Gravity direction in the camera frame.
    float gravity[3] = {NAN, NAN, NAN};
    bool inNeighbourhood = false;
    bool current = false;
    // Set when an optimisation of the pose graph rewrote `pose`.
    bool poseUpdated = false;
    bool volumeTransformPending = false;
    // The pose the volume was last fused at.
    Pose3f integratedPose;
    std::unique_ptr<SharedMapMesh> mesh;
    std::shared_ptr<bv::MeshRendererVboGLES2> renderer;
    // The global model rendered from the keyframe's pose; empty until rendered.
    DepthImage modelDepth;
    std::unique_ptr<CameraModel> depthCamera;
    std::unique_ptr<bv::VolumetricMapper> mapper;
    std::vector<PosedDepthFrame> posedFrames;
    bool finalised = false;
    std::mutex lock;
    std::vector<RecordedKeyframe> records;
    // Source pose of the untouched volume copy kept while the volume is being moved.
    Pose3f sourcePose;
    std::unique_ptr<LoopClosureKeyframeExtra> extra;
    std::vector<KeyframePlaneDetection> detectedPlanes;
    int32_t integratedFrames = 0;
};

#pragma once

// Two dense keyframe models that hand over from one to the next, for a tracker whose tracked
// depth frames are fused into keyframes before they reach the mapping. Every frame goes into the
// current model; while that one warms up (fewer than three frames, or the shared map mesh not yet
// caught up with the previous model) the frame also goes into the previous model, which then
// serves the renderer's keyframe images. When a handover is due the roles swap: the model that was
// current leaves as a keyframe snapshot and stays behind as the previous model.
//
// All operations run on the frame thread of the tracking back end; the pair's lock serialises
// them, each model's lock is taken inside it and the renderer's state lock inside a model's.

#include "base/geometry/Pose3.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

class DepthFrameData;
struct SharedMapMesh;

namespace bv {
class SceneMeshRenderer;
}

// The keyframe-model settings of a tracker set: the same fields, in the same order, as the
// tracker set's configuration holds from its pyramid flag to its camera choice.
struct KeyframeModelPairConfig {
    bool copyPyramid = false;        // snapshots carry a copy of the model's key image pyramid
    int32_t frameLimit = -1;         // frames since the last handover that make one due
    int32_t handoverMode = 0;        // 0 frame-count rule, 1 motion rule, 2 either
    bool shareRendererAndMesh = true; // the pair refreshes the shared renderer from the mesh
    float firstMapperDistance = std::numeric_limits<float>::quiet_NaN(); // metres, passed along
    int32_t exportMode = 0;          // 0 converted, 1 direct, 2 converted beyond the depth limit
    float depthLimit = std::numeric_limits<float>::quiet_NaN(); // metres
    float motionAngleDegrees = 15.0f; // the motion rule's turn of the viewing direction
    float motionDistance = 1.0f;      // passed to the motion test, which does not use it
    bool motionHeadingOnly = true;    // the motion test compares headings in the horizontal plane
    bool visibleCamera = false;       // the models' key images follow the visible camera
};

// A retired keyframe model as the mapping receives it. The converted export adds the full
// keyframe record (a depth frame of the fused depth); the direct export carries the model's data
// alone.
struct KeyframeSnapshot {
    DenseKeyframeData data;
    std::unique_ptr<DepthFrameData> keyframe; // converted export only
    std::shared_ptr<const KeyImagePyramid> pyramid; // when the pair copies pyramids
    int32_t frameCount = 0;
    Pose3f pose;  // camera to world of the model's first frame
    uint8_t valid = 1;

    bool converted() const { return keyframe != nullptr; }
};

class KeyframeModelPair
{
public:
    enum Serving { kNone = 0, kPrevious = 1, kCurrent = 2 };
    // The frames a new current model needs before it may serve.
    static constexpr int32_t kWarmUpFrames = 3;

    // mesh and renderer are borrowed and kept only when config shares them (else null).
    KeyframeModelPair(const KeyframeModelPairConfig& config, SharedMapMesh* mesh,
                      bv::SceneMeshRenderer* renderer);
    ~KeyframeModelPair();
    KeyframeModelPair(const KeyframeModelPair&) = delete;
    KeyframeModelPair& operator=(const KeyframeModelPair&) = delete;

    // The models' bounds from the mapping volume's extents (metres): box A from the origin to the
    // extents, and with cut a box B whose height is reduced by count · step. Set once; extents of
    // (0, 0, 0) are ignored.
    void setBounds(const std::array<float, 3>& extents, bool cut, int32_t count, float step);
    // Fuses a tracked frame (pose: camera to world, metres) into the current model, starting it
    // when inactive, and also into the previous one while that one serves.
    void fuse(DepthFrameData& frame, const Pose3f& pose);
    // Uploads the serving model's fused depth and pose into the renderer's textures with the
    // renderer's context current, restoring the caller's. False when nothing was uploaded.
    bool refreshRenderer();
    // Whether the handover rules of the mode fire for a frame at pose.
    bool handoverDue(const Pose3f& pose);
    // Swaps the roles, resets the new current model and returns the retired one as a snapshot.
    std::unique_ptr<KeyframeSnapshot> handover();

    // Which model serves the renderer and takes the frames beside the current one: the previous
    // one while the current one warms up, else the current one; none without a mesh or an active
    // model. Also called from inside fuse and refreshRenderer, under the pair's lock.
    Serving servingModel();
    int32_t framesSinceHandover();
    bool boundsSet();
    std::shared_ptr<const DepthRoiBoxes> bounds();
    bool sharesRenderer() const { return m_renderer != nullptr && m_mesh != nullptr; }
    // The models, for inspection; take their mutex() while the pair is in use elsewhere.
    DenseKeyframeModel& currentModel() { return *m_current; }
    DenseKeyframeModel& previousModel() { return *m_previous; }

private:
    bool convertsOnExport(const DenseKeyframeModel& retired) const;

    KeyframeModelPairConfig m_config;
    int32_t m_framesSinceHandover = 0;
    std::unique_ptr<DenseKeyframeModel> m_current;
    std::unique_ptr<DenseKeyframeModel> m_previous;
    // Recursive: servingModel takes it on its own and inside the operations that hold it.
    std::recursive_mutex m_mutex;
    bv::SceneMeshRenderer* m_renderer = nullptr;
    SharedMapMesh* m_mesh = nullptr;
    std::shared_ptr<const DepthRoiBoxes> m_bounds;
};

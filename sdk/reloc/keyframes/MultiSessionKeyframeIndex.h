#pragma once

// The keyframe index of a sparse tracker across capture sessions and rig cameras: keyframes are
// filed under a key packing camera, session and SLAM frame id, their features (camera-frame
// points and descriptors) are taken from the sparse World rather than extracted again, and a lost
// tracker is relocalised from the live frame's own keypoints, descriptors and depths, one camera
// at a time, with PnP when few keypoints have depth and the hybrid solver (then PnP) otherwise.
// A queried camera record the front end has not prepared yet gets its features detected then,
// from its own images or, when it no longer holds them, from the live frame's multi-camera input.
// With any tracker that is not a sparse one, the per-frame entry point does nothing.
//
// Threads: as the keyframe index. The World is read only inside tasks run synchronously on its
// queue; the camera cursor is touched only by processFrameSet.

#include "reloc/keyframes/KeyframeIndex.h"

#include "frames/images/ImageMetadata.h"

#include <cstdint>
#include <vector>

namespace bv {

class SparseTracker;

class MultiSessionKeyframeIndex : public KeyframeIndex
{
public:
    // Bits of the key: camera in 0-3, session in 4-25, frame in 26-59.
    static constexpr uint64_t kCameraIdBits = 4;
    static constexpr uint64_t kSessionIdBits = 22;
    static constexpr uint64_t kFrameIdBits = 34;
    // The SLAM data model's camera value for a whole frame (no camera record).
    static constexpr int32_t kWholeFrame = 17765;
    // Fewer gathered points are not a keyframe.
    static constexpr size_t kMinKeyframePoints = 40;
    // With fewer query points with depth the query uses PnP, else the hybrid solver.
    static constexpr int32_t kMinDepthPointsForHybrid = 100;

    // Features gathered from the World for an insertion or a query.
    struct GatheredFeatures {
        std::vector<std::array<float, 2>> pixels;  // queries only
        std::vector<std::array<float, 3>> points;  // camera frame; NaN where no depth
        std::vector<uint8_t> descriptors;          // 32 bytes per row, one per point
        ImageMetadata metadata;                    // the camera's intrinsics and times
        Pose3f cameraPose;                         // insertions: the camera's world pose
        Pose3f cameraInFrame = Pose3f::identity(); // queries: the camera's pose in its frame
        uint64_t sessionId = ~uint64_t(0);
        uint64_t frameId = ~uint64_t(0);
        int32_t camera = -1; // as requested; −1 when the query chose
        int32_t pointsWithDepth = 0;
        bool found = false;
    };

    MultiSessionKeyframeIndex(const IndexSettings& indexSettings, const RelocalizationSettings& relocalizationSettings);
    ~MultiSessionKeyframeIndex() override;

    // Hands the result over as the base does; then notes the winning keyframe's frame id and
    // camera in the sparse World as the last relocalisation (a World task).
    bool applyLatestResult(Tracker& tracker) override;
    void processFrameSet(Tracker& tracker, const KV::SynchronizedFrameSet& frames, BVVector3<float> gravity,
                         bool wait) override;
    // Status code above 3 and collection on; no quality test.
    bool shouldCollectKeyframe(Tracker& tracker) override;

    // The key of camera, session and frame: frame << 26 | session << 4 | camera in 64-bit
    // two's complement, camera −1 and 17765 taken as 0. keyframeKey checks the ranges first:
    // an id beyond its bits is logged ("cameraId out of range", "sessionId out of range",
    // "frameId out of range") and gives false, since its key would name another keyframe.
    static int64_t packKeyframeKey(int64_t camera, uint64_t session, uint64_t frame);
    static bool keyframeKey(int64_t camera, uint64_t session, uint64_t frame, int64_t& key);
    // The camera, session and frame a key packs.
    static void unpackKeyframeKey(int64_t key, int32_t& camera, uint64_t& session, uint64_t& frame);
    // The next camera of a query over a rig of `cameras` cameras from the cursor (−1 at first):
    // 0, 2, 3, …, n − 1, 0, 2, …; camera 1 (the second of the first pair) is never chosen.
    static int32_t nextQueryCamera(int32_t& cursor, int32_t cameras);

    // Gathers the live frame's features (the whole frame, or camera record `camera`) and files
    // them under its key; true when an insertion was queued. Wait: return once it has run.
    bool collectKeyframe(SparseTracker& sparse, bool wait, bool rebuildIndex, int32_t camera, double timestamp);
    // Queues the insertion of gathered features (at least 40 points, ids in range).
    bool insertGathered(const GatheredFeatures& features, bool wait, bool rebuildIndex);
    // Gathers the live frame's query features on the World's queue and queues one query unless
    // one is queued or running.
    void requestRelocalization(SparseTracker& sparse, bool wait, int32_t camera);
    // The live frame's query features (the whole frame, or camera record `camera`; −1 lets the
    // query choose), gathered on the World's queue; false without a live frame or keypoints. A
    // record without keypoints is prepared first; the image handles that takes are emptied again.
    static bool gatherQueryFeatures(SparseTracker& sparse, int32_t camera, GatheredFeatures& out);
    // The query of gathered features, as it runs on the relocalisation queue: the solver chosen
    // by the points with depth, PnP again after a failed hybrid solve with enough 2-D inliers,
    // and the poses carried from the camera to its frame.
    QueryReport runGatheredQuery(const GatheredFeatures& features);

    int32_t cameraCursor() const { return m_cameraCursor; }

private:
    int32_t m_cameraCursor = -1;
};

} // namespace bv

#pragma once

// The keyframe place-recognition index: while the tracker reports good tracking it collects
// keyframes (ORB features of the grey image that have a depth, turned into world points with the
// keyframe's pose, their 32-byte descriptors appended to one matrix over which an LSH index is
// rebuilt per keyframe); when the tracker is lost it matches the live image against that matrix,
// estimates the camera pose by RANSAC (rigid 3-D/3-D, hybrid 3-D/3-D and 2-D/3-D, or PnP), names
// the keyframe most inliers belong to, optionally checks the pose against the map's rendered
// depth, and hands the newest result to the tracker on a later frame.
//
// Threads: processFrameSet and applyLatestResult run on the tracking thread and only decide, copy
// the frame data and enqueue. Insertions run on the index's keyframe queue (priority 4), queries
// on its relocalisation queue (priority 2); at most one query is queued or running, a request
// meanwhile is dropped. A query waits for the insertions queued before it, and the hand-over at
// the next frame waits for the query, so its result lands at a fixed frame. The editing operations (loop closure, engine back ends) may run on other
// threads but must not overlap one another. Locks: points before row keys where both are held;
// the LSH-index lock and the keyframe lock are taken alone. reset, deserialize and the destructor
// drain both queues first and take no member lock, so they must not overlap the other calls.
// Every refusal is silent: an empty result (sensor code −1).

#include "features/lsh/DescriptorMatrix.h"
#include "frames/geometry/FramePool.h"
#include "mapping/places/PlaceRecognizer.h"
#include "tracking/records/ReferencedPose.h"

#include "base/dispatch/DispatchQueue.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class CameraImage;
class DepthFrameData;

namespace bv {

class LshIndex;
class OrbFeatureExtractor;
class SharedRendererState;

// The referenced pose of a result (pose, sensor code as frame id, the two extrinsic poses).
ReferencedPose referencedPoseOf(const RelocalizerResult& result);
// A result holding the record's poses and code; time 0 and key −1.
RelocalizerResult resultOfReferencedPose(const ReferencedPose& record);

class KeyframeIndex : public PlaceRecognizer
{
public:
    // What the index keeps and how it extracts features. Defaults are the engine's.
    struct IndexSettings {
        int32_t poolCapacity = 200;
        int32_t poolMinimum = 1;
        float poolTranslationCell = 0.2f; // metres
        float poolRotationCell = 0.2f;    // radians
        float minDepth = 0.5f;            // metres, inclusive
        float maxDepth = 3.0f;            // metres, inclusive
        int32_t featureKind = 0;          // 0: ORB; anything else extracts nothing
        int32_t featureCount = 500;
        bool extractorSpatialFilter = false;
        int32_t extractorFilterParam1 = 4;
        int32_t extractorFilterParam2 = 5;
        bool extractorPerKeypointGravity = false;
        float extractorGravityAngleOffset = 90.0f; // degrees; saved with the index
        int32_t lshTableCount = 12;
        int32_t lshKeySize = 20;
        int32_t lshProbeLevel = 0;

        // What option documents may ask for. The pool keeps up to poolCapacity + 1 keyframes of
        // featureCount descriptor rows each; at both limits that matrix (1.6 GB) still fits what
        // the hashing index accepts (LshIndex::kMaxDatasetBytes).
        static constexpr int32_t kMinPoolCapacity = 0; // one keyframe
        static constexpr int32_t kMaxPoolCapacity = 5000;
        static constexpr int32_t kMinFeatureCount = 0;
        static constexpr int32_t kMaxFeatureCount = 10000;
    };

    // How the index matches, verifies and collects.
    struct RelocalizationSettings {
        int32_t maxDescriptorDistance = 35; // a match needs a Hamming distance below this
        float ratioThreshold = 1.0f;        // and best / second best below this
        int32_t inputMode = -1;  // 0 one image with depth; 1 colour with a depth frame; 2 multi-camera
        int32_t solverKind = 0;  // 0 rigid 3-D/3-D; 1 hybrid; 2 PnP
        uint64_t ransacIterations = 1000;
        float inlierDistance3d = 0.02f; // metres
        uint64_t stopCount3d = 500;
        uint64_t minInliers3d = 30;     // a 3-D pose needs more inliers than this
        float inlierDistance2d = 4.0f;  // pixels
        uint64_t stopCount2d = 500;
        uint64_t minInliers2d = 25;     // a 2-D pose needs more inliers than this
        bool denseCheck = false;
        float maxCorrectionTranslation = 0.3f; // metres
        float maxCorrectionRotation = 15.0f;   // degrees
        int32_t keyframePolicy = 1; // 0 never; 1 when the pool accepts; 2 also below 40°/s
        float minTrackingQuality = 0.0f;
        bool keepImages = false;
    };

    // One keyframe: its camera-to-world pose, its grey image (kept only with keepImages) and its
    // descriptor rows [firstRow, endRow).
    struct KeyframeRecord {
        Pose3f pose;
        std::shared_ptr<CameraImage> image;
        int32_t firstRow = 0;
        int32_t endRow = 0;
    };
    // The key of the keyframe that owns a descriptor row.
    using RowKey = int64_t;

    // The outcome of one verification.
    struct QueryReport {
        RelocalizerResult result;
        int32_t solverUsed = -1; // 0 rigid, 1 hybrid, 2 PnP; −1 none ran
        int32_t pairCount2d = -1;
        int32_t pairCount3d = -1;
        int32_t inlierCount3d = -1;
        int32_t inlierCount2d = -1;
        RelocalizerResult rejectedPose; // a solver pose whose inliers did not pass
    };

    // The matches of one query: entry i of the lists of one kind belongs together.
    struct Correspondences {
        std::vector<std::array<float, 3>> cameraPoints3d; // query camera frame, metres
        std::vector<std::array<float, 3>> worldPoints3d;
        std::vector<int64_t> keys3d;
        std::vector<std::array<float, 2>> pixels2d;       // query grey-image pixels
        std::vector<std::array<float, 3>> worldPoints2d;
        std::vector<int64_t> keys2d;
    };

    // Query features given by the caller: pixels, optional camera-frame points (NaN z: none) and
    // 32-byte descriptor rows in the same order.
    struct QueryFeatures {
        std::vector<std::array<float, 2>> pixels;
        std::vector<std::array<float, 3>> points; // empty, or one per pixel
        DescriptorMatrix descriptors;
    };

    static constexpr int32_t kKeyframeQueuePriority = 4;
    static constexpr int32_t kRelocalizationQueuePriority = 2;
    // Keyframe collection under policy 2 needs a turn rate below this.
    static constexpr double kMaxCollectionTurnRate = 40.0; // degrees per second
    static constexpr double kTurnRateInterval = 0.1;       // seconds

    KeyframeIndex(const IndexSettings& indexSettings, const RelocalizationSettings& relocalizationSettings);
    ~KeyframeIndex() override;
    KeyframeIndex(const KeyframeIndex&) = delete;
    KeyframeIndex& operator=(const KeyframeIndex&) = delete;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // 0 for a form whose records read but are not those of a whole saved index (isWholeSavedForm),
    // as for a damaged one.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    // Whether the tags of a saved form's top-level records, in file order, are those of a whole
    // saved index: the records serialize writes (or an older form deserialize reads), none
    // missing and none after them. A file cut at a record boundary, whose records all read whole,
    // is not; nor are the records of another saved object.
    static bool isWholeSavedForm(const std::vector<uint32_t>& tags);
    uint64_t serializedSize() const override;

    void reset() override;
    bool applyLatestResult(Tracker& tracker) override;
    void processFrameSet(Tracker& tracker, const KV::SynchronizedFrameSet& frames, BVVector3<float> gravity,
                         bool wait) override;
    // Takes a renderer sharing the scene renderer's GL objects for the dense check; null is
    // ignored.
    void setRenderContext(MeshRendererVboGLES2* sceneRenderer) override;
    bool hasKeyframes() const override;
    bool collectsKeyframes() const override;
    bool lastInsertionTiming(double& timestamp, double& durationMs) const override;
    bool lastQueryTiming(double& timestamp, double& durationMs) const override;
    RelocalizerResult relocalize(const DepthImage& depth, std::shared_ptr<CameraImage> grey,
                                 std::shared_ptr<MultiCameraColorFrame> colour, BVVector3<float> gravity,
                                 std::shared_ptr<CameraImage> debugImage) override;

    // Relocalises the frame set's first colour image with its depth at once, on the caller's
    // thread, whatever the tracker's state: for a tracker that has no pose in the map yet. An
    // empty result without both images, with NaN gravity or in the multi-camera input mode.
    RelocalizerResult relocalizeFrameSetNow(const KV::SynchronizedFrameSet& frames, BVVector3<float> gravity);

    // Tracking status code at least 4, quality at least minTrackingQuality (NaN fails) and
    // collection on.
    virtual bool shouldCollectKeyframe(Tracker& tracker);
    // The collection policy at time t: policy 1 true, 2 the turn-rate test, others false.
    bool collectionGateAtTime(Tracker& tracker, double time);

    // Detects ORB features on grey (8-bit, intrinsics in its metadata) where depth (millimetres,
    // its own intrinsics) lies in [minDepth, maxDepth], stores them as world points with pose
    // (camera to world) under key, and with rebuildIndex builds a new LSH index over every row.
    // debugImage (four bytes a pixel, may be null) gets a mark per kept feature. True when at
    // least one feature was stored. The insertion timing is set whatever happens.
    bool insertKeyframe(int64_t key, const DepthImage& depth, const std::shared_ptr<CameraImage>& grey,
                        BVVector3<float> gravity, const Pose3f& pose, const std::shared_ptr<CameraImage>& debugImage,
                        bool rebuildIndex);

    // Editing (loop closure, scene export, the multi-session index). None may overlap another
    // insertion or removal; queries may run meanwhile.
    //
    // Stores the camera-frame points (metres) whose depth lies in [minDepth, maxDepth] with their
    // descriptor rows (row i describes point i) under key, as world points through pose; no
    // feature detection, gravity test or timing. False, the index unchanged, when no point is
    // usable, the descriptors do not give one row per point, or their width differs from the
    // stored rows'.
    bool insertKeyframeFeatures(int64_t key, const Pose3f& pose, const std::vector<std::array<float, 3>>& points,
                                const DescriptorMatrix& descriptors, const std::shared_ptr<CameraImage>& image,
                                bool rebuildIndex);
    // Moves the keyframe's own world points with the change from its stored pose to pose.
    void updateKeyframePose(int64_t key, const Pose3f& pose);
    // Drops every row of the key, keeps the others in order (the row ranges of the keyframes
    // after it move down with them) and forgets its record. Without rebuildIndex the LSH index
    // keeps the old row numbers until the next rebuild.
    void removeKeyframe(int64_t key, bool rebuildIndex);

    // A query with features the caller extracted; image gives the time and the intrinsics.
    QueryReport relocalizeFeatures(const CameraImage& image, const QueryFeatures& features,
                                   const std::shared_ptr<CameraImage>& debugImage);

    // The newest relocalisation report (the initial one before any query).
    QueryReport pendingReport() const;

    // Read-outs, each under its lock.
    size_t keyframeCount() const;
    size_t pointCount() const;
    bool keyframe(int64_t key, KeyframeRecord& out) const;
    std::vector<RowKey> rowKeys() const;
    std::vector<std::array<float, 3>> worldPoints() const;
    const IndexSettings& indexSettings() const { return m_indexSettings; }
    const RelocalizationSettings& relocalizationSettings() const { return m_settings; }
    const FramePool& keyframePool() const { return m_pool; }
    // A copy of the descriptor rows, packed (rows × cols bytes) with their width. Like every
    // reader of the descriptors it must not overlap an insertion or removal.
    std::vector<uint8_t> descriptorRows(uint64_t& cols) const;
    bool hasLshIndex() const;

    // Matching and verification steps of a query, public for loop closure and tests.
    bool matchImage(const DepthImage& depth, const CameraImage& grey, BVVector3<float> gravity,
                    Correspondences& out) const;
    bool matchFeatures(const QueryFeatures& features, Correspondences& out) const;
    // Lists of one kind that differ in length run no solver.
    QueryReport verifyMatches(double timestamp, const CameraImage& camera, const DepthImage* depth,
                              const Correspondences& matches, const std::shared_ptr<CameraImage>& debugImage);

protected:
    // Appends rows, row keys and the keyframe record; the common last steps of every insertion.
    void appendKeyframeRows(int64_t key, const Pose3f& pose, std::vector<std::array<float, 3>>&& worldPoints,
                            const DescriptorMatrix& descriptors, const std::shared_ptr<CameraImage>& image,
                            bool rebuildIndex);
    // Builds an LSH index over the current descriptor matrix and swaps it in.
    void rebuildLshIndex();
    // The hand-over of applyLatestResult: true, with the result handed, when the tracker took it.
    bool handOverLatestResult(Tracker& tracker, RelocalizerResult& handed);
    // Publishes a query's result as the pending one.
    void publishResult(const RelocalizerResult& result);
    void publishReport(const QueryReport& report);
    void setQueryTiming(double timestamp, double durationMs);
    void setInsertionTiming(double timestamp, double durationMs);
    void drainQueues() const;
    // What subclasses that gather their own features need of the per-frame state.
    void setCollectionTimestamp(double timestamp) { m_collectionTimestamp = timestamp; }
    EuclideanFramePool& pool() { return m_pool; }
    bool isBusy() const;
    void setBusy(bool busy);
    // Queues a block on the keyframe or the relocalisation queue; with wait, returns once it ran.
    void runOnKeyframeQueue(std::function<void()> block, bool wait);
    void runOnRelocalizationQueue(std::function<void()> block, bool wait);

    IndexSettings m_indexSettings;
    RelocalizationSettings m_settings;

private:
    struct RelocalizationJob;
    struct KeyframeJob;

    void runKeyframeJob(const KeyframeJob& job);
    void runRelocalizationJob(RelocalizationJob& job);
    // The dense check of a valid result against the map rendered at its pose.
    void denseCheck(QueryReport& report, const CameraImage& camera, const DepthImage& depth);
    void resetMembers();

    std::vector<std::array<float, 3>> m_worldPoints;
    mutable std::mutex m_pointsLock;
    // The descriptor rows (owned bytes; rows × stride).
    std::vector<uint8_t> m_descriptorBytes;
    uint64_t m_descriptorRows = 0;
    uint64_t m_descriptorCols = 0;
    uint64_t m_descriptorStride = 0;
    std::unique_ptr<LshIndex> m_lshIndex;
    mutable std::mutex m_indexLock;
    EuclideanFramePool m_pool;
    QueryReport m_pending;
    bool m_applied = false;
    mutable std::mutex m_resultLock;
    cxx_dispatch_queue_t m_keyframeQueue;
    cxx_dispatch_queue_t m_relocalizationQueue;
    bool m_busy = false;
    mutable std::mutex m_busyLock;
    double m_collectionTimestamp = 0.0;
    std::vector<RowKey> m_rowKeys;
    mutable std::mutex m_rowKeyLock;
    std::unordered_map<int64_t, KeyframeRecord> m_keyframes;
    mutable std::mutex m_keyframeLock;
    std::unique_ptr<SharedRendererState> m_renderer;
    std::array<double, 2> m_insertionTiming;
    mutable std::mutex m_insertionTimingLock;
    std::array<double, 2> m_queryTiming;
    mutable std::mutex m_queryTimingLock;
};

} // namespace bv

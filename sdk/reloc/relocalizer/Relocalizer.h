#pragma once

// The forest relocaliser: a place recogniser that gives a lost tracker its pose back from one
// RGB-D frame by scene-coordinate regression (PoseEstimation) against a regression forest
// trained from posed keyframes (ForestTraining). It matches no descriptors; its whole model is
// the forest, saved as the scene's relocalizer.dat (RelocalizerForm).
//
// Threads: the back end calls every public operation from its tracking thread. One estimation at
// a time runs as a job on the serial queue "relocalizer_pose_estimation_queue" (priority 2); a
// request while one is queued or running is dropped, not queued. The estimation's inner loops run
// on the pool "relocalizer_pool" (one worker per hardware thread). Training, deserialize, reset
// and setRenderContext first wait for the queue to drain, so no job reads a forest being replaced.
// Locks (result, busy, each timing pair) are held only for a copy and never together.

#include "mapping/places/PlaceRecognizer.h"
#include "reloc/forest/ForestTraining.h"
#include "reloc/forest/RegressionForest.h"
#include "reloc/relocalizer/PoseEstimation.h"

#include "base/dispatch/DispatchQueue.h"
#include "base/threads/ThreadPool.h"

#include <functional>
#include <memory>
#include <mutex>

namespace bv {
class SharedRendererState;
}

namespace bv::reloc {

class Relocalizer : public bv::PlaceRecognizer
{
public:
    using TrainingOptions = bv::reloc::TrainingOptions;
    using EstimationOptions = bv::reloc::EstimationOptions;

    static constexpr int32_t kEstimationQueuePriority = 2;

    // workerCount: the estimation pool's workers (0 or less: one per hardware thread).
    Relocalizer(const TrainingOptions& training, const EstimationOptions& estimation,
                int workerCount = -1);
    // Lets the queued and running job finish, then frees the forest and stops the pool.
    ~Relocalizer() override;
    Relocalizer(const Relocalizer&) = delete;
    Relocalizer& operator=(const Relocalizer&) = delete;

    // The saved form: a version record (2) and the forest record; forest size + 20 bytes.
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Resets, then reads the form: 0 with no forest on a missing or other version, 0 with an
    // empty forest on a missing or damaged forest record.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

    // Clears the keyframe training list and drops the forest; the online training state, the
    // pending result and the timings stay.
    void reset() override;
    // Hands the pending result, when there is one with a pose and a positive time, to a tracker
    // that wants relocalisation (true then); the slot is emptied either way.
    bool applyLatestResult(bv::Tracker& tracker) override;
    // Starts an estimation on the frame set's colour and depth frames when the tracker wants
    // relocalisation and none is in flight; wait: return only once it has published its result.
    // gravity: the up direction in the camera frame (all NaN when unknown).
    void processFrameSet(bv::Tracker& tracker, const KV::SynchronizedFrameSet& frames,
                         BVVector3<float> gravity, bool wait) override;
    // Keeps a renderer sharing the scene renderer's objects (on a GL context of its own), which
    // estimation refines its pose against when refineWithMap is set; replaces the one held before.
    // Null does nothing. Waits for the queue like the other set-up operations.
    void setRenderContext(bv::MeshRendererVboGLES2* sceneRenderer) override;
    // Whether it has anything to relocalise against: a trained forest.
    bool hasKeyframes() const override { return m_forest != nullptr; }
    bool lastInsertionTiming(double& timestamp, double& durationMs) const override;
    bool lastQueryTiming(double& timestamp, double& durationMs) const override;

    // Training input, one posed keyframe at a time (colour camera to scene, metres); trainNow
    // trains the forest from everything stored (trainingPass 2 retrains a present forest in
    // place, anything else starts a new one). gravity: the up direction, NaN when unknown.
    void insertFrame(const uint32_t* trainingPass, const DepthImage& depth, const CameraImage& grey,
                     const CameraImage& colour, const float gravity[3], const Pose3f& pose,
                     bool trainNow);

    // One estimation against the forest on the calling thread (the job's body); records the
    // query timing.
    RelocalizerResult estimatePose(const DepthImage& depth, const CameraImage& grey,
                                   const CameraImage& colour, const float gravity[3],
                                   CameraImage* debugImage, EstimationTrace* trace = nullptr);

    // For tests and tools.
    const RegressionForest* forest() const { return m_forest.get(); }
    bool busy() const;
    bool hasMapRenderer() const { return m_map != nullptr; }
    RelocalizerResult pendingResult() const;
    // Called on the queue's thread at the start of every job (tests hold a job with it).
    void setJobStartHook(std::function<void()> hook);
    size_t storedKeyframes() const { return m_keyframes.size(); }
    size_t storedSampleSets() const { return m_sampleSets.size(); }

private:
    struct Job;
    void runEstimationJob(const Job& job);
    void drainQueue() const;
    void recordTiming(std::mutex& lock, double& timestamp, double& duration, const CameraImage& grey,
                      double startMs) const;

    TrainingOptions m_trainingOptions;
    EstimationOptions m_estimationOptions;
    TrainingKeyframeList m_keyframes;
    std::vector<SplitFeature> m_splitFeaturePool;
    std::vector<OnlineSampleSet> m_sampleSets;
    std::unique_ptr<RegressionForest> m_forest;

    mutable std::mutex m_resultLock;
    RelocalizerResult m_pendingResult;
    mutable std::mutex m_busyLock;
    bool m_busy = false;
    double m_minimumResultTime = 0.0;
    ThreadPool::Ptr m_pool;
    std::function<void()> m_jobStartHook;
    std::unique_ptr<bv::SharedRendererState> m_map; // the sharing renderer, or null

    mutable std::mutex m_trainingTimingLock;
    double m_trainingTimestamp;
    double m_trainingDuration;
    mutable std::mutex m_queryTimingLock;
    double m_queryTimestamp;
    double m_queryDuration;

    cxx_dispatch_queue_t m_queue; // last: released first, so no job outlives what it reads
};

} // namespace bv::reloc

/*
 * Runs pose estimation off the caller's thread and hands the outcome over through a one-element
 * slot. processFrameSet copies a frame set into a Job and queues it; the queue's thread registers
 * the depth if needed, estimates against the forest and stores the result, which a later
 * applyLatestResult passes to the tracker. The busy flag is raised before queuing and lowered
 * after publishing, so at most one job from there is in flight. Operations that replace the
 * forest, the map renderer or the hook drain the queue first, because jobs read those members
 * without a lock.
 */
#include "reloc/relocalizer/Relocalizer.h"

#include "base/profiling/SteadyClock.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/kernels/ColorConversion.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "mapping/places/SharedRendererState.h"
#include "reloc/common/MapAlignment.h"
#include "reloc/common/TrackerRelocalization.h"
#include "reloc/forest/RelocalizerForm.h"
#include "tracking/records/ReferencedPose.h"
#include "tracking/tracker/Tracker.h"

#include <cmath>
#include <limits>

namespace bv::reloc {

namespace {

// Marks a timing that has not been recorded yet; timingPair tests for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kQueueLabel = "relocalizer_pose_estimation_queue";
constexpr const char* kPoolName = "relocalizer_pool";

// The first of the three frames that carries a payload wins, in the order listed; null when none
// does.
std::shared_ptr<ColorFrameData> colourPayloadOf(const KV::SynchronizedFrameSet& frames)
{
    for (const auto* frame : {&frames.colorFrame, &frames.visibleFrame, &frames.multiCameraColorFrame}) {
        if (*frame && (*frame)->that() && (*frame)->that()->payload)
            return (*frame)->that()->payload;
    }
    return nullptr;
}

// The frame's three-channel image, converted into an image of the job's own (the payload's cached
// copy is left alone: other threads may share the payload). False when its planes are not whole.
bool rgbImageOf(const ColorFrameData& frame, CameraImage& image)
{
    if (!frame.planes || !frame.lumaIsWhole() || !frame.chromaIsWhole())
        return false;
    const CameraImage& luma = frame.planes->luma;
    image.allocate(luma.width, luma.height, 3);
    convertYCbCrToRgb(luma.width, luma.height, luma.pixels.data(), luma.stride, frame.planes->chroma.pixels.data(),
                      frame.planes->chroma.stride, image.pixels.data(), image.stride);
    // Pose estimation reads the reference camera's intrinsics and the result's time from this
    // image, so the metadata must travel with the pixels.
    image.metadata = frame.metadata;
    return true;
}

} // namespace

// Everything one estimation needs, owned by the job itself, so the caller may release or reuse its
// frames as soon as processFrameSet returns.
struct Relocalizer::Job {
    float gravity[3];
    std::shared_ptr<CameraImage> colour;
    std::shared_ptr<CameraImage> grey;
    std::shared_ptr<DepthFrameData> depth;
    bool needsRegistration = false;
};

Relocalizer::Relocalizer(const TrainingOptions& training, const EstimationOptions& estimation,
                         int workerCount)
    : m_trainingOptions(training),
      m_estimationOptions(estimation),
      m_pendingResult(emptyRelocalizerResult(0.0)),
      m_pool(ThreadPool::create(kPoolName, workerCount)),
      m_trainingTimestamp(kNaN),
      m_trainingDuration(kNaN),
      m_queryTimestamp(kNaN),
      m_queryDuration(kNaN)
{
    const auto attribute =
        cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_serial(), kEstimationQueuePriority);
    // The queue is serial, so two jobs never compete for the pool, which can run only one job at a
    // time.
    m_queue = cxx_dispatch_queue_create(kQueueLabel, attribute, nullptr);
}

Relocalizer::~Relocalizer()
{
    // The queue's destruction runs what is queued and joins its thread: no job is left to read
    // the forest or the pool freed below.
    m_queue.reset();
    m_keyframes.clear();
    m_forest.reset();
    m_map.reset(); // the renderer, then its context
    m_pool.reset();
}

// An empty block run synchronously on a serial queue returns only after every block queued before
// it has finished. Calling this from a job, or from the job start hook, would make the queue wait
// for itself.
void Relocalizer::drainQueue() const { cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {}); }

uint64_t Relocalizer::serialize(bv::SerializationBuffer& buffer) const
{
    return writeRelocalizerForm(buffer, m_forest.get());
}

uint64_t Relocalizer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    // Also drains the queue, so no job is reading m_forest while the reader below fills it.
    reset();
    return readRelocalizerForm(source, offset, m_forest);
}

uint64_t Relocalizer::serializedSize() const { return relocalizerFormSize(m_forest.get()); }

void Relocalizer::reset()
{
    drainQueue();
    m_keyframes.clear();
    m_forest.reset();
}

// While the tracker does not want relocalisation the slot is left as it is; otherwise a result is
// taken out before it is checked, so each is offered once at most.
bool Relocalizer::applyLatestResult(bv::Tracker& tracker)
{
    if (!bv::wantsRelocalization(tracker))
        return false;
    RelocalizerResult taken;
    {
        // Copying and emptying happen under one lock; a result published between two separate
        // locks would be wiped unseen.
        std::lock_guard<std::mutex> lock(m_resultLock);
        taken = m_pendingResult;
        m_pendingResult = emptyRelocalizerResult(0.0);
    }
    if (!taken.isValid())
        return false;
    // Written as a negated comparison so that a NaN time is refused too. With the minimum at 0.0,
    // a result at time 0.0 is also refused, since 0.0 > 0.0 is false.
    if (!(taken.timestamp > m_minimumResultTime))
        return false;
    ReferencedPose sample;
    sample.pose = taken.cameraPose;
    sample.frameId = taken.sensorCode;
    sample.frameTransform1 = taken.extrinsicPoses[0];
    sample.frameTransform2 = taken.extrinsicPoses[1];
    tracker.applyPoseSample(sample, taken.timestamp);
    return true;
}

void Relocalizer::processFrameSet(bv::Tracker& tracker, const KV::SynchronizedFrameSet& frames,
                                  BVVector3<float> gravity, bool wait)
{
    if (!bv::wantsRelocalization(tracker))
        return;
    const std::shared_ptr<ColorFrameData> colour = colourPayloadOf(frames);
    const std::shared_ptr<DepthFrameData> depth =
        frames.depthFrame && frames.depthFrame->that() ? frames.depthFrame->that()->payload : nullptr;
    auto rgb = std::make_shared<CameraImage>();
    // Unusable input returns here, before the busy flag is raised, so there is nothing to undo.
    if (!colour || !depth || !rgbImageOf(*colour, *rgb))
        return;
    {
        std::lock_guard<std::mutex> lock(m_busyLock);
        if (m_busy)
            return;
        // Testing and raising the flag under one lock lets a single caller claim the slot. From
        // here on the job must be queued, since only runEstimationJob lowers the flag again.
        m_busy = true;
    }
    auto job = std::make_shared<Job>();
    job->gravity[0] = gravity.x;
    job->gravity[1] = gravity.y;
    job->gravity[2] = gravity.z;
    job->grey = std::make_shared<CameraImage>();
    colour->copyPixelsTo(*job->grey);
    job->colour = std::move(rgb);
    job->depth = std::make_shared<DepthFrameData>();
    job->depth->copyFrom(*depth);
    // Depth that carries extrinsics for the grey camera and is not registered to it yet is
    // registered in the job; depth without them is taken as registered already.
    const int32_t camera = static_cast<int8_t>(job->grey->metadata.cameraKind);
    job->needsRegistration = !depth->metadata.isRegisteredTo(camera) &&
                             !depth->metadata.referencePose(camera).hasNaN();
    // The lambda holds the job by shared pointer but this as a raw pointer; that works because the
    // destructor finishes the queue before it frees any member.
    cxx_dispatch_async(m_queue, kDispatchPriorityOrdinary, [this, job] { runEstimationJob(*job); });
    if (wait)
        drainQueue();
}

// Publishes before lowering the busy flag, so whoever sees the flag down finds this job's result
// already stored. An estimation that found no pose overwrites the slot as well, with its empty
// result.
void Relocalizer::runEstimationJob(const Job& job)
{
    if (m_jobStartHook)
        m_jobStartHook();
    DepthFrameData* depth = job.depth.get();
    // Declared outside the branch because depth may point to it until the estimation is done.
    DepthFrameData registered;
    if (job.needsRegistration) {
        depth->registerDepthMetadata(registered, job.grey->metadata.intrinsics,
                                     static_cast<int8_t>(job.grey->metadata.cameraKind));
        depth = &registered;
    }
    depth->prepareMillimeters();
    const RelocalizerResult result =
        estimatePose(depth->millimeterImage, *job.grey, *job.colour, job.gravity, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_resultLock);
        m_pendingResult = result;
    }
    std::lock_guard<std::mutex> lock(m_busyLock);
    m_busy = false;
}

void Relocalizer::setRenderContext(bv::MeshRendererVboGLES2* sceneRenderer)
{
    drainQueue();
    if (!sceneRenderer)
        return;
    // The old renderer is released before the new one is made, so the two never exist side by
    // side.
    m_map.reset();
    m_map = shareMapRenderer(sceneRenderer);
}

// The time is the grey frame's mid-exposure and the duration is wall-clock milliseconds since
// startMs. Both are worked out before locking, then written together so a reader cannot pair
// values from two runs.
void Relocalizer::recordTiming(std::mutex& lock, double& timestamp, double& duration,
                               const CameraImage& grey, double startMs) const
{
    const double time = computeColorFrameTiming(grey.metadata).midExposure;
    const double elapsed = bv::nowInMilliseconds() - startMs;
    std::lock_guard<std::mutex> guard(lock);
    timestamp = time;
    duration = elapsed;
}

namespace {

// Takes the stored values by reference so that they are read only once the lock is held. If either
// is NaN, both outputs become NaN.
bool timingPair(std::mutex& lock, const double& timestamp, const double& duration, double& outTime,
                double& outDuration)
{
    std::lock_guard<std::mutex> guard(lock);
    if (std::isnan(timestamp) || std::isnan(duration)) {
        outTime = outDuration = kNaN;
        return false;
    }
    outTime = timestamp;
    outDuration = duration;
    return true;
}

} // namespace

bool Relocalizer::lastInsertionTiming(double& timestamp, double& durationMs) const
{
    return timingPair(m_trainingTimingLock, m_trainingTimestamp, m_trainingDuration, timestamp, durationMs);
}

bool Relocalizer::lastQueryTiming(double& timestamp, double& durationMs) const
{
    return timingPair(m_queryTimingLock, m_queryTimestamp, m_queryDuration, timestamp, durationMs);
}

// Called directly rather than from a job, it needs an idle queue, as it uses the same pool. The
// timing is recorded even when no pose was found.
RelocalizerResult Relocalizer::estimatePose(const DepthImage& depth, const CameraImage& grey,
                                            const CameraImage& colour, const float gravity[3],
                                            CameraImage* debugImage, EstimationTrace* trace)
{
    const double start = bv::nowInMilliseconds();
    // The qualified name selects the free function; unqualified, the call would find this member
    // instead.
    RelocalizerResult result = bv::reloc::estimatePose(m_forest.get(), m_estimationOptions, *m_pool, m_map.get(),
                                                       depth, grey, colour, gravity, debugImage, trace);
    recordTiming(m_queryTimingLock, m_queryTimestamp, m_queryDuration, grey, start);
    return result;
}

void Relocalizer::insertFrame(const uint32_t* trainingPass, const DepthImage& depth,
                              const CameraImage& grey, const CameraImage& colour,
                              const float gravity[3], const Pose3f& pose, bool trainNow)
{
    // Taken before the drain, so the recorded duration includes any wait for a running job.
    const double start = bv::nowInMilliseconds();
    drainQueue();
    const RollMatrix roll = RollMatrix::fromGravity(gravity[0], gravity[1], gravity[2]);
    const int32_t method = m_trainingOptions.trainingMethod;
    // Method 0 keeps the whole keyframe, while method 1 keeps only the samples drawn from it. Any
    // other value stores nothing, and with trainNow set trains nothing either.
    if (method == 0) {
        m_keyframes.push_back(std::make_shared<TrainingKeyframe>(depth, grey, colour, roll, pose));
    } else if (method == 1) {
        // The pool is generated once and then kept, because the stored sample sets and the later
        // training must work with the same features.
        if (m_splitFeaturePool.empty()) {
            ForestEngine engine(0);
            // A negative size is raised to 0 before the cast; −1 would otherwise become
            // 4294967295.
            generateSplitFeatures(static_cast<uint32_t>(std::max(m_trainingOptions.featurePoolSize, 0)),
                                  static_cast<uint32_t>(m_trainingOptions.featureKind),
                                  splitFeatureDistributions(m_trainingOptions), m_splitFeaturePool,
                                  engine);
        }
        const TrainingKeyframe frame(depth, grey, colour, roll, pose);
        m_sampleSets.push_back(sampleOnlineFrame(frame, m_trainingOptions, m_splitFeaturePool,
                                                 m_estimationOptions.minDepth,
                                                 m_estimationOptions.maxDepth));
    }
    if (trainNow) {
        const uint32_t pass = trainingPass ? *trainingPass : 0;
        // A fresh generator seeded with 0 for each training makes the random draws start from the
        // same state every time.
        ForestEngine engine(0);
        // A missing pass counts as 0. Replacing the forest frees the old one, which the drain
        // above allows.
        if (!m_forest || pass < kRetrainingPass)
            m_forest = std::make_unique<RegressionForest>();
        if (method == 0)
            trainForestFromKeyframes(*m_forest, pass, m_trainingOptions, m_keyframes, engine);
        else if (method == 1)
            trainForestFromSampleSets(*m_forest, m_trainingOptions, m_splitFeaturePool, m_sampleSets, engine);
    }
    recordTiming(m_trainingTimingLock, m_trainingTimestamp, m_trainingDuration, grey, start);
}

bool Relocalizer::busy() const
{
    std::lock_guard<std::mutex> lock(m_busyLock);
    return m_busy;
}

// Returns a copy and leaves the slot filled, unlike applyLatestResult.
RelocalizerResult Relocalizer::pendingResult() const
{
    std::lock_guard<std::mutex> lock(m_resultLock);
    return m_pendingResult;
}

void Relocalizer::setJobStartHook(std::function<void()> hook)
{
    // Keeps the hook from being replaced while a job is calling it.
    drainQueue();
    m_jobStartHook = std::move(hook);
}

} // namespace bv::reloc

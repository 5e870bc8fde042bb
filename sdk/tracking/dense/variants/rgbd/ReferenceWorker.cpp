/*
 * Runs each tracked frame through a one-place mailbox and publishes the result as the reference
 * the tracker aligns against. submitFrame and reset write the pending request; processRequest
 * takes it, on the thread or in the caller, builds in the back slot under the process mutex and
 * takes the reference mutex just to compare times and publish. Serial numbers let waiters learn
 * that nothing is outstanding, even when requests were overwritten. Lock order is process mutex
 * first, then either the request or the reference mutex.
 */
#include "tracking/dense/variants/rgbd/ReferenceWorker.h"

#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/dense/variants/rgbd/ReferencePointModel.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

constexpr int kKeyframeViewVerbosity = 2;
constexpr int kReferenceViewVerbosity = 3;

void showGrey(const CameraImage* image, const char* label)
{
    if (!image || image->width <= 0)
        return;
    VisualImage view;
    view.pixels = image->pixels.data();
    view.width = image->width;
    view.height = image->height;
    view.stride = image->stride;
    VisualLogger::instance().showGrayImage(view, label);
}

void showDepth(const DepthImage& depth, const char* label)
{
    if (depth.width <= 0)
        return;
    VisualImage view;
    view.pixels = depth.pixels.data();
    view.width = depth.width;
    view.height = depth.height;
    view.stride = depth.stride;
    VisualLogger::instance().showDepthImage(view, label, 0.001f);
}

// |ta − tb|² and the cosine of the rotation between two poses, in double.
void poseDistance(const Pose3f& a, const Pose3f& b, double& squaredDistance, double& cosine)
{
    squaredDistance = 0;
    // Elements 0 to 8 of m hold the rotation and 9 to 11 the translation.
    for (int i = 9; i < 12; ++i) {
        const double d = double(a.m[i]) - double(b.m[i]);
        squaredDistance += d * d;
    }
    // The sum of element products is the trace of aᵀb, which is 1 + 2·cos(angle): a 5 degree turn
    // gives about 2.9924, hence cosine 0.9962. The clamp catches rounding that would push it just
    // past ±1.
    double trace = 0;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            trace += double(a.r(r, c)) * double(b.r(r, c));
    cosine = std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0));
}

} // namespace

void ReferenceWorker::Thread::run()
{
    while (waitForWakeUp()) {
        // waitUntilNoReference wakes the thread in the inline mode too; the request then belongs
        // to the submitting call.
        if (!m_owner.runsOnThread())
            continue;
        std::function<void()> hook;
        {
            // The hook is copied so that it runs unlocked: one that blocks does not hold up
            // setBeforeProcessHook.
            std::lock_guard<std::mutex> lock(m_owner.m_hookMutex);
            hook = m_owner.m_beforeProcess;
        }
        if (hook)
            hook();
        m_owner.processRequest();
    }
}

ReferenceWorker::ReferenceWorker()
    : m_ring(size_t(kKeyframeRingCapacity)), m_thread(*this)
{
    m_thread.start();
}

ReferenceWorker::~ReferenceWorker() { m_thread.stop(); }

void ReferenceWorker::setModes(bool asynchronous, bool synchronous)
{
    m_asynchronous = asynchronous;
    m_synchronous = synchronous;
}

void ReferenceWorker::setBeforeProcessHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_hookMutex);
    m_beforeProcess = std::move(hook);
}

int32_t ReferenceWorker::keyframeCount() const
{
    // The ring belongs to the process mutex, so this call blocks while a preparation is running.
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(m_processMutex));
    return m_ringCount;
}

bool ReferenceWorker::resetting()
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    return m_resetting;
}

void ReferenceWorker::runOrWake()
{
    // Call without the request mutex: the inline path locks it again in processRequest.
    if (runsOnThread())
        m_thread.wakeUp();
    else
        processRequest();
}

void ReferenceWorker::submitFrame(const ReferenceRequest& request)
{
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // Refused before a serial is drawn, so a dropped frame never counts as outstanding.
        if (m_resetting)
            return;
        m_pending = request;
        m_pending.kind = ReferenceRequest::kFrame;
        m_pending.serial = ++m_submittedSerial;
    }
    runOrWake();
}

void ReferenceWorker::reset()
{
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // From here until the last line no new frame is accepted, so none can enter between
        // clearing the front slot and refreshing the back slot and the ring.
        m_resetting = true;
        m_pending = ReferenceRequest();
        m_pending.kind = ReferenceRequest::kReset;
    }
    runOrWake();
    waitUntilNoReference();
    {
        // Waits for a preparation still running on the thread.
        std::lock_guard<std::mutex> process(m_processMutex);
        m_back = ReferenceSlot();
        std::fill(m_ring.begin(), m_ring.end(), Pose3f());
        m_ringHead = m_ringCount = 0;
    }
    {
        // Requests the reset replaced or dropped will never be processed.
        std::lock_guard<std::mutex> lock(m_referenceMutex);
        // If 7 was submitted, 5 finished and the reset replaced 7, this sets 7 and idleLocked
        // turns true; otherwise a waiter would wait on.
        m_finishedSerial = m_submittedSerial.load();
    }
    m_referenceCondition.notify_all();
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_resetting = false;
}

void ReferenceWorker::finishLocked(const ReferenceRequest& request)
{
    // Overwritten requests are covered by the later one: finishing 7 after 4 also settles 5 and 6.
    m_finishedSerial = std::max(m_finishedSerial, request.serial);
}

void ReferenceWorker::waitUntilNoReference()
{
    std::unique_lock<std::mutex> lock(m_referenceMutex);
    m_thread.wakeUp();
    // Written as a negation so that a NaN time counts as no reference, too.
    m_referenceCondition.wait(lock, [this] { return !(m_front.referenceTime > 0.0); });
}

void ReferenceWorker::setReferenceNow(const RgbdTrackerConfig& config, const DepthFrameData& depth,
                                      std::shared_ptr<CameraImage> intensity, const Pose3f& pose)
{
    // Must come before the process mutex is taken: a reset request on the thread needs that mutex
    // to clear the front slot. The wait ends only once the reference has been dropped or reset.
    waitUntilNoReference();
    std::lock_guard<std::mutex> process(m_processMutex);
    const double t = depth.metadata.computeExposureTiming().midExposure;
    m_back.referenceTime = m_back.processedTime = t;
    // Read before the move below empties the pointer; without an image the intrinsics stay
    // default.
    const KV::Intrinsics intensityIntrinsics =
        intensity ? intensity->metadata.intrinsics : KV::Intrinsics();
    m_back.frame->build(RgbdFrameSettings::from(config), depth, std::move(intensity),
                        depth.metadata.intrinsics, intensityIntrinsics, config.levelCount());
    m_back.frame->prepare();
    m_back.pose = pose;
    pushKeyframe(pose);
    {
        std::lock_guard<std::mutex> lock(m_referenceMutex);
        std::swap(m_front, m_back);
    }
    m_referenceCondition.notify_all();
}

void ReferenceWorker::pushKeyframe(const Pose3f& pose)
{
    const int32_t capacity = kKeyframeRingCapacity;
    // With head 3 and 10 poses held, index 13 % 10 = 3 overwrites the oldest pose and head moves
    // on to 4.
    m_ring[size_t((m_ringHead + m_ringCount) % capacity)] = pose;
    if (m_ringCount == capacity)
        m_ringHead = (m_ringHead + 1) % capacity;
    else
        ++m_ringCount;
}

bool ReferenceWorker::isNewKeyframe(const ReferenceRequest& request) const
{
    if (!request.trackedOk)
        return false;
    // An empty ring has nothing to compare with: the frame starts it.
    if (m_ringCount == 0)
        return true;
    const Pose3f& newest = m_ring[size_t((m_ringHead + m_ringCount - 1) % kKeyframeRingCapacity)];
    double squaredDistance, cosine;
    poseDistance(newest, request.pose, squaredDistance, cosine);
    // The cosine falls as the angle grows, hence the "less than". A move of 0.09 m (0.0081) is not
    // enough, 0.11 m (0.0121) is.
    return squaredDistance > kKeyframeSquaredDistance || cosine < std::cos(kKeyframeAngle) ||
           request.nonConvergedRun > kMaxNonConvergedRun;
}

void ReferenceWorker::processRequest()
{
    std::lock_guard<std::mutex> process(m_processMutex);
    ReferenceRequest request;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (m_resetting && m_pending.kind != ReferenceRequest::kReset)
            return;
        request = std::move(m_pending);
        // Moving leaves kind as it was, so without this a second wake-up would process the same
        // request again.
        m_pending = ReferenceRequest();
    }
    if (request.kind == ReferenceRequest::kReset) {
        {
            std::lock_guard<std::mutex> lock(m_referenceMutex);
            m_front = ReferenceSlot();
        }
        m_referenceCondition.notify_all();
        return;
    }
    if (request.kind != ReferenceRequest::kFrame)
        return;
    if (request.frameTime >= 0.0 && request.frame) {
        processFrameRequest(request);
        return;
    }
    {
        // A frame request without a frame or a valid time is still finished, so that idleLocked
        // can become true.
        std::lock_guard<std::mutex> lock(m_referenceMutex);
        finishLocked(request);
    }
    m_referenceCondition.notify_all();
}

void ReferenceWorker::processFrameRequest(ReferenceRequest& request)
{
    {
        std::unique_lock<std::mutex> lock(m_referenceMutex);
        // A reference newer than this frame came after the submission: only acknowledge. A frame
        // newer than the published reference is never stale: after the tracker dropped its
        // reference, an older frame still in preparation may be published first, and passing
        // over the newer one would leave the tracker on that older reference.
        if (request.frontTimeAtSubmit < m_front.referenceTime - kStaleTolerance &&
            request.frameTime <= m_front.referenceTime) {
            // Example: submitted against reference 1.00 while 1.10 is now in front, a frame of
            // 1.05 ends here, one of 1.15 goes on. The reference itself stays; only the
            // acknowledged time changes.
            m_front.processedTime = request.frameTime;
            finishLocked(request);
            ++m_processedFrames;
            lock.unlock();
            m_referenceCondition.notify_all();
            return;
        }
    }
    m_back.referenceTime = m_back.processedTime = request.frameTime;
    // Decided before the pose is pushed, or the frame would be compared with itself.
    const bool keyframe = isNewKeyframe(request);
    if (keyframe) {
        pushKeyframe(request.pose);
        if (VisualLogger::instance().verbosity() >= kKeyframeViewVerbosity && !request.frame->levels.empty())
            showGrey(request.frame->levels[0].intensity.get(), "modelKeyframe");
    }
    // Only the thread that runs this changes the front frame and pose, so reading them without
    // the reference mutex is safe; the tracker only reads them and writes scratch arrays.
    const bool rebuild = request.refreshReferenceEveryFrame || keyframe;
    if (rebuild) {
        m_back.pose = request.pose;
        RgbdTrackingFrame& back = *m_back.frame;
        const RgbdTrackingFrame& front = *m_front.frame;
        back.copyFrom(*request.frame);
        const bool shortFocal = !front.levels.empty() &&
                                front.levels[0].intensityIntrinsics.fx < kZoomOutFocalLength;
        if (shortFocal) {
            // The order matters: zooming out clears levelsReady and leaves the border empty, the
            // merge can fill such holes from carried points, and prepare must come last to work on
            // the final depth.
            zoomOut(back, kZoomOutFactor);
            if (request.mergeModel)
                mergeModel(back, front, m_back.pose.inversed() * m_front.pose);
        }
        back.prepare();
    } else {
        // Without a rebuild the front keeps its frame and pose, and only its times advance.
        m_back.pose = m_front.pose;
    }
    {
        std::lock_guard<std::mutex> lock(m_referenceMutex);
        if (m_back.referenceTime > m_front.referenceTime) {
            m_front.referenceTime = m_back.referenceTime;
            m_front.processedTime = request.frameTime;
            // The exchange hands the former front frame to the back slot, where the next rebuild
            // overwrites it.
            if (rebuild)
                std::swap(m_front.frame, m_back.frame);
            m_front.pose = m_back.pose;
        }
        // Finished even when the result was not newer and so not published.
        finishLocked(request);
        ++m_processedFrames;
        if (VisualLogger::instance().verbosity() >= kReferenceViewVerbosity && m_front.frame->hasImage()) {
            showDepth(m_front.frame->levels[0].depth, "referenceDepth");
            showGrey(m_front.frame->levels[0].intensity.get(), "Reference intensity");
        }
    }
    m_referenceCondition.notify_all();
}

} // namespace bv

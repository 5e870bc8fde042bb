// The sparse tracker's reset and the side inputs it queues for the World: relative poses from an
// outside source and the engine's input events.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/geometry/Sim3.h"
#include "slam/tracker/TrackerObserver.h"
#include "slam/world/PosePredictionHistory.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <Eigen/Core>

#include <utility>

namespace bv {

namespace {

constexpr int32_t kPoseAsMeasured = 1;
constexpr int32_t kPoseInFrame = 0;

} // namespace

// Resets in two stages: the map and the state tied to it are cleared in one named World task, then
// the base class resets itself.
void SparseTracker::reset()
{
    waitForWorldQueue(m_impl->config, m_impl->world.get());
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "reset",
                    [this](const SparseConfig&, slam::World* world) {
                        // The map goes first and the tracker's own records of it follow in the
                        // same task, so no other World task can run between the two and see an
                        // emptied map with old anchors.
                        world->reset(true, true, false);
                        // The configuration is the World tasks' own: changed inside the task.
                        m_impl->config.frontEndValue6 = 1;
                        m_impl->statusReport = TrackingReport();
                        m_impl->recentStates->clear();
                        m_impl->lostFlag = false;
                        // Loop inputs queued for the old map name its keyframes: none may reach
                        // the new one.
                        dropQueuedLoopInputs();
                        m_impl->frameAnchors.clear();
                        m_impl->frameAnchorBound = Impl::kLeastFrameAnchorBound;
                        {
                            // This list has its own mutex, so being on the World's queue is not
                            // enough to touch it.
                            std::lock_guard<std::mutex> named(m_impl->namedLoopFramesMutex);
                            m_impl->namedLoopFrameTimes.clear();
                        }
                        // NaN stands for no anchor yet: every ordered comparison with it is false,
                        // whereas zero would pass for a real time.
                        m_impl->newestAnchorTime = NAN;
                    });
    Tracker::reset();
}

// Queues one relative pose between two times, always stored with the earlier time first. Without
// option891 the sample is dropped.
void SparseTracker::addExternalPoseSample(double t0, double t1, const Pose3f& pose, int32_t kind,
                                          const Pose3f& frame)
{
    if (!m_impl->config.option891)
        return;
    Pose3f relative; // unset for an unknown kind
    // A pose of the second kind is conjugated by the frame, which re-expresses the same motion in
    // other axes; an identity pose stays identity whatever the frame.
    if (kind == kPoseAsMeasured)
        relative = pose;
    else if (kind == kPoseInFrame)
        relative = frame.inversed() * pose * frame;
    auto record = std::make_shared<slam::ExternalPoseRecord>();
    // Swapping the times means inverting the motion: t0 = 5.0 and t1 = 4.8 are stored as 4.8 to
    // 5.0 with the inverse pose. Equal times take the second branch too.
    if (t1 > t0) {
        record->startTime = t0;
        record->endTime = t1;
    } else {
        record->startTime = t1;
        record->endTime = t0;
        relative = relative.inversed();
    }
    Eigen::Matrix3d rotation;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            rotation(row, column) = double(relative.r(row, column));
    Sim3<double> similarity;
    similarity.setFromScaledRotation(rotation);
    // The matrix was widened from floats, so its scale may be slightly off one; the four values
    // are normalised before they are stored as a pure rotation.
    normalizeAndScale4(similarity.values, 1.0);
    for (int i = 0; i < 4; ++i)
        record->rotation[i] = similarity.values[i];
    const BVVector3<float> t = relative.translation();
    record->translation[0] = double(t.x);
    record->translation[1] = double(t.y);
    record->translation[2] = double(t.z);
    // The record is complete by now, so the lock covers only the append.
    std::lock_guard<std::mutex> lock(m_impl->externalPoseMutex);
    m_impl->externalPoses.push_back(std::move(record));
}

void SparseTracker::applyLoopClosure(double fromTime, double toTime, const ReferencedPose& pose)
{
    // The camera of this tracker's frame seen from the constraint's sensor frame.
    ReferencedPose origin = pose;
    // With an identity pose, poseForSensor yields the offset between the two frames alone, free of
    // the measured motion.
    origin.pose = Pose3f::identity();
    const Pose3f frame = origin.poseForSensor(poseFrameId());
    // A NaN in either pose would spread through the products into the queued record.
    if (frame.hasNaN() || pose.pose.hasNaN())
        return;
    addExternalPoseSample(fromTime, toTime, pose.pose, kPoseInFrame, frame);
}

std::vector<std::shared_ptr<slam::ExternalPoseRecord>> SparseTracker::takeExternalPoses()
{
    std::lock_guard<std::mutex> lock(m_impl->externalPoseMutex);
    // The swap under the lock leaves an empty list, so each record is handed out once.
    return std::exchange(m_impl->externalPoses, {});
}

void SparseTracker::enqueueInput(int32_t kind, const slam::TrackerInputEvent& event)
{
    auto copy = std::make_shared<slam::TrackerInputEvent>(event);
    {
        // The lock ends with this block, before the callbacks, so an observer may call
        // takePendingInputs without deadlock.
        std::lock_guard<std::mutex> lock(m_impl->inputMutex);
        m_impl->pendingInputs.push_back(copy);
    }
    // Loaded once, so the null test and the call use the same pointer even if setInputObserver
    // runs in between.
    TrackerObserver* observer = m_impl->observer.load();
    if (!observer)
        return;
    // An event of another kind stays queued but reaches no callback.
    switch (kind) {
    case 0: observer->onInputKind0(*copy); break;
    case 2: observer->onInputKind2(*copy); break;
    case 1: observer->onInputKind1(*copy); break;
    default: break;
    }
}

// The pointer is not owned here; null stops the callbacks.
void SparseTracker::setInputObserver(TrackerObserver* observer) { m_impl->observer = observer; }

std::vector<std::shared_ptr<slam::TrackerInputEvent>> SparseTracker::takePendingInputs()
{
    std::lock_guard<std::mutex> lock(m_impl->inputMutex);
    return std::exchange(m_impl->pendingInputs, {});
}

} // namespace bv

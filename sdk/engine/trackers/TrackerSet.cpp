#include "engine/trackers/TrackerSet.h"

#include "engine/trackers/PoseRotations.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchTime.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "render/gl/GLContext.h"
#include "tracking/history/PoseHistory.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace bv {

namespace {

// The pose history's rotation mode: integrate the gyroscope and extrapolate with the newest rate.
constexpr int32_t kRotationModeExtrapolated = 2;
// Device-motion samples kept for the rotation of a window: at 100 Hz, about 40 s.
constexpr std::size_t kMaxDeviceMotionSamples = 4096;

double frameTime(const DepthFrameData* depth, const ColorFrameData* colour)
{
    if (depth)
        return depth->metadata.computeExposureTiming().midExposure;
    if (colour)
        return computeColorFrameTiming(colour->metadata).midExposure;
    return NAN;
}

// |2 atan2(|v|, w)| in degrees: the angle of a rotation quaternion.
double rotationAngleDeg(const Eigen::Quaterniond& q)
{
    return std::fabs(poserotations::signedAngleDeg(q));
}

} // namespace

TrackerSetConfig::TrackerSetConfig() : chooser(&TrackerSet::chooseFirst) {}

TrackerSet::TrackerSet(const TrackerSetConfig& config) : m_config(config)
{
    if (m_config.chooserParameters.rotationHistoryMode)
        m_poseHistory = std::make_unique<PoseHistory>();
}

TrackerSet::~TrackerSet() = default;

void TrackerSet::addTracker(std::unique_ptr<Tracker> tracker, const std::string& label,
                            int32_t priority, SharedMapMesh* mesh, MeshRendererVboGLES2*,
                            SceneMeshRenderer* context, bool single, bool keyframeModels)
{
    auto entry = std::make_shared<Entry>();
    entry->index = int32_t(m_entries.size());
    entry->label = label;
    entry->priority = priority;
    entry->tracker = std::move(tracker);
    entry->keyframeModels = keyframeModels;
    entry->history = TrackerResultSet(single);
    entry->diagnostics = entry->tracker->createDiagnostics();
    if (m_config.keyframeModels && keyframeModels) {
        const bool share = m_config.keyframeModel.shareRendererAndMesh;
        entry->models = std::make_unique<KeyframeModelPair>(
            m_config.keyframeModel, share ? mesh : nullptr, share ? context : nullptr);
    }
    m_entries.push_back(entry);
    if (!m_primary || m_primary->priority < entry->priority)
        m_primary = entry;
}

bool TrackerSet::track(const std::shared_ptr<const DepthFrameData>& depth,
                       const std::shared_ptr<ColorFrameData>& colour, ReferencedPose& state)
{
    if (m_entries.empty())
        return false;
    const double a = frameTime(depth.get(), colour.get());
    if (std::isnan(m_firstFrameTime))
        m_firstFrameTime = a;
    if (!m_started) {
        m_started = true;
        m_veryFirstFrameTime = a;
    }
    m_previousFrameTime = a;

    float q1[4] = {NAN, NAN, NAN, NAN};
    if (m_poseHistory && multiple())
        rotationBetween(m_firstFrameTime, a, q1);

    // Taken once here: the trackers may run on several threads, the frame's caches are not
    // theirs to fill concurrently.
    const std::shared_ptr<CameraImage> colourImage = colour ? colour->rgbImage : nullptr;
    if (m_config.concurrentTracking && multiple()) {
        trackAllConcurrently(depth, colour, colourImage, q1, a);
    } else {
        for (const auto& entry : m_entries)
            trackOne(*entry, depth, colour, colourImage, q1, a);
    }

    const bool failedAll = allFailed();
    const TrackerFrameResult& latest = m_primary->history.results().back();
    const bool valid = latest.tracked;
    if (valid) {
        state = latest.pose;
        intoSetWorld(*m_primary, state.pose);
    }

    // A primary without keyframe models is chosen anew on every frame; one with them when its
    // models ask for a handover at the pose it produced.
    bool handover = true;
    if (m_primary->models)
        handover = valid && m_primary->models->handoverDue(latest.pose.pose);
    if (failedAll || handover)
        selectPrimary();
    if (!m_primary->tracker->lastStatusDetails().flag0)
        m_lastPrimaryReport = primaryReport();
    return valid;
}

void TrackerSet::trackOne(Entry& entry, const std::shared_ptr<const DepthFrameData>& depth,
                          const std::shared_ptr<ColorFrameData>& colour,
                          const std::shared_ptr<CameraImage>& colourImage, const float q1[4],
                          double time)
{
    Tracker& tracker = *entry.tracker;
    TrackerFrameResult result;
    result.tracked = tracker.trackAndResolvePose(depth.get(), colour, result.pose);
    result.status = tracker.lastStatus();
    result.statusDetails = tracker.lastStatusDetails();
    result.depthPayload = depth;
    result.colourFrame = colour;
    result.colourImage = colourImage;
    if (!std::isnan(time))
        tracker.gravityAt(result.gravity, time);
    if (entry.models && depth && result.tracked) {
        // The models keep a copy: the frame is shared with the other trackers of the set.
        DepthFrameData frame;
        frame.copyFrom(*depth);
        entry.models->fuse(frame, result.pose.pose);
        if (entry.models->sharesRenderer())
            entry.models->refreshRenderer();
    }
    entry.history.addResult(result);

    double disagreement = NAN;
    if (!std::isnan(q1[3]) && result.tracked) {
        const Pose3f& first = entry.history.results().front().pose.pose;
        const Eigen::Matrix3d c = poserotations::orthonormalRotation(result.pose.pose.inversed());
        const Eigen::Matrix3d f = poserotations::orthonormalRotation(first);
        const Eigen::Quaterniond p(c * f);
        const Eigen::Quaterniond gyro(q1[3], q1[0], q1[1], q1[2]);
        disagreement = rotationAngleDeg(p * gyro);
    }
    entry.history.addRotationDifference(disagreement);
}

void TrackerSet::trackAllConcurrently(const std::shared_ptr<const DepthFrameData>& depth,
                                      const std::shared_ptr<ColorFrameData>& colour,
                                      const std::shared_ptr<CameraImage>& colourImage,
                                      const float q1[4], double time)
{
    const cxx_dispatch_group_t group = cxx_dispatch_group_create();
    const cxx_dispatch_queue_t queue = cxx_dispatch_get_global_queue();
    const std::array<float, 4> rotation{q1[0], q1[1], q1[2], q1[3]};
    // A tracker that renders (the depth tracker's model view) makes the shared renderer's context
    // current on its worker, which it cannot while the frame thread holds it: the frame thread
    // lets it go for the time, each worker lets go of what its tracker made current before the
    // task ends, and the frame thread takes its context back afterwards.
    OpenGLContextWrapper* held = currentGLContext();
    if (held)
        makeGLContextCurrent(nullptr);
    for (const auto& entry : m_entries) {
        Entry* target = entry.get();
        cxx_dispatch_group_async(group, queue, [this, target, depth, colour, colourImage, rotation,
                                                time] {
            ScopedGLContext released;
            trackOne(*target, depth, colour, colourImage, rotation.data(), time);
        });
    }
    cxx_dispatch_group_wait(group, kDispatchTimeForever);
    if (held)
        makeGLContextCurrent(held);
}

void TrackerSet::rotationBetween(double t0, double t1, float q[4]) const
{
    q[0] = q[1] = q[2] = q[3] = NAN;
    if (std::isnan(t0) || std::isnan(t1))
        return;
    PoseQueryStatus status;
    float gyro[4];
    m_poseHistory->rotationBetween(t0, t1, kRotationModeExtrapolated, gyro, &status);
    if (status.rotationQuality > 0) {
        std::copy(gyro, gyro + 4, q);
        return;
    }
    // The device's attitudes at (or just before) both times, turned into camera axes.
    std::lock_guard<std::mutex> lock(m_deviceMotionMutex);
    const DeviceMotionEvent* first = nullptr;
    const DeviceMotionEvent* last = nullptr;
    for (const DeviceMotionEvent& event : m_deviceMotion) {
        if (event.timestamp <= t0)
            first = &event;
        if (event.timestamp <= t1)
            last = &event;
    }
    if (!first || !last)
        return;
    auto attitude = [](const DeviceMotionEvent& e) {
        const double* v = e.motion.attitudeQuaternion;
        return Eigen::Quaterniond(v[3], v[0], v[1], v[2]).normalized();
    };
    const Eigen::Matrix3d device = (attitude(*first).conjugate() * attitude(*last)).toRotationMatrix();
    Eigen::Matrix3d axes;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            axes(row, column) = Tracker::kImuToCameraAxes[3 * row + column];
    const Eigen::Quaterniond camera(Eigen::Matrix3d(axes * device * axes));
    q[0] = float(camera.x());
    q[1] = float(camera.y());
    q[2] = float(camera.z());
    q[3] = float(camera.w());
}

bool TrackerSet::allFailed() const
{
    for (const auto& entry : m_entries) {
        const bool failed = entry->tracker->lastStatusDetails().flag0 ||
                            entry->history.results().back().status < kFailedStatus;
        if (!failed)
            return false;
    }
    return true;
}

void TrackerSet::selectPrimary()
{
    // An empty chooser is a fault of the configuration: std::function throws bad_function_call.
    // A chooser that picks none keeps the primary.
    if (std::shared_ptr<Entry> chosen = m_config.chooser(m_entries, m_config.chooserParameters)) {
        // When trackers take the primary's pose at the choices, every tracker's world is the
        // set's: a follower's since it last took the primary's pose (off by that window's drift
        // at most), the one that keeps its own because the followers follow it. The new primary's
        // pose is then its own. Fixing its world to the old primary's pose instead would carry
        // the old primary's error of this frame (it is often why the choice changed) and add one
        // window's drift to the set's pose at every hand-over.
        // When no tracker follows, each keeps a world of its own: as every tracker has a result
        // for this frame, the new primary's world is fixed so that its pose of this frame is the
        // one the set had from the old primary. Without both poses the new primary keeps the
        // world of its last hand-over.
        const TrackerFrameResult& was = m_primary->history.results().back();
        const TrackerFrameResult& now = chosen->history.results().back();
        if (!anyAdopts() && chosen != m_primary && was.tracked && now.tracked) {
            Pose3f from = was.pose.resolved();
            const Pose3f to = now.pose.resolved();
            if (!from.hasNaN() && !to.hasNaN()) {
                intoSetWorld(*m_primary, from);
                chosen->world = from * to.inversed();
                chosen->worldMoved = true;
            }
        }
        m_primary = std::move(chosen);
    }
    // The output is the primary's window in the set's world; the other trackers align to it.
    if (m_primary->worldMoved) {
        TrackerResultSet moved(m_primary->history.pairMode());
        for (TrackerFrameResult result : m_primary->history.results()) {
            intoSetWorld(*m_primary, result.pose.pose);
            moved.addResult(result);
        }
        for (double degrees : m_primary->history.rotationDifferencesDeg())
            moved.addRotationDifference(degrees);
        m_output = moved;
    } else {
        m_output = m_primary->history;
    }
    if (multiple()) {
        if (VisualLogger::instance().verbosity() >= kChoiceLogVerbosity) {
            char text[256];
            std::snprintf(text, sizeof(text), "Best: %s", m_primary->label.c_str());
            VisualLogger::instance().logValue(text, kBestTrackerKey, kTrackerWindow);
        }
        for (const auto& entry : m_entries) {
            if (entry == m_primary)
                continue;
            // A tracker that took the primary's pose (of the set's world) tracks on in the set's
            // world: the offset of its last time as primary no longer applies.
            if (entry->tracker->adoptPoseFromResults(m_output, m_primary->index,
                                                     entry->diagnostics.get())) {
                entry->adopts = true;
                entry->world = Pose3f::identity();
                entry->worldMoved = false;
            }
        }
    }
    if (m_primary->models) {
        m_outputSnapshot = m_primary->models->handover();
        auto posed = std::make_unique<PosedDepthFrame>();
        if (m_outputSnapshot->keyframe)
            posed->depth = std::make_shared<DepthFrameData>();
        if (posed->depth)
            posed->depth->copyFrom(*m_outputSnapshot->keyframe);
        posed->value = m_outputSnapshot->frameCount;
        posed->pose = m_outputSnapshot->pose;
        intoSetWorld(*m_primary, posed->pose);
        posed->isSet = m_outputSnapshot->valid != 0;
        m_output.setPosedFrame(std::move(posed));
    }
    for (const auto& entry : m_entries) {
        // Each window gets a diagnostic object of its own.
        if (multiple())
            entry->diagnostics = entry->tracker->createDiagnostics();
        entry->history.clear();
        if (entry->models && entry != m_primary)
            entry->models->handover();
    }
    m_firstFrameTime = NAN;
}

bool TrackerSet::anyAdopts() const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const std::shared_ptr<Entry>& entry) { return entry->adopts; });
}

void TrackerSet::intoSetWorld(const Entry& entry, Pose3f& pose)
{
    if (entry.worldMoved && !pose.hasNaN())
        pose = entry.world * pose;
}

TrackerResultSet TrackerSet::takeResults()
{
    TrackerResultSet taken = m_output;
    m_output = TrackerResultSet(m_output.pairMode());
    return taken;
}

std::unique_ptr<KeyframeSnapshot> TrackerSet::takeKeyframeSnapshot()
{
    return std::move(m_outputSnapshot);
}

void TrackerSet::setInitialPose(const Pose3f& pose)
{
    // Every tracker starts in the set's world.
    for (const auto& entry : m_entries) {
        entry->tracker->setInitialCameraPose(pose, 0);
        entry->world = Pose3f::identity();
        entry->worldMoved = false;
    }
}

void TrackerSet::forwardToTrackers(const void* argument)
{
    for (const auto& entry : m_entries)
        entry->tracker->forwardedOperation(argument);
}

int32_t TrackerSet::primaryReport()
{
    return m_primary ? m_primary->tracker->trackingReport().code : m_lastPrimaryReport;
}

void TrackerSet::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    for (const auto& entry : m_entries)
        entry->tracker->handleGyroscopeEvent(event);
    if (!multiple())
        return;
    if (m_poseHistory)
        m_poseHistory->addGyroscope(event);
}

void TrackerSet::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    for (const auto& entry : m_entries)
        entry->tracker->handleAccelerometerEvent(event);
    if (!multiple())
        return;
    if (m_poseHistory)
        m_poseHistory->addAccelerometer(event, false);
}

void TrackerSet::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    for (const auto& entry : m_entries)
        entry->tracker->handleDeviceMotionEvent(event);
    if (!multiple())
        return;
    if (m_poseHistory) {
        std::lock_guard<std::mutex> lock(m_deviceMotionMutex);
        if (m_deviceMotion.size() >= kMaxDeviceMotionSamples)
            m_deviceMotion.erase(m_deviceMotion.begin(),
                                 m_deviceMotion.begin() + kMaxDeviceMotionSamples / 2);
        m_deviceMotion.push_back(event);
    }
}

} // namespace bv

// What the sparse tracker answers between frames (status, gravity and biases, final poses, poses
// and states at times, the live-frame snapshot), its switches and requests, and its state
// snapshots with the catch-up replay of a recorded batch.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/SparseMapExport.h"
#include "slam/world/SparseMapMesh.h"
#include "slam/world/PosePredictionHistory.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include "base/options/TextTable.h"

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "frames/session/CaptureSessionSample.h"
#include "tracking/history/PoseHistory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace bv {

namespace {

// The whole-map mode of the World's optimisation entry.
constexpr int32_t kWholeMapMode = 3;
// A published snapshot answers a query this close to its time, seconds.
constexpr double kSnapshotTolerance = 0.001;
// The selector for which posesAtTimes gives no answer; other values are only compared with zero
// there.
constexpr int32_t kNoSelector = -1;
// The World tasks of the map exports, queries and transform, named by their text table entries.
constexpr int kInferenceResultTask = 1310;
constexpr int kCollectMapPointsTask = 1311;
constexpr int kCollectMapRecordsTask = 1312;
constexpr int kExportMapMeshTask = 1313;
constexpr int kQuerySparseMapTask = 1314;
constexpr int kApplyWorldTransformTask = 1318;

// The chain of the smallest session id; null without chains.
const slam::ImuIntervalChain* firstChainOf(const slam::World& world)
{
    // Entries with a null chain are passed over. The `!first` test lets the first usable entry win
    // whatever its id, even one equal to the starting maximum, and the scan does not depend on the
    // container's order.
    const slam::ImuIntervalChain* first = nullptr;
    slam::World::SessionId firstId = std::numeric_limits<slam::World::SessionId>::max();
    for (const auto& entry : world.imuChains)
        if (entry.second && (!first || entry.first < firstId)) {
            first = entry.second.get();
            firstId = entry.first;
        }
    return first;
}

// The newest sample time of a World's live chain and its pending samples; the lowest double when
// there is none.
double newestImuTime(const slam::World& world)
{
    // lowest() is the most negative double, so a real sample time replaces it; min() would be the
    // smallest positive one. setState passes the result on as the time after which samples count
    // as later.
    double newest = std::numeric_limits<double>::lowest();
    slam::IMUData latest;
    if (world.liveFrameRecord().latestSample(latest) && !latest.empty())
        newest = std::max(newest, latest.lastTime());
    for (const ImuEventValues& sample : world.imuSamples)
        newest = std::max(newest, slam::IMUData::timeOf(sample));
    for (const ImuEventValues& sample : world.imuSamplesAux)
        newest = std::max(newest, slam::IMUData::timeOf(sample));
    return newest;
}

} // namespace

void SparseTracker::requestReset() {}

TrackingReport SparseTracker::trackingReport()
{
    // The report is rebuilt for every processed frame, so it is copied inside a task, where it
    // cannot be caught half rebuilt.
    TrackingReport report;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "status",
                    [&](const SparseConfig&, slam::World*) { report = m_impl->statusReport; });
    return report;
}

int32_t SparseTracker::accuracyLevel() { return m_impl->quality->level(); }

int32_t SparseTracker::poseFrameId() { return m_impl->world->poseCameraState; }

bool SparseTracker::estimatedGravity(float gravity[3])
{
    // NaN doubles as the mark for no answer: it stays when the current session has no state, and
    // liveImuBiases is not asked in that case. On false the caller's array is left as it was.
    slam::Vector3 g = slam::kNaNVector3;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "gravityInWorld",
                    [&](const SparseConfig&, slam::World* world) {
                        if (world->sessionStates.count(world->sessionId) != 0)
                            g = world->liveImuBiases().gravity;
                    });
    if (std::isnan(g[0]))
        return false;
    for (int i = 0; i < 3; ++i)
        gravity[i] = float(g[size_t(i)]);
    return true;
}

void SparseTracker::imuBiases(double gyro[3], double accel[3])
{
    // With bias estimation switched off no task is run and all six numbers come back as NaN. With
    // it on but no state for the current session, the caller gets the values of a
    // default-constructed ImuBiases.
    slam::ImuBiases biases;
    if (m_impl->config.estimatedImuBiases != 0)
        runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "imuBiases",
                        [&](const SparseConfig&, slam::World* world) {
                            if (world->sessionStates.count(world->sessionId) != 0)
                                biases = world->liveImuBiases();
                        });
    for (int i = 0; i < 3; ++i) {
        gyro[i] = m_impl->config.estimatedImuBiases != 0 ? biases.gyroBias[size_t(i)] : NAN;
        accel[i] = m_impl->config.estimatedImuBiases != 0 ? biases.accelBias[size_t(i)] : NAN;
    }
}

bool SparseTracker::refineTrajectory()
{
    // The refinement runs once per World: finalPosesDone lives in the World, so a second call
    // returns true without work, while a World taken over by setState brings its own flag.
    if (!m_impl->config.featuresValue26)
        return false;
    if (!m_impl->world->finalPosesDone) {
        // The pass works on a copy of the configuration, so the two switches changed below hold
        // for this task alone and later frames keep the tracker's own settings.
        SparseConfig pass = m_impl->config;
        pass.backEndValue11 = true;
        pass.finalPassOptimization = m_impl->config.option1108;
        // Tasks queued earlier finish first, so the whole-map pass sees their results.
        waitForWorldQueue(m_impl->config, m_impl->world.get());
        runOnWorldQueue(pass, m_impl->world.get(), slam::kWorldOperationPriority, "computeFinalPoses",
                        [](const SparseConfig& config, slam::World* world) {
                            slam::marginalizeFrameIfEnabled(config, *world, kWholeMapMode,
                                                            slam::FrameId(), NAN);
                            world->finalPosesDone = true;
                        });
    }
    return m_impl->world->finalPosesDone;
}

bool SparseTracker::supportsTrajectoryRefinement() { return m_impl->config.featuresValue26; }

bool SparseTracker::posesAtTimes(const std::vector<double>& times, int32_t selector,
                                 std::vector<slam::TimedPose>& out)
{
    // True from this method says that the query was run, not that each time got a pose: without an
    // IMU chain the task returns early and `out` keeps what the caller passed in.
    if (selector == kNoSelector) {
        out.clear();
        return false;
    }
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "posesAtTimes",
                    [&](const SparseConfig&, slam::World* world) {
                        const slam::ImuIntervalChain* chain = firstChainOf(*world);
                        if (!chain)
                            return;
                        // The recent frames with the live one, newest first.
                        const std::shared_ptr<slam::Frame> live =
                            world->liveFrameSlot ? world->liveFrameSlot->frame : nullptr;
                        slam::RecentFrames recent = slam::recentFramesOf(*world, live.get());
                        if (live)
                            recent.insert(recent.begin(), live);
                        // The selector goes on only as zero or not zero, so 1 and 7 ask for the
                        // same thing.
                        slam::posesAt(*chain, world->map, times, &recent, selector != 0, out);
                    });
    return true;
}

bool SparseTracker::refinedPosesAt(const std::vector<double>& timestamps, bool framePoses,
                                   std::vector<RefinedPose>& poses)
{
    poses.clear();
    // A fresh list is handed over, so a World without a chain yields true with no poses, never
    // leftovers of an earlier call.
    std::vector<slam::TimedPose> timed;
    if (!posesAtTimes(timestamps, framePoses ? 1 : 0, timed))
        return false;
    poses.reserve(timed.size());
    for (const slam::TimedPose& entry : timed)
        poses.push_back({entry.pose, entry.timestamp});
    return true;
}

bool SparseTracker::stateForQuery(const StateQuery& query, StateQueryAnswer& answer)
{
    // The recent states are asked first, together with the IMU samples that came in since; when
    // they can answer, no World task is run and the motion model is not used.
    if (m_impl->config.recentStateQueriesEnabled) {
        slam::IMUData newer;
        m_impl->imuInput.take(newer.gyroscope, newer.accelerometer, false);
        slam::PosePredictionQuery request;
        request.time = query.time;
        // The second time becomes a distance back from the queried one: time 10.0 with second time
        // 9.9 gives a look-back of 0.1 s. Without a second time it stays NaN.
        request.lookBack = std::isnan(query.secondTime) ? NAN : query.time - query.secondTime;
        slam::PosePredictionRecord record;
        if (m_impl->recentStates->predictAt(request, record, &newer)) {
            std::copy(record.pose, record.pose + 12, answer.state.pose.m);
            answer.state.frameId = record.poseCameraState;
            answer.state.frameTransform1 = record.callerPoseA;
            answer.state.frameTransform2 = record.callerPoseB;
            return true;
        }
    }
    // Only the recent states can answer a query with two times; the two roads below know a single
    // time.
    if (!std::isnan(query.secondTime))
        return false;
    // The qualified name picks the base class's motion model answer and not this class's override.
    // It runs first because it fills the state and status that stand if the map has no answer;
    // poseFromMap then overwrites the state alone. The map comes first in the return expression so
    // that it is tried even when the model succeeded.
    const bool modelled = Tracker::stateAtTime(answer.state, query.time, query.option, &answer.status);
    // A frame tracked before the newest stands where its keyframe stands now: the motion model
    // only carries the last frame's motion back to that time.
    return poseFromMap(query.time, answer.state) || modelled;
}

bool SparseTracker::poseFromMap(double time, ReferencedPose& state)
{
    // Written as a negated "less than" so that a NaN on either side also ends here:
    // newestAnchorTime is NaN until a frame has been anchored, and the query then costs no World
    // task. The newest frame itself, within the tolerance, is left to the caller's other answer.
    if (!(time < m_impl->newestAnchorTime.load() - slam::kPoseTimeTolerance))
        return false;
    bool found = false;
    runOnWorldQueueReadOnly(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "poseFromMap",
                            [&](const SparseConfig&, const slam::World* world) {
                                slam::FrameId id;
                                Pose3d keyframeFromFrame;
                                if (!sparseFrameStandingFor(*world, m_impl->frameAnchors, time, id, keyframeFromFrame))
                                    return;
                                // The keyframe's pose is read now while the frame's place in it
                                // dates from tracking, so a keyframe moved since by an
                                // optimisation or a loop closure carries the frame along. The
                                // lookup is dereferenced directly because sparseFrameStandingFor
                                // returns true only for an id the map holds.
                                const Pose3f body = (world->map.findFrameShared(id)->pose * keyframeFromFrame).toFloat();
                                if (body.hasNaN() || m_impl->reportRig.hasNaN())
                                    return;
                                // The form brings the frame kind and its transforms as the last
                                // frame reported them; the inverse of the rig pose then turns the
                                // body pose into the reported one. Nothing is written to `state`
                                // before this point, so a false return leaves the model's answer
                                // whole.
                                state = m_impl->reportForm;
                                state.pose = body * m_impl->reportRig.inversed();
                                found = true;
                            });
    return found;
}

bool SparseTracker::stateAtTime(ReferencedPose& state, double time, bool option,
                                PoseQueryStatus* extra)
{
    return stateAtTimeThroughQuery(*this, state, time, option, extra);
}

bool SparseTracker::stateAtTimeExtended(ReferencedPose& state, double time, double secondTime,
                                        bool option, PoseQueryStatus* extra,
                                        StateQueryAnswer* answer)
{
    return stateAtTimeExtendedThroughQuery(*this, state, time, secondTime, option, extra, answer);
}

bool SparseTracker::liveFrameSnapshotAt(double time, LiveFrameSnapshotCopy& out)
{
    // True says that the snapshot switch is on, not that the time matched. On a miss only the
    // points are emptied, and the other members of `out` keep their old values.
    if (!m_impl->config.option993)
        return false;
    const slam::LiveFrameSnapshot& snapshot = m_impl->world->liveSnapshot;
    // The snapshot has a mutex of its own, so this query does not queue behind World tasks.
    std::lock_guard<std::mutex> lock(snapshot.mutex);
    // A snapshot published at 12.5000 answers a query for 12.5008, which is 0.0008 s away, but not
    // one for 12.5020. A NaN time fails the comparison and counts as a miss.
    if (std::fabs(snapshot.timestamp - time) <= kSnapshotTolerance) {
        out.timestamp = snapshot.timestamp;
        out.frameId = snapshot.frameId;
        out.pose = snapshot.pose;
        out.metadata = snapshot.metadata;
        out.points = snapshot.points;
        out.countA = snapshot.countA;
        out.countB = snapshot.countB;
    } else {
        out.points.clear();
    }
    return true;
}

bool SparseTracker::liveFrameIsKeyframe() const
{
    bool keyframe = false;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "liveFrameIsKeyframe",
                    [&](const SparseConfig&, slam::World* world) {
                        // Without a live frame the answer is false.
                        keyframe = world->liveFrameSlot && world->liveFrameSlot->takenAsKeyframe;
                    });
    return keyframe;
}

void SparseTracker::setSynchronousImuIntake(bool synchronous)
{
    // The base class and the configuration each hold this switch, so both are set to keep them in
    // step.
    Tracker::setSynchronousImuIntake(synchronous);
    m_impl->config.synchronousMode = synchronous;
}

void SparseTracker::setBackgroundWindowOptimisation(double budgetSeconds)
{
    // Both settings change inside one task, so no other World task runs with one of them new and
    // the other old. They are written to the tracker's own configuration because the task's
    // argument is const.
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "windowOptimisation",
                    [this, budgetSeconds](const SparseConfig&, slam::World*) {
                        m_impl->config.localBaSynchronous = false;
                        m_impl->config.localBaTimeBudget = budgetSeconds;
                    });
}

void SparseTracker::clearStatus()
{
    // The loss is recorded twice: the World is told to treat the next frame as lost, and lostFlag
    // makes the status fields show it without waiting for that frame.
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "enterLostState",
                    [](const SparseConfig&, slam::World* world) { world->markNextFrameLost = true; });
    m_impl->lostFlag = true;
}

void SparseTracker::applyPoseSample(const ReferencedPose& sample, double time)
{
    // Samples are ignored unless the configuration asks for them.
    if (!m_impl->config.option890)
        return;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "setExternalPoseSample",
                    [&](const SparseConfig&, slam::World* world) {
                        slam::PosePrior& slot = world->posePrior;
                        // The slot is reset before it is filled, so members not assigned below
                        // return to their defaults instead of keeping those of an earlier sample.
                        // There is one slot: a sample not yet used is replaced by the next.
                        slot = slam::PosePrior();
                        slot.pose = sample.pose;
                        slot.kind = sample.frameId;
                        slot.transformA = sample.frameTransform1;
                        slot.transformB = sample.frameTransform2;
                        slot.timestamp = time;
                    });
}

void SparseTracker::setGroundTruthSource(std::shared_ptr<GroundTruthSource> source)
{
    // The base class takes its copy first, because the task below moves the pointer away into the
    // World.
    Tracker::setGroundTruthSource(source);
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "groundTruth",
                    [&](const SparseConfig&, slam::World* world) {
                        world->groundTruthSource = std::move(source);
                    });
}

void SparseTracker::describeCapabilities(PreprocessorConfig& record)
{
    const SparseConfig& config = m_impl->config;
    record.implementationKind = 0;
    record.downscaleWideImages = true;
    record.gpuFeatureStage = true;
    record.gpuStageParameter = config.primaryExtractor.pyramidLevels;
    record.gpuStageFlagA = config.primaryExtractor.option38 ? 1 : 0;
    record.gpuStageFlagB = 1;
    record.gpuStageFlagD = config.option441 ? 1 : 0;
    // Rectification is only ever raised here, so a true already in the record survives a
    // configuration that does not need it.
    if (config.lineFeaturesEnabled || config.option806 || config.frontEndMode == 2 ||
        config.frontEndMode == 3)
        record.fisheyeRectification = true;
}

void SparseTracker::hookA(const void*)
{
    // The argument is not used. The flag is raised on the World queue, between frames, and the
    // next processed frame consumes it; several requests before that frame give one keyframe
    // request.
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "requestKeyframe",
                    [this](const SparseConfig&, slam::World*) { m_impl->keyframeRequested = true; });
}

void SparseTracker::hookB(const void* data)
{
    hookA(data);
    m_impl->config.option1068 = true;
}

void SparseTracker::worldTransform(Pose3f& transform)
{
    // Draining the queue first makes the transform apply to the results of all work queued before
    // the call. The parameter is only read.
    waitForWorldQueue(m_impl->config, m_impl->world.get());
    const Pose3d pose = transform.toPose3d();
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, textTableEntry(kApplyWorldTransformTask),
                    [&](const SparseConfig&, slam::World* world) { world->transformWorld(pose); });
}

void SparseTracker::collectMapPointsCompact(std::vector<std::array<float, 3>>& points,
                                            std::vector<slam::FeatureRef>* refs)
{
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, textTableEntry(kCollectMapPointsTask),
                    [&](const SparseConfig&, slam::World* world) {
                        slam::exportMapPoints(*world, points, refs);
                    });
}

namespace {

// Lays the records end to end: two records of six floats become twelve. The reservation counts
// these records alone, so it fits exactly when `to` starts empty, as in collectMapPoints. N is
// deduced, which requires the record types to be std::array of float.
template <size_t N>
void flatten(const std::vector<std::array<float, N>>& from, std::vector<float>& to)
{
    to.reserve(from.size() * N);
    for (const std::array<float, N>& record : from)
        to.insert(to.end(), record.begin(), record.end());
}

} // namespace

void SparseTracker::collectMapPoints(std::vector<float>& records, int32_t selector,
                                     std::vector<slam::FeatureRef>* refs)
{
    // Both lists are emptied before the selector is checked, so an unknown selector returns empty
    // lists and not old content.
    records.clear();
    if (refs)
        refs->clear();
    if (selector != kMapPointRecords && selector != kMapSegmentRecords)
        return;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, textTableEntry(kCollectMapRecordsTask),
                    [&](const SparseConfig& config, slam::World* world) {
                        if (selector == kMapPointRecords) {
                            // Records are collected in their typed form first, then flattened into
                            // the float list; the selector decides the number of floats per
                            // record, which the caller must know to split the list again.
                            std::vector<slam::MapPoint> points;
                            slam::exportMapPoints(*world, points, refs);
                            flatten(points, records);
                        } else {
                            std::vector<slam::MapLine> lines;
                            slam::exportMapLines(*world, config, true, lines, refs);
                            flatten(lines, records);
                        }
                    });
}

void SparseTracker::collectKeyframePoses(std::vector<Pose3f>& poses)
{
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "collectKeyframePoses",
                    [&](const SparseConfig&, slam::World* world) { slam::exportKeyframePoses(*world, poses); });
}

std::unique_ptr<BigMesh> SparseTracker::exportMapMesh()
{
    // The mesh is created before the task, so the caller gets an object, never null, even when the
    // map adds nothing to it.
    auto mesh = std::make_unique<BigMesh>();
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, textTableEntry(kExportMapMeshTask),
                    [&](const SparseConfig& config, slam::World* world) {
                        slam::buildMapMesh(*world, config, *mesh);
                    });
    return mesh;
}

void SparseTracker::querySparseMap(int32_t minPointObservations,
                                   std::vector<std::array<float, 3>>& points,
                                   std::vector<std::array<float, 6>>& segments, bool filterLines,
                                   std::vector<std::array<uint8_t, 3>>* colours)
{
    // The read-only entry hands the task a const World, which suffices because the geometry is
    // only collected.
    runOnWorldQueueReadOnly(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority,
                            textTableEntry(kQuerySparseMapTask), [&](const SparseConfig& config, const slam::World* world) {
                                slam::collectSparseMapGeometry(*world, config, minPointObservations,
                                                               points, segments, filterLines, colours);
                            });
}

bool SparseTracker::queueInferenceResult(const slam::TrackerInputEvent& result)
{
    // The map decides whether it takes the result; its answer is passed back to the caller.
    bool kept = false;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority,
                    textTableEntry(kInferenceResultTask),
                    [&](const SparseConfig&, slam::World* world) {
                        kept = world->map.addInferenceResult(result);
                    });
    return kept;
}

std::unique_ptr<StateSnapshot> SparseTracker::getState()
{
    // The snapshot gets a World of its own by copy construction, and the running one stays with
    // the tracker. The history state is saved only when the tracker has a pose history, so
    // setState must expect it to be absent.
    auto snapshot = std::make_unique<SparseTrackerSnapshot>();
    snapshot->motionState = m_motionModel.getState();
    if (m_poseHistory)
        snapshot->historyState = m_poseHistory->getState();
    if (m_impl->world)
        snapshot->world = std::make_shared<slam::World>(*m_impl->world);
    return snapshot;
}

void SparseTracker::setState(const StateSnapshot& state)
{
    // A snapshot of another type, or one whose World an earlier setState has already taken, is
    // ignored and the tracker stays as it is. A snapshot's World can thus be adopted once.
    const auto* snapshot = dynamic_cast<const SparseTrackerSnapshot*>(&state);
    if (!snapshot || !snapshot->world)
        return;
    // The snapshot is handed over: it gives up its World.
    auto& source = const_cast<SparseTrackerSnapshot&>(*snapshot);
    // Jobs still running for the current World must end before its samples are read and the World
    // is replaced.
    if (m_impl->world->taskSlot0)
        m_impl->world->taskSlot0->waitForJobs();
    slam::World& adopted = *source.world;
    // IMU data that arrived after the snapshot was taken goes to the adopted World.
    const double newest = newestImuTime(adopted);
    // Samples reach the outgoing World by two ways, its pending lists and its live record, and
    // both are searched. If the adopted World's newest sample is at 20.00 and the outgoing one has
    // samples up to 20.35, those after 20.00 are appended, so the IMU stream continues without a
    // hole or repeats.
    slam::IMUData pending;
    pending.gyroscope = m_impl->world->imuSamples;
    pending.accelerometer = m_impl->world->imuSamplesAux;
    slam::IMUData later;
    m_impl->world->liveFrameRecord().collectSamplesAfter(newest, &pending, later);
    adopted.imuSamples.insert(adopted.imuSamples.end(), later.gyroscope.begin(), later.gyroscope.end());
    adopted.imuSamplesAux.insert(adopted.imuSamplesAux.end(), later.accelerometer.begin(),
                                 later.accelerometer.end());
    // The old World is held here until the new one is in place and linked, and is released only
    // afterwards. linkWorld must run because the context pointer and the weak self reference have
    // to name this tracker and this World.
    std::shared_ptr<slam::World> previous = std::move(m_impl->world);
    m_impl->world = std::move(source.world);
    m_impl->linkWorld(m_impl->world);
    previous.reset();
    // The motion model and the history follow the World so that all three come from the same
    // moment; a part the snapshot does not hold is left as it is.
    if (snapshot->motionState)
        m_motionModel.setState(*snapshot->motionState);
    if (m_poseHistory && source.historyState)
        m_poseHistory->setState(*source.historyState);
}

void SparseTracker::replayRecordedBatch(const std::vector<RecordedBatchFrame>& frames,
                                        const RecordedImuEvents& imu,
                                        const StateSnapshot* snapshot)
{
    // Taken before setState overwrites it, since keepModelState may have to bring it back.
    const std::unique_ptr<MotionModelState> before = m_motionModel.getState();
    const auto hasIdentifier = [](const MotionModelState& state) {
        return state.lastTrackedState.frameId != -1 && state.lastTrackedState.frameId != -2;
    };
    if (snapshot)
        setState(*snapshot);
    // Read after the snapshot is applied and before a frame is fed, because it decides whether the
    // model state is checked again after the frames.
    const bool wasReady = m_motionModel.isReady();
    // Puts the earlier model state back only when the present one has no frame identifier (-1 or
    // -2) and the earlier one has. With 3 before and -1 now, the earlier state returns; with 5
    // now, the present one stays.
    const auto keepModelState = [&] {
        const std::unique_ptr<MotionModelState> restored = m_motionModel.getState();
        if (!hasIdentifier(*restored) && hasIdentifier(*before))
            m_motionModel.setState(*before);
    };
    keepModelState();
    const bool replaySwitch = m_impl->config.option140;
    // Switched on for the replay alone; the old value returns at the end.
    m_impl->config.option140 = true;

    // The recorded events in time order, each kind through its base handler.
    std::multimap<double, std::function<void()>> events;
    // Events with equal times keep their insertion order in a multimap: gyroscope, then
    // accelerometer, then device motion. The handlers refer to the elements of `imu`, which must
    // therefore stay unchanged until the last one has run.
    for (const KV::GyroscopeEvent& event : imu.gyroscope)
        events.emplace(KV::imuEventValues(event).correctedTimestamp,
                       [this, &event] { Tracker::handleGyroscopeEvent(event); });
    for (const KV::AccelerometerEvent& event : imu.accelerometer)
        events.emplace(KV::imuEventValues(event).correctedTimestamp,
                       [this, &event] { Tracker::handleAccelerometerEvent(event); });
    for (const DeviceMotionEvent& event : imu.deviceMotion)
        events.emplace(event.timestamp, [this, &event] { Tracker::handleDeviceMotionEvent(event); });
    auto next = events.begin();
    // The cursor only moves forward, so an event is handed over once. With events at 1.00, 1.01
    // and 1.02 and a frame exposed at 1.01, the first two go before the frame and the third waits.
    const auto handUpTo = [&](double t) {
        for (; next != events.end() && next->first <= t; ++next)
            next->second();
    };
    for (const RecordedBatchFrame& frame : frames) {
        // A frame without depth has no time here, so it is fed without advancing the events; they
        // wait for the next timed frame.
        const double t = frame.depth ? frame.depth->metadata.computeExposureTiming().midExposure : NAN;
        if (!std::isnan(t))
            handUpTo(t);
        // A negative pose id means that no recorded pose applies, and a default pose is passed in
        // its place.
        feedFramesWithPose(frame.depth.get(), frame.colour, frame.poseId < 0 ? Pose3f() : frame.pose);
    }
    // A model that was not ready at the start may have been changed by the frames, so the
    // identifier check is repeated.
    if (!wasReady)
        keepModelState();
    // Events later than the last timed frame are delivered too, so the IMU data does not end at
    // that frame.
    handUpTo(std::numeric_limits<double>::max());
    m_impl->config.option140 = replaySwitch;
}

} // namespace bv

// The World-wide operations that touch almost every member: the deep copy the sparse tracker
// takes as a state snapshot, the reset that restarts tracking, and the re-anchoring that moves the
// whole world by a rigid transform.

#include "slam/world/World.h"

#include "frames/mesh/BigMesh.h"
#include "tracking/history/PoseHistory.h"

#include <initializer_list>
#include <mutex>
#include <unordered_set>

namespace bv {
namespace slam {

namespace {

// Replaces a hash table of the World by an empty one of the starting shape (8 buckets).
template <typename Table>
void emptyWorldTable(Table& table)
{
    // The old entries move into the local table by the swap and are destroyed when it goes out of
    // scope, so the World's table is valid and empty before any entry is freed.
    Table fresh;
    prepareWorldTable(fresh);
    table.swap(fresh);
}

// Tells a job to stop without waiting for it: only the flag's value changes, and the slot and the
// flag stay in place for the job that may still read them. A null slot or a slot without a flag is
// skipped, so callers need not test first.
void clearJobFlag(const std::unique_ptr<BackgroundTaskSlot>& slot)
{
    if (slot && slot->jobFlag)
        *slot->jobFlag = false;
}

} // namespace

// Builds the copy in three stages: the initialiser list copies the index, map, task lists and
// debug views, the body assigns the plain members, and the chains, retained frames and task slots
// come last. The pose history and the scratch pools start new instead of being shared with the
// source. This constructor locks only around the external biases and the filter state, so the
// caller must see to it that nothing changes the other members of `other` meanwhile. A member
// added to the World needs a line here, or the copy keeps its default.
World::World(const World& other)
    : Serializable(), observationIndex(other.observationIndex), map(other.map),
      lowPriorityTasks(other.lowPriorityTasks), frameTasks(other.frameTasks),
      trackIndex(other.trackIndex), poseHistory(std::make_shared<PoseHistory>()),
      debugViews(other.debugViews), scratchPools(std::make_unique<PoolRegistry>())
{
    // The velocity and the control times are not taken over: NaN marks them as not known in the
    // copy.
    latestVelocity.fill(kNaN);
    controlTimes.fill(kNaN);
    // Only the shape is set here; the chains themselves are copied one by one at the end.
    prepareWorldTable(imuChains);

    frameInput = other.frameInput;
    poseCameraState = other.poseCameraState;
    poseCameraKind = other.poseCameraKind;
    initialPose = other.initialPose;
    lastTrackedPose = other.lastTrackedPose;
    lastTrackedTimestamp = other.lastTrackedTimestamp;
    lastTrackedTurnRate = other.lastTrackedTurnRate;
    failedRelocalisationFrames = other.failedRelocalisationFrames;
    relocalisationViewSelection = other.relocalisationViewSelection;
    referenceDirectionCache = other.referenceDirectionCache;
    nextFrameIndex = other.nextFrameIndex;
    sessionId = other.sessionId;
    maintenanceListA = other.maintenanceListA;
    maintenanceListB = other.maintenanceListB;
    maintenanceDone = other.maintenanceDone;
    maintenanceFrameId = other.maintenanceFrameId;
    // Both slots go through copyLiveFrameSlot instead of sharing the pointer, because repoint
    // below writes to the frames they hold, and a shared frame would change in the source too.
    previousFrameSlot = copyLiveFrameSlot(other.previousFrameSlot);
    liveFrameSlot = copyLiveFrameSlot(other.liveFrameSlot);
    trackedFeatureKinds = other.trackedFeatureKinds;
    referenceKeyframeId = other.referenceKeyframeId;
    matchingEnabled = other.matchingEnabled;
    refinementCounter = other.refinementCounter;
    lastKeyframeId = other.lastKeyframeId;
    mapInit = other.mapInit.snapshot();
    lastKeyframeTimestamp = other.lastKeyframeTimestamp;
    lastKeyframeFlag = other.lastKeyframeFlag;
    imuSamples = other.imuSamples;
    imuSamplesAux = other.imuSamplesAux;
    posePrior = other.posePrior;
    perCameraMatchSets = other.perCameraMatchSets;
    lineConstraintRecord = other.lineConstraintRecord;
    lastRelocalizedId = other.lastRelocalizedId;
    lastRelocalizedCamera = other.lastRelocalizedCamera;
    loopQueries = other.loopQueries;
    loopCandidates = other.loopCandidates;
    loopMatches = other.loopMatches;
    loopConstraints = other.loopConstraints;
    pendingLoopConstraints = other.pendingLoopConstraints;
    acceptedLoopConstraints = other.acceptedLoopConstraints;
    rejectedLoopConstraints = other.rejectedLoopConstraints;
    adjustmentLoopConstraints = other.adjustmentLoopConstraints;
    lastAcceptedLoopConstraint = other.lastAcceptedLoopConstraint;
    testedLoopPairs = other.testedLoopPairs;
    optimizationRequested = other.optimizationRequested;
    loopClosureState = other.loopClosureState;
    loopCorrections = other.loopCorrections;
    lastLoopClosure = other.lastLoopClosure;
    loopHistory = other.loopHistory;
    localKeyframeIds = other.localKeyframeIds;
    localMapListB = other.localMapListB;
    localMapListC = other.localMapListC;
    recentPointFeatures = other.recentPointFeatures;
    recentLineFeatures = other.recentLineFeatures;
    windowFrameIds = other.windowFrameIds;
    windowFrameIdsAux = other.windowFrameIdsAux;
    framesToRetire = other.framesToRetire;
    fastMotionKeyframes = other.fastMotionKeyframes;
    mappingEnabled = other.mappingEnabled;
    loopHints = other.loopHints;
    inertialLevel = other.inertialLevel;
    inertialSnapshot = other.inertialSnapshot;
    inertialSnapshotFrameState = other.inertialSnapshotFrameState;
    windowSlots = other.windowSlots; // the slots are shared with the source
    intensityTransferKind = other.intensityTransferKind;
    intensityBlackLevel = other.intensityBlackLevel;
    intensityTable = other.intensityTable;
    // The context is copied once and then handed to the frames, so frames that shared one context
    // in the source share one in the copy. This has to follow the copies of the map and the two
    // slots, whose frames are visited next.
    frameContext = copyFrameContext(other.frameContext);
    // The copied frames that held the source's context take the copy's.
    const auto repoint = [this, &other](const std::shared_ptr<Frame>& frame) {
        // A frame with another context, or with none, keeps what it has. A frame reached twice,
        // through the map and through a slot, is changed once: on the second visit its context is
        // already the copy's and no longer equals the source's.
        if (frame && frame->context && frame->context == other.frameContext)
            frame->context = frameContext;
    };
    // The window slots are left out of this walk: they are shared with the source, whose frames
    // must keep the source's context.
    map.forEachFrame(repoint);
    for (const std::shared_ptr<LiveFrameSlot>* slot : {&previousFrameSlot, &liveFrameSlot})
        if (*slot)
            repoint((*slot)->frame);
    metrics = other.metrics;
    externalPoseF = other.externalPoseF;
    externalPoseTime = other.externalPoseTime;
    lostStatePending = other.lostStatePending;
    lostWithoutFrames = other.lostWithoutFrames;
    processedFrameCount = other.processedFrameCount;
    groundTruthSource = other.groundTruthSource;
    sceneRenderer = other.sceneRenderer;
    modelDepthSource = other.modelDepthSource; // the renderer publishes into one source
    lastSlowPathTime = other.lastSlowPathTime;
    budgetClock = other.budgetClock;
    frameStages = other.frameStages; // the stage table is shared, read only
    debugStopReached = other.debugStopReached;
    lossStart = other.lossStart;
    recoveryTime = other.recoveryTime;
    extrinsicsRefreshPending = other.extrinsicsRefreshPending;
    extrinsicsTimestamp = other.extrinsicsTimestamp;
    restartPending = other.restartPending;
    markNextFrameLost = other.markNextFrameLost;
    forceKeyframe = other.forceKeyframe;
    imuChainsEnabled = other.imuChainsEnabled;
    trackerContext = other.trackerContext;
    loadedFromFile = other.loadedFromFile;
    awaitingReinitialisation = other.awaitingReinitialisation;
    dynamicSwitches = other.dynamicSwitches;
    frameReferenceCounts = other.frameReferenceCounts;
    viewpointSet = other.viewpointSet;
    posePredictor = other.posePredictor;
    frameCallback = other.frameCallback;
    keypointCallback = other.keypointCallback;
    // The mesh object is duplicated, not its pointer, so either World can reset its own mesh
    // without touching the other's. A source without a mesh leaves the copy without one.
    if (other.mesh)
        mesh = std::make_unique<BigMesh>(*other.mesh);
    oneShotKeyframeRequest = other.oneShotKeyframeRequest;
    if (other.mapMaintenanceStatus)
        mapMaintenanceStatus = std::make_unique<MapMaintenanceStatus>(*other.mapMaintenanceStatus);
    inertialState = other.inertialState;
    sessionStates = other.sessionStates;
    imuInitData = other.imuInitData;
    // The keyframe lists name keyframes of the copied map: a restored snapshot searches and
    // recovers from them as the source did.
    recentKeyframes = other.recentKeyframes;
    fastMotionKeyframes = other.fastMotionKeyframes;
    {
        // The copy's mutex first, then the source's.
        std::lock_guard<std::mutex> mine(externalBiasesMutex);
        // Time and biases are read under one lock, so the copy cannot pair a new time with old
        // biases. Holding two mutexes cannot deadlock here: no other thread can hold the mutex of
        // an object still being constructed.
        std::lock_guard<std::mutex> theirs(other.externalBiasesMutex);
        externalBiasesTime = other.externalBiasesTime;
        externalBiases = other.externalBiases;
    }
    {
        // The bias locks are released before these are taken, so the two pairs are never held
        // together. The pose and the state B are read as one consistent pair.
        std::lock_guard<std::mutex> mine(filterStateMutexB);
        std::lock_guard<std::mutex> theirs(other.filterStateMutexB);
        filterPoseA = other.filterPoseA;
        filterStateB = other.filterStateB;
    }

    // Once every member stands: the deep copies of the chains and retained frames, then the
    // slots and queues.
    for (const auto& entry : other.imuChains)
        imuChains.emplace(entry.first, entry.second
                                           ? std::make_shared<ImuIntervalChain>(*entry.second)
                                           : nullptr);
    // Null entries are kept as null, so the copied list has the same length and order as the
    // source's.
    for (const std::shared_ptr<Frame>& frame : other.retainedFrames)
        retainedFrames.push_back(frame ? std::make_shared<Frame>(*frame) : nullptr);
    // Task slots are made anew, not copied. From the source's pool only its presence is passed on,
    // as a yes or no.
    createTaskSlots(other.workerPool != nullptr);
}

// Brings the World back to its starting state in place, keeping what the three flags protect. The
// session id, the callbacks, the renderer and the ground truth source are not touched. The job
// flags are cleared first, before the data that jobs may work on goes away, but nothing here waits
// for a job to end. A member added to the World that holds tracking state needs a line here as
// well as in the copy constructor.
void World::reset(bool keepInertial, bool keepLoopQueries, bool keepImuSamples)
{
    // Jobs still running on a slot see their flag cleared.
    for (const auto* slot : {&taskSlot0, &taskSlot1, &taskSlot3, &taskSlot4})
        clearJobFlag(*slot);
    if (taskSlot5) {
        clearJobFlag(taskSlot5);
        clearJobFlag(taskSlot6);
    }
    clearJobFlag(taskSlot2);

    // Even with keepInertial only the two bias priors of the inertial state survive. Its other
    // fields, such as the imuFromColor transform that integrateGyroRotation reads, return to their
    // defaults in both branches, and extrinsicsRefreshPending is set further down.
    if (keepInertial) {
        InertialState fresh;
        fresh.gyroBiasPrior = inertialState.gyroBiasPrior;
        fresh.accelBiasPrior = inertialState.accelBiasPrior;
        inertialState = fresh;
    } else {
        // The camera state, the poses and the frame index restart only on this branch. For
        // example, with nextFrameIndex at 120, a reset with keepInertial leaves it at 120, and one
        // without it starts again from 0.
        poseCameraState = kNoPoseCameraState;
        poseCameraKind = kNoPoseCameraKind;
        initialPose = Pose3d();
        lastTrackedPose = Pose3d();
        lastTrackedTimestamp = kNaN;
        lastTrackedTurnRate = kNaNVector3;
        nextFrameIndex = 0;
        inertialState = InertialState();
    }
    imuInitData.reset();
    {
        // This is the mutex the copy constructor takes on its source, so a copy made meanwhile
        // gets either the old filter pose and vectors or the reset ones, never a mix.
        std::lock_guard<std::mutex> lock(filterStateMutexB);
        filterPoseA = Pose3d();
        filterStateB.vectorA = kNaNVector3;
        filterStateB.vectorB = kNaNVector3;
    }
    failedRelocalisationFrames = 0;
    relocalisationViewSelection = ViewDirectionSelection();
    maintenanceDone = false;
    maintenanceListA.clear();
    maintenanceListB.clear();
    // The two slots are emptied but not replaced, so whoever holds a pointer to one still holds
    // the World's slot afterwards. The window slots below are dropped from their list instead.
    if (previousFrameSlot)
        previousFrameSlot->reset();
    if (liveFrameSlot)
        liveFrameSlot->reset();
    trackedFeatureKinds = 0;
    referenceKeyframeId = FrameId();

    observationIndex.clear();
    emptyWorldTable(imuChains);
    // Keeping the pending samples lets the next tracking run use IMU data that arrived before the
    // reset; the chains built from earlier samples are emptied either way.
    if (!keepImuSamples) {
        imuSamples.clear();
        imuSamplesAux.clear();
    }
    map.clear();
    posePrior = PosePrior();
    emptyWorldTable(perCameraMatchSets);
    lineConstraintRecord = LineConstraintRecord();
    lastRelocalizedId = FrameId();
    lastRelocalizedCamera = -1;
    // The switches matchingEnabled, mappingEnabled and imuChainsEnabled all go to true here,
    // whatever they were: a caller that had turned one off must do so again after the reset.
    matchingEnabled = true;
    refinementCounter = 0;
    lastKeyframeId = FrameId();
    mapInit.resetAttempt();
    lastKeyframeTimestamp = kNaN;
    slowPathMonitor = SlowPathMonitor();
    debugStopReached = false;

    // Only the queries can outlive the reset. The candidates, matches and constraints go in any
    // case, since the map they were found in has been cleared.
    if (!keepLoopQueries)
        loopQueries.clear();
    loopCandidates.clear();
    loopMatches.clear();
    loopConstraints.clear();
    pendingLoopConstraints.clear();
    acceptedLoopConstraints.clear();
    rejectedLoopConstraints.clear();
    adjustmentLoopConstraints.clear();
    lastAcceptedLoopConstraint.reset();
    loopHints.clear();
    // The slots' job flags are cleared above, so a global adjustment this reset cuts off never
    // completes: the loop closure goes back to idle here rather than waiting for it for good.
    loopClosureState.state = LoopClosureState::kIdle;
    loopClosureState.endSweepLoop();
    loopCorrections.clear();
    loopHistory.clear();
    lastLoopClosure.reset();

    localKeyframeIds.clear();
    localMapListB.clear();
    localMapListC.clear();
    retainedFrames.clear();
    recentPointFeatures.clear();
    recentLineFeatures.clear();
    windowFrameIds.clear();
    windowFrameIdsAux.clear();
    framesToRetire.clear();
    fastMotionKeyframes.clear();
    recentKeyframes.clear();
    mappingEnabled = true;
    inertialSnapshot = InertialInitResult();
    inertialSnapshotFrameState = SessionState();
    windowSlots.clear();
    frameTasks.clear();
    lowPriorityTasks.clear();
    trackIndex.clear();
    metrics.clear();
    externalPoseF = Pose3f();
    externalPoseTime = kNaN;
    lostWithoutFrames = false;
    processedFrameCount = 0;
    lastSlowPathTime = kFreshSlowPathTime;

    emptyWorldTable(sessionStates);
    // The current session gets a default state again, so the table holds exactly one entry after a
    // reset. The table has to be emptied first: emplace leaves an existing entry as it is and
    // would keep the old state.
    sessionStates.emplace(sessionId, SessionState());
    extrinsicsRefreshPending = true;
    extrinsicsTimestamp = kNaN;
    restartPending = false;
    imuChainsEnabled = true;
    loadedFromFile = false;
    awaitingReinitialisation = false;

    debugViews.reset();
    debugViews.clearValues();
    emptyWorldTable(frameReferenceCounts);
    trackingReference.reset();
    pendingFeatureSlot.reset();
    windowDrift.fill(0.0);
    windowScaleA = kNaN;
    windowScaleB = kNaN;
    mesh.reset();
    viewpointSet.clear();
    intensityTransferKind = -1;
    intensityBlackLevel = -1;
    intensityTable.clear();
}

// Multiplies T from the left onto poses that map body to world coordinates. With T a shift by (1,
// 0, 0), a keyframe at (2, 0, 0) ends at (3, 0, 0). Point features need no change: they are stored
// in their frame's body coordinates, so pointFeatureWorldPosition follows the frame's new pose.
void World::transformWorld(const Pose3d& T)
{
    initialPose = T * initialPose;
    if (!lastTrackedPose.hasNaN())
        lastTrackedPose = T * lastTrackedPose;
    // A frame held in several places (the live frame is often a keyframe, a window slot may hold
    // a keyframe) moves once.
    std::unordered_set<const Frame*> moved;
    // The insert succeeds only on the first visit, so a frame listed twice gets T * pose and not T
    // * T * pose. The pose is changed through setPose, not by writing the member, because readers
    // such as medianDepthInFrame use inversePose as well.
    auto move = [&](const std::shared_ptr<Frame>& frame) {
        if (frame && moved.insert(frame.get()).second)
            frame->setPose(T * frame->pose);
    };
    // The slots go first because the walk over the map needs their ids.
    std::vector<FrameId> slotIds;
    for (const auto* slot : {&previousFrameSlot, &liveFrameSlot}) {
        if (*slot && (*slot)->frame) {
            slotIds.push_back((*slot)->frame->id);
            move((*slot)->frame);
        }
    }
    map.forEachFrame([&](const std::shared_ptr<Frame>& keyframe) {
        // Ids are compared here, not pointers. The validity test keeps a slot frame whose id was
        // never set from matching a keyframe.
        for (const FrameId& id : slotIds)
            if (id.isValid() && id == keyframe->id)
                return; // the slot's frame under this id has moved already
        move(keyframe);
    });
    // Lookups and the blended prediction read these too.
    for (const std::shared_ptr<LiveFrameSlot>& slot : windowSlots)
        if (slot)
            move(slot->frame);
    for (const std::shared_ptr<Frame>& frame : retainedFrames)
        move(frame);
    // The external pose is held in single precision, so T is converted before the product.
    externalPoseF = T.toFloat() * externalPoseF;
}

} // namespace slam
} // namespace bv

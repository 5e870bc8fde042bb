// A fresh sparse SLAM World: its members, slots, queues and pools, its debug views and the small
// records it holds (task lists, loop-closure and session states, frame slots).

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::slam::BackgroundTaskSlot;
using bv::slam::FrameId;
using bv::slam::World;

// The value 2^64 - 1 marks an unset session number and, in both words of a FrameId, an unset
// frame.
constexpr uint64_t kAllOnes = ~uint64_t(0);

// True only if no element is a number; one finite value is enough to fail. std::isnan is needed
// because NaN compares unequal even to itself.
bool allNaN(const Pose3d& pose)
{
    for (double v : pose.m)
        if (!std::isnan(v))
            return false;
    return true;
}

bool allNaN(const Pose3f& pose)
{
    for (float v : pose.m)
        if (!std::isnan(v))
            return false;
    return true;
}

// Both words must hold the marker, so an id with a real session and an all-ones index does not
// count as unset.
bool unset(const FrameId& id) { return id.w0 == kAllOnes && id.w1 == kAllOnes; }

// The config is a local that ends with this call, while the returned World lives on. The camera
// index has to be written before construction, since the debug view titles are made from it.
std::unique_ptr<World> makeConstructionWorld(int32_t multiCameraIndex = 0)
{
    bv::SparseConfig config;
    config.multiCameraIndex() = multiCameraIndex;
    return std::make_unique<World>(config);
}

// Unset members do not share one marker: ids use all ones, poses and most times NaN, several
// integers -1, and lastSlowPathTime exactly -1.0. Code that asks whether a member is set has to
// use the test that fits it.
TEST(WorldConstruction, FreshWorldHasNoSessionNoFramesAndItsDefaults)
{
    const auto world = makeConstructionWorld();
    EXPECT_EQ(world->sessionId, kAllOnes);
    EXPECT_EQ(world->nextFrameIndex, 0u);
    EXPECT_EQ(world->poseCameraState, -2);
    EXPECT_EQ(world->poseCameraKind, 255);
    EXPECT_TRUE(allNaN(world->initialPose));
    EXPECT_TRUE(unset(world->maintenanceFrameId));
    EXPECT_TRUE(unset(world->referenceKeyframeId));
    EXPECT_TRUE(unset(world->lastKeyframeId));
    EXPECT_TRUE(unset(world->lastRelocalizedId));
    EXPECT_EQ(world->lastRelocalizedCamera, -1);
    EXPECT_FALSE(world->liveFrameSlot);
    EXPECT_FALSE(world->previousFrameSlot);
    EXPECT_TRUE(world->matchingEnabled);
    EXPECT_TRUE(world->trackingReferenceEnabled);
    EXPECT_TRUE(world->extrinsicsRefreshPending);
    EXPECT_TRUE(world->imuChainsEnabled);
    EXPECT_FALSE(world->forceKeyframe);
    EXPECT_EQ(world->lastSlowPathTime, -1.0);
    EXPECT_EQ(world->map.frameCount(), 0u);
    EXPECT_TRUE(world->imuChains.empty());
    EXPECT_TRUE(world->sessionStates.empty());
    EXPECT_EQ(world->imuChains.max_load_factor(), 1.0f);
    // A standard hash container may round a requested bucket count up, so only the lower bound is
    // checked.
    EXPECT_GE(world->imuChains.bucket_count(), 8u);
    EXPECT_EQ(world->intensityTransferKind, -1);
    EXPECT_EQ(world->intensityBlackLevel, -1);
    EXPECT_EQ(world->lowPriorityTasks.size(), 0u);
    EXPECT_EQ(world->frameTasks.size(), 0u);
    EXPECT_EQ(world->lowPriorityTasks.listValue(), 2);

    // The pose prior is unset: its time is the lowest double.
    EXPECT_EQ(world->posePrior.timestamp, std::numeric_limits<double>::lowest());
    // The same bound written out as a decimal, which pins the number itself and not just the
    // library's name for it. Any finite time compares greater than or equal to it.
    EXPECT_EQ(world->posePrior.timestamp, -1.7976931348623157e308);
    EXPECT_EQ(world->posePrior.kind, -1);
    EXPECT_FALSE(world->posePrior.isUsable());
    EXPECT_TRUE(allNaN(world->posePrior.pose));

    EXPECT_EQ(world->viewpointSet.capacity, 150);
    EXPECT_FLOAT_EQ(world->viewpointSet.distanceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(world->viewpointSet.angleThreshold, 10.0f);
    EXPECT_FLOAT_EQ(world->viewpointSet.parameterC, 0.7f);
    EXPECT_FLOAT_EQ(world->viewpointSet.parameterD, 60.0f);
    EXPECT_TRUE(world->viewpointSet.entries.empty());

    EXPECT_EQ(world->slowPathMonitor.capacity, 5);
    EXPECT_TRUE(unset(world->slowPathMonitor.lastLowPriorityRunFrameId));
    EXPECT_TRUE(std::isnan(world->liveSnapshot.timestamp));
    EXPECT_TRUE(unset(world->liveSnapshot.frameId));
    EXPECT_TRUE(std::isnan(world->latestPoseTimestamp));
    EXPECT_TRUE(std::isnan(world->latestVelocity[0]));
    EXPECT_TRUE(std::isnan(world->controlTimes[3]));
    EXPECT_TRUE(std::isnan(world->externalBiases.gyroBias[0]));
    EXPECT_FALSE(world->filterStateB.flag);

    // Of the three callbacks only frameCallback has a target from the start. The other two are
    // empty, so a caller has to test them before calling.
    EXPECT_TRUE(world->frameCallback);
    EXPECT_FALSE(world->posePredictor);
    EXPECT_FALSE(world->keypointCallback);
    EXPECT_TRUE(world->poseHistory);
    // ASSERT rather than EXPECT, because the next check dereferences the pointer and the test must
    // stop here if it is null.
    ASSERT_TRUE(world->scratchPools);
    EXPECT_EQ(world->scratchPools->poolCount(), 0u);
    EXPECT_FALSE(world->mesh);
    ASSERT_TRUE(world->mapMaintenanceStatus);
    EXPECT_TRUE(std::isnan(world->mapMaintenanceStatus->periodStart));
    EXPECT_TRUE(std::isnan(world->mapMaintenanceStatus->referenceTimestamp));
    // Zero here, unlike initialPose and the prior's pose, which start as NaN; it is not an
    // identity rotation either, whose first element would be 1.
    EXPECT_EQ(world->mapMaintenanceStatus->referencePose.m[0], 0.0);
    EXPECT_EQ(world->mapMaintenanceStatus->countA, 0);
}

TEST(WorldConstruction, SevenSlotsThreeQueuesAGroupAndTwoWorkers)
{
    const auto world = makeConstructionWorld();
    const struct {
        // A reference, since a unique_ptr cannot be copied and the world keeps ownership. The
        // table is therefore valid only while world is alive.
        const std::unique_ptr<BackgroundTaskSlot>& slot;
        int32_t priority;
    } expected[] = {{world->taskSlot0, 2}, {world->taskSlot1, 2}, {world->taskSlot2, 2},
                    {world->taskSlot3, 2}, {world->taskSlot4, 3}, {world->taskSlot5, 3},
                    {world->taskSlot6, 3}};
    std::vector<std::string> labels;
    for (const auto& row : expected) {
        ASSERT_TRUE(row.slot);
        EXPECT_EQ(row.slot->priority(), row.priority);
        EXPECT_FALSE(row.slot->queue); // made on demand
        ASSERT_TRUE(row.slot->group);
        EXPECT_EQ(row.slot->group->count(), 0);
        EXPECT_FALSE(row.slot->isPending());
        EXPECT_FALSE(row.slot->isBusy());
        labels.push_back(row.slot->label());
    }
    // std::unique drops only neighbouring duplicates, so equal labels must first be sorted next to
    // each other. If it returns the old end, nothing was dropped and all seven labels differ.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(std::unique(labels.begin(), labels.end()), labels.end()) << "slot labels are distinct";

    ASSERT_TRUE(world->worldQueue);
    ASSERT_TRUE(world->secondaryQueue);
    ASSERT_TRUE(world->releaseQueue);
    EXPECT_EQ(world->worldQueue->kind(), cxx_dispatch_queue_kind_prioritized);
    EXPECT_EQ(world->worldQueue->priority(), 0);
    EXPECT_EQ(world->secondaryQueue->priority(), 0);
    EXPECT_EQ(world->releaseQueue->priority(), 4);
    EXPECT_TRUE(world->taskGroup);
    // The front-end queue and pool start null, while the other queues and the worker pool exist as
    // soon as the world is built.
    EXPECT_FALSE(world->frontEndQueue);
    ASSERT_TRUE(world->workerPool);
    EXPECT_EQ(world->workerPool->threadCount(), 2);
    EXPECT_FALSE(world->frontEndPool);
}

TEST(WorldConstruction, RecreatingTheSlotsReplacesThemAndKeepsThePoolUnlessAsked)
{
    const auto world = makeConstructionWorld();
    // Both raw pointers serve only as addresses to compare. The old slot is replaced by the next
    // call, so before must not be dereferenced after it.
    BackgroundTaskSlot* before = world->taskSlot3.get();
    bv::ThreadPool* poolBefore = world->workerPool.get();
    world->createTaskSlots(false);
    EXPECT_NE(world->taskSlot3.get(), before);
    EXPECT_EQ(world->workerPool.get(), poolBefore);
    // With true the pool is requested too; the result must again be a pool of two threads.
    world->createTaskSlots(true);
    ASSERT_TRUE(world->workerPool);
    EXPECT_EQ(world->workerPool->threadCount(), 2);
}

// Only index 0 gives the bare title. Every other index in the table, the negative one included,
// adds a suffix: 2 turns "liveFrame" into "liveFrame MCCFId: 2".
TEST(WorldConstruction, DebugViewTitlesFollowTheCameraIndex)
{
    const struct {
        int32_t index;
        const char* liveFrame;
        const char* liveMatches;
        const char* sparseMap;
        const char* sparseState;
    } cases[] = {
        {0, "liveFrame", "liveMatches", "Sparse Map", "Sparse State"},
        {2, "liveFrame MCCFId: 2", "liveMatches MCCFId: 2", "Sparse Map MCCFId: 2",
         "Sparse State MCCFId: 2"},
        {-1, "liveFrame MCCFId: -1", "liveMatches MCCFId: -1", "Sparse Map MCCFId: -1",
         "Sparse State MCCFId: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Built inside the loop because the index is read at construction. The views reference
        // below points into this world and ends with it.
        const auto world = makeConstructionWorld(c.index);
        const bv::slam::DebugViews& views = world->debugViews;
        EXPECT_EQ(views.liveFrameView->title, c.liveFrame);
        EXPECT_EQ(views.liveMatchesView->title, c.liveMatches);
        EXPECT_EQ(views.sparseMapView->title, c.sparseMap);
        EXPECT_EQ(views.sparseStateView->title, c.sparseState);
        for (double v : views.viewValues)
            EXPECT_TRUE(std::isnan(v));
    }
}

TEST(WorldDebugViews, FreshLiveFrameViewColoursAndEmptyTables)
{
    const bv::slam::LiveFrameView view("liveFrame");
    const bv::slam::ViewColor orange{1.0f, 0.5f, 0.0f, 1.0f}, magenta{1.0f, 0.0f, 1.0f, 1.0f},
        blue{0.0f, 0.0f, 1.0f, 1.0f}, red{1.0f, 0.0f, 0.0f, 1.0f}, green{0.0f, 1.0f, 0.0f, 1.0f};
    EXPECT_EQ(view.colorA, orange);
    EXPECT_EQ(view.colorB, magenta);
    EXPECT_EQ(view.colorC, blue);
    EXPECT_EQ(view.colorD, red);
    EXPECT_EQ(view.colorE, green);
    EXPECT_TRUE(view.layersA.empty() && view.layersB.empty() && view.layersC.empty() &&
                view.layersD.empty() && view.layersE.empty() && view.shadedLayers.empty());
}

TEST(WorldDebugViews, ResetKeepsOnlyTheTitle)
{
    // A non-zero index gives the titles a suffix, so the checks after the reset can tell a kept
    // title from one rebuilt for index 0.
    bv::slam::DebugViews views(3);
    // Indexing the empty table creates entry 1, so this one line makes the view differ from a
    // fresh one. The lines below do the same for the other three views.
    views.liveFrameView->layersA[1].points.emplace_back(1.0f, 2.0f, 3.0f, 0.0f, 1.0f);
    views.liveMatchesView->layer.pointSize = 7.0;
    views.liveMatchesView->matchLayers[4].indexLists.push_back({1, 2});
    views.sparseMapView->drawing.frameTable[FrameId{0, 1}] = {1, 2};
    views.sparseStateView->state = 9;
    views.reset();
    EXPECT_TRUE(views.liveFrameView->layersA.empty());
    EXPECT_EQ(views.liveFrameView->title, "liveFrame MCCFId: 3");
    EXPECT_TRUE(views.liveMatchesView->matchLayers.empty());
    // The reset brings back the default of a fresh layer, 1.5, rather than zero.
    EXPECT_EQ(views.liveMatchesView->layer.pointSize, 1.5);
    EXPECT_EQ(views.liveMatchesView->title, "liveMatches MCCFId: 3");
    EXPECT_TRUE(views.sparseMapView->drawing.frameTable.empty());
    EXPECT_EQ(views.sparseMapView->title, "Sparse Map MCCFId: 3");
    EXPECT_EQ(views.sparseStateView->state, 0u);
    EXPECT_EQ(views.sparseStateView->title, "Sparse State MCCFId: 3");

    std::unique_ptr<bv::slam::SparseStateView> empty;
    // An empty pointer stays empty: resetView does not make a view where there was none, and it
    // has to cope with having no title to keep.
    bv::slam::resetView(empty);
    EXPECT_FALSE(empty);
}

TEST(WorldDebugViews, CopiesAreIndependentAndStartUncompiled)
{
    bv::slam::DebugViews source(0);
    source.sparseMapView->drawing.meshes[5].vertices.push_back({1.0f, 2.0f, 3.0f});
    source.sparseMapView->drawing.meshLists[3].emplace_back();
    source.sparseMapView->drawing.featureTableB[bv::slam::FeatureRef{}] = {4, 5};
    source.sparseMapView->drawing.framePairTable[FrameId{0, 0}][FrameId{0, 1}] = {6, 7};
    // Marks the source's shader as built, with program 12. The copy must come out uncompiled with
    // program 0, so a program number is never shared between two sets of views.
    source.liveMatchesView->layer.shader.compiled = true;
    source.liveMatchesView->layer.shader.program = 12;
    source.viewValues[4] = 2.5;

    bv::slam::DebugViews copy(source);
    // Through this const reference a map's operator[] is not available, as it may insert; that is
    // why framePairTable is read with at() below.
    const bv::slam::SparseMapDrawing& drawing = copy.sparseMapView->drawing;
    ASSERT_EQ(drawing.meshes[5].vertices.size(), 1u);
    EXPECT_EQ(drawing.meshLists[3].size(), 2u); // its first empty mesh and the added one
    EXPECT_EQ(drawing.featureTableB.size(), 1u);
    EXPECT_EQ(drawing.framePairTable.at(FrameId{0, 0}).size(), 1u);
    EXPECT_EQ(copy.viewValues[4], 2.5);
    EXPECT_FALSE(copy.liveMatchesView->layer.shader.compiled);
    EXPECT_EQ(copy.liveMatchesView->layer.shader.program, 0u);

    // Now the copy is changed and the source checked. A copy that shared its views with the source
    // would pass the checks above but fail here.
    copy.sparseMapView->drawing.meshes[5].vertices.clear();
    copy.sparseMapView->title = "changed";
    copy.sparseStateView->state = 3;
    EXPECT_EQ(source.sparseMapView->drawing.meshes[5].vertices.size(), 1u);
    EXPECT_EQ(source.sparseMapView->title, "Sparse Map");
    EXPECT_EQ(source.sparseStateView->state, 0u);
}

TEST(WorldRecords, TaskListCopyKeepsOrderAndHasItsOwnMutex)
{
    bv::slam::TaskList source;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        source.append("task" + std::to_string(i),
                      [&ran, i](const bv::SparseConfig&, World*) { ran.push_back(i); }, i);
    source.setListValue(7);
    bv::slam::TaskList copy(source);
    EXPECT_EQ(copy.names(), source.names());
    EXPECT_EQ(copy.listValue(), 7);

    // Holding the source's mutex does not block the copy.
    {
        // The append runs on a second thread because locking a std::mutex twice on one thread is
        // undefined. If the copy shared this mutex, the append would wait for a lock held here
        // while join waits for the append, and the test would hang.
        std::lock_guard<std::mutex> hold(source.mutex());
        std::thread other([&copy] { copy.append("more", nullptr); });
        other.join();
    }
    EXPECT_EQ(copy.size(), 4u);
    EXPECT_EQ(source.size(), 3u);

    const bv::SparseConfig config;
    std::deque<bv::slam::Task> tasks = copy.takeAll();
    ASSERT_EQ(tasks.size(), 4u);
    // Only the first three tasks are run. The fourth, "more", was appended with a null function
    // and has nothing to call.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tasks[i].level, i);
        tasks[i].run(config, nullptr);
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

// The cut is silent: 40 characters go in and the first 31 come out. Two longer names that agree in
// their first 31 characters become the same name.
TEST(WorldRecords, TaskNamesAreCutToThirtyOneCharacters)
{
    const bv::slam::Task task(std::string(40, 'x'), nullptr);
    EXPECT_EQ(task.nameText(), std::string(31, 'x'));
}

TEST(WorldRecords, RunAllTasksKeepsTheTasksAfterOneThatThrows)
{
    bv::slam::TaskList list;
    std::vector<int> ran;
    list.append("first", [&ran](const bv::SparseConfig&, World*) { ran.push_back(1); });
    list.append("fails", [](const bv::SparseConfig&, World*) { throw std::runtime_error("no"); });
    list.append("third", [&ran](const bv::SparseConfig&, World*) { ran.push_back(3); });
    const bv::SparseConfig config;
    // The exception reaches the caller and ends the run. "first" has finished and "fails" is
    // already off the list, so only "third" remains.
    EXPECT_THROW(bv::slam::runAllTasks(config, nullptr, list), std::runtime_error);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(list.names(), std::deque<std::string>{"third"});
    // The second call takes up where the first stopped. Neither earlier task runs again, so ran
    // grows from {1} to {1, 3}.
    bv::slam::runAllTasks(config, nullptr, list);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(WorldRecords, LoopClosureStateStartsIdleWithTiltedSweepExtremes)
{
    const bv::slam::LoopClosureState state;
    EXPECT_EQ(state.state, bv::slam::LoopClosureState::kIdle);
    EXPECT_EQ(state.sweepState, bv::slam::LoopClosureState::kSweepIdle);
    EXPECT_FALSE(state.sweepArmedOnce || state.sweepOpened);
    // The extreme is (-0.1, 0, 1) scaled to unit length: the divisor is sqrt(1.01), about 1.00499,
    // giving -0.0995 and 0.9950. That is a tilt of about 5.7 degrees from the z axis.
    EXPECT_NEAR(state.sweepExtremeA[0], -0.099503719f, 1e-8f);
    EXPECT_EQ(state.sweepExtremeA[1], 0.0f);
    // The tolerance is wider than for x because floats just below 1 lie about 6e-8 apart, against
    // about 7e-9 near 0.0995.
    EXPECT_NEAR(state.sweepExtremeA[2], 0.99503719f, 1e-7f);
    // Extreme B mirrors A in x and has the same z, so the two lie evenly on either side of the z
    // axis. The negation is exact, hence no tolerance.
    EXPECT_EQ(state.sweepExtremeB[0], -state.sweepExtremeA[0]);
    EXPECT_EQ(state.sweepExtremeB[2], state.sweepExtremeA[2]);
    EXPECT_TRUE(std::isnan(state.sweepTarget[0]) && std::isnan(state.sweepTarget[2]));
    EXPECT_TRUE(state.sweepAnchors.empty());
}

// NaN marks what has not been estimated yet, so a reader must test with std::isnan before using a
// value. The two flags are plain false and say nothing about the numbers.
TEST(WorldRecords, FreshSessionStateIsAllNaN)
{
    const bv::slam::SessionState state;
    EXPECT_FALSE(state.biasesPerFrame);
    EXPECT_FALSE(state.timeOffset.converged);
    EXPECT_TRUE(std::isnan(state.biases.gyroBias[0]) && std::isnan(state.biases.gravity[2]));
    for (double v : state.uncertainty.values)
        EXPECT_TRUE(std::isnan(v));
    for (double v : state.uncertainty.block)
        EXPECT_TRUE(std::isnan(v));
    for (double v : state.timeOffsetEstimate.maxGyroRateDeg)
        EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isnan(state.timeOffset.offset) && std::isnan(state.timeOffsetEstimate.offset));
    EXPECT_TRUE(allNaN(state.timeOffsetEstimate.imuFromColor));
}

TEST(WorldRecords, FrameSlotCopiesAreDeep)
{
    // A null slot copies to null, so callers need not test before copying but must test the
    // result.
    EXPECT_FALSE(bv::slam::copyLiveFrameSlot(nullptr));

    auto source = std::make_shared<bv::slam::LiveFrameSlot>();
    // A new slot already owns a preintegration record, whereas its frame has to be supplied, as is
    // done below.
    EXPECT_TRUE(std::isnan(source->preintegration->startTime));
    EXPECT_EQ(source->priorSource, -1);
    source->frame = bv::slam::makeSharedFrame();
    source->frame->id = FrameId{1, 2};
    source->frameState = 3;
    source->matchesA.resize(2);
    source->referenceTrackingFailed = 1;
    source->referenceMatches = 130;
    source->depthCheckedInliers = 90;
    source->preintegration->startTime = 5.0;
    const auto copy = bv::slam::copyLiveFrameSlot(source);
    ASSERT_TRUE(copy && copy->frame);
    // Comparing shared pointers compares addresses, so this shows a second Frame object; the next
    // line shows that its contents came along.
    EXPECT_NE(copy->frame, source->frame);
    EXPECT_EQ(copy->frame->id, (FrameId{1, 2}));
    EXPECT_EQ(copy->frameState, 3);
    EXPECT_EQ(copy->matchesA.size(), 2u);
    EXPECT_EQ(copy->referenceTrackingFailed, 1);
    EXPECT_EQ(copy->referenceMatches, 130);
    EXPECT_EQ(copy->depthCheckedInliers, 90);
    EXPECT_NE(copy->preintegration.get(), source->preintegration.get());
    EXPECT_EQ(copy->preintegration->startTime, 5.0);
    // Writing to the copy's frame must leave the source's id at {1, 2}, which would fail if both
    // slots held the same frame.
    copy->frame->id = FrameId{7, 7};
    EXPECT_EQ(source->frame->id, (FrameId{1, 2}));

    // A slot taken again from the pool keeps nothing of its last frame.
    source->emptyForReuse();
    EXPECT_FALSE(source->frame);
    EXPECT_EQ(source->referenceTrackingFailed, 0);
    EXPECT_EQ(source->referenceMatches, 0);
    EXPECT_EQ(source->depthCheckedInliers, 0);
}

TEST(WorldRecords, FrameContextCopyHasTheListenersAndNoSelf)
{
    auto source = std::make_shared<bv::slam::FrameContext>();
    // self does not own the context, as expired() below shows, so pointing it at its own object
    // creates no ownership cycle.
    source->self = source;
    int calls = 0;
    source->listenersB.push_back([&calls](const bv::slam::FeatureRef&) { ++calls; });
    const auto copy = bv::slam::copyFrameContext(source);
    ASSERT_TRUE(copy);
    // Were self copied along, the copy would refer to the source, which is still alive here, and
    // would not be expired.
    EXPECT_TRUE(copy->self.expired());
    ASSERT_EQ(copy->listenersB.size(), 1u);
    // The copied listener still refers to the same calls counter, so one call through the copy
    // raises it to 1.
    copy->listenersB[0](bv::slam::FeatureRef{});
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(bv::slam::copyFrameContext(nullptr));
}

TEST(WorldQueries, LiveFrameRecordIsTheLiveSessionsChainOrAnEmptyOne)
{
    const auto world = makeConstructionWorld();
    // With no live frame there is no session to look up, yet the call still returns a usable chain
    // with zero keyframes.
    EXPECT_EQ(world->liveFrameRecord().keyframeCount(), 0u);

    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    ASSERT_TRUE(chain->start(FrameId{4, 0}));
    // Chains are keyed by session number, the first word of a FrameId, so 4 here matches the chain
    // started at {4, 0}.
    world->imuChains[4] = chain;
    world->sessionId = 4;
    world->nextFrameIndex = 10;
    const bv::SparseConfig config;
    // The default callback makes the live frame. It takes the id from sessionId and
    // nextFrameIndex, so both are set first, then raises the index: 4 and 10 give frame {4, 10}
    // and leave 11.
    world->frameCallback(config, world.get());
    ASSERT_TRUE(world->liveFrameSlot && world->liveFrameSlot->frame);
    EXPECT_EQ(world->liveFrameSlot->frame->id, (FrameId{4, 10}));
    EXPECT_EQ(world->nextFrameIndex, 11u);
    // Equal addresses show that the result refers to the stored chain and is not a copy of it.
    EXPECT_EQ(&world->liveFrameRecord(), chain.get());

    // The lookup follows the live frame's own id: world->sessionId is still 4 and its chain still
    // stored, yet the result is empty.
    world->liveFrameSlot->frame->id = FrameId{5, 0}; // a session without a chain
    EXPECT_EQ(world->liveFrameRecord().keyframeCount(), 0u);
}

TEST(WorldQueries, AnEmptyFrameCallbackRaises)
{
    const auto world = makeConstructionWorld();
    // Assigning nullptr empties the std::function. Calling it then throws std::bad_function_call
    // rather than doing nothing, so code that clears the callback must not go on to call it.
    world->frameCallback = nullptr;
    const bv::SparseConfig config;
    EXPECT_THROW(world->frameCallback(config, world.get()), std::bad_function_call);
}

} // namespace

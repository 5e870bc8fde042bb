// The engine core's records and locks: its state as constructed and destroyed, the public-mode
// table, the status spin flag, lockAll against single-lock users, and the dynamic options through
// the core (tracker options under the frame lock, a scheduled rebuild after the frame lock).

#include "xr/engine/PontraEngineCore.h"

#include "base/dispatch/DispatchQueue.h"
#include "base/options/TextTable.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "engine/backend/EngineBackend.h"
#include "render/gl/GLContext.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

#include "ScriptedEngineBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kvjson::Json;
using PE::PontraEngineCore;

std::string k(int text) { return bv::textTableEntry(text); }

// A back end with a base tracker that counts the dynamic options it receives.
class CountingTracker : public bv::Tracker
{
public:
    void applyDynamicOptions(const Json&) override { ++options; }
    std::atomic<int> options{0};
};

class FakeBackend : public bv::EngineBackend
{
public:
    explicit FakeBackend(bool withTracker = true) : m_withTracker(withTracker) {}
    bv::Tracker* activeTracker() const override { return m_withTracker ? &tracker : nullptr; }
    void configurePreprocessorPipeline(PreprocessorConfig& config) override
    {
        seenFocalScale = config.focalScale;
        config.atMostTwoCameras = true;
    }
    mutable CountingTracker tracker;
    float seenFocalScale = 0.0f;

private:
    bool m_withTracker;
};

using xrenginetest::WrapperBackend;

// The five core locks, for tests that check which are held: true when another thread can take
// none of them.
bool allFiveHeldElsewhere(PE::PontraEngineCoreState& s)
{
    bool anyFree = false;
    std::thread probe([&] {
        for (std::mutex* m : {&s.imuLock, &s.frameLock, &s.stateLock, &s.allLocksOnly, &s.predictionLock}) {
            if (m->try_lock()) {
                anyFree = true;
                m->unlock();
            }
        }
    });
    probe.join();
    return !anyFree;
}

TEST(EngineCore, ConstructedAndDestroyedWithoutBackEnds)
{
    auto core = std::make_unique<PontraEngineCore>();
    PE::PontraEngineCoreState& s = core->state();
    EXPECT_EQ(s.owner, core.get());
    EXPECT_EQ(s.backendKind.load(), 0);
    EXPECT_EQ(s.activeBackend(), nullptr);
    EXPECT_FALSE(core->isInitialized());
    EXPECT_EQ(core->activeTracker(), nullptr);
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
    EXPECT_TRUE(s.status().statusBlock.flag4);
    EXPECT_TRUE(std::isnan(s.status().scaleAccuracy));
    for (const PE::InitialPoseRecord* pose : {&s.livePose, &s.trackingPose}) {
        EXPECT_TRUE(pose->pending);
        EXPECT_TRUE(std::isnan(pose->pose.m[0]) && std::isnan(pose->pose.m[11]));
        EXPECT_EQ(pose->frameCount, 0);
        EXPECT_TRUE(std::isnan(pose->firstFrameTime));
    }
    EXPECT_TRUE(std::isnan(s.accelerometerTimeOffset) && std::isnan(s.gyroscopeTimeOffset));
    ASSERT_NE(s.coreQueue, nullptr);
    EXPECT_EQ(s.coreQueue->label(), k(1296));
    EXPECT_EQ(s.renderTargets.pooledCount(), PE::kCoreRenderTargets);
    EXPECT_EQ(s.renderTargets.freeCount(), PE::kCoreRenderTargets);
    EXPECT_EQ(core->setup.backendKind, -1);
    EXPECT_FALSE(core->mapChunkCallback);
    EXPECT_EQ(s.engineContext, nullptr);
    EXPECT_EQ(s.renderTargetContext, nullptr);
    // Without a tracker nothing reaches one.
    core->enterLostState();
    EXPECT_FALSE(core->applyTrackerOption(Json(1)));

    core.reset();
    EXPECT_EQ(bv::currentGLContext(), nullptr);
}

TEST(EngineCore, PublicModeTable)
{
    using S = PE::CoreSetUp;
    struct Case {
        int publicMode;
        int coreMode;
        S setUp;
    };
    const Case cases[] = {{0, 7, S::Tracking}, {1, 6, S::Live},      {2, 6, S::Tracking},  {3, 12, S::Tracking},
                          {4, 6, S::Live},     {5, 9, S::Tracking},  {6, 6, S::None},      {7, 4, S::Tracking},
                          {8, 10, S::Tracking}, {9, 13, S::Tracking}, {10, 14, S::Tracking}, {11, -1, S::None},
                          {-1, -1, S::None}};
    for (const Case& c : cases) {
        const PE::CoreModeChoice choice = PE::coreModeForPublicMode(c.publicMode);
        EXPECT_EQ(choice.coreMode, c.coreMode) << c.publicMode;
        EXPECT_EQ(choice.setUp, c.setUp) << c.publicMode;
        EXPECT_EQ(choice.secondaryModeTwo, c.publicMode == 1) << c.publicMode;
    }
}

TEST(EngineCore, TrackingGoodAndOnOff)
{
    PE::TrackerStatusSnapshot s;
    EXPECT_FALSE(PE::trackingGood(s)); // not ready, first quality flag clear
    s.motionInitialised = 1;
    s.statusBlock.flag6 = true;
    EXPECT_TRUE(PE::trackingGood(s));
    for (bool bv::TrackerStatusDetails::*flag : {&bv::TrackerStatusDetails::flag0, &bv::TrackerStatusDetails::flag1}) {
        PE::TrackerStatusSnapshot lost = s;
        lost.statusBlock.*flag = true;
        EXPECT_FALSE(PE::trackingGood(lost));
    }
    // The tracker's status code, once read: an unstable frame (2) or a failed one is not good.
    const struct {
        int32_t status;
        bool good;
    } codes[] = {{PE::TrackerStatusSnapshot::kStatusNotRead, true}, {4, true}, {3, true}, {2, false}, {1, false},
                 {-1, false}};
    for (const auto& c : codes) {
        PE::TrackerStatusSnapshot coded = s;
        coded.trackerStatus = c.status;
        EXPECT_EQ(PE::trackingGood(coded), c.good) << "status " << c.status;
    }
    s.statusBlock.flag4 = false;
    EXPECT_FALSE(PE::trackingGood(s));
}

TEST(EngineCore, PreprocessingSettingsAndOffsets)
{
    PontraEngineCore core;
    PE::PontraEngineCoreState& s = core.state();
    PreprocessorConfig config;
    core.setup.float9 = 0.5f;
    core.configurePreprocessing(config); // no back end: unchanged
    EXPECT_EQ(config.focalScale, 0.7f);
    EXPECT_FALSE(config.atMostTwoCameras);

    s.trackingBackend = std::make_unique<FakeBackend>();
    s.backendKind = 1;
    core.configurePreprocessing(config);
    auto* backend = static_cast<FakeBackend*>(s.trackingBackend.get());
    EXPECT_EQ(backend->seenFocalScale, 0.5f);
    EXPECT_TRUE(config.atMostTwoCameras);
    core.setup.float9 = NAN; // NaN leaves the record's scale
    config.focalScale = 0.7f;
    core.configurePreprocessing(config);
    EXPECT_EQ(backend->seenFocalScale, 0.7f);

    EXPECT_TRUE(core.setImuTimeOffsets(0.25, -0.5));
    EXPECT_EQ(s.gyroscopeTimeOffset, 0.25);
    EXPECT_EQ(s.accelerometerTimeOffset, -0.5);
    core.setPoseComparisonDelay(0.1);
    EXPECT_EQ(s.predictionGap, 0.1);

    // The testing hook reaches only a tracker wrapper.
    EXPECT_FALSE(core.setVisualInertialFilterDisabledForTesting(true));
    s.trackingBackend = std::make_unique<WrapperBackend>();
    EXPECT_TRUE(core.setVisualInertialFilterDisabledForTesting(true));
    EXPECT_TRUE(static_cast<WrapperBackend*>(s.trackingBackend.get())->wrapper->isFilterTemporarilyDisabled());
    EXPECT_TRUE(core.setVisualInertialFilterDisabledForTesting(false));
    EXPECT_FALSE(static_cast<WrapperBackend*>(s.trackingBackend.get())->wrapper->isFilterTemporarilyDisabled());
}

// Writers store snapshots whose fields agree; readers must never see a torn one.
TEST(EngineCore, StatusSpinFlagGivesWholeRecords)
{
    PontraEngineCore core;
    PE::PontraEngineCoreState& s = core.state();
    constexpr int kRounds = 5000;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                PE::TrackerStatusSnapshot snapshot;
                snapshot.motionInitialised = i + w;
                snapshot.scaleAccuracy = float(i + w);
                snapshot.trackerAccuracy = i + w;
                snapshot.statusBlock.flag2 = ((i + w) & 1) != 0;
                s.setStatus(snapshot);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const PE::TrackerStatusSnapshot seen = s.status();
            if (seen.motionInitialised == 0 && std::isnan(seen.scaleAccuracy))
                continue; // the reset value, before the first write
            if (float(seen.motionInitialised) != seen.scaleAccuracy || seen.trackerAccuracy != seen.motionInitialised ||
                seen.statusBlock.flag2 != ((seen.motionInitialised & 1) != 0))
                torn = true;
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(torn.load());
    s.resetStatus();
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
}

TEST(EngineCore, LockAllWaitsForASingleLockHolder)
{
    PontraEngineCore core;
    PE::PontraEngineCoreState& s = core.state();
    std::unique_lock<std::mutex> frame(s.frameLock);
    std::atomic<bool> acquired{false};
    std::thread all([&] {
        auto locks = s.lockAll();
        acquired = true;
    });
    // lockAll cannot finish while the frame lock is held here; once it is released it does.
    EXPECT_FALSE(acquired.load());
    frame.unlock();
    all.join();
    EXPECT_TRUE(acquired.load());
    // Released again: every lock is free.
    for (std::mutex* m : {&s.imuLock, &s.frameLock, &s.stateLock, &s.allLocksOnly, &s.predictionLock}) {
        ASSERT_TRUE(m->try_lock());
        m->unlock();
    }
}

// Single-lock users of every lock against lockAll users: nobody is inside a lock while lockAll
// holds it, and everyone finishes (no deadlock).
TEST(EngineCore, LockAllAgainstSingleLockUsersNeverDeadlocks)
{
    PontraEngineCore core;
    PE::PontraEngineCoreState& s = core.state();
    std::mutex* locks[] = {&s.imuLock, &s.frameLock, &s.stateLock, &s.predictionLock};
    int inside[4] = {0, 0, 0, 0}; // written only under the matching lock
    std::atomic<bool> overlap{false};
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                std::lock_guard<std::mutex> guard(*locks[i]);
                ++inside[i];
            }
        });
    }
    for (int a = 0; a < 2; ++a) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds / 4; ++r) {
                auto all = s.lockAll();
                const int before[4] = {inside[0], inside[1], inside[2], inside[3]};
                std::this_thread::yield();
                for (int i = 0; i < 4; ++i)
                    overlap = overlap || inside[i] != before[i];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(overlap.load());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(inside[i], kRounds);
}

TEST(EngineCore, DynamicOptionsThroughTheCore)
{
    PontraEngineCore core;
    PE::PontraEngineCoreState& s = core.state();
    const Json trackerOption = Json(Json::object{{k(1465), Json(3)}});
    EXPECT_FALSE(core.applyDynamicOptions(trackerOption, true));

    // With a tracker, the option reaches it under the frame lock and counts; no rebuild.
    int rebuilds = 0;
    bool heldDuringRebuild = false;
    core.rebuildTrackingBackEnd = [&] {
        ++rebuilds;
        heldDuringRebuild = allFiveHeldElsewhere(s);
        s.trackingBackend = std::make_unique<FakeBackend>();
        s.backendKind = 1;
    };
    s.trackingBackend = std::make_unique<FakeBackend>();
    s.backendKind = 1;
    EXPECT_TRUE(core.isInitialized());
    EXPECT_TRUE(core.applyDynamicOptions(trackerOption, true));
    EXPECT_EQ(static_cast<FakeBackend*>(s.trackingBackend.get())->tracker.options.load(), 1);
    EXPECT_EQ(s.appliedTrackerOptions, 1);
    EXPECT_TRUE(s.trackerOptionsChanged);
    EXPECT_EQ(rebuilds, 0);

    // A locked engine change rebuilds at once under all five locks, with the variant flag set.
    const Json variant = Json(Json::object{{k(1558), Json(Json::object{{k(1559), Json(true)}})}});
    EXPECT_TRUE(core.applyDynamicOptions(variant, true));
    EXPECT_EQ(rebuilds, 1);
    EXPECT_TRUE(heldDuringRebuild);
    EXPECT_TRUE(core.setup.flag12);

    // A scheduled change under the frame lock waits until the frame call has let go of it.
    heldDuringRebuild = false;
    {
        std::lock_guard<std::mutex> frame(s.frameLock);
        EXPECT_TRUE(core.applyDynamicOptions(Json(Json::object{{k(1464), Json(Json::object{})}}), false));
        EXPECT_EQ(rebuilds, 1);
    }
    EXPECT_TRUE(core.runPendingRebuild());
    EXPECT_EQ(rebuilds, 2);
    EXPECT_TRUE(heldDuringRebuild);
    EXPECT_FALSE(core.runPendingRebuild());
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());

    // markLost reaches the active tracker.
    core.enterLostState();
    EXPECT_TRUE(core.activeTracker()->lastStatusDetails().flag0);
}

// The frame path's scheduled rebuilds replace the back end while IMU and state threads use it
// under their own locks.
TEST(EngineCore, ScheduledRebuildRacesImuAndStateThreads)
{
    PontraEngineCore core;
    PE::PontraEngineCoreState& s = core.state();
    s.trackingBackend = std::make_unique<FakeBackend>();
    s.backendKind = 1;
    std::atomic<int> built{0};
    core.rebuildTrackingBackEnd = [&] {
        s.trackingBackend = std::make_unique<FakeBackend>();
        s.backendKind = 1;
        ++built;
    };
    constexpr int kFrames = 200;
    std::atomic<bool> done{false};
    std::atomic<int> trackerSeen{0};
    std::thread imu([&] {
        while (!done) {
            std::lock_guard<std::mutex> guard(s.imuLock);
            if (core.activeTracker())
                ++trackerSeen;
        }
    });
    std::thread state([&] {
        while (!done) {
            std::lock_guard<std::mutex> guard(s.stateLock);
            if (bv::Tracker* tracker = core.activeTracker())
                (void)tracker->lastStatus();
            s.setStatus(s.status());
        }
    });
    std::thread frames([&] {
        const Json change = Json(Json::object{{k(1464), Json(Json::object{{"a", Json(1)}})}, {k(1465), Json(1)}});
        for (int f = 0; f < kFrames; ++f) {
            {
                std::lock_guard<std::mutex> frame(s.frameLock);
                EXPECT_TRUE(core.applyDynamicOptions(change, false));
            }
            core.runPendingRebuild();
        }
    });
    frames.join();
    done = true;
    imu.join();
    state.join();
    EXPECT_EQ(built.load(), kFrames);
    EXPECT_TRUE(core.isInitialized());
}

} // namespace

#include "engine/inference/SparseTrackerObserver.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include <gtest/gtest.h>

namespace {

bv::slam::TrackerInputEvent eventFor(uint64_t keyframe)
{
    bv::slam::TrackerInputEvent event;
    event.source = keyframe;
    return event;
}

// Counts the callbacks of the tracker's own input observer.
struct CountingObserver : bv::TrackerObserver {
    void onInputKind0(const bv::slam::TrackerInputEvent&) override { ++added; }
    void onInputKind2(const bv::slam::TrackerInputEvent&) override { ++updated; }
    void onInputKind1(const bv::slam::TrackerInputEvent&) override { ++removed; }
    int added = 0, updated = 0, removed = 0;
};

// A tracker of another kind.
class PlainTracker : public bv::Tracker
{
};

} // namespace

TEST(SparseTrackerObserver, ReportsReachTheSparseTrackersInputsByKindAndOtherTrackersAreLeftAlone)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    CountingObserver recorder;
    tracker.setInputObserver(&recorder);
    bv::SparseTrackerObserver observer(&tracker);
    // Observers of a tracker of another kind, or of none, forward nothing.
    PlainTracker plain;
    bv::SparseTrackerObserver plainObserver(&plain);
    bv::SparseTrackerObserver nobody(nullptr);
    observer.onInputKind0(eventFor(11));
    plainObserver.onInputKind0(eventFor(99));
    observer.onInputKind2(eventFor(12));
    nobody.onInputKind2(eventFor(98));
    observer.onInputKind1(eventFor(13));
    plainObserver.onInputKind1(eventFor(97));

    const auto inputs = tracker.takePendingInputs();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0]->source, 11u);
    EXPECT_EQ(inputs[1]->source, 12u);
    EXPECT_EQ(inputs[2]->source, 13u);
    // The tracker passed each on by its kind: 0 added, 2 updated, 1 removed.
    EXPECT_EQ(recorder.added, 1);
    EXPECT_EQ(recorder.updated, 1);
    EXPECT_EQ(recorder.removed, 1);
    tracker.setInputObserver(nullptr);
}

TEST(SparseTrackerObserver, AsTheTrackersOwnObserverAReportIsQueuedOnceWithoutRecursing)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    bv::SparseTrackerObserver observer(&tracker);
    tracker.setInputObserver(&observer);
    observer.onInputKind0(eventFor(1));
    observer.onInputKind1(eventFor(2));
    EXPECT_EQ(tracker.takePendingInputs().size(), 2u);
    tracker.setInputObserver(nullptr);
}

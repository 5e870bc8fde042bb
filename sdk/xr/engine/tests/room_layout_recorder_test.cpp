/*
 * Feeds plane events to a room-layout recorder and checks the layout it hands out. The calls for
 * added, updated and removed planes only queue events; processPendingEvents folds them into the
 * layout in order and publishes a copy, which copyPlanes returns. A test therefore has to process
 * before it copies. Most rules are covered by a table of event sequences, while separate tests
 * look at publishing and at reset.
 */
#include "xr/engine/RoomLayoutRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace {

using bv::layout::DetectedPlane;
using bv::layout::PlaneKind;
using PE::RoomLayoutPlane;
using PE::RoomLayoutRecorder;

// Frame is not a plane event: it makes the recorder process what has been queued so far.
enum class Step { Added, Updated, Removed, Frame };

// One step of a sequence. The value d becomes the fourth number of the plane equation, and each
// entry of cornerYs becomes one boundary corner.
struct Event {
    Step step;
    int32_t kind = 0; // detector kind
    int64_t id = 0;
    double d = 0.0;
    std::vector<float> cornerYs;
};

Event added(int32_t kind, int64_t id, double d, std::vector<float> ys = {})
{
    return {Step::Added, kind, id, d, std::move(ys)};
}
Event updated(int32_t kind, int64_t id, double d, std::vector<float> ys = {})
{
    return {Step::Updated, kind, id, d, std::move(ys)};
}
// Removal goes by id alone. The kind stays 0 here even when the plane to be removed is a floor or
// a wall.
Event removed(int64_t id)
{
    return {Step::Removed, 0, id, 0.0, {}};
}
const Event frame{Step::Frame, 0, 0, 0.0, {}};

// The smallest 64-bit value, which no sequence uses as a real id.
constexpr int64_t kAnyId = std::numeric_limits<int64_t>::min();

struct Expected {
    int32_t kind;
    int64_t id; // kAnyId: any
    double d;
    std::vector<float> cornerYs;
};

// Builds the detector's plane for an event. The normal is always (0, 1, 0) and the corners differ
// only in y, so d and the y values are all that a case has to state.
DetectedPlane planeOf(const Event& event)
{
    // The cast lets numbers such as 5 and 6 through on purpose, to test kinds that the recorder
    // does not keep.
    DetectedPlane plane(static_cast<PlaneKind>(event.kind));
    plane.id = event.id;
    plane.plane = {{0.0, 1.0, 0.0, event.d}};
    for (float y : event.cornerYs)
        plane.boundary.push_back({{1.0f, y, -1.0f}});
    plane.supportIds.resize(3);
    return plane;
}

void play(RoomLayoutRecorder& recorder, const std::vector<Event>& events)
{
    for (const Event& event : events) {
        switch (event.step) {
        case Step::Added: recorder.planeAdded(planeOf(event)); break;
        case Step::Updated: recorder.planeUpdated(planeOf(event)); break;
        case Step::Removed: recorder.planeRemoved(planeOf(event)); break;
        case Step::Frame: recorder.processPendingEvents(); break;
        }
    }
    // Folds in whatever follows the last Frame step, so a sequence need not end with one.
    recorder.processPendingEvents();
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<Expected> layout; // in ascending order of kind, then d
};

class RoomLayoutSequence : public ::testing::TestWithParam<Case>
{
};

TEST_P(RoomLayoutSequence, FoldsIntoTheExpectedLayout)
{
    const Case& c = GetParam();
    RoomLayoutRecorder recorder;
    play(recorder, c.events);

    std::vector<RoomLayoutPlane> planes;
    recorder.copyPlanes(planes);
    // The test does not rely on the order of the copied planes. Kind and d are enough to sort by,
    // since no expected layout has two planes equal in both.
    std::sort(planes.begin(), planes.end(), [](const RoomLayoutPlane& a, const RoomLayoutPlane& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.equation[3] < b.equation[3];
    });
    ASSERT_EQ(planes.size(), c.layout.size());
    for (size_t i = 0; i < planes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(planes[i].kind, c.layout[i].kind);
        // With two floors of the same d either may survive, so that case leaves the id open.
        if (c.layout[i].id != kAnyId) {
            EXPECT_EQ(planes[i].id, c.layout[i].id);
        }
        EXPECT_DOUBLE_EQ(planes[i].equation[3], c.layout[i].d);
        std::vector<float> ys;
        for (const auto& corner : planes[i].corners)
            ys.push_back(corner[1]);
        EXPECT_EQ(ys, c.layout[i].cornerYs);
    }
}

// Two corners at 0 and two at 2.5. Seating on a floor with d = 2.4 moves the upper pair to 2.4 and
// leaves the lower pair alone.
const std::vector<float> kWallYs{0.0f, 0.0f, 2.5f, 2.5f};

INSTANTIATE_TEST_SUITE_P(
    Events, RoomLayoutSequence,
    ::testing::Values(
        Case{"AddedThenRemoved", {added(0, 7, 1.0), removed(7)}, {}},
        Case{"RemovedAndAddedAgainKeepsTheLastValues",
             {added(0, 7, 1.0, {1.0f}), frame, removed(7), added(0, 7, 3.0, {4.0f})},
             {{0, 7, 3.0, {4.0f}}}},
        Case{"AddedForAKnownIdChangesNothing",
             {added(0, 7, 1.0, {1.0f}), frame, added(0, 7, 2.0, {2.0f})},
             {{0, 7, 1.0, {1.0f}}}},
        Case{"UpdateKeepsTheFirstKind",
             {added(2, 7, 1.0, {1.0f}), updated(1, 7, 3.0, {5.0f})},
             {{2, 7, 3.0, {5.0f}}}},
        Case{"UpdateOfAnUnknownIdInsertsIt", {updated(2, 9, 4.0, {1.0f})}, {{2, 9, 4.0, {1.0f}}}},
        Case{"UnknownKindBecomesMinusOne", {added(5, 3, 1.0)}, {{-1, 3, 1.0, {}}}},
        Case{"RemovalOfAnUnknownIdIsDropped", {removed(4)}, {}},
        Case{"OneFloorOfTheGreatestD",
             {added(1, 1, 1.2), added(1, 2, 1.5), added(1, 3, 1.5)},
             {{1, kAnyId, 1.5, {}}}},
        Case{"AnErasedFloorComesBackOnUpdate",
             {added(1, 1, 1.2), added(1, 2, 1.5), frame, updated(1, 1, 2.0)},
             {{1, 1, 2.0, {}}}},
        Case{"WallSeatedOnTheFloor", {added(1, 1, 2.4), added(2, 2, 0.5, kWallYs)},
             {{1, 1, 2.4, {}}, {2, 2, 0.5, {0.0f, 0.0f, 2.4f, 2.4f}}}},
        Case{"WallUnchangedWithoutFloor", {added(2, 2, 0.5, kWallYs)}, {{2, 2, 0.5, kWallYs}}},
        Case{"WallWithoutCornersAndOtherPlanesAreLeftAlone",
             {added(1, 1, 2.4), added(2, 2, 0.5), added(0, 3, 0.7, kWallYs), added(6, 4, 0.9, kWallYs)},
             {{-1, 4, 0.9, kWallYs}, {0, 3, 0.7, kWallYs}, {1, 1, 2.4, {}}, {2, 2, 0.5, {}}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(RoomLayoutRecorder, PublishesOnlyWhenEventsWereFolded)
{
    RoomLayoutRecorder recorder;
    // Starts with two elements to show that copying replaces the caller's content, even when
    // nothing has been published yet.
    std::vector<RoomLayoutPlane> planes(2);
    recorder.copyPlanes(planes);
    EXPECT_TRUE(planes.empty());

    // The wall is published before a floor exists; the floor's arrival seats it.
    recorder.planeAdded(planeOf(added(2, 2, 0.5, kWallYs)));
    recorder.processPendingEvents();
    recorder.planeAdded(planeOf(added(1, 1, 2.4)));
    recorder.processPendingEvents();
    recorder.copyPlanes(planes);
    ASSERT_EQ(planes.size(), 2u);

    // The floor's removal is folded in and published, but the wall stays where it was seated:
    // seating changes the layout itself, not only what is published.
    recorder.planeRemoved(planeOf(removed(1)));
    recorder.processPendingEvents();
    recorder.copyPlanes(planes);
    ASSERT_EQ(planes.size(), 1u);
    // Corner 2 began at 2.5. It still has the height of the floor that is gone.
    EXPECT_EQ(planes[0].corners[2][1], 2.4f);

    // A frame without events publishes nothing new.
    recorder.processPendingEvents();
    // A new vector, so the plane found in it must come from the recorder: the last published
    // layout stays available.
    std::vector<RoomLayoutPlane> again;
    recorder.copyPlanes(again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, 2);
}

TEST(RoomLayoutRecorder, ResetForgetsQueuedEventsSnapshotAndLayout)
{
    RoomLayoutRecorder recorder;
    recorder.planeAdded(planeOf(added(1, 1, 2.4)));
    recorder.processPendingEvents();
    // At the reset one plane is already published and another still waits in the queue, so both
    // have to disappear.
    recorder.planeAdded(planeOf(added(0, 2, 1.0)));
    recorder.reset();

    std::vector<RoomLayoutPlane> planes;
    recorder.copyPlanes(planes);
    EXPECT_TRUE(planes.empty());
    // Processing after the reset would bring plane 2 back if its queued event had survived.
    recorder.processPendingEvents();
    recorder.copyPlanes(planes);
    EXPECT_TRUE(planes.empty());

    // Still usable: an update after the reset inserts the plane afresh.
    recorder.planeUpdated(planeOf(updated(1, 1, 1.0)));
    recorder.processPendingEvents();
    recorder.copyPlanes(planes);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].kind, 1);
}

} // namespace

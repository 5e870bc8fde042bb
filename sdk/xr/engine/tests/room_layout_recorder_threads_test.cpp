// Reporting, folding and reading on three threads at once, as the plane detector's queue, the
// engine's frame thread and a room-layout query do. Meant to run under ThreadSanitizer too.

#include "xr/engine/RoomLayoutRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using bv::layout::DetectedPlane;
using bv::layout::PlaneKind;

constexpr int kWalls = 200;
constexpr int64_t kFloorId = 1000;
constexpr double kFloorD = 2.4;

DetectedPlane wall(int64_t id, float top)
{
    DetectedPlane plane(PlaneKind::Wall);
    plane.id = id;
    plane.plane = {{1.0, 0.0, 0.0, double(id)}};
    plane.boundary = {{{0.0f, 0.0f, 0.0f}}, {{1.0f, 0.0f, 0.0f}}, {{0.0f, top, 0.0f}}, {{1.0f, top, 0.0f}}};
    return plane;
}

TEST(RoomLayoutRecorderThreads, ReportingFoldingAndReadingTogether)
{
    PE::RoomLayoutRecorder recorder;
    std::atomic<bool> reported{false};
    std::atomic<bool> folded{false};
    std::atomic<int> badSnapshots{0};

    std::thread reporter([&] {
        for (int i = 0; i < kWalls; ++i) {
            recorder.planeAdded(wall(i, 3.0f));
            recorder.planeUpdated(wall(i, 2.5f));
            if (i % 2)
                recorder.planeRemoved(wall(i, 0.0f));
            if (i == kWalls / 2) {
                DetectedPlane floor(PlaneKind::Floor);
                floor.id = kFloorId;
                floor.plane = {{0.0, 1.0, 0.0, kFloorD}};
                recorder.planeAdded(floor);
            }
        }
        reported = true;
    });
    std::thread reader([&] {
        std::vector<PE::RoomLayoutPlane> planes;
        while (!folded) {
            recorder.copyPlanes(planes);
            int floors = 0;
            for (const auto& plane : planes)
                floors += plane.kind == 1;
            if (floors > 1)
                ++badSnapshots;
        }
    });
    // The frame thread keeps folding until it has seen the reporter finish, then folds once more
    // for whatever arrived during its last pass.
    while (!reported)
        recorder.processPendingEvents();
    recorder.processPendingEvents();
    folded = true;
    reporter.join();
    reader.join();

    EXPECT_EQ(badSnapshots.load(), 0);
    std::vector<PE::RoomLayoutPlane> planes;
    recorder.copyPlanes(planes);
    ASSERT_EQ(planes.size(), size_t(kWalls / 2 + 1));
    for (const auto& plane : planes) {
        if (plane.kind == 1) {
            EXPECT_EQ(plane.id, kFloorId);
            continue;
        }
        EXPECT_EQ(plane.id % 2, 0) << plane.id;
        ASSERT_EQ(plane.corners.size(), 4u);
        EXPECT_EQ(plane.corners[3][1], float(kFloorD)) << plane.id;
    }
}

} // namespace

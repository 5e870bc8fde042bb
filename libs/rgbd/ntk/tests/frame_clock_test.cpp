#include <ntk/grabber/frame_clock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using ntk::FrameClock;
using Verdict = FrameClock::Verdict;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The first depth time of the recorded desk, Unix-epoch seconds as the converters write them.
constexpr double kEpoch = 1305031102.175304;

struct TimeBaseCase
{
    const char* name;
    std::vector<double> seconds;
    std::vector<int> keptStamps;
    bool rebased;
    int noTime, sameTime, earlierTime, outOfRange;
    const char* summary;
};

} // namespace

// Every frame's time becomes a stamp the info's int milliseconds hold; the frames whose time
// cannot be used are counted by reason and summed up for the user.
TEST(FrameClock, StampsEveryUsableTimeAndCountsTheOthersByReason)
{
    // Times in binary fractions of a second where the truncated milliseconds matter.
    const TimeBaseCase cases[] = {
        {"zero", {0.0, 0.03125, 0.0625, 0.125}, {0, 31, 62, 125}, false, 0, 0, 0, 0, ""},
        {"one second", {1.0, 1.03125, 1.0625}, {1000, 1031, 1062}, false, 0, 0, 0, 0, ""},
        {"epoch seconds",
         {kEpoch, 1305031102.211214, 1305031102.275326, kEpoch + 8.0},
         {0, 35, 100, 8000},
         true, 0, 0, 0, 0, ""},
        {"a jump backwards",
         {10.0, 10.03125, 9.5, 10.015625, 10.0625},
         {10000, 10031, 10062},
         false, 0, 0, 2, 0,
         "2 of 5 frames dropped: 2 with a time before the frame before"},
        {"equal times",
         {2.0, 2.0, 2.0003, 2.03125},
         {2000, 2031},
         false, 0, 2, 0, 0,
         "2 of 4 frames dropped: 2 with the same time as the frame before"},
        {"no time, then times",
         {kNaN, 0.5, kInf, -kInf, 0.625},
         {500, 625},
         false, 3, 0, 0, 0,
         "3 of 5 frames dropped: 3 without a usable time"},
        {"epoch, then a month later", {kEpoch, kEpoch + 0.0390625, kEpoch + 30 * 86400.0}, {0, 39}, true, 0, 0, 0, 1,
         "1 of 3 frames dropped: 1 too far in time from the first frame"},
        {"before zero", {-2.0, -1.96875, -1.5}, {0, 31, 500}, true, 0, 0, 0, 0, ""},
        // The largest first time kept as it is: 10^7 ms, nearly three hours.
        {"first time below the largest kept", {9999.0, 9999.03125}, {9999000, 9999031}, false, 0, 0, 0, 0, ""},
        {"first time past the largest kept", {10001.0, 10001.03125}, {0, 31}, true, 0, 0, 0, 0, ""},
        // Stamps have eight digits at most: 27 hours and more from the first frame.
        {"a day after the first", {kEpoch, kEpoch + 99999.5, kEpoch + 100000.0}, {0, 99999500}, true, 0, 0, 0, 1,
         "1 of 3 frames dropped: 1 too far in time from the first frame"},
        {"kept first, late frames", {9000.0, 9000.0 + 90999.0, 9000.0 + 91000.0}, {9000000, 99999000}, false, 0, 0,
         0, 1, "1 of 3 frames dropped: 1 too far in time from the first frame"},
        {"every reason",
         {kEpoch, kEpoch, kEpoch - 1.0, kNaN, kEpoch + 40 * 86400.0, kEpoch + 0.03125},
         {0, 31},
         true, 1, 1, 1, 1,
         "4 of 6 frames dropped: 1 without a usable time, 1 with the same time as the frame before, 1 with a time "
         "before the frame before, 1 too far in time from the first frame"},
    };
    for (const TimeBaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        std::vector<int> kept;
        for (double t : c.seconds) {
            const FrameClock::Stamp stamp = clock.stamp(t);
            if (stamp.kept())
                kept.push_back(stamp.msecs);
            else
                EXPECT_EQ(stamp.msecs, -1);
        }
        EXPECT_EQ(kept, c.keptStamps);
        EXPECT_EQ(clock.rebased(), c.rebased);
        EXPECT_EQ(clock.keptFrames(), int(c.keptStamps.size()));
        EXPECT_EQ(clock.droppedFrames(Verdict::NoTime), c.noTime);
        EXPECT_EQ(clock.droppedFrames(Verdict::SameTime), c.sameTime);
        EXPECT_EQ(clock.droppedFrames(Verdict::EarlierTime), c.earlierTime);
        EXPECT_EQ(clock.droppedFrames(Verdict::OutOfRange), c.outOfRange);
        EXPECT_EQ(clock.droppedFrames(), int(c.seconds.size() - c.keptStamps.size()));
        EXPECT_EQ(clock.droppedSummary(), c.summary);
    }
}

// A recording played again from its start: the frames get the stamps they had, none is dropped
// for going back in time, and the counts of the summary start again.
TEST(FrameClock, APassPlayedAgainGetsTheStampsItHad)
{
    const std::vector<double> recording = {kEpoch, kEpoch + 0.03125, kEpoch + 0.03125, kEpoch + 0.0625};
    FrameClock clock;
    std::vector<int> first, second;
    for (double t : recording) {
        const FrameClock::Stamp s = clock.stamp(t);
        if (s.kept())
            first.push_back(s.msecs);
    }
    EXPECT_EQ(clock.droppedSummary(), "1 of 4 frames dropped: 1 with the same time as the frame before");
    clock.restartPass();
    EXPECT_EQ(clock.droppedSummary(), "");
    EXPECT_EQ(clock.droppedInPass(), 0);
    EXPECT_EQ(clock.framesInPass(), 0);
    for (double t : {kEpoch, kEpoch + 0.03125, kEpoch + 0.0625}) {
        const FrameClock::Stamp s = clock.stamp(t);
        if (s.kept())
            second.push_back(s.msecs);
    }
    EXPECT_EQ(first, (std::vector<int>{0, 31, 62}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(clock.droppedSummary(), "");
    EXPECT_EQ(clock.droppedFrames(), 1) << "the totals keep the first pass";
    EXPECT_DOUBLE_EQ(clock.baseSeconds(), kEpoch);
}

TEST(FrameClock, OneDroppedFrameIsSaidInTheSingular)
{
    FrameClock clock;
    clock.stamp(kNaN);
    EXPECT_EQ(clock.droppedSummary(), "1 of 1 frame dropped: 1 without a usable time");
}

// A live sensor's frames keep the order and repeats of its clock; only a frame that cannot be
// stamped at all is dropped.
TEST(FrameClock, ASensorsFramesAreKeptAsDeliveredWhenTheyCanBeStamped)
{
    FrameClock clock(FrameClock::Order::AsDelivered);
    std::vector<int> kept;
    for (double t : {kEpoch, kEpoch, kEpoch - 0.5, kNaN, kEpoch + 30 * 86400.0, kEpoch + 0.03125}) {
        const FrameClock::Stamp s = clock.stamp(t);
        if (s.kept())
            kept.push_back(s.msecs);
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 0, -500, 31}));
    EXPECT_EQ(clock.droppedSummary(),
              "2 of 6 frames dropped: 1 without a usable time, 1 too far in time from the first frame");
}

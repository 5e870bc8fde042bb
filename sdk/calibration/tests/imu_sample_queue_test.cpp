// The IMU sample queue: replay order within frame windows, the placeholder drop rule and cursors
// that survive appends.

#include "calibration/imu/ImuSampleQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// lowest() is the most negative finite double. min() would be the smallest positive one and would
// leave samples at zero or below outside a window that starts there.
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kHighest = std::numeric_limits<double>::max();

// The queue tests read the time back from correctedTimestamp, so t must arrive there unchanged
// although the second argument is NAN. x plays no part in the order; it tags a sample so that a
// test can tell which one came out.
ImuEventValues imu(double t, double x)
{
    ImuEventValues e;
    e.x = x;
    e.setTimestamp(t, NAN);
    return e;
}

DeviceMotionSample motion(double t, double rate, double acceleration)
{
    DeviceMotionSample m;
    m.timestamp = t;
    for (int i = 0; i < 3; ++i) {
        m.rotationRate[i] = rate;
        m.userAcceleration[i] = acceleration;
    }
    return m;
}

// Replays one window and names what came out: "m1.5" is a motion sample at 1.5.
std::vector<std::string> replay(const ImuSampleQueue& queue, double start, double end, ImuReplayCursors& cursors)
{
    std::vector<std::string> out;
    // std::to_string(1.5) gives "1.500000" and the first three characters are "1.5". The names
    // therefore hold for times from 0 to below 10 with one decimal; 12.5 would be cut to "12.".
    auto name = [&](const char* list, double t) { out.push_back(list + std::to_string(t).substr(0, 3)); };
    queue.replayWindow(
        start, end, [&](const DeviceMotionSample& m) { name("m", m.timestamp); },
        [&](const ImuEventValues& e) { name("g", e.correctedTimestamp); },
        [&](const ImuEventValues& e) { name("a", e.correctedTimestamp); }, cursors);
    return out;
}

TEST(ImuSampleQueue, ReplaysInMeasurementOrderWithMotionGyroAccelOnEqualTimes)
{
    ImuSampleQueue queue;
    queue.pushGyro(imu(0.5, 0));
    queue.pushAccel(imu(1.0, 0));
    queue.pushGyro(imu(1.0, 0));
    // Pushed after the gyro and accel samples of the same time, yet expected before them: on equal
    // times the order comes from the kind of list and not from the order of the pushes. Within
    // each list the times ascend.
    queue.pushMotion(motion(1.0, 1, 1));
    queue.pushAccel(imu(1.5, 0));
    queue.pushGyro(imu(2.0, 0));
    queue.pushMotion(motion(2.5, 1, 1));
    ImuReplayCursors cursors;
    // The first frame's window starts at the lowest time; the sample at the frame's time is its.
    EXPECT_EQ(replay(queue, kLowest, 1.0, cursors), (std::vector<std::string>{"g0.5", "m1.0", "g1.0", "a1.0"}));
    // The three samples at 1.0 do not come again although the window starts there, because the
    // first replay moved the cursors past them.
    EXPECT_EQ(replay(queue, 1.0, 2.0, cursors), (std::vector<std::string>{"a1.5", "g2.0"}));
    EXPECT_EQ(replay(queue, 2.0, kHighest, cursors), (std::vector<std::string>{"m2.5"}));
    // A cursor is the number of samples of its list already replayed, so after the last window the
    // three add up to the seven samples pushed.
    EXPECT_EQ(cursors.motion, 2u);
    EXPECT_EQ(cursors.gyro, 3u);
    EXPECT_EQ(cursors.accel, 2u);
}

TEST(ImuSampleQueue, WindowsWithoutSamplesLeaveTheCursors)
{
    ImuSampleQueue queue;
    ImuReplayCursors cursors;
    EXPECT_TRUE(replay(queue, kLowest, kHighest, cursors).empty()); // nothing stored
    queue.pushGyro(imu(3.0, 0));
    queue.pushMotion(motion(4.0, 1, 1));
    EXPECT_TRUE(replay(queue, 1.0, 2.0, cursors).empty()); // samples after the window
    EXPECT_EQ(cursors.gyro, 0u);
    EXPECT_EQ(cursors.motion, 0u);
    // A sample before the window holds its list; the others go on.
    EXPECT_EQ(replay(queue, 3.5, 5.0, cursors), (std::vector<std::string>{"m4.0"}));
    // The gyro sample at 3.0 is neither replayed nor skipped, as it lies before the start at 3.5.
    // Windows have to follow one another without gaps, or a list stays behind at such a sample.
    EXPECT_EQ(cursors.gyro, 0u);
    EXPECT_EQ(cursors.motion, 1u);
}

TEST(ImuSampleQueue, PlaceholderMotionSamplesAreDropped)
{
    struct Case {
        const char* what;
        double time;
        double rate;
        double acceleration;
        bool kept;
    };
    // After a stored sample at 2.0.
    const Case cases[] = {
        {"older, values", 1.0, 0.1, 0.0, true},
        {"older, only acceleration", 1.0, 0.0, 0.2, true},
        {"older, both zero", 1.0, 0.0, 0.0, false},
        {"same time, both zero", 2.0, 0.0, 0.0, false},
        {"newer, both zero", 3.0, 0.0, 0.0, true},
    };
    for (const Case& c : cases) {
        // A fresh queue for each case, so that the sample at 2.0 is the one the new time is
        // compared with.
        ImuSampleQueue queue;
        queue.pushMotion(motion(2.0, 1, 1));
        queue.pushMotion(motion(c.time, c.rate, c.acceleration));
        EXPECT_EQ(queue.motionCount(), c.kept ? 2u : 1u) << c.what;
    }
    ImuSampleQueue empty;
    empty.pushMotion(motion(1.0, 0, 0)); // the first sample is always kept
    EXPECT_EQ(empty.motionCount(), 1u);
}

TEST(ImuSampleQueue, CursorsSurviveAppendsThatMoveTheLists)
{
    ImuSampleQueue queue;
    queue.pushGyro(imu(0.001, 0));
    ImuReplayCursors cursors;
    // Moves the gyro cursor to 1 before the lists grow. A cursor held as a pointer or iterator
    // would dangle after the appends below; an index stays valid.
    ASSERT_EQ(replay(queue, kLowest, 0.001, cursors).size(), 1u);
    // Enough appends to reallocate every list several times over.
    for (int i = 1; i <= 5000; ++i) {
        queue.pushGyro(imu(i / 1000.0 + 0.0001, i));
        queue.pushAccel(imu(i / 1000.0 + 0.0002, i));
        // The motion sample for i = 1 lies exactly on the start of the next window, 0.001, and is
        // still counted in the 5000 below. The start is inclusive, and the cursor is what keeps
        // the gyro sample at 0.001 from coming twice.
        queue.pushMotion(motion(i / 1000.0, 1, 1));
    }
    std::vector<double> gyroX;
    // A list without a callback still has its cursor advanced, as the accel and motion counts
    // below show. Otherwise a later replay with callbacks would deliver old samples.
    queue.replayWindow(0.001, kHighest, nullptr, [&](const ImuEventValues& e) { gyroX.push_back(e.x); }, nullptr,
                       cursors);
    ASSERT_EQ(gyroX.size(), 5000u);
    EXPECT_EQ(gyroX.front(), 1);
    EXPECT_EQ(gyroX.back(), 5000);
    // 5000 from the loop and the one replayed before it.
    EXPECT_EQ(cursors.gyro, 5001u);
    EXPECT_EQ(cursors.accel, 5000u);
    EXPECT_EQ(cursors.motion, 5000u);
}

TEST(ImuSampleQueue, AppendsAndReplaysOnDifferentThreads)
{
    ImuSampleQueue queue;
    constexpr int kSamples = 4000;
    // The time up to which every sample has been appended: a tracker's next frame time.
    std::atomic<int> appendedUpTo{0};
    std::thread producer([&] {
        for (int i = 1; i <= kSamples; ++i) {
            queue.pushGyro(imu(i, i));
            queue.pushAccel(imu(i, i));
            // Stored after both pushes. If it came before them, the other thread could replay up
            // to i while a sample at i was still missing, and the count at the end would fall
            // short.
            appendedUpTo = i;
        }
    });
    ImuReplayCursors cursors;
    double last = 0;
    int seen = 0;
    bool ordered = true;
    // Serves as gyro and accel callback alike, so it checks the merged order of both lists. It
    // compares with >= since each time carries one sample of either kind. The captures are
    // references, so copies of the lambda share the same counters.
    auto take = [&](const ImuEventValues& e) {
        ordered = ordered && e.correctedTimestamp >= last;
        last = e.correctedTimestamp;
        ++seen;
    };
    double frameTime = kLowest;
    while (frameTime < kSamples) {
        const double end = appendedUpTo.load();
        // The producer may not have moved on since the last round, and then there is no new
        // window. In the first round end can be 0, which still exceeds kLowest and gives an empty
        // window.
        if (end > frameTime) {
            queue.replayWindow(frameTime, end, nullptr, take, take, cursors);
            frameTime = end;
        }
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ordered);
    // Each time from 1 to 4000 brings one gyro and one accel sample, 8000 in total; a lost or
    // repeated sample changes the sum.
    EXPECT_EQ(seen, 2 * kSamples);
    EXPECT_EQ(cursors.gyro, size_t(kSamples));
}

} // namespace

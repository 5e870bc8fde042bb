// The test support's RGB-D recording writer with an accelerometer log: the readings come back
// from playback as accelerometer events among the frames; without a log there are none.

#include "kvtest/RecordingPlayback.h"
#include "kvtest/RgbdRecording.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kFrames = 3;

int recordSmallFrames(const std::string& path, const kvtest::AccelerometerLog* log)
{
    // The image has 8 by 6 pixels, hence the 48 depth values and 48 * 3 colour bytes per frame
    // below.
    const KV::Intrinsics k(8, 6, 10.0f, 10.0f, 4.0f, 3.0f, 0, 0, 0, 0, 0);
    int next = 0;
    return kvtest::recordRgbdFrames(path, k, [&](kvtest::RgbdFrame& frame) {
        // Returning false ends the recording. The writer then returns the number of frames, which
        // the callers compare with kFrames.
        if (next == kFrames)
            return false;
        // The counter goes up after use, so the frames lie at 1.0, 1.1 and 1.2 s.
        frame.time = 1.0 + 0.1 * next++;
        frame.millimetres.assign(48, 1000);
        frame.bgr.assign(48 * 3, 128);
        return true;
    }, 1, false, log);
}

using Type = KV::CaptureSessionSample::Type;

TEST(RgbdRecordingWriter, RecordsAnAccelerometerLogAsEvents)
{
    kvtest::ScratchFolder folder("rgbd_accelerometer");
    // Out of order on purpose, one before the first frame and one after the last.
    const kvtest::AccelerometerLog log = {
        {1.15, {0.5f, -9.5f, 0.25f}}, {0.95, {0.1f, -9.8f, 0.0f}}, {1.05, {0.2f, -9.7f, 0.1f}},
        {1.30, {0.3f, -9.6f, 0.2f}}};
    const std::string path = (folder.path() / "with.bvr").string();
    ASSERT_EQ(recordSmallFrames(path, &log), kFrames);
    const std::vector<KV::CaptureSessionSample> played = kvtest::playRecording(path);
    EXPECT_EQ(kvtest::samplesOfType(played, Type::SynchronizedFrames).size(), size_t(kFrames));
    const std::vector<KV::CaptureSessionSample> events =
        kvtest::samplesOfType(played, Type::AccelerometerEvent);
    ASSERT_EQ(events.size(), 4u);
    // The log's times in ascending order: playback sorts the readings, whatever order they were
    // logged in.
    const double times[] = {0.95, 1.05, 1.15, 1.30};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(events[i].accelerometerEvent.timestamp(), times[i]);
    }
    // The third event is the reading at 1.15, the first in the log. Its values show that each
    // acceleration stayed with its own time through the sorting.
    const KV::Acceleration a = events[2].accelerometerEvent.acceleration();
    EXPECT_FLOAT_EQ(float(a.x), 0.5f);
    EXPECT_FLOAT_EQ(float(a.y), -9.5f);
    EXPECT_FLOAT_EQ(float(a.z), 0.25f);
}

TEST(RgbdRecordingWriter, NoLogNoAccelerometerEvents)
{
    kvtest::ScratchFolder folder("rgbd_no_accelerometer");
    const std::string path = (folder.path() / "without.bvr").string();
    ASSERT_EQ(recordSmallFrames(path, nullptr), kFrames);
    const std::vector<KV::CaptureSessionSample> played = kvtest::playRecording(path);
    // The frames are counted as well, so that the missing events cannot come from an empty
    // recording.
    EXPECT_EQ(kvtest::samplesOfType(played, Type::SynchronizedFrames).size(), size_t(kFrames));
    EXPECT_TRUE(kvtest::samplesOfType(played, Type::AccelerometerEvent).empty());
}

} // namespace

// A modeler on its own thread: frames and commands are queued one per kind, the newest winning,
// and readers see the wrapped modeler's mesh as of its last command.

#include <ntk/mesh/rgbd_modeler_in_own_thread.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/time.h>

#include <testsupport/ProcessedFrames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Four by four pixels make 16, the vertex count both tests expect once a plane frame has reached
// the mesh.
testsupport::CameraIntrinsics tinyCamera()
{
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 10.0;
    k.cx = 1.5;
    k.cy = 1.5;
    k.width = 4;
    k.height = 4;
    return k;
}

// A point-cloud modeler that records what reached it and on which thread.
class RecordingModeler : public ntk::RGBDModeler
{
public:
    // The lock covers just the two records, not the base call. `frames` goes up after the base
    // call has returned, so a test that sees it at 1 knows the wrapped modeler is done with that
    // frame.
    bool addNewView(const ntk::RGBDImage& frame, const ntk::Pose3D& pose) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            timestamps.push_back(frame.info().timestamp);
            threads.push_back(QThread::currentThread());
        }
        const bool added = ntk::RGBDModeler::addNewView(frame, pose);
        ++frames;
        return added;
    }
    // Counts the call and leaves the mesh alone, so the points the tests find come from the base
    // class's handling of the frame.
    void computeMesh() override { ++refreshes; }
    void reset() override
    {
        ++resets;
        ntk::RGBDModeler::reset();
    }
    float resolution() const override { return 0.25f; }

    // Guards the two vectors below, which the modeler's thread fills. The counters are atomic
    // instead, because waitFor polls them without the lock.
    std::mutex mutex;
    std::vector<int> timestamps;
    std::vector<QThread*> threads;
    std::atomic<int> frames{0};
    std::atomic<int> refreshes{0};
    std::atomic<int> resets{0};
};

// Polls every 10 ms, up to 500 times, so it gives up after about five seconds. The condition is
// evaluated once more at the end, so it has to stay true once it has become true.
template <class Condition>
bool waitFor(Condition condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        ntk::sleepMsecs(10);
    return condition();
}

TEST(ModelerThread, KeepsOnlyTheNewestFrameAndCommandWhileBusy)
{
    auto recording = ntk::makePtr<RecordingModeler>();
    ntk::RGBDModelerInOwnThread thread("test::threaded_modeler", recording);

    // Queued before the thread runs: three frames, then two commands.
    for (int t = 1; t <= 3; ++t) {
        const ntk::RGBDImage frame = testsupport::planeFrame(tinyCamera(), 1.0f, cv::Vec3b(1, 2, 3), t);
        EXPECT_TRUE(thread.addNewView(frame, frame.info().depthPose()));
    }
    thread.reset();
    thread.computeMesh();
    EXPECT_TRUE(thread.currentMesh().vertices.empty());

    thread.start();
    // The counter rises inside the command, before the mesh copy is taken, so the thread is
    // stopped before currentMesh() is read below.
    ASSERT_TRUE(waitFor([&] { return recording->refreshes.load() == 1; }));
    thread.stopAndWait();

    std::lock_guard<std::mutex> lock(recording->mutex);
    // Must hold before threads[0] is read: both vectors grow together, so one timestamp means one
    // thread entry.
    ASSERT_EQ(recording->timestamps, std::vector<int>({3}));
    EXPECT_EQ(recording->threads[0], static_cast<QThread*>(&thread));
    EXPECT_EQ(recording->resets.load(), 0) << "the refresh replaced the waiting reset";
    // The mesh copy was taken after the command: the one frame's 16 points.
    EXPECT_EQ(thread.currentMesh().vertices.size(), 16u);
    EXPECT_FLOAT_EQ(thread.resolution(), 0.25f);
}

TEST(ModelerThread, CommandsRefreshTheCopyThatReadersSee)
{
    auto wrapped = ntk::makePtr<RecordingModeler>();
    ntk::RGBDModelerInOwnThread thread("test::threaded_modeler", wrapped);
    thread.start();

    const ntk::RGBDImage frame = testsupport::planeFrame(tinyCamera(), 1.0f, cv::Vec3b(1, 2, 3), 1);
    thread.addNewView(frame, frame.info().depthPose());
    // Without this wait the mesh could be empty just because the frame had not arrived yet.
    ASSERT_TRUE(waitFor([&] { return wrapped->frames.load() == 1; }));
    EXPECT_TRUE(thread.currentMesh().vertices.empty()) << "frames alone do not refresh the copy";

    thread.computeSurfaceMesh();
    // Waiting for the 16 points first keeps the reset from replacing a queued command, and shows
    // that the later empty mesh comes from the reset and not from the start state.
    ASSERT_TRUE(waitFor([&] { return thread.currentMesh().vertices.size() == 16; }));
    thread.reset();
    ASSERT_TRUE(waitFor([&] { return thread.currentMesh().vertices.empty(); }));
    thread.stopAndWait();
}

} // namespace

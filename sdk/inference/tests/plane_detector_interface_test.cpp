// The plane detectors' common contract as the plane pipeline drives it: which fitted planes may
// be emitted, the default plane record, the kinds of a request and their order, the idle frame
// of an empty snapshot, and no second request while a job is in flight.

#include "plane_detection_driver.h"

#include "inference/layout/PlaneDetector.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace plane_detector_interface_test {

using bv::layout::DetectedPlane;
using bv::layout::PlaneDetector;
using bv::layout::PlaneKind;
using layouttest::PlaneDetectionDriver;
using layouttest::RecordingListener;

TEST(PlaneDetectorInterface, ADetectedPlaneStartsUnset)
{
    const DetectedPlane plane(PlaneKind::Wall);
    EXPECT_EQ(plane.kind, PlaneKind::Wall);
    EXPECT_EQ(plane.id, -1);
    EXPECT_EQ(plane.plane, (std::array<double, 4>{0.0, 0.0, 0.0, 0.0}));
    EXPECT_TRUE(std::isnan(plane.score));
    EXPECT_TRUE(std::isnan(plane.timestamp));
    EXPECT_TRUE(plane.supportIds.empty() && plane.sourceIds.empty() && plane.boundary.empty());

    // The map (0), the depth (1) and the semantic floor (2) detectors are configured here.
    EXPECT_TRUE(bv::layout::createPlaneDetector(0));
    EXPECT_TRUE(bv::layout::createPlaneDetector(1));
    EXPECT_TRUE(bv::layout::createPlaneDetector(2));
    EXPECT_FALSE(bv::layout::createPlaneDetector(-1));
    EXPECT_FALSE(bv::layout::createPlaneDetector(3));
}

// A detector that finds one plane per Floor and two per Wall entry, scored by their position in
// the request; its prepare() can be told to find nothing, and its detect() to wait for a gate.
class ScriptedDetector : public PlaneDetector
{
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool gateClosed = false;
        bool inDetect = false;
        bool nothingToDo = false;
        int prepares = 0;
        int resets = 0;
    };
    class Snapshot : public PlaneDetector::Snapshot
    {
    };

    explicit ScriptedDetector(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    void reset() override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ++m_shared->resets;
    }
    std::shared_ptr<PlaneDetector::Snapshot> prepare(const std::vector<PlaneKind>&, bv::Tracker&) override
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ++m_shared->prepares;
        if (m_shared->nothingToDo)
            return nullptr;
        return std::make_shared<Snapshot>();
    }
    std::vector<DetectedPlane> detect(const std::vector<PlaneKind>& kinds,
                                      const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot) override
    {
        {
            std::unique_lock<std::mutex> lock(m_shared->mutex);
            m_shared->inDetect = true;
            m_shared->changed.notify_all();
            m_shared->changed.wait(lock, [&] { return !m_shared->gateClosed; });
            m_shared->inDetect = false;
        }
        std::vector<DetectedPlane> planes;
        if (!dynamic_cast<const Snapshot*>(snapshot.get()))
            return planes;
        for (size_t i = 0; i < kinds.size(); ++i) {
            const int count = kinds[i] == PlaneKind::Floor ? 1 : kinds[i] == PlaneKind::Wall ? 2 : 0;
            for (int k = 0; k < count; ++k) {
                DetectedPlane plane(kinds[i]);
                plane.plane = {0.0, 1.0, 0.0, double(i)};
                plane.score = float(i);
                planes.push_back(plane);
            }
        }
        return planes;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

class PlaneDetectorDriving : public ::testing::Test
{
protected:
    std::shared_ptr<ScriptedDetector::Shared> shared = std::make_shared<ScriptedDetector::Shared>();
    bv::SparseConfig config;
    bv::SparseTracker tracker{config, nullptr};
};

// Numbers the planes of each request from 0, so that a later request's planes are updates.
class NumberingTracker : public bv::layout::PassThroughPlaneTracker
{
public:
    void update(const std::vector<DetectedPlane>& detected,
                const std::shared_ptr<const bv::layout::PlaneTracker::Snapshot>& snapshot,
                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed) override
    {
        PassThroughPlaneTracker::update(detected, snapshot, current, removed);
        for (size_t i = 0; i < current.size(); ++i)
            current[i].id = int64_t(i);
    }
};

TEST_F(PlaneDetectorDriving, KindsComeInRequestOrderAndUnknownKindsGiveNothing)
{
    PlaneDetectionDriver driver(std::make_unique<ScriptedDetector>(shared), std::make_unique<NumberingTracker>());
    const PlaneKind unknown = static_cast<PlaneKind>(7);
    ASSERT_TRUE(driver.onFrame(tracker, {unknown, PlaneKind::DepthRegion}, true));
    EXPECT_TRUE(driver.lastDetected().empty());

    ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Wall, PlaneKind::Floor, PlaneKind::Wall}, true));
    const std::vector<DetectedPlane> planes = driver.lastDetected();
    ASSERT_EQ(planes.size(), 5u);
    const PlaneKind kinds[] = {PlaneKind::Wall, PlaneKind::Wall, PlaneKind::Floor, PlaneKind::Wall, PlaneKind::Wall};
    const float positions[] = {0, 0, 1, 2, 2};
    for (size_t i = 0; i < planes.size(); ++i) {
        EXPECT_EQ(planes[i].kind, kinds[i]) << i;
        EXPECT_EQ(planes[i].score, positions[i]) << i;
    }
    // Five new ids are added; the next job's same ids are updates.
    ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Floor}, true));
    const std::vector<RecordingListener::Report> reports = driver.listener().reports();
    ASSERT_EQ(reports.size(), 6u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(reports[i].event, RecordingListener::Added) << i;
    EXPECT_EQ(reports[5].event, RecordingListener::Updated);
    EXPECT_EQ(reports[5].plane.id, 0);
}

TEST_F(PlaneDetectorDriving, AnEmptySnapshotLeavesTheFrameIdleAndAJobInFlightBlocksFurtherRequests)
{
    PlaneDetectionDriver driver(std::make_unique<ScriptedDetector>(shared));
    shared->nothingToDo = true;
    EXPECT_FALSE(driver.onFrame(tracker, {PlaneKind::Floor}, true));
    EXPECT_FALSE(driver.busy());
    // The next due frame tries again.
    shared->nothingToDo = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->gateClosed = true;
    }
    ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Floor}, false));
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->inDetect; });
    }
    // While the job waits in detect(), frames neither prepare nor queue anything.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(driver.onFrame(tracker, {PlaneKind::Floor}, false));
    EXPECT_TRUE(driver.busy());
    EXPECT_EQ(shared->prepares, 2);
    EXPECT_EQ(driver.queuedJobs(), 1);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->gateClosed = false;
    }
    shared->changed.notify_all();
    driver.waitForQueue();
    EXPECT_FALSE(driver.busy());
    EXPECT_EQ(driver.listener().reports().size(), 1u);

    // A reset runs on the queue and forgets the known ids: the same plane is added again.
    driver.reset();
    EXPECT_EQ(shared->resets, 1);
    ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Floor}, true));
    const std::vector<RecordingListener::Report> reports = driver.listener().reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].event, RecordingListener::Added);
}

} // namespace plane_detector_interface_test

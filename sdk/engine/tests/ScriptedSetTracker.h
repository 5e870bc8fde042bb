#pragma once

// A tracker for the tracker-set tests: its pose at a frame's time is an IMU fixture's camera pose
// (or, frozen, the pose at the fixture's start), its status follows a script, a hook runs inside
// each frame (to hold it or to meet the set's other trackers), and it records what the set
// handed it: frames, inertial samples and the alignments to a chosen primary. Its poses may lie
// in a world of its own (the fixture's poses moved by a rigid offset); an adopting tracker takes
// the primary's pose at an alignment, and so the primary's world.

#include "kvtest/ImuFixture.h"
#include "tracking/tracker/Tracker.h"

#include "frames/depth/DepthFrameData.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

namespace settest {

struct TrackerScript {
    // Status after frame n is statuses[n − 1] (the last entry repeats); a negative status fails
    // the frame (no pose). Empty: 4.
    std::vector<int32_t> statuses;
    bool frozen = false;    // report the start pose whatever the time
    int32_t report = 0;     // the tracking report's code
    std::function<void()> hook; // called inside every frame
    bool makeDiagnostics = false; // the tracker makes diagnostic objects
    std::function<void(const void*)> onForward; // called by the forwarded operation
    Pose3f world = Pose3f::identity(); // its world from the fixture's: poses are world · pose
    bool adopts = false; // takes the primary's last tracked pose at an alignment
};

class ScriptedSetTracker : public bv::Tracker
{
public:
    ScriptedSetTracker(const kvtest::ImuFixture& fixture, TrackerScript script)
        : bv::Tracker(nullptr, nullptr, nullptr), m_fixture(fixture), m_script(std::move(script)),
          m_world(m_script.world)
    {
    }

    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage>, Pose3f& pose) override
    {
        const int32_t frame = ++m_frames;
        if (m_script.hook)
            m_script.hook();
        int32_t status = 4;
        if (!m_script.statuses.empty())
            status = m_script.statuses[std::min<size_t>(frame, m_script.statuses.size()) - 1];
        m_lastStatusCode = status;
        m_lastStatusDetails = bv::TrackerStatusDetails::cleared();
        m_lastStatusDetails.flag0 = status < 0;
        if (status < 0)
            return false;
        const double time = depth.metadata.computeExposureTiming().midExposure;
        std::lock_guard<std::mutex> lock(m_mutex);
        pose = m_world * poseAt(poseTime(time));
        return true;
    }

    // The camera pose in the axes the pose history turns the gyroscope's rotation into.
    Pose3f poseAt(double time) const
    {
        Pose3d axes = Pose3d::identity();
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                axes.r(row, column) = kImuToCameraAxes[3 * row + column];
        return m_fixture.cameraPoseAt(time, axes).toFloat();
    }

    bv::TrackingReport trackingReport() override
    {
        bv::TrackingReport report;
        report.code = m_script.report;
        return report;
    }
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override
    {
        ++m_gyroscope;
        bv::Tracker::handleGyroscopeEvent(event);
    }
    bool adoptPoseFromResults(const bv::TrackerResultSet& results, int32_t index,
                              bv::TrackerDiagnostics* diagnostics) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto* own = dynamic_cast<const Diagnostics*>(diagnostics);
        m_alignments.push_back({int32_t(results.results().size()), index, own ? own->serial : 0});
        if (!m_script.adopts)
            return false;
        for (auto it = results.results().rbegin(); it != results.results().rend(); ++it) {
            if (!it->tracked || !it->depthPayload)
                continue;
            const double time = it->depthPayload->metadata.computeExposureTiming().midExposure;
            m_world = it->pose.resolved() * poseAt(poseTime(time)).inversed();
            return true;
        }
        return false;
    }
    // The world its poses lie in now, from the fixture's.
    Pose3f world() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_world;
    }
    // With makeDiagnostics set, every diagnostic object asked for carries the next serial (1, 2...).
    std::unique_ptr<bv::TrackerDiagnostics> createDiagnostics() override
    {
        if (!m_script.makeDiagnostics)
            return nullptr;
        auto made = std::make_unique<Diagnostics>();
        made->serial = ++m_diagnosticsMade;
        return made;
    }
    void forwardedOperation(const void* argument) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_forwarded.push_back(argument);
        }
        if (m_script.onForward)
            m_script.onForward(argument);
    }

    struct Diagnostics : bv::TrackerDiagnostics {
        int32_t serial = 0;
    };
    struct Alignment {
        int32_t results;
        int32_t primaryIndex;
        int32_t diagnosticsSerial; // 0 without a diagnostic object
    };
    int32_t diagnosticsMade() const { return m_diagnosticsMade; }
    std::vector<const void*> forwarded() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_forwarded;
    }
    std::vector<Alignment> alignments() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alignments;
    }
    int32_t frames() const { return m_frames.load(); }
    int32_t gyroscopeSamples() const { return m_gyroscope.load(); }

private:
    double poseTime(double time) const { return m_script.frozen ? m_fixture.settings().startTime : time; }

    const kvtest::ImuFixture& m_fixture;
    TrackerScript m_script;
    Pose3f m_world;
    std::atomic<int32_t> m_frames{0};
    std::atomic<int32_t> m_gyroscope{0};
    mutable std::mutex m_mutex;
    std::vector<Alignment> m_alignments;
    std::vector<const void*> m_forwarded;
    int32_t m_diagnosticsMade = 0;
};

} // namespace settest

#include "scanner_test_doubles.h"

#include <stdexcept>

#include <testsupport/SyntheticSensor.h>

#include <chrono>

namespace scannertest {

ntk::Ptr<ntk::RGBDCalibration> tinyCalibration()
{
    testsupport::SyntheticSensor sensor;
    // The images are 4 pixels wide and 3 high, as in rawFrame(), and (1.5, 1) is the middle of
    // columns 0 to 3 and rows 0 to 2.
    sensor.depthIntrinsics = testsupport::CameraIntrinsics{2, 2, 1.5, 1, 4, 3};
    sensor.colorIntrinsics = sensor.depthIntrinsics;
    return sensor.makeCalibration();
}

ntk::RGBDImage rawFrame(const std::string& serial, int index, const ntk::Ptr<ntk::RGBDCalibration>& calibration,
                        const std::string& grabberType)
{
    ntk::RGBDImage frame;
    frame.rawDepthRef() = cv::Mat(3, 4, CV_32FC1, cv::Scalar(1.0f));
    frame.rawRgbRef() = cv::Mat(3, 4, CV_8UC3, cv::Scalar(90, 120, 150));
    ntk::RGBDImageInfo& info = frame.infoRef();
    info.serial = serial;
    info.timestamp = index;
    info.grabberType = grabberType;
    frame.setCalibration(calibration);
    return frame;
}

void SteppedGrabber::setFrame(const ntk::RGBDImage& frame)
{
    // The write lock keeps readers that take the frame lock from seeing a half-copied image.
    ntk::WriteLocker lock(m_frameLock);
    frame.copyTo(m_currentImage);
}

void KeepingListener::newEvent(ntk::EventBroadcaster* sender, const ntk::Ptr<ntk::EventData>& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(ntk::Event{sender, data});
    m_condition.notify_all();
}

std::vector<ntk::Event> KeepingListener::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

bool KeepingListener::waitForCount(size_t count, int msecs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count is tested before sleeping, so events that came before the call are not missed.
    return m_condition.wait_for(lock, std::chrono::milliseconds(msecs), [&] { return m_events.size() >= count; });
}

void KeepingController::onNewScan()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_newScans;
}

void KeepingController::onScanUpdate(const ntk::Ptr<marv::ScanUpdate>& update)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changes.push_back(update->changes);
    m_condition.notify_all();
}

std::vector<int> KeepingController::changes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changes;
}

int KeepingController::newScans() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_newScans;
}

// The predicate runs with the mutex held and must not call changes() or countWith(), which would
// lock it again.
bool KeepingController::waitFor(const std::function<bool(int)>& predicate, int msecs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, std::chrono::milliseconds(msecs), [&] {
        for (int c : m_changes)
            if (predicate(c))
                return true;
        return false;
    });
}

int KeepingController::countWith(int bits) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    // All the requested bits must be set: for 6, a change of 7 counts and a change of 2 does not.
    for (int c : m_changes)
        if ((c & bits) == bits)
            ++count;
    return count;
}

ScriptedReconstructor::ScriptedReconstructor() : marv::IncrementalReconstructor("scripted") {}

bool ScriptedReconstructor::addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D&)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Counted before the scripted failure and refusal, so those frames are included.
    ++framesAdded;
    if (failsOnFrames)
        throw std::runtime_error("scripted modelling failure");
    if (!useFrames)
        return false;
    ntk::Pose3D pose;
    pose.setCameraParameters(2, 2, 1.5, 1);
    // The timestamp becomes a shift along x in thousandths: 500 gives 0.5.
    pose.applyTransformBefore(cv::Vec3f(float(frame.info().timestamp) / 1000.0f, 0, 0), cv::Vec3f(0, 0, 0));
    setSensorPose(frame.info().serial, pose, frame.info().timestamp);
    m_mesh.vertices.emplace_back(float(frame.info().timestamp), 0.0f, 0.0f);
    return true;
}

bool ScriptedReconstructor::updateCurrentMesh()
{
    // False on the first call, true on the second, and so on in turn.
    return ++m_updates % 2 == 0;
}

void ScriptedReconstructor::reset()
{
    ++resets;
    IncrementalReconstructor::reset();
    m_mesh.clear();
}

bool ScriptedReconstructor::finish()
{
    ++finishes;
    // The vertex at (-1, -1, -1) marks a finished model; frames with timestamps from zero up add
    // none like it.
    m_mesh.vertices.emplace_back(-1.0f, -1.0f, -1.0f);
    return true;
}

} // namespace scannertest

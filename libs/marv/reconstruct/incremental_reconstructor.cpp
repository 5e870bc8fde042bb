/*
 * Replays a recorded sequence through the frame-by-frame reconstruction and holds the sensor poses
 * that frames update. A replay resets the state, makes sure a sensor list is set, calls
 * initialize, checks the recording rate, offers the frames to addNewImage and ends with finish.
 * Derived classes supply the model work behind those virtual calls, while poses pass through
 * m_sensorPoses.
 */
#include "incremental_reconstructor.h"

#include <pad/confirmation_dialog.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/scan/scan.h>

#include <ntk/utils/debug.h>


namespace marv {

namespace {

constexpr double kMsecsToSeconds = 0.001;

const char* const kSlowRecordingQuestion =
    "The average delay between recorded frames is too large.\n\n"
    "Please double check that 'All Frames' was selected in Prepare->Settings->Offline Recording, "
    "or use a faster computer for recording.\n\n"
    "Do you want to proceed anyway?";

// Shared by the rate check and the replay, so the rate is measured over the same entries that are
// offered for reconstruction.
bool takesPartInReplay(const RgbdSequenceEntry& entry)
{
    return entry.selected && entry.info.depthImageFromSensor;
}

} // namespace

IncrementalReconstructor::IncrementalReconstructor(const QString& name, ntk::ParameterSet* parameters)
    : Reconstructor(name, parameters), m_name(name)
{
}

IncrementalReconstructor::~IncrementalReconstructor() = default;

void IncrementalReconstructor::reset()
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    m_mesh.clear();
    m_sensorPoses.resetPoses();
    m_firstImage = true;
    clearStopRequest();
}

void IncrementalReconstructor::setScan(const ntk::Ptr<Scan>& scan)
{
    m_scan = scan;
}

void IncrementalReconstructor::setSensors(const ntk::Ptr<SensorList>& sensors)
{
    m_sensorPoses.setSensors(sensors);
}

SensorPoses IncrementalReconstructor::copySensorPoses() const
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    return m_sensorPoses;
}

ntk::Ptr<SensorList> IncrementalReconstructor::sensors() const
{
    if (!m_sensorPoses.sensors)
        return ntk::Ptr<SensorList>();
    return ntk::makePtr<SensorList>(*m_sensorPoses.sensors);
}

ntk::Pose3D IncrementalReconstructor::sensorPose(const std::string& serial) const
{
    return m_sensorPoses.pose(serial);
}

bool IncrementalReconstructor::setSensorPose(const std::string& serial, const ntk::Pose3D& pose, int frameIndex)
{
    return m_sensorPoses.setPose(serial, pose, frameIndex);
}

bool IncrementalReconstructor::checkRecordingRate(const RgbdSequence& sequence) const
{
    double seconds = 0;
    int intervals = 0;
    int considered = 0;
    int previousTimestamp = 0;
    for (int i = 0; i < sequence.size(); ++i) {
        const RgbdSequenceEntry entry = sequence.infoAt(i);
        if (!takesPartInReplay(entry))
            continue;
        // Gaps run from one entry that takes part to the next, whatever lies between: stamps 0,
        // 100 and 400 ms give 0.1 + 0.3 s over 2 intervals, a mean of 0.2 s, above the limit of
        // about 0.143 s.
        if (considered > 0) {
            seconds += double(entry.info.timestamp - previousTimestamp) * kMsecsToSeconds;
            ++intervals;
        }
        previousTimestamp = entry.info.timestamp;
        ++considered;
    }
    // Fewer than two such frames make no interval, and the division below would be by zero.
    if (considered < 2)
        return true;

    const double mean = seconds / intervals;
    if (mean > 0)
        ntk_log_info("Recorded scan FPS: %d", int(1.0 / mean));
    else
        ntk_log_info("Recorded scan FPS: unknown (the frames do not advance in time)");
    if (mean > kMaxRecordedFrameDelay && !vortk::ConfirmationDialog::confirm(kSlowRecordingQuestion))
        return false;
    return true;
}

// Replay: the frames are handed over in sequence order on the calling thread. A frame that cannot
// be loaded, is not selected, has no depth, is refused, or comes after a stop request gets a
// default pose. A frame whose processing raises an error is logged and counts as refused, so one
// bad frame does not end the replay.
bool IncrementalReconstructor::reconstructFromSequence(RgbdSequence& sequence)
{
    reset();
    // A list set by the caller wins over the sequence's own; either has to be in place before
    // initialize.
    if (!sensors())
        setSensors(sequence.sensors());
    initialize();

    if (!checkRecordingRate(sequence))
        return false;

    int added = 0;
    bool stopped = false;
    const int count = sequence.size();
    for (int j = 0; j < count; ++j) {
        ntk::Pose3D pose;
        // After a stop the loop runs on without loading frames, so that each remaining entry still
        // gets its default pose.
        if (stopRequested()) {
            stopped = true;
        } else if (takesPartInReplay(sequence.infoAt(j))) {
            const ntk::Ptr<ntk::RGBDImage> frame = sequence.frameAt(j);
            if (frame) {
                bool taken = false;
                try {
                    taken = addNewImage(*frame, ntk::Pose3D());
                } catch (const std::exception& error) {
                    ntk_log_warning("Frame %s not reconstructed%s", frame->frameName().c_str(), error.what());
                }
                if (taken) {
                    // addNewImage returns no pose: the implementation has to store it under the
                    // frame's serial before it returns true.
                    pose = sensorPose(frame->info().serial);
                    ++added;
                }
            }
        }
        m_framePoses.push_back(pose);
    }
    finish();

    // A stopped replay keeps what it took: the model of the frames before the stop counts.
    if (stopped)
        ntk_log_info("Reconstruction stopped after %d frames.", added);
    // Success takes at least two used frames, unless the sequence has fewer than two entries: 1
    // used of 10 fails, 5 used before a stop succeed, and a one-entry sequence succeeds even when
    // its frame is refused.
    return added > 1 || count < 2;
}

} // namespace marv

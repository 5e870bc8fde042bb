#pragma once

// marv::IncrementalReconstructor: a reconstructor that takes frames one by one (live from the
// scanner, or from a recorded sequence it replays) and keeps the current pose of every sensor.

#include <marv/reconstruct/reconstructor.h>
#include <marv/scan/sensor_poses.h>

#include <ntk/camera/rgbd_image.h>

#include <mutex>

#include <cstdint>

namespace marv {

class Scan;

// Calling order. Live: factory, setScan, setBoundingBox, setSensors, initialize, then for each
// frame set addNewImage per frame (default pose hint) followed by updateCurrentMesh and a read of
// mesh() and copySensorPoses(); finish at the end. Offline: factory, setBoundingBox,
// reconstructFromSequence, then mesh() and framePoses() (pose i belongs to sequence entry i).
// One thread at a time calls the operations; requestStop and copySensorPoses may come from others.
class IncrementalReconstructor : public Reconstructor
{
public:
    // Mean delay between recorded depth frames above which the user is asked whether to go on:
    // a sequence recorded below 7 frames per second tracks badly.
    static constexpr double kMaxRecordedFrameDelay = 1.0 / 7.0; // seconds

    IncrementalReconstructor(const QString& name, ntk::ParameterSet* parameters = nullptr);
    ~IncrementalReconstructor() override;

    bool reconstructFromSequence(RgbdSequence& sequence) override;

    // Takes one frame; true when it was used for the model. `poseHint` is a default pose unless
    // the caller knows where the camera is.
    virtual bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) = 0;
    // Prepares for the first frame once parameters, segmentor, box and sensors are given.
    virtual void initialize() {}
    // Empties the model, gives every sensor the default pose and clears the stop request.
    virtual void reset();
    // Computes the final model into mesh(); true.
    virtual bool finish() { return true; }
    // Brings mesh() up to date with the frames taken; true when it changed and should be shown.
    virtual bool updateCurrentMesh() { return true; }
    // The shared list of sensors whose frames will come; every sensor gets the default pose.
    virtual void setSensors(const ntk::Ptr<SensorList>& sensors);
    // RGB-D processing steps this reconstructor needs on its frames (none for every one of the
    // family).
    virtual int32_t requiredProcessorFlags() const { return 0; }
    // The scan being built (kept for the scanner; not read here).
    virtual void setScan(const ntk::Ptr<Scan>& scan);

    // A copy of the sensor poses taken under the lock (the sensor list is shared).
    SensorPoses copySensorPoses() const;
    // A new copy of the sensor list; null when none was given.
    ntk::Ptr<SensorList> sensors() const;
    // The current pose of that sensor; the default pose for an unknown serial.
    ntk::Pose3D sensorPose(const std::string& serial) const;
    // Stores the sensor's pose and the frame index; false for an unknown serial.
    bool setSensorPose(const std::string& serial, const ntk::Pose3D& pose, int frameIndex);

    const QString& name() const { return m_name; }

protected:
    QString m_name;
    bool m_firstImage = true;
    ntk::RGBDImage m_currentImage;
    ntk::Ptr<Scan> m_scan;
    mutable std::recursive_mutex m_mutex;
    SensorPoses m_sensorPoses;

private:
    // Logs the recording rate of the sequence's depth frames and, when it is too low, asks the
    // user whether to go on. False when the user declined.
    bool checkRecordingRate(const RgbdSequence& sequence) const;
};

} // namespace marv

#pragma once

// Small shared records that travel with scans as event payloads: a frame with a camera pose, one
// synchronized set of frames, a named subset of a recorded sequence, and the scanner's update
// notice to its controller.

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/thread/event_data.h>
#include <ntk/thread/ptr.h>

#include <string>
#include <vector>

namespace marv {

class Scan;

// A shared frame paired with a camera pose (frame pools, keyframe lists).
class FrameWithPose : public ntk::EventData
{
public:
    FrameWithPose();
    FrameWithPose(const ntk::Ptr<ntk::RGBDImage>& frame, const ntk::Pose3D& pose);
    ~FrameWithPose() override;

    // Shares the frame, copies the pose.
    ntk::Ptr<ntk::EventData> clone() const override;

    ntk::Ptr<ntk::RGBDImage> frame;
    ntk::Pose3D pose;
};

// One synchronized set of frames, one per sensor, ordered by serial.
class FrameVector : public ntk::EventData
{
public:
    FrameVector();
    ~FrameVector() override;

    // Shares the frames.
    ntk::Ptr<ntk::EventData> clone() const override;

    std::vector<ntk::Ptr<ntk::RGBDImage>> frames;
};

// Names of chosen frames of a sequence (for example the keyframes), in the form of
// ntk::RGBDImageInfo::frameName.
class RgbdSequenceSubset : public ntk::EventData
{
public:
    RgbdSequenceSubset();
    ~RgbdSequenceSubset() override;

    ntk::Ptr<ntk::EventData> clone() const override;

    std::vector<std::string> frameNames;
};

// What the scanner has just changed in its scan, handed to the scanner controller.
class ScanUpdate : public ntk::EventData
{
public:
    enum Change {
        MeshChanged = 0x002,         // the captured mesh was replaced
        LatestFramesChanged = 0x004, // the latest frame set was replaced
        SensorPosesChanged = 0x020,  // the sensor poses were replaced
        FinalModelSaved = 0x100,     // the captured mesh is the final model, written to disk
    };

    ScanUpdate();
    ~ScanUpdate() override;

    // Shares the scan, copies the bits.
    ntk::Ptr<ntk::EventData> clone() const override;

    ntk::Ptr<Scan> scan;
    int changes = 0;
};

} // namespace marv

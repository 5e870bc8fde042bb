#pragma once

// What a played recording hands on: the receiver of the recording player's deliveries. The
// player calls it from three serial queues at once ("bvr_imu" for IMU samples, camera poses and
// the end of the stream, "bvr_ios_camera" for the iOS colour camera, "bvr_sensor" for the
// sensor's frames), so an implementation must accept concurrent calls from different streams;
// calls of one stream never overlap. didReachEndOfStream repeats (about every 110 ms) until the
// player is stopped. Frames are shared with the player's payloads, which it no longer touches.

#include "recording/BVRFileReader.h"

#include <cstdint>
#include <memory>
#include <string>

namespace bv {
class MultiCameraColorFrame;
}

// The reader's event kinds of multi-camera colour frames and JSON entries.
inline constexpr int32_t kRecordedMultiCameraColorFrame = 11;
inline constexpr int32_t kRecordedJsonEntry = 12;

// A JSON entry of a recording: a text, its timestamp and two integers (the second -1 by default).
struct BVRJsonEntry {
    std::string text;
    double timestamp = NAN;
    int32_t first = 0;
    int32_t second = -1;
};

class BVRPlaybackDelegate
{
public:
    virtual ~BVRPlaybackDelegate() = default;
    // The 144-byte device-motion record (its timestamp, a double, at offset 136).
    virtual void didReadDeviceMotion(const DeviceMotionPayload& motion) = 0;
    virtual void didReadDepthFrame(const std::shared_ptr<DepthFrameData>& frame) = 0;
    virtual void didReadInfraredFrame(const std::shared_ptr<InfraredFrameData>& frame) = 0;
    // A frame of the sensor's visible camera.
    virtual void didReadVisibleFrame(const std::shared_ptr<ColorFrameData>& frame) = 0;
    virtual void didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>& frame) = 0;
    virtual void didReadCameraPose(const CameraPoseRecord& pose) = 0;
    virtual void didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame) = 0;
    virtual void didReadAccelerometerEvent(const ImuEventValues& event) = 0;
    virtual void didReadGyroscopeEvent(const ImuEventValues& event) = 0;
    virtual void didReadJsonEntry(const BVRJsonEntry& entry) = 0;
    virtual void didReachEndOfStream() = 0;
    // In place of didReachEndOfStream (and repeated like it) when the recording stopped before its
    // end-of-file packet: `message` says where (BVRTimeOrderedReader::damage). By default it is
    // reported as an end of the stream.
    virtual void didFailReading(const std::string& message)
    {
        (void)message;
        didReachEndOfStream();
    }
};

// A delegate that takes every delivery and does nothing with it: the base of one that cares
// about a few calls only.
class BVRIgnoringPlaybackDelegate : public BVRPlaybackDelegate
{
public:
    void didReadDeviceMotion(const DeviceMotionPayload&) override {}
    void didReadDepthFrame(const std::shared_ptr<DepthFrameData>&) override {}
    void didReadInfraredFrame(const std::shared_ptr<InfraredFrameData>&) override {}
    void didReadVisibleFrame(const std::shared_ptr<ColorFrameData>&) override {}
    void didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>&) override {}
    void didReadCameraPose(const CameraPoseRecord&) override {}
    void didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>&) override {}
    void didReadAccelerometerEvent(const ImuEventValues&) override {}
    void didReadGyroscopeEvent(const ImuEventValues&) override {}
    void didReadJsonEntry(const BVRJsonEntry&) override {}
    void didReachEndOfStream() override {}
};

#pragma once

// ntk::Openni2Api: the narrow set of OpenNI2 calls the OpenNI2 driver and grabber make. The
// system instance forwards to Debian's OpenNI2 runtime; tests put a simulated device behind the
// same interface. Handles are opaque; every call that can fail returns false and leaves the
// reason to lastError().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ntk {

class Openni2Api
{
public:
    // Values of OpenNI2's pixel formats, sensor types and the properties used here.
    enum PixelFormat {
        Depth1mm = 100,
        Depth100um = 101,
        Shift9_2 = 102,
        Shift9_3 = 103,
        Rgb888 = 200,
        Yuv422 = 201,
        Gray8 = 202,
        Gray16 = 203,
        Jpeg = 204
    };
    enum SensorType { InfraredSensor = 1, ColorSensor = 2, DepthSensor = 3 };
    enum StreamProperty {
        MaxValue = 4,
        MinValue = 5,
        AutoWhiteBalance = 100,
        AutoExposure = 101
    };

    struct DeviceInfo
    {
        std::string uri;
        std::string vendor;
        std::string name;
        uint16_t usbVendorId = 0;
        uint16_t usbProductId = 0;
    };

    struct VideoMode
    {
        int pixelFormat = 0;
        int width = 0;
        int height = 0;
        int fps = 0;
    };

    // One frame read from a stream; the pixels stay valid while the frame is held.
    struct Frame
    {
        const void* data = nullptr;
        int dataSize = 0; // bytes
        int width = 0;
        int height = 0;
        int pixelFormat = 0;
    };
    using FramePtr = std::shared_ptr<const Frame>;

    using Device = void*;
    using Stream = void*;

    // Device notifications, called on the runtime's own threads.
    struct DeviceCallbacks
    {
        std::function<void(const DeviceInfo&)> connected;
        std::function<void(const DeviceInfo&)> disconnected;
        std::function<void(const DeviceInfo&, int state)> stateChanged;
    };

    virtual ~Openni2Api() = default;

    // The instance that forwards to the OpenNI2 runtime.
    static Openni2Api& system();
    // Text of a pixel format as the log shows it ("1 mm", "100 um", ..., "Unknown").
    static const char* pixelFormatName(int pixelFormat);

    virtual bool initialize() = 0;
    virtual void shutdown() = 0;
    virtual std::string lastError() = 0;
    virtual std::vector<DeviceInfo> devices() = 0;
    // One set of callbacks at a time; a second registration replaces the first.
    virtual bool registerDeviceCallbacks(DeviceCallbacks callbacks) = 0;
    virtual void unregisterDeviceCallbacks() = 0;

    // An empty uri opens any device.
    virtual bool openDevice(const std::string& uri, Device* device) = 0;
    virtual void closeDevice(Device device) = 0;
    // Empty when the device has no such sensor; otherwise the sensor's modes in listed order.
    virtual bool hasSensor(Device device, SensorType type) = 0;
    virtual std::vector<VideoMode> sensorModes(Device device, SensorType type) = 0;
    virtual bool createStream(Device device, SensorType type, Stream* stream) = 0;
    virtual void destroyStream(Stream stream) = 0;
    virtual bool imageRegistrationSupported(Device device) = 0;
    virtual bool setImageRegistration(Device device, bool depthToColor) = 0;
    virtual bool enableDepthColorSync(Device device) = 0;

    virtual bool startStream(Stream stream) = 0;
    virtual void stopStream(Stream stream) = 0;
    virtual bool setVideoMode(Stream stream, const VideoMode& mode) = 0;
    virtual VideoMode videoMode(Stream stream) = 0;
    virtual bool setMirroring(Stream stream, bool mirroring) = 0;
    virtual bool isPropertySupported(Stream stream, int property) = 0;
    virtual bool intProperty(Stream stream, int property, int* value) = 0;
    virtual bool setBoolProperty(Stream stream, int property, bool value) = 0;

    // Index of a stream with a frame ready, within `timeoutMsecs` (0: a poll).
    virtual bool waitForAnyStream(const std::vector<Stream>& streams, int* readyIndex, int timeoutMsecs) = 0;
    virtual FramePtr readFrame(Stream stream) = 0;

    // Projections of the depth stream: depth pixel and raw depth value <-> world point (x right, y up,
    // in raw depth units), and depth pixel -> colour pixel.
    virtual bool worldToDepth(Stream depth, float x, float y, float z, float* dx, float* dy, float* dz) = 0;
    virtual bool depthToWorld(Stream depth, float dx, float dy, float dz, float* x, float* y, float* z) = 0;
    virtual bool depthToColor(Stream depth, Stream color, int dx, int dy, uint16_t dz, int* cx, int* cy) = 0;
};

} // namespace ntk

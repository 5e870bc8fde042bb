#pragma once

// A simulated OpenNI2 device behind ntk::Openni2Api: a depth camera and a colour camera with known
// pinhole models (the colour camera offset and rotated from the depth camera), frames with known
// contents, and a record of the properties the grabber sets.

#include <marv/sensors/openni2_api.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace fakes {

class FakeOpenni2 : public ntk::Openni2Api
{
public:
    using Api = ntk::Openni2Api;

    // Device description.
    bool initializes = true;
    std::vector<DeviceInfo> attached{{"fake://0", "Maker", "Depth camera", 0x1d27, 0x0601}};
    bool hasColor = true;
    bool registrationSupported = true;
    std::vector<VideoMode> depthModes{{Depth1mm, 640, 480, 30}, {Depth100um, 640, 480, 30}};
    std::vector<VideoMode> colorModes{{Rgb888, 640, 480, 30}};
    int minValue = 0;
    int maxValue = 100000;
    // Depth camera focal length at 640 pixels width; principal point offset from the centre.
    double depthFocal640 = 575.0;
    cv::Point2d depthCentreOffset{3.0, -2.0};
    // Colour camera (640 x 480): focal length, and the depth-to-colour transform (metres).
    double colorFocal = 540.0;
    cv::Matx33d colorRotation = cv::Matx33d::eye();
    cv::Vec3d colorTranslation{0.025, 0.001, -0.002};
    bool converterFails = false;
    // Frames: a depth frame of another size, and extra bytes after the colour pixels.
    int depthFrameWidthOverride = 0;
    int depthBytesCut = 0; // bytes missing at the end of each depth frame
    int colorExtraBytes = 0;

    // What the grabber did.
    std::map<int, bool> boolProperties;
    bool registrationSet = false;
    std::atomic<int> depthFramesServed{0};
    std::atomic<int> initializeCalls{0};
    std::atomic<int> shutdownCalls{0};
    DeviceCallbacks callbacks;

    // Frame contents for pixel (x, y).
    static uint16_t depthAt(int x, int y) { return uint16_t(1000 + 3 * x + 7 * y); }
    static cv::Vec3b rgbAt(int x, int y) { return cv::Vec3b(uint8_t(x), uint8_t(y), uint8_t(x + y)); }

    // The depth camera of the current depth mode: focal length and principal point.
    double depthFocal() const;
    cv::Point2d depthCentre() const;
    cv::Point2d colorCentre() const;

    bool initialize() override;
    void shutdown() override { ++shutdownCalls; }
    std::string lastError() override { return "fake status"; }
    std::vector<DeviceInfo> devices() override { return attached; }
    bool registerDeviceCallbacks(DeviceCallbacks c) override;
    void unregisterDeviceCallbacks() override;
    bool openDevice(const std::string& uri, Device* device) override;
    void closeDevice(Device) override {}
    bool hasSensor(Device, SensorType type) override;
    std::vector<VideoMode> sensorModes(Device, SensorType type) override;
    bool createStream(Device, SensorType type, Stream* stream) override;
    void destroyStream(Stream) override {}
    bool imageRegistrationSupported(Device) override { return registrationSupported; }
    bool setImageRegistration(Device, bool on) override;
    bool enableDepthColorSync(Device) override { return true; }
    bool startStream(Stream stream) override;
    void stopStream(Stream stream) override;
    bool setVideoMode(Stream stream, const VideoMode& mode) override;
    VideoMode videoMode(Stream stream) override;
    bool setMirroring(Stream, bool) override { return true; }
    bool isPropertySupported(Stream stream, int property) override;
    bool intProperty(Stream stream, int property, int* value) override;
    bool setBoolProperty(Stream stream, int property, bool value) override;
    bool waitForAnyStream(const std::vector<Stream>& streams, int* readyIndex, int timeoutMsecs) override;
    FramePtr readFrame(Stream stream) override;
    bool worldToDepth(Stream, float x, float y, float z, float* dx, float* dy, float* dz) override;
    bool depthToWorld(Stream, float dx, float dy, float dz, float* x, float* y, float* z) override;
    bool depthToColor(Stream, Stream, int dx, int dy, uint16_t dz, int* cx, int* cy) override;

private:
    // Streams are the addresses of these.
    int m_depthTag = 0;
    int m_colorTag = 0;
    std::mutex m_mutex;
    VideoMode m_depthMode{Depth1mm, 320, 240, 30};
    VideoMode m_colorMode{Rgb888, 640, 480, 30};
    bool m_depthStarted = false;
    bool m_colorStarted = false;
    int m_nextReady = 0;
    float unit() const;
};

} // namespace fakes

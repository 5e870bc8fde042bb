#pragma once

// A simulated Kinect for Windows runtime with one or more sensors: depth and colour frames pushed
// by the test, a colour mapping that shifts depth pixels by a known amount, a colour camera model
// for the calibration, and a record of what the grabber asked of the sensor.

#include <kinectsdk/kinect_sdk.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace fakes {

class FakeKinectSensor : public kinectsdk::Sensor, public kinectsdk::ColorCameraSettings
{
public:
    using Result = kinectsdk::Result;

    // Behaviour.
    Result initializeResult = kinectsdk::kOk;
    bool nearModeRefused = false;
    // Whole-frame mapping: depth pixel (x, y) lands at colour (x + shift, y) in depth-resolution units.
    int mappingShift = 5;
    // Single-pixel mapping for the calibration: a colour pinhole (640-wide focal length) or none.
    bool correspondences = true;
    double colorFocal640 = 540.0;
    // Makes the next depth nextFrame() block until release() is called.
    std::atomic<bool> blockNextDepthFrame{false};
    // Set once a caller is held inside nextFrame() by blockNextDepthFrame.
    std::atomic<bool> depthFrameBlocked{false};

    // Record.
    std::vector<uint32_t> streamFlags;
    int initializeFlags = 0;
    int colorResolution = -1;
    std::atomic<int> shutdownCalls{0};
    bool autoExposureOn = false;
    std::vector<bool> autoExposureSets, autoWhiteBalanceSets;
    std::vector<double> gainSets;

    // Delivery of frames: depth in millimetres (640 x 480), colour BGRA at the colour resolution.
    void deliverDepth(const cv::Mat& millimetres);
    void deliverColor(const cv::Mat& bgra);
    void release();

    Result initialize(uint32_t flags) override;
    void shutdown() override { ++shutdownCalls; }
    Result openImageStream(int imageType, int resolution, uint32_t flags, int frameLimit, kinectsdk::Event* event,
                           kinectsdk::StreamHandle* stream) override;
    Result setStreamFlags(kinectsdk::StreamHandle stream, uint32_t flags) override;
    Result nextFrame(kinectsdk::StreamHandle stream, int timeoutMsecs, kinectsdk::ImageFrame* frame) override;
    Result releaseFrame(kinectsdk::StreamHandle, kinectsdk::ImageFrame* frame) override;
    Result depthPixelTexture(kinectsdk::StreamHandle, kinectsdk::ImageFrame* frame,
                             std::shared_ptr<kinectsdk::FrameTexture>* texture) override;
    Result colorPixelOfDepthPixel(int colorResolution, int depthResolution, int x, int y, uint16_t packedDepth,
                                  long* colorX, long* colorY) override;
    Result colorPixelsOfDepthFrame(int colorResolution, int depthResolution, int depthCount,
                                   const uint16_t* packedDepth, int coordinateCount, long* coordinates) override;
    std::string connectionId() override { return "fake-kinect"; }
    kinectsdk::ColorCameraSettings* colorCameraSettings() override { return this; }

    Result autoExposure(bool* enabled) override;
    Result setAutoExposure(bool enabled) override;
    Result setAutoWhiteBalance(bool enabled) override;
    Result setGain(double gain) override;

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_releasedFlag = false;
    int m_depthTag = 0, m_colorTag = 0;
    kinectsdk::Event* m_depthEvent = nullptr;
    kinectsdk::Event* m_colorEvent = nullptr;
    std::shared_ptr<kinectsdk::FrameTexture> m_pendingDepth, m_pendingColor;
};

class FakeKinectRuntime : public kinectsdk::Runtime
{
public:
    using Result = kinectsdk::Result;
    std::vector<std::shared_ptr<FakeKinectSensor>> sensors;

    Result sensorCount(int* count) override
    {
        *count = int(sensors.size());
        return kinectsdk::kOk;
    }
    Result createSensor(int index, std::shared_ptr<kinectsdk::Sensor>* sensor) override
    {
        if (index < 0 || index >= int(sensors.size()))
            return kinectsdk::kFail;
        *sensor = sensors[size_t(index)];
        return kinectsdk::kOk;
    }
    void setStatusCallback(std::function<void(const std::string&, Result)>) override {}
};

// Installs a runtime with `count` sensors for the lifetime of the object.
struct InstalledKinect
{
    explicit InstalledKinect(int count = 1);
    ~InstalledKinect();
    std::shared_ptr<FakeKinectRuntime> runtime;
    FakeKinectSensor& sensor(int index = 0) { return *runtime->sensors[size_t(index)]; }
};

} // namespace fakes

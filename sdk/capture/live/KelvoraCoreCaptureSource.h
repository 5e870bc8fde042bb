#pragma once

// The capture source of the live sensor. It starts the driver for its device (one handed over by
// the device manager, or the first the hot-plug thread finds), waits for the device to come up,
// checks the firmware, publishes the IMU extrinsics, configures the streams from the settings and
// turns the driver's frame and IMU callbacks into messages on nine channels; depth, infrared and
// visible frames are paired into synchronized sets when frame synchronisation is on. Device states
// become session events.
//
// Threads: initialisation and stream start run on the session's control queue; device states,
// frames and IMU samples arrive on driver threads; the hot-plug thread boots and removes devices;
// the session's dispatcher threads deliver. Events are sent under one event lock; no lock of the
// source is held across a call into the session.

#include "capture/CaptureChannelQueues.h"
#include "capture/CaptureSessionThat.h"
#include "capture/CaptureSource.h"
#include "capture/FrameSynchronizer.h"
#include "capture/live/LiveSourceRules.h"

#include "base/dispatch/DispatchQueue.h"
#include "driver/device/Device.h"

#include <KV/TwistCompDelegate.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct KCFrameData;
struct KCImuSample;
struct KCCalibration;
struct TwistCompensationData;

namespace bv {
class FrameBuilder;
class StereoTwistEstimator;
}

namespace KV {

class KelvoraCoreCaptureSource;
class StereoVisibleConversion;

// Starts the driver for one source: boots the source's device at once, or runs the hot-plug
// thread that boots each sensor that arrives and de-initialises the driver when the source's
// sensor leaves.
class KelvoraCoreDriverState {
public:
    // Longest wait between two passes of the hot-plug thread.
    static constexpr int kHotplugPeriodMs = 33;

    explicit KelvoraCoreDriverState(KelvoraCoreCaptureSource& source) : m_source(source) {}
    ~KelvoraCoreDriverState() { shutDown(); }

    bool start();
    // Stops and joins the hot-plug thread; a no-op from the thread itself.
    void shutDown();
    bool started() const { return m_started; }
    void markStopped()
    {
        m_started = false;
        m_running = true;
    }
    KelvoraCoreCaptureSource* boundSource() const { return m_bound; }

    // Boots a device inside its scope; `viaState` picks the callback context (this state or the
    // source itself).
    bool bootDevice(const KelvoraCore::Device& device, bool viaState);

private:
    void hotplugLoop();
    void applyDeviceSetChange(const std::vector<KelvoraCore::Device>& devices);

    KelvoraCoreCaptureSource& m_source;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    std::atomic<KelvoraCoreCaptureSource*> m_bound{nullptr};
    std::thread m_thread;
};

class KelvoraCoreCaptureSource : public CaptureSource,
                                 private FramePairingCallbacks,
                                 private PairTimestampObserver {
public:
    explicit KelvoraCoreCaptureSource(CaptureSession::That& session);
    ~KelvoraCoreCaptureSource() override;

    bool startStreamingNow() override;
    void stopStreamingNow() override;
    bool initialize() override;
    void setVisibleExposureAndGain(float exposure, float gain) override;
    void getVisibleExposureAndGain(float* exposure, float* gain) override;
    void setInfraredExposureAndGain(float exposure, float gain) override;
    void getInfraredExposureAndGain(float* exposure, float* gain) override;
    const CaptureSessionSensorInfo* sensorInformation() override;
    Matrix4 imuFromDepthExtrinsics() const override;
    Matrix4 imuFromVisibleExtrinsics() const override;
    // The stereo-visible model's scale matrices from its calibration file; else the identity.
    Matrix4 accelerometerScale() const override;
    Matrix4 gyroscopeScale() const override;
    int cameraType() const override;
    bool reboot() override;
    // Stereo-visible model: hands the gamma switch and the calibration's black level to the
    // session's multi-camera hook.
    void calibrationChanged() override;
    bool writeCalibrationWithUpdatedImuExtrinsics(const std::string& path, const Pose3f& imuPose) override;

    CaptureSourceClass sourceClass() const override { return CaptureSourceClass::Live; }
    LiveSourceConfiguration* liveConfiguration() override { return &m_configuration; }

    // The device-state handler (driver threads).
    void handleDeviceState(int32_t state);
    // Driver callbacks.
    void onDepthFrame(const KCFrameData& frame);
    void onInfraredFrame(const KCFrameData& frame);
    void onVisibleFrame(const KCFrameData& frame);
    void onImuSample(const KCImuSample& sample);
    void onTwistData(uint32_t kind, const TwistCompensationData* data);

    // The device this source drives, if any.
    std::optional<KelvoraCore::Device> currentDevice() const;
    void setCurrentDevice(std::optional<KelvoraCore::Device> device);
    int bootMode() const { return m_configuration.bootMode; }
    uint64_t bootImage() const { return m_bootImage; }
    const std::string& firmwareBootPath() const { return m_configuration.firmwareBootPath; }
    int plugFileDescriptor() const { return m_configuration.plugFileDescriptor; }
    void setRetry() { m_retry = true; }
    bool frameSynchronizationActive() const;
    // The known devices of the hot-plug thread, guarded by the device lock.
    std::vector<KelvoraCore::Device>& knownDevicesLocked() { return m_knownDevices; }
    std::mutex& deviceMutex() const { return m_deviceMutex; }
    // Held around the stop's driver calls and while a leaving device stops being current, so
    // that the driver is never stopped and de-initialised at once.
    std::mutex& driverStopMutex() { return m_driverStopMutex; }
    // Sends an event under the event lock.
    void sendEventLocked(CaptureSessionEventId event);
    // "USB Driver Not Installed" (17), once per source.
    void reportDriverNotInstalled();

private:
    class TwistDelegate : public TwistCompDelegate {
    public:
        explicit TwistDelegate(KelvoraCoreCaptureSource& source) : m_source(source) {}
        void handleReport(TwistReport report) override;

    private:
        KelvoraCoreCaptureSource& m_source;
    };

    void onPairedFrames(const SynchronizedFrameSet& set) override;
    void onDroppedPartialFrames(const SynchronizedFrameSet& set) override;
    void onEarlyColorFrame(const std::shared_ptr<ColorFrame>& colorFrame) override;
    void onPairTimestamps(double, double) override {}

    bool waitForConnection();
    void releaseWaiters();
    bool checkFirmware();
    void readSensorInformation();
    void setDeviceFeatures();
    // Publishes the IMU extrinsics of the factory calibration or the built-in table (what it found
    // is returned) and makes the frame builder of the standard model.
    ImuExtrinsicsResult loadImuCalibration(const KCCalibration* calibration);
    // Stereo-visible model: reads the device's calibration file; false when it cannot be used.
    bool loadStereoCalibration();
    void postImuScalingReport();
    void onStereoFrame(const KCFrameData& frame);
    void produce(int32_t channel, const CaptureMessage& message);
    void deliverFrame(int32_t channel, const CaptureMessage& message);
    void deliverImu(int32_t channel, const CaptureMessage& message);
    void addLatency(TransmissionStatistics::Stream stream, const char* name, double latencyMs);
    void applyTwistMode(int mode);

    CaptureSession::That& m_session;
    LiveSourceConfiguration m_configuration;
    uint64_t m_bootImage = 0;
    std::atomic<bool> m_streamingReported{false};
    std::atomic<int> m_modelKind{0};
    std::string m_sensorId;

    mutable std::mutex m_connectionMutex;
    std::condition_variable m_connectionCondition;
    bool m_waitFinished = false, m_connected = false, m_firmwareVerified = false;
    mutable std::mutex m_initMutex;
    std::condition_variable m_initCondition;
    bool m_initFinished = false, m_initSucceeded = false;
    std::atomic<bool> m_commandsReady{false};

    FrameSynchronizer m_synchronizer;
    std::mutex m_eventMutex;
    std::unique_ptr<CaptureChannelQueues> m_channels;
    ImuOrderFilter m_imuOrder;
    // The per-device objects of the current initialisation, under the builder lock: the frame
    // builder (standard model), or the stereo calibration and the IMU scaling record it gives
    // (stereo-visible model).
    std::shared_ptr<bv::FrameBuilder> builder() const;
    std::shared_ptr<StereoVisibleConversion> stereoConversion() const;
    std::shared_ptr<const ImuScalingRecord> imuScaling() const;
    mutable std::mutex m_builderMutex;
    std::shared_ptr<bv::FrameBuilder> m_builder;
    std::shared_ptr<StereoVisibleConversion> m_stereo;
    std::shared_ptr<const ImuScalingRecord> m_imuScaling;
    // The visible creator and its work buffer are used by one thread at a time.
    std::mutex m_visibleMutex;
    std::vector<uint16_t> m_visibleWork;
    std::mutex m_infoMutex;
    CaptureSessionSensorInfo m_sensorInfo;
    std::atomic<bool> m_sensorInfoRead{false};
    std::atomic<bool> m_retry{false};
    std::atomic<bool> m_driverNotInstalledSent{false};
    // Runs the firmware-update task.
    cxx_dispatch_queue_t m_firmwareQueue;
    std::unique_ptr<bv::StereoTwistEstimator> m_twistEngine;
    TwistDelegate m_twistDelegate;

    std::mutex m_driverStopMutex;
    mutable std::mutex m_deviceMutex;
    std::vector<KelvoraCore::Device> m_knownDevices;
    std::optional<KelvoraCore::Device> m_currentDevice;
    // Declared last: its thread stops first.
    std::unique_ptr<KelvoraCoreDriverState> m_driverState;
};

} // namespace KV

#include "kelvora_core_grabber.h"

#include "frame_time_text.h"

#include "kelvora_core_conversion.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/grabber/frame_clock.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <KV/CaptureSession.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace ntk {

namespace {

// Depth range of both calibrations, metres.
constexpr float kMinDepthMetres = 0.3f;
constexpr float kMaxDepthMetres = 10.0f;
// The placeholder calibration's image sizes, until the first frame gives the real ones.
const cv::Size kPlaceholderColorSize(64, 48);
const cv::Size kPlaceholderDepthSize(320, 240);
// A gravity estimate older than this (relative to the depth frame) earns a warning.
constexpr double kStaleMotionMsecs = 300.0;
// After the first frame dropped for a reason, one log line per this many dropped frames.
constexpr int kDroppedFramesLogInterval = 100;
// How long the grabber thread waits for a frame before it looks at its stop request.
constexpr auto kFrameWaitStep = std::chrono::seconds(1);
// Initial visible gain before the saved settings are read.
constexpr float kInitialVisibleGain = 4.0f;
constexpr int kLiveSensorSource = 1;
constexpr int kDepthMode = 1;
constexpr int kVisibleMode = 0;
constexpr int kVisibleFrameMode = 1;
constexpr int kImuRate200Hz = 1;

// The capture API's own session.
class SdkSession : public KelvoraCoreGrabber::Session
{
public:
    void setDelegate(KV::CaptureSessionDelegate* delegate) override { m_session.setDelegate(delegate); }
    bool startMonitoring(const KV::CaptureSessionSettings& settings) override
    {
        return m_session.startMonitoring(settings);
    }
    bool startStreaming() override { return m_session.startStreaming(); }
    void stopStreaming() override { m_session.stopStreaming(); }
    const KV::CaptureSessionSensorInfo& sensorInfo() const override { return m_session.sensorInfo(); }
    void setVisibleCameraExposureAndGain(float exposure, float gain) override
    {
        m_session.setVisibleCameraExposureAndGain(exposure, gain);
    }

private:
    KV::CaptureSession m_session;
};

cv::Mat cameraMatrix(double fx, double fy, double cx, double cy)
{
    cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
    k.at<double>(0, 0) = fx;
    k.at<double>(1, 1) = fy;
    k.at<double>(0, 2) = cx;
    k.at<double>(1, 2) = cy;
    return k;
}

bool usableIntrinsics(const KV::Intrinsics& in)
{
    return std::isfinite(in.fx) && std::isfinite(in.fy) && std::isfinite(in.cx) &&
           std::isfinite(in.cy) && in.fx != 0 && in.fy != 0;
}

double finiteOrZero(float value) { return std::isfinite(value) ? double(value) : 0.0; }

void finishCalibration(RGBDCalibration& calibration)
{
    calibration.min_depth_in_meters = kMinDepthMetres;
    calibration.max_depth_in_meters = kMaxDepthMetres;
    calibration.depth_distortion = cv::Mat::zeros(1, 5, CV_64F);
    calibration.zero_depth_distortion = true;
    calibration.zero_rgb_distortion = true;
    calibration.depth_pose = std::make_unique<Pose3D>();
    calibration.rgb_pose = std::make_unique<Pose3D>();
    calibration.updatePoses();
}

void publishError(const std::string& text)
{
    ntk_log_error("%s", text.c_str());
    hub::setError(QString::fromStdString(text));
}

} // namespace

class KelvoraCoreGrabber::Impl : public KV::CaptureSessionDelegate
{
public:
    Impl(KelvoraCoreGrabber& owner, Options options);
    ~Impl() override;

    void captureSessionDidOutputSample(KV::CaptureSession* session,
                                       const KV::CaptureSessionSample& sample) override;
    void captureSessionEventDidOccur(KV::CaptureSession* session,
                                     KV::CaptureSessionEventId event) override;

    bool connect();
    void disconnect();
    void setGain(int percent);
    void setNearMode(bool nearMode);
    void run();
    // Wakes the grabber thread's wait for a frame (it then looks at its stop request).
    void wakeFrameWaiter();

    KV::CaptureSessionSettings settingsCopy() const;

private:
    void onAccelerometer(const KV::AccelerometerEvent& event);
    void onFrames(const KV::DepthFrame& depth, const KV::ColorFrame& visible);
    void buildCalibration(const KV::DepthFrame& depth, const KV::ColorFrame& colour);
    // A frame whose time cannot be used: the log, and the screen for the first of each reason.
    void reportDroppedFrame(double seconds, FrameClock::Verdict verdict);
    void installPlaceholderCalibration();
    void prepareFrame(RGBDImage& image, const Ptr<RGBDCalibration>& calibration,
                      const std::string& serial);
    std::string driverFirmwareText(const KV::CaptureSessionSensorInfo& info) const;
    // Stops, detaches and destroys the session (session mutex held).
    void releaseSession();
    // The sensor information of the current session, or the defaults.
    KV::CaptureSessionSensorInfo activeSensorInfo() const;

    KelvoraCoreGrabber& m_grabber;
    Options m_options;

    // Settings and session: changed by connect, disconnect, gain and near mode, one at a time.
    // The session's callbacks never take this mutex (a session stops its threads while it is
    // held); they reach the session through m_active, which is cleared before the session stops.
    mutable std::mutex m_sessionMutex;
    KV::CaptureSessionSettings m_settings;
    std::unique_ptr<Session> m_session;
    std::atomic<Session*> m_active{nullptr};
    // Whether a stream start was asked of the current session (on "Ready", or once connected).
    std::atomic<bool> m_streamStarted{false};

    AccelerometerRing m_ring;

    // Lock order: frame mutex, then motion mutex (then the ring's own).
    std::mutex m_motionMutex;
    double m_gravity[3] = {0, 0, 0};
    double m_motionTimestamp = std::numeric_limits<double>::quiet_NaN(); // seconds

    std::mutex m_frameMutex;
    std::condition_variable m_frameCondition;
    RGBDImage m_frame; // under construction
    bool m_frameReady = false;
    bool m_calibrationBuilt = false;
    Ptr<RGBDCalibration> m_calibration; // the grabber's current one
    // The depth frames' times as the frames' stamps, in the order the sensor delivers them; under
    // the frame mutex.
    FrameClock m_clock{FrameClock::Order::AsDelivered};
    bool m_dropTold[FrameClock::kVerdictCount] = {};

    // Connection state, set by the session's events and read by the connecting thread.
    std::mutex m_connectMutex;
    std::condition_variable m_connectCondition;
    bool m_sensorPresent = false;
    bool m_sensorConnected = false;    // "Connected" arrived since the attempt began
    bool m_firmwareMismatch = false;   // "FWVersionMismatch" arrived since the attempt began
    std::string m_serial;
};

KelvoraCoreGrabber::Impl::Impl(KelvoraCoreGrabber& owner, Options options)
    : m_grabber(owner), m_options(std::move(options))
{
    if (!m_options.sessionFactory)
        m_options.sessionFactory = [] { return std::make_unique<SdkSession>(); };
    m_settings.kelvoraCore.visibleGain = kInitialVisibleGain;
    m_settings.readSavedSettings();
    m_settings.source = kLiveSensorSource;
    m_settings.frameSync = true;
    m_settings.expensiveCorrection = true;
    KV::CaptureSessionSettings::KelvoraCoreSettings& core = m_settings.kelvoraCore;
    core.depthEnabled = true;
    core.visibleEnabled = true;
    core.accelerometerEnabled = true;
    core.depthResolution = kDepthMode;
    core.depthRangeMode = KV::KelvoraCoreDepthRangeModeDefault;
    core.visibleResolution = kVisibleMode;
    core.visibleFormat = kVisibleFrameMode;
    core.visibleGammaCorrection = true;
    core.imuRate = kImuRate200Hz;
}

KelvoraCoreGrabber::Impl::~Impl()
{
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    releaseSession();
}

KV::CaptureSessionSettings KelvoraCoreGrabber::Impl::settingsCopy() const
{
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    return m_settings;
}

bool KelvoraCoreGrabber::Impl::connect()
{
    {
        std::lock_guard<std::mutex> sessionLock(m_sessionMutex);
        {
            // A new attempt: only what the new session reports counts.
            std::lock_guard<std::mutex> lock(m_connectMutex);
            m_sensorPresent = false;
            m_sensorConnected = false;
            m_firmwareMismatch = false;
        }
        releaseSession();
        m_streamStarted = false;
        m_session = m_options.sessionFactory();
        m_session->setDelegate(this);
        m_active.store(m_session.get());
        if (!m_session->startMonitoring(m_settings)) {
            releaseSession();
            return false;
        }
    }

    std::unique_lock<std::mutex> lock(m_connectMutex);
    if (!m_connectCondition.wait_for(lock, m_options.presenceTimeout,
                                     [this] { return m_sensorPresent || m_firmwareMismatch; }))
        return false;
    const bool answered = m_connectCondition.wait_for(
        lock, m_options.connectTimeout, [this] { return m_sensorConnected || m_firmwareMismatch; });
    if (m_firmwareMismatch)
        return false; // the event published its message
    if (!answered) {
        lock.unlock();
        const std::string link = kelvoraDownloadsLink(m_options.downloadsSite,
                                                      driverFirmwareText(activeSensorInfo()),
                                                      "connectTimeout");
        publishError(kelvoraConnectTimeoutMessage(link));
        return false;
    }
    const std::string serial = m_serial;
    lock.unlock();
    m_grabber.setCameraSerial(serial);
    installPlaceholderCalibration();
    // The live source reports "Ready" only once a stream has stopped, not after it connects: a
    // grabber that waited for it would never stream. Once connected, start unless "Ready" already
    // did.
    if (!m_streamStarted.exchange(true))
        if (Session* session = m_active.load())
            session->startStreaming();
    return true;
}

void KelvoraCoreGrabber::Impl::releaseSession()
{
    if (!m_session)
        return;
    m_active.store(nullptr);
    m_session->stopStreaming();
    m_session->setDelegate(nullptr);
    m_session.reset();
}

KV::CaptureSessionSensorInfo KelvoraCoreGrabber::Impl::activeSensorInfo() const
{
    Session* session = m_active.load();
    return session ? session->sensorInfo() : KV::CaptureSessionSensorInfo();
}

void KelvoraCoreGrabber::Impl::disconnect()
{
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    if (!m_session)
        return;
    // The session object stays; the next connection replaces it.
    m_active.store(nullptr);
    m_session->stopStreaming();
    m_session->setDelegate(nullptr);
}

void KelvoraCoreGrabber::Impl::setGain(int percent)
{
    const KelvoraExposureAndGain values = kelvoraExposureAndGain(percent);
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    if (m_session)
        m_session->setVisibleCameraExposureAndGain(values.exposure, values.gain);
}

void KelvoraCoreGrabber::Impl::setNearMode(bool nearMode)
{
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    KV::CaptureSessionSettings settings = m_settings;
    settings.kelvoraCore.depthRangeMode =
        nearMode ? KV::KelvoraCoreDepthRangeModeShort : KV::KelvoraCoreDepthRangeModeDefault;
    if (settings.kelvoraCore.depthRangeMode == m_settings.kelvoraCore.depthRangeMode)
        return;
    m_settings = settings;
    if (!m_session)
        return; // the next connection starts with the new range
    m_session->stopStreaming();
    if (m_session->startMonitoring(m_settings))
        m_session->startStreaming();
}

std::string KelvoraCoreGrabber::Impl::driverFirmwareText(const KV::CaptureSessionSensorInfo& info) const
{
    return info.driverVersionValid ? kelvoraVersionText(info.driverVersion) : std::string("unknown");
}

void KelvoraCoreGrabber::Impl::captureSessionEventDidOccur(KV::CaptureSession*,
                                                           KV::CaptureSessionEventId event)
{
    switch (event) {
    case KV::CaptureSessionEventConnected: {
        const KV::CaptureSessionSensorInfo info = activeSensorInfo();
        std::lock_guard<std::mutex> lock(m_connectMutex);
        m_serial = info.serial;
        m_sensorPresent = true;
        m_sensorConnected = true;
        m_connectCondition.notify_all();
        break;
    }
    case KV::CaptureSessionEventBooting:
    case KV::CaptureSessionEventDetected: {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        if (!m_sensorPresent) {
            m_sensorPresent = true;
            m_connectCondition.notify_all();
        }
        break;
    }
    case KV::CaptureSessionEventReady: {
        const KV::CaptureSessionSensorInfo info = activeSensorInfo();
        ntk_log_info("Kelvora Core: device ready (driver firmware is %s, sensor firmware is %s)",
                     kelvoraVersionText(info.driverVersion).c_str(),
                     kelvoraVersionText(info.firmwareVersion).c_str());
        if (Session* session = m_active.load()) {
            m_streamStarted = true;
            session->startStreaming();
        }
        break;
    }
    case KV::CaptureSessionEventDisconnected: {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        m_sensorPresent = false;
        m_sensorConnected = false;
        break;
    }
    case KV::CaptureSessionEventFWVersionMismatch: {
        const KV::CaptureSessionSensorInfo info = activeSensorInfo();
        const std::string link =
            kelvoraDownloadsLink(m_options.downloadsSite, driverFirmwareText(info), "usbdriver");
        publishError(info.firmwareVersion[0] < info.driverVersion[0]
                         ? kelvoraFirmwareTooOldMessage(link, info.firmwareVersion, info.driverVersion)
                         : kelvoraApplicationTooOldMessage(link, info.firmwareVersion,
                                                           info.driverVersion));
        std::lock_guard<std::mutex> lock(m_connectMutex);
        m_sensorPresent = false;
        m_firmwareMismatch = true;
        m_connectCondition.notify_all();
        break;
    }
    case KV::CaptureSessionEventUsbDriverNotInstalled: {
        const KV::CaptureSessionSensorInfo info = activeSensorInfo();
        publishError(kelvoraUsbAccessMessage(
            kelvoraDownloadsLink(m_options.downloadsSite, driverFirmwareText(info), "usbdriver")));
        break;
    }
    default:
        break;
    }
}

void KelvoraCoreGrabber::Impl::captureSessionDidOutputSample(KV::CaptureSession*,
                                                             const KV::CaptureSessionSample& sample)
{
    switch (sample.type) {
    case KV::CaptureSessionSample::Type::AccelerometerEvent:
        onAccelerometer(sample.accelerometerEvent);
        break;
    case KV::CaptureSessionSample::Type::DepthFrame:
    case KV::CaptureSessionSample::Type::SynchronizedFrames:
        onFrames(sample.depthFrame, sample.visibleFrame);
        break;
    default:
        break;
    }
}

void KelvoraCoreGrabber::Impl::onAccelerometer(const KV::AccelerometerEvent& event)
{
    const KV::Acceleration a = event.acceleration();
    if (m_ring.push(a.x, a.y, a.z) < 2)
        return;
    std::lock_guard<std::mutex> lock(m_motionMutex);
    if (m_ring.gravityDirection(m_gravity))
        m_motionTimestamp = event.timestamp();
}

void KelvoraCoreGrabber::Impl::onFrames(const KV::DepthFrame& depth, const KV::ColorFrame& visible)
{
    const float* millimetres = depth.depthInMillimeters();
    // A sample without a depth image has nothing to publish.
    if (!millimetres || depth.width() <= 0 || depth.height() <= 0)
        return;
    const KV::ColorFrame colour = visible.isValid() ? visible.undistorted() : KV::ColorFrame();
    const bool hasColour = colour.isValid();

    std::lock_guard<std::mutex> lock(m_frameMutex);
    const double depthTimestamp = depth.timestamp();
    const FrameClock::Stamp stamp = m_clock.stamp(depthTimestamp);
    if (!stamp.kept()) {
        reportDroppedFrame(depthTimestamp, stamp.verdict);
        return;
    }
    if (!m_calibrationBuilt) {
        buildCalibration(depth, colour);
        m_calibrationBuilt = true;
    }
    kelvoraDepthToMetres(millimetres, depth.width(), depth.height(), m_frame.rawDepthRef());
    if (hasColour && m_calibration) {
        const cv::Size plane = m_calibration->raw_rgb_size;
        kelvoraRgbToBgr(colour.rgbData(), colour.rgbSize(), colour.width(), colour.height(),
                        plane.width, plane.height, m_frame.rawRgbRef());
    }
    RGBDImageInfo& info = m_frame.infoRef();
    info.calibration = m_calibration;
    info.timestamp = stamp.msecs;

    {
        std::lock_guard<std::mutex> motionLock(m_motionMutex);
        if (!std::isnan(m_motionTimestamp)) {
            if ((depthTimestamp - m_motionTimestamp) * 1000.0 > kStaleMotionMsecs)
                ntk_log_warning("Sensor motion is getting old!");
            info.sensorMotion = SensorMotion();
            for (int c = 0; c < 3; ++c)
                info.sensorMotion.gravity[c] = m_gravity[c];
            info.sensorMotion.timestamp = m_motionTimestamp;
        }
    }
    m_frameReady = true;
    m_frameCondition.notify_all();
}

void KelvoraCoreGrabber::Impl::reportDroppedFrame(double seconds, FrameClock::Verdict verdict)
{
    const std::string summary = m_clock.droppedSummary();
    bool& told = m_dropTold[int(verdict)];
    if (!told) {
        // The first frame dropped for each reason is said on screen too; later ones in the log.
        ntk_log_warning("Dropped the sensor's frame at %s s: it is %s.", frameTimeText(seconds).c_str(),
                        FrameClock::reason(verdict));
        hub::setMessage(QStringLiteral("Kelvora Core sensor: %1.").arg(QString::fromStdString(summary)));
        told = true;
    } else if (m_clock.droppedInPass() % kDroppedFramesLogInterval == 0) {
        ntk_log_warning("Kelvora Core sensor: %s.", summary.c_str());
    }
}

void KelvoraCoreGrabber::Impl::buildCalibration(const KV::DepthFrame& depth, const KV::ColorFrame& colour)
{
    auto calibration = makePtr<RGBDCalibration>();
    const KV::Intrinsics d = depth.intrinsics();
    calibration->raw_depth_size = cv::Size(depth.width(), depth.height());
    calibration->depth_size = calibration->raw_depth_size;
    calibration->depth_intrinsics =
        usableIntrinsics(d) ? cameraMatrix(d.fx, d.fy, d.cx, d.cy) : cameraMatrix(1, 1, 0, 0);

    calibration->rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    if (colour.isValid()) {
        const KV::Intrinsics c = colour.intrinsics();
        calibration->raw_rgb_size = cv::Size(colour.width(), colour.height());
        calibration->rgb_intrinsics =
            usableIntrinsics(c) ? cameraMatrix(c.fx, c.fy, c.cx, c.cy) : cameraMatrix(1, 1, 0, 0);
        const double k[5] = {finiteOrZero(c.k1), finiteOrZero(c.k2), finiteOrZero(c.p1),
                             finiteOrZero(c.p2), finiteOrZero(c.k3)};
        for (int i = 0; i < 5; ++i)
            calibration->rgb_distortion.at<double>(0, i) = k[i];
    } else {
        // Without colour there are no colour intrinsics: the placeholder's stand in.
        calibration->raw_rgb_size = kPlaceholderColorSize;
        calibration->rgb_intrinsics = cameraMatrix(1, 1, 0, 0);
    }
    calibration->rgb_size = calibration->raw_rgb_size;

    // The visible camera's pose in depth coordinates, inverted: depth camera to colour camera.
    const KV::Matrix4 pose = depth.visibleCameraPoseInDepthCoordinateFrame();
    const KV::Matrix4 m = pose.hasNan() ? KV::Matrix4::identity() : pose.inversed();
    if (!m.hasNan()) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                calibration->R.at<double>(r, c) = m.atRowCol(r, c);
        const KV::Vector3<float> t = m.translation();
        calibration->T.at<double>(0) = t.x;
        calibration->T.at<double>(1) = t.y;
        calibration->T.at<double>(2) = t.z;
    }
    finishCalibration(*calibration);

    const cv::Mat& dk = calibration->depth_intrinsics;
    const cv::Mat& ck = calibration->rgb_intrinsics;
    ntk_log_info("Depth Intrinsics: fx/fy/cx/cy [%.3f | %.3f | %.3f | %.3f]", dk.at<double>(0, 0),
                 dk.at<double>(1, 1), dk.at<double>(0, 2), dk.at<double>(1, 2));
    ntk_log_info("Color Intrinsics: fx/fy/cx/cy [%.3f | %.3f | %.3f | %.3f]", ck.at<double>(0, 0),
                 ck.at<double>(1, 1), ck.at<double>(0, 2), ck.at<double>(1, 2));
    m_calibration = calibration;
    m_grabber.setCalibration(calibration);
}

void KelvoraCoreGrabber::Impl::installPlaceholderCalibration()
{
    auto calibration = makePtr<RGBDCalibration>();
    calibration->raw_rgb_size = kPlaceholderColorSize;
    calibration->rgb_size = kPlaceholderColorSize;
    calibration->raw_depth_size = kPlaceholderDepthSize;
    calibration->depth_size = kPlaceholderDepthSize;
    calibration->rgb_intrinsics = cameraMatrix(1, 1, 0, 0);
    calibration->depth_intrinsics = cameraMatrix(1, 1, 0, 0);
    calibration->rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    finishCalibration(*calibration);
    std::lock_guard<std::mutex> lock(m_frameMutex);
    m_calibration = calibration;
    // The sensor may have changed while it was away: the connection's first frame builds the
    // calibration again, rather than leaving the placeholder's identity cameras in every frame.
    m_calibrationBuilt = false;
    // A sensor connected again may count its time from anew: its frames are judged by their own
    // times, stamped against the same base.
    m_clock.restartPass();
    for (bool& told : m_dropTold)
        told = false;
    m_grabber.setCalibration(calibration);
}

void KelvoraCoreGrabber::Impl::prepareFrame(RGBDImage& image, const Ptr<RGBDCalibration>& calibration,
                                            const std::string& serial)
{
    image.rawDepth16bitsRef().create(kPlaceholderDepthSize, CV_16UC1);
    image.setCalibration(calibration);
    image.infoRef().grabberType = "kelvoracore";
    image.infoRef().serial = serial;
}

void KelvoraCoreGrabber::Impl::run()
{
    KelvoraCoreGrabber& g = m_grabber;
    g.setThreadShouldExit(false);
    RGBDImage transit;
    const std::string serial = g.cameraSerial();
    {
        // The frames carry the calibration the grabber made (placeholder, then the sensor's).
        std::lock_guard<std::mutex> lock(m_frameMutex);
        prepareFrame(transit, m_calibration, serial);
        prepareFrame(m_frame, m_calibration, serial);
        WriteLocker writeLock(g.m_frameLock);
        prepareFrame(g.m_currentImage, m_calibration, serial);
    }
    while (!g.threadShouldExit()) {
        g.waitForNewEvent();
        {
            std::unique_lock<std::mutex> lock(m_frameMutex);
            while (!m_frameReady) {
                m_frameCondition.wait_for(lock, kFrameWaitStep,
                                          [&] { return m_frameReady || g.threadShouldExit(); });
                if (!m_frameReady && g.threadShouldExit())
                    return;
            }
            transit.swap(m_frame);
            m_frameReady = false;
        }
        {
            WriteLocker writeLock(g.m_frameLock);
            g.m_currentImage.swap(transit);
        }
        g.signalNewFrame();
    }
}

void KelvoraCoreGrabber::Impl::wakeFrameWaiter()
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    m_frameCondition.notify_all();
}

KelvoraCoreGrabber::KelvoraCoreGrabber() : KelvoraCoreGrabber(Options()) {}

KelvoraCoreGrabber::KelvoraCoreGrabber(Options options)
    : m_impl(std::make_unique<Impl>(*this, std::move(options)))
{
}

KelvoraCoreGrabber::~KelvoraCoreGrabber()
{
    stopAndWait();
    if (m_connected) {
        m_impl->disconnect();
        m_connected = false;
    }
    m_impl.reset();
}

bool KelvoraCoreGrabber::connectToDevice()
{
    if (m_connected)
        return true;
    m_connected = m_impl->connect();
    return m_connected;
}

bool KelvoraCoreGrabber::disconnectFromDevice()
{
    m_impl->disconnect();
    m_connected = false;
    return true;
}

void KelvoraCoreGrabber::setGain(int percent) { m_impl->setGain(percent); }

void KelvoraCoreGrabber::setNearMode(bool nearMode) { m_impl->setNearMode(nearMode); }

KV::CaptureSessionSettings KelvoraCoreGrabber::settings() const { return m_impl->settingsCopy(); }

KV::CaptureSessionDelegate& KelvoraCoreGrabber::delegate() { return *m_impl; }

void KelvoraCoreGrabber::run() { m_impl->run(); }

bool KelvoraCoreGrabber::stopAndWait()
{
    // The thread may be waiting for a frame that no longer comes: wake it at once.
    setThreadShouldExit(true);
    m_impl->wakeFrameWaiter();
    return RGBDGrabber::stopAndWait();
}

} // namespace ntk

#include "capture/CaptureSessionThat.h"

#include "base/Log.h"
#include "base/settings/SettingsFile.h"
#include "frames/session/CaptureSampleFill.h"

#include <KV/Utilities.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KV {

// Delegate.

CaptureSessionDelegate::~CaptureSessionDelegate() = default;
void CaptureSessionDelegate::captureSessionDidOutputEarlySample(CaptureSession*, const CaptureSessionSample&) {}
void CaptureSessionDelegate::captureSessionDidDropPartiallySynchronizedSample(CaptureSession*,
                                                                              const CaptureSessionSample&)
{
}
void CaptureSessionDelegate::captureSessionEventDidOccur(CaptureSession*, CaptureSessionEventId) {}

bool CaptureSessionPrivate::openvrSupportEnabled() { return false; }

namespace {

// The time a frame sample's lateness is measured from: for a set, the latest of its frames'
// end of preprocessing (colour) and arrival (depth, infrared); for a multi-camera colour frame,
// the end of preprocessing of its first camera (NaN when that camera is not valid); NaN for
// everything else, so IMU samples are never dropped.
double referenceTime(const CaptureSessionSample& sample)
{
    if (sample.type == CaptureSessionSample::Type::MultiCameraColorFrame)
        return sample.multiCameraColorFrame.isValid(0) ? sample.multiCameraColorFrame.endOfPreprocessingTimestamp(0)
                                                       : NAN;
    if (sample.type != CaptureSessionSample::Type::SynchronizedFrames)
        return NAN;
    double time = 0;
    auto consider = [&time](double t) {
        if (t > time)
            time = t;
    };
    if (sample.visibleFrame.isValid())
        consider(sample.visibleFrame.endOfPreprocessingTimestamp());
    if (sample.externalColorFrame.isValid())
        consider(sample.externalColorFrame.endOfPreprocessingTimestamp());
    if (sample.depthFrame.isValid())
        consider(sample.depthFrame.arrivalTimestamp());
    if (sample.infraredFrame.isValid())
        consider(sample.infraredFrame.arrivalTimestamp());
    return time;
}

double timeOrZero(bool valid, double time) { return valid ? time : 0.0; }

// A session-owned copy of a settings text; the pointer follows the copy (null stays null).
void ownText(const char*& pointer, std::string& storage)
{
    if (!pointer) {
        storage.clear();
        return;
    }
    storage = pointer;
    pointer = storage.c_str();
}

void logWithoutSource(const char* operation)
{
    BV_LOG_ERROR("Cannot call %s on an uninitialized CaptureSession.", operation);
}

} // namespace

// Private state.

CaptureSession::That::That(CaptureSession* ownerSession)
    : owner(ownerSession),
      controlQueue(cxx_dispatch_queue_create(kControlQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr)),
      sourceFactory(createCaptureSource)
{
}

CaptureSession::That::~That() = default;

std::shared_ptr<Dispatcher> CaptureSession::That::makeFrameDispatcher() const
{
    switch (settings.dispatchMethod) {
    case 0:
        BV_LOG_ERROR("Trying to use ALooper Dispatch method on a non-Android platform.");
        return nullptr;
    case 1: return std::make_shared<BackgroundDispatcher>();
    default: return nullptr;
    }
}

std::shared_ptr<Dispatcher> CaptureSession::That::makeImuDispatcher() const
{
    return std::make_shared<BackgroundDispatcher>();
}

CaptureSource::ControlQueue CaptureSession::That::controlQueuePoster() const
{
    std::weak_ptr<cxx_dispatch_queue> queue = controlQueue;
    return [queue](std::function<void()> block) {
        if (cxx_dispatch_queue_t q = queue.lock())
            cxx_dispatch_async(q, kDispatchPriorityOrdinary, std::move(block));
    };
}

std::shared_ptr<CaptureSource> CaptureSession::That::currentSource() const
{
    std::lock_guard<std::mutex> lock(sourceMutex);
    return source;
}

void CaptureSession::That::setSource(std::shared_ptr<CaptureSource> next)
{
    std::lock_guard<std::mutex> lock(sourceMutex);
    source = std::move(next);
}

bool CaptureSession::That::setColorFrameHooks(const ColorFrameHookHolder::VisibleFactory& visible,
                                             const ColorFrameHookHolder::MultiCameraFactory& multiCamera)
{
    const bool made = colorFrameHooks->setHooks(visible, multiCamera);
    if (const auto source = currentSource())
        source->calibrationChanged();
    return made;
}

void CaptureSession::That::handleMessage(CaptureMessageType type, const CaptureMessage& message)
{
    CaptureSessionDelegate* receiver = delegate.load();
    if (!receiver)
        return;
    CaptureSessionSample sample;
    fillCaptureSampleFromMessage(message, sample);
    switch (type) {
    case CaptureMessageType::DroppedPartialSet:
        receiver->captureSessionDidDropPartiallySynchronizedSample(owner, sample);
        return;
    case CaptureMessageType::Early: receiver->captureSessionDidOutputEarlySample(owner, sample); return;
    case CaptureMessageType::Output: break;
    default: return;
    }
    if (dropLateFrames.load() &&
        lateSamples.shouldDrop(referenceTime(sample), lateSampleRate.load(), getTimestampNow()))
        return;
    switch (sample.type) {
    case CaptureSessionSample::Type::AccelerometerEvent:
        latestAccelerometer = sample.accelerometerEvent.timestamp();
        break;
    case CaptureSessionSample::Type::GyroscopeEvent:
        latestGyroscope = sample.gyroscopeEvent.timestamp();
        break;
    case CaptureSessionSample::Type::SynchronizedFrames:
        latestFrame = std::max(timeOrZero(sample.depthFrame.isValid(), sample.depthFrame.timestamp()),
                               timeOrZero(sample.visibleFrame.isValid(), sample.visibleFrame.timestamp()));
        break;
    default: break;
    }
    receiver->captureSessionDidOutputSample(owner, sample);
}

void CaptureSession::That::handleEvent(CaptureSessionEventId event)
{
    if (CaptureSessionDelegate* receiver = delegate.load())
        receiver->captureSessionEventDidOccur(owner, event);
}

void CaptureSession::That::configureSource(CaptureSource& target)
{
    if (settings.source == 0) {
        if (!settings.bvrPlayback.path) {
            BV_LOG_ERROR("Cannot start streaming: BVR path is invalid.");
            return;
        }
        if (PlaybackConfiguration* playback = target.playbackConfiguration()) {
            playback->path = playbackPath;
            playback->loop = settings.bvrPlayback.loop;
            playback->frameSync = settings.frameSync;
            playback->pairingOption = settings.bvrPlayback.pairingOption;
        }
    } else if (settings.source == 1) {
        if (LiveSourceConfiguration* live = target.liveConfiguration())
            applyLiveSettings(settings, settings.kelvoraCore.firmwareBootPath, *live);
    }
    dropLateFrames = settings.kelvoraCore.dropLateFrames;
    lateSampleRate = settings.kelvoraCore.visibleFrameRate;
}

// Session.

CaptureSession::CaptureSession() : m_that(new That(this)) {}

CaptureSession::CaptureSession(That* that) : m_that(that ? that : new That(this)) {}

CaptureSession::~CaptureSession()
{
    const std::shared_ptr<CaptureSource> source = m_that->currentSource();
    if (source)
        source->stopStreaming(true);
    // Blocks still queued (an initialisation, a start the stop withdrew) run before the queue
    // goes; none of them may reach the session afterwards.
    m_that->controlQueue.reset();
    if (source) {
        source->setEventCallback(nullptr);
        source->stopStreaming(true);
    }
    m_that->setSource(nullptr);
    delete m_that;
}

void CaptureSession::setDelegate(CaptureSessionDelegate* delegate)
{
    std::lock_guard<std::mutex> lock(m_that->sessionMutex);
    m_that->delegate = delegate;
}

bool CaptureSession::startMonitoring(const CaptureSessionSettings& settings)
{
    That& t = *m_that;
    std::lock_guard<std::mutex> lock(t.sessionMutex);
    if (!t.delegate.load()) {
        // Nothing is delivered without a delegate, so the copy races with no delivery.
        t.settings = settings;
        ownText(t.settings.kelvoraCore.firmwareBootPath, t.bootPath);
        ownText(t.settings.bvrPlayback.path, t.playbackPath);
        BV_LOG_ERROR("Cannot start playback: Capture session delegate is null.");
        return false;
    }

    // The running source stops before its settings change under it.
    std::shared_ptr<CaptureSource> source = t.currentSource();
    if (source)
        cxx_dispatch_sync(t.controlQueue, kDispatchPriorityOrdinary,
                          [source] { source->stopStreaming(true); });

    t.settings = settings;
    ownText(t.settings.kelvoraCore.firmwareBootPath, t.bootPath);
    ownText(t.settings.bvrPlayback.path, t.playbackPath);

    const CaptureSourceClass wanted = captureSourceClassFor(t.settings);
    if (source && source->sourceClass() != wanted) {
        // Another kind of source is asked for: the old one goes, stopped.
        source->setEventCallback(nullptr);
        t.setSource(nullptr);
        source.reset();
    }
    if (!source) {
        if (wanted == CaptureSourceClass::None) {
            if (t.settings.source == 0 && !t.settings.bvrPlayback.path)
                BV_LOG_ERROR("Cannot start streaming: BVR path is invalid.");
            else if (t.settings.source == 0)
                BV_LOG_ERROR("Cannot start streaming: invalid playback mode %d.",
                             t.settings.bvrPlayback.mode);
            else
                BV_LOG_ERROR("Cannot start streaming: invalid capture source %d.", t.settings.source);
            return false;
        }
        source = t.sourceFactory(t, t.settings);
        if (!source)
            return false;
        if (wanted == CaptureSourceClass::RateLimitedPlayback)
            if (PlaybackConfiguration* playback = source->playbackConfiguration())
                playback->rate = t.settings.bvrPlayback.rate;
        source->setEventCallback([&t](CaptureSessionEventId event) { t.handleEvent(event); });
        t.setSource(source);
    }
    t.configureSource(*source);
    cxx_dispatch_async(t.controlQueue, kDispatchPriorityOrdinary, [source] { source->initialize(); });
    return true;
}

bool CaptureSession::startStreaming()
{
    That& t = *m_that;
    t.latestFrame = NAN;
    t.latestAccelerometer = NAN;
    t.latestGyroscope = NAN;
    const std::shared_ptr<CaptureSource> source = t.currentSource();
    if (!source) {
        BV_LOG_ERROR("Cannot start streaming: no capture source (startMonitoring did not succeed).");
        return false;
    }
    if (source->startStreaming(
            [&t](CaptureMessageType type, const CaptureMessage& message) { t.handleMessage(type, message); }))
        return true;
    {
        std::lock_guard<std::mutex> lock(t.sourceMutex);
        if (t.source == source)
            t.source.reset();
    }
    source->setEventCallback(nullptr);
    BV_LOG_ERROR("Could not start streaming from selected source");
    return false;
}

void CaptureSession::stopStreaming()
{
    if (const std::shared_ptr<CaptureSource> source = m_that->currentSource())
        source->stopStreaming(true);
}

const CaptureSessionSettings& CaptureSession::settings() const { return m_that->settings; }

const CaptureSessionSensorInfo& CaptureSession::sensorInfo() const
{
    That& t = *m_that;
    const std::shared_ptr<CaptureSource> source = t.currentSource();
    const CaptureSessionSensorInfo* info = nullptr;
    if (source)
        info = source->sensorInformation();
    else
        logWithoutSource("getAndCacheSensorInfo");
    t.sensorInfoCache = info ? *info : CaptureSessionSensorInfo();
    return t.sensorInfoCache;
}

void CaptureSession::setNumericalProperty(CaptureSessionProperty property, bool value)
{
    if (property == CaptureSessionPropertyNumerical)
        m_that->numericalProperty = value;
}

bool CaptureSession::getNumericalProperty(CaptureSessionProperty property) const
{
    return property == CaptureSessionPropertyNumerical && m_that->numericalProperty;
}

void CaptureSession::setVisibleCameraExposureAndGain(float exposure, float gain)
{
    if (const auto source = m_that->currentSource())
        source->setVisibleExposureAndGain(exposure, gain);
    else
        logWithoutSource("setVisibleCameraExposureAndGain");
}

void CaptureSession::getVisibleCameraExposureAndGain(float* exposure, float* gain) const
{
    if (const auto source = m_that->currentSource()) {
        source->getVisibleExposureAndGain(exposure, gain);
        return;
    }
    if (exposure)
        *exposure = NAN;
    if (gain)
        *gain = NAN;
}

void CaptureSession::setInfraredCamerasExposureAndGain(float exposure, float gain)
{
    if (const auto source = m_that->currentSource())
        source->setInfraredExposureAndGain(exposure, gain);
    else
        logWithoutSource("setInfraredCamerasExposureAndGain");
}

void CaptureSession::getInfraredCamerasExposureAndGain(float* exposure, float* gain) const
{
    if (const auto source = m_that->currentSource()) {
        source->getInfraredExposureAndGain(exposure, gain);
        return;
    }
    if (exposure)
        *exposure = NAN;
    if (gain)
        *gain = NAN;
}

Matrix4 CaptureSession::getImuFromDepthExtrinsics() const
{
    if (const auto source = m_that->currentSource())
        return source->imuFromDepthExtrinsics();
    logWithoutSource("getImuFromDepthExtrinsics");
    return Matrix4::identity();
}

Matrix4 CaptureSession::getImuFromVisibleExtrinsics() const
{
    if (const auto source = m_that->currentSource())
        return source->imuFromVisibleExtrinsics();
    logWithoutSource("getImuFromVisibleExtrinsics");
    return Matrix4::identity();
}

Matrix4 CaptureSession::getImuScaleAccel() const
{
    if (const auto source = m_that->currentSource())
        return source->accelerometerScale();
    logWithoutSource("getImuScaleAccel");
    return Matrix4::identity();
}

Matrix4 CaptureSession::getImuScaleGyro() const
{
    if (const auto source = m_that->currentSource())
        return source->gyroscopeScale();
    logWithoutSource("getImuScaleGyro");
    return Matrix4::identity();
}

CaptureSessionUSBVersion CaptureSession::USBVersion() const
{
    if (const auto source = m_that->currentSource())
        return CaptureSessionUSBVersion(source->usbVersion());
    logWithoutSource("USBVersion");
    return CaptureSessionUSBVersionUnknown;
}

KelvoraCoreCameraType CaptureSession::getCameraType()
{
    if (const auto source = m_that->currentSource())
        return KelvoraCoreCameraType(source->cameraType());
    logWithoutSource("getCameraType");
    return KelvoraCoreCameraTypeUnknown;
}

double CaptureSession::getBvrFromSystemTimeOffset() const
{
    if (const auto source = m_that->currentSource())
        return source->recordingToSystemTimeOffset();
    logWithoutSource("getBvrFromSystemTimeOffset");
    return NAN;
}

bool CaptureSession::rebootCaptureSource()
{
    const auto source = m_that->currentSource();
    return source && source->reboot();
}

void CaptureSession::saveCurrentCalibration(const char* path)
{
    if (const auto source = m_that->currentSource())
        source->saveCurrentCalibration(path ? path : "");
    else
        logWithoutSource("saveCurrentCalibration");
}

bool CaptureSession::setCurrentCalibration(const char* path)
{
    if (const auto source = m_that->currentSource())
        return source->setCurrentCalibration(path ? path : "");
    logWithoutSource("setCurrentCalibration");
    return false;
}

void CaptureSession::createCalibrationWithSLAMRefinement(const PontraEngineInternalState& state,
                                                         const char* path)
{
    if (const auto source = m_that->currentSource())
        source->createCalibrationWithSLAMRefinement(state, path ? path : "");
    else
        logWithoutSource("createCalibrationWithSLAMRefinement");
}

const Matrix4* CaptureSession::getLighthouseStandingWorldFromRawAppWorld() const
{
    if (const auto source = m_that->currentSource())
        return source->lighthouseStandingWorldFromRawAppWorld();
    logWithoutSource("getLighthouseStandingWorldFromRawAppWorld");
    return nullptr;
}

void CaptureSession::persistExposureAndGainSettings(bool includeInfrared)
{
    const std::string path = kv::capture::settingsFilePath();
    kvjson::Json::object stored = kv::capture::readStoredSettings(path);
    float exposure = NAN, gain = NAN;
    getVisibleCameraExposureAndGain(&exposure, &gain);
    stored["visible_gain"] = double(gain);
    stored["visible_exposure"] = double(exposure);
    if (includeInfrared) {
        exposure = gain = NAN;
        getInfraredCamerasExposureAndGain(&exposure, &gain);
        stored["ir_gain"] = double(gain);
        stored["ir_exposure"] = double(exposure);
    }
    kv::capture::writeStoredSettings(path, stored);
}

void CaptureSession::clearSavedSettings()
{
    const std::string path = kv::capture::settingsFilePath();
    if (!path.empty())
        std::remove(path.c_str());
}

} // namespace KV

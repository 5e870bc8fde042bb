/*
 * Runs a Kelvora Core sensor through its C driver and turns the driver's callbacks into messages
 * on the session's channels. initialize() waits for a connection report, checks the firmware and
 * loads calibration; startStreamingNow() waits for that result before starting the IMU and frame
 * streams. Frame handlers build a payload and post it; the producer hook hands colour frames out
 * early and feeds the synchroniser, and the channel consumer delivers the rest, with paired sets
 * replacing single frames while pairing is active. Separate mutexes guard the device, connection
 * flags, initialisation flags, calibration objects and events, and sensor calls run inside a
 * device context scope.
 */
#include "capture/live/KelvoraCoreCaptureSource.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "calibration/device/StereoTwistEstimator.h"
#include "calibration/live/FrameBuilder.h"
#include "calibration/live/LiveSensorRecord.h"
#include "capture/live/DriverFrameConversion.h"
#include "capture/live/LiveStreamConfiguration.h"
#include "capture/live/StereoVisibleConversion.h"
#include "driver/api/KelvoraCore.h"
#include "driver/control/CalibrationText.h"
#include "driver/control/DriverState.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/CameraImage.h"
#include "frames/session/CaptureSampleFill.h"

#include <KV/Utilities.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace KV {

namespace {

constexpr const char* kHudWindow = "PontraEngine HUD";
// Component numbers for the driver's exposure and gain parameters. Number 3 addresses both
// infrared cameras in one call, while handleReport() uses 1 and 2 to address them one at a time.
constexpr int32_t kVisibleComponent = 0;
constexpr int32_t kInfraredPairComponent = 3;
// The camera kind of the sensor's visible camera in image metadata: timed from the start of its
// exposure.
constexpr uint8_t kSensorVisibleCameraKind = 2;
// Largest side of a twist-compensation strip the engine takes, pixels.
constexpr uint32_t kMaxTwistStripSide = 4096;

// The stream callbacks receive the session as context, so the source is looked up at each call.
// The result is null when the context is null, the session has no source, or its source is of
// another type, and the caller then drops the data.
KelvoraCoreCaptureSource* sourceOfSession(void* context)
{
    auto* session = static_cast<CaptureSession::That*>(context);
    if (!session)
        return nullptr;
    return dynamic_cast<KelvoraCoreCaptureSource*>(session->currentSource().get());
}

// The separate calibration argument is left unused here and in the other frame callbacks, because
// the handlers read the calibration carried in the frame itself.
void depthCallback(const KCFrameData* frame, const KCCalibration*, void* context)
{
    if (KelvoraCoreCaptureSource* source = sourceOfSession(context); source && frame)
        source->onDepthFrame(*frame);
}

void infraredCallback(const KCFrameData* frame, const KCCalibration*, void* context)
{
    if (KelvoraCoreCaptureSource* source = sourceOfSession(context); source && frame)
        source->onInfraredFrame(*frame);
}

void visibleCallback(const KCFrameData* frame, const KCCalibration*, void* context)
{
    if (KelvoraCoreCaptureSource* source = sourceOfSession(context); source && frame)
        source->onVisibleFrame(*frame);
}

void imuCallback(const KCImuSample* sample, void* context)
{
    if (KelvoraCoreCaptureSource* source = sourceOfSession(context); source && sample)
        source->onImuSample(*sample);
}

// Unlike the stream callbacks, this one gets the source itself as context, since initialize()
// registers it with `this`. The destructor therefore has to unregister it before the source goes.
void twistCallback(uint32_t kind, const TwistCompensationData* data, void* context)
{
    if (context)
        static_cast<KelvoraCoreCaptureSource*>(context)->onTwistData(kind, data);
}

// A scope that makes the source's device current on this thread; `ok` false without a device.
struct SourceDeviceScope {
    // The device is read once and kept as a copy, so the scope works with the same device
    // throughout, even if another thread replaces the source's current one meanwhile.
    explicit SourceDeviceScope(const KelvoraCoreCaptureSource& source) : device(source.currentDevice())
    {
        if (device)
            scope.emplace(*device);
    }
    bool ok() const { return device.has_value(); }
    std::optional<KelvoraCore::Device> device;
    // Declared after `device` so that it is destroyed first and the context ends while the device
    // it was made from still exists.
    std::optional<KelvoraCore::DeviceContextScope> scope;
};

// Reduces the driver's speed code to a major USB version: 3 and above give 3, 1 and 2 give 2, and
// 0 stays 0 for an unknown speed.
int usbVersionOfSpeed(uint8_t speed) { return speed >= 3 ? 3 : (speed > 0 ? 2 : 0); }

} // namespace

// Builds the channel table and its callbacks but opens no device; that waits for initialize().
KelvoraCoreCaptureSource::KelvoraCoreCaptureSource(CaptureSession::That& session)
    : CaptureSource(session.controlQueuePoster()),
      m_session(session),
      m_firmwareQueue(cxx_dispatch_queue_create("FWQueue", cxx_dispatch_queue_attr_serial(), nullptr)),
      m_twistEngine(std::make_unique<bv::StereoTwistEstimator>()),
      m_twistDelegate(*this)
{
    m_sensorInfo.setSerial("unknown");
    const std::shared_ptr<Dispatcher> frames = session.makeFrameDispatcher();
    const std::shared_ptr<Dispatcher> imu = session.makeImuDispatcher();
    // Indexed by channel id, so the order here must follow the LiveChannel enumeration, with one
    // name for each id up to LiveChannelCount.
    const char* names[LiveChannelCount] = {"depth",     "infrared",  "visible",
                                           "stereo",    "accelerometer", "gyroscope",
                                           "synchronized frames", "early color", "frame sync drops"};
    std::vector<CaptureChannelQueues::Channel> channels;
    for (int32_t id = 0; id < LiveChannelCount; ++id) {
        CaptureChannelQueues::Channel c;
        c.name = names[id];
        const bool isImu = id == LiveChannelAccelerometer || id == LiveChannelGyroscope;
        c.dispatcher = isImu ? imu : frames;
        // The early colour channel gets no consumer, since produce() delivers early colour
        // directly. The other channels end in deliverImu() or deliverFrame().
        if (isImu)
            c.consumer = [this](int32_t channel, const CaptureMessage& m) { deliverImu(channel, m); };
        else if (id != LiveChannelEarlyColor)
            c.consumer = [this](int32_t channel, const CaptureMessage& m) { deliverFrame(channel, m); };
        // Only the camera channels, depth up to stereo, pass through produce(). The synchronised
        // and drop channels come after it in the flow, so a hook there would offer paired sets to
        // the synchroniser again.
        if (id <= LiveChannelStereo)
            c.producerHook = [this](int32_t channel, const CaptureMessage& m) { produce(channel, m); };
        // Each channel starts switched off; initialize() enables those that the configuration and
        // the sensor model call for.
        c.enabled = false;
        channels.push_back(std::move(c));
    }
    m_channels = std::make_unique<CaptureChannelQueues>(std::move(channels));
    // The session may supply no frame dispatcher. It is registered only when present, because the
    // destructor calls stop() on each registered dispatcher without a null check.
    if (frames)
        addDispatcher(frames);
    addDispatcher(imu);
    m_synchronizer.setCallbacks(this);
    m_synchronizer.setClockSink(this);
    // Made after the channels and the synchroniser because it is handed this source, whose state
    // handler uses both.
    m_driverState = std::make_unique<KelvoraCoreDriverState>(*this);
}

// The order of teardown matters: waiting threads and streams first, then the driver state, then
// the device, and last the workers that still refer to members of this object.
KelvoraCoreCaptureSource::~KelvoraCoreCaptureSource()
{
    // Wakes threads blocked in waitForConnection() or startStreamingNow() before the conditions
    // they wait on are destroyed.
    releaseWaiters();
    // Streams have to stop while the current device is still set, because stopStreamingNow() makes
    // no driver call without one.
    stopStreaming(true);
    setEventCallback(nullptr);
    if (m_driverState->started())
        m_driverState->shutDown();
    std::optional<KelvoraCore::Device> device;
    {
        // stopStreamingNow() holds this mutex across its driver stop calls, so taking the device
        // away under it cannot happen in the middle of a stop.
        std::lock_guard<std::mutex> driverLock(m_driverStopMutex);
        device = currentDevice();
        setCurrentDevice(std::nullopt);
    }
    if (device) {
        {
            // The inner block ends the context scope before close() is called on the device.
            KelvoraCore::DeviceContextScope scope(*device);
            // The driver holds a raw pointer to this source as the callback's context, so the
            // registration is cleared before the driver is shut down.
            KelvoraCore_SetTwistCompDataCallback(nullptr, nullptr);
            KelvoraCore_Deinit();
        }
        device->close();
    }
    m_driverState->markStopped();
    m_firmwareQueue.reset();
    // The engine reports to m_twistDelegate, a member of this object, so it must stop before
    // members are destroyed.
    m_twistEngine->stop();
    // The dispatchers stop before the channel table their work uses goes.
    for (const auto& dispatcher : dispatchers())
        dispatcher->stop();
}

// Returns a copy taken under the lock, so callers can use the device without holding m_deviceMutex
// during slow driver calls.
std::optional<KelvoraCore::Device> KelvoraCoreCaptureSource::currentDevice() const
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_currentDevice;
}

void KelvoraCoreCaptureSource::setCurrentDevice(std::optional<KelvoraCore::Device> device)
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    m_currentDevice = std::move(device);
}

// Must not be called with m_eventMutex held, since the mutex is not recursive. deliverFrame()
// already holds it and calls sendEvent() directly for that reason.
void KelvoraCoreCaptureSource::sendEventLocked(CaptureSessionEventId event)
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    sendEvent(event);
}

void KelvoraCoreCaptureSource::reportDriverNotInstalled()
{
    // The exchange lets only the first caller through, even when several threads report at once,
    // so the client gets this event once in the life of the source.
    if (m_driverNotInstalledSent.exchange(true))
        return;
    BV_LOG_ERROR("A Kelvora Core sensor is attached but cannot be opened: the USB driver (udev rule) is not "
                 "installed.");
    sendEventLocked(CaptureSessionEventUsbDriverNotInstalled);
}

bool KelvoraCoreCaptureSource::frameSynchronizationActive() const
{
    // Pairing needs the synchronised channel, the session's frameSync setting and at least two
    // camera channels. With depth and infrared on the count is 2 and pairing runs; with depth
    // alone it is 1 and frames are delivered singly.
    int cameras = 0;
    for (int32_t id = LiveChannelDepth; id <= LiveChannelStereo; ++id)
        cameras += m_channels->isEnabled(id) ? 1 : 0;
    return m_channels->isEnabled(LiveChannelSynchronizedFrames) && m_session.settingsRecord().frameSync &&
           cameras >= 2;
}

// Initialisation.

bool KelvoraCoreCaptureSource::initialize()
{
    // This can run again from handleDeviceState() after a timed-out wait or a reboot request, so
    // the channels, the model and the calibration are set anew each time.
    const CaptureSessionSettings& settings = m_session.settingsRecord();
    m_bootImage = settings.kelvoraCore.bootImage;
    // The two channels left out do not follow the configuration: stereo depends on the sensor
    // model and the drop channel on the synchronised one, and both are decided further down.
    for (int32_t id = 0; id < LiveChannelCount; ++id)
        if (id != LiveChannelStereo && id != LiveChannelFrameSyncDrops)
            m_channels->setEnabled(id, m_configuration.channelEnabled[id]);
    // A device that is already set takes precedence over the one assigned to the session.
    if (!currentDevice() && m_session.assignedDevice)
        setCurrentDevice(*m_session.assignedDevice);

    // The connection wait below needs a positive timeout, so zero or a negative value ends
    // initialisation with an error event.
    if (m_configuration.initializationTimeout <= 0) {
        BV_LOG_ERROR("Non-blocking Kelvora Core initialization is not implemented yet.");
        sendEventLocked(CaptureSessionEventError);
        return false;
    }
    if (!m_driverState->start()) {
        BV_LOG_ERROR("The internal driver state was unable to initialize.");
        return false;
    }
    if (!waitForConnection())
        return false;

    // Held to the end of the function because checkFirmware(), readSensorInformation() and
    // setDeviceFeatures() call the driver without making a scope of their own.
    SourceDeviceScope scope(*this);
    if (!scope.ok())
        return false;
    if (!checkFirmware()) {
        BV_LOG_INFO("Invalid FW on this device, terminating.");
        sendEventLocked(CaptureSessionEventFWVersionMismatch);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_firmwareVerified = true;
    }
    // Registered only once the firmware has been accepted, so no twist data comes in from a sensor
    // that is about to be refused.
    KelvoraCore_SetTwistCompDataCallback(twistCallback, this);

    KCDeviceInfo info{};
    if (KelvoraCore_GetDeviceInfo(&info) == KCStatus_Success) {
        // A null or empty serial becomes "UNKNOWN", so the calibration lookups that use this
        // identifier get a non-empty string.
        m_sensorId = info.serial && info.serial[0] ? info.serial : "UNKNOWN";
        // Another sensor may have come since the last initialisation: the model is decided anew.
        m_modelKind = info.model && std::string(info.model) == kStereoVisibleModelName ? 1 : 0;
        m_channels->setEnabled(LiveChannelStereo, m_modelKind == 1);
        const int usb = usbVersionOfSpeed(info.usbSpeed);
        if (bv::VisualLogger::instance().verbosity() >= 0)
            bv::VisualLogger::instance().logValue(
                bv::formatString("%s (%i)", usb == 3 ? "GOOD" : "ERROR - NOT USB3", int(info.usbSpeed)),
                "USB3 Status", kHudWindow);
        m_usbVersion = usb;
    } else {
        // Without device information the sensor is treated as the depth model, which also clears
        // the model and identifier of an earlier sensor.
        m_sensorId = "UNKNOWN";
        m_modelKind = 0;
        m_channels->setEnabled(LiveChannelStereo, false);
    }
    // The handler for state 2 may have done this already on connection; the flag keeps it from
    // being done twice.
    if (!m_sensorInfoRead) {
        readSensorInformation();
        setDeviceFeatures();
    }

    KCCalibration calibration{};
    const bool haveCalibration = KelvoraCore_GetCalibration(&calibration) == KCStatus_Success;
    // Has to follow the choice of model and identifier, which it reads, and come before
    // loadStereoCalibration(), because it clears m_stereo and m_imuScaling. A failed calibration
    // read is not fatal here: it is passed on as null.
    const ImuExtrinsicsResult imuExtrinsics = loadImuCalibration(haveCalibration ? &calibration : nullptr);
    if (m_modelKind == 1) {
        // The stereo model cannot produce frames without its calibration, so failure switches both
        // of its channels off and ends initialisation.
        if (!loadStereoCalibration()) {
            sendEventLocked(CaptureSessionEventCalibrationMissingOrInvalid);
            m_channels->setEnabled(LiveChannelVisible, false);
            m_channels->setEnabled(LiveChannelStereo, false);
            return false;
        }
        // Its frames are the visible pair; it has no depth or infrared stream of its own.
        m_channels->setEnabled(LiveChannelDepth, false);
        m_channels->setEnabled(LiveChannelInfrared, false);
        // The file publishes its IMU extrinsics as it loads; a row of the built-in table is
        // preferred to them.
        publishImuExtrinsics(imuExtrinsics);
    }

    if (m_channels->isEnabled(LiveChannelSynchronizedFrames)) {
        // Incomplete sets exist only when frames are being paired, so the drop channel is enabled
        // together with the synchronised one.
        m_channels->setEnabled(LiveChannelFrameSyncDrops, true);
        FrameSynchronizer::Configuration& c = m_synchronizer.configuration();
        c.depthResolution = m_configuration.depthResolution;
        c.infraredResolution = m_configuration.infraredResolution;
        c.infraredCameraMode = m_configuration.infraredCameraMode;
        c.visibleResolution = m_configuration.visibleResolution;
        c.frameRate = m_configuration.depthFrameRate;
        c.colorRate = m_configuration.visibleFrameRate;
        // Must come after the model-dependent channel changes above, since it reads the final
        // enabled flags. On the stereo model, for example, depth and infrared are already off here
        // and the synchroniser does not wait for them.
        m_synchronizer.configureStreams(m_modelKind == 0 && m_channels->isEnabled(LiveChannelDepth),
                                        m_channels->isEnabled(LiveChannelInfrared),
                                        m_channels->isEnabled(LiveChannelVisible),
                                        m_channels->isEnabled(LiveChannelStereo), false, false);
    }
    // Scaling values come only from the stereo calibration, so this has to follow its loading; for
    // the depth model it shows nothing.
    postImuScalingReport();

    std::string serial;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        serial = m_sensorInfo.serial;
    }
    {
        // The flags change under the mutex that startStreamingNow() waits with, so its check
        // cannot miss the notification below. m_commandsReady also opens the exposure and gain
        // commands, which are refused until now.
        std::lock_guard<std::mutex> lock(m_initMutex);
        m_initFinished = true;
        m_initSucceeded = true;
        m_commandsReady = true;
    }
    BV_LOG_INFO("Kelvora Core [%s] is connected and ready to stream.", serial.c_str());
    m_initCondition.notify_all();
    return true;
}

// Returns at once if a state report has already come in. Otherwise it blocks for up to
// initializationTimeout milliseconds, so 5000 means five seconds. A timeout sets m_retry, and a
// later connection report then runs initialize() again.
bool KelvoraCoreCaptureSource::waitForConnection()
{
    std::unique_lock<std::mutex> lock(m_connectionMutex);
    if (!m_waitFinished) {
        // Clears the result of an earlier connection, so that a timeout or a wake-up from
        // releaseWaiters() returns false.
        m_connected = false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_configuration.initializationTimeout);
        if (!m_connectionCondition.wait_until(lock, deadline, [this] { return m_waitFinished; })) {
            BV_LOG_ERROR("Kelvora Core wait for connection timed out.");
            m_retry = true;
        }
    }
    return m_connected;
}

// Marks both waits as finished and failed, so blocked threads return false instead of running to
// their timeout. The two mutexes are taken one after the other and never nested, which rules out a
// lock order conflict between them.
void KelvoraCoreCaptureSource::releaseWaiters()
{
    {
        std::lock_guard<std::mutex> lock(m_initMutex);
        m_initFinished = true;
        m_initSucceeded = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_waitFinished = true;
        m_firmwareVerified = false;
    }
    m_initCondition.notify_all();
    m_connectionCondition.notify_all();
}

// Needs the caller's device scope. Unreadable device information counts as a mismatch, and the
// comparison's messages are logged whatever its result.
bool KelvoraCoreCaptureSource::checkFirmware()
{
    KCDeviceInfo info{};
    if (KelvoraCore_GetDeviceInfo(&info) != KCStatus_Success)
        return false;
    uint32_t driver[3] = {0, 0, 0}, buildType = 0;
    KelvoraCore_GetApiVersion(&driver[0], &driver[1], &driver[2], &buildType);
    const uint32_t firmware[3] = {info.fwMajor, info.fwMinor, info.fwRevision};
    std::vector<std::string> messages;
    const bool ok = firmwareMatchesDriver(firmware, driver, &messages);
    for (const std::string& line : messages)
        BV_LOG_ERROR("%s", line.c_str());
    return ok;
}

// Needs the caller's device scope. The driver is queried before m_infoMutex is taken, so threads
// reading the sensor information do not wait on the device.
void KelvoraCoreCaptureSource::readSensorInformation()
{
    KCDeviceInfo info{};
    const bool haveInfo = KelvoraCore_GetDeviceInfo(&info) == KCStatus_Success;
    uint32_t major = 0, minor = 0, patch = 0, buildType = 0;
    KelvoraCore_GetApiVersion(&major, &minor, &patch, &buildType);
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_sensorInfo.driverVersionValid = true;
    m_sensorInfo.driverVersion[0] = major;
    m_sensorInfo.driverVersion[1] = minor;
    m_sensorInfo.driverVersion[2] = patch;
    m_sensorInfo.firmwareVersionValid = true;
    if (haveInfo) {
        m_sensorInfo.firmwareVersion[0] = info.fwMajor;
        m_sensorInfo.firmwareVersion[1] = info.fwMinor;
        m_sensorInfo.firmwareVersion[2] = info.fwRevision;
    }
    m_sensorInfo.setSerial(haveInfo && info.serial && info.serial[0] ? info.serial : "UNKNOWN");
    // Set last, once the record is filled: sensorInformation() returns null until then, and both
    // callers use the flag to skip a second read.
    m_sensorInfoRead = true;
}

// Reads the current features first and changes one field, so the others go back as the device
// reported them. A device that supports neither call only causes a warning and initialisation goes
// on.
void KelvoraCoreCaptureSource::setDeviceFeatures()
{
    KCDeviceFeatures features{};
    if (KelvoraCore_GetDeviceFeatures(&features) != KCStatus_Success) {
        BV_LOG_WARNING("KelvoraCore_GetDeviceFeatures() not supported by the device.");
        return;
    }
    features.aggregateInu = 1;
    if (KelvoraCore_SetDeviceFeatures(&features) != KCStatus_Success)
        BV_LOG_WARNING("KelvoraCore_SetDeviceFeatures() not supported by the device.");
}

// Publishes the IMU extrinsics and replaces the objects that frame handlers use. `calibration` may
// be null when the driver could not supply one.
ImuExtrinsicsResult KelvoraCoreCaptureSource::loadImuCalibration(const KCCalibration* calibration)
{
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        serial = m_sensorInfo.serial;
    }
    const ImuExtrinsicsResult result =
        computeImuExtrinsics(calibration, m_modelKind == 1, serial, m_sensorId, BuiltInImuTable::instance());
    publishImuExtrinsics(result);
    if (result.error)
        BV_LOG_ERROR("%s", result.logLine.c_str());
    else if (bv::consoleVerbosity() > 1)
        BV_LOG_INFO("%s", result.logLine.c_str());
    bv::setCurrentSensorIdentifier(m_sensorId);
    std::shared_ptr<bv::FrameBuilder> made;
    // Only the depth model gets a frame builder. On the stereo model m_builder stays empty and
    // frames go through StereoVisibleConversion instead.
    if (m_modelKind == 0) {
        made = std::make_shared<bv::FrameBuilder>();
        made->loadDeviceDefaults(m_sensorId);
    }
    // The new builder is prepared before the lock and only swapped in under it. A frame handler
    // still using the old one holds its own shared pointer, so the old builder lives until that
    // frame is done.
    std::lock_guard<std::mutex> lock(m_builderMutex);
    m_builder = std::move(made);
    m_stereo.reset();
    m_imuScaling.reset();
    return result;
}

// The conversion is loaded in full before it is stored, so a failed load leaves the members alone
// and frame handlers never see a half-loaded conversion.
bool KelvoraCoreCaptureSource::loadStereoCalibration()
{
    auto conversion = std::make_shared<StereoVisibleConversion>(m_sensorId);
    if (!conversion->load())
        return false;
    // Kept as a separate immutable record so that IMU samples can share it without holding on to
    // the whole conversion.
    auto scaling = std::make_shared<const ImuScalingRecord>(conversion->imuScaling());
    std::lock_guard<std::mutex> lock(m_builderMutex);
    m_stereo = std::move(conversion);
    m_imuScaling = std::move(scaling);
    return true;
}

void KelvoraCoreCaptureSource::postImuScalingReport()
{
    const std::shared_ptr<const ImuScalingRecord> scaling = imuScaling();
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    if (!scaling || logger.verbosity() <= 0)
        return;
    for (const auto& [key, value] : imuScalingReport(*scaling))
        logger.logValue(value, key, kHudWindow);
}

// Returns a shared copy, so the builder stays alive for the caller even if loadImuCalibration()
// replaces it in the meantime. The result is null for the stereo model and before the first
// initialisation; callers must check.
std::shared_ptr<bv::FrameBuilder> KelvoraCoreCaptureSource::builder() const
{
    std::lock_guard<std::mutex> lock(m_builderMutex);
    return m_builder;
}

std::shared_ptr<StereoVisibleConversion> KelvoraCoreCaptureSource::stereoConversion() const
{
    std::lock_guard<std::mutex> lock(m_builderMutex);
    return m_stereo;
}

// Null unless a stereo calibration has been loaded; IMU records are then made without scaling.
std::shared_ptr<const ImuScalingRecord> KelvoraCoreCaptureSource::imuScaling() const
{
    std::lock_guard<std::mutex> lock(m_builderMutex);
    return m_imuScaling;
}

// Device states.

void KelvoraCoreCaptureSource::handleDeviceState(int32_t state)
{
    // Each case falls out to the end of the function, where the state is also passed on as a
    // session event. Cases that send an event of their own therefore do so in addition to that
    // one.
    switch (state) {
    case 1: BV_LOG_INFO("Kelvora Core is online (booting)"); break;
    case 2: {
        BV_LOG_INFO("Kelvora Core is connected.");
        {
            // The flags stay set after the notification, so an initialize() that starts later
            // finds the connection without waiting.
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            m_waitFinished = true;
            m_connected = true;
        }
        if (!m_sensorInfoRead) {
            SourceDeviceScope scope(*this);
            if (scope.ok()) {
                readSensorInformation();
                setDeviceFeatures();
            }
        }
        m_connectionCondition.notify_all();
        // Set by a timed-out wait or by reboot(). The exchange clears it, so one request leads to
        // one initialisation, and the wait inside initialize() returns at once because
        // m_waitFinished was set above.
        if (m_retry.exchange(false))
            initialize();
        break;
    }
    case 3:
        BV_LOG_INFO("Kelvora Core disconnected.");
        // In boot mode 1 a disconnection leaves the flags and the streams as they are; in other
        // modes the source goes back to its unconnected state.
        if (m_configuration.bootMode != 1) {
            releaseWaiters();
            stopStreaming(true);
            {
                // releaseWaiters() left the flags at finished and failed to wake the waiting
                // threads. Clearing them afterwards makes the next start wait for a new connection
                // instead of failing at once.
                std::lock_guard<std::mutex> lock(m_initMutex);
                m_initFinished = m_initSucceeded = false;
                m_commandsReady = false;
            }
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            m_waitFinished = m_connected = m_firmwareVerified = false;
        }
        break;
    case 4:
        BV_LOG_ERROR("Kelvora Core failed.");
        sendEventLocked(CaptureSessionEventError);
        // Here the flags are not cleared afterwards, unlike on disconnection, so a later start
        // sees a finished, failed initialisation and returns false without waiting.
        releaseWaiters();
        stopStreaming(true);
        break;
    case 8: {
        // The task transfers no firmware: it tells the client that the firmware must change.
        std::weak_ptr<CaptureSource> weak = weak_from_this();
        // The task holds only a weak pointer, so a queued task does not keep the source alive and
        // does nothing if the source has gone by the time it runs.
        cxx_dispatch_async(m_firmwareQueue, kDispatchPriorityOrdinary, [weak] {
            if (auto self = std::static_pointer_cast<KelvoraCoreCaptureSource>(weak.lock())) {
                SourceDeviceScope scope(*self);
                BV_LOG_INFO("Kelvora Core Updating FW");
                self->sendEventLocked(CaptureSessionEventFWVersionMismatch);
            }
        });
        break;
    }
    default: break;
    }
    sendEventLocked(sessionEventFromDriverState(state));
}

// Streaming.

bool KelvoraCoreCaptureSource::startStreamingNow()
{
    const CaptureSessionSettings& settings = m_session.settingsRecord();
    {
        // Start may be called before initialisation is done, so it waits here for the result. The
        // lock is limited to this block, leaving initialize() and the state handler free to change
        // the flags during the driver calls below.
        std::unique_lock<std::mutex> lock(m_initMutex);
        if (!m_initFinished &&
            !m_initCondition.wait_for(lock, std::chrono::milliseconds(m_configuration.initializationTimeout),
                                      [this] { return m_initFinished; }))
            BV_LOG_ERROR("Kelvora Core initialization timed out.");
        if (!m_initSucceeded) {
            BV_LOG_ERROR("Kelvora Core init timed out.");
            return false;
        }
    }
    SourceDeviceScope scope(*this);
    if (!scope.ok())
        return false;
    // A new run must not be judged against the last sample times of the previous one.
    m_imuOrder.reset();
    // Cleared so that the first frame delivered in this run sends the Streaming event again.
    m_streamingReported = false;

    KCImuStreamEntry entries[2];
    // Fills one entry for each enabled IMU sensor, at most two. A count of zero skips the IMU
    // start altogether.
    const uint32_t count = buildImuEntries(m_channels->isEnabled(LiveChannelAccelerometer),
                                           m_channels->isEnabled(LiveChannelGyroscope),
                                           m_configuration.accelerometerRate, m_configuration.gyroscopeRate, entries);
    if (count > 0) {
        // The context is the session, as sourceOfSession() expects; passing the source here would
        // make its cast invalid.
        if (KelvoraCore_StartStreamingImu(entries, count, imuCallback, &m_session) != KCStatus_Success) {
            BV_LOG_ERROR("Kelvora Core failed to start IMU streaming.");
            sendEventLocked(CaptureSessionEventError);
            return false;
        }
        BV_LOG_INFO("Kelvora Core IMU streaming started...");
    }

    LiveStreamRequest request;
    request.depth = m_channels->isEnabled(LiveChannelDepth);
    request.infrared = m_channels->isEnabled(LiveChannelInfrared);
    request.visible = m_channels->isEnabled(LiveChannelVisible);
    request.stereoVisibleModel = m_modelKind == 1;
    request.infraredLeft = m_configuration.infraredLeftEnabled;
    request.infraredRight = m_configuration.infraredRightEnabled;
    request.depthResolution = m_configuration.depthResolution;
    request.depthRangeMode = m_configuration.depthRangeMode;
    request.infraredResolution = m_configuration.infraredResolution;
    request.visibleResolution = m_configuration.visibleResolution;
    request.depthFrameRate = m_configuration.depthFrameRate;
    request.infraredFrameRate = m_configuration.infraredFrameRate;
    request.visibleFrameRate = m_configuration.visibleFrameRate;
    request.ibOff = m_configuration.ibOff;
    const uint32_t* formats = nullptr;
    uint32_t formatCount = 0;
    // The driver hands back a pointer to its own list, so the formats are copied into the request.
    // If the query fails, the plan is made with an empty list.
    if (KelvoraCore_GetSupportedFormats(0, &formats, &formatCount) == KCStatus_Success && formats)
        request.visibleFormats.assign(formats, formats + formatCount);
    LiveStreamPlan plan = planFrameStreams(request);
    if (!plan.ok) {
        if (!plan.error.empty())
            BV_LOG_ERROR("%s", plan.error.c_str());
        return false;
    }
    if (plan.presetName && bv::consoleVerbosity() > 1)
        BV_LOG_INFO("Using depth range preset mode %s", plan.presetName);
    // An unrecognised visible format is logged but does not stop the start, since the other
    // streams do not depend on it.
    if (!plan.visibleFormatKnown)
        BV_LOG_ERROR("Unable to detect a valid frame format for this sensor!");
    KCFrameStreamingConfig& config = plan.config;
    config.irCallback = infraredCallback;
    config.irContext = &m_session;
    config.depthCallback = depthCallback;
    config.depthContext = &m_session;
    config.visibleCallback = visibleCallback;
    config.visibleContext = &m_session;
    KelvoraCore_SetLaserEnabled(settings.kelvoraCore.laserEnabled);

    // Started before the driver streams, so that the first frames to arrive find the synchroniser
    // running.
    if (frameSynchronizationActive())
        m_synchronizer.start();
    const KCStatus status = KelvoraCore_StartStreamingFrames(&config);
    if (status != KCStatus_Success) {
        BV_LOG_ERROR("Kelvora Core failed to start streaming, reason: %s.", kcStatusName(status));
        sendEventLocked(CaptureSessionEventError);
        return false;
    }
    BV_LOG_INFO("Kelvora Core streaming started.");
    // Twist compensation, exposure and gain are applied only after the streams have started, so a
    // failed start leaves these controls alone.
    applyTwistMode(settings.kelvoraCore.twistCompensationMode);
    if (request.visible)
        setVisibleExposureAndGain(settings.kelvoraCore.visibleExposure, settings.kelvoraCore.visibleGain);
    // Manual infrared values are sent only with auto-exposure off, no depth range preset applied,
    // and a depth or infrared stream on. The next block requires auto-exposure on, so at most one
    // of the two runs.
    if (m_modelKind == 0 && !m_configuration.infraredAutoExposure && !plan.presetApplied &&
        (request.depth || request.infrared))
        setInfraredExposureAndGain(settings.kelvoraCore.infraredExposure, float(settings.kelvoraCore.infraredGain));
    if (m_modelKind == 0 && m_configuration.infraredAutoExposure) {
        const KCAutoExposureConfig autoExposure = infraredAutoExposureConfig(config.noIb != 0);
        if (KelvoraCore_SetAutoExposureConfig(&autoExposure) != KCStatus_Success)
            BV_LOG_ERROR("Unable to enable auto-exposure for the infrared sensor.");
    }
    // Latency figures start over with each run, so the gap between two runs does not count in the
    // frame rate.
    TransmissionStatistics::instance().reset();
    return true;
}

// Modes 1 and 2 both start the engine, and mode 2 first sets its iteration limit to -1, which has
// to happen before the start. Other values, 0 included, stop it.
void KelvoraCoreCaptureSource::applyTwistMode(int mode)
{
    switch (mode) {
    case 1: m_twistEngine->start(&m_twistDelegate); break;
    case 2:
        m_twistEngine->setMaxIterations(-1);
        m_twistEngine->start(&m_twistDelegate);
        break;
    default: m_twistEngine->stop(); break;
    }
}

void KelvoraCoreCaptureSource::stopStreamingNow()
{
    // Tests only the channel, not frameSynchronizationActive(), so a synchroniser that was started
    // is still stopped if the frameSync setting has changed since.
    if (m_channels->isEnabled(LiveChannelSynchronizedFrames))
        m_synchronizer.stop();
    bool failed = false;
    {
        // Keeps the destructor from taking the device away between the calls that stop frames and
        // those that stop the IMU.
        std::lock_guard<std::mutex> driverLock(m_driverStopMutex);
        SourceDeviceScope scope(*this);
        // With no device there is nothing to stop. That does not count as a failure, so the Ready
        // event is still sent below.
        if (scope.ok()) {
            if (m_channels->isEnabled(LiveChannelDepth) || m_channels->isEnabled(LiveChannelInfrared) ||
                m_channels->isEnabled(LiveChannelVisible) || m_channels->isEnabled(LiveChannelStereo)) {
                if (KelvoraCore_StopStreamingFrames() != KCStatus_Success) {
                    BV_LOG_ERROR("Unable to stop streaming frames.");
                    failed = true;
                }
            }
            if (m_channels->isEnabled(LiveChannelAccelerometer) || m_channels->isEnabled(LiveChannelGyroscope)) {
                if (KelvoraCore_StopStreamingImu() != KCStatus_Success) {
                    BV_LOG_ERROR("Unable to stop streaming IMU");
                    failed = true;
                }
            }
        }
    }
    // Done after the driver has been told to stop, so that frames queued during the stop are
    // discarded too and do not turn up in the next run.
    m_channels->clearPending();
    m_streamingReported = false;
    if (failed) {
        sendEventLocked(CaptureSessionEventError);
    } else {
        sendEventLocked(CaptureSessionEventReady);
        BV_LOG_INFO("Kelvora Core has stopped streaming and is ready to stream again.");
    }
    m_twistEngine->stop();
}

// Frames.

void KelvoraCoreCaptureSource::addLatency(TransmissionStatistics::Stream stream, const char* name, double latencyMs)
{
    const CaptureSessionSettings& settings = m_session.settingsRecord();
    // With metrics off nothing is collected. Printing needs two things more: showRealtimeMetrics
    // and a console verbosity above 1.
    if (!settings.collectRealtimeMetrics)
        return;
    TransmissionStatistics& statistics = TransmissionStatistics::instance();
    if (!statistics.add(stream, latencyMs, getTimestampNow()))
        return;
    if (settings.showRealtimeMetrics && bv::consoleVerbosity() > 1) {
        const TransmissionStatistics::Snapshot s = statistics.snapshot(stream);
        BV_LOG_INFO("[Core] %s transmission time was %.1f: FPS = %.1f\n\t[Avg/Min/Max Latency = %.1fms / %.1fms / "
                    "%.1fms]\n",
                    name, latencyMs, s.rate(), s.average, s.minimum, s.maximum);
    }
}

void KelvoraCoreCaptureSource::onDepthFrame(const KCFrameData& frame)
{
    // Both times are in seconds, and the factor turns the difference into milliseconds: arrival at
    // 12.050 of a frame timed 12.030 gives 20 ms.
    const double latencyMs = (frame.hostTime - driverFrameDeviceTime(frame)) * 1000.0;
    if (m_session.settingsRecord().reportLatency && bv::consoleVerbosity() > 1) {
        BV_LOG_INFO("[TIMESTAMP] onDepthTimestamp = %f ms\n", frame.hostTime * 1000.0);
        BV_LOG_INFO("[LATENCY] onDepthFrameLatency = %f ms\n", latencyMs);
    }
    addLatency(TransmissionStatistics::Depth, "depth", latencyMs);
    // Stays null when there is no builder or makeDepthInput() refuses the frame. The message is
    // still posted, so consumers must expect a frame set without image data.
    std::shared_ptr<DepthFrameData> payload;
    bv::DepthFrameInput input;
    if (const auto made = builder();
        made && makeDepthInput(frame, frame.calibration, m_configuration.depthResolution, input))
        payload = made->buildDepthFrame(input, m_configuration.expensiveCorrection);
    if (payload) {
        // Pairing and the session read the frame's own time fields.
        payload->metadata.timestamp = input.captureTime;
        payload->metadata.exposureDuration = frame.first;
    }
    SensorFrameSet set = SensorFrameSet::ofDepth(std::move(payload));
    // The size is taken from the driver's frame rather than the payload, so it is known even when
    // the payload is empty.
    set.width = frame.width;
    set.height = frame.height;
    m_channels->post(LiveChannelDepth, CaptureMessage::sensorFrames(std::move(set)));
}

void KelvoraCoreCaptureSource::onInfraredFrame(const KCFrameData& frame)
{
    addLatency(TransmissionStatistics::Infrared, "infrared", (frame.hostTime - driverFrameDeviceTime(frame)) * 1000.0);
    std::shared_ptr<InfraredFrameData> payload;
    // Storage for pixels that makeInfraredInput() may have to convert; it has to live until
    // buildInfraredFrame() has finished with `input`.
    std::vector<uint16_t> widened;
    bv::InfraredFrameInput input;
    if (const auto made = builder(); made && makeInfraredInput(frame, frame.calibration, widened, input))
        payload = made->buildInfraredFrame(input);
    SensorFrameSet set = SensorFrameSet::ofInfrared(std::move(payload));
    set.width = frame.width;
    set.height = frame.height;
    m_channels->post(LiveChannelInfrared, CaptureMessage::sensorFrames(std::move(set)));
}

void KelvoraCoreCaptureSource::onVisibleFrame(const KCFrameData& frame)
{
    const double latencyMs = (frame.hostTime - driverFrameDeviceTime(frame)) * 1000.0;
    if (m_session.settingsRecord().reportLatency && bv::consoleVerbosity() > 1) {
        BV_LOG_INFO("[TIMESTAMP] onVisibleTimestamp = %f ms\n", frame.hostTime * 1000.0);
        BV_LOG_INFO("[LATENCY] onVisibleFrameLatency = %f ms\n", latencyMs);
    }
    addLatency(TransmissionStatistics::Visible, "visible", latencyMs);
    // On the stereo model one driver frame holds the visible pair. It goes to the stereo channel
    // and nothing is posted to the visible one.
    if (m_modelKind == 1 && m_channels->isEnabled(LiveChannelStereo)) {
        onStereoFrame(frame);
        return;
    }
    std::shared_ptr<ColorFrameData> payload;
    if (const auto made = builder()) {
        // m_visibleWork is reused from frame to frame, so the lock covers the build as well as the
        // conversion; releasing it earlier would let another frame overwrite the buffer.
        std::lock_guard<std::mutex> lock(m_visibleMutex);
        bv::VisibleFrameInput input;
        if (makeVisibleInput(frame, frame.calibration, m_configuration.visibleFormat, m_visibleWork, input))
            payload = made->buildVisibleFrame(input);
    }
    if (payload) {
        ImageMetadata metadata = payload->metadata;
        metadata.cameraKind = kSensorVisibleCameraKind;
        payload->setMetadata(metadata);
    }
    SensorFrameSet set = SensorFrameSet::ofVisible(frame.format, std::move(payload));
    set.width = frame.width;
    set.height = frame.height;
    m_channels->post(LiveChannelVisible, CaptureMessage::sensorFrames(std::move(set)));
}

void KelvoraCoreCaptureSource::onStereoFrame(const KCFrameData& frame)
{
    std::shared_ptr<bv::MultiCameraColorFrame> made;
    // The gamma setting is read for each frame, so a change applies from the next one. Without a
    // conversion an empty handle is posted, which produce() recognises and skips.
    if (const auto conversion = stereoConversion())
        made = conversion->convert(frame, m_session.settingsRecord().kelvoraCore.visibleGammaCorrection);
    MultiCameraColorFrame handle =
        made ? MultiCameraColorFrame(new MultiCameraColorFrame::That(std::move(made))) : MultiCameraColorFrame();
    m_channels->post(LiveChannelStereo, CaptureMessage::multiCameraColorFrame(std::move(handle)));
}

void KelvoraCoreCaptureSource::onImuSample(const KCImuSample& sample)
{
    // Sensor 0 is the accelerometer and 1 the gyroscope; samples with another number are ignored.
    const bool accelerometer = sample.sensor == 0;
    if (!accelerometer && sample.sensor != 1)
        return;
    // IMU times are in nanoseconds, unlike frame times, so a difference of 20,000,000 gives 20 ms.
    // Converting to double before subtracting lets a device time later than the host time come out
    // negative.
    const double latencyMs = (double(sample.hostTime) - double(sample.deviceTime)) / 1e6;
    if (m_session.settingsRecord().reportLatency && bv::consoleVerbosity() > 1) {
        BV_LOG_INFO(accelerometer ? "[TIMESTAMP] onAccelTimestamp = %f ms\n" : "[TIMESTAMP] onGyroTimestamp = %f ms\n",
                    double(sample.hostTime) * 1e-6);
        BV_LOG_INFO(accelerometer ? "[LATENCY] onAccelLatency = %f ms\n" : "[LATENCY] onGyroLatency = %f ms\n",
                    latencyMs);
    }
    addLatency(accelerometer ? TransmissionStatistics::Accelerometer : TransmissionStatistics::Gyroscope,
               accelerometer ? "accel" : "gyro", latencyMs);
    // Checked after the latency has been recorded, so a sample refused for its order still counts
    // in the statistics but is not posted.
    if (!m_imuOrder.accept(sample.sensor, sample.deviceTime))
        return;
    const bool stereoVisible = m_modelKind == 1;
    // The record travels with the sample as a shared pointer, so samples already queued keep the
    // scaling they were taken with when calibration is loaded again.
    std::shared_ptr<const void> scaling = imuScaling();
    if (accelerometer)
        m_channels->post(LiveChannelAccelerometer, CaptureMessage::driverAccelerometer(
                                                       makeAccelerometerRecord(sample, stereoVisible, std::move(scaling))));
    else
        m_channels->post(LiveChannelGyroscope,
                         CaptureMessage::driverGyroscope(makeGyroscopeRecord(sample, stereoVisible, std::move(scaling))));
}

// Validates the strips before copying them: null pixels, zero sides and sides over the limit are
// refused, while a side of exactly 4096 passes. The limit also keeps the casts to int32_t below in
// range.
void KelvoraCoreCaptureSource::onTwistData(uint32_t kind, const TwistCompensationData* data)
{
    // Kind 0 carries a template strip of one camera and the strip of the other to match it in.
    if (kind != 0 || !data || !data->templatePixels || !data->matchPixels || data->templateWidth == 0 ||
        data->templateHeight == 0 || data->matchWidth == 0 || data->matchHeight == 0 ||
        data->templateWidth > kMaxTwistStripSide || data->templateHeight > kMaxTwistStripSide ||
        data->matchWidth > kMaxTwistStripSide || data->matchHeight > kMaxTwistStripSide)
        return;
    // Copies row by row because the image's stride may be larger than its width, while the
    // driver's rows are packed. With a width of 640, row 2 is read from byte 1280 and written at
    // twice the stride. The copies do not depend on the driver's buffer once the callback returns.
    auto copyStrip = [](const uint8_t* pixels, uint32_t width, uint32_t height) {
        CameraImage image;
        image.allocate8bit(int32_t(width), int32_t(height));
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(image.pixels.data() + int64_t(y) * image.stride, pixels + size_t(y) * width, width);
        return image;
    };
    const CameraImage templ = copyStrip(data->templatePixels, data->templateWidth, data->templateHeight);
    const CameraImage match = copyStrip(data->matchPixels, data->matchWidth, data->matchHeight);
    // The match strip goes first and the template second, the reverse of the order in which they
    // are copied above.
    m_twistEngine->submitPair(match, templ, data->templateMinusMatchY, data->leftOffset, data->rightOffset);
}

namespace {

// Stamps the current time through setMetadata(), so it has to be called when the early hooks are
// done for the time to include them.
void stampLiveEndOfPreprocessing(ColorFrameData& frame)
{
    ImageMetadata metadata = frame.metadata;
    metadata.endOfPreprocessingTimestamp = getTimestampNow();
    frame.setMetadata(metadata);
}

} // namespace

void KelvoraCoreCaptureSource::produce(int32_t channel, const CaptureMessage& message)
{
    // Colour frames reach the session at once, between the session's colour-frame hooks.
    const std::shared_ptr<ColorFrameHookHolder> hooks = m_session.colorFrameHooks;
    const SensorFrameSet* frames = message.asSensorFrames();
    const MultiCameraColorFrame* multiCamera = message.asMultiCameraColorFrame();
    // A set without a payload fails this test and the next, so empty frames skip the hooks and
    // early delivery but can still be offered to the synchroniser below.
    if (frames && frames->kind >= SensorFrameSet::VisibleFirst && frames->kind <= SensorFrameSet::VisibleLast &&
        frames->visible) {
        hooks->callVisible(*frames->visible, ColorFrameHookBeforeEarly);
        deliver(CaptureMessageType::Early, message);
        hooks->callVisible(*frames->visible, ColorFrameHookAfterEarly);
        // Stamped after the second hook, so early receivers get the frame before this time is set
        // and later ones see it filled in.
        stampLiveEndOfPreprocessing(*frames->visible);
    } else if (multiCamera && multiCamera->that() && multiCamera->that()->frame) {
        bv::MultiCameraColorFrame& frame = *multiCamera->that()->frame;
        hooks->callMultiCamera(frame, ColorFrameHookBeforeEarly);
        deliver(CaptureMessageType::Early, message);
        hooks->callMultiCamera(frame, ColorFrameHookAfterEarly);
        for (int32_t k = 0; k < frame.cameraCount(); ++k)
            if (const auto& camera = frame.cameraAt(k))
                stampLiveEndOfPreprocessing(*camera);
    }
    // Comes after the hooks, so paired sets carry colour frames as the hooks left them. Stereo
    // frames are beyond this range and are not offered.
    if (channel <= LiveChannelVisible && frameSynchronizationActive())
        m_synchronizer.offerMessage(message);
}

void KelvoraCoreCaptureSource::deliverFrame(int32_t channel, const CaptureMessage& message)
{
    // While pairing is active, single frames are held back here and reach the session as sets on
    // the synchronised channel. The condition must match the one in produce(); otherwise frames
    // would be delivered twice or not at all.
    if (channel <= LiveChannelVisible && frameSynchronizationActive())
        return;
    // The first test avoids the lock once the event has been sent. The exchange under the lock
    // then decides between threads that both got past it, so Streaming is sent once per run.
    if (!m_streamingReported) {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        if (!m_streamingReported.exchange(true))
            sendEvent(CaptureSessionEventStreaming);
    }
    deliver(channel == LiveChannelFrameSyncDrops ? CaptureMessageType::DroppedPartialSet : CaptureMessageType::Output,
            message);
    signalDelivered();
}

// IMU messages do not trigger the Streaming event; only a message that reaches deliverFrame()
// does.
void KelvoraCoreCaptureSource::deliverImu(int32_t, const CaptureMessage& message)
{
    deliver(CaptureMessageType::Output, message);
    signalDelivered();
}

// Complete sets go back through a channel rather than straight to the session, so they are
// delivered by deliverFrame() like other frames and fall under clearPending() on a stop.
void KelvoraCoreCaptureSource::onPairedFrames(const SynchronizedFrameSet& set)
{
    m_channels->postSynchronizedSet(LiveChannelSynchronizedFrames, set);
}

// Takes the same route as complete sets; the channel id is what makes deliverFrame() label them as
// dropped partial sets.
void KelvoraCoreCaptureSource::onDroppedPartialFrames(const SynchronizedFrameSet& set)
{
    m_channels->postSynchronizedSet(LiveChannelFrameSyncDrops, set);
}

// Left empty because produce() already delivers colour frames early, before they are offered to
// the synchroniser.
void KelvoraCoreCaptureSource::onEarlyColorFrame(const std::shared_ptr<ColorFrame>&) {}

// Controls.

namespace {

// The checks every exposure and gain command passes before it is clamped.
bool controlAccepted(bool commandsReady, float exposure, float gain)
{
    if (!commandsReady) {
        BV_LOG_WARNING("[Core] Sensor not ready to receive exposure commands yet");
        return false;
    }
    // NaN compares false with each bound, so a range check cannot be relied on to catch it and it
    // has to be refused before clamping.
    if (std::isnan(exposure) || std::isnan(gain)) {
        BV_LOG_WARNING("NAN values for exposure/gain are invalid.");
        return false;
    }
    return true;
}

// Returns by value, because callers pass a temporary that is gone at the end of their statement.
ClampedControl clampedWithWarnings(const ClampedControl& c)
{
    for (const std::string& line : c.warnings)
        BV_LOG_WARNING("%s", line.c_str());
    return c;
}

// Reads a component's exposure and analog gain into the given outputs (either may be null); an
// output whose read fails keeps its value.
void readExposureAndGain(int32_t component, float* exposure, float* gain)
{
    // Room for one value per camera of a pair. Only the first is returned, so for the infrared
    // pair the first camera stands for both.
    float values[2];
    uint64_t count = 2;
    if (exposure && KelvoraCore_GetMultiParameter(component, KCCameraFeature_Exposure, values, &count) == KCStatus_Success)
        *exposure = values[0];
    // The count is passed by address and the driver may change it, so it is set back to the array
    // size before the second read.
    count = 2;
    if (gain && KelvoraCore_GetMultiParameter(component, KCCameraFeature_AnalogGain, values, &count) == KCStatus_Success)
        *gain = values[0];
}

} // namespace

void KelvoraCoreCaptureSource::setVisibleExposureAndGain(float exposure, float gain)
{
    if (!controlAccepted(m_commandsReady, exposure, gain))
        return;
    const ClampedControl c = clampedWithWarnings(clampVisibleControl(exposure, gain));
    SourceDeviceScope scope(*this);
    if (!scope.ok())
        return;
    // Exposure and gain are set independently: if the exposure fails the gain is still tried, and
    // each failure sends its own error event.
    if (KelvoraCore_SetMultiParameter(kVisibleComponent, KCCameraFeature_Exposure, &c.exposure, 1) != KCStatus_Success) {
        BV_LOG_ERROR("Unable to set Kelvora Core visible exposure, value passed: %f", c.exposure);
        sendEventLocked(CaptureSessionEventError);
    }
    if (KelvoraCore_SetMultiParameter(kVisibleComponent, KCCameraFeature_AnalogGain, &c.gain, 1) != KCStatus_Success) {
        BV_LOG_ERROR("Unable to set Kelvora Core visible gain, value passed: %f", c.gain);
        sendEventLocked(CaptureSessionEventError);
    }
}

void KelvoraCoreCaptureSource::getVisibleExposureAndGain(float* exposure, float* gain)
{
    // The base class fills the outputs first, so its values remain when there is no device or a
    // read fails.
    CaptureSource::getVisibleExposureAndGain(exposure, gain);
    SourceDeviceScope scope(*this);
    if (scope.ok())
        readExposureAndGain(kVisibleComponent, exposure, gain);
}

void KelvoraCoreCaptureSource::setInfraredExposureAndGain(float exposure, float gain)
{
    if (!controlAccepted(m_commandsReady, exposure, gain))
        return;
    // Clamping comes before the device scope, so range warnings are logged even when no device is
    // present.
    const ClampedControl c = clampedWithWarnings(clampInfraredControl(exposure, gain));
    SourceDeviceScope scope(*this);
    if (!scope.ok())
        return;
    KelvoraCore_SetMultiParameter(kInfraredPairComponent, KCCameraFeature_Exposure, &c.exposure, 1);
    KelvoraCore_SetMultiParameter(kInfraredPairComponent, KCCameraFeature_AnalogGain, &c.gain, 1);
}

void KelvoraCoreCaptureSource::getInfraredExposureAndGain(float* exposure, float* gain)
{
    CaptureSource::getInfraredExposureAndGain(exposure, gain);
    SourceDeviceScope scope(*this);
    if (!scope.ok())
        return;
    // NaN marks a failed read, in which case *gain keeps the base class's value. The device
    // reports its own analog gain, which has to be converted to the step that
    // setInfraredExposureAndGain() takes.
    float deviceGain = NAN;
    readExposureAndGain(kInfraredPairComponent, exposure, gain ? &deviceGain : nullptr);
    if (gain && !std::isnan(deviceGain))
        *gain = infraredGainStepFromDevice(deviceGain);
}

// Returns null without a device or before the information has been read. Otherwise it points to
// the source's own record, so it must not be used after the source is gone.
const CaptureSessionSensorInfo* KelvoraCoreCaptureSource::sensorInformation()
{
    SourceDeviceScope scope(*this);
    if (!scope.ok() || !m_sensorInfoRead)
        return nullptr;
    KCPowerReport report{};
    const bool power = KelvoraCore_GetPowerReport(&report) == KCStatus_Success;
    std::lock_guard<std::mutex> lock(m_infoMutex);
    // A negative, infinite or NaN reading leaves the last battery value in place, since converting
    // it to an unsigned integer would be undefined. The fraction is cut off, so 87.6 is stored as
    // 87.
    if (power && std::isfinite(report.values[0]) && report.values[0] >= 0)
        m_sensorInfo.batteryValue = uint32_t(report.values[0]);
    return &m_sensorInfo;
}

// Uses the second pose of the registry record for this sensor family, while the visible camera
// uses the first. A missing record or a pose with NaN gives the identity, so callers get a usable
// matrix but cannot tell that calibration is absent.
Matrix4 KelvoraCoreCaptureSource::imuFromDepthExtrinsics() const
{
    DeviceCalibrationRecord record;
    if (DeviceCalibrationRegistry::instance().extrinsicsForSlot(kSlotMakerFamilyB, &record) &&
        !record.secondPose.hasNaN())
        return matrixFromPose(record.secondPose);
    return Matrix4::identity();
}

Matrix4 KelvoraCoreCaptureSource::imuFromVisibleExtrinsics() const
{
    DeviceCalibrationRecord record;
    if (DeviceCalibrationRegistry::instance().extrinsicsForSlot(kSlotMakerFamilyB, &record) &&
        !record.firstPose.hasNaN())
        return matrixFromPose(record.firstPose);
    return Matrix4::identity();
}

// Scaling exists only for a loaded stereo calibration; otherwise the identity leaves samples
// unchanged. The same holds for the gyroscope.
Matrix4 KelvoraCoreCaptureSource::accelerometerScale() const
{
    if (const auto conversion = stereoConversion())
        return conversion->accelerometerScale();
    return Matrix4::identity();
}

Matrix4 KelvoraCoreCaptureSource::gyroscopeScale() const
{
    if (const auto conversion = stereoConversion())
        return conversion->gyroscopeScale();
    return Matrix4::identity();
}

bool KelvoraCoreCaptureSource::writeCalibrationWithUpdatedImuExtrinsics(const std::string& path,
                                                                       const Pose3f& imuPose)
{
    SourceDeviceScope scope(*this);
    // Without a device the scope is not ok and nothing is written.
    return scope.ok() && writeCalibrationTextWithUpdatedImuExtrinsics(path, imuPose);
}

// Passes the gamma setting and the black levels of the loaded calibration to the multi-camera
// hooks. It does nothing for the depth model or before a stereo calibration is loaded.
void KelvoraCoreCaptureSource::calibrationChanged()
{
    const auto conversion = stereoConversion();
    if (m_modelKind != 1 || !conversion)
        return;
    StereoParameters parameters;
    parameters.gammaCorrection = m_session.settingsRecord().kelvoraCore.visibleGammaCorrection;
    parameters.blackLevel = conversion->blackLevel();
    parameters.blackLevelGain = conversion->blackLevelGain();
    m_session.colorFrameHooks->setMultiCameraStereoParameters(parameters);
}

// Returns -1 both when no device is set and when the format query fails; otherwise the type is
// derived from the supported formats.
int KelvoraCoreCaptureSource::cameraType() const
{
    SourceDeviceScope scope(*this);
    if (!scope.ok())
        return -1;
    const uint32_t* formats = nullptr;
    uint32_t count = 0;
    if (KelvoraCore_GetSupportedFormats(0, &formats, &count) != KCStatus_Success)
        return -1;
    return cameraTypeFromFormats(formats, count);
}

bool KelvoraCoreCaptureSource::reboot()
{
    // A pending retry means that a reboot or a timed-out initialisation is still waiting for its
    // connection, so a second request is refused.
    if (m_retry)
        return false;
    BV_LOG_INFO("Kelvora Core will reboot.");
    // Set before the command goes out, so that the flag is already there when the sensor
    // reconnects and handleDeviceState() knows to initialise again.
    m_retry = true;
    SourceDeviceScope scope(*this);
    if (scope.ok() && KelvoraCore_SetDeviceMode(1) == KCStatus_Success)
        return true;
    BV_LOG_ERROR("Kelvora Core reboot failed!");
    sendEventLocked(CaptureSessionEventError);
    return false;
}

// Carries out what the twist engine reports. Each handled state turns compensation off before
// offsets are written or saved, and only states 1 and 3 turn it on again. Without a device the
// report is dropped.
void KelvoraCoreCaptureSource::TwistDelegate::handleReport(TwistReport report)
{
    SourceDeviceScope scope(m_source);
    if (!scope.ok())
        return;
    // Components 1 and 2 take the left and right offsets, and component 3, the pair, takes the
    // remaining fraction.
    auto writeOffsets = [](float left, float right, float subpixel) {
        KelvoraCore_SetMultiParameter(1, KCCameraFeature_YOffset, &left, 1);
        KelvoraCore_SetMultiParameter(2, KCCameraFeature_YOffset, &right, 1);
        KelvoraCore_SetMultiParameter(3, KCCameraFeature_SubpixYOffset, &subpixel, 1);
    };
    switch (report.state) {
    case 0: KelvoraCore_SetTwistCompensation(false); break;
    // Starts from a clean state: the offsets are zeroed before compensation is turned on, so
    // earlier corrections do not affect the new estimate.
    case 1:
        KelvoraCore_SetTwistCompensation(false);
        writeOffsets(0, 0, 0);
        KelvoraCore_SetTwistCompensation(true);
        break;
    case 3:
        KelvoraCore_SetTwistCompensation(false);
        writeOffsets(report.leftOffset, report.rightOffset, report.fractionalOffset);
        KelvoraCore_SetTwistCompensation(true);
        break;
    // Saves the offsets the device already holds, such as those written by an earlier state 3
    // report; the values in this report are not used.
    case 4:
        KelvoraCore_SetTwistCompensation(false);
        KelvoraCore_SaveCameraOffsets();
        break;
    // Writes the report's offsets before saving, so the stored values are the ones in this report,
    // and leaves compensation off.
    case 5:
        KelvoraCore_SetTwistCompensation(false);
        writeOffsets(report.leftOffset, report.rightOffset, report.fractionalOffset);
        KelvoraCore_SaveCameraOffsets();
        break;
    default: break;
    }
}

} // namespace KV

/*
 * Implements the driver's public calls and the life cycle behind them. Initialising stores the
 * application's callback, installs the USB transports and starts the boot layer, whose events
 * arrive in KelvoraCore_hotplugCallback. That function turns them into device states and, for a
 * booted device, runs bringUp to start the control client, the chip services and the stream
 * modules. Shutting down happens on a cleanup thread; the cleanup flag, the mutex and cleanupDone
 * make callers and new boot events wait for it. Most of the remaining calls check state or
 * arguments and forward to the control client or a stream module.
 */
#include "driver/api/KelvoraCore.h"

#include "driver/api/ImuStream.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbBulk.h"
#include "driver/chip/SvcMngr.h"
#include "driver/control/DriverState.h"
#include "driver/device/LibusbChipTransport.h"
#include "driver/device/UsbCtrlComp.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

constexpr int kVersionMajor = 1, kVersionMinor = 0, kVersionPatch = 1, kVersionBuild = 0;
constexpr std::uint32_t kVersionBuildType = 1; // beta
// Logger service commands and the services the driver keeps open.
constexpr std::uint32_t kLoggerService = 2;
constexpr std::uint32_t kSystemService = 1;
constexpr std::uint32_t kLoggerSetParams = 0x2000001;
constexpr std::uint32_t kLoggerStart = 0x2000003;
// Despite its name the mask selects the error bits: a zero result means success, and the callers
// treat non-zero as failure.
constexpr std::uint32_t kServiceSuccessMask = 0xFFFF;

// Boot layer events.
enum : std::uint32_t
{
    kEventBootedPresent = 1,
    kEventBootStarted = 2,
    kEventRecovery = 3,
    kEventRemoved = 4,
    kEventBootFailed = 5,
};

// Passed to the logger's set-parameters command as one block of seven 32-bit words (28 bytes), so
// the order and width of the fields matter.
struct LoggerParams
{
    std::uint32_t severity = 2, print = 1, printGp = 1, sendGp = 0, a = 2, b = 1, c = 1;
};

// One record per driver context, created on first use by api().
struct ApiState
{
    std::atomic<bool> claimed{false};
    // Held by the cleanup thread for its whole run; waiters pair it with cleanupDone.
    std::mutex mutex; // the cleanup's lock
    std::condition_variable cleanupDone;
    OS_LYRG_threadT* cleanupThread = nullptr;
    // Backs the pointer handed out by KelvoraCore_GetSupportedFormats, so the next call overwrites
    // what an earlier caller received.
    std::uint32_t formats[kMaxSupportedFormats] = {};
    // Whether the device was ready when shutdown began; written before the cleanup thread is
    // created and read by it.
    bool stopStreams = false;
    INUG_serviceH logger = nullptr;
    INUG_serviceH system = nullptr;
    // Set by hostLinkStateCb when the chip link is up; bringUp waits for it as the last step of a
    // boot.
    OS_LYRG_event bootEvent = nullptr;
    std::atomic<KCAppStateCallback> callback{nullptr};
    void* callbackContext = nullptr;
    std::atomic<KCTwistCompDataCallback> twistCallback{nullptr};
    void* twistContext = nullptr;
    // Start of the current boot in seconds; 0 means none is being timed.
    std::atomic<double> bootClock{0.0};
    // True from the start of a firmware boot until the booted device appears. In between, the
    // device's removal is expected and the Booting state has already been reported.
    std::atomic<bool> bootingAnnounced{false};
    LoggerParams loggerParams;

    ~ApiState()
    {
        if (bootEvent)
            OS_LYRG_releaseEvent(bootEvent);
    }
};

// The address serves as the slot's key; the value is irrelevant.
const char kApiKey = 0;

// The slot gets a destroy function too, so the record is deleted through the context that owns it.
ApiState& api()
{
    auto construct = [](void*) -> void* { return new ApiState(); };
    auto destroy = [](void* value) { delete static_cast<ApiState*>(value); };
    return *static_cast<ApiState*>(
        KCContext_getOrCreateSlot(KCContext_current(), &kApiKey, construct, nullptr, destroy));
}

double nowSec()
{
    return double(OS_LYRG_getTimeNsec()) / 1e9;
}

// Stores the state before notifying, so an application that asks for the state inside its callback
// sees the new one. The callback runs on the calling thread and holds up whatever that thread was
// doing.
void updateState(std::int32_t state)
{
    KCInternal_SetDeviceState(state);
    ApiState& a = api();
    if (const KCAppStateCallback callback = a.callback.load())
    {
        LOGG_PRINT(LOG_INFO_E, 0, "Notifying app of state: %s\n", KelvoraCore_StateName(state));
        callback(state, a.callbackContext);
    }
}

void systemEventCbWrapper(std::uint32_t event, std::uint64_t)
{
    LOGG_PRINT(LOG_INFO_E, 0, "System Event: %s\n", KelvoraCore_SystemEventName(event));
}

void twistCompCbWrapper(std::uint32_t kind, const TwistCompensationData* data, void*)
{
    ApiState& a = api();
    if (const KCTwistCompDataCallback callback = a.twistCallback.load())
        callback(kind, data, a.twistContext);
}

// Link 0 releases the wait in bringUp. Link 1 is reported as a disconnect, except during cleanup,
// when the driver is taking the link down itself. Calls with a non-zero flag are ignored.
void hostLinkStateCb(int flag, int link)
{
    if (flag != 0)
        return;
    ApiState& a = api();
    if (link == 0)
        OS_LYRG_setEvent(a.bootEvent);
    else if (link == 1 && !KCInternal_IsCleanupInProgress())
    {
        a.bootClock = 0.0;
        updateState(KCDeviceState_Disconnected);
    }
}

// Control channel on interface 0 of the transport switch.
int controlRead(void*, void* data, std::uint32_t length, std::uint32_t* got)
{
    // The transport's result is reduced to 0 for success and 1 for any failure.
    const int rc = inu_usb_read_bulk(0, data, length, got);
    return rc == 0 ? 0 : 1;
}

int controlWrite(void*, const void* data, std::uint32_t length)
{
    return inu_usb_write_bulk(0, data, length) == 0 ? 0 : 1;
}

KCStatus initFramework()
{
    ApiState& a = api();
    // The host layer has to be up before a service can be opened. The link callback is registered
    // here, so it may run before this function is done.
    if (INUG_init(hostLinkStateCb) & kServiceSuccessMask)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "INU call failed\n");
        return KCStatus_Error;
    }
    // The start command carries no argument; its marshalled form is one zero word.
    std::uint32_t noArgument = 0;
    // The order matters: the logger gets its parameters before it is started, and the first
    // failure skips the rest. Handles opened so far stay in the record for the cleanup thread to
    // close.
    if ((INUG_open(&a.logger, kLoggerService) & kServiceSuccessMask) ||
        (INUG_ioctl(a.logger, kLoggerSetParams, &a.loggerParams) & kServiceSuccessMask) ||
        (INUG_ioctl(a.logger, kLoggerStart, &noArgument) & kServiceSuccessMask) ||
        (INUG_open(&a.system, kSystemService) & kServiceSuccessMask))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "INU call failed\n");
        return KCStatus_Error;
    }
    // The stream modules are initialised once the chip layer works, and the system time is
    // synchronised last; any failure ends the bring-up with that status.
    if (const KCStatus rc = KCFrames_Init(); rc != KCStatus_Success)
        return rc;
    if (const KCStatus rc = KCImu_Init(); rc != KCStatus_Success)
        return rc;
    if (const KCStatus rc = KelvoraCoreClient_SyncSystemTime(true); rc != KCStatus_Success)
        return rc;
    a.cleanupThread = nullptr;
    return KCStatus_Success;
}

// Brings a booted device up within the boot budget; reports the resulting state.
void bringUp(bool multiDevice)
{
    ApiState& a = api();
    KCStatus status = KelvoraCoreClient_Init(systemEventCbWrapper, twistCompCbWrapper);
    // Taken after the client's initialisation, so that time isn't charged to the budget. Waiting
    // for the state, starting the framework and waiting for the link all share it.
    const double t0 = nowSec();
    bool primary = false;
    std::uint16_t deviceState = 0;
    if (status == KCStatus_Success)
        status = KelvoraCoreClient_WaitForDeviceState(kBootBudgetSec, &primary, &deviceState);
    // A device that isn't primary is reported as being in low power mode, and the chip framework
    // is left down.
    if (status == KCStatus_Success && !primary)
    {
        updateState(KCDeviceState_LowPowerMode);
        return;
    }
    if (status == KCStatus_Success)
        status = initFramework();
    if (status == KCStatus_Success)
    {
        // The rest of the budget; when it is already spent the wait only looks at the event.
        const double left = kBootBudgetSec - (nowSec() - t0);
        // With 2.5 s left the wait is 2500 ms. The test for a positive value is needed because
        // converting a negative double to an unsigned integer is undefined.
        const auto ms = left > 0 ? static_cast<std::uint32_t>(left * 1000.0) : 0u;
        if (OS_LYRG_waitEvent(a.bootEvent, ms) != 0)
        {
            LOGG_PRINT(LOG_WARN_E, 0, "OS_LYRG_waitEvent timeout\n");
            status = KCStatus_Timeout;
        }
    }
    // Every failed step above ends up here, because each later step is skipped once the status is
    // no longer success. The application gets a single Error state.
    if (status != KCStatus_Success)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Error waiting for boot to finish: %s\n", KelvoraCore_StatusName(status));
        updateState(KCDeviceState_Error);
        return;
    }
    // Mapped after the framework is up, since a ready device in multi-device mode also goes
    // through a settling step inside the mapping.
    const std::int32_t state = KelvoraCore_mapDeviceState(deviceState, multiDevice);
    const double clock = a.bootClock;
    LOGG_PRINT(LOG_INFO_E, 0, "Boot time: %f sec\n", clock > 0 ? nowSec() - clock : 0.0);
    updateState(state);
}

int cleanupThreadEntry(void*)
{
    ApiState& a = api();
    // Taken for the whole cleanup. A waiter can't test the flag between its change and the
    // notification while holding this lock, so no wake-up is lost.
    std::lock_guard<std::mutex> lock(a.mutex);
    // Streams are stopped explicitly if the device was ready at shutdown. This comes before the
    // modules and services go, because stopping uses them.
    if (a.stopStreams)
    {
        LOGG_PRINT(LOG_INFO_E, 0, "Cleanup: stopping streams\n");
        KCFrames_ApplyStreamingConfig(KCFrameStreamingConfig{});
        KCImu_ApplyStreamingConfig(nullptr, 0, nullptr, nullptr, KCInternal_DeviceState());
    }
    KCFrames_Deinit();
    KCImu_Deinit();
    // The handles are null if the device never got as far as initFramework, for example when it
    // stayed in recovery or low power mode.
    if (a.system)
        INUG_close(a.system, true);
    if (a.logger)
        INUG_close(a.logger, true);
    a.system = nullptr;
    a.logger = nullptr;
    // Comes after both services are closed, as they belong to the host layer that ends here.
    INUG_deinit();
    KelvoraCoreClient_Deinit();
    // Cleared as the last step, since waiters treat a false flag as proof that everything above is
    // gone.
    KCInternal_SetCleanupInProgress(false);
    a.cleanupDone.notify_all();
    return 0;
}

} // namespace

std::int32_t KelvoraCore_mapDeviceState(std::uint16_t deviceState, bool multiDevice)
{
    // Several chip states share one driver state: 3 and 5 become ProductionDataCorrupt, while 4, 6
    // and 7 become FWCorrupt. The log line is what keeps them apart.
    switch (deviceState)
    {
    case 2:
        // More than a lookup: in multi-device mode, state 2 also runs the client's settling step
        // before Ready is returned.
        if (multiDevice)
            KelvoraCoreClient_SettleAfterReady();
        return KCDeviceState_Ready;
    case 3: LOGG_PRINT(LOG_WARN_E, 0, "Device calibration is corrupt\n"); return KCDeviceState_ProductionDataCorrupt;
    case 4: LOGG_PRINT(LOG_WARN_E, 0, "Device FW doesn't match\n"); return KCDeviceState_FWCorrupt;
    case 5:
        LOGG_PRINT(LOG_WARN_E, 0, "Device production data doesn't match\n");
        return KCDeviceState_ProductionDataCorrupt;
    case 6: LOGG_PRINT(LOG_WARN_E, 0, "Device FW is corrupt\n"); return KCDeviceState_FWCorrupt;
    case 7: LOGG_PRINT(LOG_WARN_E, 0, "Device is running unsupported FW\n"); return KCDeviceState_FWCorrupt;
    default:
        LOGG_PRINT(LOG_ERROR_E, 0, "Unhandled device state: %d\n", int(deviceState));
        return KCDeviceState_Error;
    }
}

const char* KelvoraCore_SystemEventName(std::uint32_t event)
{
    // The event number is the index, so the order is fixed: 0 is "Laser high trip" and 26 is
    // "Power status permits streaming". Numbers from 27 up give "Unknown".
    static constexpr std::array<const char*, 27> kNames = {
        "Laser high trip", "Laser low trip", "Laser fatal trip", "Laser recovered",
        "Laser self test failed", "PSoC firmware corrupt", "Laser needs calibration",
        "Can't communicate to USB mux", "Can't communicate to battery charger",
        "Battery charger watchdog expired", "VBus voltage is bad", "VBus voltage is good",
        "Accessory voltage is bad", "Accessory voltage is good", "Battery voltage is bad",
        "Battery voltage is good", "Battery is hot", "Battery is cold", "Battery temp is good",
        "Battery charger timeout", "Battery charger temp is bad", "Battery charger temp is good",
        "Laser is hot", "Laser is cold", "Forcing low power mode", "Power status forbids streaming",
        "Power status permits streaming"};
    return event < kNames.size() ? kNames[event] : "Unknown";
}

int KelvoraCore_hotplugCallback(std::uint32_t event)
{
    ApiState& a = api();
    // An event that arrives during cleanup waits for its end; otherwise a bring-up could create
    // services while the cleanup thread is closing them.
    if (KCInternal_IsCleanupInProgress())
    {
        std::unique_lock<std::mutex> lock(a.mutex);
        a.cleanupDone.wait(lock, [] { return !KCInternal_IsCleanupInProgress(); });
    }
    LOGG_PRINT(LOG_INFO_E, 0, "KelvoraCore_hotplugCallback hit with new state %i\n", int(event));
    switch (event)
    {
    case kEventBootStarted:
        // From here the device's removal is taken as part of the boot until kEventBootedPresent
        // clears the flag.
        a.bootingAnnounced = true;
        a.bootClock = nowSec();
        updateState(KCDeviceState_Booting);
        break;
    case kEventBootedPresent:
        // Restarts the clock, so after a firmware boot the logged time counts from the booted
        // device's appearance, not from the start of the boot.
        a.bootClock = nowSec();
        // A device found already booted had no start event, so Booting is reported here; after a
        // start event it would be a duplicate.
        if (!a.bootingAnnounced)
            updateState(KCDeviceState_Booting);
        a.bootingAnnounced = false;
        // Runs on the thread that delivered the event, which stays occupied until the device is up
        // or the budget runs out. A non-default context means multi-device mode.
        bringUp(!KCContext_isDefault(KCContext_current()));
        break;
    case kEventRecovery:
        LOGG_PRINT(LOG_INFO_E, 0, "Kelvora Core in recovery mode\n");
        updateState(KCDeviceState_RecoveryMode);
        break;
    case kEventRemoved:
        if (a.bootingAnnounced)
            break; // the chip re-enumerates after its firmware was sent
        LOGG_PRINT(LOG_INFO_E, 0, "Kelvora Core removed (state: %s)\n",
                   KelvoraCore_StateName(KCInternal_DeviceState()));
        a.bootClock = 0.0;
        updateState(KCDeviceState_Disconnected);
        break;
    case kEventBootFailed:
        LOGG_PRINT(LOG_ERROR_E, 0, "Boot failed\n");
        updateState(KCDeviceState_Error);
        break;
    default:
        LOGG_PRINT(LOG_WARN_E, 0, "Unsupported USB event received\n");
        updateState(KCDeviceState_Error);
        break;
    }
    return 0;
}

KCStatus KelvoraCore_Init(KCAppStateCallback callback, void* context, const KCBootSource* source)
{
    // A null boot id becomes -1 when the boot layer is started.
    return KelvoraCore_InitBootId(callback, context, nullptr, source);
}

KCStatus KelvoraCore_InitBootId(KCAppStateCallback callback, void* context, const std::int32_t* bootId,
                                const KCBootSource* source)
{
    ApiState& a = api();
    const bool isDefault = KCContext_isDefault(KCContext_current());
    // A non-default context can be initialised once: the flag isn't reset by KelvoraCore_Deinit,
    // so a later call throws. The exchange lets just one of two simultaneous callers through. The
    // default context skips the test and may be initialised again.
    if (!isDefault && a.claimed.exchange(true))
        throw std::runtime_error(
            "Detected reuse of a non-default Kelvora Core driver context. This is not supported.");
    LOGG_PRINT(LOG_INFO_E, 0, "KelvoraCore Init (%d.%d.%d-%s%d)\n", kVersionMajor, kVersionMinor,
               kVersionPatch, KelvoraCore_BuildTypeName(kVersionBuildType), kVersionBuild);
    if (isDefault)
        LOGG_PRINT(LOG_WARN_E, 0,
                   "Kelvora Core driver operating in single-device compatibility mode. Please migrate "
                   "your caller to multi-device mode soon\n");
    else
        LOGG_PRINT(LOG_INFO_E, 0, "Kelvora Core driver operating in multi-device mode\n");
    // The context is stored before the atomic callback, so a thread that loads the new callback
    // also sees its context.
    a.callbackContext = context;
    a.callback = callback;
    // Must exist before the boot layer starts, because the link callback sets it and bringUp waits
    // on it. A later initialisation reuses it.
    if (!a.bootEvent)
        a.bootEvent = OS_LYRG_createEvent();
    // The chip's connections go over the sensor's USB interfaces unless a binder of another
    // transport was installed for this context.
    if (!SVC_MNGRG_hasInterfaceBinder())
        SVC_MNGRG_setInterfaceBinder(USB_CTRL_COMP_binder());
    // A context without a device object of its own (single-device mode) finds its sensor
    // through the chip layer's libusb transport.
    KCUsbLibusbTransport_install();
    KCControlTransport control;
    control.read = controlRead;
    control.write = controlWrite;
    // The client's control messages travel over interface 0 through the two functions above.
    KelvoraCoreClient_SetTransport(control);
    // Started last, since events can arrive from here on and they need the callback, the event and
    // the transports set up above.
    const int rc = inu_usb_boot_init(source ? source->bootDirectory : nullptr,
                                     [](std::uint32_t status) { return KelvoraCore_hotplugCallback(status); },
                                     bootId ? *bootId : -1);
    if (rc != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot_init() failed!\n");
        return KCStatus_Error;
    }
    return KCStatus_Success;
}

KCStatus KelvoraCore_Deinit()
{
    ApiState& a = api();
    LOGG_PRINT(LOG_INFO_E, 0, "Starting Kelvora Core cleanup thread (%i, %i).\n", 1, 3);
    // A second caller during a running cleanup doesn't start another thread; it goes straight to
    // the wait below.
    if (!KCInternal_IsCleanupInProgress())
    {
        // This and the flag are set before the thread exists. Raised afterwards, the flag could
        // overwrite the thread's final clear and leave the wait below without an end.
        a.stopStreams = KCInternal_IsDeviceReady(false);
        KCInternal_SetCleanupInProgress(true);
        LOGG_PRINT(LOG_INFO_E, 0, "Kelvora Core cleanup thread actually started.\n");
        OS_LYRG_threadParams params;
        params.func = cleanupThreadEntry;
        params.name = "Cleanup thread";
        a.cleanupThread = OS_LYRG_createThread(&params);
    }
    {
        std::unique_lock<std::mutex> lock(a.mutex);
        a.cleanupDone.wait(lock, [] { return !KCInternal_IsCleanupInProgress(); });
    }
    // The flag goes down slightly before the thread returns, so it is joined as well before its
    // handle is dropped.
    if (a.cleanupThread)
        OS_LYRG_waitForThread(a.cleanupThread);
    a.cleanupThread = nullptr;
    // In single-device mode the chip transport's monitor goes too, so no driver thread outlives
    // the driver and the next initialisation starts it again (a device object's transport is
    // not touched).
    inu_usb_deinit();
    return KCStatus_Success;
}

void KelvoraCore_GetApiVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* patch,
                               std::uint32_t* buildType)
{
    // Each output is optional; a null pointer skips that value.
    if (major)
        *major = kVersionMajor;
    if (minor)
        *minor = kVersionMinor;
    if (patch)
        *patch = kVersionPatch;
    if (buildType)
        *buildType = kVersionBuildType;
}

KCStatus KelvoraCore_SetTwistCompDataCallback(KCTwistCompDataCallback callback, void* context)
{
    ApiState& a = api();
    // Context first, then the atomic callback, for the same reason as in KelvoraCore_InitBootId.
    a.twistContext = context;
    a.twistCallback = callback;
    return KCStatus_Success;
}

KCStatus KelvoraCore_StartStreamingImu(const KCImuStreamEntry* entries, std::uint32_t count,
                                       KCImuSampleCallback callback, void* context)
{
    // A count of 0 is a stop request and is let through in any device state.
    if (count != 0 && !KCInternal_IsDeviceReady(false))
        return KCStatus_DeviceNotReady;
    return KCImu_ApplyStreamingConfig(entries, count, callback, context, KCInternal_DeviceState());
}

KCStatus KelvoraCore_StopStreamingImu()
{
    return KCImu_ApplyStreamingConfig(nullptr, 0, nullptr, nullptr, KCInternal_DeviceState());
}

KCStatus KelvoraCore_StartStreamingFrames(const KCFrameStreamingConfig* config)
{
    if (!KCInternal_IsDeviceReady(false))
        return KCStatus_DeviceNotReady;
    // The count is checked against the 12 entries of the overrides array before the loop below
    // indexes it.
    if (!config || config->overrideCount < 0 || config->overrideCount > kMaxStreamOverrides)
        return KCStatus_InvalidParameter;
    if (const KCStatus rc = KCFrames_ApplyStreamingConfig(*config); rc != KCStatus_Success)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "KCFrames_ApplyStreamingConfig failed\n");
        return rc;
    }
    // Overrides are sent after the streams have started, in array order. The first failure ends
    // the loop, so earlier ones stay applied and later ones aren't sent.
    for (std::int32_t i = 0; i < config->overrideCount; ++i)
    {
        const KCStreamOverride& o = config->overrides[i];
        const KCStatus rc = KelvoraCore_SetMultiParameter(o.component, o.feature, o.values, o.numValues);
        if (rc != KCStatus_Success)
        {
            // The streams stay started: the caller decides whether to stop them.
            LOGG_PRINT(LOG_ERROR_E, 0, "KelvoraCore_SetMultiParameter failed: %i %i - %f %f\n", int(o.component),
                       int(o.feature), double(o.values[0]), double(o.values[1]));
            return rc;
        }
    }
    return KCStatus_Success;
}

KCStatus KelvoraCore_StopStreamingFrames()
{
    // A value-initialised configuration has every mode at 0 and no callbacks, which switches all
    // streams off.
    return KCFrames_ApplyStreamingConfig(KCFrameStreamingConfig{});
}

namespace {

// Low power mode is included because the report comes through the control client, which bringUp
// has initialised by then, and not through the chip framework.
bool powerReportable(std::int32_t state)
{
    return state == KCDeviceState_Ready || state == KCDeviceState_LowPowerMode ||
           state == KCDeviceState_ProductionDataCorrupt || state == KCDeviceState_FWCorrupt;
}

} // namespace

KCStatus KelvoraCore_GetPowerReport(KCPowerReport* report)
{
    // State is tested before the argument, so a null report on a device that isn't ready gives
    // DeviceNotReady rather than InvalidParameter.
    if (KCInternal_IsCleanupInProgress() || !powerReportable(KCInternal_DeviceState()))
        return KCStatus_DeviceNotReady;
    if (!report)
        return KCStatus_InvalidParameter;
    return KelvoraCoreClient_GetPowerReport(report);
}

KCStatus KelvoraCore_GetSupportedFormats(std::uint32_t streamType, const std::uint32_t** formats,
                                         std::uint32_t* count)
{
    if (!formats || !count)
        return KCStatus_InvalidParameter;
    ApiState& a = api();
    *count = kMaxSupportedFormats;
    // The count goes in as the capacity of the array and is updated by the client. On success the
    // caller gets a pointer into the context's record: it must not free it, and should copy the
    // list before asking for another stream type.
    const KCStatus rc = KelvoraCoreClient_GetSupportedFormats(streamType, a.formats, count);
    if (rc == KCStatus_Success)
        *formats = a.formats;
    return rc;
}

KCStatus KelvoraCore_SetAutoExposureConfig(const KCAutoExposureConfig* config)
{
    if (!config)
        return KCStatus_InvalidParameter;
    return KelvoraCoreClient_SetAutoExposureConfig(*config);
}

KCStatus KelvoraCore_SetTwistCompensation(bool enabled)
{
    // The client takes a number rather than a flag: enabled is sent as 2, disabled as 0.
    return KelvoraCoreClient_SetTwistCompensation(enabled ? 2 : 0);
}

KCStatus KelvoraCore_SetLaserEnabled(bool enabled)
{
    if (!KCInternal_IsDeviceReady(false))
        return KCStatus_DeviceNotReady;
    // The setting is a float on the client's side, so on and off become 1.0 and 0.0.
    return KelvoraCoreClient_SetComponentSetting(enabled ? 1.0f : 0.0f);
}

KCStatus KelvoraCore_SetDeviceMode(std::uint32_t mode)
{
    // In recovery mode, a request for mode 0 goes to the boot layer with boot id -1 instead of the
    // control client, which is initialised just for a booted device. Other modes and states take
    // the normal path below.
    if (KCInternal_DeviceState() == KCDeviceState_RecoveryMode && mode == 0)
    {
        std::int32_t bootId = -1;
        return inu_usb_boot_target(&bootId) == 0 ? KCStatus_Success : KCStatus_Error;
    }
    return KelvoraCoreClient_SetMode(mode);
}

KCStatus KelvoraCore_GetDeviceFeatures(KCDeviceFeatures* features)
{
    return KelvoraCoreClient_GetDeviceFeatures(features);
}

KCStatus KelvoraCore_SetDeviceFeatures(const KCDeviceFeatures* features)
{
    // Checked here because the client takes the features by reference.
    if (!features)
        return KCStatus_InvalidParameter;
    return KelvoraCoreClient_SetDeviceFeatures(*features);
}

KCStatus KelvoraCore_SaveCameraOffsets()
{
    return KelvoraCoreClient_SaveCameraOffsets();
}

#include "driver/control/ControlClient.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/Service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

using bv::control::PendingResponse;

namespace {

// Clock re-synchronisation period of the reader thread.
constexpr std::uint16_t kClockSyncPeriodSec = 15;
// Number of probe exchanges of one clock synchronisation; the median transit time is kept.
constexpr int kClockProbes = 11;
// A probe slower than this (half the round trip) is followed by a short pause.
constexpr std::int64_t kSlowProbeHalfNs = 500000;
constexpr std::uint32_t kSlowProbePauseUs = 500;
// Longest wait of the tunnel for a queued chip answer.
constexpr std::uint32_t kInuRspWaitMs = 1000;
// While the secondary processor reports ready, every send is delayed by this much.
constexpr std::uint32_t kSecondaryThrottleUs = 500000;
// Chip link-control code that stops the link timer, and the chip's success status for it.
constexpr std::uint32_t kStopLinkTimerCode = 17;
constexpr std::uint32_t kLinkCodeSuccess = 0x1090000;
constexpr std::uint32_t kSettlePauseUs = 500000;

struct ClientState
{
    std::atomic<bool> initialised{false};
    std::atomic<bool> running{false};
    KCControlTransport transport;
    std::atomic<std::uint32_t> timeoutMs{kDefaultRequestTimeoutMs};

    OS_LYRG_threadT* reader = nullptr;
    std::mutex pendingMutex; // guards `pending` and the done flags
    std::condition_variable responseCv;
    std::uint64_t messagesReceived = 0;
    std::map<std::uint32_t, std::shared_ptr<PendingResponse>> pending;
    std::mutex writeMutex;

    std::atomic<std::uint16_t> state{0};
    std::atomic<std::uint16_t> processor{0};
    std::atomic<KCClientEventCallback> eventCallback{nullptr};
    std::atomic<KCClientTwistCallback> twistCallback{nullptr};
    void* twistContext = nullptr;

    std::mutex exitMutex;
    std::condition_variable exitCv;
    bool readerAlive = false;

    OS_LYRG_msgQueT rspQueue;
    std::uint32_t bytesLeft = 0;
    std::vector<std::uint8_t> rspDataBuff = std::vector<std::uint8_t>(kInuRspMaxBytes);
    std::vector<std::uint8_t> recvBuffer = std::vector<std::uint8_t>(kInuRspMaxBytes);
    std::uint32_t throttleCounter = 0;
    OS_LYRG_timerT syncTimer;
    // Keeps the last device-information answer alive for the texts handed out.
    std::unique_ptr<capnp::MallocMessageBuilder> deviceInfo;

    ~ClientState();
};

KCStatus deinitState(ClientState& g);

ClientState::~ClientState()
{
    deinitState(*this);
}

ClientState& G()
{
    return *bv::driver::moduleRecord<ClientState>(bv::driver::kSlotControlClient);
}

// System events raised by a notification, asserted and cleared; -1 raises none.
struct NotificationEvents
{
    int asserted;
    int cleared;
};
constexpr std::array<NotificationEvents, 21> kNotificationEvents = {{
    {0, 3},   // laserTripHigh
    {1, 3},   // laserTripLow
    {4, 4},   // laserTestFailed
    {5, 5},   // socFlashCorrupt
    {6, 6},   // laserCalCorrupt
    {7, 7},   // noUsbMuxComms
    {8, 8},   // noChgrComms
    {9, 9},   // chgrWatchdog
    {10, 11}, // vbusVoltsBad
    {12, 13}, // accVoltsBad
    {14, 15}, // battVoltsBad
    {22, 3},  // laserHot
    {16, 18}, // battHot
    {17, 18}, // battCold
    {19, 19}, // chgrTimeout
    {20, 21}, // chgrTemp
    {23, 3},  // laserCold
    {2, 3},   // laserTripFatal
    {-1, -1}, // chargerConnected
    {24, 24}, // goingToLpm
    {26, 25}, // powerPermitsStreaming
}};

void processEventNotification(ClientState& g, std::uint16_t type, bool asserted)
{
    const KCClientEventCallback callback = g.eventCallback.load();
    if (!callback)
        return;
    const int event = type < kNotificationEvents.size()
                          ? (asserted ? kNotificationEvents[type].asserted
                                      : kNotificationEvents[type].cleared)
                          : -1;
    if (event < 0)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Unknown event received (event: %u, asserted: %u)\n",
                   unsigned(type), unsigned(asserted));
        return;
    }
    callback(static_cast<std::uint32_t>(event), 0);
}

void deliverTwistData(ClientState& g, bv::control::TwistCompData::Reader data)
{
    const KCClientTwistCallback callback = g.twistCallback.load();
    if (!callback)
        return;
    // Copies that live only during the call.
    const auto tmpl = data.getTemplateFrame();
    const auto match = data.getMatch();
    const auto tBytes = tmpl.getData();
    const auto mBytes = match.getData();
    // The regions name the strips' sizes; strips shorter than their regions are not handed on,
    // since the receiver reads width x height bytes of each.
    const std::uint64_t templateBytes = std::uint64_t(tmpl.getRoi().getW()) * tmpl.getRoi().getH();
    const std::uint64_t matchBytes = std::uint64_t(match.getRoi().getW()) * match.getRoi().getH();
    if (tBytes.size() < templateBytes || mBytes.size() < matchBytes)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Twist compensation data dropped: %u/%u template and %u/%u match bytes\n",
                   unsigned(tBytes.size()), unsigned(templateBytes), unsigned(mBytes.size()), unsigned(matchBytes));
        return;
    }
    std::vector<std::uint8_t> tCopy(tBytes.begin(), tBytes.end());
    std::vector<std::uint8_t> mCopy(mBytes.begin(), mBytes.end());
    TwistCompensationData record;
    record.templatePixels = tCopy.data();
    record.templateWidth = tmpl.getRoi().getW();
    record.templateHeight = tmpl.getRoi().getH();
    record.matchPixels = mCopy.data();
    record.matchWidth = match.getRoi().getW();
    record.matchHeight = match.getRoi().getH();
    record.templateMinusMatchY =
        static_cast<std::int32_t>(tmpl.getRoi().getY()) - static_cast<std::int32_t>(match.getRoi().getY());
    record.leftOffset = data.getLeftOffset();
    record.rightOffset = data.getRightOffset();
    callback(0, &record, g.twistContext);
}

// Acts on one received message. Throws kj::Exception when its content is malformed.
void dispatch(ClientState& g, capnp::MessageReader& message, std::uint64_t receivedNs)
{
    using bv::control::Response;
    const auto rsp = message.getRoot<Response>();
    const auto error = static_cast<std::uint16_t>(rsp.getError());
    const auto which = static_cast<std::uint16_t>(rsp.getMsg().which());
    if (rsp.getError() == bv::control::Error::SUCCESS)
    {
        LOGG_PRINT(LOG_DEBUG_E, 0, "response.which()=%d\n", int(which));
        const auto msg = rsp.getMsg();
        switch (msg.which())
        {
        case Response::Msg::DEVICE_STATE: {
            const auto state = msg.getDeviceState();
            g.processor = static_cast<std::uint16_t>(state.getProcessor());
            g.state = static_cast<std::uint16_t>(state.getState());
            break;
        }
        case Response::Msg::FLASH_UPDATE_STATUS: {
            const auto status = msg.getFlashUpdateStatus();
            if (status.hasMsg())
            {
                static constexpr const char* kPhases[] = {"Erasing", "Writing", "Verifying"};
                const auto action = static_cast<unsigned>(status.getAction());
                LOGG_PRINT(LOG_DEBUG_E, 0, "%s %s %u / %u\n", action < 3 ? kPhases[action] : "?",
                           status.getMsg().cStr(), unsigned(status.getBlock()),
                           unsigned(status.getTotalBlocks()));
            }
            else
            {
                LOGG_PRINT(LOG_INFO_E, 0, "FW Update Status: %u / %u\n", unsigned(status.getBlock()),
                           unsigned(status.getTotalBlocks()));
            }
            break;
        }
        case Response::Msg::NOTIFICATION: {
            const auto note = msg.getNotification();
            const auto type = static_cast<std::uint16_t>(note.getType());
            LOGG_PRINT(LOG_DEBUG_E, 0, "Notification from device: %s (%d)\n",
                       bv::control::notificationName(type), int(note.getAsserted()));
            processEventNotification(g, type, note.getAsserted());
            break;
        }
        case Response::Msg::TWIST_COMP_DATA:
            deliverTwistData(g, msg.getTwistCompData());
            break;
        case Response::Msg::INU_CONTROL_RSP: {
            const auto data = msg.getInuControlRsp();
            if (data.hasInuData())
            {
                const auto bytes = data.getInuData();
                const auto size = static_cast<std::uint32_t>(bytes.size());
                LOGG_PRINT(LOG_DEBUG_E, 0, "inuControlRsp from target: size=%u\n", size);
                if (size > kInuRspMaxBytes || OS_LYRG_sendMsg(&g.rspQueue, bytes.begin(), size) != 0)
                    LOGG_PRINT(LOG_DEBUG_E, 0, "Failed to send msg to recvInuRspQueue: size=%u\n", size);
            }
            else
            {
                LOGG_PRINT(LOG_INFO_E, 0, "inuControlRsp has no InuData\n");
            }
            break;
        }
        default:
            LOGG_PRINT(LOG_DEBUG_E, 0, "response.which()=%d\n", int(which));
            break;
        }
    }
    else
    {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Error: msgName=%s, rsp.getError()=%d\n", "", int(error));
        if (rsp.getError() == bv::control::Error::UNKNOWN)
        {
            LOGG_PRINT(LOG_DEBUG_E, 0, "Received error response: [%s, %s]\n", "<msgtype not set>",
                       bv::control::errorName(error));
            return;
        }
        const char* name = bv::control::responseMemberName(which);
        {
            std::lock_guard<std::mutex> lock(g.pendingMutex);
            const auto it = g.pending.find(rsp.getId());
            if (it != g.pending.end())
                name = bv::control::requestMemberName(it->second->requestMember);
        }
        LOGG_PRINT(LOG_WARN_E, 0, "Received error response: [%s, %s]\n", name,
                   bv::control::errorName(error));
    }

    // Matching: the answer completes the request whose key is its id.
    {
        std::lock_guard<std::mutex> lock(g.pendingMutex);
        if (g.running)
        {
            const auto it = g.pending.find(rsp.getId());
            if (it != g.pending.end() && !it->second->done)
            {
                auto& entry = *it->second;
                entry.error = error;
                entry.answer.setRoot(rsp);
                entry.receivedNs = receivedNs;
                entry.done = true;
            }
        }
        ++g.messagesReceived;
    }
    g.responseCv.notify_all();
}

void syncTimerCallback(void*)
{
    KelvoraCoreClient_SyncSystemTime(false);
}

int clientReadLoop(void* arg)
{
    ClientState& g = *static_cast<ClientState*>(arg);
    g.syncTimer.funcCb = syncTimerCallback;
    g.syncTimer.argP = nullptr;
    g.syncTimer.firstExpiry = {kClockSyncPeriodSec, 0};
    g.syncTimer.interval = {kClockSyncPeriodSec, 0};
    OS_LYRG_setTimer(&g.syncTimer);

    bv::control::ReceivedMessage message;
    while (g.running)
    {
        int error = 0;
        const auto found = bv::control::findStartOfMsg(g.transport, &g.running, &error);
        if (found == bv::control::ReadResult::Failed)
        {
            LOGG_PRINT(LOG_INFO_E, 0, "inu_usb_read_bulk failed\n");
            LOGG_PRINT(LOG_ERROR_E, 0, "No MAGIC from USB interface %d (error=%d)\n", 0, error);
            break;
        }
        if (found == bv::control::ReadResult::Interrupted)
        {
            LOGG_PRINT(LOG_INFO_E, 0, "client thread interrupted, skipping\n");
            break;
        }
        const auto read = message.read(g.transport, &g.running);
        if (read == bv::control::ReadResult::Interrupted)
        {
            LOGG_PRINT(LOG_INFO_E, 0, "client thread interrupted, skipping\n");
            break;
        }
        if (read == bv::control::ReadResult::Failed)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Failed to read a message from USB interface %d\n", 0);
            break;
        }
        LOGG_PRINT(LOG_DEBUG_E, 0, "rsp.totalSize().wordCount=%lu\n",
                   static_cast<unsigned long>(message.wordCount()));
        const std::uint64_t receivedNs = OS_LYRG_getTimeNsec();
        try
        {
            dispatch(g, message.reader(), receivedNs);
        }
        catch (const kj::Exception& e)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Malformed message from USB interface %d: %s\n", 0,
                       e.getDescription().cStr());
            break;
        }
    }

    g.running = false;
    OS_LYRG_cancelTimer(&g.syncTimer);
    g.responseCv.notify_all();
    LOGG_PRINT(LOG_DEBUG_E, 0, "Client Read Thread exiting\n");
    {
        std::lock_guard<std::mutex> lock(g.exitMutex);
        g.readerAlive = false;
    }
    g.exitCv.notify_all();
    return 0;
}

std::uint64_t wallClockNs()
{
    std::uint32_t sec = 0, usec = 0;
    OS_LYRG_getUsecTime(&sec, &usec);
    return std::uint64_t(sec) * 1000000000ull + std::uint64_t(usec) * 1000ull;
}

} // namespace

namespace bv::control {

std::uint32_t newRequestId()
{
    static std::mutex mutex;
    static std::random_device source;
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::uint32_t>(source());
}

KCStatus statusOfError(std::uint16_t error)
{
    switch (static_cast<Error>(error))
    {
    case Error::SUCCESS: return KCStatus_Success;
    case Error::INVALID_PARAMS:
    case Error::DATA_TOO_LARGE:
    case Error::FILENAME_TOO_LONG: return KCStatus_InvalidParameter;
    case Error::FILE_NOT_FOUND: return KCStatus_DoesNotExist;
    case Error::NOT_STREAMING:
    case Error::NOT_READY: return KCStatus_DeviceNotReady;
    case Error::NOT_SUPPORTED: return KCStatus_NotSupported;
    case Error::INVALID_CONFIGURATION: return KCStatus_InvalidConfiguration;
    case Error::POWER_INSUFFICIENT: return KCStatus_PowerInsufficient;
    case Error::DRIVER_OBSOLETE: return KCStatus_DriverObsolete;
    case Error::FIRMWARE_OBSOLETE: return KCStatus_FirmwareObsolete;
    default: return KCStatus_Error;
    }
}

capnp::MallocMessageBuilder& replaceDeviceInfoCopy()
{
    ClientState& g = G();
    g.deviceInfo = std::make_unique<capnp::MallocMessageBuilder>(kFirstSegmentWords);
    return *g.deviceInfo;
}

std::uint16_t reportedState()
{
    return G().state;
}

KCStatus sendMsgWithRawPayload(capnp::MessageBuilder& message, const void* payload,
                               std::size_t payloadLength, std::shared_ptr<PendingResponse>* answer,
                               bool wait)
{
    ClientState& g = G();
    if (!g.initialised)
        return KCStatus_DeviceNotReady;
    const auto request = message.getRoot<Request>().asReader();
    const std::uint32_t key = request.getId() + 1;

    if (g.state == static_cast<std::uint16_t>(State::READY) &&
        g.processor == static_cast<std::uint16_t>(Processor::SECONDARY))
    {
        if (g.throttleCounter % 10 == 0)
            LOGG_PRINT(LOG_WARN_E, 0, "************ Dont forget to fix this! ************\n");
        ++g.throttleCounter;
        OS_LYRG_usleep(kSecondaryThrottleUs);
    }

    std::shared_ptr<PendingResponse> entry;
    if (wait)
    {
        std::lock_guard<std::mutex> lock(g.pendingMutex);
        auto& slot = g.pending[key];
        if (!slot)
            slot = std::make_shared<PendingResponse>();
        entry = slot;
        entry->key = key;
        entry->done = false;
        entry->requestMember = static_cast<std::uint16_t>(request.getMsg().which());
    }
    auto release = [&] {
        if (!entry)
            return;
        std::lock_guard<std::mutex> lock(g.pendingMutex);
        const auto it = g.pending.find(key);
        if (it != g.pending.end() && it->second == entry)
            g.pending.erase(it);
    };

    int written = 0;
    {
        std::lock_guard<std::mutex> lock(g.writeMutex);
        written = writeFramed(g.transport, message, payload, payloadLength);
    }
    if (written != 0)
    {
        if (written == 1)
            LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_write_bulk() failed to send MAGIC!\n");
        else if (written == 3)
            LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_write_bulk() failed to send payload!\n");
        release();
        return KCStatus_Error;
    }
    if (!wait)
        return g.running ? KCStatus_Success : KCStatus_DeviceNotReady;

    KCStatus status = KCStatus_Success;
    {
        std::unique_lock<std::mutex> lock(g.pendingMutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(g.timeoutMs.load());
        const bool answered = g.responseCv.wait_until(
            lock, deadline, [&] { return entry->done || !g.running; });
        if (!g.running)
            status = KCStatus_DeviceNotReady;
        else if (!answered)
            status = KCStatus_Timeout;
        else
            status = statusOfError(entry->error);
    }
    if (status == KCStatus_Timeout)
        LOGG_PRINT(LOG_WARN_E, 0, "No answer to %s within %u ms\n",
                   requestMemberName(entry->requestMember), unsigned(g.timeoutMs.load()));
    if (status == KCStatus_Success && answer)
    {
        release();
        *answer = entry;
        return status;
    }
    release();
    return status;
}

} // namespace bv::control

void KelvoraCoreClient_SetTransport(const KCControlTransport& transport)
{
    G().transport = transport;
}

void KelvoraCoreClient_SetRequestTimeout(std::uint32_t milliseconds)
{
    G().timeoutMs = std::max<std::uint32_t>(milliseconds, 1);
}

KCStatus KelvoraCoreClient_Init(KCClientEventCallback eventCallback,
                                KCClientTwistCallback twistCallback)
{
    ClientState& g = G();
    LOGG_PRINT(LOG_INFO_E, 0, "Calling KelvoraCoreClient_Init!\n");
    if (g.initialised)
        return KCStatus_Success;
    if (!g.transport.read || !g.transport.write)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "No USB transport for the control interface\n");
        return KCStatus_DeviceNotReady;
    }
    g.rspQueue = OS_LYRG_msgQueT();
    g.rspQueue.maxMsgs = kInuRspQueueDepth;
    g.rspQueue.msgSize = kInuRspMaxBytes;
    std::snprintf(g.rspQueue.name, sizeof(g.rspQueue.name), "%s", "/RecvInuRspQueue");
    OS_LYRG_createMsgQue(&g.rspQueue);
    LOGG_PRINT(LOG_DEBUG_E, 0, "G.recvInuRspQueue is created: G.recvInuRspQueue.name=%s\n",
               g.rspQueue.name);
    g.bytesLeft = 0;
    g.eventCallback = eventCallback;
    g.twistCallback = twistCallback;
    g.state = 0;
    g.processor = 0;
    g.throttleCounter = 0;
    {
        std::lock_guard<std::mutex> lock(g.exitMutex);
        g.readerAlive = true;
        g.running = true;
    }
    OS_LYRG_threadParams params;
    params.func = clientReadLoop;
    params.param = &g;
    params.name = "Client Read Thread";
    g.reader = OS_LYRG_createThread(&params);
    g.initialised = true;
    return KCStatus_Success;
}

KCStatus KelvoraCoreClient_Deinit()
{
    return deinitState(G());
}

namespace {

KCStatus deinitState(ClientState& g)
{
    if (!g.initialised.exchange(false))
        return KCStatus_Success;
    {
        std::lock_guard<std::mutex> lock(g.pendingMutex);
        g.running = false;
    }
    g.responseCv.notify_all();
    LOGG_PRINT(LOG_INFO_E, 0, "Waiting for the client thread to finish\n");
    {
        std::unique_lock<std::mutex> lock(g.exitMutex);
        g.exitCv.wait(lock, [&] { return !g.readerAlive; });
    }
    if (g.reader)
    {
        OS_LYRG_waitForThread(g.reader);
        g.reader = nullptr;
    }
    LOGG_PRINT(LOG_INFO_E, 0, "DONE!\n");
    LOGG_PRINT(LOG_INFO_E, 0, "Cleanup: Calling lock/unlock on writeMutex\n");
    {
        std::lock_guard<std::mutex> lock(g.writeMutex);
    }
    LOGG_PRINT(LOG_INFO_E, 0, "Cleanup: Finished\n");
    g.state = 0;
    g.processor = 0;
    g.eventCallback = nullptr;
    OS_LYRG_deleteMsgQue(&g.rspQueue);
    LOGG_PRINT(LOG_DEBUG_E, 0, "G.recvInuRspQueue is released: G.recvInuRspQueue.name=%s\n",
               g.rspQueue.name);
    {
        std::lock_guard<std::mutex> lock(g.pendingMutex);
        g.pending.clear();
    }
    LOGG_PRINT(LOG_INFO_E, 0, "Cleanup: Finished version 2\n");
    return KCStatus_Success;
}

} // namespace

KCStatus KelvoraCoreClient_SendInuControlCmd(const void* packet, std::uint32_t length)
{
    if (!packet || length == 0)
        return KCStatus_InvalidParameter;
    capnp::MallocMessageBuilder message(bv::control::kFirstSegmentWords);
    auto request = message.initRoot<bv::control::Request>();
    request.setId(bv::control::newRequestId());
    auto cmd = request.getMsg().initInuControlCmd();
    cmd.setTimestamp(wallClockNs());
    cmd.setInuData(kj::arrayPtr(static_cast<const kj::byte*>(packet), length));
    LOGG_PRINT(LOG_DEBUG_E, 0, "Sending InuControlCmd request: len=%u\n", unsigned(length));
    return bv::control::sendMsgWithRawPayload(message, nullptr, 0, nullptr, false);
}

KCStatus KelvoraCoreClient_RecvInuControlRsp(void* buffer, std::uint32_t wanted, std::uint32_t* got)
{
    ClientState& g = G();
    if (!buffer || !got)
        return KCStatus_InvalidParameter;
    auto* out = static_cast<std::uint8_t*>(buffer);
    *got = 0;
    if (g.bytesLeft > 0)
    {
        if (g.bytesLeft >= wanted)
        {
            std::memcpy(out, g.rspDataBuff.data(), wanted);
            std::memmove(g.rspDataBuff.data(), g.rspDataBuff.data() + wanted, g.bytesLeft - wanted);
            g.bytesLeft -= wanted;
            *got = wanted;
            LOGG_PRINT(LOG_DEBUG_E, 0, "Unconsumed whole: *inuRspSize=%u\n", unsigned(*got));
            return KCStatus_Success;
        }
        std::memcpy(out, g.rspDataBuff.data(), g.bytesLeft);
        *got = g.bytesLeft;
        g.bytesLeft = 0;
        LOGG_PRINT(LOG_INFO_E, 0, "Unconsumed partial: len=%u, *inuRspSize=%u\n", unsigned(wanted),
                   unsigned(*got));
    }
    std::uint32_t size = kInuRspMaxBytes;
    if (OS_LYRG_recvMsg(&g.rspQueue, g.recvBuffer.data(), &size, kInuRspWaitMs) != 0)
    {
        if (*got > 0)
            return KCStatus_Success;
        LOGG_PRINT(LOG_DEBUG_E, 0, "Timeout to read recvInuRspQueue (errno=%d [%s])\n", 110,
                   "Connection timed out");
        return KCStatus_Timeout;
    }
    if (size == 0)
    {
        LOGG_PRINT(LOG_DEBUG_E, 0, "recvInuRspQueue has no InuRsp data\n");
        return *got == 0 ? KCStatus_Error : KCStatus_Success;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "inuControlRsp from target: len=%u, msgSize=%u\n", unsigned(wanted),
               unsigned(size));
    const std::uint32_t take = std::min(wanted - *got, size);
    std::memcpy(out + *got, g.recvBuffer.data(), take);
    *got += take;
    g.bytesLeft = size - take;
    std::memcpy(g.rspDataBuff.data(), g.recvBuffer.data() + take, g.bytesLeft);
    LOGG_PRINT(LOG_DEBUG_E, 0, "Save remaining data: G.rspDataBuff.bytesLeft=%u\n",
               unsigned(g.bytesLeft));
    return KCStatus_Success;
}

KCStatus KelvoraCoreClient_SyncSystemTime(bool forceJump)
{
    using namespace bv::control;
    capnp::MallocMessageBuilder message(kFirstSegmentWords);
    auto request = message.initRoot<Request>();
    auto clk = request.getMsg().initClkSync();
    clk.setSetClk(false);
    clk.setDbg(false);

    // (half the round trip, host minus device) of each probe that got a clock answer.
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (int i = 0; i < kClockProbes; ++i)
    {
        request.setId(newRequestId());
        const auto t0 = static_cast<std::int64_t>(OS_LYRG_getTimeNsec());
        std::shared_ptr<PendingResponse> answer;
        const KCStatus status = sendMsgWithRawPayload(message, nullptr, 0, &answer, true);
        if (status != KCStatus_Success)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Error syncing time: %u\n", unsigned(status));
            return status;
        }
        const auto rsp = answer->response();
        if (rsp.getMsg().which() != Response::Msg::CLK_SYNC)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Clock probe answered with %s\n",
                       responseMemberName(static_cast<std::uint16_t>(rsp.getMsg().which())));
            continue;
        }
        const auto device = rsp.getMsg().getClkSync();
        const std::int64_t half = (static_cast<std::int64_t>(answer->receivedNs) - t0) >> 1;
        const std::int64_t offset = t0 + half - (device.getSec() * 1000000000ll + device.getNano());
        pairs.emplace_back(half, offset);
        if (std::abs(half) > kSlowProbeHalfNs)
            OS_LYRG_usleep(kSlowProbePauseUs);
    }
    if (pairs.empty())
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Error syncing time: %u\n", unsigned(KCStatus_Error));
        return KCStatus_Error;
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& chosen = pairs[pairs.size() / 2];
    const std::int64_t offset = chosen.second;
    // The device read its clock somewhere inside the chosen probe's round trip, so the offset is
    // right to within that probe's half round trip.
    LOGG_PRINT(LOG_INFO_E, 0, "Clock offset %lld ns, within %lld ns (half round trip)\n",
               static_cast<long long>(offset), static_cast<long long>(chosen.first));

    request.setId(newRequestId());
    clk.setSetClk(true);
    clk.setForceJump(forceJump);
    clk.setSec(offset / 1000000000ll);
    clk.setNano(offset % 1000000000ll);
    const KCStatus status = sendMsgWithRawPayload(message, nullptr, 0, nullptr, true);
    if (status != KCStatus_Success)
    {
        LOGG_PRINT(LOG_INFO_E, 0, "Error syncing time: %u\n", unsigned(status));
        return status;
    }
    return KCStatus_Success;
}

KCStatus KelvoraCoreClient_WaitForDeviceState(double seconds, bool* primary, std::uint16_t* state)
{
    ClientState& g = G();
    std::unique_lock<std::mutex> lock(g.pendingMutex);
    while (g.state == 0)
    {
        const auto seen = g.messagesReceived;
        const bool woke = g.responseCv.wait_for(
            lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
            [&] { return g.messagesReceived != seen || g.state != 0; });
        if (!woke)
            return KCStatus_Timeout;
    }
    if (primary)
        *primary = g.processor == static_cast<std::uint16_t>(bv::control::Processor::PRIMARY);
    if (state)
        *state = g.state;
    return KCStatus_Success;
}

KCStatus KelvoraCoreClient_SettleAfterReady()
{
    if (SERVICEG_sendLinkCode(kStopLinkTimerCode) != kLinkCodeSuccess)
        return KCStatus_Error;
    OS_LYRG_usleep(kSettlePauseUs);
    return KCStatus_Success;
}

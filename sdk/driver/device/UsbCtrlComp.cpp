/*
 * Supplies the chip framework's connections with open, close, read and write operations over USB.
 * The binder fills an operations table; opening yields a handle to a per-context record, and later
 * calls take their interface number and connected flag from it. Interface 1 exchanges its bytes
 * through the control client, the others through the bulk calls. Reads loop until the requested
 * length is there, and closing clears the flag that ends such a loop. A handle has to come from
 * open before the other operations use it.
 */
#include "driver/device/UsbCtrlComp.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/UsbBulk.h"
#include "driver/control/ControlClient.h"

#include <array>
#include <atomic>

namespace {

constexpr std::uint32_t kOk = 0x01260000;
constexpr std::uint32_t kFailed = 0x01260007;
constexpr std::uint32_t kReadFailed = 0x0126000E;
constexpr std::uint32_t kInvalidParam = 0x01260012;
constexpr std::uint32_t kDisconnected = 0x011D000B;
constexpr std::uint32_t kTunnelTimeout = 0x01060010;
constexpr std::uint32_t kTunnelFailed = 0x0106000F;
constexpr std::uint32_t kSendFailed = 0x0106000E;
constexpr std::uint32_t kCapabilities = 23; // receive, transmit, chain write, stream reception
constexpr int kMaxInterfaces = 7;

// The handle given out by open is a pointer to one of these. The flag is atomic because close may
// run on one thread while another is still reading.
struct InterfaceRecord
{
    std::uint32_t interface = 0;
    std::atomic<bool> connected{false};
};

struct BinderState
{
    std::array<InterfaceRecord, kMaxInterfaces> records;
};

const char kBinderKey = 0;

// Records belong to the current context, so the same interface index in two contexts has separate
// state. The address of kBinderKey is the key; its value is not used.
BinderState& binderState()
{
    auto construct = [](void*) -> void* { return new BinderState(); };
    auto destroy = [](void* value) { delete static_cast<BinderState*>(value); };
    return *static_cast<BinderState*>(
        KCContext_getOrCreateSlot(KCContext_current(), &kBinderKey, construct, nullptr, destroy));
}

std::uint32_t opOpen(void*, std::uint32_t params, void** handle)
{
    // The interface number is the low byte: 0x102 selects interface 2. Numbers from 7 up are
    // refused because the array has seven records.
    const std::uint32_t interface = params & 0xFF;
    if (interface >= kMaxInterfaces || !handle)
        return kInvalidParam;
    InterfaceRecord& record = binderState().records[interface];
    record.interface = interface;
    *handle = &record;
    record.connected = true;
    if (interface == kUsbTunnelInterface)
        return kOk;
    LOGG_PRINT(LOG_INFO_E, 0, "[HOST]: opened USB usbInterfaceIdx=%u\n", interface);
    return kOk;
}

std::uint32_t opClose(void* handle)
{
    auto* record = static_cast<InterfaceRecord*>(handle);
    if (!record)
        return kInvalidParam;
    // A receive thread blocked in a read sees the cleared flag at its next empty read.
    record->connected = false;
    // The tunnel has no bulk pipe to close here, so clearing the flag is its whole close.
    if (record->interface == kUsbTunnelInterface)
        return kOk;
    return inu_usb_close(static_cast<int>(record->interface)) == 0 ? kOk : kFailed;
}

std::uint32_t opCaps(void*, std::uint32_t* caps)
{
    if (caps)
        *caps = kCapabilities;
    return kOk;
}

std::uint32_t opRead(void* handle, void* data, std::uint32_t length, std::uint32_t* read)
{
    auto* record = static_cast<InterfaceRecord*>(handle);
    if (!record || !data || length == 0)
        return kInvalidParam;
    std::uint32_t dummy = 0;
    // The local stand-by lets callers pass null for the count. The count advances as data arrives,
    // so after an error it holds the bytes received before it.
    std::uint32_t& count = read ? *read : dummy;
    count = 0;
    auto* out = static_cast<std::uint8_t*>(data);
    // Short transfers are joined: 16 bytes from a stream giving 8 at a time take two passes. A
    // successful transfer of 0 bytes goes round again, and the flag test at the top of the pass is
    // what ends that after a close.
    while (count < length)
    {
        std::uint32_t got = 0;
        if (record->interface == kUsbTunnelInterface)
        {
            if (!record->connected)
                return kDisconnected;
            const KCStatus rc = KelvoraCoreClient_RecvInuControlRsp(out + count, length - count, &got);
            if (rc == KCStatus_Timeout)
                return kTunnelTimeout;
            if (rc != KCStatus_Success)
                return kTunnelFailed;
        }
        else
        {
            if (!record->connected)
                return kDisconnected;
            const int rc = inu_usb_read_bulk(static_cast<int>(record->interface), out + count,
                                             length - count, &got);
            if (rc == kUsbNoDevice)
                return kDisconnected;
            if (rc != 0)
            {
                LOGG_PRINT(LOG_DEBUG_E, 0, "inu_usb_lib: readpipe failed (rc=%d)\n", rc);
                return kReadFailed;
            }
        }
        count += got;
        if (record->interface != 0)
            LOGG_PRINT(LOG_DEBUG_E, 0, "usbInterfaceIdx=%u: len=%u, *byteLenRecvP=%u\n",
                       record->interface, length, count);
    }
    return kOk;
}

std::uint32_t opWrite(void* handle, const void* data, std::uint32_t length, std::uint32_t* written)
{
    auto* record = static_cast<InterfaceRecord*>(handle);
    if (!record || !data)
        return kInvalidParam;
    std::uint32_t dummy = 0;
    std::uint32_t& count = written ? *written : dummy;
    count = 0;
    if (record->interface == kUsbTunnelInterface)
    {
        if (KelvoraCoreClient_SendInuControlCmd(data, length) != KCStatus_Success)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "KelvoraCoreClient_SendInuControlCmd failed!\n");
            return kReadFailed;
        }
        LOGG_PRINT(LOG_DEBUG_E, 0, "KelvoraCoreClient_SendInuControlCmd succeeded.\n");
        // The count is set before the flag is tested, so a send on a closed tunnel reports the
        // full length together with kSendFailed.
        count = length;
        return record->connected ? kOk : kSendFailed;
    }
    const int rc = inu_usb_write_bulk(static_cast<int>(record->interface), data, length);
    if (record->interface != 0)
        LOGG_PRINT(LOG_DEBUG_E, 0, "usbInterfaceIdx=%u: len=%u, *byteLenSendP=%u\n",
                   record->interface, length, rc == 0 ? length : 0u);
    // The bulk write gives no partial count, so the caller sees the whole length or 0.
    if (rc == 0)
    {
        count = length;
        return kOk;
    }
    return rc == kUsbNoDevice ? kSendFailed : kFailed;
}

std::uint32_t opWriteChain(void* handle, MEM_POOLG_bufDescH chain, std::uint32_t* written)
{
    std::uint32_t dummy = 0;
    std::uint32_t& total = written ? *written : dummy;
    total = 0;
    if (!chain)
        return kFailed;
    bool first = true;
    for (MEM_POOLG_bufDescH buffer = chain; buffer; buffer = buffer->nextP)
    {
        std::uint32_t length = buffer->dataLen;
        const std::uint8_t* data = buffer->dataP;
        // Exactly 131072 bytes still go out whole; 131073 become 64 and 131009. Later buffers are
        // not split, whatever their size.
        if (first && length > kUsbSplitFirstBufferAbove)
        {
            // The chip takes a large first buffer as its header and then the rest.
            std::uint32_t n = 0;
            if (const std::uint32_t rc = opWrite(handle, data, kUsbSplitHeadBytes, &n); rc != kOk)
                return rc;
            total += n;
            data += kUsbSplitHeadBytes;
            length -= kUsbSplitHeadBytes;
        }
        first = false;
        std::uint32_t n = 0;
        // A failed piece ends the chain at once, leaving the total of the pieces sent before it.
        if (const std::uint32_t rc = opWrite(handle, data, length, &n); rc != kOk)
            return rc;
        total += n;
    }
    return kOk;
}

void bind(CONN_LYRG_interfaceOpsT* ops, void*)
{
    ops->open = opOpen;
    ops->close = opClose;
    ops->caps = opCaps;
    ops->write = opWrite;
    ops->writeChain = opWriteChain;
    ops->read = opRead;
    ops->readTimeout = nullptr;
    ops->peek = nullptr;
}

} // namespace

CONN_LYRG_interfaceBinderT USB_CTRL_COMP_binder()
{
    CONN_LYRG_interfaceBinderT binder;
    binder.bind = bind;
    binder.context = nullptr;
    return binder;
}

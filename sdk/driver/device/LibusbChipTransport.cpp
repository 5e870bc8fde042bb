/*
 * Watches for sensors through libusb, claims their interfaces and offers bulk reads and writes by
 * interface number. One process-wide Transport holds the state. The libusb callback or polling
 * queues arrivals and removals; the monitor thread handles them, opening the device and reporting
 * its interfaces to ChipUsbTransport. prepare(), handed to that object, claims an interface and
 * enters it in the registry that read, write and close look up. Init comes first, and deinit stops
 * the monitor before it takes the rest down. The query for attached devices uses its own context
 * and needs no init.
 */
#include "driver/device/LibusbChipTransport.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/UsbBulk.h"
#include "driver/device/ChipUsbTransport.h"
#include "driver/device/DeviceDescriptor.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using KelvoraCore::ChipUsbTransport;
using KelvoraCore::UsbInterfaceInfo;

constexpr int kPollPeriodMs = 500;
// Bounds how long the monitor sits in libusb before it looks at the stop flag again, should the
// interrupt in deinit be missed.
constexpr int kEventWaitMs = 200;
// Longest wait of one read.
constexpr unsigned kReadSliceMs = 1000;
constexpr unsigned kWriteTimeoutMs = 5000;
constexpr std::uint32_t kResultRefused = 1;
// A return code. Its value equals that of kSystemInterface by coincidence; the latter is an
// interface number.
constexpr int kNotRegistered = 4;
constexpr int kFailed = 7;
constexpr int kSystemInterface = 4;

// The legacy sensor, and the maker's booted sensor or (with anyProduct) any of its products.
bool accepted(const libusb_device_descriptor& d, bool anyProduct)
{
    if (d.idVendor == kSensorVendor)
        return anyProduct || d.idProduct == kSensorProductBooted;
    return d.idVendor == kLegacySensorVendor && d.idProduct == kLegacySensorProduct;
}

// Owns an open libusb handle and closes it with the last shared_ptr. The attached device, its
// registry entries and running transfers share one Handle, so a removal cannot close it under a
// transfer.
struct Handle
{
    libusb_device_handle* raw = nullptr;
    ~Handle()
    {
        if (raw)
            libusb_close(raw);
    }
};

// What a transfer needs to know about a claimed interface. usbInterface is the number in the
// device's descriptor and may differ from the key under which the entry is registered. An endpoint
// of 0 means none was found, as address 0 belongs to the control endpoint.
struct Registered
{
    std::shared_ptr<Handle> handle;
    int usbInterface = -1;
    unsigned char in = 0;
    unsigned char out = 0;
};

// An interface a device reported, by its name.
struct ReportedInterface
{
    UsbInterfaceInfo info;
    int usbInterface = -1;
    int alternates = 0;
};

struct AttachedDevice
{
    std::shared_ptr<Handle> handle;
    std::vector<ReportedInterface> interfaces;
};

// The state shared by the caller's threads, the libusb callback and the monitor. Device pointers
// kept in its containers each hold a libusb reference, which whoever removes the pointer has to
// drop.
struct Transport
{
    std::mutex mutex; // guards everything but the monitor's own bookkeeping
    std::condition_variable wake;
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle registration = 0;
    bool registered = false;
    bool polling = false;
    bool stop = false;
    std::thread monitor;
    std::string attachSerial;
    std::map<int, Registered> registry;
    std::deque<std::pair<bool, libusb_device*>> pending; // referenced
    std::unique_ptr<ChipUsbTransport> chip;

    // Monitor thread only.
    std::map<libusb_device*, AttachedDevice> attached; // referenced
    std::set<libusb_device*> polled;                   // referenced
    // Set by arrival() just while it reports an interface, so that prepare() knows which one is
    // meant; null at other times, and prepare() then fails.
    const ReportedInterface* preparing = nullptr;
    std::shared_ptr<Handle> preparingHandle;
};

// Left undestroyed because the monitor may still be running at process exit, and destroying a
// joinable std::thread ends the program through std::terminate.
Transport& transport()
{
    static Transport* t = new Transport(); // used until the process ends
    return *t;
}

// Runs inside libusb's event handling, where opening a device or doing synchronous transfers is
// not allowed, so it just queues the event. The reference keeps the device valid until the monitor
// has dealt with it.
int hotplugCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void*)
{
    Transport& t = transport();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.pending.emplace_back(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_ref_device(device));
    t.wake.notify_all();
    return 0;
}

// Claims the interface being reported, selects its setting and registers its endpoints.
bool prepare(int number, bool booted)
{
    Transport& t = transport();
    const ReportedInterface* reported = t.preparing;
    if (!reported || !t.preparingHandle || !t.preparingHandle->raw)
        return false;
    libusb_device_handle* handle = t.preparingHandle->raw;
    // Interface 0 and unbooted sensors use setting 0; the other interfaces of a booted sensor use
    // setting 1. So number 4 gives 1 when booted and 0 when not.
    const int alternate = booted && number != 0 ? 1 : 0;
    LOGG_PRINT(LOG_ERROR_E, 0, "Setting alt %d on %s / %s \n", alternate, reported->info.name.c_str(),
               booted ? "True" : "False");
    int rc = libusb_claim_interface(handle, reported->usbInterface);
    if (rc == LIBUSB_SUCCESS)
        rc = libusb_set_interface_alt_setting(handle, reported->usbInterface, alternate);
    if (rc != LIBUSB_SUCCESS)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Error: usbDevice->Usb.SetAltInterface ret=%s \n", libusb_error_name(rc));
        return false;
    }
    Registered entry;
    entry.handle = t.preparingHandle;
    entry.usbInterface = reported->usbInterface;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) == LIBUSB_SUCCESS)
    {
        for (int i = 0; i < config->bNumInterfaces; ++i)
            for (int a = 0; a < config->interface[i].num_altsetting; ++a)
            {
                const libusb_interface_descriptor& alt = config->interface[i].altsetting[a];
                // Endpoints are taken from the setting just selected, since another setting of the
                // same interface may list different ones. If there are several in one direction,
                // the last one is kept.
                if (alt.bInterfaceNumber != reported->usbInterface || alt.bAlternateSetting != alternate)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    LOGG_PRINT(LOG_INFO_E, 0, "PipeId=0x%02X PipeType=0x%02X Interval=%u MaximumPacketSize=%u\n",
                               ep.bEndpointAddress, ep.bmAttributes, unsigned(ep.bInterval),
                               unsigned(ep.wMaxPacketSize));
                    (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN ? entry.in : entry.out) = ep.bEndpointAddress;
                }
            }
        libusb_free_config_descriptor(config);
    }
    // Both directions are required. An interface lacking one is given back, and no registry entry
    // is made.
    if (entry.in == 0 || entry.out == 0)
    {
        libusb_release_interface(handle, reported->usbInterface);
        return false;
    }
    // Locked just for the insertion: the libusb calls above can take long, and reads and writes on
    // other interfaces need the mutex for their lookup. An entry already under this number is
    // replaced.
    std::lock_guard<std::mutex> lock(t.mutex);
    t.registry[number] = entry;
    return true;
}

// Opens the device, collects its interfaces and then reports them one by one. Runs on the monitor
// thread without the mutex, which prepare() takes itself. Polling queues whatever is on the bus,
// so devices of other makers are dropped here.
void arrival(Transport& t, libusb_device* device)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || !accepted(descriptor, true))
        return;
    AttachedDevice d;
    d.handle = std::make_shared<Handle>();
    const int opened = libusb_open(device, &d.handle->raw);
    if (opened != LIBUSB_SUCCESS)
    {
        // Keeps the Handle destructor from closing a device that was not opened.
        d.handle->raw = nullptr;
        LOGG_PRINT(LOG_ERROR_E, 0, "Init device failed. ErrorCode: %s\n", libusb_error_name(opened));
        return;
    }
    char serial[256] = {};
    inu_usb_get_string_descriptor(d.handle->raw, descriptor.iSerialNumber, serial, sizeof serial);
    const bool booted = (descriptor.bcdDevice & kUnbootedReleaseBit) == 0;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
        return;
    for (int i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& interface = config->interface[i];
        // Without a setting there is no altsetting[0] to take the name and number from.
        if (interface.num_altsetting < 1)
            continue;
        ReportedInterface r;
        char name[256] = {};
        inu_usb_get_string_descriptor(d.handle->raw, interface.altsetting[0].iInterface, name, sizeof name);
        r.info.name = name;
        r.info.serial = serial;
        r.info.booted = booted;
        // Bus, device address and interface number make the identifier: bus 1, address 7,
        // interface 4 gives "1-7:4".
        r.info.guid = std::to_string(libusb_get_bus_number(device)) + "-" +
                      std::to_string(libusb_get_device_address(device)) + ":" +
                      std::to_string(interface.altsetting[0].bInterfaceNumber);
        r.usbInterface = interface.altsetting[0].bInterfaceNumber;
        r.alternates = interface.num_altsetting;
        d.interfaces.push_back(r);
    }
    libusb_free_config_descriptor(config);
    // The reference keeps the device object alive, so its address cannot be reused for another
    // device while it serves as the key and a later removal finds this entry.
    auto& stored = t.attached[libusb_ref_device(device)];
    stored = d;
    // Walks the stored copy, not the local one, because the reports point into it. Map entries do
    // not move when others are added.
    for (const ReportedInterface& r : stored.interfaces)
    {
        t.preparing = &r;
        t.preparingHandle = stored.handle;
        t.chip->onHotPlug(r.info, true);
    }
    t.preparing = nullptr;
    t.preparingHandle.reset();
}

// Reports the interfaces as gone while their records and the open handle still exist, then drops
// both. A device that arrival() turned down has no entry, so its removal is ignored.
void removal(Transport& t, libusb_device* device)
{
    const auto it = t.attached.find(device);
    if (it == t.attached.end())
        return;
    for (const ReportedInterface& r : it->second.interfaces)
        t.chip->onHotPlug(r.info, false);
    libusb_unref_device(it->first);
    t.attached.erase(it);
}

// Compares the current device list with that of the last round and queues the differences. If the
// last round held A and B and this one holds B and C, C is queued as an arrival and A as a
// removal; the monitor handles them on its next pass.
void poll(Transport& t)
{
    libusb_device** listed = nullptr;
    const ssize_t count = libusb_get_device_list(t.context, &listed);
    if (count < 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "libusb_get_device_list() failed: %s\n", libusb_error_name(int(count)));
        return;
    }
    std::set<libusb_device*> now(listed, listed + count);
    std::lock_guard<std::mutex> lock(t.mutex);
    for (libusb_device* d : now)
        if (!t.polled.count(d))
            t.pending.emplace_back(true, libusb_ref_device(d));
    // The queued event takes its own reference before the one held by `polled` is dropped below,
    // so the device survives in between.
    for (libusb_device* d : t.polled)
        if (!now.count(d))
            t.pending.emplace_back(false, libusb_ref_device(d));
    for (libusb_device* d : t.polled)
        libusb_unref_device(d);
    t.polled.clear();
    for (libusb_device* d : now)
        t.polled.insert(libusb_ref_device(d));
    // The 1 drops the list's own references; devices in `polled` and `pending` hold separate ones.
    libusb_free_device_list(listed, 1);
}

// The monitor thread: handles queued events, then waits for more, until deinit sets the stop flag.
void monitor()
{
    Transport& t = transport();
    for (;;)
    {
        std::deque<std::pair<bool, libusb_device*>> events;
        {
            std::unique_lock<std::mutex> lock(t.mutex);
            if (t.stop)
                break;
            // Taken out in one go so the events are handled without the mutex. Holding it would
            // deadlock with prepare(), and would block the lookups of reads and writes.
            events.swap(t.pending);
        }
        for (auto& [arrived, device] : events)
        {
            // A second arrival of a device already attached is skipped, so its interfaces are not
            // reported twice.
            if (arrived && !t.attached.count(device))
                arrival(t, device);
            else if (!arrived)
                removal(t, device);
            // Drops the reference taken when the event was queued.
            libusb_unref_device(device);
        }
        if (t.polling)
        {
            poll(t);
            std::unique_lock<std::mutex> lock(t.mutex);
            // The predicate lets deinit cut the wait short and makes the wait go on after a
            // spurious wake-up.
            t.wake.wait_for(lock, std::chrono::milliseconds(kPollPeriodMs), [&] { return t.stop; });
        }
        else
        {
            timeval timeout{0, kEventWaitMs * 1000};
            libusb_handle_events_timeout_completed(t.context, &timeout, nullptr);
        }
    }
    // Devices still attached are let go without removal reports: the driver is going away, not
    // the sensor.
    for (auto& [device, attached] : t.attached)
    {
        for (const ReportedInterface& r : attached.interfaces)
            libusb_release_interface(attached.handle->raw, r.usbInterface);
        libusb_unref_device(device);
    }
    t.attached.clear();
}

} // namespace

// Fetches a string in the first language the device lists. Returns the number of characters
// written or a negative libusb error. The buffer is emptied before the device is asked, so after a
// failure it holds an empty string. Index 0 means the device has no such string and gives 0.
int inu_usb_get_string_descriptor(libusb_device_handle* handle, std::uint8_t index, char* buffer,
                                  std::uint32_t length)
{
    if (!buffer || length == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    buffer[0] = 0;
    if (index == 0)
        return 0;
    unsigned char languages[256];
    int n = libusb_get_string_descriptor(handle, 0, 0, languages, sizeof languages);
    if (n < 0)
        return n;
    // Four bytes are the two-byte header and one language code, the least that is usable.
    if (n < 4 || languages[1] != LIBUSB_DT_STRING || languages[0] > n)
        return 0;
    // The code is little-endian: bytes 0x09 0x04 give 0x0409.
    const std::uint16_t language = std::uint16_t(languages[2] | languages[3] << 8);
    unsigned char text[256];
    n = libusb_get_string_descriptor(handle, index, language, text, sizeof text);
    if (n < 0)
        return n;
    return inu_usb_decode_string_descriptor(text, n, buffer, length);
}

// Turns a raw descriptor (total length, type, then UTF-16LE units) into terminated ASCII; units
// from 0x80 up become '?'. The bytes 06 03 41 00 E9 00 give "A?" and 2. A malformed descriptor
// gives an empty string and 0.
int inu_usb_decode_string_descriptor(const std::uint8_t* raw, int size, char* buffer, std::uint32_t length)
{
    if (!buffer || length == 0)
        return 0;
    buffer[0] = 0;
    if (!raw || size < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] > size || raw[0] < 2)
        return 0;
    std::uint32_t out = 0;
    // Stops one short of `length` to leave room for the terminator, and ignores an odd last byte.
    for (int i = 2; i + 1 < raw[0] && out + 1 < length; i += 2)
    {
        const unsigned unit = unsigned(raw[i]) | unsigned(raw[i + 1]) << 8;
        buffer[out++] = unit < 0x80 ? char(unit) : '?';
    }
    buffer[out] = 0;
    return int(out);
}

// Starts the driver: 0 on success, kResultRefused if it is already running or libusb fails. A null
// serial leaves the stored one as it is.
int inu_usb_libusbk_init(const char* attachSerial)
{
    Transport& t = transport();
    std::unique_lock<std::mutex> lock(t.mutex);
    if (attachSerial)
        t.attachSerial = attachSerial;
    if (t.context)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "libusbk: Driver in a dirty state -- not reinitializing\n");
        return kResultRefused;
    }
    LOGG_PRINT(LOG_INFO_E, 0, "Initialize a HotK device notification event monitor..\n");
    LOGG_PRINT(LOG_INFO_E, 0, "Looking for 'DeviceInterfaceGUID's matching the pattern '%s'..\n", "*");
    const int rc = libusb_init(&t.context);
    if (rc != LIBUSB_SUCCESS)
    {
        t.context = nullptr;
        LOGG_PRINT(LOG_ERROR_E, 0, "HotK_Init failed. ErrorCode: %s\n", libusb_error_name(rc));
        return kResultRefused;
    }
    t.stop = false;
    t.registry.clear();
    t.chip = std::make_unique<ChipUsbTransport>(t.attachSerial, prepare);
    t.polling = !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
    // Registration with LIBUSB_HOTPLUG_ENUMERATE calls hotplugCallback before it returns, and the
    // callback takes this mutex; keeping the lock would deadlock.
    lock.unlock();
    if (!t.polling)
    {
        // Devices already attached are reported by the registration (queued for the monitor).
        const int registered = libusb_hotplug_register_callback(
            t.context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, kSensorVendor, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            hotplugCallback, nullptr, &t.registration);
        // The capability test may pass and registration still be unsupported; polling then takes
        // over.
        if (registered == LIBUSB_ERROR_NOT_SUPPORTED)
            t.polling = true;
        else if (registered != LIBUSB_SUCCESS)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "HotK_Init failed. ErrorCode: %s\n", libusb_error_name(registered));
            libusb_exit(t.context);
            lock.lock();
            t.context = nullptr;
            return kResultRefused;
        }
        else
            t.registered = true;
    }
    // The monitor reports to the boot layer of the context that started it.
    t.monitor = std::thread([context = bv::driver::currentContext()] {
        bv::driver::setThreadContext(context);
        monitor();
        bv::driver::setThreadContext(nullptr);
    });
    return 0;
}

// Stops the driver. The order matters: the monitor is joined first, then the callback is
// deregistered, then queued and polled references are dropped, and the libusb context goes last
// because devices and handles belong to it.
int inu_usb_libusbk_deinit()
{
    Transport& t = transport();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.context)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "libusbk: Driver in a dirty state -- not deiniting\n");
            return kResultRefused;
        }
        if (t.monitor.get_id() == std::this_thread::get_id())
        {
            // From a state callback on the monitor's own thread: the monitor cannot wait for
            // itself.
            LOGG_PRINT(LOG_ERROR_E, 0, "libusbk: cannot stop the monitor from its own thread\n");
            return kResultRefused;
        }
        t.stop = true;
        t.wake.notify_all();
    }
    // Ends a wait inside libusb early; the notification above does the same for the polling wait.
    libusb_interrupt_event_handler(t.context);
    if (t.monitor.joinable())
        t.monitor.join();
    if (t.registered)
        libusb_hotplug_deregister_callback(t.context, t.registration);
    t.registered = false;
    std::unique_lock<std::mutex> lock(t.mutex);
    for (auto& event : t.pending)
        libusb_unref_device(event.second);
    t.pending.clear();
    for (libusb_device* d : t.polled)
        libusb_unref_device(d);
    t.polled.clear();
    // Drops the registry's shares of the handles, so those not held by a running transfer are
    // closed before libusb_exit().
    t.registry.clear();
    t.attachSerial.clear();
    libusb_context* context = std::exchange(t.context, nullptr);
    auto chip = std::move(t.chip);
    lock.unlock();
    // Destroyed without the mutex, which is not recursive, so calls back into the functions here
    // can lock it.
    chip.reset();
    libusb_exit(context);
    LOGG_PRINT(LOG_INFO_E, 0, "HotK monitor closed successfully!\n");
    return 0;
}

namespace {

// The registered interface, or kNotRegistered with its log line.
int lookUp(int interface, Registered* out)
{
    Transport& t = transport();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.registry.find(interface);
    if (it == t.registry.end())
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Attempted to operate on unregistered interface %d\n", interface);
        return kNotRegistered;
    }
    *out = it->second;
    return 0;
}

// Compares the handle as well as the number, because after a replug the same number can belong to
// a newly opened device.
bool stillRegistered(int interface, const Registered& entry)
{
    Transport& t = transport();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.registry.find(interface);
    return it != t.registry.end() && it->second.handle == entry.handle;
}

} // namespace

// Takes the interface out of the registry before releasing it, so new reads and writes are turned
// away first. A second close returns kNotRegistered.
int inu_usb_libusbk_close(int interface)
{
    Registered entry;
    if (const int rc = lookUp(interface, &entry); rc != 0)
        return rc;
    Transport& t = transport();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.registry.erase(interface);
    }
    if (entry.handle && entry.handle->raw)
        libusb_release_interface(entry.handle->raw, entry.usbInterface);
    return 0;
}

// All or nothing: a write that moved fewer bytes than asked returns kFailed, and `written` is then
// left untouched.
int inu_usb_libusbk_write_bulk(int interface, const void* data, std::uint32_t length, std::uint32_t* written)
{
    Registered entry;
    if (const int rc = lookUp(interface, &entry); rc != 0)
        return rc;
    if (!entry.handle || !entry.handle->raw)
        return kNotRegistered;
    int moved = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer does not write to it.
    const int rc = libusb_bulk_transfer(entry.handle->raw, entry.out,
                                        static_cast<unsigned char*>(const_cast<void*>(data)), int(length),
                                        &moved, kWriteTimeoutMs);
    if (rc == LIBUSB_SUCCESS && std::uint32_t(moved) == length)
    {
        if (written)
            *written = length;
        return 0;
    }
    LOGG_PRINT(LOG_ERROR_E, 0, "ERROR: inu_usb_write_bulk, ret=%s\n", libusb_error_name(rc));
    return kFailed;
}

int inu_usb_libusbk_read_bulk(int interface, void* data, std::uint32_t length, std::uint32_t* got)
{
    Registered entry;
    if (const int rc = lookUp(interface, &entry); rc != 0)
        return rc;
    if (!entry.handle || !entry.handle->raw)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_read_bulk->INU_USB_ERR_NO_DEVICE, interfaceIdx=%u\n", unsigned(interface));
        return kNotRegistered;
    }
    if (got)
        *got = 0;
    int moved = 0;
    const int rc = libusb_bulk_transfer(entry.handle->raw, entry.in, static_cast<unsigned char*>(data),
                                        int(length), &moved, kReadSliceMs);
    // A time-out returns what came (perhaps nothing): the callers read on until they have what
    // they need, and look at their stop flags in between.
    if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT)
    {
        if (got)
            *got = std::uint32_t(moved);
        // After a time-out the registry is checked again, so a caller that reads in a loop learns
        // that the interface was closed and does not go on forever.
        return rc == LIBUSB_SUCCESS || stillRegistered(interface, entry) ? 0 : kNotRegistered;
    }
    LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_read_bulk ret=%s, index=%i\n", libusb_error_name(rc), interface);
    return kFailed;
}

// Lists booted sensors and the legacy model, with `busy` set for those that cannot be opened or
// claimed. Both pointers must be valid. On success with nothing found it returns 0 with a null
// array; otherwise the caller owns the array and gives it back through
// inu_usb_libusbk_free_attached_devices().
int inu_usb_libusbk_query_attached_devices(KCUsbAttachedDevice** devices, std::uint32_t* count)
{
    *count = 0;
    *devices = nullptr;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Failed to initialize ListK. errorCode=%s\n", "libusb_init");
        return kFailed;
    }
    libusb_device** listed = nullptr;
    const ssize_t n = libusb_get_device_list(context, &listed);
    if (n < 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Failed to initialize ListK. errorCode=%s\n", libusb_error_name(int(n)));
        libusb_exit(context);
        return kFailed;
    }
    std::vector<KCUsbAttachedDevice> found;
    for (ssize_t i = 0; i < n; ++i)
    {
        libusb_device* device = listed[i];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || !accepted(descriptor, false))
            continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        KCUsbAttachedDevice record;
        record.booted = (descriptor.bcdDevice & kUnbootedReleaseBit) == 0;
        if (opened != LIBUSB_SUCCESS)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Failed to init device. ErrorCode: %s\n", libusb_error_name(opened));
            // A device that cannot be opened is still listed, although its interfaces cannot be
            // checked.
            record.busy = 1;
            found.push_back(record);
            continue;
        }
        // Only sensors exposing the system interface are listed; the claim tells whether
        // another program holds it.
        bool hasSystem = false;
        int systemNumber = kSystemInterface;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS)
        {
            for (int k = 0; k < config->bNumInterfaces && !hasSystem; ++k)
            {
                if (config->interface[k].num_altsetting < 1)
                    continue;
                // Needs no initial value: the call below ends it with a zero byte before anything
                // can fail.
                char name[256];
                inu_usb_get_string_descriptor(handle, config->interface[k].altsetting[0].iInterface, name, sizeof name);
                if (ChipUsbTransport::interfaceNumber(name) == kSystemInterface)
                {
                    hasSystem = true;
                    systemNumber = config->interface[k].altsetting[0].bInterfaceNumber;
                }
            }
            libusb_free_config_descriptor(config);
        }
        if (hasSystem)
        {
            // The claim is just a test and is given back at once, so the query does not hold the
            // sensor.
            if (libusb_claim_interface(handle, systemNumber) != LIBUSB_SUCCESS)
                record.busy = 1;
            else
                libusb_release_interface(handle, systemNumber);
            if (inu_usb_get_string_descriptor(handle, descriptor.iManufacturer, record.manufacturer,
                                              sizeof record.manufacturer) < 0)
                LOGG_PRINT(LOG_ERROR_E, 0, "Can't get Manufacturer. Win32Error=%u (0x%08X)\n", 0u, 0u);
            if (inu_usb_get_string_descriptor(handle, descriptor.iProduct, record.product, sizeof record.product) < 0)
                LOGG_PRINT(LOG_ERROR_E, 0, "Can't get Product ID. Win32Error=%u (0x%08X)\n", 0u, 0u);
            if (inu_usb_get_string_descriptor(handle, descriptor.iSerialNumber, record.serial, sizeof record.serial) < 0)
                LOGG_PRINT(LOG_ERROR_E, 0, "Can't get iSerialNumber. Win32Error=%u (0x%08X)\n", 0u, 0u);
            found.push_back(record);
        }
        libusb_close(handle);
    }
    libusb_free_device_list(listed, 1);
    libusb_exit(context);
    if (!found.empty())
    {
        *devices = new KCUsbAttachedDevice[found.size()];
        std::copy(found.begin(), found.end(), *devices);
        *count = std::uint32_t(found.size());
    }
    return 0;
}

// Matches the new[] in the query; null is accepted.
void inu_usb_libusbk_free_attached_devices(KCUsbAttachedDevice* devices)
{
    delete[] devices;
}

void KCUsbLibusbTransport_install()
{
    // Static, so the address handed over stays valid after this function returns.
    static const KCUsbDefaultTransport table = [] {
        KCUsbDefaultTransport t;
        t.init = inu_usb_libusbk_init;
        t.deinit = inu_usb_libusbk_deinit;
        t.close = inu_usb_libusbk_close;
        t.read = inu_usb_libusbk_read_bulk;
        t.write = inu_usb_libusbk_write_bulk;
        return t;
    }();
    inu_usb_set_default_transport(&table);
}

// The libusb-1.0 calls of the stand-in, over the simulated devices of kvusb/StandIn.h.

#include "kvusb/StandIn.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

// C linkage keeps the plain libusb names, so code built against libusb.h links to these functions.
// Default visibility exports them even from a library built with hidden symbols.
#define KVUSB_EXPORT extern "C" __attribute__((visibility("default")))

// A device lives by its reference count: the bus list, each open handle and each queued event own
// one reference, and a device list handed out carries one for each entry. An unplugged device
// therefore stays readable until the last holder lets go.
struct libusb_device
{
    // Starts at one, the reference that the bus list owns from plug() until unplug() gives it
    // back.
    std::atomic<int> refs{1};
    kvusb::DeviceId id = 0;
    // plug() fills the model and the backend before the device joins the bus list and nothing
    // writes them afterwards, so they are read without a lock.
    kvusb::DeviceModel model;
    std::shared_ptr<kvusb::DeviceBackend> backend;
    // Atomic because calls on a handle test it without the bus lock while unplug() may clear it on
    // another thread. It never turns true again: plugging in once more makes a new device with a
    // new id.
    std::atomic<bool> present{true};
    std::atomic<int> openError{0};
    std::mutex mutex; // guards claimErrors
    // Keyed by interface number. A stored zero counts as no error, so setting 0 undoes an earlier
    // failure.
    std::map<int, int> claimErrors;
    std::uint8_t address = 0;
};

struct libusb_device_handle
{
    // Owns a reference from libusb_open to libusb_close, so the pointer stays valid after an
    // unplug.
    libusb_device* device = nullptr;
    // Guards claimed. It is not held while the backend is called, so a long transfer does not
    // block claims on the same handle.
    std::mutex mutex;
    std::set<int> claimed;
};

namespace {

struct Registration
{
    libusb_hotplug_callback_handle handle = 0;
    int events = 0;
    int vendor = LIBUSB_HOTPLUG_MATCH_ANY;
    int product = LIBUSB_HOTPLUG_MATCH_ANY;
    libusb_hotplug_callback_fn callback = nullptr;
    void* user = nullptr;
};

// An event waiting for the thread that handles one context. It needs its own reference because a
// departed device has already left the bus list.
struct PendingEvent
{
    libusb_device* device = nullptr; // referenced
    libusb_hotplug_event event = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
};

} // namespace

// The bus mutex guards all of these fields; a context has no lock of its own.
struct libusb_context
{
    std::vector<Registration> registrations;
    std::deque<PendingEvent> pending;
    // Stays set until a wait in the event loop ends, so an interrupt sent before the wait begins
    // is not lost.
    bool interrupted = false;
    libusb_hotplug_callback_handle nextHandle = 1;
};

namespace {

// One mutex and one condition variable serve all contexts, so a waiting thread can be woken for
// the events of another context and has to check its own queue.
struct Bus
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<libusb_device*> devices; // present, one reference each
    std::set<libusb_context*> contexts;
    // Read by libusb_has_capability and by new registrations only. Registrations made earlier go
    // on receiving events after it turns false.
    bool hotplug = true;
    kvusb::DeviceId nextId = 1;
    std::uint8_t nextAddress = 1;
};

Bus& bus()
{
    static Bus* b = new Bus(); // never destroyed: libusb may be called from exit handlers
    return *b;
}

void ref(libusb_device* d)
{
    d->refs.fetch_add(1);
}

void unref(libusb_device* d)
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (d && d->refs.fetch_sub(1) == 1)
        delete d;
}

bool matches(const Registration& r, const libusb_device* d, libusb_hotplug_event event)
{
    // The events field is a set of bits, so one registration can match arrivals as well as
    // departures. Each id must be equal or be the wildcard.
    return (r.events & event) && (r.vendor == LIBUSB_HOTPLUG_MATCH_ANY || r.vendor == d->model.vendor) &&
           (r.product == LIBUSB_HOTPLUG_MATCH_ANY || r.product == d->model.product);
}

// Queues an event for every context with a matching registration; the caller holds the bus lock.
void queueEvent(libusb_device* d, libusb_hotplug_event event)
{
    for (libusb_context* ctx : bus().contexts)
    {
        const bool wanted = std::any_of(ctx->registrations.begin(), ctx->registrations.end(),
                                        [&](const Registration& r) { return matches(r, d, event); });
        if (!wanted)
            continue;
        // Every queue entry takes its own reference: a device wanted by two contexts gains two,
        // and each event loop drops one.
        ref(d);
        ctx->pending.push_back({d, event});
    }
    bus().cv.notify_all();
}

// The caller holds the bus lock. No reference is added, so the result must not be used after the
// lock is released unless something else keeps the device alive.
libusb_device* find(kvusb::DeviceId id)
{
    for (libusb_device* d : bus().devices)
        if (d->id == id)
            return d;
    return nullptr;
}

// Builds a USB string descriptor: a length byte, a type byte, then two bytes for each character,
// low byte first. The text "AB" becomes 6, 3, 'A', 0, 'B', 0.
void putUtf16(std::vector<unsigned char>& out, const std::string& text)
{
    out.push_back(0);
    out.push_back(LIBUSB_DT_STRING);
    for (unsigned char c : text)
    {
        out.push_back(c);
        out.push_back(0);
    }
    // The total length is known only now, so it replaces the zero put in front at the start.
    out[0] = static_cast<unsigned char>(std::min<std::size_t>(out.size(), 255));
}

// The string of a descriptor index; false when the device has none.
bool stringOf(const libusb_device* d, int index, std::string* text)
{
    const kvusb::DeviceModel& m = d->model;
    // These indices must agree with the ones in the device descriptor and with 4 + i in the
    // configuration descriptor. Index 5, for example, gives the name of interfaces[1].
    if (index == 1)
        *text = m.manufacturer;
    else if (index == 2)
        *text = m.productName;
    else if (index == 3)
        *text = m.serial;
    else if (index >= 4 && std::size_t(index - 4) < m.interfaces.size())
        *text = m.interfaces[std::size_t(index - 4)].name;
    else
        return false;
    return true;
}

void fillDeviceDescriptor(const libusb_device* d, libusb_device_descriptor* out)
{
    // The class, subclass and protocol stay zero, which in USB means that each interface states
    // its own class.
    std::memset(out, 0, sizeof *out);
    out->bLength = LIBUSB_DT_DEVICE_SIZE;
    out->bDescriptorType = LIBUSB_DT_DEVICE;
    out->bcdUSB = 0x0300;
    // From USB 3.0 on this field is an exponent: 9 stands for packets of 512 bytes.
    out->bMaxPacketSize0 = 9;
    out->idVendor = d->model.vendor;
    out->idProduct = d->model.product;
    out->bcdDevice = d->model.release;
    out->iManufacturer = 1;
    out->iProduct = 2;
    out->iSerialNumber = 3;
    out->bNumConfigurations = 1;
}

} // namespace

// ---- The control interface of the tests ----

namespace kvusb {

bool isStandIn()
{
    return true;
}

DeviceId plug(const DeviceModel& model, std::shared_ptr<DeviceBackend> backend)
{
    auto* d = new libusb_device();
    d->model = model;
    d->backend = std::move(backend);
    // Listing the device and queueing its arrival under one lock means that a registration made at
    // the same time finds it in the list or gets the event. Callbacks do not run here but in the
    // event loop of each context.
    std::lock_guard<std::mutex> lock(bus().mutex);
    d->id = bus().nextId++;
    d->address = bus().nextAddress++;
    bus().devices.push_back(d);
    queueEvent(d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return d->id;
}

// Works in three steps: the device leaves the list under the lock, the backend is told without it,
// and the departure is queued under it again. An unknown id or a second unplug of the same device
// does nothing.
void unplug(DeviceId id)
{
    libusb_device* d = nullptr;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        d = find(id);
        if (!d)
            return;
        // Cleared before the backend is told, so a transfer that the backend then ends is reported
        // as LIBUSB_ERROR_NO_DEVICE, whatever the backend returns.
        d->present = false;
        bus().devices.erase(std::find(bus().devices.begin(), bus().devices.end(), d));
    }
    // Called without the bus lock, so the backend may use functions that take it. The reference of
    // the bus list is not released yet and keeps d alive.
    if (d->backend)
        d->backend->unplugged();
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        queueEvent(d, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    }
    unref(d);
}

void unplugAll()
{
    // The ids are copied first because unplug() takes the same non-recursive mutex and erases from
    // the list walked here.
    std::vector<DeviceId> ids;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        for (libusb_device* d : bus().devices)
            ids.push_back(d->id);
    }
    for (DeviceId id : ids)
        unplug(id);
}

std::size_t pluggedCount()
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    return bus().devices.size();
}

void setHotplugSupported(bool supported)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().hotplug = supported;
}

// The error holds for every later open until it is set to 0. Handles already open are not
// affected.
void setOpenError(DeviceId id, int error)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    if (libusb_device* d = find(id))
        d->openError = error;
}

void setClaimError(DeviceId id, int interfaceNumber, int error)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    if (libusb_device* d = find(id))
    {
        // The lock order is bus, then device. libusb_claim_interface takes the device mutex
        // without the bus mutex, so the two cannot deadlock.
        std::lock_guard<std::mutex> deviceLock(d->mutex);
        d->claimErrors[interfaceNumber] = error;
    }
}

int contextCount()
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    return static_cast<int>(bus().contexts.size());
}

} // namespace kvusb

// ---- libusb ----

KVUSB_EXPORT int libusb_init(libusb_context** ctx)
{
    auto* c = new libusb_context();
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().contexts.insert(c);
    if (ctx)
        *ctx = c;
    return LIBUSB_SUCCESS;
}

// No other thread may still be waiting for events on this context, since it is deleted here.
KVUSB_EXPORT void libusb_exit(libusb_context* ctx)
{
    if (!ctx)
        return;
    std::deque<PendingEvent> pending;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        bus().contexts.erase(ctx);
        // Unhandled events still own references. They are moved out here and dropped after the
        // lock is released, so a device or backend destroyed by the last one does not go down with
        // the bus locked.
        pending.swap(ctx->pending);
    }
    for (PendingEvent& e : pending)
        unref(e.device);
    delete ctx;
}

KVUSB_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    return LIBUSB_SUCCESS;
}

KVUSB_EXPORT int libusb_has_capability(uint32_t capability)
{
    if (capability == LIBUSB_CAP_HAS_HOTPLUG)
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        return bus().hotplug ? 1 : 0;
    }
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

KVUSB_EXPORT const char* libusb_error_name(int code)
{
    switch (code)
    {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

KVUSB_EXPORT const char* libusb_strerror(int code)
{
    return libusb_error_name(code);
}

KVUSB_EXPORT int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor,
                                                  int product, int, libusb_hotplug_callback_fn callback,
                                                  void* user, libusb_hotplug_callback_handle* handle)
{
    if (!ctx || !callback)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> present;
    Registration r;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        if (!bus().hotplug)
            return LIBUSB_ERROR_NOT_SUPPORTED;
        r.handle = ctx->nextHandle++;
        r.events = events;
        r.vendor = vendor;
        r.product = product;
        r.callback = callback;
        r.user = user;
        ctx->registrations.push_back(r);
        // The registration is already stored and the lock still held, so no device slips through
        // between this copy and the queued events. A registration for departures alone matches
        // nothing here.
        if (flags & LIBUSB_HOTPLUG_ENUMERATE)
            for (libusb_device* d : bus().devices)
                if (matches(r, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
                {
                    // The reference keeps the device alive for the callbacks below, which run
                    // without the bus lock so that they can call functions that take it.
                    ref(d);
                    present.push_back(d);
                }
    }
    // Stored before the callbacks run, so they can already read the handle.
    if (handle)
        *handle = r.handle;
    // As libusb does, devices already attached are reported from inside the registration.
    for (libusb_device* d : present)
    {
        callback(ctx, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user);
        unref(d);
    }
    return LIBUSB_SUCCESS;
}

KVUSB_EXPORT void libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    if (!ctx)
        return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    auto& regs = ctx->registrations;
    // An unknown handle removes nothing. Events already queued stay and are checked against the
    // registrations that the event loop finds.
    regs.erase(std::remove_if(regs.begin(), regs.end(), [&](const Registration& r) { return r.handle == handle; }),
               regs.end());
}

KVUSB_EXPORT int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int*)
{
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Without a timeval the wait lasts at most 60 seconds. A timeval of zero makes the call a
    // poll.
    const auto wait = tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                         : std::chrono::microseconds(60'000'000);
    std::deque<PendingEvent> events;
    std::vector<Registration> regs;
    {
        std::unique_lock<std::mutex> lock(bus().mutex);
        // The predicate ends the wait at once if something was queued earlier, and sends the
        // thread back to sleep when the wakeup was for another context.
        bus().cv.wait_for(lock, wait, [&] { return !ctx->pending.empty() || ctx->interrupted; });
        ctx->interrupted = false;
        // Events and registrations are taken out under the lock and used after it is released,
        // because callbacks may register, deregister or list devices, which lock the bus again.
        events.swap(ctx->pending);
        regs = ctx->registrations;
    }
    for (PendingEvent& e : events)
    {
        for (const Registration& r : regs)
            if (matches(r, e.device, e.event))
                r.callback(ctx, e.device, e.event, r.user);
        // Drops the reference of the queue. A callback that keeps the device must take its own
        // with libusb_ref_device.
        unref(e.device);
    }
    return LIBUSB_SUCCESS;
}

KVUSB_EXPORT int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

KVUSB_EXPORT int libusb_handle_events(libusb_context* ctx)
{
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

KVUSB_EXPORT void libusb_interrupt_event_handler(libusb_context* ctx)
{
    if (!ctx)
        return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    ctx->interrupted = true;
    // Wakes all waiters, because waking just one could pick a thread of another context and leave
    // this one asleep.
    bus().cv.notify_all();
}

KVUSB_EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    // The extra slot holds the null that ends the list, which libusb_free_device_list relies on to
    // find the end.
    auto** out = new libusb_device*[bus().devices.size() + 1];
    std::size_t n = 0;
    for (libusb_device* d : bus().devices)
    {
        ref(d);
        out[n++] = d;
    }
    out[n] = nullptr;
    *list = out;
    return static_cast<ssize_t>(n);
}

KVUSB_EXPORT void libusb_free_device_list(libusb_device** list, int unrefDevices)
{
    if (!list)
        return;
    // Without this flag the caller keeps one reference for each entry and has to drop them itself.
    if (unrefDevices)
        for (libusb_device** d = list; *d; ++d)
            unref(*d);
    delete[] list;
}

KVUSB_EXPORT libusb_device* libusb_ref_device(libusb_device* d)
{
    ref(d);
    return d;
}

KVUSB_EXPORT void libusb_unref_device(libusb_device* d)
{
    unref(d);
}

KVUSB_EXPORT uint8_t libusb_get_bus_number(libusb_device*)
{
    return 1;
}

KVUSB_EXPORT uint8_t libusb_get_device_address(libusb_device* d)
{
    return d->address;
}

KVUSB_EXPORT int libusb_get_device_descriptor(libusb_device* d, struct libusb_device_descriptor* out)
{
    fillDeviceDescriptor(d, out);
    return LIBUSB_SUCCESS;
}

// Builds a new tree of descriptors from the model at each call. The caller owns it and must return
// it through libusb_free_config_descriptor, which matches the new[] calls made here.
KVUSB_EXPORT int libusb_get_active_config_descriptor(libusb_device* d, struct libusb_config_descriptor** config)
{
    const kvusb::DeviceModel& m = d->model;
    auto* c = new libusb_config_descriptor();
    std::memset(c, 0, sizeof *c);
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bConfigurationValue = 1;
    c->bNumInterfaces = static_cast<std::uint8_t>(m.interfaces.size());
    auto* interfaces = new libusb_interface[m.interfaces.size()];
    for (std::size_t i = 0; i < m.interfaces.size(); ++i)
    {
        const kvusb::InterfaceModel& im = m.interfaces[i];
        // An interface whose endpoints are on a later alternate setting also has setting 0,
        // without endpoints, ahead of it.
        const bool zeroFirst = im.alternateSetting != 0;
        // With alternateSetting 1 there are two entries: alts[0] is setting 0 without endpoints
        // and alts[1] carries them. With alternateSetting 0 there is one entry.
        auto* alts = new libusb_interface_descriptor[zeroFirst ? 2 : 1];
        if (zeroFirst)
        {
            std::memset(&alts[0], 0, sizeof alts[0]);
            alts[0].bLength = LIBUSB_DT_INTERFACE_SIZE;
            alts[0].bDescriptorType = LIBUSB_DT_INTERFACE;
            alts[0].bInterfaceNumber = im.number;
            alts[0].bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
            alts[0].iInterface = static_cast<std::uint8_t>(4 + i);
            alts[0].endpoint = nullptr;
        }
        libusb_interface_descriptor* alt = &alts[zeroFirst ? 1 : 0];
        std::memset(alt, 0, sizeof *alt);
        alt->bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt->bDescriptorType = LIBUSB_DT_INTERFACE;
        alt->bInterfaceNumber = im.number;
        alt->bAlternateSetting = im.alternateSetting;
        alt->bNumEndpoints = static_cast<std::uint8_t>(im.endpoints.size());
        alt->bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
        alt->iInterface = static_cast<std::uint8_t>(4 + i);
        // At least one element is allocated, so the pointer is not null even for an interface
        // without endpoints, where bNumEndpoints is 0.
        auto* endpoints = new libusb_endpoint_descriptor[std::max<std::size_t>(im.endpoints.size(), 1)];
        for (std::size_t e = 0; e < im.endpoints.size(); ++e)
        {
            std::memset(&endpoints[e], 0, sizeof endpoints[e]);
            endpoints[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
            endpoints[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
            endpoints[e].bEndpointAddress = im.endpoints[e].address;
            endpoints[e].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
            endpoints[e].wMaxPacketSize = im.endpoints[e].maxPacketSize;
        }
        alt->endpoint = endpoints;
        interfaces[i].altsetting = alts;
        interfaces[i].num_altsetting = zeroFirst ? 2 : 1;
    }
    c->interface = interfaces;
    *config = c;
    return LIBUSB_SUCCESS;
}

KVUSB_EXPORT int libusb_get_config_descriptor(libusb_device* d, uint8_t index, struct libusb_config_descriptor** config)
{
    return index == 0 ? libusb_get_active_config_descriptor(d, config) : LIBUSB_ERROR_NOT_FOUND;
}

KVUSB_EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor* c)
{
    if (!c)
        return;
    // The counts in the descriptor drive the freeing, so a caller must leave them unchanged. An
    // empty setting 0 has a null endpoint pointer, which delete[] accepts.
    for (int i = 0; i < c->bNumInterfaces; ++i)
    {
        const libusb_interface& interface = c->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a)
            delete[] interface.altsetting[a].endpoint;
        delete[] interface.altsetting;
    }
    delete[] c->interface;
    delete c;
}

KVUSB_EXPORT int libusb_open(libusb_device* d, libusb_device_handle** handle)
{
    // Tested before the error set by a test, so an unplugged device reports that it is gone in any
    // case.
    if (!d->present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (const int error = d->openError.load())
        return error;
    auto* h = new libusb_device_handle();
    ref(d);
    h->device = d;
    *handle = h;
    return LIBUSB_SUCCESS;
}

KVUSB_EXPORT void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    // If the device was unplugged and this handle held the last reference, the device is deleted
    // here.
    unref(h->device);
    delete h;
}

// The pointer is borrowed: a caller that needs the device after closing the handle must take a
// reference first.
KVUSB_EXPORT libusb_device* libusb_get_device(libusb_device_handle* h)
{
    return h->device;
}

KVUSB_EXPORT int libusb_claim_interface(libusb_device_handle* h, int number)
{
    libusb_device* d = h->device;
    if (!d->present)
        return LIBUSB_ERROR_NO_DEVICE;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // An error set by a test wins over the check for the interface, so even an unknown number
        // can fail with a chosen code.
        const auto error = d->claimErrors.find(number);
        if (error != d->claimErrors.end() && error->second != 0)
            return error->second;
    }
    const bool known = std::any_of(d->model.interfaces.begin(), d->model.interfaces.end(),
                                   [&](const kvusb::InterfaceModel& i) { return i.number == number; });
    if (!known)
        return LIBUSB_ERROR_NOT_FOUND;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->claimed.insert(number);
    }
    // The claim is recorded and both locks are released by now, so the backend may call back into
    // the handle.
    if (d->backend)
        d->backend->claimed(number);
    return LIBUSB_SUCCESS;
}

KVUSB_EXPORT int libusb_release_interface(libusb_device_handle* h, int number)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    // The claim is dropped even when the device is gone, so a second release gives
    // LIBUSB_ERROR_NOT_FOUND.
    if (!h->claimed.erase(number))
        return LIBUSB_ERROR_NOT_FOUND;
    return h->device->present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

KVUSB_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* h, int number, int alternate)
{
    libusb_device* d = h->device;
    if (!d->present)
        return LIBUSB_ERROR_NO_DEVICE;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (!h->claimed.count(number))
            return LIBUSB_ERROR_NOT_FOUND;
    }
    // Every interface accepts setting 0 beside its own: one with alternateSetting 1 takes 0 and 1
    // and refuses 2.
    for (const kvusb::InterfaceModel& i : d->model.interfaces)
        if (i.number == number && (i.alternateSetting == alternate || alternate == 0))
            return LIBUSB_SUCCESS;
    return LIBUSB_ERROR_NOT_FOUND;
}

KVUSB_EXPORT int libusb_clear_halt(libusb_device_handle* h, unsigned char)
{
    return h->device->present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

KVUSB_EXPORT int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                                      int length, int* transferred, unsigned int timeout)
{
    int ignored = 0;
    // The count is zeroed before any check, so a caller does not read an old value after an error.
    int* count = transferred ? transferred : &ignored;
    *count = 0;
    libusb_device* d = h->device;
    if (!d->present)
        return LIBUSB_ERROR_NO_DEVICE;
    // The endpoint must belong to an interface claimed through this handle. An unknown endpoint
    // and an unclaimed interface give the same error.
    bool known = false;
    for (const kvusb::InterfaceModel& i : d->model.interfaces)
        for (const kvusb::EndpointModel& e : i.endpoints)
            if (e.address == endpoint)
            {
                std::lock_guard<std::mutex> lock(h->mutex);
                known = h->claimed.count(i.number) > 0;
            }
    if (!known)
        return LIBUSB_ERROR_NOT_FOUND;
    if (length < 0 || (!data && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    // No lock is held during the call, so unplug() can reach the backend from another thread while
    // a transfer waits there.
    const int rc = d->backend ? d->backend->bulkTransfer(endpoint, data, length, count, timeout)
                              : LIBUSB_ERROR_PIPE;
    // Tested again because the device may have been unplugged during the transfer. A count stored
    // by the backend is kept.
    return d->present ? rc : LIBUSB_ERROR_NO_DEVICE;
}

KVUSB_EXPORT int libusb_control_transfer(libusb_device_handle* h, uint8_t requestType, uint8_t request,
                                         uint16_t value, uint16_t, unsigned char* data, uint16_t length,
                                         unsigned int)
{
    libusb_device* d = h->device;
    if (!d->present)
        return LIBUSB_ERROR_NO_DEVICE;
    if ((requestType & LIBUSB_ENDPOINT_IN) == 0 || request != LIBUSB_REQUEST_GET_DESCRIPTOR)
        return LIBUSB_ERROR_PIPE;
    std::vector<unsigned char> answer;
    // The high byte is the descriptor type and the low byte its index: 0x0302 asks for type 3, a
    // string, with index 2, the product name.
    const int type = value >> 8;
    const int index = value & 0xFF;
    if (type == LIBUSB_DT_DEVICE)
    {
        libusb_device_descriptor descriptor;
        fillDeviceDescriptor(d, &descriptor);
        // Written byte by byte because USB sends 16-bit fields low byte first: 0x0300 goes out as
        // 0x00, 0x03. The closing 1, 2, 3, 1 are the string indices and the configuration count
        // and must agree with fillDeviceDescriptor().
        const unsigned char raw[LIBUSB_DT_DEVICE_SIZE] = {
            descriptor.bLength, descriptor.bDescriptorType, std::uint8_t(descriptor.bcdUSB),
            std::uint8_t(descriptor.bcdUSB >> 8), 0, 0, 0, descriptor.bMaxPacketSize0,
            std::uint8_t(descriptor.idVendor), std::uint8_t(descriptor.idVendor >> 8),
            std::uint8_t(descriptor.idProduct), std::uint8_t(descriptor.idProduct >> 8),
            std::uint8_t(descriptor.bcdDevice), std::uint8_t(descriptor.bcdDevice >> 8), 1, 2, 3, 1};
        answer.assign(raw, raw + sizeof raw);
    }
    else if (type == LIBUSB_DT_STRING && index == 0)
    {
        // String 0 is the table of languages: four bytes in all, with the single entry 0x0409, US
        // English.
        answer = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    }
    else if (type == LIBUSB_DT_STRING)
    {
        std::string text;
        if (!stringOf(d, index, &text))
            return LIBUSB_ERROR_PIPE;
        putUtf16(answer, text);
    }
    else
    {
        return LIBUSB_ERROR_PIPE;
    }
    // A short buffer gets the beginning of the descriptor and no error: the 18 bytes of the device
    // descriptor asked for with length 8 return 8.
    const std::size_t n = std::min<std::size_t>(answer.size(), length);
    if (n > 0)
        std::memcpy(data, answer.data(), n);
    return static_cast<int>(n);
}

KVUSB_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                    int length)
{
    // String 0 holds language codes, not text, and a length below 1 leaves no room for the closing
    // zero.
    if (index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char raw[255];
    const int n = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                          std::uint16_t((LIBUSB_DT_STRING << 8) | index), 0x0409, raw,
                                          sizeof raw, 1000);
    if (n < 0)
        return n;
    // raw[0] is the length the descriptor states for itself. Refusing one above n keeps the loop
    // below within the bytes received.
    if (n < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] > n)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // Takes one character from each pair of bytes and keeps a place for the closing zero. For "AB"
    // and length 2 it stores 'A' and 0 and returns 1. Characters outside ASCII become a question
    // mark.
    for (int i = 2; i + 1 < raw[0] && out < length - 1; i += 2)
        data[out++] = (raw[i + 1] != 0 || raw[i] > 0x7F) ? '?' : raw[i];
    data[out] = 0;
    return out;
}

// ---- Calls of other libusb users ----
// Libraries that a test program loads beside the driver (OpenCV's FireWire camera support, through
// libdc1394) link these calls too. The simulated devices answer synchronous transfers only, so an
// asynchronous transfer is allocated and freed as libusb does but never submitted.

KVUSB_EXPORT int libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_SUPER; // the device descriptor says USB 3.0
}

KVUSB_EXPORT int libusb_set_configuration(libusb_device_handle* h, int configuration)
{
    if (!h->device->present)
        return LIBUSB_ERROR_NO_DEVICE;
    return configuration == 1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND; // the one configuration
}

KVUSB_EXPORT int libusb_reset_device(libusb_device_handle* h)
{
    return h->device->present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

KVUSB_EXPORT struct libusb_transfer* libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    // The packet descriptors follow the structure in the same block, so their number has to be
    // known here. calloc leaves the flags and the buffer pointer zero.
    const std::size_t size =
        sizeof(libusb_transfer) + std::size_t(isoPackets) * sizeof(libusb_iso_packet_descriptor);
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (t)
        t->num_iso_packets = isoPackets;
    return t;
}

KVUSB_EXPORT void libusb_free_transfer(struct libusb_transfer* t)
{
    if (!t)
        return;
    // With this flag the buffer belongs to the transfer and must come from malloc or its
    // relatives, since std::free releases it.
    if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        std::free(t->buffer);
    std::free(t);
}

KVUSB_EXPORT int libusb_submit_transfer(struct libusb_transfer*)
{
    // The callback of the transfer is therefore not called, and the caller still has to free the
    // transfer.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

#pragma once

// Per-device driver contexts.
//
// Every module of the sensor driver keeps its module-wide record in a slot of the calling thread's
// current driver context instead of in a global. One process-wide default context serves a single
// sensor; each device owns a context of its own, and a thread works on a device by making that
// device's context current, so the same driver code runs once per device.
//
// Slots 0 to 26 are fixed slots, each with its own mutex; they are named by the addresses of the
// bytes of `KCContext_slotKeys`. Any other pointer used as a key goes to a keyed map that shares
// one mutex. The mutexes guard lookup, construction and replacement only: each module guards the
// contents of its own record.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

// Builds a new slot value from the user-data word; must never return null.
using KCContextSlotConstructor = void* (*)(void* userData);
// Destroys a slot value.
using KCContextSlotDestructor = void (*)(void* value);

namespace bv::driver {

// Number of fixed slots of a context.
inline constexpr int kContextFixedSlots = 27;

// Fixed slot numbers of the driver's modules.
enum ContextSlot : int
{
    kSlotDriverState = 0,
    kSlotControlClient = 1,
    kSlotFrameStreams = 2,
    kSlotImuStream = 3,
    kSlotHostLibrary = 5,
    kSlotServiceTable = 7,
    kSlotServiceManager = 8,
    kSlotConnectionLayer = 9,
    kSlotServiceChannels = 10,
    kSlotMarshal = 11,
    kSlotStreamer = 12,
    kSlotSystemService = 13,
    kSlotLoggerService = 15,
    kSlotVideoService = 16,
    kSlotDepthService = 17,
    kSlotMemoryPools = 18,
    kSlotWebcamService = 19,
    kSlotAlgService = 20,
    kSlotDriverLog = 21,
    kSlotPosSensorsService = 22,
    kSlotUsbHooks = 23,
    kSlotUsbStreams = 24,
    kSlotLogCallback = 25,
};

// The slots of one device. Held by shared references (handles, threads, the device object); when
// the last reference goes, the occupied fixed slots are destroyed in slot order 0 to 26, then the
// entries of the keyed map.
class Context
{
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The slot's value, built with constructor(userData) and stored with the destructor when the
    // slot is empty. Lookup and construction run under the slot's mutex, so concurrent callers get
    // one value. A constructor returning null throws std::runtime_error and stores nothing.
    void* getOrCreateSlot(const void* key, KCContextSlotConstructor constructor, void* userData,
                          KCContextSlotDestructor destructor);

    // The slot's value, or null; never constructs.
    void* getSlot(const void* key);

    // Replaces the slot's value and destructor. The same value only replaces the destructor; a
    // different value destroys the previous one; null empties the slot (destroying its value).
    void setSlot(const void* key, void* value, KCContextSlotDestructor destructor);

private:
    struct Entry
    {
        void* value = nullptr;
        KCContextSlotDestructor destructor = nullptr;
    };
    struct FixedSlot
    {
        std::mutex mutex;
        Entry entry;
    };

    // Index of a fixed slot for the key, or -1 for a key of the map.
    static int fixedIndex(const void* key);
    // Stores under the caller's lock; returns the entry to destroy afterwards.
    static Entry replace(Entry& entry, void* value, KCContextSlotDestructor destructor);

    std::array<FixedSlot, kContextFixedSlots> m_fixed;
    std::mutex m_mapMutex;
    std::unordered_map<const void*, Entry> m_map;
};

// Makes a device's context current for the lifetime of the scope. On exit the thread's previous
// context of its own is made current again; a thread that had none keeps the device's context.
class ContextScope
{
public:
    explicit ContextScope(std::shared_ptr<Context> context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    std::shared_ptr<Context> m_previous;
};

// The calling thread's own current context (null when it has none).
std::shared_ptr<Context> threadContext();
// The thread's own context, else the default one.
std::shared_ptr<Context> currentContext();
// Makes `context` the thread's current context (null clears it).
void setThreadContext(std::shared_ptr<Context> context);

// The slot record of a module, built on first use: `T` is default-constructed (zero-filled for
// plain records) and deleted with the context.
template <typename T>
T* moduleRecord(int slot);

} // namespace bv::driver

// A shared reference to a context in the form that crosses the plain-function boundary.
struct KCContextHandle
{
    std::shared_ptr<bv::driver::Context> context;
};

// The keys of the fixed slots: key n is the address of byte n.
extern const unsigned char KCContext_slotKeys[bv::driver::kContextFixedSlots];

// The calling thread's current context, or the default context when the thread has none.
bv::driver::Context* KCContext_current();
bool KCContext_threadHasContext();
bool KCContext_isDefault(const bv::driver::Context* context);
// A handle to a new, empty context.
KCContextHandle* KCContext_create();
// Drops the handle's reference and frees it; null is ignored.
void KCContext_releaseHandle(KCContextHandle* handle);
// A new handle to the current context (the thread's, else the default).
KCContextHandle* KCContext_copyCurrent();
// With a handle: its context becomes the thread's current one and the handle is released. With
// null: the thread's own context is cleared, so the default applies again.
void KCContext_makeCurrent(KCContextHandle* handle);
void* KCContext_getOrCreateSlot(bv::driver::Context* context, const void* key,
                                KCContextSlotConstructor constructor, void* userData,
                                KCContextSlotDestructor destructor);
void* KCContext_getSlot(bv::driver::Context* context, const void* key);
void KCContext_setSlot(bv::driver::Context* context, const void* key, void* value,
                       KCContextSlotDestructor destructor);

namespace bv::driver {

template <typename T>
T* moduleRecord(int slot)
{
    auto construct = [](void*) -> void* { return new T(); };
    auto destroy = [](void* value) { delete static_cast<T*>(value); };
    return static_cast<T*>(KCContext_getOrCreateSlot(KCContext_current(), &KCContext_slotKeys[slot],
                                                     construct, nullptr, destroy));
}

} // namespace bv::driver

/*
 * Keeps per-context values in slots identified by the address of a key, and tracks which context
 * each thread uses. Keys that point into KCContext_slotKeys select a fixed slot with its own
 * mutex; other keys go to a map behind one shared mutex. A slot's value is built on first request
 * and handed to its destructor function when it is replaced or the context dies. A thread without
 * a context of its own falls back to one default context for the process. The KCContext functions
 * wrap all this for callers that hold handles or raw pointers.
 */
#include "driver/Context.h"

#include <stdexcept>
#include <utility>

// Only the addresses of these bytes matter; their content is not read here. KCContext_slotKeys + 3
// is the key of fixed slot 3.
const unsigned char KCContext_slotKeys[bv::driver::kContextFixedSlots] = {};

namespace bv::driver {

namespace {

// The keyed map starts small: most contexts hold only fixed slots.
constexpr std::size_t kMapInitialBuckets = 8;

const char* const kNullSlotValue = "KCContextSlotConstructor should never return null!";

// Built on first use; the initialization of a function-local static is thread-safe, so threads
// racing here get the same context.
std::shared_ptr<Context>& defaultContext()
{
    static std::shared_ptr<Context> context = std::make_shared<Context>();
    return context;
}

thread_local std::shared_ptr<Context> t_current;

} // namespace

Context::Context() : m_map(kMapInitialBuckets)
{
    m_map.max_load_factor(1.0f);
}

// Takes no locks, so no other thread may still be using the context. Fixed slots are destroyed
// before the keyed ones, whose order is unspecified.
Context::~Context()
{
    for (FixedSlot& slot : m_fixed) {
        if (slot.entry.value && slot.entry.destructor)
            slot.entry.destructor(slot.entry.value);
        slot.entry = Entry{};
    }
    for (auto& [key, entry] : m_map) {
        if (entry.value && entry.destructor)
            entry.destructor(entry.value);
    }
    m_map.clear();
}

int Context::fixedIndex(const void* key)
{
    const auto* byte = static_cast<const unsigned char*>(key);
    if (byte >= KCContext_slotKeys && byte < KCContext_slotKeys + kContextFixedSlots)
        return static_cast<int>(byte - KCContext_slotKeys);
    return -1;
}

Context::Entry Context::replace(Entry& entry, void* value, KCContextSlotDestructor destructor)
{
    // Setting the value a slot already holds changes only its destructor. The empty entry returned
    // tells the caller that there is nothing to destroy; returning the old one would destroy a
    // value still in use.
    if (value == entry.value) {
        entry.destructor = destructor;
        return Entry{};
    }
    Entry previous = entry;
    entry.value = value;
    entry.destructor = value ? destructor : nullptr;
    return previous;
}

namespace {

void destroyEntry(void* value, KCContextSlotDestructor destructor)
{
    if (value && destructor)
        destructor(value);
}

void* construct(KCContextSlotConstructor constructor, void* userData)
{
    void* value = constructor(userData);
    if (!value)
        throw std::runtime_error(kNullSlotValue);
    return value;
}

} // namespace

void* Context::getOrCreateSlot(const void* key, KCContextSlotConstructor constructor,
                               void* userData, KCContextSlotDestructor destructor)
{
    const int index = fixedIndex(key);
    if (index >= 0) {
        FixedSlot& slot = m_fixed[index];
        // The constructor runs with this mutex held, so concurrent callers get one shared value
        // instead of building two. It must not ask for the same slot again, since std::mutex is
        // not recursive; for keyed slots that extends to every key in the map.
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (!slot.entry.value) {
            slot.entry.value = construct(constructor, userData);
            slot.entry.destructor = destructor;
        }
        return slot.entry.value;
    }
    std::lock_guard<std::mutex> lock(m_mapMutex);
    Entry& entry = m_map[key];
    if (!entry.value) {
        try {
            entry.value = construct(constructor, userData);
        } catch (...) {
            // m_map[key] has already inserted an empty entry, which is removed again when the
            // constructor throws or returns null, so a failed attempt leaves no trace and the next
            // call retries.
            m_map.erase(key);
            throw;
        }
        entry.destructor = destructor;
    }
    return entry.value;
}

void* Context::getSlot(const void* key)
{
    const int index = fixedIndex(key);
    if (index >= 0) {
        std::lock_guard<std::mutex> lock(m_fixed[index].mutex);
        return m_fixed[index].entry.value;
    }
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto found = m_map.find(key);
    return found == m_map.end() ? nullptr : found->second.value;
}

void Context::setSlot(const void* key, void* value, KCContextSlotDestructor destructor)
{
    Entry previous;
    const int index = fixedIndex(key);
    if (index >= 0) {
        std::lock_guard<std::mutex> lock(m_fixed[index].mutex);
        previous = replace(m_fixed[index].entry, value, destructor);
        destroyEntry(previous.value, previous.destructor);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mapMutex);
    // A null value removes the key, so looking it up first avoids inserting an entry only to erase
    // it.
    if (!value) {
        auto found = m_map.find(key);
        if (found == m_map.end())
            return;
        previous = found->second;
        m_map.erase(found);
    } else {
        previous = replace(m_map[key], value, destructor);
    }
    destroyEntry(previous.value, previous.destructor);
}

std::shared_ptr<Context> threadContext()
{
    return t_current;
}

std::shared_ptr<Context> currentContext()
{
    return t_current ? t_current : defaultContext();
}

void setThreadContext(std::shared_ptr<Context> context)
{
    t_current = std::move(context);
}

ContextScope::ContextScope(std::shared_ptr<Context> context) : m_previous(t_current)
{
    t_current = std::move(context);
}

ContextScope::~ContextScope()
{
    if (m_previous)
        t_current = std::move(m_previous);
}

} // namespace bv::driver

using bv::driver::Context;

Context* KCContext_current()
{
    // The raw pointer carries no ownership: it stays valid only while the thread's current
    // context, or another holder, keeps the context alive.
    Context* own = bv::driver::t_current.get();
    return own ? own : bv::driver::defaultContext().get();
}

bool KCContext_threadHasContext()
{
    return static_cast<bool>(bv::driver::t_current);
}

bool KCContext_isDefault(const Context* context)
{
    return context && context == bv::driver::defaultContext().get();
}

KCContextHandle* KCContext_create()
{
    return new KCContextHandle{std::make_shared<Context>()};
}

void KCContext_releaseHandle(KCContextHandle* handle)
{
    delete handle;
}

// The handle shares the context and does not duplicate its slots.
KCContextHandle* KCContext_copyCurrent()
{
    return new KCContextHandle{bv::driver::currentContext()};
}

// Consumes the handle: the thread takes its own share of the context before the handle is deleted,
// so the caller must not use or release it afterwards. Null returns the thread to the default
// context.
void KCContext_makeCurrent(KCContextHandle* handle)
{
    if (!handle) {
        bv::driver::t_current.reset();
        return;
    }
    bv::driver::t_current = handle->context;
    KCContext_releaseHandle(handle);
}

void* KCContext_getOrCreateSlot(Context* context, const void* key,
                                KCContextSlotConstructor constructor, void* userData,
                                KCContextSlotDestructor destructor)
{
    return context->getOrCreateSlot(key, constructor, userData, destructor);
}

void* KCContext_getSlot(Context* context, const void* key)
{
    return context->getSlot(key);
}

void KCContext_setSlot(Context* context, const void* key, void* value,
                       KCContextSlotDestructor destructor)
{
    context->setSlot(key, value, destructor);
}

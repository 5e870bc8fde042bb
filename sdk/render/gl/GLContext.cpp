#include "render/gl/GLContext.h"

#include "base/Log.h"
#include "egl/HiddenGLContext.h"
#include "render/gl/GLEntryPoints.h"

#include <GL/glew.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace bv {

namespace {

// A live context and the thread it is current on (default id: none).
struct ContextRecord {
    OpenGLContextWrapper* context;
    std::thread::id boundThread;
};

// The global list of contexts made here.
struct ContextList {
    std::mutex mutex;
    std::vector<ContextRecord> records;

    ContextRecord* find(const OpenGLContextWrapper* context)
    {
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const ContextRecord& r) { return r.context == context; });
        return it == records.end() ? nullptr : &*it;
    }
};

ContextList& contextList()
{
    static ContextList list;
    return list;
}

// The context of this layer the calling thread made current last.
thread_local OpenGLContextWrapper* t_currentWrapper = nullptr;

// Unbinds, when its thread ends, the context this layer left current on that thread: work that
// renders on a thread of its own (a capture session's delivery thread, a queue's worker) may end
// with its context still bound, and a context bound to a thread that is gone could never be made
// current anywhere else, nor destroyed.
struct ThreadBindingRelease {
    ~ThreadBindingRelease()
    {
        if (t_currentWrapper)
            makeGLContextCurrent(nullptr);
    }
};
thread_local ThreadBindingRelease t_bindingRelease;

// Drops the calling thread's record when something below this layer changed the binding (the
// platform layer's own calls); the list's lock is held.
void forgetStaleBindingLocked(ContextList& list)
{
    if (!t_currentWrapper)
        return;
    if (kvegl::HiddenGLContext::current() == t_currentWrapper->hiddenContext())
        return;
    if (ContextRecord* record = list.find(t_currentWrapper))
        if (record->boundThread == std::this_thread::get_id())
            record->boundThread = std::thread::id();
    t_currentWrapper = nullptr;
}

} // namespace

OpenGLContextWrapper::OpenGLContextWrapper(std::unique_ptr<kvegl::HiddenGLContext> context)
    : m_context(std::move(context))
{
}

OpenGLContextWrapper::~OpenGLContextWrapper() = default;

OpenGLContextWrapper* createSharedGLContext(OpenGLContextWrapper* share)
{
    ContextList& list = contextList();
    std::lock_guard<std::mutex> lock(list.mutex);
    if (share && !list.find(share)) {
        BV_LOG_ERROR("createSharedGLContext: the context to share with is not a live GL context");
        return nullptr;
    }
    auto hidden = kvegl::HiddenGLContext::create(share ? share->hiddenContext() : nullptr);
    if (!hidden)
        return nullptr;
    auto* made = new OpenGLContextWrapper(std::move(hidden));
    list.records.push_back({made, std::thread::id()});
    return made;
}

void destroyGLContext(OpenGLContextWrapper*& context)
{
    if (!context)
        return;
    ContextList& list = contextList();
    std::lock_guard<std::mutex> lock(list.mutex);
    forgetStaleBindingLocked(list);
    ContextRecord* record = list.find(context);
    if (!record) {
        BV_LOG_ERROR("destroyGLContext: not a live GL context");
        return;
    }
    const std::thread::id self = std::this_thread::get_id();
    if (record->boundThread != std::thread::id() && record->boundThread != self) {
        BV_LOG_ERROR("destroyGLContext: the GL context is current on another thread");
        return;
    }
    if (t_currentWrapper == context) {
        kvegl::HiddenGLContext::setCurrent(nullptr);
        t_currentWrapper = nullptr;
    }
    list.records.erase(list.records.begin() + (record - list.records.data()));
    delete context;
    context = nullptr;
}

OpenGLContextWrapper* currentGLContext()
{
    if (!t_currentWrapper)
        return nullptr;
    ContextList& list = contextList();
    std::lock_guard<std::mutex> lock(list.mutex);
    forgetStaleBindingLocked(list);
    return t_currentWrapper;
}

bool makeGLContextCurrent(OpenGLContextWrapper* context)
{
    ContextList& list = contextList();
    std::lock_guard<std::mutex> lock(list.mutex);
    forgetStaleBindingLocked(list);
    const std::thread::id self = std::this_thread::get_id();
    ContextRecord* previous = t_currentWrapper ? list.find(t_currentWrapper) : nullptr;
    if (!context) {
        const bool unbound = kvegl::HiddenGLContext::setCurrent(nullptr);
        if (previous)
            previous->boundThread = std::thread::id();
        t_currentWrapper = nullptr;
        return unbound;
    }
    ContextRecord* record = list.find(context);
    if (!record) {
        BV_LOG_ERROR("makeGLContextCurrent: not a live GL context");
        return false;
    }
    if (record->boundThread != std::thread::id() && record->boundThread != self) {
        BV_LOG_ERROR("makeGLContextCurrent: the GL context is current on another thread");
        return false;
    }
    if (!context->hiddenContext()->makeCurrent()) {
        BV_LOG_ERROR("makeGLContextCurrent: the GL context cannot be made current");
        // The platform leaves the previous binding in place on failure.
        return false;
    }
    if (previous)
        previous->boundThread = std::thread::id();
    record->boundThread = self;
    t_currentWrapper = context;
    // The thread's release is made with its first binding (a thread-local object is constructed
    // on first use).
    static_cast<void>(&t_bindingRelease);
    loadGLEntryPoints();
    return true;
}

OpenGLContextWrapper* switchGLContext(OpenGLContextWrapper* context)
{
    OpenGLContextWrapper* previous = currentGLContext();
    makeGLContextCurrent(context);
    return previous;
}

ScopedGLContext::ScopedGLContext() : m_previous(currentGLContext()) {}

ScopedGLContext::ScopedGLContext(OpenGLContextWrapper* context) : m_previous(currentGLContext())
{
    m_bound = makeGLContextCurrent(context);
}

ScopedGLContext::~ScopedGLContext()
{
    if (currentGLContext() != m_previous)
        makeGLContextCurrent(m_previous);
}

} // namespace bv

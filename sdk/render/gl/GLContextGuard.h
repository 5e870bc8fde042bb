#pragma once

// Lets any thread do GL work on the objects of one share group: enter makes a context that
// shares objects with the guard's base context current on the calling thread (one context per
// thread, made on first use) and takes the guard's lock, so that the threads that go through the
// guard use GL one at a time; leave makes the thread's previous context current again and
// releases the lock. Entries nest on one thread. A thread whose current context is the base
// context itself keeps it.
//
// The guard makes a root context of its own that shares with the base context, and makes every
// per-thread context share with the root, so the share group stays usable after the base
// context is gone. Its destructor destroys all of these; no thread may be inside it then.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace bv {

class OpenGLContextWrapper;

class GLContextGuard
{
public:
    // Null when no context can share with base (base is not a live context of the GL layer).
    static std::shared_ptr<GLContextGuard> create(OpenGLContextWrapper* base);
    ~GLContextGuard();
    GLContextGuard(const GLContextGuard&) = delete;
    GLContextGuard& operator=(const GLContextGuard&) = delete;

    // False, with nothing held, when the thread's context cannot be made or made current.
    bool enter();
    // Undoes one successful enter.
    void leave();

    // Per-thread contexts made so far.
    size_t threadContextCount() const;

    // enter for a scope; check entered().
    class Scope
    {
    public:
        explicit Scope(GLContextGuard* guard) : m_guard(guard && guard->enter() ? guard : nullptr) {}
        ~Scope()
        {
            if (m_guard)
                m_guard->leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool entered() const { return m_guard != nullptr; }

    private:
        GLContextGuard* m_guard;
    };

private:
    GLContextGuard(OpenGLContextWrapper* base, OpenGLContextWrapper* root);

    struct ThreadState
    {
        OpenGLContextWrapper* context = nullptr; // made for the thread, null until needed
        OpenGLContextWrapper* previous = nullptr;
        int32_t depth = 0;
        bool switched = false; // enter made a context current (not kept the base one)
    };

    OpenGLContextWrapper* m_base;
    OpenGLContextWrapper* m_root;
    // Serialises GL work of the threads inside; taken again by nested entries.
    std::recursive_mutex m_lock;
    // Guarded by m_mapMutex (read by threadContextCount without the GL lock).
    mutable std::mutex m_mapMutex;
    std::unordered_map<std::thread::id, ThreadState> m_threads;
};

} // namespace bv

#pragma once

// A fence behind one frame's worth of asynchronous read-backs: placed once after the frame's
// reads were issued, then queried by whichever thread wants the pixels, with a context of the
// same share group current. A signalled fence is deleted and remembered, so later queries need
// no GL. Thread-safe (one mutex).
//
// place and query are virtual so that tests can script when a frame's reads finish.

#include <cstdint>
#include <memory>
#include <mutex>

namespace bv {

class GLContextGuard;

class GLFrameFence
{
public:
    enum State : int32_t {
        NotPlaced = 0,
        Pending = 1,
        Signalled = 2,
    };

    // guard, when given, is entered to delete a fence that is still pending at destruction.
    explicit GLFrameFence(std::shared_ptr<GLContextGuard> guard = nullptr);
    virtual ~GLFrameFence();
    GLFrameFence(const GLFrameFence&) = delete;
    GLFrameFence& operator=(const GLFrameFence&) = delete;

    // Inserts the fence behind every command issued so far (glFenceSync). Placing again replaces
    // a pending fence.
    virtual void place();
    // Waits up to timeoutNanoseconds (0: just looks) with the flush bit. A failed wait counts as
    // signalled: the pixels are then waited for inside the driver when the buffer is mapped.
    virtual State query(uint64_t timeoutNanoseconds);

protected:
    std::mutex m_mutex;

private:
    void* m_sync = nullptr;
    bool m_signalled = false;
    std::shared_ptr<GLContextGuard> m_guard;
};

} // namespace bv

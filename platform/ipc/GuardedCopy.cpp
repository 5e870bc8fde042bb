#include "ipc/GuardedCopy.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace kvipc {

namespace {

// One guarded copy in progress: its thread, the source bytes and where to return to.
struct Guard {
    pthread_t thread;
    const uint8_t* begin;
    const uint8_t* end;
    sigjmp_buf jump;
};

// Copies in progress at once; a copy that finds no free slot runs unguarded (as every copy did
// before), which only threads beyond this many copying at the same instant can meet.
constexpr int kGuardSlots = 64;
std::atomic<Guard*> g_guards[kGuardSlots];
struct sigaction g_previous;
std::once_flag g_installed;

void onBusError(int signal, siginfo_t* info, void* context)
{
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    const pthread_t self = pthread_self();
    for (auto& slot : g_guards) {
        Guard* guard = slot.load(std::memory_order_acquire);
        if (guard && pthread_equal(guard->thread, self) && address >= guard->begin && address < guard->end)
            siglongjmp(guard->jump, 1);
    }
    // Not a guarded access's fault: what was there before handles it, with the signals blocked
    // that it was installed to run with (this handler runs with none added).
    const bool handled = (g_previous.sa_flags & SA_SIGINFO) ||
                         (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN);
    if (handled) {
        sigset_t blocked = g_previous.sa_mask;
        if (!(g_previous.sa_flags & SA_NODEFER))
            sigaddset(&blocked, SIGBUS);
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &blocked, &before);
        if (g_previous.sa_flags & SA_SIGINFO)
            g_previous.sa_sigaction(signal, info, context);
        else
            g_previous.sa_handler(signal);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    // The default action: returning repeats the faulting access, which now ends the process as
    // it would have without this handler (a fault's SIGBUS cannot be ignored).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

void install()
{
    // SIGBUS stays unblocked while the handler runs (SA_NODEFER), so that the jump out of it
    // leaves the thread's signal mask as it was: a guarded access then needs no system call to
    // save and restore the mask.
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
}

} // namespace

namespace {

// Runs `body(argument)` with faults on [begin, begin + length) turned into a false return. The
// body must be plain code (see the header): it is left by siglongjmp when it faults.
bool runGuarded(const void* begin, size_t length, void (*body)(void*), void* argument)
{
    std::call_once(g_installed, install);
    Guard guard;
    guard.thread = pthread_self();
    guard.begin = static_cast<const uint8_t*>(begin);
    guard.end = guard.begin + length;
    std::atomic<Guard*>* taken = nullptr;
    for (auto& slot : g_guards) {
        Guard* none = nullptr;
        if (slot.compare_exchange_strong(none, &guard, std::memory_order_acq_rel)) {
            taken = &slot;
            break;
        }
    }
    if (!taken) {
        body(argument);
        return true;
    }
    // The mask is not saved (0): the handler leaves it as it found it (see install).
    if (sigsetjmp(guard.jump, 0) != 0) {
        taken->store(nullptr, std::memory_order_release);
        return false;
    }
    body(argument);
    taken->store(nullptr, std::memory_order_release);
    return true;
}

struct Copy {
    void* destination;
    const void* source;
    size_t length;
};

struct WordOperation {
    uint64_t* word;
    uint64_t operand;  // the addend, or the desired value
    uint64_t value;    // the value read, the expected (then the found) value, or the previous one
    bool exchanged;
};

} // namespace

namespace {

// The copy under the guard of the mapped side (source or destination).
bool copyGuarded(void* destination, const void* source, size_t length, const void* mapped)
{
    if (length == 0)
        return true;
    Copy copy{destination, source, length};
    return runGuarded(mapped, length,
                      [](void* argument) {
                          const Copy& c = *static_cast<Copy*>(argument);
                          std::memcpy(c.destination, c.source, c.length);
                      },
                      &copy);
}

} // namespace

bool copyFromSharedMapping(void* destination, const void* source, size_t length)
{
    return copyGuarded(destination, source, length, source);
}

bool copyToSharedMapping(void* destination, const void* source, size_t length)
{
    return copyGuarded(destination, source, length, destination);
}

bool guardedLoad(const uint64_t* word, uint64_t& value)
{
    WordOperation operation{const_cast<uint64_t*>(word), 0, 0, false};
    const bool done = runGuarded(word, sizeof(*word),
                                 [](void* argument) {
                                     auto& o = *static_cast<WordOperation*>(argument);
                                     o.value = __atomic_load_n(o.word, __ATOMIC_SEQ_CST);
                                 },
                                 &operation);
    if (done)
        value = operation.value;
    return done;
}

bool guardedCompareExchange(uint64_t* word, uint64_t& expected, uint64_t desired, bool& exchanged)
{
    WordOperation operation{word, desired, expected, false};
    const bool done = runGuarded(word, sizeof(*word),
                                 [](void* argument) {
                                     auto& o = *static_cast<WordOperation*>(argument);
                                     o.exchanged = __atomic_compare_exchange_n(o.word, &o.value, o.operand, false,
                                                                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
                                 },
                                 &operation);
    if (done) {
        expected = operation.value;
        exchanged = operation.exchanged;
    }
    return done;
}

bool guardedFetchAdd(uint64_t* word, uint64_t addend, uint64_t& previous)
{
    WordOperation operation{word, addend, 0, false};
    const bool done = runGuarded(word, sizeof(*word),
                                 [](void* argument) {
                                     auto& o = *static_cast<WordOperation*>(argument);
                                     o.value = __atomic_fetch_add(o.word, o.operand, __ATOMIC_SEQ_CST);
                                 },
                                 &operation);
    if (done)
        previous = operation.value;
    return done;
}

} // namespace kvipc

#pragma once

// The driver's operating-system layer: threads, auto-reset events, mutexes, message queues,
// timers, clocks and sleeping, plus rate-limited log summaries.
//
// Threads started here run in their creator's driver context (driver/Context.h), so a module's
// worker threads see the same slot records as the code that started them. Waits use condition
// variables with deadlines on the monotonic clock. Functions return 0 on success and 1 on failure
// unless stated otherwise.

#include <cstdint>
#include <memory>

// ---- Threads ----

struct OS_LYRG_threadT; // a started, joinable thread

struct OS_LYRG_threadParams
{
    OS_LYRG_threadT* threadHandle = nullptr; // out: the started thread
    int (*func)(void* arg) = nullptr;        // runs in the new thread; its result is ignored
    void* param = nullptr;
    const char* name = nullptr;              // thread name for debuggers (cut to 15 bytes)
    int id = 0;                              // the module's thread number (diagnostics only)
};

// Starts the thread in the creator's current driver context and returns once it runs. Null
// parameters or a null function throw std::runtime_error.
OS_LYRG_threadT* OS_LYRG_createThread(OS_LYRG_threadParams* params);
// Joins the thread and frees its record: 0. Called by the thread on itself it joins nothing,
// keeps the record and returns EDEADLK.
int OS_LYRG_waitForThread(OS_LYRG_threadT* thread);

// ---- Events (auto-reset) ----

struct OS_LYRG_eventT;
using OS_LYRG_event = OS_LYRG_eventT*;

OS_LYRG_event OS_LYRG_createEvent();
int OS_LYRG_setEvent(OS_LYRG_event event);
// 0 when the event was set within `msec` (the flag is cleared), 1 on time-out.
int OS_LYRG_waitEvent(OS_LYRG_event event, std::uint32_t msec);
int OS_LYRG_releaseEvent(OS_LYRG_event event);

// ---- Mutexes ----

struct OS_LYRG_mutexT
{
    void* handle = nullptr; // null until created
};

int OS_LYRG_createMutex(OS_LYRG_mutexT* mutex);
int OS_LYRG_lockMutex(OS_LYRG_mutexT* mutex);
int OS_LYRG_unlockMutex(OS_LYRG_mutexT* mutex);
int OS_LYRG_releaseMutex(OS_LYRG_mutexT* mutex);

// ---- Message queues ----

struct OS_LYRG_msgQueImpl;

// A queue of byte messages. The creator fills in the depth (and, for diagnostics, the name and
// message size) before OS_LYRG_createMsgQue.
struct OS_LYRG_msgQueT
{
    std::uint16_t maxMsgs = 0;
    std::uint32_t msgSize = 0;
    char name[32] = {};
    OS_LYRG_msgQueImpl* queue = nullptr;
};

int OS_LYRG_createMsgQue(OS_LYRG_msgQueT* que);
// Copies the bytes into a new message at the back without waiting; 1 when full or missing.
int OS_LYRG_sendMsg(OS_LYRG_msgQueT* que, const void* data, std::uint32_t length);
// Waits up to `msec` for the oldest message. When it fits `*length` bytes it is copied, *length
// becomes its size and 0 is returned; otherwise (none, no queue, too large: the message is lost)
// *length becomes 0 and 1 is returned.
int OS_LYRG_recvMsg(OS_LYRG_msgQueT* que, void* buffer, std::uint32_t* length, std::uint32_t msec);
// Number of queued messages (0 without a queue).
std::uint32_t OS_LYRG_msgCount(const OS_LYRG_msgQueT* que);
// Drops every message, waits until no receiver is waiting, destroys the queue and clears the
// handle.
int OS_LYRG_deleteMsgQue(OS_LYRG_msgQueT* que);

// ---- Timers ----

struct OS_LYRG_runningTimer;

struct OS_LYRG_timeSpec
{
    std::uint16_t sec = 0;
    std::uint32_t nsec = 0;
};

// A timer calling `funcCb(argP)` after the initial delay and then every period (no period: once).
struct OS_LYRG_timerT
{
    void (*funcCb)(void* argP) = nullptr;
    void* argP = nullptr;
    std::shared_ptr<OS_LYRG_runningTimer> running;
    OS_LYRG_timeSpec firstExpiry;
    OS_LYRG_timeSpec interval;
};

// Cancels the record's running timer, if any, then starts a new timer thread unless the initial
// delay and the period are both zero. Returns 0.
int OS_LYRG_setTimer(OS_LYRG_timerT* timer);
// Cancels and forgets the running timer. Returns only after a callback in progress has finished,
// so nothing runs on state that the caller tears down next; called from inside the callback it only
// marks the cancel. Returns 0.
int OS_LYRG_cancelTimer(OS_LYRG_timerT* timer);

// ---- Clocks ----

// The monotonic clock in nanoseconds.
std::uint64_t OS_LYRG_getTimeNsec();
// The monotonic clock split into seconds and milliseconds; either may be null.
void OS_LYRG_getTime(std::uint32_t* sec, std::uint16_t* msec);
// The wall clock split into seconds and microseconds; either may be null.
void OS_LYRG_getUsecTime(std::uint32_t* sec, std::uint32_t* usec);
// Milliseconds elapsed since an earlier OS_LYRG_getTime reading (modulo 65,536; 0 for a reading
// from the future).
std::uint16_t OS_LYRG_deltaMsec(std::uint32_t sec, std::uint16_t msec);
// The same with "now" given, for callers that already hold a reading.
std::uint16_t OS_LYRG_deltaMsecAt(std::uint32_t sec, std::uint16_t msec, std::uint32_t nowSec,
                                  std::uint16_t nowMsec);
void OS_LYRG_usleep(std::uint32_t usec);

// ---- Rate-limited log summaries ----

// One message that may flood the log: callers add 1 to `count` for each occurrence they suppress
// and call LOGG_ratelimit both while dropping and once the condition has cleared.
struct LOGG_ratelimitT
{
    std::int32_t lastReportMs = 0;
    std::uint32_t count = 0;
    char text[256] = {};
};

// Writes "<name>: <text up to its first line break> [x<count>]" at `level` when more than
// `intervalMs` have passed since the last report, then restarts the count; a negative interval
// writes nothing.
void LOGG_ratelimit(int level, const char* name, LOGG_ratelimitT* record, int intervalMs);
// The same with the monotonic millisecond reading given.
void LOGG_ratelimitAt(int level, const char* name, LOGG_ratelimitT* record, int intervalMs,
                      std::uint32_t nowMs);

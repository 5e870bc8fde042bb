/*
 * Turns each client call into one request and one reply over shared memory. A call packs its
 * arguments into bytes or a string writer, and perform() takes the lock of the request's channel
 * kind, drops stale replies, sends, and waits until a reply, the deadline or a disconnect; a
 * reader lambda then decodes the reply while it is still locked. Beside the calls, a watcher
 * thread polls the service's activity: it closes the channel when the service goes and opens it
 * again when one is back. The two sides meet in shouldDisconnect, which ends calls early, and in
 * the four kind locks, which keep the buffers in place during an exchange.
 */
#include "xr/client/XRIPCClient.h"

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCObjects.h"
#include "xr/channel/XRMeshes.h"
#include "xr/ipc/XRLog.h"
#include "xr/wire/InternalStateWire.h"

#include <KV/FrameContainers.h>
#include <KV/XRWireFormat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace KV {

namespace {

using Writer = XRIPCChannel::Writer;
using Bytes = std::vector<uint8_t>;

// Sending takes fewer values than this, so at most 15, while a reply may carry all 16.
constexpr int32_t kClientMaxPropertyValues = 16;
// What the exchange helpers answer when no reply was read.
constexpr int32_t kFailedExchange = -2;

// Adds the value's bytes as they lie in memory, so T must be trivially copyable and its layout
// must be the one the service reads. No padding goes between values: an int32_t followed by a
// double takes 4 + 8 = 12 bytes.
template <typename T> void append(Bytes& bytes, const T& value)
{
    const auto* begin = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), begin, begin + sizeof(T));
}

// Makes a writer that owns its bytes and works in two ways. With a null cursor it reports the size
// needed; with a real one it copies and moves the cursor past the copy. For 12 bytes it answers 12
// to a null cursor, and 0 with the cursor unmoved when the room is 11.
Writer bytesWriter(Bytes bytes)
{
    return [bytes = std::move(bytes)](uint8_t*& cursor, uint64_t room) -> uint64_t {
        if (!cursor)
            return bytes.size();
        if (room < bytes.size())
            return 0;
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty())
            std::memcpy(cursor, bytes.data(), bytes.size());
        cursor += bytes.size();
        return bytes.size();
    };
}

// Holds the string by reference, so the string must outlive the writer. The callers here pass
// their own parameter and finish the exchange before they return.
Writer stringWriter(const std::string& text)
{
    return [&text](uint8_t*& cursor, uint64_t room) { return writeToBufferAndAdvance(text, cursor, room); };
}

// The status of a DataNotWritten reply; its text is logged unless the status says "nothing newer".
int32_t dataNotWrittenStatus(const uint8_t* data, uint64_t payload)
{
    // A reply that cannot be parsed counts as an internal error, whatever was read into status
    // before the failure.
    int32_t status = XRIPCClient::kInternalError;
    std::string text;
    if (!readDataNotWritten(data, payload, status, text))
        return XRIPCClient::kInternalError;
    if (status != 5)
        xrLog("Message from the server: %s\n", text.c_str());
    return status;
}

} // namespace

// The state behind the client, shared by the calling threads and the watcher thread. Calls go
// through perform() or one of the helpers built on it, which differ in the reply they accept and
// in how they report a failure.
struct XRIPCClient::That {
    XRIPCClient* owner = nullptr;
    XRIPCChannel channel{XRIPCChannel::Side::Client, xrChannelScope()};
    // Atomic because it is set without the kind locks: a call in the middle of its exchange has to
    // see it while it still holds its own lock.
    std::atomic<bool> shouldDisconnect{false};
    // Milliseconds an exchange may last; 0: the protocol's defaults.
    std::atomic<uint32_t> replyTimeoutMs{0};
    std::function<void()> reconnectedCallback;
    // One lock per channel kind (2 to 5): a call holds it for its exchange, the watcher all four
    // while it closes or reopens the buffers.
    std::recursive_mutex kindLocks[4];
    // Serialises holdActivity(), which runs on the watcher thread and on any thread that calls
    // initialize().
    std::mutex activityMutex;
    // Whether this client is counted in the client activity at the moment; it keeps acquire and
    // release in pairs.
    bool holdsActivity = false;

    // Guards stopWatching and goes with watchWake, so that the destructor can cut a nap short.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool stopWatching = false;
    std::thread watcher;

    // Kinds 2 to 5 map to indices 0 to 3. A smaller kind would index before the array, so
    // perform() turns it away first.
    std::recursive_mutex& kindLock(int kind) { return kindLocks[kind - 2]; }

    // Sleeps up to `ms`; false once the watcher is asked to stop.
    bool nap(int ms)
    {
        std::unique_lock<std::mutex> lock(watchMutex);
        // The predicate is tested before sleeping and after each wake-up, so a stop requested
        // before the nap is not missed and a spurious wake-up does not end the nap early.
        return !watchWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopWatching; });
    }

    // Can be repeated without harm: holding twice acquires once, and letting go when nothing is
    // held does nothing. When the acquire fails, holdsActivity stays false and a later call tries
    // again.
    void holdActivity(bool hold)
    {
        std::lock_guard<std::mutex> lock(activityMutex);
        if (hold && !holdsActivity)
            holdsActivity = acquireClientActivity();
        else if (!hold && holdsActivity) {
            releaseClientActivity();
            holdsActivity = false;
        }
    }

    // Closes the channel once the service is gone. It needs all four kind locks, so that no
    // exchange is using a buffer when it is released.
    void detach()
    {
        // Must come before the locks are taken: a call waiting for a reply from a dead service
        // would otherwise keep its lock until its deadline, and this thread would wait with it.
        shouldDisconnect = true;
        // Calls in flight see the flag within one attempt and let their locks go.
        std::lock(kindLocks[0], kindLocks[1], kindLocks[2], kindLocks[3]);
        holdActivity(false);
        channel.release();
        for (auto& lock : kindLocks)
            lock.unlock();
    }

    // The watcher thread's loop, with a look at the service about every 33 ms. If the service runs
    // when the loop starts, nothing is opened here and the first opening is left to initialize();
    // if it does not, the loop detaches, waits for a service and then attaches by itself. Each nap
    // is also a way out when the client is being destroyed.
    void watch()
    {
        for (;;) {
            if (!mutableServerActivity().isRunningInAnotherProcess()) {
                detach();
                while (!mutableServerActivity().isRunningInAnotherProcess())
                    if (!nap(100))
                        return;
                // Some time between the service showing as running and the opening of its buffers;
                // the service is not asked whether they are ready.
                if (!nap(200))
                    return;
                owner->initialize();
                if (!nap(200))
                    return;
                // Calls are refused until this point, even though the channel was opened above. It
                // also clears a flag set through setShouldDisconnect(), and it comes before the
                // callback so that calls made from there can go through.
                shouldDisconnect = false;
                if (reconnectedCallback)
                    reconnectedCallback();
            }
            if (!nap(33))
                return;
        }
    }

    // One exchange: true when a valid reply was read (by `read`, under the reply buffer's lock).
    bool perform(int32_t requestId, const Writer& arguments, const XRIPCChannel::ReplyReader& read)
    {
        // The kind picks the lock, the reply buffer and the default deadline.
        const int kind = xripcChannelKind(requestId);
        if (kind < 2)
            return false;
        // Taken before the flag is tested: a call that waited here while detach() closed the
        // buffers then finds the flag set and leaves them alone.
        std::lock_guard<std::recursive_mutex> lock(kindLock(kind));
        if (shouldDisconnect) {
            xrLog("shouldDisconnect\n");
            return false;
        }
        if (!channel.isInitialized()) {
            xrLog("!call_buf\n");
            return false;
        }
        // A reply that came after an earlier call gave up on it is not this call's.
        SharedMemoryBuffer& reply = channel.buffer(xripcReplyBuffer(kind));
        // Acquiring and releasing one input at a time uses up the pending writes. A null acquire
        // ends the loop, which could otherwise spin on a count that does not fall.
        while (reply.pendingWrites() > 0) {
            const uint8_t* stale = reply.acquireInputBuffer(0);
            if (!stale)
                break;
            reply.releaseInputBuffer(stale);
        }
        // The exchange ends at the deadline too: a service that lives but never answers fails
        // the call instead of holding this thread (and the kind's lock) for good.
        const uint32_t set = replyTimeoutMs.load();
        // A timeout that was set wins for every request: with 500, a start gets 500 ms too. With 0
        // the request decides, Start being tested before the map channel's kind 5.
        const uint32_t timeoutMs = set != 0                                       ? set
                                   : requestId == int32_t(XRIPCRequestId::Start) ? kXRIPCStartReplyTimeoutMs
                                   : kind == 5                                    ? kXRIPCMapReplyTimeoutMs
                                                                                  : kXRIPCReplyTimeoutMs;
        // One deadline covers sending and waiting, so time spent on sending is taken from the wait
        // for the reply. The steady clock keeps it unaffected by changes of the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool timedOut = false;
        // Passed to both the send and the wait. The disconnect flag is tested first, and timedOut
        // records whether the deadline was the reason, which decides what is logged below.
        const auto stop = [this, deadline, &timedOut] {
            if (shouldDisconnect.load())
                return true;
            timedOut = std::chrono::steady_clock::now() >= deadline;
            return timedOut;
        };
        if (!channel.sendRequest(requestId, arguments, stop)) {
            xrLog("!call_buf\n");
            return false;
        }
        switch (channel.awaitReply(requestId, stop, read)) {
        case XRIPCChannel::Reply::Read:
            return true;
        case XRIPCChannel::Reply::Stopped:
            if (timedOut)
                xrLog("The service did not answer request %d within %u ms.\n", requestId, unsigned(timeoutMs));
            xrLog("!ret_buf\n");
            return false;
        case XRIPCChannel::Reply::Refused:
            xrLog("The reply to request %d is not valid.\n", requestId);
            return false;
        }
        return false;
    }

    // An exchange whose reply is a status: 0 for any type but DataNotWritten.
    int32_t performForStatus(int32_t requestId, const Writer& arguments, const char* failure)
    {
        // Starts at success because a reply of another type carries no status of its own; a failed
        // exchange is reported separately through the result of perform().
        int32_t status = kOk;
        const bool read = perform(requestId, arguments, [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
            if (type == XRIPCReturnTypeId::DataNotWritten)
                status = dataNotWrittenStatus(data, size);
        });
        if (!read) {
            // A null text means that the caller wants no line of its own; perform() has its own
            // log messages.
            if (failure)
                xrLog("%s\n", failure);
            return kInternalError;
        }
        return status;
    }

    // An exchange whose reply is a raw record of `bytes` bytes.
    int32_t performForRecord(int32_t requestId, XRIPCReturnTypeId expected, void* record, uint64_t bytes,
                             const char* failure)
    {
        int32_t status = kInternalError;
        const bool read = perform(requestId, nullptr, [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
            // The size must match exactly before the copy, so a record of another length neither
            // overruns the caller's struct nor fills part of it. In that case the struct stays as
            // it was and the result is 6.
            if (type == expected && size == bytes) {
                std::memcpy(record, data, bytes);
                status = kOk;
            } else if (type == XRIPCReturnTypeId::DataNotWritten) {
                status = dataNotWrittenStatus(data, size);
            }
        });
        if (!read && failure)
            xrLog("%s\n", failure);
        return read ? status : kInternalError;
    }

    // The answer is false both for a service that says no and for a failed exchange; the status
    // tells them apart, 0 against an error. Callers that do not care may pass null.
    bool performForBool(int32_t requestId, const Writer& arguments, int32_t* status)
    {
        bool answer = false;
        int32_t result = kInternalError;
        perform(requestId, arguments, [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
            // A boolean travels as one byte, and any value but zero counts as true.
            if (type == XRIPCReturnTypeId::Bool && size == 1) {
                answer = data[0] != 0;
                result = kOk;
            } else if (type == XRIPCReturnTypeId::DataNotWritten) {
                result = dataNotWrittenStatus(data, size);
            }
        });
        if (status)
            *status = result;
        return answer;
    }

    // A pose reply into `pose`: 0, a DataNotWritten reply's status, 6 for another reply, or
    // kFailedExchange when no reply was read.
    int32_t performForPose(int32_t requestId, Bytes arguments, XRPose& pose)
    {
        // Stays 6 when a reply is read but is neither a pose of the right size nor a
        // DataNotWritten; the pose is then left untouched.
        int32_t status = kInternalError;
        const bool read = perform(requestId, bytesWriter(std::move(arguments)),
                                  [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                      if (type == XRIPCReturnTypeId::Pose && size == sizeof(XRPose)) {
                                          std::memcpy(static_cast<void*>(&pose), data, sizeof(XRPose));
                                          status = kOk;
                                      } else if (type == XRIPCReturnTypeId::DataNotWritten) {
                                          status = dataNotWrittenStatus(data, size);
                                      }
                                  });
        return read ? status : kFailedExchange;
    }

    // A frame at `time`, copied out of the reply and handed to `assign`.
    template <typename Container, typename Assign>
    int32_t performForFrame(int32_t requestId, double time, XRIPCReturnTypeId expected, Assign assign)
    {
        Bytes arguments;
        append(arguments, time);
        int32_t status = kInternalError;
        const bool read = perform(requestId, bytesWriter(std::move(arguments)),
                                  [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                      // Lives only for this read, so `assign` has to take what it
                                      // wants before the lambda ends. CopyPixels below gives the
                                      // container pixels that do not depend on the reply, which is
                                      // released after the read.
                                      Container container;
                                      if (type == expected) {
                                          // When decoding fails, `assign` is not run: the caller's
                                          // frame keeps its old content and the status stays 6.
                                          if (readFromBufferAndAdvance(data, size, container, CopyPixels) > 0) {
                                              assign(container);
                                              status = kOk;
                                          }
                                      } else if (type == XRIPCReturnTypeId::DataNotWritten) {
                                          status = dataNotWrittenStatus(data, size);
                                      }
                                  });
        if (!read)
            xrLog("An error happened internally.\n");
        return read ? status : kInternalError;
    }
};

// The thread starts last because it uses owner and, after a reconnection, the callback, which must
// both be in place by then.
XRIPCClient::XRIPCClient(std::function<void()> reconnected) : m_that(new That)
{
    m_that->owner = this;
    m_that->reconnectedCallback = std::move(reconnected);
    m_that->watcher = std::thread([this] { m_that->watch(); });
}

// Stops and joins the watcher before anything it uses is freed. No other thread may be inside a
// call by now, since the state is deleted here. The client must not be destroyed from the
// reconnected callback: that runs on the watcher thread, which cannot join itself.
XRIPCClient::~XRIPCClient()
{
    {
        std::lock_guard<std::mutex> lock(m_that->watchMutex);
        // Set under the mutex so that it cannot slip in between the watcher's test of the flag and
        // its sleep, where the notification would be lost.
        m_that->stopWatching = true;
    }
    m_that->watchWake.notify_all();
    m_that->watcher.join();
    m_that->holdActivity(false);
    delete m_that;
}

// Runs on the caller's thread for the first opening and on the watcher's after a reconnection. If
// the opening fails the activity stays held; detach() or the destructor gives it up.
bool XRIPCClient::initialize()
{
    m_that->holdActivity(true);
    if (!m_that->holdsActivity) {
        xrLog("!that->mutableClientActivity().start() failed\n");
        return false;
    }
    // All four kinds, because opening replaces buffers that calls of any kind may use. std::lock
    // takes them without deadlock against detach() or against a call that holds one of them.
    std::lock(m_that->kindLocks[0], m_that->kindLocks[1], m_that->kindLocks[2], m_that->kindLocks[3]);
    const bool opened = m_that->channel.initialize();
    for (auto& lock : m_that->kindLocks)
        lock.unlock();
    if (!opened)
        xrLog("!buf->initialize() failed\n");
    return opened;
}

// Sets the flag and closes nothing; true makes running calls stop at their next check and new ones
// fail at once.
void XRIPCClient::setShouldDisconnect(bool value) { m_that->shouldDisconnect = value; }

void XRIPCClient::setReplyTimeout(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    // Limited before the narrowing to 32 bits: −5 becomes 0 and so brings back the defaults, 500
    // stays 500, and anything above 0xFFFFFFF ms, about three days, is cut to that.
    m_that->replyTimeoutMs = ms <= 0 ? 0u : ms > 0xFFFFFFF ? 0xFFFFFFFu : uint32_t(ms);
}

bool XRIPCClient::call_Start(const XRSessionSettings& settings, int32_t* status)
{
    Bytes arguments;
    // The settings travel as their raw bytes, so client and service must agree on the struct's
    // layout.
    append(arguments, settings);
    return m_that->performForBool(int32_t(XRIPCRequestId::Start), bytesWriter(std::move(arguments)), status);
}

bool XRIPCClient::call_IsRunning(int32_t* status)
{
    return m_that->performForBool(int32_t(XRIPCRequestId::IsRunning), nullptr, status);
}

int32_t XRIPCClient::call_Stop() { return m_that->performForStatus(int32_t(XRIPCRequestId::Stop), nullptr, nullptr); }

int32_t XRIPCClient::call_Reset()
{
    return m_that->performForStatus(int32_t(XRIPCRequestId::Reset), nullptr, nullptr);
}

int32_t XRIPCClient::call_SetTrackerPaused(bool paused)
{
    // The braces make a vector of one byte holding 0 or 1; parentheses would make `paused` the
    // vector's length.
    return m_that->performForStatus(int32_t(XRIPCRequestId::SetTrackerPaused), bytesWriter(Bytes{uint8_t(paused)}),
                                    "call_SetTrackerPaused failed");
}

int32_t XRIPCClient::call_ResetPlaneDetection()
{
    return m_that->performForStatus(int32_t(XRIPCRequestId::ResetPlaneDetection), nullptr, nullptr);
}

int32_t XRIPCClient::call_ReadLastWorldPose(int32_t frameOfReference, XRPose& pose, double time)
{
    Bytes arguments;
    // The frame of reference goes first here, at offset 0 with the time at 4. The two predicting
    // calls send the time first, with the frame at 8. Both orders take 12 bytes, so a swap would
    // not show in the size.
    append(arguments, frameOfReference);
    append(arguments, time);
    const int32_t status = m_that->performForPose(int32_t(XRIPCRequestId::ReadLastWorldPose), std::move(arguments), pose);
    // Tells a failed exchange, which is logged here, from a status the service sent; the caller
    // sees 6 for it instead of −2.
    if (status == kFailedExchange)
        xrLog("An error happened internally.\n");
    return status == kFailedExchange ? kInternalError : status;
}

int32_t XRIPCClient::call_PredictWorldPose(int32_t frameOfReference, double time, XRPose& pose)
{
    Bytes arguments;
    append(arguments, time);
    append(arguments, frameOfReference);
    return m_that->performForPose(int32_t(XRIPCRequestId::PredictWorldPose), std::move(arguments), pose);
}

int32_t XRIPCClient::call_UltraLowLatencyPredictWorldPose(int32_t frameOfReference, double time, XRPose& pose,
                                                          XRPose hint)
{
    Bytes arguments;
    append(arguments, time);
    append(arguments, frameOfReference);
    // The hint follows the arguments that call_PredictWorldPose() sends, as the raw bytes of the
    // pose.
    append(arguments, hint);
    return m_that->performForPose(int32_t(XRIPCRequestId::UltraLowLatencyPredictWorldPose), std::move(arguments), pose);
}

// One reply fills both meshes: its vertices go to `points`, without normals, and its segments to
// `lines`. Neither is touched when the reply has another type or does not decode.
int32_t XRIPCClient::call_GetSparseMap(Mesh& points, Mesh& lines)
{
    int32_t status = kInternalError;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::GetSparseMap), nullptr,
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          MeshSharedMemoryContainer container;
                                          if (type == XRIPCReturnTypeId::SparseMesh &&
                                              readFromBufferAndAdvance(data, size, container) > 0) {
                                              meshFromContainer(container, points, false);
                                              linesFromContainer(container, lines);
                                              status = kOk;
                                          }
                                      });
    if (!read)
        xrLog("call_GetSparseMap failed\n");
    return status;
}

int32_t XRIPCClient::call_GetGlobalSparseLineMap(Mesh& lines)
{
    int32_t status = kInternalError;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::GetGlobalSparseLineMap), nullptr,
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          MeshSharedMemoryContainer container;
                                          if (type == XRIPCReturnTypeId::SparseMesh &&
                                              readFromBufferAndAdvance(data, size, container) > 0) {
                                              linesFromContainer(container, lines);
                                              status = kOk;
                                          }
                                      });
    if (!read)
        xrLog("call_GetGlobalSparseLineMap failed\n");
    return status;
}

int32_t XRIPCClient::call_GetRoomLayout(Mesh& first, Mesh& second)
{
    int32_t status = kInternalError;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::GetRoomLayout), nullptr,
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          if (type != XRIPCReturnTypeId::MeshPair)
                                              return;
                                          // Both decode before either mesh changes.
                                          MeshSharedMemoryContainer a, b;
                                          // The first read moves `data` past its own bytes, so the
                                          // second mesh starts where the first ended and may use
                                          // only the rest: with a payload of 1000 bytes and 600
                                          // used, 400 remain.
                                          const uint64_t used = readFromBufferAndAdvance(data, size, a);
                                          if (used == 0 || readFromBufferAndAdvance(data, size - used, b) == 0)
                                              return;
                                          meshFromContainer(a, first, true);
                                          meshFromContainer(b, second, true);
                                          status = kOk;
                                      });
    if (!read)
        xrLog("call_GetRoomLayout failed\n");
    return status;
}

int32_t XRIPCClient::call_ReadLastVisibleFrame(ColorFrame& frame, double time)
{
    // Assigning from the container inside the helper leaves the caller with a frame that can be
    // used after the reply is released.
    return m_that->performForFrame<ColorFrameContainer>(int32_t(XRIPCRequestId::ReadLastVisibleFrame), time,
                                                        XRIPCReturnTypeId::ColorFrame,
                                                        [&](ColorFrameContainer& c) { frame = c.colorFrame; });
}

int32_t XRIPCClient::call_ReadLastDepthFrame(DepthFrame& frame, double time)
{
    return m_that->performForFrame<DepthFrameContainer>(int32_t(XRIPCRequestId::ReadLastDepthFrame), time,
                                                        XRIPCReturnTypeId::DepthFrame,
                                                        [&](DepthFrameContainer& c) { frame = c.depthFrame; });
}

namespace {

// Shared by both stereo calls so that they send the same 12 bytes. The enum is converted to
// int32_t, which fixes its size on the wire whatever its underlying type is.
Bytes stereoArguments(double time, RequestedImage requested)
{
    Bytes arguments;
    append(arguments, time);
    append(arguments, int32_t(requested));
    return arguments;
}

} // namespace

// The copying variant: the frame outlives the reply, at the price of copying the pixels. The
// overload with a callback avoids that copy.
int32_t XRIPCClient::call_ReadLastStereoPair(MultiCameraColorFrame& frame, double time, RequestedImage requested)
{
    int32_t status = kInternalError;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::ReadLastStereoPair),
                                      bytesWriter(stereoArguments(time, requested)),
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          if (type == XRIPCReturnTypeId::DataNotWritten) {
                                              status = dataNotWrittenStatus(data, size);
                                              return;
                                          }
                                          MultiColorFrameContainer container;
                                          if (readFromBufferAndAdvance(data, size, container, CopyPixels) > 0) {
                                              frame = container.multiCameraColorFrame;
                                              status = kOk;
                                          }
                                      });
    if (!read)
        xrLog("An error happened internally.\n");
    return read ? status : kInternalError;
}

// Hands the frame to the callback without copying its pixels. The callback runs inside the
// exchange with the kind's lock held, so a slow one holds up other calls of that kind and a
// detach; the report of a failed exchange comes after the lock is let go.
void XRIPCClient::call_ReadLastStereoPair(double time, RequestedImage requested, StereoPairCallback callback,
                                          void* userData)
{
    bool called = false;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::ReadLastStereoPair),
                                      bytesWriter(stereoArguments(time, requested)),
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          // Set before anything else so that an exchange which
                                          // fails after the reader ran does not report to the
                                          // callback a second time.
                                          called = true;
                                          if (type == XRIPCReturnTypeId::DataNotWritten) {
                                              if (callback)
                                                  callback(dataNotWrittenStatus(data, size), nullptr, userData);
                                              return;
                                          }
                                          // Borrowed: the frame lives while the reply stays locked.
                                          MultiColorFrameContainer container;
                                          const bool ok = readFromBufferAndAdvance(data, size, container, BorrowPixels) > 0;
                                          if (callback)
                                              callback(ok ? kOk : kInternalError,
                                                       ok ? &container.multiCameraColorFrame : nullptr, userData);
                                      });
    if (!read) {
        xrLog("An error happened internally.\n");
        if (callback && !called)
            callback(kInternalError, nullptr, userData);
    }
}

int32_t XRIPCClient::call_ReadOpenVRTrackingStatus(OpenVRTrackingStatus& status, const std::string& device)
{
    int32_t result = kInternalError;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::ReadOpenVRTrackingStatus), stringWriter(device),
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          if (type == XRIPCReturnTypeId::OpenVRTrackingStatus &&
                                              readFromBufferAndAdvance(data, size, status) > 0)
                                              result = kOk;
                                      });
    if (!read)
        xrLog("call_ReadOpenVRTrackingStatus failed\n");
    return result;
}

int32_t XRIPCClient::call_SetNumericalProperty(int32_t property, const float* values, int32_t count)
{
    // Accepts 0 to 15 values, with null values allowed when the count is 0. Testing before
    // anything is packed keeps the loop below within that range.
    if (count >= kClientMaxPropertyValues || count < 0 || (count > 0 && !values)) {
        xrLog("call_SetNumericalProperty failed: nValues must be < %d\n", kClientMaxPropertyValues);
        return -1;
    }
    Bytes arguments;
    append(arguments, property);
    // The count goes ahead of the values so that the service knows how many follow: 3 values make
    // 4 + 4 + 12 = 20 bytes.
    append(arguments, count);
    for (int32_t i = 0; i < count; ++i)
        append(arguments, values[i]);
    return m_that->performForStatus(int32_t(XRIPCRequestId::SetNumericalProperty), bytesWriter(std::move(arguments)),
                                    "call_SetNumericalProperty failed");
}

int32_t XRIPCClient::call_GetNumericalProperty(int32_t property, float* values, int32_t& count)
{
    Bytes arguments;
    append(arguments, property);
    int32_t status = kOk;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::GetNumericalProperty), bytesWriter(std::move(arguments)),
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          if (type == XRIPCReturnTypeId::DataNotWritten) {
                                              status = dataNotWrittenStatus(data, size);
                                              return;
                                          }
                                          if (type != XRIPCReturnTypeId::FloatArray || size < 4)
                                              return;
                                          int32_t n;
                                          // Copied rather than read through a cast pointer, as the
                                          // payload need not be aligned for an int32_t.
                                          std::memcpy(&n, data, 4);
                                          // The count must agree with the payload and fit the room.
                                          if (n < 0 || n > kClientMaxPropertyValues || size != 4 + 4 * uint64_t(n)) {
                                              status = kInternalError;
                                              return;
                                          }
                                          count = n;
                                          if (n > 0)
                                              std::memcpy(values, data + 4, 4 * size_t(n));
                                      });
    if (!read) {
        xrLog("call_GetNumericalProperty failed\n");
        return kInternalError;
    }
    return status;
}

int32_t XRIPCClient::call_GetCurrentMetrics(PerformanceMetrics& metrics)
{
    // Copied straight into the caller's struct, so a reply whose size is not exactly
    // sizeof(PerformanceMetrics) is refused with 6.
    return m_that->performForRecord(int32_t(XRIPCRequestId::GetCurrentMetrics), XRIPCReturnTypeId::PerformanceMetrics,
                                    &metrics, sizeof(PerformanceMetrics), "call_GetMetrics failed");
}

int32_t XRIPCClient::call_SetDynamicOptions(const std::string& options)
{
    return m_that->performForStatus(int32_t(XRIPCRequestId::SetDynamicOptions), stringWriter(options),
                                    "call_SetDynamicOptions failed");
}

int32_t XRIPCClient::call_GetCurrentPontraEngineInternalState(PontraEngineInternalState& state)
{
    // Starts at 6 and changes only once the state has been decoded, so a reply of another type, a
    // DataNotWritten included, comes back as 6.
    int32_t status = kInternalError;
    const bool read = m_that->perform(int32_t(XRIPCRequestId::GetCurrentPontraEngineInternalState), nullptr,
                                      [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                          if (type == XRIPCReturnTypeId::PontraEngineInternalState &&
                                              readFromBufferAndAdvance(data, size, state) > 0)
                                              status = kOk;
                                      });
    if (!read)
        xrLog("call_GetCurrentPontraEngineInternalState failed\n");
    return status;
}

} // namespace KV

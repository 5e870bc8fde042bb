#include "driver/chip/Streamer.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/ChipStatus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct Sink
{
    STREAMERG_streamerT* owner = nullptr;
    int streamId = -1;
    OS_LYRG_msgQueT queue;
    std::mutex receiveLock; // receiving and removal
    std::mutex dequeueLock; // dequeuing and removal
    // Threads about to take both locks (SinkLocks), and the signal that one is done: a reader
    // steps aside for them between its wait slices.
    std::atomic<int> lockersWaiting{0};
    std::condition_variable lockersDone;
    std::atomic<std::uint32_t> readersWaiting{0}; // readers inside STREAMERG_dequeue
    std::uint16_t depth = 128;
    std::uint32_t received = 0;
    std::uint64_t receivedBytes = 0;
    std::uint32_t dropped = 0;
    std::uint32_t dequeued = 0;
    std::uint32_t lastReceived = 0;
    std::uint64_t lastReceivedBytes = 0;
    std::uint32_t lastDropped = 0;
    std::uint32_t lastDequeued = 0;
    int expected = 0;
    std::uint32_t assembled = 0;
    std::uint32_t msgSize = kSinkMsgSize;
    STREAMERG_fillHookT fillHook = nullptr;
};

} // namespace

struct STREAMERG_streamerT
{
    const void* owner = nullptr;
    const char* ownerName = "";
    Sink* sinks[kStreamIds] = {};
};

namespace {

struct StreamerModule
{
    std::mutex globalLock;
    STREAMERG_streamerT streamers[kStreamerCount];
    Sink sinks[kStreamIds];

    // With the driver context: the queues go (their frames' pools go with the context too).
    ~StreamerModule()
    {
        for (Sink& sink : sinks)
            OS_LYRG_deleteMsgQue(&sink.queue);
    }
};

StreamerModule* module()
{
    return bv::driver::moduleRecord<StreamerModule>(bv::driver::kSlotStreamer);
}

template <typename T>
T readAt(const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

void resetAssembly(Sink& sink, MEM_POOLG_bufDescH* inProgress)
{
    if (inProgress && *inProgress) {
        MEM_POOLG_free(*inProgress);
        *inProgress = nullptr;
    }
    sink.expected = 0;
    sink.assembled = 0;
}

void defaultFill(STREAMERG_sinkMsgT* msg, const void* header)
{
    const auto* h = static_cast<const std::uint8_t*>(header);
    std::memcpy(msg->header + 0, h + 0, 4);
    std::memcpy(msg->header + 4, h + 4, 4);
    std::memcpy(msg->header + 12, h + 12, 4);
    std::memcpy(msg->header + 20, h + 20, 12);
}

// Both locks of a sink, for removal and for reading its counters. A reader in STREAMERG_dequeue
// holds the dequeue lock through each wait slice and takes it again at once, and a mutex gives no
// turn to a thread blocked on it: left to the scheduler, a removal could wait behind a reader for
// as long as the reader's time-out (and the service's stop request, whose answer removes the
// sink, time out first). So whoever takes both locks says so first, and the reader lets it in.
class SinkLocks
{
public:
    explicit SinkLocks(Sink& sink)
        : m_sink(sink), m_receive(sink.receiveLock, std::defer_lock), m_dequeue(sink.dequeueLock, std::defer_lock)
    {
        m_sink.lockersWaiting.fetch_add(1);
        std::lock(m_receive, m_dequeue);
    }
    ~SinkLocks()
    {
        // Under the dequeue lock, so that a reader that saw the count above zero is already
        // waiting for the signal.
        m_sink.lockersWaiting.fetch_sub(1);
        m_dequeue.unlock();
        m_receive.unlock();
        m_sink.lockersDone.notify_all();
    }
    SinkLocks(const SinkLocks&) = delete;
    SinkLocks& operator=(const SinkLocks&) = delete;

private:
    Sink& m_sink;
    std::unique_lock<std::mutex> m_receive;
    std::unique_lock<std::mutex> m_dequeue;
};

// Empties a sink's queue, releasing the frames, and frees the sink; both locks are held.
void clearSink(Sink& sink)
{
    STREAMERG_sinkMsgT msg;
    std::uint32_t length = sizeof msg;
    while (OS_LYRG_recvMsg(&sink.queue, &msg, &length, 0) == 0) {
        MEM_POOLG_free(msg.buffer);
        length = sizeof msg;
    }
    OS_LYRG_deleteMsgQue(&sink.queue);
    sink.streamId = -1;
    sink.owner = nullptr;
}

double rate(double amount, std::uint32_t periodMs)
{
    // The statistics page prints 2^32 for a period of 0.
    return periodMs == 0 ? 4294967296.0 : amount * 1000.0 / periodMs;
}

} // namespace

STREAMERG_fragHeaderView STREAMERG_readHeader(const void* header)
{
    const auto* h = static_cast<const std::uint8_t*>(header);
    STREAMERG_fragHeaderView view;
    view.streamId = readAt<std::uint32_t>(h, 0);
    view.field4 = readAt<std::uint16_t>(h, 4);
    view.field6 = readAt<std::uint16_t>(h, 6);
    view.fragIndex = readAt<std::uint16_t>(h, 8);
    view.fragLength = readAt<std::uint32_t>(h, 12);
    view.fragCount = readAt<std::uint32_t>(h, 16);
    view.field20 = readAt<std::uint32_t>(h, 20);
    view.field24 = readAt<std::uint64_t>(h, 24);
    return view;
}

std::uint32_t STREAMERG_init()
{
    StreamerModule* m = module();
    std::lock_guard<std::mutex> lock(m->globalLock);
    for (STREAMERG_streamerT& s : m->streamers)
        s = STREAMERG_streamerT{};
    for (Sink& sink : m->sinks) {
        SinkLocks locks(sink);
        if (sink.streamId >= 0)
            clearSink(sink);
        sink.depth = 128;
        sink.owner = nullptr;
        sink.streamId = -1;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "streaming module initialized\n");
    return STREAMER__RET_SUCCESS;
}

std::uint32_t STREAMERG_open(const void* owner, const char* ownerName, STREAMERG_handleT* streamer)
{
    if (streamer)
        *streamer = nullptr;
    if (!owner || !streamer)
        return STREAMER__ERR_INVALID_ARGS;
    StreamerModule* m = module();
    std::lock_guard<std::mutex> lock(m->globalLock);
    for (STREAMERG_streamerT& s : m->streamers) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "STREAMERP_isStreamerMatch %p %d\n", static_cast<const void*>(s.owner), 0);
        if (!s.owner) {
            s = STREAMERG_streamerT{};
            s.owner = owner;
            s.ownerName = ownerName ? ownerName : "";
            *streamer = &s;
            LOGG_PRINT(LOG_DEBUG_E, 0, "Stream opened for %s\n", s.ownerName);
            return STREAMER__RET_SUCCESS;
        }
    }
    return STREAMER__ERR_OUT_OF_RSRCS;
}

std::uint32_t STREAMERG_close(STREAMERG_handleT streamer)
{
    if (!streamer)
        return STREAMER__ERR_INVALID_ARGS;
    for (int slot = 0; slot < kStreamIds; ++slot) {
        Sink* sink = streamer->sinks[slot];
        if (sink && sink->streamId >= 0)
            STREAMERG_remSink(streamer, sink->streamId);
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Stream closed for %s\n", streamer->ownerName);
    std::lock_guard<std::mutex> lock(module()->globalLock);
    *streamer = STREAMERG_streamerT{};
    return STREAMER__RET_SUCCESS;
}

std::uint32_t STREAMERG_addSink(STREAMERG_handleT streamer, const STREAMERG_sinkParamsT* params, int streamId)
{
    if (!streamer || !params || streamId < 0 || streamId >= kStreamIds || params->queueDepth == 0)
        return STREAMER__ERR_INVALID_ARGS;
    Sink& sink = module()->sinks[streamId];
    {
        std::lock_guard<std::mutex> lock(sink.receiveLock);
        if (sink.streamId >= 0)
            return STREAMER__ERR_INVALID_ARGS;
        int slot = 0;
        while (slot < kStreamIds && streamer->sinks[slot] && streamer->sinks[slot]->streamId >= 0)
            ++slot;
        if (slot == kStreamIds)
            return STREAMER__ERR_OUT_OF_RSRCS;
        sink.queue = OS_LYRG_msgQueT{};
        sink.queue.maxMsgs = params->queueDepth;
        sink.queue.msgSize = kSinkMsgSize;
        std::snprintf(sink.queue.name, sizeof sink.queue.name, "/st_sink%x", unsigned(streamId));
        if (OS_LYRG_createMsgQue(&sink.queue) != 0)
            return STREAMER__ERR_OUT_OF_RSRCS;
        sink.depth = params->queueDepth;
        sink.msgSize = kSinkMsgSize;
        sink.fillHook = params->fillHook;
        sink.received = sink.dropped = sink.dequeued = 0;
        sink.receivedBytes = 0;
        sink.lastReceived = sink.lastDropped = sink.lastDequeued = 0;
        sink.lastReceivedBytes = 0;
        sink.expected = 0;
        sink.assembled = 0;
        sink.owner = streamer;
        sink.streamId = streamId;
        streamer->sinks[slot] = &sink;
        LOGG_PRINT(LOG_DEBUG_E, 0, "stream 0x%x: created que %s maxMsg=%d msgSize=%d\n", unsigned(streamId),
                   sink.queue.name, int(sink.depth), int(kSinkMsgSize));
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "stream 0x%x: added stream sink for:%s queSize=%d\n", unsigned(streamId),
               streamer->ownerName, int(params->queueDepth));
    return STREAMER__RET_SUCCESS;
}

std::uint32_t STREAMERG_remSink(STREAMERG_handleT streamer, int streamId)
{
    if (!streamer || streamId < 0 || streamId >= kStreamIds)
        return STREAMER__ERR_INVALID_ARGS;
    Sink& sink = module()->sinks[streamId];
    LOGG_PRINT(LOG_DEBUG_E, 0, "removing stream sink for:%s streamId=0x%x\n", streamer->ownerName,
               unsigned(streamId));
    SinkLocks locks(sink);
    if (sink.streamId < 0)
        return STREAMER__ERR_INVALID_ARGS;
    for (int slot = 0; slot < kStreamIds; ++slot) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "STREAMERP_isSinkPtrMatch %d %p\n", slot, static_cast<void*>(streamer->sinks[slot]));
        if (streamer->sinks[slot] == &sink) {
            clearSink(sink);
            streamer->sinks[slot] = nullptr;
            return STREAMER__RET_SUCCESS;
        }
    }
    LOGG_PRINT(LOG_ERROR_E, 0, "stream 0x%x: failed to remove stream sink\n", unsigned(streamId));
    return STREAMER__ERR_UNEXPECTED;
}

int STREAMERG_reassembleFrame(const void* header, MEM_POOLG_bufDescH payload, MEM_POOLG_bufDescH* inProgress)
{
    if (!header || !inProgress)
        return 0;
    const STREAMERG_fragHeaderView h = STREAMERG_readHeader(header);
    if (h.streamId >= std::uint32_t(kStreamIds))
        return 0;
    // One frame slot serves all streams of a service: a fragment of another stream abandons the
    // frame in progress (its buffer's second word names its stream), so it is never lost.
    if (*inProgress && (*inProgress)->auxLen != h.streamId + 1) {
        const std::uint32_t other = (*inProgress)->auxLen - 1;
        LOGG_PRINT(LOG_DEBUG_E, 0, "Abandoning in progress frame. Resyncing to current frame.\n");
        MEM_POOLG_free(*inProgress);
        *inProgress = nullptr;
        if (other < std::uint32_t(kStreamIds)) {
            Sink& previous = module()->sinks[other];
            std::lock_guard<std::mutex> lock(previous.receiveLock);
            resetAssembly(previous, nullptr);
        }
    }
    Sink& sink = module()->sinks[h.streamId];
    std::lock_guard<std::mutex> lock(sink.receiveLock);
    if (h.fragIndex == 0 && sink.expected != 0) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Abandoning in progress frame. Resyncing to current frame.\n");
        resetAssembly(sink, inProgress);
    }
    const int expected = sink.expected++;
    const std::uint32_t have = payload ? payload->dataLen : 0;
    bool fits = h.fragIndex == expected && h.fragLength == have;
    if (fits && h.fragIndex > 0)
        fits = *inProgress && std::uint64_t(sink.assembled) + have <= MEM_POOLG_getRoom(*inProgress);
    if (!fits) {
        // Out of order, or data that does not match its header or the frame buffer.
        LOGG_PRINT(LOG_DEBUG_E, 0, "Dropping frag %d\n", int(h.fragIndex));
        resetAssembly(sink, inProgress);
        return 0;
    }
    if (h.fragIndex == 0) {
        if (!payload) {
            resetAssembly(sink, inProgress);
            return 0;
        }
        MEM_POOLG_addRef(payload);
        payload->auxLen = h.streamId + 1;
        *inProgress = payload;
    } else if (have > 0) {
        std::memcpy((*inProgress)->dataP + sink.assembled, payload->dataP, have);
    }
    sink.assembled += have;
    if (h.fragCount == std::uint32_t(h.fragIndex) + 1) {
        (*inProgress)->dataLen = sink.assembled;
        if ((*inProgress)->nextP) {
            // The frame is one buffer: anything chained behind the first fragment goes.
            MEM_POOLG_free((*inProgress)->nextP);
            (*inProgress)->nextP = nullptr;
        }
        sink.expected = 0;
        sink.assembled = 0;
        return 1;
    }
    return 0;
}

std::uint32_t STREAMERG_receive(STREAMERG_handleT streamer, const void* header, MEM_POOLG_bufDescH frame)
{
    const STREAMERG_fragHeaderView h = STREAMERG_readHeader(header);
    if (h.streamId >= std::uint32_t(kStreamIds))
        return STREAMER__ERR_INVALID_ARGS;
    Sink& sink = module()->sinks[h.streamId];
    STREAMERG_sinkMsgT msg{};
    msg.buffer = frame;
    msg.data = frame ? frame->dataP : nullptr;
    msg.length = frame ? frame->dataLen : 0;
    std::lock_guard<std::mutex> lock(sink.receiveLock);
    if (sink.streamId < 0)
        return STREAMER__ERR_SINK_REMOVED;
    if (sink.owner != streamer)
        return STREAMER__ERR_RCV_WRONG_STREAM_ID;
    if (sink.fillHook)
        sink.fillHook(&msg, header);
    else
        defaultFill(&msg, header);
    if (OS_LYRG_sendMsg(&sink.queue, &msg, sizeof msg) != 0) {
        ++sink.dropped;
        return STREAMER__ERR_SINK_QUE_OVERFLOW;
    }
    ++sink.received;
    sink.receivedBytes += msg.length;
    return STREAMER__RET_SUCCESS;
}

std::uint32_t STREAMERG_dequeue(STREAMERG_handleT streamer, int streamId, std::uint32_t timeoutMs,
                                STREAMERG_sinkMsgT* msg)
{
    if (!msg || streamId < 0 || streamId >= kStreamIds)
        return STREAMER__ERR_INVALID_ARGS;
    Sink& sink = module()->sinks[streamId];
    struct Counted
    {
        std::atomic<std::uint32_t>& count;
        explicit Counted(std::atomic<std::uint32_t>& c) : count(c) { ++count; }
        ~Counted() { --count; }
    } reading(sink.readersWaiting);
    std::uint32_t left = timeoutMs;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(sink.dequeueLock);
            sink.lockersDone.wait(lock, [&] { return sink.lockersWaiting.load() == 0; });
            if (sink.streamId < 0)
                return STREAMER__ERR_SINK_REMOVED;
            if (sink.owner != streamer)
                return STREAMER__ERR_DQUEUE_WRONG_STREAM_ID;
            const std::uint32_t slice = std::min(left, kDequeueSliceMs);
            std::uint32_t length = sizeof *msg;
            if (OS_LYRG_recvMsg(&sink.queue, msg, &length, slice) == 0 && length == sizeof *msg) {
                ++sink.dequeued;
                return STREAMER__RET_SUCCESS;
            }
            left -= slice;
        }
        if (left == 0)
            return STREAMER__ERR_TIMEOUT;
    }
}

bool STREAMERG_getSinkStats(STREAMERG_handleT streamer, int streamId, STREAMERG_sinkStatsT* stats)
{
    if (!streamer || !stats || streamId < 0 || streamId >= kStreamIds)
        return false;
    Sink& sink = module()->sinks[streamId];
    SinkLocks locks(sink);
    if (sink.streamId < 0 || sink.owner != streamer)
        return false;
    *stats = STREAMERG_sinkStatsT{sink.received, sink.receivedBytes, sink.dropped, sink.dequeued,
                                  sink.readersWaiting.load()};
    return true;
}

void STREAMERG_printStats(STREAMERG_handleT streamer, int level, std::uint32_t periodMs)
{
    if (!streamer)
        return;
    LOGG_PRINT(level, 0, "streamer on %s service:\n", streamer->ownerName);
    for (Sink* sink : streamer->sinks) {
        if (!sink || sink->streamId < 0)
            continue;
        SinkLocks locks(*sink);
        const std::uint32_t frames = sink->received - sink->lastReceived;
        const std::uint64_t bytes = sink->receivedBytes - sink->lastReceivedBytes;
        LOGG_PRINT(level, 0, "sink streamID=%d\n", sink->streamId);
        LOGG_PRINT(level, 0, "  totals: received %u(%uMB) dropped: %u dequed %u\n", sink->received,
                   unsigned(sink->receivedBytes >> 20), sink->dropped, sink->dequeued);
        LOGG_PRINT(level, 0, "  current(%umsec): fps=%.2f(%.2fMBps) received %u(%uMB) dropped %u dequed %u\n",
                   periodMs, rate(frames, periodMs), rate(double(bytes) / 1048576.0, periodMs), frames,
                   unsigned(bytes >> 20), sink->dropped - sink->lastDropped, sink->dequeued - sink->lastDequeued);
        sink->lastReceived = sink->received;
        sink->lastReceivedBytes = sink->receivedBytes;
        sink->lastDropped = sink->dropped;
        sink->lastDequeued = sink->dequeued;
    }
}

/*
 * Carries packets of several channels over one interface, with a receive and a transmit thread per
 * connection as the interface's capabilities ask for. CONN_LYRG_send puts a header word in front
 * of a buffer and queues it in a ring; the transmit thread writes it and hands it back through the
 * channel's done callback. The receive thread reads packets into pool buffers and passes them to
 * the callback of the channel named in the header. The connection status steers both threads, and
 * closing sets it to down and waits for them before it releases what they use. Connections live in
 * a fixed table, where an entry's id tells whether it is taken.
 */
#include "driver/chip/ConnLayer.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Taken entries use their table index as id, and CONN_LYRG_send treats an id above 3 as closed, so
// this marker must stay outside the index range.
constexpr int kFreeEntry = 4;
constexpr int kStatusDown = 0;
constexpr int kStatusUp = 1;
constexpr int kStatusPaused = 2;
// Limits how long an idle transmit thread sleeps before it looks at the status again, and so
// roughly how long a close waits for it.
constexpr std::uint32_t kTxWaitMs = 100;
constexpr std::uint32_t kParkPollMs = 10;
// How long an allocation may be retried when the pool is empty: briefly for streams, where the
// packet is then dropped, and longer for fixed-size reads, which have taken nothing from the
// interface yet.
constexpr std::uint32_t kStreamAllocBudgetMs = 1;
constexpr std::uint32_t kFixedAllocBudgetMs = 100;
constexpr std::uint32_t kFixedReadTimeoutMs = 100;
constexpr std::uint32_t kRxPoolWaitMs = 1000;
constexpr int kRxThreadNumber = 12;
constexpr int kTxThreadNumber = 11;

// One queued packet. The ring holds the chain from a successful send until the write has ended or
// cleanup frees it.
struct TxSlot
{
    int state = 0; // 0 empty, 1 filled
    std::uint32_t length = 0;
    MEM_POOLG_bufDescH chain = nullptr;
    int channel = 0;
};

// A callback that is set takes over the buffer it is given; without one, this layer returns the
// buffer to its pool.
struct ChannelCbs
{
    CONN_LYRG_rxCbT rxCb = nullptr;
    CONN_LYRG_txDoneCbT txDoneCb = nullptr;
    void* userData = nullptr;
};

} // namespace

// One connection. `entryLock` serialises open, send and close and is taken before the other locks.
// The two threads must never take it themselves, because cleanup waits for them while its caller
// holds it.
struct CONN_LYRG_entryT
{
    std::atomic<int> id{kFreeEntry};
    std::mutex entryLock;
    std::mutex channelTableLock;
    std::mutex statusMutex;
    int status = kStatusDown; // guarded by statusMutex
    // True while the thread is not working on the connection. They start as true so that an entry
    // whose threads never ran looks idle.
    std::atomic<bool> rxParked{true};
    std::atomic<bool> txParked{true};
    std::vector<std::uint8_t> drain;
    MEM_POOLG_handleT rxPool = nullptr;
    // Set when open created the pool itself; a pool supplied by the caller is left open by
    // cleanup.
    bool ownsRxPool = false;

    std::mutex ringMutex;
    // Send fills the slot at `writeIndex` and the transmit thread empties the one at `readIndex`.
    // Full and empty are told apart by the slot's state, so equal indices are not ambiguous.
    TxSlot ring[kTxRingCapacity];
    std::uint32_t readIndex = 0;
    std::uint32_t writeIndex = 0;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;

    CONN_LYRG_interfaceOpsT ops;
    void* interfaceHandle = nullptr;
    bool interfaceOpen = false;
    std::uint32_t caps = 0;
    OS_LYRG_threadT* rxThread = nullptr;
    OS_LYRG_threadT* txThread = nullptr;
    OS_LYRG_event txEvent = nullptr;

    // Atomic because the threads raise them while the statistics functions read them without a
    // lock.
    std::atomic<std::uint32_t> txBytes{0}, txPackets{0}, rxBytes{0}, rxPackets{0}, rxOverflows{0},
        txOverflows{0}, rxNoMem{0}, txErrors{0};

    ChannelCbs channels[kChannels];

    int getStatus()
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        return status;
    }
    void setStatus(int value)
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status = value;
    }
};

namespace {

struct ConnModule
{
    std::mutex tableLock; // guards taking and freeing entries
    CONN_LYRG_entryT entries[kConnections];
};

ConnModule* connModule()
{
    return bv::driver::moduleRecord<ConnModule>(bv::driver::kSlotConnectionLayer);
}

// Parks the calling thread while the connection is paused; false once it is down.
bool keepRunning(CONN_LYRG_entryT* entry, std::atomic<bool>& parked)
{
    int status = entry->getStatus();
    if (status == kStatusPaused) {
        // Tells others that the thread is idle during the pause. The flag is cleared again before
        // returning, also when the pause ended in down; the thread function then sets it on its
        // way out.
        parked = true;
        while ((status = entry->getStatus()) == kStatusPaused)
            OS_LYRG_usleep(kParkPollMs * 1000);
        parked = false;
    }
    return status != kStatusDown;
}

// One read of exactly `length` bytes (into the drain buffer when `destination` is null).
std::uint32_t recvExact(CONN_LYRG_entryT* entry, std::uint32_t length, void* destination,
                        std::uint32_t timeoutMs)
{
    if (!destination) {
        // Bytes to be thrown away are limited to the drain buffer, which is allocated at first
        // need so that connections that never discard anything do not pay for it.
        length = std::min(length, kDrainBufferSize);
        if (entry->drain.size() < length)
            entry->drain.resize(kDrainBufferSize);
        destination = entry->drain.data();
    }
    // A packet without payload needs no second read, and succeeds without touching the interface.
    if (length == 0)
        return CONN_LYR__RET_SUCCESS;
    std::uint32_t got = 0;
    std::uint32_t status;
    // `timeoutMs` takes effect if the interface supports timed reads. Otherwise the plain read may
    // block for as long as the interface lets it, which is why cleanup treats the two kinds
    // differently.
    if ((entry->caps & CONN_LYRG_CAP_RX_TIMEOUT) && entry->ops.readTimeout)
        status = entry->ops.readTimeout(entry->interfaceHandle, destination, length, &got, timeoutMs);
    else if (entry->ops.read)
        status = entry->ops.read(entry->interfaceHandle, destination, length, &got);
    else
        status = CONN_LYR__ERR_CONNECTION_IS_DOWN;
    // Added before the status is examined, so bytes of failed, short and drained reads count too.
    entry->rxBytes += got;
    if (ERRG_FAILED(status))
        return status;
    if (got != length) {
        LOGG_PRINT(LOG_ERROR_E, 0, "bytes read (%u) are not equal to requested (%u)\n", got, length);
        return CONN_LYR__ERR_SHORT_READ;
    }
    return CONN_LYR__RET_SUCCESS;
}

// Retries while the pool is empty and returns at once on any other result. It sleeps in steps of
// at most 10 ms: a budget of 100 allows ten sleeps and eleven attempts, a budget of 1 a single 1
// ms sleep and two attempts.
std::uint32_t timedAlloc(MEM_POOLG_handleT pool, std::uint32_t budgetMs, std::uint32_t size,
                         MEM_POOLG_bufDescH* buffer)
{
    std::uint32_t status = MEM_POOLG_alloc(pool, size, buffer);
    std::uint32_t left = budgetMs;
    while (status == MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL && left > 0) {
        const std::uint32_t step = std::min<std::uint32_t>(left, 10);
        LOGG_PRINT(LOG_DEBUG_E, 0, "warn alloc timeout left=%d %d\n", int(left), int(step));
        OS_LYRG_usleep(step * 1000);
        left -= step;
        status = MEM_POOLG_alloc(pool, size, buffer);
    }
    return status;
}

void allocError(CONN_LYRG_entryT* entry, std::uint32_t status, std::uint32_t length,
                MEM_POOLG_handleT pool)
{
    if (status == MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL) {
        const std::uint32_t count = ++entry->rxNoMem;
        LOGG_PRINT(LOG_ERROR_E, 0, "alloc error no buffers cnt=%d\n", int(count));
    } else {
        LOGG_PRINT(LOG_WARN_E, 0, "alloc for unexpected size %u+%u expected=%u\n", length,
                   kConnHeaderSize, MEM_POOLG_getBufSize(pool));
    }
}

// Moves the start of the buffer past the header, so the receiver sees payload alone, and then
// gives the buffer away; it must not be used here afterwards.
void dispatch(CONN_LYRG_entryT* entry, int channel, MEM_POOLG_bufDescH buffer)
{
    buffer->dataP += kConnHeaderSize;
    buffer->dataLen -= kConnHeaderSize;
    // Held during the callback, so once CONN_LYRG_setChannelCb has returned, the old callback is
    // no longer running. In turn, a callback must not call that function for its own connection.
    std::lock_guard<std::mutex> lock(entry->channelTableLock);
    const ChannelCbs& cbs = entry->channels[channel];
    if (cbs.rxCb)
        cbs.rxCb(cbs.userData, buffer);
    else
        MEM_POOLG_free(buffer);
}

// Receives one packet from a byte stream in two reads: the header first, because the length and
// the channel in it decide which pool the buffer comes from and how much is still to be read.
void rxStream(CONN_LYRG_entryT* entry)
{
    std::uint8_t header[kConnHeaderSize];
    std::uint32_t status = recvExact(entry, kConnHeaderSize, header, kFixedReadTimeoutMs);
    if (ERRG_FAILED(status)) {
        // A timeout is the normal idle case. Returning lets the thread look at the status before
        // it tries again.
        if (status != CONN_LYR__ERR_RX_TIMEOUT) {
            LOGG_PRINT(LOG_DEBUG_E, 0, "error parsing header -- len=%u\n", kConnHeaderSize);
            // Do not spin on an interface that keeps failing.
            OS_LYRG_usleep(1000);
        }
        return;
    }
    std::uint32_t word;
    std::memcpy(&word, header, sizeof word);
    const std::uint32_t length = word & kMaxPacketLength;
    // The top six bits, so the value can range from 0 to 63; the pool lookup that follows may find
    // nothing for it.
    const int channel = int(word >> 26);
    MEM_POOLG_handleT pool = SVC_COMG_getMemPool(channel);
    MEM_POOLG_bufDescH buffer = nullptr;
    if (!pool) {
        LOGG_PRINT(LOG_ERROR_E, 0, "SVC_COMG_getMemPool(channelId=%d) returned mpoolH=%p (entryP->id=%u)\n",
                   channel, static_cast<void*>(pool), unsigned(entry->id.load()));
        LOGG_PRINT(LOG_ERROR_E, 0, "memory pool allocation error: mpoolH=%p, channelId=%d (entryP->id=%u)\n",
                   static_cast<void*>(pool), channel, unsigned(entry->id.load()));
        // Marks the case as already logged, so the general allocation message below is left out.
        status = MEM_POOL__ERR_ALLOC_BUF_FAIL_OUT_OF_RANGE;
    } else if (length > kMaxPacketLength - kConnHeaderSize) {
        // Keeps the sum of payload and header within the packet limit before it is used as an
        // allocation size.
        status = MEM_POOL__ERR_ALLOC_BUF_FAIL_BIG_BUF_SIZE;
    } else {
        status = timedAlloc(pool, kStreamAllocBudgetMs, length + kConnHeaderSize, &buffer);
    }
    if (ERRG_FAILED(status)) {
        if (status != MEM_POOL__ERR_ALLOC_BUF_FAIL_OUT_OF_RANGE)
            LOGG_PRINT(LOG_WARN_E, status,
                       "timed allocation error: channelId=%d, buf_size=(%u+%u) (retVal=0x%08X)\n",
                       channel, length, kConnHeaderSize, status);
        allocError(entry, status, length, pool);
        const std::uint32_t drained = std::min(length, kDrainBufferSize);
        const std::uint32_t readStatus = recvExact(entry, drained, nullptr, kFixedReadTimeoutMs);
        LOGG_PRINT(LOG_WARN_E, 0, "Draining done. left=%d %d\n", int(length - drained), int(readStatus));
        return;
    }
    // With the peek capability the header is still waiting in the interface and is read again
    // together with the payload. Without it, the payload is read behind the space for the header,
    // which is copied in afterwards. Either way the buffer starts with the header, as dispatch
    // expects.
    if (entry->caps & CONN_LYRG_CAP_PEEK)
        status = recvExact(entry, length + kConnHeaderSize, buffer->dataP, kFixedReadTimeoutMs);
    else
        status = recvExact(entry, length, buffer->dataP + kConnHeaderSize, kFixedReadTimeoutMs);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "CONN_LYRP_recv error: channelId=%d, len2recv=%u\n", channel, length);
        MEM_POOLG_free(buffer);
        return;
    }
    if (!(entry->caps & CONN_LYRG_CAP_PEEK))
        std::memcpy(buffer->dataP, header, kConnHeaderSize);
    buffer->dataLen = length + kConnHeaderSize;
    ++entry->rxPackets;
    dispatch(entry, channel, buffer);
}

// Ends a failed fixed-size read. The buffer goes back to the pool in each case; a timeout or one
// of the two quiet codes leaves the connection up, and any other error sets it to down, which
// makes both threads leave their loops. The entry stays taken until it is closed.
void recvError(CONN_LYRG_entryT* entry, std::uint32_t status, MEM_POOLG_bufDescH buffer)
{
    MEM_POOLG_free(buffer);
    if (status == CONN_LYR__ERR_RX_TIMEOUT) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "rx timeout (entryP->id=%u)\n", unsigned(entry->id.load()));
    } else if (status != CONN_LYR__ERR_RX_QUIET1 && status != CONN_LYR__ERR_RX_QUIET2) {
        LOGG_PRINT(LOG_ERROR_E, status, "set conn status to down\n");
        entry->setStatus(kStatusDown);
    }
}

// Receives one packet with a single read of a whole pool buffer. The length is not known until the
// data is there, so the largest size is allocated up front and the header is examined afterwards.
void rxFixed(CONN_LYRG_entryT* entry)
{
    LOGG_PRINT(LOG_DEBUG_E, 0, "begin rx packet\n");
    const std::uint32_t size = MEM_POOLG_getBufSize(entry->rxPool);
    MEM_POOLG_bufDescH buffer = nullptr;
    std::uint32_t status = timedAlloc(entry->rxPool, kFixedAllocBudgetMs, size, &buffer);
    if (ERRG_FAILED(status)) {
        allocError(entry, status, 0, entry->rxPool);
        return;
    }
    status = recvExact(entry, size, buffer->dataP, kFixedReadTimeoutMs);
    // A short read is normal here: a packet smaller than the buffer ends the transfer early.
    if (ERRG_FAILED(status) && status != CONN_LYR__ERR_SHORT_READ) {
        recvError(entry, status, buffer);
        return;
    }
    std::uint32_t word;
    std::memcpy(&word, buffer->dataP, sizeof word);
    const std::uint32_t length = word & kMaxPacketLength;
    const int channel = int(word >> 26);
    // Both values come from the other side, so they are checked before they are used as a size and
    // a table index. A packet that fails is dropped without a log line or a counter.
    if (length + kConnHeaderSize > size || channel >= kChannels) {
        MEM_POOLG_free(buffer);
        return;
    }
    buffer->dataLen = length + kConnHeaderSize;
    ++entry->rxPackets;
    dispatch(entry, channel, buffer);
}

// The loop body runs once before the status is first consulted, and after that the status is
// checked between packets, so a pause or close takes effect once the current read has returned.
int rxThread(void* arg)
{
    auto* entry = static_cast<CONN_LYRG_entryT*>(arg);
    entry->rxParked = false;
    do {
        if (entry->caps & CONN_LYRG_CAP_STREAM)
            rxStream(entry);
        else
            rxFixed(entry);
    } while (keepRunning(entry, entry->rxParked));
    entry->rxParked = true;
    LOGG_PRINT(LOG_INFO_E, 0, "Detected down - exiting thread\n");
    return 0;
}

int txThread(void* arg)
{
    auto* entry = static_cast<CONN_LYRG_entryT*>(arg);
    entry->txParked = false;
    do {
        // In a do-while loop `continue` goes to the condition, so a wait that times out still
        // checks for pause and down.
        if (OS_LYRG_waitEvent(entry->txEvent, kTxWaitMs) != 0)
            continue;
        // Keeps writing until the ring is empty, so one wake-up can serve several sends. Leaving
        // this loop on a status other than up lets a pause take effect between two packets.
        while (entry->getStatus() == kStatusUp) {
            TxSlot slot;
            {
                std::lock_guard<std::mutex> lock(entry->ringMutex);
                if (entry->ring[entry->readIndex].state == 0)
                    break;
                // Copied so that the write runs without the ring lock and senders are not held up
                // by a slow interface.
                slot = entry->ring[entry->readIndex];
            }
            // The slot stays occupied until the write has ended: a stalled write holds the ring.
            std::uint32_t written = 0;
            std::uint32_t status;
            if ((entry->caps & CONN_LYRG_CAP_TX_CHAIN) && entry->ops.writeChain)
                status = entry->ops.writeChain(entry->interfaceHandle, slot.chain, &written);
            else
                status = entry->ops.write(entry->interfaceHandle, slot.chain->dataP, slot.chain->dataLen, &written);
            {
                std::lock_guard<std::mutex> lock(entry->ringMutex);
                entry->ring[entry->readIndex] = TxSlot{};
                // Wraps at the depth chosen on open, not at the size of the array: with a depth of
                // 4, index 3 is followed by 0.
                entry->readIndex = (entry->readIndex + 1) % entry->capacity;
                --entry->count;
            }
            if (ERRG_FAILED(status)) {
                // After a failed write the chain is freed here and the done callback is not
                // called; the error counter is what records it. The connection stays up and the
                // next packet is tried.
                MEM_POOLG_free(slot.chain);
                ++entry->txErrors;
                continue;
            }
            // Undoes the header that send put in front, so the sender gets its buffer back with
            // the start and length it had passed in.
            slot.chain->dataP += kConnHeaderSize;
            slot.chain->dataLen -= kConnHeaderSize;
            {
                std::lock_guard<std::mutex> lock(entry->channelTableLock);
                const ChannelCbs& cbs = entry->channels[slot.channel];
                if (cbs.txDoneCb)
                    cbs.txDoneCb(cbs.userData, slot.chain);
                else
                    MEM_POOLG_free(slot.chain);
            }
            entry->txBytes += written;
            ++entry->txPackets;
        }
    } while (keepRunning(entry, entry->txParked));
    entry->txParked = true;
    LOGG_PRINT(LOG_INFO_E, 0, "Detected down - exiting thread\n");
    return 0;
}

// Polls without a time limit, so the status must already be down, or the thread would never park
// for good.
void waitParked(const std::atomic<bool>& parked)
{
    while (!parked.load())
        OS_LYRG_usleep(kParkPollMs * 1000);
}

// Takes the connection down and frees the entry; the caller holds the entry lock.
void cleanup(CONN_LYRG_entryT* entry)
{
    LOGG_PRINT(LOG_DEBUG_E, 0, "begin cleanup\n");
    // Comes first because both threads take this as their signal to end; the waits below depend on
    // it.
    entry->setStatus(kStatusDown);
    if (entry->txThread) {
        waitParked(entry->txParked);
        OS_LYRG_waitForThread(entry->txThread);
        entry->txThread = nullptr;
        LOGG_PRINT(LOG_DEBUG_E, 0, "closed Tx thread\n");
    }
    if (entry->txEvent) {
        // Released after the transmit thread has been joined, since that thread waits on it.
        OS_LYRG_releaseEvent(entry->txEvent);
        entry->txEvent = nullptr;
    }
    if (entry->interfaceOpen) {
        // Timed reads return by themselves, so the receive thread is joined first and no read is
        // under way when the interface closes.
        if (entry->caps & CONN_LYRG_CAP_RX_TIMEOUT) {
            if (entry->rxThread) {
                waitParked(entry->rxParked);
                OS_LYRG_waitForThread(entry->rxThread);
                entry->rxThread = nullptr;
                LOGG_PRINT(LOG_DEBUG_E, 0, "closed Rx thread\n");
            }
            entry->ops.close(entry->interfaceHandle);
            LOGG_PRINT(LOG_DEBUG_E, 0, "closed Interface\n");
        } else {
            // Closing first makes a blocked read return.
            entry->ops.close(entry->interfaceHandle);
            LOGG_PRINT(LOG_DEBUG_E, 0, "closed Interface\n");
            if (entry->rxThread) {
                OS_LYRG_waitForThread(entry->rxThread);
                entry->rxThread = nullptr;
                LOGG_PRINT(LOG_DEBUG_E, 0, "closed Rx thread\n");
            }
        }
        entry->interfaceOpen = false;
        entry->interfaceHandle = nullptr;
    }
    {
        // Packets still queued never reach the interface.
        std::lock_guard<std::mutex> lock(entry->ringMutex);
        // Goes through the whole array and relies on each slot's state, so it does not depend on
        // the indices. The chains are freed without a done callback.
        for (TxSlot& slot : entry->ring) {
            if (slot.state)
                MEM_POOLG_free(slot.chain);
            slot = TxSlot{};
        }
        entry->readIndex = entry->writeIndex = entry->count = 0;
    }
    if (entry->rxPool && entry->ownsRxPool) {
        std::uint32_t waited = 0;
        // Receivers may still hold buffers of this pool, so closing it waits for them to come
        // back, for at most 100 rounds of 10 ms.
        while (MEM_POOLG_getNumFree(entry->rxPool) < MEM_POOLG_getNumBufs(entry->rxPool) &&
               waited < kRxPoolWaitMs) {
            OS_LYRG_usleep(kParkPollMs * 1000);
            waited += kParkPollMs;
        }
        if (waited >= kRxPoolWaitMs)
            LOGG_PRINT(LOG_WARN_E, 0, "wait for rx buffer free timeout free buffers=%d total buffers=%d\n",
                       int(MEM_POOLG_getNumFree(entry->rxPool)), int(MEM_POOLG_getNumBufs(entry->rxPool)));
        MEM_POOLG_closePool(entry->rxPool);
        LOGG_PRINT(LOG_DEBUG_E, 0, "free rx mempool\n");
    }
    entry->rxPool = nullptr;
    entry->ownsRxPool = false;
    LOGG_PRINT(LOG_DEBUG_E, 0, "free tx queue mutex\n");
    LOGG_PRINT(LOG_DEBUG_E, 0, "free tx queue mutex\n");
    LOGG_PRINT(LOG_DEBUG_E, 0, "free status mutex\n");
    entry->drain.clear();
    entry->drain.shrink_to_fit();
    // Done after the resources are gone, because from here on another open can claim the entry. It
    // then still waits for the entry lock that the caller of cleanup holds.
    entry->id = kFreeEntry;
    LOGG_PRINT(LOG_DEBUG_E, 0, "cleanup done\n");
}

} // namespace

// Clears the callbacks of free entries alone, so calling it while connections are open leaves
// those as they are.
std::uint32_t CONN_LYRG_init()
{
    ConnModule* module = connModule();
    std::lock_guard<std::mutex> lock(module->tableLock);
    for (CONN_LYRG_entryT& entry : module->entries) {
        if (entry.id.load() == kFreeEntry)
            std::fill(std::begin(entry.channels), std::end(entry.channels), ChannelCbs{});
    }
    return CONN_LYR__RET_SUCCESS;
}

// Claims an entry, opens the interface, prepares pool and ring, and starts the threads last. Once
// an entry is claimed, a failure at any step leads to cleanup, which checks what exists before
// releasing it. The caller's handle stays null unless everything succeeded.
std::uint32_t CONN_LYRG_open(CONN_LYRG_handleT* connection, const CONN_LYRG_openParamsT* params)
{
    if (connection)
        *connection = nullptr;
    if (!connection || !params)
        return CONN_LYR__ERR_OPEN_FAILED;
    ConnModule* module = connModule();
    CONN_LYRG_entryT* entry = nullptr;
    int index = 0;
    {
        // The table lock covers just the claim; the slow work runs under the entry's own lock, so
        // other connections can be opened meanwhile.
        std::lock_guard<std::mutex> lock(module->tableLock);
        for (; index < kConnections; ++index) {
            if (module->entries[index].id.load() == kFreeEntry) {
                entry = &module->entries[index];
                entry->id = index;
                break;
            }
        }
    }
    if (!entry)
        return CONN_LYR__ERR_NO_FREE_CONNECTIONS;
    LOGG_PRINT(LOG_DEBUG_E, 0, "found new conn entry %d\n", index);
    std::lock_guard<std::mutex> entryLock(entry->entryLock);

    std::uint32_t status = CONN_LYR__RET_SUCCESS;
    // Reset so that functions the binder does not supply are null, and not left over from the
    // entry's previous use.
    entry->ops = CONN_LYRG_interfaceOpsT{};
    if (params->binder.bind)
        params->binder.bind(&entry->ops, params->binder.context);
    if (!entry->ops.open || !entry->ops.close || !entry->ops.caps) {
        status = CONN_LYR__ERR_OPEN_FAILED;
    } else {
        status = entry->ops.open(params->binder.context, params->interfaceParams, &entry->interfaceHandle);
        if (ERRG_SUCCEEDED(status)) {
            entry->interfaceOpen = true;
            LOGG_PRINT(LOG_DEBUG_E, 0, "Open interface OK\n");
            entry->ops.caps(entry->interfaceHandle, &entry->caps);
        }
    }
    // A pool of its own is needed for fixed-size reads. Streams take their buffers from the pool
    // of the channel, which is known once the header has been read.
    if (ERRG_SUCCEEDED(status) && (entry->caps & CONN_LYRG_CAP_RX) && !(entry->caps & CONN_LYRG_CAP_STREAM)) {
        entry->rxPool = params->rxPool;
        if (!entry->rxPool) {
            if (ERRG_FAILED(MEM_POOLG_initPool(&entry->rxPool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &params->rxPoolCfg)))
                status = CONN_LYR__ERR_OUT_OF_RSRCS;
            else
                entry->ownsRxPool = true;
        }
    }
    if (ERRG_SUCCEEDED(status)) {
        // A depth of 0 would make the index arithmetic divide by zero, and one above the capacity
        // would run past the array.
        if (params->txDepth == 0 || params->txDepth > kTxRingCapacity) {
            status = CONN_LYR__ERR_OPEN_FAILED;
        } else {
            std::lock_guard<std::mutex> ringLock(entry->ringMutex);
            entry->capacity = params->txDepth;
            std::fill(std::begin(entry->ring), std::end(entry->ring), TxSlot{});
            entry->readIndex = entry->writeIndex = entry->count = 0;
        }
    }
    if (ERRG_SUCCEEDED(status)) {
        {
            std::lock_guard<std::mutex> lock(entry->channelTableLock);
            // Callbacks of an earlier connection are dropped, so channels have to be set after
            // open returns. Packets that arrive before that are freed by dispatch.
            std::fill(std::begin(entry->channels), std::end(entry->channels), ChannelCbs{});
        }
        entry->txBytes = entry->txPackets = entry->rxBytes = entry->rxPackets = 0;
        entry->rxOverflows = entry->txOverflows = entry->rxNoMem = entry->txErrors = 0;
        entry->txEvent = OS_LYRG_createEvent();
        LOGG_PRINT(LOG_DEBUG_E, 0, "Event initialization OK\n");
        // Must precede the threads: one that found the status down would end after its first pass.
        entry->setStatus(kStatusUp);
        try {
            if (entry->caps & CONN_LYRG_CAP_RX) {
                // Cleared before the thread exists, so the flag does not claim an idle thread in
                // the time before it first runs.
                entry->rxParked = false;
                OS_LYRG_threadParams rx;
                rx.func = rxThread;
                rx.param = entry;
                rx.name = "ConnRx";
                rx.id = kRxThreadNumber;
                entry->rxThread = OS_LYRG_createThread(&rx);
            }
            if (entry->caps & CONN_LYRG_CAP_TX) {
                entry->txParked = false;
                OS_LYRG_threadParams tx;
                tx.func = txThread;
                tx.param = entry;
                tx.name = "ConnTx";
                tx.id = kTxThreadNumber;
                entry->txThread = OS_LYRG_createThread(&tx);
            }
        } catch (...) {
            // Turns a failed thread start into a status, so the cleanup below still runs and joins
            // a thread that had already started.
            status = CONN_LYR__ERR_OPEN_FAILED;
        }
    }
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_DEBUG_E, status, "Failed open connection id=%d\n", index);
        cleanup(entry);
        return status;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Opened connection id=%d\n", index);
    *connection = entry;
    return CONN_LYR__RET_SUCCESS;
}

std::uint32_t CONN_LYRG_setChannelCb(CONN_LYRG_handleT connection, int channel, CONN_LYRG_rxCbT rxCb,
                                     CONN_LYRG_txDoneCbT txDoneCb, void* userData)
{
    if (!connection || channel < 0 || channel >= kChannels)
        return SVC_COM__ERR_INVALID_CHANNEL;
    std::lock_guard<std::mutex> lock(connection->channelTableLock);
    connection->channels[channel] = ChannelCbs{rxCb, txDoneCb, userData};
    return CONN_LYR__RET_SUCCESS;
}

// Queues a chain and returns without waiting for the write. On success the layer takes the chain
// over; on an error it remains the caller's. The first buffer needs kConnHeaderSize free bytes in
// front of its data, because the header is written there.
std::uint32_t CONN_LYRG_send(CONN_LYRG_handleT connection, int channel, MEM_POOLG_bufDescH chain)
{
    if (!connection || !chain || channel < 0 || channel >= kChannels)
        return CONN_LYR__ERR_CONNECTION_IS_DOWN;
    std::lock_guard<std::mutex> entryLock(connection->entryLock);
    if (connection->id.load() > 3) {
        LOGG_PRINT(LOG_ERROR_E, 0, "send packet fail. connection is down\n");
        return CONN_LYR__ERR_CONNECTION_IS_DOWN;
    }
    {
        std::lock_guard<std::mutex> lock(connection->ringMutex);
        TxSlot& slot = connection->ring[connection->writeIndex];
        // An occupied slot at the write position means the ring is full. With a depth of 2, a
        // third send fails while the first packet is still being written. The chain has not been
        // altered yet, so the caller can try again with it.
        if (slot.state) {
            LOGG_PRINT(LOG_ERROR_E, 0, "overflow %p %d %d\n", static_cast<void*>(chain),
                       int(chain->dataLen), channel);
            ++connection->txOverflows;
            return CONN_LYR__ERR_TX_RING_FULL;
        }
        const std::uint32_t total = MEM_POOLG_getChainLen(chain);
        chain->dataP -= kConnHeaderSize;
        // Length in the low bits, channel from bit 26 up: 100 bytes on channel 3 give 0x0C000064,
        // from which the receiving code gets 3 by shifting and 100 by masking. The length was
        // taken before the header was added, so it does not include it.
        const std::uint32_t word = (total & kMaxPacketLength) | (std::uint32_t(channel) << 26);
        std::memcpy(chain->dataP, &word, sizeof word);
        chain->dataLen += kConnHeaderSize;
        slot = TxSlot{1, chain->dataLen, chain, channel};
        connection->writeIndex = (connection->writeIndex + 1) % connection->capacity;
        ++connection->count;
    }
    // Still under the entry lock, so a close cannot release the event in between.
    OS_LYRG_setEvent(connection->txEvent);
    return CONN_LYR__RET_SUCCESS;
}

// Can be repeated, since an entry that is already free is left alone. It must not be called from a
// channel callback: those run on the connection's own threads, and cleanup would wait for the
// thread it is running on.
std::uint32_t CONN_LYRG_close(CONN_LYRG_handleT connection)
{
    if (!connection)
        return CONN_LYR__RET_SUCCESS;
    std::lock_guard<std::mutex> entryLock(connection->entryLock);
    if (connection->id.load() != kFreeEntry)
        cleanup(connection);
    return CONN_LYR__RET_SUCCESS;
}

std::uint32_t CONN_LYRG_deInit()
{
    ConnModule* module = connModule();
    for (CONN_LYRG_entryT& entry : module->entries)
        CONN_LYRG_close(&entry);
    return CONN_LYR__RET_SUCCESS;
}

// The counters are read one after the other while the threads may be running, so the values need
// not belong to the same instant. A null connection gives zeros.
CONN_LYRG_statsT CONN_LYRG_getStats(CONN_LYRG_handleT c)
{
    if (!c)
        return CONN_LYRG_statsT{};
    return CONN_LYRG_statsT{c->txBytes, c->txPackets, c->rxBytes, c->rxPackets,
                            c->rxOverflows, c->txOverflows, c->rxNoMem, c->txErrors};
}

// `which` is a bit mask: 2 prints the receive line, 1 the transmit line, 3 both.
void CONN_LYRG_showStats(CONN_LYRG_handleT c, int which)
{
    if (!c)
        return;
    const int id = c->id.load();
    if (which & 2)
        LOGG_PRINT(LOG_INFO_E, 0, "Connection Rx(%d): pkt=%8u %8uB (OF=%u NOMEM=%u)\n", id,
                   c->rxPackets.load(), c->rxBytes.load(), c->rxOverflows.load(), c->rxNoMem.load());
    if (which & 1)
        LOGG_PRINT(LOG_INFO_E, 0, "Connection Tx(%d): pkt=%8u %8uB (OF=%u ERR=%u)\n", id,
                   c->txPackets.load(), c->txBytes.load(), c->txOverflows.load(), c->txErrors.load());
}


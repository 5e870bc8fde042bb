// The XR channel's shared-memory side as a hostile peer leaves it: a service and a client in this
// process on buffers of their own, and the input forging what the peer wrote and how long it left
// each object. Byte 0 picks the channel kind (2 to 5) and what the peer does; bytes 1 and 2 give
// the object's length in 16-byte steps (cut to the buffer's nominal size); byte 3, when its top
// bit is set, cuts the buffer's semaphore to its low five bits' bytes once the frame is
// signalled, and when its next bit is set, cuts the object to nothing while the client's reader
// runs (which then reads every byte it was handed); the rest is the frame written into the
// object. The peer may cut the object again
// after writing, below what the frame claims. The client reads a forged reply, the service a
// forged request (and answers it); every payload byte handed out is read, so a read past the
// bytes the object backs faults, and so does a semaphore used past its file.

#include "fuzz_common.h"

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCProtocol.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Channels {
    const std::string suffix = "_fuzz_xr_channel_" + std::to_string(getpid());
    KV::XRIPCChannel service{KV::XRIPCChannel::Side::Service, suffix};
    KV::XRIPCChannel client{KV::XRIPCChannel::Side::Client, suffix};
    bool ready = service.initialize() && client.initialize();
};

Channels& channels()
{
    // Kept until the process ends, then released: the service's release removes the objects'
    // names, which would otherwise stay behind every run.
    static Channels* made = [] {
        auto* channels = new Channels;
        std::atexit([] {
            Channels& c = *made;
            c.client.release();
            c.service.release();
        });
        return channels;
    }();
    return *made;
}

// Sets the length of the object behind `buffer`; false when it cannot be opened.
bool resizeObject(const KV::SharedMemoryBuffer& buffer, uint64_t length)
{
    const int fd = shm_open(buffer.dataObjectName().c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    const bool done = ftruncate(fd, off_t(length)) == 0;
    close(fd);
    return done;
}

// Sets the length of the file behind the buffer's semaphore.
void resizeSemaphore(const KV::SharedMemoryBuffer& buffer, uint64_t length)
{
    const std::string file = "/dev/shm/sem." + buffer.semaphoreObjectName().substr(1);
    (void)!truncate(file.c_str(), off_t(length));
}

// Writes the frame into the object (as much as it holds now) and signals it, as the peer would.
void forge(KV::SharedMemoryBuffer& writer, const uint8_t* frame, uint64_t size)
{
    const uint64_t room = std::min<uint64_t>(size, writer.mappedSize());
    if (room > 0)
        writer.writeData(frame, room, 100);
}

// A request identifier of the channel kind.
int32_t requestOf(int kind, uint8_t pick)
{
    static const int32_t byKind[4][3] = {{9, 9, 9}, {3, 7, 18}, {14, 15, 16}, {10, 12, 13}};
    return byKind[kind - 2][pick % 3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    Channels& c = channels();
    if (!c.ready)
        return 0;
    const int kind = 2 + data[0] % 4;
    const bool replySide = (data[0] & 4) == 0;
    const bool sendFirst = (data[0] & 8) != 0;
    const bool cutAfter = (data[0] & 16) != 0;
    const int32_t request = requestOf(kind, uint8_t(data[0] >> 5));
    const int index = replySide ? KV::xripcReplyBuffer(kind) : KV::xripcRequestBuffer(kind);
    KV::SharedMemoryBuffer& writer = replySide ? c.service.buffer(index) : c.client.buffer(index);
    const uint64_t nominal = writer.size() < 4096 ? 4096 : writer.size();
    const uint64_t length = std::min<uint64_t>(nominal, 16 * ((uint64_t(data[1]) << 8) | data[2]));
    const bool cutSemaphore = (data[3] & 0x80) != 0;
    const uint64_t semaphoreLength = data[3] & 31u;
    const bool cutWhileRead = (data[3] & 0x40) != 0;
    const uint8_t* frame = data + 4;
    const uint64_t frameSize = size - 4;

    if (!resizeObject(writer, length))
        return 0;
    if (replySide && sendFirst)
        c.client.sendRequest(request, nullptr, nullptr);
    forge(writer, frame, frameSize);
    if (cutAfter)
        resizeObject(writer, std::min<uint64_t>(length, frameSize / 2));

    int attempts = 0;
    const auto once = [&attempts] { return ++attempts > 1; };
    volatile uint32_t sum = 0;
    // Nothing signalled (an object too short for any byte): no wait for a frame that never comes.
    const bool signalled = writer.pendingWrites() > 0;
    if (cutSemaphore)
        resizeSemaphore(writer, semaphoreLength);
    if (!signalled) {
    } else if (replySide) {
        c.client.awaitReply(request, once, [&](KV::XRIPCReturnTypeId, const uint8_t* payload, uint64_t bytes) {
            if (cutWhileRead)
                resizeObject(writer, 0);
            for (uint64_t i = 0; i < bytes; ++i)
                sum = sum + payload[i];
        });
    } else {
        std::vector<uint8_t> taken;
        if (c.service.awaitRequest(kind, once, taken))
            for (const uint8_t b : taken)
                sum = sum + b;
        c.service.sendReply(request, KV::XRIPCReturnTypeId::NoPayload, KV::noPayload());
    }
    // Nothing left pending for the next input (which sets the length of the object it uses), and
    // a whole semaphore again (one cut to nothing counts 0).
    if (cutSemaphore)
        resizeSemaphore(writer, sizeof(sem_t));
    for (KV::SharedMemoryBuffer* buffer :
         {&c.client.buffer(KV::xripcReplyBuffer(kind)), &c.service.buffer(KV::xripcRequestBuffer(kind))})
        while (const uint8_t* view = buffer->acquireInputBuffer(0))
            buffer->releaseInputBuffer(view);
    return 0;
}

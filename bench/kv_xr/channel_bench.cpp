// The XR channel's named buffers between two processes (the second one forked here):
//   TenMegabytesThroughABufferPair: 10 MB written into a buffer by this process, read out by the
//     other, which answers with one byte through a second buffer; against Memcpy of 10 MB.
//   KilobyteRoundTrip: 1 KB request and 1 KB reply through a buffer pair; against ZeroMQ's
//     REQ/REP over ipc:// with the same messages.
//   ChannelReply/<bytes>: one request and its reply of that many payload bytes (up to the frame
//     channel's and the map channel's bounds) through the XR channel, a service in the other process; the client's
//     reader copies the payload out, as the mesh and frame readers do.
//
// Run by hand: flock /work/briefs/bench.lock taskset -c 13-14 build/bench/kv_xr/kv_xr_channel_bench

#include <KV/SharedMemoryBuffer.h>

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCProtocol.h"

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Buffer = KV::SharedMemoryBuffer;

// 10 × 1024 × 1024 bytes.
constexpr uint64_t kBulkBytes = 10485760;
constexpr uint64_t kSmallBytes = 1024;

// Only builds the object; the caller must still check initialize(). The waiting mode is the same
// for both ends, so an end is told apart by its mode (Create or Open) and its access.
std::unique_ptr<Buffer> buffer(Buffer::InitializationMode mode, Buffer::AccessType access, const std::string& name,
                               uint64_t size)
{
    return std::make_unique<Buffer>(mode, access, Buffer::SynchronizationMode::WaitForNewData, name, size);
}

// The process id keeps simultaneous runs apart. Call this before the fork and let the child use
// the resulting string: called in the child, getpid() would give another name and the two ends
// would not meet.
std::string benchName(const char* what) { return std::string("Local\\xr_bench_") + what + "_" + std::to_string(getpid()); }

// A forked child running `body` until it is killed.
struct Peer {
    pid_t pid = -1;
    explicit Peer(const std::function<void()>& body)
    {
        // The child gets a copy of this process's memory, so what `body` captures by reference has
        // the values of this moment. Later changes on either side stay invisible to the other,
        // except through shared memory, pipes or sockets.
        pid = fork();
        if (pid == 0) {
            body();
            // Reached when a body gives up early. _exit skips the exit handlers and the flushing
            // of stdio buffers inherited from the parent, which would otherwise run twice.
            _exit(0);
        }
    }
    ~Peer()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

void TenMegabytesThroughABufferPair(benchmark::State& state)
{
    const std::string bulkName = benchName("bulk"), ackName = benchName("ack");
    auto bulk = buffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadWrite, bulkName, kBulkBytes);
    // The creating side can be the reading one: this process creates the answer buffer read-only,
    // and the peer opens it for writing.
    auto ack = buffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadOnly, ackName, kSmallBytes);
    // Both buffers must exist before the fork below, since the child opens them by name and does
    // not create them.
    if (!bulk->initialize() || !ack->initialize()) {
        state.SkipWithError("the buffers cannot be created");
        return;
    }
    Peer peer([&] {
        // The child opens handles of its own and does not use the inherited ones, so it attaches
        // as a separate process would.
        auto in = buffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadOnly, bulkName, kBulkBytes);
        auto out = buffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadWrite, ackName, kSmallBytes);
        if (!in->initialize() || !out->initialize())
            return;
        // The peer copies the whole block out before it answers, and the answer is the last byte
        // it received. The timed span therefore covers one full write, one full read and a
        // one-byte reply.
        std::vector<uint8_t> received(kBulkBytes);
        for (;;)
            if (in->readData(received.data(), kBulkBytes, Buffer::BlockForever) == kBulkBytes)
                out->writeByte(received[kBulkBytes - 1], Buffer::BlockForever);
    });
    std::vector<uint8_t> source(kBulkBytes, 0x5A);
    for (auto _ : state) {
        bulk->writeData(source.data(), kBulkBytes, Buffer::BlockForever);
        uint8_t last = 0;
        // The source is filled with 0x5A, so any other value means that the end of the block did
        // not arrive.
        if (!ack->readByte(last, Buffer::BlockForever) || last != 0x5A) {
            state.SkipWithError("the other process answered wrongly");
            break;
        }
    }
    // Counts the payload once per iteration although it is copied in and out again, so the rate
    // can be set beside that of Memcpy.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
}

void Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> source(kBulkBytes, 0x5A), target(kBulkBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBulkBytes);
        // Together with ClobberMemory this makes the compiler treat the target as read, so that it
        // cannot drop the copy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
}

void KilobyteRoundTrip(benchmark::State& state)
{
    const std::string requestName = benchName("request"), replyName = benchName("reply");
    auto request = buffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadWrite, requestName, kSmallBytes);
    auto reply = buffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadOnly, replyName, kSmallBytes);
    if (!request->initialize() || !reply->initialize()) {
        state.SkipWithError("the buffers cannot be created");
        return;
    }
    Peer peer([&] {
        auto in = buffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadOnly, requestName, kSmallBytes);
        auto out = buffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadWrite, replyName, kSmallBytes);
        if (!in->initialize() || !out->initialize())
            return;
        // The peer sends back the very bytes it received, and only after a complete message; a
        // short read is not answered.
        uint8_t message[kSmallBytes];
        for (;;)
            if (in->readData(message, kSmallBytes, Buffer::BlockForever) == kSmallBytes)
                out->writeData(message, kSmallBytes, Buffer::BlockForever);
    });
    uint8_t message[kSmallBytes], answer[kSmallBytes];
    std::memset(message, 7, sizeof(message));
    for (auto _ : state) {
        request->writeData(message, kSmallBytes, Buffer::BlockForever);
        if (reply->readData(answer, kSmallBytes, Buffer::BlockForever) != kSmallBytes) {
            state.SkipWithError("no reply");
            break;
        }
    }
}

void ZeroMqKilobyteRoundTrip(benchmark::State& state)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string endpoint =
        std::string("ipc://") + (tmp && *tmp ? tmp : "/tmp") + "/kv_xr_bench_" + std::to_string(getpid()) + ".ipc";
    // The fork comes before this process makes its ZeroMQ context. A context must not be used
    // across a fork, so each side creates its own.
    Peer peer([&] {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_REP);
        if (zmq_bind(socket, endpoint.c_str()) != 0)
            return;
        uint8_t message[kSmallBytes];
        for (;;) {
            const int n = zmq_recv(socket, message, sizeof(message), 0);
            if (n > 0)
                zmq_send(socket, message, size_t(n), 0);
        }
    });
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    // Connecting before the peer binds is fine: the first request waits for it.
    zmq_connect(socket, endpoint.c_str());
    uint8_t message[kSmallBytes], answer[kSmallBytes];
    std::memset(message, 7, sizeof(message));
    for (auto _ : state) {
        // A REQ socket insists on strict turns: a second send before the reply has been received
        // would fail.
        zmq_send(socket, message, sizeof(message), 0);
        if (zmq_recv(socket, answer, sizeof(answer), 0) != int(kSmallBytes)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    // The socket has to be closed first, because zmq_ctx_term blocks while the context still has
    // an open one.
    zmq_close(socket);
    zmq_ctx_term(context);
    unlink(endpoint.c_str() + 6);
}

void ChannelReply(benchmark::State& state)
{
    // The largest registered payload is 10485760 - 12 - 16 = 10485732 bytes.
    const uint64_t payload = uint64_t(state.range(0));
    const int32_t request = int32_t(KV::XRIPCRequestId::GetDenseMap);
    // The request decides which channel carries it; the service has to wait on that same kind.
    const int kind = KV::xripcChannelKind(request);
    // Each run has buffers of its own: the killed service leaves its objects, removed below.
    static int runs = 0;
    // The library may call this function several times while it looks for an iteration count, so a
    // counter joins the process id. In process 42 the first run gets "_xr_bench_reply_42_1".
    const std::string suffix = "_xr_bench_reply_" + std::to_string(getpid()) + "_" + std::to_string(++runs);
    KV::XRIPCChannel client(KV::XRIPCChannel::Side::Client, suffix);
    // The child reports through this pipe when its buffers exist. The client opens them only after
    // that.
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    auto peer = std::make_unique<Peer>([&] {
        close(ready[0]);
        KV::XRIPCChannel service(KV::XRIPCChannel::Side::Service, suffix);
        const char ok = service.initialize() ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        const std::vector<uint8_t> bytes(payload, 0x5A);
        // Works in two steps: with a null cursor it only states the size it needs, otherwise it
        // copies the payload and moves the cursor past it. A return of 0 with a cursor given means
        // that the payload does not fit into the room.
        const KV::XRIPCChannel::Writer writer = [&bytes](uint8_t*& cursor, uint64_t room) -> uint64_t {
            if (!cursor)
                return bytes.size();
            if (room < bytes.size())
                return 0;
            std::memcpy(cursor, bytes.data(), bytes.size());
            cursor += bytes.size();
            return bytes.size();
        };
        std::vector<uint8_t> frame;
        for (;;)
            if (service.awaitRequest(kind, nullptr, frame))
                service.sendReply(request, KV::XRIPCReturnTypeId::DenseMesh, writer);
    });
    // Must be closed before the read. While this process held a write end, a child that died
    // without reporting would leave the read waiting for ever, instead of ending it with 0 bytes.
    close(ready[1]);
    char ok = 0;
    const bool created = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!created)
        state.SkipWithError("the service cannot create its buffers");
    else if (!client.initialize())
        state.SkipWithError("the client cannot open the buffers");
    std::vector<uint8_t> received(payload);
    for (auto _ : state) {
        if (!client.isInitialized())
            break;
        bool read = false;
        // Three things must hold, in this order: the request went out, a reply was read, and its
        // payload had the expected size. The callback makes the copy itself, so the copy is part
        // of the timed round trip.
        if (!client.sendRequest(request, nullptr, nullptr) ||
            client.awaitReply(request, nullptr, [&](KV::XRIPCReturnTypeId, const uint8_t* data, uint64_t size) {
                read = size == payload;
                if (read)
                    std::memcpy(received.data(), data, size);
            }) != KV::XRIPCChannel::Reply::Read ||
            !read) {
            state.SkipWithError("no reply of the payload's size");
            break;
        }
        benchmark::DoNotOptimize(received.data());
    }
    // The service is killed and reaped first, so nothing is using the objects any more when their
    // names are removed.
    peer.reset();
    for (int i = 0; created && i < KV::kXRIPCBufferCount; ++i) {
        // The names come from the client's own buffers, so this has to happen before release().
        // Each buffer has three: its data, its mutex and its semaphore.
        KV::SharedMemoryBuffer& buffer = client.buffer(i);
        shm_unlink(buffer.dataObjectName().c_str());
        shm_unlink(buffer.mutexObjectName().c_str());
        sem_unlink(buffer.semaphoreObjectName().c_str());
    }
    client.release();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
}

} // namespace

// Real time is used throughout because half of the work happens in another process, whose CPU time
// is not counted for this one.
BENCHMARK(TenMegabytesThroughABufferPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KilobyteRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ZeroMqKilobyteRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The frame channel's and the map channel's bounds less the frame header and the echo tag behind
// the payload.
BENCHMARK(ChannelReply)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Arg(2931712 - 12 - 16)
    ->Arg(10485760 - 12 - 16)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

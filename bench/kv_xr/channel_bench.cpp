// The XR channel's named buffers between two processes (the second one forked here):
//   TenMegabytesThroughABufferPair: 10 MB written into a buffer by this process, read out by the
//     other, which answers with one byte through a second buffer; against Memcpy of 10 MB.
//   KilobyteRoundTrip: 1 KB request and 1 KB reply through a buffer pair; against ZeroMQ's
//     REQ/REP over ipc:// with the same messages.
//
// Run by hand: flock /work/briefs/bench.lock taskset -c 13-14 build/bench/kv_xr/kv_xr_channel_bench

#include <KV/SharedMemoryBuffer.h>

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <signal.h>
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

constexpr uint64_t kBulkBytes = 10485760;
constexpr uint64_t kSmallBytes = 1024;

std::unique_ptr<Buffer> buffer(Buffer::InitializationMode mode, Buffer::AccessType access, const std::string& name,
                               uint64_t size)
{
    return std::make_unique<Buffer>(mode, access, Buffer::SynchronizationMode::WaitForNewData, name, size);
}

std::string benchName(const char* what) { return std::string("Local\\xr_bench_") + what + "_" + std::to_string(getpid()); }

// A forked child running `body` until it is killed.
struct Peer {
    pid_t pid = -1;
    explicit Peer(const std::function<void()>& body)
    {
        pid = fork();
        if (pid == 0) {
            body();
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
    auto ack = buffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadOnly, ackName, kSmallBytes);
    if (!bulk->initialize() || !ack->initialize()) {
        state.SkipWithError("the buffers cannot be created");
        return;
    }
    Peer peer([&] {
        auto in = buffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadOnly, bulkName, kBulkBytes);
        auto out = buffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadWrite, ackName, kSmallBytes);
        if (!in->initialize() || !out->initialize())
            return;
        std::vector<uint8_t> received(kBulkBytes);
        for (;;)
            if (in->readData(received.data(), kBulkBytes, Buffer::BlockForever) == kBulkBytes)
                out->writeByte(received[kBulkBytes - 1], Buffer::BlockForever);
    });
    std::vector<uint8_t> source(kBulkBytes, 0x5A);
    for (auto _ : state) {
        bulk->writeData(source.data(), kBulkBytes, Buffer::BlockForever);
        uint8_t last = 0;
        if (!ack->readByte(last, Buffer::BlockForever) || last != 0x5A) {
            state.SkipWithError("the other process answered wrongly");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
}

void Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> source(kBulkBytes, 0x5A), target(kBulkBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBulkBytes);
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
        zmq_send(socket, message, sizeof(message), 0);
        if (zmq_recv(socket, answer, sizeof(answer), 0) != int(kSmallBytes)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    unlink(endpoint.c_str() + 6);
}

} // namespace

BENCHMARK(TenMegabytesThroughABufferPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KilobyteRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ZeroMqKilobyteRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

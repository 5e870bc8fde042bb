// Round trips through the chip service framework against the simulated chip: a host ioctl that
// the chip answers (median and 99th percentile in microseconds), and one-way packets per second
// on one connection, against a plain round trip and a plain stream over the same byte pipes.

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/SvcMngr.h"
#include "kvtest/BytePipe.h"
#include "kvtest/SimulatedChip.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;

// Sorts the caller's vector in place and must not get an empty one. For 2000 samples the median is
// at index 1000 and the 99th percentile at index 1980.
void reportLatencies(benchmark::State& state, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// The framework on a context of its own, against the simulated chip.
struct Framework
{
    Framework()
    {
        handle = KCContext_create();
        // Everything from here on works in this context, so it is made current before the logging
        // is set up and the host started. The current context goes in through a second handle; the
        // member is the one that the destructor releases.
        KCContext_makeCurrent(new KCContextHandle{handle->context});
        LOGG_setConsoleOutput(false);
        LOGG_setFileOutput(false);
        LOGG_setLevel(LOG_ERROR_E);
        // Has to come before INUG_init, which brings up the host over the simulated chip.
        SVC_MNGRG_setInterfaceBinder(chip.binder());
        INUG_init(nullptr);
    }
    // Undoes the constructor in reverse: the host is shut down while its context is still current,
    // and then the context is released.
    ~Framework()
    {
        INUG_deinit();
        KCContext_makeCurrent(nullptr);
        KCContext_releaseHandle(handle);
    }
    KCContextHandle* handle;
    // As a member, the chip is built before the constructor's body and destroyed after the
    // destructor's body, so it is there for the whole of INUG_init and INUG_deinit.
    kvtest::SimulatedChip chip;
};

void BM_HostIoctlRoundTrip(benchmark::State& state)
{
    Framework framework;
    SERVICEG_serviceT* manager = SERVICEG_getService(0);
    std::vector<double> micros;
    for (auto _ : state) {
        // Latencies of an earlier iteration are discarded, so the report covers the last 2000
        // round trips.
        micros.clear();
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = Clock::now();
            const std::uint32_t status = SERVICEG_ioctl(manager, 18, nullptr, 0); // answered by the chip
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (ERRG_FAILED(status))
                state.SkipWithError("ioctl failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
    reportLatencies(state, micros);
}
BENCHMARK(BM_HostIoctlRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor for BM_HostIoctlRoundTrip: two pipes and an echoing thread, with the same number of
// round trips but no framework in between.
void BM_PlainPipeRoundTrip(benchmark::State& state)
{
    kvtest::BytePipe toPeer;
    kvtest::BytePipe toHost;
    std::thread peer([&] {
        std::uint8_t packet[16];
        // A read that returns less than a whole packet means the pipe was closed, and that ends
        // the thread.
        while (toPeer.read(packet, sizeof packet) == sizeof packet)
            toHost.write(packet, sizeof packet);
    });
    std::vector<double> micros;
    std::uint8_t packet[16] = {};
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = Clock::now();
            toPeer.write(packet, sizeof packet);
            toHost.read(packet, sizeof packet);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    // The close must come before the join: the peer is blocked in read, and join would wait for it
    // forever.
    toPeer.close();
    peer.join();
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
    reportLatencies(state, micros);
}
BENCHMARK(BM_PlainPipeRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kPackets = 20000;

void BM_PacketsOnOneConnection(benchmark::State& state)
{
    Framework framework;
    // Connection 3 carries only the webcam's channels: nothing else shares its ring.
    CONN_LYRG_handleT connection = SVC_MNGRG_getConnection(3);
    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = 64;
    // The pool size limits how many packets can be under way. When all 512 buffers are out, the
    // sender below yields and tries again, so it runs at the pace of the connection.
    cfg.numBuffers = 512;
    MEM_POOLG_handleT pool = nullptr;
    MEM_POOLG_initPool(&pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg);
    for (auto _ : state) {
        // The chip's count carries on over the iterations, so the wait below needs the starting
        // value: if 20000 packets were counted before, it waits for 40000.
        const int before = framework.chip.count([](const kvtest::ChipPacket& p) { return p.interface == 4; });
        // i advances after a successful send and nowhere else; a failed allocation or send repeats
        // the same packet.
        for (int i = 0; i < kPackets;) {
            MEM_POOLG_bufDescH b = nullptr;
            if (ERRG_FAILED(MEM_POOLG_alloc(pool, 64, &b))) {
                std::this_thread::yield();
                continue;
            }
            // Leaves room for the connection header in front of the data. The packet itself is
            // just a zeroed service header, and dataLen counts from the moved pointer.
            b->dataP += kConnHeaderSize;
            std::memset(b->dataP, 0, kServiceHeaderSize);
            b->dataLen = kServiceHeaderSize;
            if (ERRG_FAILED(CONN_LYRG_send(connection, 10, b))) {
                // After a failed send the buffer still belongs to this loop and must go back to
                // the pool; after a successful one it must not be touched again.
                MEM_POOLG_free(b);
                std::this_thread::yield();
                continue;
            }
            ++i;
        }
        // Waiting for the arrivals puts delivery, and not just queueing, into the measured time.
        // It also comes before the pool is closed.
        framework.chip.waitFor([](const kvtest::ChipPacket& p) { return p.interface == 4; }, before + kPackets,
                               std::chrono::seconds(60));
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    MEM_POOLG_closePool(pool);
}
BENCHMARK(BM_PacketsOnOneConnection)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainPipeStream(benchmark::State& state)
{
    kvtest::BytePipe pipe;
    std::uint8_t packet[16] = {};
    for (auto _ : state) {
        std::thread reader([&] {
            std::uint8_t in[16];
            // The reader takes exactly as many packets as are written, so it ends without a close
            // and the pipe is empty for the next iteration.
            for (int i = 0; i < kPackets; ++i)
                pipe.read(in, sizeof in);
        });
        for (int i = 0; i < kPackets; ++i)
            pipe.write(packet, sizeof packet);
        // The join is inside the iteration, so the time runs until the last packet has been read.
        reader.join();
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_PlainPipeStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

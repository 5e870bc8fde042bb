// Frame reassembly throughput: 1280 x 960 16-bit depth frames in four fragments, from the
// simulated chip through the depth service's data hook, its sink and the host library's read,
// against a plain memcpy of the same bytes. The simulated chip's byte pipes are part of the path.

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/SvcMngr.h"
#include "kvtest/SimulatedChip.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Two benchmarks move the same 2,457,600 bytes in each iteration, so their byte rates can be
// compared directly. The first builds up driver state in a fixed order: a current context, quiet
// logs, the chip's binder, then init, open and the start request. The id found in start[1] after
// that request tags both the fragments sent and the reads. Each pass sends a frame, reads until
// the answer is no longer a timeout, and frees the buffer it was given.
constexpr std::size_t kFrameBytes = 1280 * 960 * 2;

void BM_DepthFrameReassembly(benchmark::State& state)
{
    KCContextHandle* handle = KCContext_create();
    KCContext_makeCurrent(new KCContextHandle{handle->context});
    LOGG_setConsoleOutput(false);
    LOGG_setFileOutput(false);
    LOGG_setLevel(LOG_ERROR_E);
    {
        // The inner block keeps the chip alive until INUG_deinit has run and destroys it before
        // the context is released.
        kvtest::SimulatedChip chip;
        SVC_MNGRG_setInterfaceBinder(chip.binder());
        INUG_init(nullptr);
        INUG_serviceH depth = nullptr;
        INUG_open(&depth, 4);
        std::uint32_t start[2] = {0x04000001, 0};
        INUG_ioctl(depth, 0x04000001, start);
        kvtest::SimulatedChip::Fragment header;
        header.streamId = start[1];
        std::vector<std::uint8_t> frame(kFrameBytes, 0x5A);
        for (auto _ : state) {
            chip.sendFrame(4, header, frame, 4);
            INUG_rcvDescT desc;
            desc.streamId = start[1];
            std::uint32_t status;
            // A timeout only means the frame is not complete yet, so it is retried. The id is set
            // again because the call gets a pointer to desc and could have changed it.
            while ((status = INUG_read(depth, &desc)) == SERVICE__ERR_TIMEOUT)
                desc.streamId = start[1];
            if (ERRG_FAILED(status) || desc.length != kFrameBytes) {
                state.SkipWithError("frame lost");
                break;
            }
            benchmark::DoNotOptimize(desc.data[kFrameBytes - 1]);
            INUG_ioctl(depth, INU_CMDG_FREE_BUF_E, &desc.buffer);
        }
        INUG_deinit();
    }
    KCContext_makeCurrent(nullptr);
    KCContext_releaseHandle(handle);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_DepthFrameReassembly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainMemcpy(benchmark::State& state)
{
    std::vector<std::uint8_t> from(kFrameBytes, 0x5A);
    std::vector<std::uint8_t> to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_PlainMemcpy)->Unit(benchmark::kMicrosecond);

} // namespace

// Uploading a boot image set through the boot-ROM monitor (256-byte chunks, one acknowledgement
// each) against the simulated ROM: throughput in KB/s and the time of a whole boot of 4 MB, to
// compare with the 8 s the driver allows a boot.

#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbBulk.h"
#include "driver/chip/UsbMonitor.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedRom.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Times the monitor's write path alone, with the image already in memory; BM_BootFromFiles4MB adds
// the boot logic and the file reading.
static void BM_MonitorUpload4MB(benchmark::State& state)
{
    kvtest::LogCapture log;
    kvtest::SimulatedRom rom;
    // Routes the bulk transfers to the simulated ROM, which therefore has to live as long as
    // uploads are made.
    inu_usb_set_bulk_hooks(rom.hooks());
    const std::vector<std::uint8_t> image(4u << 20, 0x5A);
    for (auto _ : state)
    {
        if (inu_usb_monitor_write(0x80000000, image.data(), static_cast<std::uint32_t>(image.size())) != 0)
            state.SkipWithError("upload failed");
        // Both logs are emptied after each upload so that they don't grow with the number of
        // iterations.
        log.clear();
        rom.clearLog();
    }
    // kIsRate divides the total by the elapsed time, which is wall time because of UseRealTime. An
    // iteration contributes 4096 KB.
    state.counters["KB_per_s"] =
        benchmark::Counter(double(image.size()) / 1024.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MonitorUpload4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_BootFromFiles4MB(benchmark::State& state)
{
    kvtest::LogCapture log;
    const std::string dir = "/tmp/kv_boot_bench";
    std::system(("mkdir -p " + dir).c_str());
    // The sizes add up to exactly 4 MB: 3072 + 64 + 896 + 64 = 4096 KB. A change to one of them
    // needs a matching change elsewhere to keep the total.
    const std::pair<const char*, std::size_t> files[] = {{"zImage", 3u << 20},
                                                        {"nu3000-boot2.dtb", 64u << 10},
                                                        {"nu3000.lz4", (1u << 20) - (128u << 10)},
                                                        {"bootspl-nu3000b0.bin", 64u << 10}};
    for (const auto& [name, size] : files)
    {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        const std::vector<char> bytes(size, 7);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    for (auto _ : state)
    {
        // Each boot gets a new ROM, so no state is left from the one before. The hooks must be set
        // again, since the previous ROM is destroyed at the end of its iteration.
        kvtest::SimulatedRom rom;
        inu_usb_set_bulk_hooks(rom.hooks());
        inu_usb_boot_init(dir.c_str(), nullptr, -1);
        std::int32_t bootId = -1;
        if (inu_usb_boot_target(&bootId) != 0)
            state.SkipWithError("boot failed");
        log.clear();
    }
}
BENCHMARK(BM_BootFromFiles4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a producer pays to hand a 640 × 480 RGBA image to the window sink, against copying the
// image once: with an owner the sink keeps the producer's pixels, without one it copies them.

#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowVisualLogSink.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Windows that draw nothing, so that only the producer's side is measured.
class NoWindows : public bv::WindowBackend
{
public:
    void openWindow(const std::string&) override {}
    void showImage(const std::string&, const cv::Mat&) override {}
    void destroyWindow(const std::string&) override {}
    // A constant true tells the sink that its windows are still open, so none looks closed by the
    // user during the run.
    bool windowExists(const std::string&) override { return true; }
    void waitEvents(int milliseconds) override
    {
        // Really sleeps for the requested time; returning at once could turn a loop that waits for
        // events into a busy one, which would compete with the producer being measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

// The image refers to the vector's memory through a raw pointer in both cases. With owned set it
// also shares ownership, so the pixels outlive the caller's pointer; otherwise the caller must
// keep the vector alive while the image is in use.
bv::VisualImage benchImage(const std::shared_ptr<std::vector<uint8_t>>& pixels, bool owned)
{
    bv::VisualImage image;
    image.pixels = pixels->data();
    image.width = kWidth;
    image.height = kHeight;
    // The stride is in bytes: 640 pixels of 4 bytes give 2560, with no padding between rows.
    image.stride = kWidth * 4;
    if (owned)
        image.owner = pixels;
    return image;
}

// No byte rate is reported here, unlike in the two benchmarks below, because with an owner the
// pixels are handed over and not copied.
void BM_ShowRgbaImageWithOwner(benchmark::State& state)
{
    bv::WindowVisualLogSink sink(std::make_unique<NoWindows>(), [] { return 0.0; });
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(kWidth) * kHeight * 4, 90);
    const bv::VisualImage image = benchImage(pixels, true);
    for (auto _ : state)
        sink.showRgbaImage(image, "Bench");
}
BENCHMARK(BM_ShowRgbaImageWithOwner);

void BM_ShowRgbaImageBorrowed(benchmark::State& state)
{
    bv::WindowVisualLogSink sink(std::make_unique<NoWindows>(), [] { return 0.0; });
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(kWidth) * kHeight * 4, 90);
    const bv::VisualImage image = benchImage(pixels, false);
    for (auto _ : state)
        sink.showRgbaImage(image, "Bench");
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_ShowRgbaImageBorrowed);

// The yardstick for the borrowed case. Allocation is inside the loop, and the new vector is
// zero-filled before memcpy overwrites it, so the time covers more than the bare copy of 1,228,800
// bytes.
void BM_CopyRgbaImage(benchmark::State& state)
{
    const std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 90);
    for (auto _ : state) {
        auto copy = std::make_shared<std::vector<uint8_t>>(pixels.size());
        std::memcpy(copy->data(), pixels.data(), pixels.size());
        benchmark::DoNotOptimize(copy->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_CopyRgbaImage);

} // namespace

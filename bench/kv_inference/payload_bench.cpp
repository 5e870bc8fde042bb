// Encoding plus decoding of a 640 × 480 × 3 inference payload, raw and as PNG, beside OpenCV's
// own PNG encoding and decoding of the same picture (cv::imencode / cv::imdecode), in one run.

#include "inference/InferencePayload.h"

#include "base/serialization/MemoryBlockBuffer.h"

#include "bench_image.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

namespace {

void BM_PayloadRoundTrip(benchmark::State& state)
{
    // 0 stores the image raw, 1 compresses it as PNG; the label set at the end follows the same
    // rule.
    const int32_t compression = int32_t(state.range(0));
    const bv::TensorMap inputs = {{"image", inferencebench::benchImage()}};
    size_t bytes = 0;
    for (auto _ : state) {
        // A new buffer starts at position 0, so after writing, position() is exactly the payload's
        // length. That length, not the buffer's capacity, limits the read and is reported as the
        // payload size.
        bv::MemoryBlockBuffer buffer;
        bv::writeInferencePayload(buffer, kvjson::Json(), inputs, compression);
        bv::TensorMap back;
        bv::readInferencePayload(buffer.data(), size_t(buffer.position()), back);
        bytes = size_t(buffer.position());
        benchmark::DoNotOptimize(back);
    }
    state.counters["payload_bytes"] = double(bytes);
    state.SetLabel(compression ? "PNG" : "raw");
}
BENCHMARK(BM_PayloadRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenCvPngRoundTrip(benchmark::State& state)
{
    const cv::Mat image = inferencebench::benchImage();
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> png;
        cv::imencode(".png", image, png);
        // Unchanged mode returns the channels and depth as stored, so no conversion is added to
        // the decoding time.
        const cv::Mat back = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        // The input is the same in each pass, so the size from the last one stands for all.
        bytes = png.size();
        benchmark::DoNotOptimize(back.data);
    }
    state.counters["payload_bytes"] = double(bytes);
}
BENCHMARK(BM_OpenCvPngRoundTrip)->Unit(benchmark::kMillisecond);

} // namespace

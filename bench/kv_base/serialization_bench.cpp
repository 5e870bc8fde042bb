// Throughput of the tagged-record serialisation: bytes of serialised form written or read per
// second (reported by Google Benchmark as bytes_per_second).

#include "base/ByteBuffer.h"
#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/CrcAccumulator.h"
#include "base/serialization/JsonDataRecord.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializerHelper.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// 1048576 elements, which is 8 MiB of raw int64 before anything the format adds.
constexpr size_t kElementCount = size_t(1) << 20;
constexpr size_t kImageBytes = size_t(4) << 20;
constexpr int kRecordsPerBatch = 1000;

// The values are the same on every call, so the writing and the reading benchmark handle equal
// data. With a 64-bit size_t the largest product is about 2.8e15, well inside int64.
std::vector<int64_t> makeElements()
{
    std::vector<int64_t> values(kElementCount);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int64_t>(i * 2654435761u);
    return values;
}

// A vector of int64 element by element: the per-record cost of the format.
void BM_SerializeInt64Vector(benchmark::State& state)
{
    VectorSerializer<int64_t> serializer;
    // Filled before the loop, so making and storing the elements is not timed.
    serializer.setValue(makeElements());
    ByteBuffer block;
    uint64_t written = 0;
    for (auto _ : state) {
        // A new sink over the same block in each pass; the block itself lives through the whole
        // loop.
        bv::MemoryBlockBuffer sink(block);
        written = serializer.serialize(sink);
        benchmark::DoNotOptimize(block.data());
    }
    // Holds the size from the last pass, which stands for every pass because the serialised value
    // does not change.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_SerializeInt64Vector)->Unit(benchmark::kMillisecond);

void BM_DeserializeInt64Vector(benchmark::State& state)
{
    VectorSerializer<int64_t> writer;
    writer.setValue(makeElements());
    bv::MemoryBlockBuffer sink;
    writer.serialize(sink);
    // Refers to the block inside the sink, so the sink has to outlive the loop.
    const ByteBuffer& bytes = sink.block();
    // Reused across iterations: from the second pass on, it reads into an object that already
    // holds a value.
    VectorSerializer<int64_t> reader;
    for (auto _ : state) {
        const uint64_t consumed = reader.deserialize(bytes, 0);
        benchmark::DoNotOptimize(consumed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeInt64Vector)->Unit(benchmark::kMillisecond);

// One large byte block (an encoded image or a pixel plane): bounded by copying.
void BM_SerializeByteBlock(benchmark::State& state)
{
    std::vector<uint8_t> image(kImageBytes);
    // A fixed pattern cut to eight bits: i = 9 gives 279, stored as 23. It repeats every 256
    // bytes.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 31);
    ByteBuffer block;
    for (auto _ : state) {
        bv::MemoryBlockBuffer sink(block);
        bv::writeRecordBlock(sink, 5, image.data(), image.size());
        benchmark::DoNotOptimize(block.data());
    }
    // Computed here rather than returned by the writer: 4194304 + 8 = 4194312 bytes a pass.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (image.size() + 8)));
}
BENCHMARK(BM_SerializeByteBlock)->Unit(benchmark::kMillisecond);

// Many small hand-written objects, as a recording writes its JSON entries.
void BM_SerializeJsonRecords(benchmark::State& state)
{
    JsonDataRecord record;
    record.timestamp = 12.5;
    record.firstInteger = 1;
    record.secondInteger = 2;
    record.text = "{\"event\": \"marker\", \"value\": 42, \"note\": \"benchmark entry\"}";
    ByteBuffer block;
    uint64_t written = 0;
    for (auto _ : state) {
        bv::MemoryBlockBuffer sink(block);
        // The whole batch goes into one sink, record after record, so the position read afterwards
        // is the size of all 1000 together.
        for (int i = 0; i < kRecordsPerBatch; ++i)
            record.serialize(sink);
        written = sink.position();
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_SerializeJsonRecords)->Unit(benchmark::kMicrosecond);

void BM_DeserializeJsonRecords(benchmark::State& state)
{
    // The two integers keep their defaults here, unlike in the writing benchmark; the rate below
    // uses this batch's own size.
    JsonDataRecord record;
    record.timestamp = 12.5;
    record.text = "{\"event\": \"marker\", \"value\": 42, \"note\": \"benchmark entry\"}";
    bv::MemoryBlockBuffer sink;
    for (int i = 0; i < kRecordsPerBatch; ++i)
        record.serialize(sink);
    const ByteBuffer& bytes = sink.block();
    for (auto _ : state) {
        // One object takes every record of the batch in turn, each read replacing the one before.
        JsonDataRecord read;
        uint64_t offset = 0;
        while (offset < bytes.size()) {
            const uint64_t consumed = read.deserialize(bytes, offset);
            // Without this exit a read that consumes nothing would leave the offset in place and
            // the loop would never end.
            if (consumed == 0)
                break;
            offset += consumed;
        }
        benchmark::DoNotOptimize(offset);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeJsonRecords)->Unit(benchmark::kMicrosecond);

void BM_Crc64(benchmark::State& state)
{
    std::vector<uint8_t> bytes(kImageBytes, 0x5A);
    for (auto _ : state) {
        // A new accumulator per pass, so each checksum covers the same 4 MiB from the initial
        // state.
        CrcAccumulator crc;
        crc.update(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(crc.value());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc64)->Unit(benchmark::kMillisecond);

} // namespace

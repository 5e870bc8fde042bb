// The uplink wire format on a VGA camera frame: the whole path of one frame (compress, frame,
// fragment, reassemble, read, decompress) in frames per second against the sensor's 30, and the
// depth codec alone in MB/s of 16-bit samples each way.

#include <uplink/fragments.h>
#include <uplink/image_codecs.h>
#include <uplink/message_serializer.h>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace uplink;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Builds a sloping depth picture with slight noise and vertical stripes of zeros, 5 columns in
// every 97. At y = 30, x = 50 gives 700 + 10 + 10 = 720, give or take 2, while x = 100 falls in a
// stripe (100 % 97 = 3) and gives 0. The fixed seed makes each call return the same samples, so
// the encode and decode benchmarks work on equal data.
std::vector<uint16_t> depthShifts()
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> noise(-2, 2);
    std::vector<uint16_t> depth(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            depth[size_t(y) * kWidth + x] = (x % 97 < 5) ? 0 : uint16_t(700 + y / 3 + x / 5 + noise(random));
    return depth;
}

CameraFrame rawFrame()
{
    CameraFrame frame;
    const std::vector<uint16_t> depth = depthShifts();
    frame.depth.format = ImageFormat_Shifts;
    frame.depth.width = kWidth;
    frame.depth.height = kHeight;
    // The samples are copied as raw bytes in the machine's own byte order, two per sample: 614,400
    // bytes in all.
    frame.depth.setBuffer(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(depth.data()),
                                               reinterpret_cast<const uint8_t*>(depth.data() + depth.size())));
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    // Gradients across and down, with each channel offset by 40. The pixel at x = 30, y = 8 gets
    // 10 + 2 = 12, then 52 and 92; sums above 255 wrap in the cast.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i / 3 % kWidth) / 3 + (i % 3) * 40 + (i / (3 * kWidth)) / 4);
    frame.color.format = ImageFormat_RGB;
    frame.color.width = kWidth;
    frame.color.height = kHeight;
    frame.color.setBuffer(std::move(rgb));
    return frame;
}

void BM_CameraFrameThroughTheWire(benchmark::State& state)
{
    const CameraFrame raw = rawFrame();
    ImageCodecs senderCodecs, receiverCodecs;
    MessageSerializer sender, receiver;
    MessageFragmenter fragmenter;
    FragmentReassembler reassembler;
    std::vector<uint8_t> wire, message;
    MessageFragment fragment;
    // Compression is inside the timed loop, so an iteration covers both ends of the link, run one
    // after the other on a single thread.
    for (auto _ : state) {
        CameraFrame compressed;
        senderCodecs.compress(raw.depth, compressed.depth, ImageCodecId_Depth);
        senderCodecs.compress(raw.color, compressed.color, ImageCodecId_JPEG);
        fragmenter.start(compressed, sender);
        // Clearing keeps the vector's capacity, so later rounds need not grow it again from
        // nothing.
        wire.clear();
        BufferOutputStream out(wire);
        while (fragmenter.busy()) {
            fragmenter.next(fragment);
            sender.writeMessage(fragment, out);
        }
        RawBufferInputStream in(wire.data(), wire.size());
        Message* received = nullptr;
        // Reading happens at two levels. The wire holds only fragments, which is what makes the
        // cast valid; once the reassembler reports Complete, `message` holds the bytes of the
        // whole frame, and the same receiver reads those as a message of their own. If that never
        // happens, `received` stays null and the run is reported as an error.
        while (in.remaining() > 0) {
            Message* piece = receiver.readMessage(in);
            if (piece && reassembler.add(static_cast<MessageFragment&>(*piece), message) == FragmentReassembler::Complete) {
                RawBufferInputStream frameStream(message.data(), message.size());
                received = receiver.readMessage(frameStream);
            }
        }
        if (!received) {
            state.SkipWithError("the frame did not arrive");
            break;
        }
        // The camera frame is the only message given to the fragmenter, so the cast needs no type
        // check.
        CameraFrame& frame = static_cast<CameraFrame&>(*received);
        CameraFrame decoded;
        receiverCodecs.decompress(frame.depth, decoded.depth, ImageCodecId_Depth);
        receiverCodecs.decompress(frame.color, decoded.color, ImageCodecId_JPEG);
        benchmark::DoNotOptimize(decoded.color.data);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_sensor_30fps"] =
        benchmark::Counter(double(state.iterations()) / 30.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CameraFrameThroughTheWire)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DepthCodecEncode(benchmark::State& state)
{
    const std::vector<uint16_t> depth = depthShifts();
    std::vector<uint8_t> out(depth.size() * 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeDepthShifts(depth.data(), depth.size(), out.data(), out.size()));
    // Speed is counted in raw sample bytes, not encoded ones, here and in the decode benchmark, so
    // the two figures can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
}
BENCHMARK(BM_DepthCodecEncode)->Unit(benchmark::kMicrosecond);

void BM_DepthCodecDecode(benchmark::State& state)
{
    const std::vector<uint16_t> depth = depthShifts();
    std::vector<uint8_t> encoded(depth.size() * 2);
    // The buffer starts at the raw size and is then cut to the length the encoder returned, so
    // that the decoder is given only encoded bytes.
    encoded.resize(encodeDepthShifts(depth.data(), depth.size(), encoded.data(), encoded.size()));
    std::vector<uint16_t> values(depth.size());
    for (auto _ : state) {
        decodeDepthShifts(encoded.data(), encoded.size(), values.data(), values.size());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
    // Raw size over encoded size: 614,400 bytes coded into 153,600 would give 4.
    state.counters["ratio"] = double(depth.size() * 2) / double(encoded.size());
}
BENCHMARK(BM_DepthCodecDecode)->Unit(benchmark::kMicrosecond);

} // namespace

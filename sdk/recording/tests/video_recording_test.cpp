// Colour recorded as H.264 and H.265: frames written through the writer decode back close to
// their source, keyframes start the stream, a reader that meets a stream in its middle waits for
// the next keyframe, and damaged video never crashes the reader.

#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/codecs/VideoCodec.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/images/ImageMetadataRecords.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRFileWriter.h"
#include "recording/BVRStreamWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

// x265 3.5 keeps some buffers of its frame filter after its encoder is closed (inside the
// library, whatever its caller does); the leak checker of sanitized builds is told so.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker looks this function up by name, which is why it has C linkage. A leak is
    // ignored when the text after "leak:" matches a module, function or source file in its
    // allocation stack, so leaks from other code are still reported.
    return "leak:libx265.so\n";
}

namespace {

// The directory is shared by the tests here, so callers must pass names that do not clash.
// Creating it again when it already exists does no harm.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_recording_video";
    fs::create_directories(dir);
    return (dir / name).string();
}

// Both sizes must stay even: chroma has half the resolution in each direction, and the encoder
// refuses an odd width.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A textured image that drifts from frame to frame, with smooth colour.
void fillFrame(ColorFrameData& frame, int index)
{
    // The picture depends on index alone, which lets lumaPsnr() and chromaError() draw the source
    // again instead of keeping it. The planes must already be allocated at kWidth by kHeight.
    YCbCrImage& p = *frame.planes;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // The waves swing by at most 50 around 128 and the 16-pixel checkerboard adds 0 or 20,
            // so values stay within 78 to 198 and the cast to a byte cannot wrap.
            const double v = 128 + 50 * std::sin((x + 2 * index) / 9.0) * std::cos(y / 13.0) +
                             20 * ((((x + index) / 16) + (y / 16)) & 1);
            p.luma.pixels.data()[y * p.luma.stride + x] = uint8_t(std::lround(v));
        }
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            // Chroma is interleaved, two bytes per sample, so column x starts at byte 2 * x and a
            // row holds kWidth bytes. The values stay within 100 to 159 for the first byte and 101
            // to 150 for the second.
            uint8_t* pair = p.chroma.pixels.data() + y * p.chroma.stride + 2 * x;
            pair[0] = uint8_t(100 + (x + index) % 60);
            pair[1] = uint8_t(150 - y % 50);
        }
}

KV::ColorFrame makeFrame(int index, uint8_t kind)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(kWidth, kHeight);
    fillFrame(*payload, index);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(kWidth, kHeight, 300, 300, 160, 120, 0, 0, 0, 0, 0);
    m.cameraKind = kind;
    // Timestamps follow the index at 30 frames a second: index 30 gives 11.0. The reading test
    // recomputes the same expression, so the two must change together.
    m.timestamp = 10.0 + index / 30.0;
    m.frameValue = -1;
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

// Draws the source of this index again and compares it with the decoded luma, each plane walked by
// its own stride since a decoder may pad its rows differently.
double lumaPsnr(const ColorFrameData& decoded, int index)
{
    auto source = ColorFrameData::create();
    source->allocatePlanes(kWidth, kHeight);
    fillFrame(*source, index);
    double squared = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double d = double(decoded.planes->luma.pixels.data()[y * decoded.planes->luma.stride + x]) -
                             source->planes->luma.pixels.data()[y * source->planes->luma.stride + x];
            squared += d * d;
        }
    const double mse = squared / (kWidth * kHeight);
    // Identical pictures would divide by zero, so they score a fixed 99. The limit of 38 used by
    // the tests corresponds to a mean squared error of about 10.3, or roughly 3.2 grey levels.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

double chromaError(const ColorFrameData& decoded, int index)
{
    auto source = ColorFrameData::create();
    source->allocatePlanes(kWidth, kHeight);
    fillFrame(*source, index);
    double sum = 0;
    const auto& a = decoded.planes->chroma;
    const auto& b = source->planes->chroma;
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth; ++x)
            sum += std::abs(int(a.pixels.data()[y * a.stride + x]) - int(b.pixels.data()[y * b.stride + x]));
    // The divisor is the number of chroma bytes compared: 120 rows of 320 bytes is 38400, the same
    // as 160 * 240. The result is the mean absolute error per byte.
    return sum / (kWidth / 2 * kHeight);
}

// Must exceed the keyframe interval, so that each stream holds a second keyframe for a late reader
// to start from.
constexpr int kFrames = 40;

// Writes kFrames colour frames (iOS colour, kind 0) and as many visible frames (kinds 2 and 7 in
// turn, both written under the visible id and so one coded stream).
std::string recordVideo(int32_t codec)
{
    // One file per test: CTest runs the tests of this program in parallel.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // Names of parameterised tests contain slashes, which would be taken as directories in the
    // path; they become dashes below.
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    for (char& c : name)
        if (c == '/')
            c = '-';
    const std::string path = scratchFile(name + "-" + std::to_string(codec) + ".bvr");
    KV::BVRFileWriter writer;
    // A function that returns a value cannot use the ASSERT macros, so a failed start is recorded
    // and the function carries on. Callers notice through their own checks of the file.
    EXPECT_TRUE(writer.startWritingWithCodec(path, {}, codec));
    EXPECT_TRUE(writer.isWriting());
    for (int i = 0; i < kFrames; ++i) {
        writer.writeColorFrame(makeFrame(i, 0));
        // The offset of 1000 gives visible frames other pictures and timestamps than the iOS
        // frames, so a frame handed back from the wrong stream fails the comparison.
        writer.writeVisibleFrame(makeFrame(i + 1000, i % 2 ? 7 : 2));
        writer.flushWritingQueue();
    }
    writer.finalizeWriting();
    return path;
}

struct ReadColour {
    int32_t packetId;
    std::shared_ptr<ColorFrameData> frame;
};

// Reading stops at the end of the file or at the first packet that fails, so a decoding failure
// shows up as a short list and callers should check its size. Event kinds are mapped back to the
// packet ids 21 for iOS colour and 29 for the rest.
std::vector<ReadColour> readColour(BVRFileReader& reader)
{
    std::vector<ReadColour> frames;
    RecordedEvent event;
    while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile) {
        auto colour = std::dynamic_pointer_cast<ColorFramePayload>(event.payload);
        if (colour)
            frames.push_back({event.kind == RecordedIOSColorFrame ? 21 : 29, colour->frame});
    }
    return frames;
}

// The video record of a colour packet's payload.
bool videoHeaderOf(const std::vector<uint8_t>& payload, VideoRecordHeader& header)
{
    // A payload is a run of records, each a 4-byte tag, a 4-byte length and then that many bytes.
    // The length leaves out the 8 bytes before it: a record of length 12 at offset 0 is followed
    // by one at 20.
    size_t at = 0;
    while (at + 8 <= payload.size()) {
        uint32_t tag, length;
        std::memcpy(&tag, payload.data() + at, 4);
        std::memcpy(&length, payload.data() + at + 4, 4);
        // A video record too short to hold the header is passed over like any other record, so
        // header is written only when true is returned.
        if (tag == kImageVideoTag && length >= sizeof(header)) {
            std::memcpy(&header, payload.data() + at + 8, sizeof(header));
            return true;
        }
        at += 8 + length;
    }
    return false;
}

// The offset is that of the 16-byte packet header, which is what seekTo() is given; the payload
// starts 16 bytes further on.
struct FilePacket {
    int64_t offset;
    int32_t id;
    std::vector<uint8_t> payload;
};

// Walks the file without BVRFileReader, so the tests can check and damage the stored bytes
// independently of the reader. Packets follow one another from offset 0, with the id at byte 8 and
// the payload size at byte 12: a first packet with 100 bytes of payload puts the second at 116.
std::vector<FilePacket> filePackets(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<FilePacket> packets;
    size_t at = 0;
    while (at + 16 <= bytes.size()) {
        int32_t id, size;
        std::memcpy(&id, bytes.data() + at + 8, 4);
        std::memcpy(&size, bytes.data() + at + 12, 4);
        packets.push_back({int64_t(at), id,
                           std::vector<uint8_t>(bytes.begin() + long(at + 16),
                                                bytes.begin() + long(at + 16 + size_t(size)))});
        at += 16 + size_t(size);
    }
    return packets;
}

} // namespace

// The parameter is the codec; every TEST_P below runs once for each codec listed in the
// instantiation.
class VideoRecording : public testing::TestWithParam<int32_t>
{
};

TEST_P(VideoRecording, FramesDecodeCloseToTheirSourceWithKeyframesWhereTheStreamStarts)
{
    const int32_t codec = GetParam();
    const std::string path = recordVideo(codec);

    // Every colour packet carries a video record of the codec; keyframes open each stream and
    // recur at the keyframe interval.
    int keyframes = 0, colourPackets = 0;
    for (const FilePacket& p : filePackets(path)) {
        if (p.id != 21 && p.id != 29)
            continue;
        ++colourPackets;
        VideoRecordHeader header;
        ASSERT_TRUE(videoHeaderOf(p.payload, header));
        EXPECT_EQ(header.codec, codec);
        // The sequence number counts within one coded stream from 0, so keyframes fall on 0 and
        // 30. A keyframe shared between the iOS and visible streams would break this.
        EXPECT_EQ(header.keyframe != 0, header.sequence % ColorVideoEncoder::kKeyframeInterval == 0)
            << header.sequence;
        keyframes += header.keyframe;
    }
    EXPECT_EQ(colourPackets, 2 * kFrames);
    // Two streams of 40 frames, each with keyframes at 0 and 30. The sum above works as a count
    // because the keyframe field is 1 for a keyframe and 0 otherwise.
    EXPECT_EQ(keyframes, 4);

    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    // Compared for equality, so the two visible camera kinds must not set any further content
    // flag.
    EXPECT_EQ(reader.metadata.contentFlags, BVRContentIOSColor | BVRContentSensorVisible);
    const std::vector<ReadColour> frames = readColour(reader);
    ASSERT_EQ(frames.size(), size_t(2 * kFrames));
    int ios = 0, visible = 0;
    for (const ReadColour& f : frames) {
        // Rebuilds the index that recordVideo() gave the frame. This relies on order within each
        // stream; how the two streams are interleaved does not matter.
        const int index = f.packetId == 21 ? ios++ : 1000 + visible++;
        ASSERT_TRUE(f.frame->lumaIsWhole());
        EXPECT_EQ(f.frame->planes->luma.width, kWidth);
        EXPECT_GT(lumaPsnr(*f.frame, index), 38.0) << "frame " << index;
        EXPECT_LT(chromaError(*f.frame, index), 3.0) << "frame " << index;
        EXPECT_DOUBLE_EQ(f.frame->metadata.timestamp, 10.0 + index / 30.0);
    }
    // Decoder state is kept per packet id. Each stream has counted its own 40 frames, and an id
    // that carried no colour here has no state at all.
    EXPECT_EQ(reader.colorDecoderState(21)->counter, kFrames);
    EXPECT_EQ(reader.colorDecoderState(29)->counter, kFrames);
    EXPECT_EQ(reader.colorDecoderState(22), nullptr);
}

TEST_P(VideoRecording, AReaderEnteringMidStreamWaitsForTheNextKeyframe)
{
    const std::string path = recordVideo(GetParam());
    std::vector<FilePacket> packets = filePackets(path);
    // The fifth iOS colour packet: a frame that depends on the four before it.
    int64_t fifth = -1;
    int seen = 0;
    // The short circuit keeps other ids out of the count, and since the count moves on past 5 the
    // offset is set just once.
    for (const FilePacket& p : packets)
        if (p.id == 21 && ++seen == 5)
            fifth = p.offset;
    ASSERT_GT(fifth, 0);

    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    // Jumping here leaves the decoder without the keyframe and the three frames after it, so this
    // packet has nothing to build on.
    reader.seekTo(fifth);
    testing::internal::CaptureStderr();
    RecordedEvent event;
    EXPECT_FALSE(reader.readNextPacket(event));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not deserialize the color image."), std::string::npos) << log;
    EXPECT_FALSE(event.payload);

    // Reading on (as a caller that skips a failed packet would), iOS frames fail until the
    // keyframe at 30, then decode.
    int decoded = 0, failed = 1;
    // The frame that just failed is index 4 and is already counted in failed, so the loop raises
    // the index before using it and starts at 5.
    int index = 4;
    for (const FilePacket& p : packets) {
        if (p.offset <= fifth || (p.id != 21))
            continue;
        ++index;
        // Seeking to every packet means a failed read has no say in where the next one starts, and
        // the visible packets in between are left out.
        reader.seekTo(p.offset);
        if (reader.readNextPacket(event)) {
            auto colour = std::dynamic_pointer_cast<ColorFramePayload>(event.payload);
            ASSERT_TRUE(colour);
            EXPECT_GE(index, ColorVideoEncoder::kKeyframeInterval);
            EXPECT_GT(lumaPsnr(*colour->frame, index), 38.0);
            ++decoded;
        } else {
            EXPECT_LT(index, ColorVideoEncoder::kKeyframeInterval);
            ++failed;
        }
    }
    // Indices 4 to 29 fail, which is 26 frames; 30 to 39 decode, which is 10.
    EXPECT_EQ(failed, ColorVideoEncoder::kKeyframeInterval - 4);
    EXPECT_EQ(decoded, kFrames - ColorVideoEncoder::kKeyframeInterval);
}

// Frame 10 is not a keyframe and depends on those before it. It can only come out right if the ten
// undelivered frames went through the decoder.
TEST_P(VideoRecording, DecodeOnlyKeepsTheDecoderInStep)
{
    const std::string path = recordVideo(GetParam());
    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    int iosSeen = 0;
    auto filter = [&](int32_t id) {
        // The end of file has to be delivered too, or the loop below would not see the event kind
        // that ends it.
        if (id == BVRPacketId::EndOfFile)
            return PacketDeliver;
        if (id != 21)
            return PacketSkip;
        // The filter counts as it is called, so it relies on being asked once per packet; a second
        // call for the same packet would shift which frames are delivered.
        return ++iosSeen <= 10 ? PacketDecodeOnly : PacketDeliver;
    };
    RecordedEvent event;
    int delivered = 0;
    while (reader.readNextPacket(event, filter) && event.kind != RecordedEndOfFile) {
        auto colour = std::dynamic_pointer_cast<ColorFramePayload>(event.payload);
        if (!colour)
            continue;
        // The first delivered frame is source index 10, after the ten that were decoded only.
        EXPECT_GT(lumaPsnr(*colour->frame, 10 + delivered), 38.0);
        ++delivered;
    }
    EXPECT_EQ(delivered, kFrames - 10);
}

// The generated names end up in the test names, and from there in the file names made by
// recordVideo(). They must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoRecording, testing::Values(kColorVideoH264, kColorVideoH265),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             return info.param == kColorVideoH264 ? std::string("H264")
                                                                  : std::string("H265");
                         });

TEST(VideoRecordingRefusals, DamagedVideoFailsItsPacketAndNeverCrashes)
{
    const std::string path = recordVideo(kColorVideoH264);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)), {});
    std::vector<FilePacket> packets = filePackets(path);
    // The fixed seed makes the same bits flip on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 30; ++round) {
        // Each round starts from the intact bytes, so damage does not pile up from one round to
        // the next.
        std::vector<uint8_t> bytes = original;
        // Flip bytes inside the coded streams only (the packet framing stays whole).
        for (const FilePacket& p : packets) {
            if (p.id != 21 && p.id != 29)
                continue;
            for (int k = 0; k < 4; ++k) {
                // Adding 16 steps over the packet header. The flip can land anywhere in the
                // payload, so record tags, lengths and metadata are hit as well as coded picture
                // data.
                const size_t at = size_t(p.offset) + 16 + random() % p.payload.size();
                bytes[at] ^= uint8_t(1u << (random() % 8));
            }
        }
        const std::string damaged = path + ".damaged";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the reader opens the file.
        std::ofstream(damaged, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        BVRFileReader reader;
        // Refusing the damaged file outright is an accepted outcome.
        if (!reader.open(damaged))
            continue;
        RecordedEvent event;
        // Flipping bits changes no sizes, so the offsets taken from the intact file still hold.
        // Seeking to each packet lets the round go on after a failed one.
        for (const FilePacket& p : packets) {
            reader.seekTo(p.offset);
            if (reader.readNextPacket(event)) {
                if (auto colour = std::dynamic_pointer_cast<ColorFramePayload>(event.payload)) {
                    // A damaged stream may still decode to a wrong picture, so the content is not
                    // compared. What must hold is that a delivered frame has complete luma.
                    EXPECT_TRUE(colour->frame->lumaIsWhole());
                }
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST(VideoRecordingRefusals, TruncatedVideoRecordsNeverCrash)
{
    // One encoder codes all three frames, which makes the first a keyframe and the other two
    // dependent on what came before.
    auto encoder = ColorVideoEncoder::create(kColorVideoH264);
    ASSERT_TRUE(encoder);
    ImageEncodingOptions options = ImageEncodingOptions::video(kColorVideoH264);
    options.encoder = encoder;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 3; ++i) {
        const KV::ColorFrame frame = makeFrame(i, 0);
        bv::MemoryBlockBuffer buffer;
        ASSERT_GT(serializeColorFramePayload(*frame.that()->payload, buffer, options), 0u);
        // The bytes are copied out because the buffer ends with this pass of the loop.
        frames.emplace_back(buffer.block().data(), buffer.block().data() + buffer.block().size());
    }
    // Where the keyframe's video record ends: a cut before it leaves nothing decoded.
    size_t videoEnd = 0;
    // Steps through the records as videoHeaderOf() does, but moves at forward before testing the
    // tag, so videoEnd is the offset just past the video record.
    for (size_t at = 0; at + 8 <= frames[0].size();) {
        uint32_t tag, length;
        std::memcpy(&tag, frames[0].data() + at, 4);
        std::memcpy(&length, frames[0].data() + at + 4, 4);
        at += 8 + length;
        if (tag == kImageVideoTag)
            videoEnd = at;
    }
    ASSERT_GT(videoEnd, 0u);
    // Every cut of the keyframe's run, then a whole stream, through one stream state.
    ColorDecoderState state;
    testing::internal::CaptureStderr();
    // The step grows with the length: every cut is tried below 64 bytes, while at 640 the step is
    // 11. Short cuts, which fall among the first records, are covered densely without trying every
    // length of a large frame.
    for (size_t n = 0; n < frames[0].size(); n += 1 + n / 64) {
        auto back = ColorFrameData::create();
        try {
            back->deserializeDecoding(ByteBuffer::view(frames[0].data(), n), 0, &state);
        } catch (const std::exception&) {
            // A run cut before its image record has none to decode.
        }
        // Luma is whole exactly when the cut leaves the entire video record in place; losing
        // records after it does not matter. This also holds when decoding threw, as back then has
        // no picture.
        EXPECT_EQ(back->lumaIsWhole(), n >= videoEnd) << n;
    }
    testing::internal::GetCapturedStderr();
    // The state has just been through all the cut runs. Decoding the full stream with it shows
    // that failed attempts do not keep it from starting again at a keyframe.
    for (int i = 0; i < 3; ++i) {
        auto back = ColorFrameData::create();
        back->deserializeDecoding(ByteBuffer::view(frames[size_t(i)].data(), frames[size_t(i)].size()),
                                  0, &state);
        ASSERT_TRUE(back->lumaIsWhole()) << i;
        EXPECT_GT(lumaPsnr(*back, i), 38.0);
    }
}

TEST(VideoRecordingRefusals, MissingEncodersAndOddSizesAreClearFailures)
{
    std::string why;
    EXPECT_FALSE(ColorVideoEncoder::available(7, &why));
    EXPECT_NE(why.find("not a video codec"), std::string::npos) << why;
    EXPECT_TRUE(ColorVideoEncoder::available(kColorVideoH264, &why)) << why;

    // A build of libavcodec without the encoder: the recording does not start and says why.
    ColorVideoEncoder::setEncoderName(kColorVideoH265, "no-such-encoder");
    {
        KV::BVRFileWriter writer;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writer.startWritingWithCodec(scratchFile("no-encoder.bvr"), {}, kColorVideoH265));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Cannot record H.265 colour: libavcodec has no no-such-encoder encoder "
                           "for H.265."),
                  std::string::npos)
            << log;
        EXPECT_FALSE(writer.isWriting());
        // A refused start must not leave a file behind.
        EXPECT_FALSE(fs::exists(scratchFile("no-encoder.bvr")));
    }
    // The replaced name belongs to the class and not to one writer, so it would carry over into
    // later tests of this process. Passing null restores the usual encoder.
    ColorVideoEncoder::setEncoderName(kColorVideoH265, nullptr);
    EXPECT_TRUE(ColorVideoEncoder::available(kColorVideoH265, &why)) << why;

    // An odd-sized frame cannot be coded: the frame is dropped, the recording goes on.
    auto encoder = ColorVideoEncoder::create(kColorVideoH264);
    ASSERT_TRUE(encoder);
    auto odd = ColorFrameData::create();
    // The height is even, so the width alone is at fault.
    odd->allocatePlanes(33, 20);
    ImageEncodingOptions options = ImageEncodingOptions::video(kColorVideoH264);
    bv::MemoryBlockBuffer buffer;
    // Zero means that nothing was serialized. Video options without an encoder give the same
    // result as an odd size, so the call is repeated with an encoder to reach the size check.
    EXPECT_EQ(serializeColorFramePayload(*odd, buffer, options), 0u) << "no encoder";
    options.encoder = encoder;
    EXPECT_EQ(serializeColorFramePayload(*odd, buffer, options), 0u) << "odd width";

    // Still-image options keep the JPEG record.
    auto even = ColorFrameData::create();
    even->allocatePlanes(32, 20);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(32, 20, 30, 30, 16, 10, 0, 0, 0, 0, 0);
    m.timestamp = 1;
    even->setMetadata(m);
    bv::MemoryBlockBuffer still;
    ASSERT_GT(serializeColorFramePayload(*even, still, ImageEncodingOptions::still(1)), 0u);
    std::vector<uint8_t> bytes(still.block().data(), still.block().data() + still.block().size());
    VideoRecordHeader header;
    // The still payload is searched for a video record and has none, so the kind of record follows
    // from the options.
    EXPECT_FALSE(videoHeaderOf(bytes, header));

    // A video frame read without a stream state decodes only when it is a keyframe.
    bv::MemoryBlockBuffer first, second;
    // Both frames go through the encoder that refused the odd one. The first accepted frame is
    // still a keyframe, as its decoding without a state shows; the second depends on it.
    ASSERT_GT(serializeColorFramePayload(*even, first, options), 0u);
    ASSERT_GT(serializeColorFramePayload(*even, second, options), 0u);
    auto back = ColorFrameData::create();
    EXPECT_GT(back->deserializeDecoding(ByteBuffer::view(first.block().data(), first.block().size()), 0,
                                        nullptr),
              0u);
    EXPECT_TRUE(back->lumaIsWhole());
    auto later = ColorFrameData::create();
    later->deserializeDecoding(ByteBuffer::view(second.block().data(), second.block().size()), 0,
                               nullptr);
    // The missing picture shows in lumaIsWhole(), not in an exception: the call above returns
    // normally even though the frame had no keyframe to build on.
    EXPECT_FALSE(later->lumaIsWhole());
}

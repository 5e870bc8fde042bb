// The public packet decoder that programs with a recording reader of their own use: fed the
// packets of a recording in file order, it gives the colour and depth frames the library's own
// reader gives (H.264 streams decode frame after frame through the kept stream state), refuses
// packets it cannot decode without throwing, and starts its streams afresh on reset.

#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRFormat.h"

#include <KV/BVRFrameDecoder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

struct RawPacket {
    int32_t id = 0;
    std::vector<uint8_t> payload;
};

// The packets after the metadata block, in file order, up to the end-of-file packet.
std::vector<RawPacket> framePackets(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<RawPacket> packets;
    bool afterMetadata = false;
    for (size_t at = 0; at + 16 <= bytes.size();) {
        EXPECT_EQ(std::memcmp(bytes.data() + at, kBVRMagic, 8), 0);
        RawPacket packet;
        int32_t size = 0;
        std::memcpy(&packet.id, bytes.data() + at + 8, 4);
        std::memcpy(&size, bytes.data() + at + 12, 4);
        at += 16;
        packet.payload.assign(bytes.begin() + long(at), bytes.begin() + long(at + size_t(size)));
        at += size_t(size);
        if (afterMetadata)
            packets.push_back(std::move(packet));
        afterMetadata = afterMetadata || packet.id == BVRPacketId::MetadataEnd;
    }
    return packets;
}

std::string recordSession(const std::string& name, kvtest::SyntheticSessionOptions options)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path dir =
        std::filesystem::path(root ? root : "/tmp") / "kv_recording_frame_decoder";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    EXPECT_TRUE(kvtest::recordSyntheticSession(path, options));
    return path;
}

// The frames of the library's reader, in file order.
std::vector<RecordedEvent> readerFrames(const std::string& path)
{
    BVRFileReader reader;
    EXPECT_TRUE(reader.open(path));
    std::vector<RecordedEvent> frames;
    RecordedEvent event;
    while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile)
        if (event.kind == RecordedDepthFrame || event.kind == RecordedIOSColorFrame ||
            event.kind == RecordedVisibleFrame)
            frames.push_back(event);
    return frames;
}

std::shared_ptr<ColorFrameData> colorOf(const RecordedEvent& event)
{
    return static_cast<const ColorFramePayload&>(*event.payload).frame;
}

struct CodecCase {
    const char* name;
    int codec;
};

class FrameDecoderColor : public testing::TestWithParam<CodecCase> {};

TEST_P(FrameDecoderColor, DecodesBothColourStreamsAsTheLibrarysReader)
{
    kvtest::SyntheticSessionOptions options;
    options.seconds = 0.4;
    options.colorCodec = GetParam().codec;
    options.iosWidth = 96;
    options.iosHeight = 64;
    options.multiCameraCount = 0;
    const std::string path = recordSession(std::string(GetParam().name) + ".bvr", options);
    const std::vector<RecordedEvent> expected = readerFrames(path);

    KV::BVRFrameDecoder decoder;
    size_t next = 0;
    int colourFrames[2] = {0, 0};
    for (const RawPacket& packet : framePackets(path)) {
        if (packet.id != 20 && packet.id != 21 && packet.id != 29)
            continue;
        ASSERT_LT(next, expected.size());
        const RecordedEvent& truth = expected[next++];
        if (packet.id == 20)
            continue;
        KV::ColorFrame frame;
        ASSERT_TRUE(decoder.decodeColorPacket(packet.id, packet.payload.data(),
                                              packet.payload.size(), frame))
            << "colour frame " << next << " of packet " << packet.id;
        const std::shared_ptr<ColorFrameData> reference = colorOf(truth);
        ASSERT_EQ(frame.width(), reference->metadata.intrinsics.width);
        ASSERT_EQ(frame.height(), reference->metadata.intrinsics.height);
        EXPECT_DOUBLE_EQ(frame.presentationTimestamp(), reference->metadata.timestamp);
        ASSERT_EQ(frame.ySize(), reference->planes->luma.pixels.size());
        EXPECT_EQ(std::memcmp(frame.yData(), reference->planes->luma.pixels.data(),
                              size_t(frame.ySize())),
                  0);
        // Stream defaults and the picture as RGB, grey as recorded.
        EXPECT_EQ(frame.that()->payload->metadata.cameraKind, packet.id == 21 ? 0 : 2);
        ASSERT_NE(frame.rgbData(), nullptr);
        ++colourFrames[packet.id == 21 ? 0 : 1];
    }
    EXPECT_EQ(next, expected.size());
    EXPECT_EQ(colourFrames[0], 12);
    EXPECT_EQ(colourFrames[1], 12);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameDecoderColor,
                         testing::Values(CodecCase{"jpeg", 1}, CodecCase{"h264", 0}),
                         [](const testing::TestParamInfo<CodecCase>& info) {
                             return std::string(info.param.name);
                         });

// A video stream met in its middle waits for a keyframe, on each stream separately; reset makes
// both start again; damaged or foreign packets are refused without throwing.
TEST(FrameDecoder, KeepsEachVideoStreamsStateAndRefusesWhatItCannotDecode)
{
    kvtest::SyntheticSessionOptions options;
    options.seconds = 0.2;
    options.colorCodec = 0;
    options.iosWidth = 96;
    options.iosHeight = 64;
    options.multiCameraCount = 0;
    const std::string path = recordSession("h264-state.bvr", options);
    std::vector<RawPacket> visible, ios;
    for (RawPacket& packet : framePackets(path)) {
        if (packet.id == 29)
            visible.push_back(packet);
        if (packet.id == 21)
            ios.push_back(packet);
    }
    ASSERT_GE(visible.size(), 3u);
    ASSERT_GE(ios.size(), 3u);

    KV::BVRFrameDecoder decoder;
    KV::ColorFrame frame;
    // The second visible frame alone refers to a frame the stream has not decoded.
    EXPECT_FALSE(decoder.decodeColorPacket(29, visible[1].payload.data(), visible[1].payload.size(),
                                           frame));
    EXPECT_FALSE(frame.isValid());
    // The iOS stream is another stream: its first frame decodes, then its second.
    EXPECT_TRUE(decoder.decodeColorPacket(21, ios[0].payload.data(), ios[0].payload.size(), frame));
    EXPECT_TRUE(decoder.decodeColorPacket(21, ios[1].payload.data(), ios[1].payload.size(), frame));
    EXPECT_TRUE(decoder.decodeColorPacket(29, visible[0].payload.data(), visible[0].payload.size(),
                                          frame));
    EXPECT_TRUE(decoder.decodeColorPacket(29, visible[1].payload.data(), visible[1].payload.size(),
                                          frame));
    // After a reset the streams start again at their first frame.
    decoder.reset();
    EXPECT_FALSE(decoder.decodeColorPacket(21, ios[2].payload.data(), ios[2].payload.size(), frame));
    EXPECT_TRUE(decoder.decodeColorPacket(21, ios[0].payload.data(), ios[0].payload.size(), frame));

    // Another packet id, a null payload, cut and scrambled payloads: refused, nothing thrown.
    EXPECT_FALSE(decoder.decodeColorPacket(32, visible[0].payload.data(),
                                           visible[0].payload.size(), frame));
    EXPECT_FALSE(decoder.decodeColorPacket(29, nullptr, 100, frame));
    KV::DepthFrame depth;
    EXPECT_FALSE(decoder.decodeDepthPacket(nullptr, 100, depth));
    EXPECT_FALSE(decoder.decodeDepthPacket(visible[0].payload.data(), visible[0].payload.size(),
                                           depth));
    std::mt19937 random(69);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes = visible[size_t(round) % visible.size()].payload;
        bytes.resize(size_t(random() % (bytes.size() + 1)));
        for (int i = 0; i < 4 && !bytes.empty(); ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        KV::ColorFrame scrambled;
        if (decoder.decodeColorPacket(round % 2 ? 21 : 29, bytes.data(), bytes.size(), scrambled)) {
            EXPECT_EQ(scrambled.ySize(), uint64_t(scrambled.width()) * uint64_t(scrambled.height()));
        }
        decoder.decodeDepthPacket(bytes.data(), bytes.size(), depth);
    }
}

// Depth of every kind the library records comes out in the millimetres of its kind's conversion.
TEST(FrameDecoder, ConvertsEveryRecordedDepthKindToMillimetres)
{
    kvtest::SyntheticSessionOptions options;
    options.seconds = 0.34;
    options.everyDepthKind = true;
    options.multiCameraCount = 0;
    options.iosWidth = 64;
    options.iosHeight = 48;
    const std::string path = recordSession("every-kind.bvr", options);
    std::vector<RecordedEvent> expected;
    for (const RecordedEvent& event : readerFrames(path))
        if (event.kind == RecordedDepthFrame)
            expected.push_back(event);
    ASSERT_EQ(expected.size(), 10u);

    KV::BVRFrameDecoder decoder;
    size_t set = 0;
    int compared = 0;
    for (const RawPacket& packet : framePackets(path)) {
        if (packet.id != 20)
            continue;
        ASSERT_LT(set, expected.size());
        DepthFrameData& truth = *static_cast<const DepthFramePayload&>(*expected[set].payload).frame;
        ASSERT_TRUE(truth.prepareMillimeters());
        KV::DepthFrame frame;
        const bool decoded =
            decoder.decodeDepthPacket(packet.payload.data(), packet.payload.size(), frame);
        if (!truth.metadata.isValid()) {
            // Millimetres recorded without a depth source: no valid public frame.
            EXPECT_FALSE(decoded) << "set " << set;
            EXPECT_FALSE(frame.isValid());
            ++set;
            continue;
        }
        ASSERT_TRUE(decoded) << "set " << set;
        const DepthImage& mm = truth.millimeterImage;
        ASSERT_EQ(frame.width(), mm.width) << "set " << set;
        ASSERT_EQ(frame.height(), mm.height) << "set " << set;
        const float* got = frame.depthInMillimeters();
        ASSERT_NE(got, nullptr);
        int measured = 0, differ = 0;
        for (int32_t y = 0; y < mm.height; ++y)
            for (int32_t x = 0; x < mm.width; ++x) {
                const float want = mm.row(y)[x];
                const float have = got[size_t(y) * size_t(mm.width) + size_t(x)];
                measured += std::isfinite(want);
                differ += std::isfinite(want) ? !(have == want) : std::isfinite(have);
            }
        EXPECT_GT(measured, 0) << "set " << set;
        EXPECT_EQ(differ, 0) << "set " << set;
        ++compared;
        ++set;
    }
    EXPECT_EQ(set, expected.size());
    // The four raw kinds and the millimetre sets, which the recorder marks as plain millimetres.
    EXPECT_EQ(compared, 10);
}

} // namespace

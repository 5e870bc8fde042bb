// Random, truncated, mutated and forged input for the frame reader, the reassembler and the
// decoders: every case must fail cleanly or succeed, never crash or read out of bounds.

#include "uplink_test_helpers.h"

#include <uplink/fragments.h>
#include <uplink/image_codecs.h>
#include <uplink/message_serializer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace uplink;
using namespace uplinktest;

// Reads frames until the stream fails or ends; returns how many were read.
int readAll(MessageSerializer& serializer, const Bytes& bytes)
{
    RawBufferInputStream stream(bytes.data(), bytes.size());
    int frames = 0;
    while (stream.remaining() > 0 && serializer.readMessage(stream))
        ++frames;
    return frames;
}

// After any bad input the serializer still reads a good frame.
void expectStillReads(MessageSerializer& serializer)
{
    // Callers pass the serializer that has just met the bad input, so harmful state left over from
    // it would show up here.
    VersionInfo version(1, 2);
    const Bytes frame = frameOf(version);
    RawBufferInputStream stream(frame.data(), frame.size());
    Message* message = serializer.readMessage(stream);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->toString(), "1.2");
}

TEST(UplinkWireFuzz, TruncatedFramesOfEveryKindFail)
{
    // Keeps whatever the failing reads log away from the earlier sink while the test runs.
    LogCapture quiet;
    MessageSerializer serializer;
    for (int kind = 0; kind < MessageKind_HowMany; ++kind) {
        SCOPED_TRACE(messageKindName(kind));
        const Bytes frame = frameOf(*sampleMessage(kind));
        // Starts at 0, so the empty stream is covered, and stops one byte short of the whole
        // frame.
        for (size_t cut = 0; cut < frame.size(); ++cut) {
            const Bytes truncated(frame.begin(), frame.begin() + ptrdiff_t(cut));
            RawBufferInputStream stream(truncated.data(), truncated.size());
            EXPECT_EQ(serializer.readMessage(stream), nullptr) << cut;
        }
        // A payload cut short but announced as such is refused by the message itself, except
        // where the cut removes whole trailing members a shorter message does not need.
        for (size_t cut = kMessageHeaderBytes; cut < frame.size(); ++cut) {
            Bytes shortened(frame.begin(), frame.begin() + ptrdiff_t(cut));
            // The size field sits at offset 8, after the magic and the kind. With 5 payload bytes
            // kept it is set to 5, so the frame looks complete and the shortening reaches the
            // message's own unpacking.
            const uint32_t payload = uint32_t(cut - kMessageHeaderBytes);
            std::memcpy(shortened.data() + 8, &payload, 4);
            readAll(serializer, shortened);
        }
        expectStillReads(serializer);
    }
}

TEST(UplinkWireFuzz, RandomAndMutatedFramesNeverCrash)
{
    LogCapture quiet;
    // A fixed seed repeats the same inputs in each run, so a failure can be reproduced.
    std::mt19937 random(58);
    MessageSerializer serializer;
    std::uniform_int_distribution<int> byte(0, 255);

    for (int i = 0; i < 2000; ++i) {
        Bytes bytes(size_t(random() % 600));
        for (uint8_t& b : bytes)
            b = uint8_t(byte(random));
        if (bytes.size() >= 16 && i % 2 == 0) // a valid magic gets past the first check
            std::memcpy(bytes.data(), "^lnk", 4);
        readAll(serializer, bytes);
    }
    expectStillReads(serializer);

    for (int kind = 0; kind < MessageKind_HowMany; ++kind) {
        const Bytes frame = frameOf(*sampleMessage(kind));
        for (int i = 0; i < 300; ++i) {
            Bytes mutated = frame;
            const int flips = 1 + int(random() % 4);
            // The index starts halfway through the header, so the first half stays intact and the
            // changes land behind it. A byte may be given its old value, so a frame can remain
            // valid and the result is not checked.
            for (int f = 0; f < flips; ++f)
                mutated[kMessageHeaderBytes / 2 + random() % (mutated.size() - kMessageHeaderBytes / 2)] =
                    uint8_t(byte(random));
            readAll(serializer, mutated);
        }
        expectStillReads(serializer);
    }
}

TEST(UplinkWireFuzz, ForgedSizesAreRefusedOrCostOnlyTheBytesThatArrive)
{
    LogCapture quiet;
    MessageSerializer serializer;
    for (uint32_t forged : {0xFFFFFFFFu, uint32_t(kMaxMessagePayloadBytes + 1), uint32_t(kMaxMessagePayloadBytes),
                            1u << 30, 100000u}) {
        SCOPED_TRACE(forged);
        // A complete header followed by just 64 bytes, fewer than the sizes announced, so the read
        // has to fail whether the size is refused or the data runs out.
        Bytes bytes = concat({Bytes{'^', 'l', 'n', 'k'}, rawBytes(uint32_t(MessageKind_CameraFrame)),
                              rawBytes(forged), rawBytes(int32_t(0)), Bytes(64, 0)});
        RawBufferInputStream stream(bytes.data(), bytes.size());
        EXPECT_EQ(serializer.readMessage(stream), nullptr);
    }
    expectStillReads(serializer);

    // Fragments announcing huge messages hold only what they carried.
    FragmentReassembler reassembler;
    std::mt19937 random(59);
    Bytes out;
    for (int i = 0; i < 2000; ++i) {
        MessageFragment f;
        // Only eight ids for 2000 fragments, so unrelated fragments keep meeting under the same id
        // with conflicting sizes and offsets.
        f.fragmentedMessageId = uint16_t(random() % 8);
        f.fragmentedMessageSize = (i % 3 == 0) ? uint32_t(random()) : uint32_t(random() % 5000);
        f.fragmentOffset = (i % 5 == 0) ? uint32_t(random()) : uint32_t(random() % 3000);
        f.fragmentData.resize(random() % 1100);
        f.fragmentSize = (i % 7 == 0) ? uint32_t(random()) : uint32_t(f.fragmentData.size());
        reassembler.add(f, out, i * 0.01);
        // A fragment carries at most 1099 bytes, so the bytes held stay within 1100 after the
        // first and 2200 after the second, whatever sizes were announced.
        EXPECT_LE(reassembler.heldBytes(), uint64_t(i + 1) * 1100);
    }
}

TEST(UplinkWireFuzz, DecodersTakeAnyBytes)
{
    LogCapture quiet;
    std::mt19937 random(60);
    ImageCodecs codecs;
    Image rgb;
    rgb.format = ImageFormat_RGB;
    rgb.width = 16;
    rgb.height = 8;
    rgb.setBuffer(Bytes(16 * 8 * 3, 90));
    Image jpeg;
    ASSERT_TRUE(codecs.compress(rgb, jpeg, ImageCodecId_JPEG));
    const Bytes jpegBytes(jpeg.data, jpeg.data + jpeg.dataSize);

    for (int i = 0; i < 300; ++i) {
        Bytes bytes(size_t(random() % 400));
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        // The output length is chosen independently of the input, so the decoder can meet too few
        // bytes, too many, or an empty buffer on either side.
        std::vector<uint16_t> values(size_t(random() % 2000));
        decodeDepthShifts(bytes.data(), bytes.size(), values.data(), values.size());

        // The + 1 lets the cut keep the whole image. It can also keep nothing, and the empty()
        // test below then prevents a modulo by zero.
        Bytes mutated(jpegBytes.begin(), jpegBytes.begin() + ptrdiff_t(random() % (jpegBytes.size() + 1)));
        for (int f = 0; f < 3 && !mutated.empty(); ++f)
            mutated[random() % mutated.size()] = uint8_t(random());
        Image input = jpeg;
        input.setBuffer(std::move(mutated));
        Image out;
        if (codecs.decompress(input, out, ImageCodecId_JPEG)) {
            // A damaged image may still decode, but the output must then have the 384 bytes of the
            // original 16 x 8 RGB image, whatever the altered bytes say.
            EXPECT_EQ(out.dataSize, size_t(16 * 8 * 3));
        }
    }
}

} // namespace

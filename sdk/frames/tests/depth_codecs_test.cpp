// The lossless depth codecs: golden bitstreams, round trips of whole frames, and decoders that
// stay inside their input and output on damaged streams.

#include "frames/codecs/DepthCodecs.h"
#include "frames/images/CameraImage.h"

#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> encodeShift(const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> out(values.size() * 2 + 1);
    out.resize(size_t(encodeShiftValues(values.data(), uint32_t(values.size()), out.data(),
                                        out.size())));
    return out;
}

std::vector<uint16_t> decodeShift(const std::vector<uint8_t>& stream, uint32_t count)
{
    std::vector<uint16_t> values(count);
    decodeShiftValues(stream.data(), stream.size(), values.data(), count);
    return values;
}

// A 640 × 480 frame of shift values: a tilted plane with texture, holes (0) and far pixels (2047).
std::vector<uint16_t> shiftFrame()
{
    std::mt19937 random(3);
    std::vector<uint16_t> values(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint16_t v = uint16_t(700 + x / 7 + y / 5 + int(random() % 3));
            if ((x / 40 + y / 30) % 7 == 0)
                v = 0;
            if (x > 600 && y < 50)
                v = 2047;
            values[size_t(y) * 640 + size_t(x)] = v;
        }
    return values;
}

TEST(ShiftCodec, GoldenStreams)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> values;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"steps", {0, 1, 3, 3}, {0x36, 0x80}},
        {"36 zeros", std::vector<uint16_t>(36, 0), {0x5F}},
        {"a lone 2047", {2047}, {0x7F, 0xFE}},
        // 010 11111 00 00
        {"run of 38", std::vector<uint16_t>(38, 0), {0x5F, 0x00}},
        // 010 11111 010 00000
        {"run of 41", std::vector<uint16_t>(41, 0), {0x5F, 0x40}},
        // 11 10 01101 01100 -> 1110 0110 1011 00(00)
        {"±1 and ±2", {1, 0, 2, 0}, {0xE6, 0xB0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream = encodeShift(c.values);
        EXPECT_EQ(stream, c.bytes);
        EXPECT_EQ(decodeShift(stream, uint32_t(c.values.size())), c.values);
    }
}

TEST(ShiftCodec, ValuesPastElevenBitsKeepTheRestOfTheStream)
{
    // 2050 goes out as its low 11 bits (2) and prediction continues from there.
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> stream = encodeShift({0, 2050, 3, 3, 5, 65535, 4});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot encode shift value 2050\nCannot encode shift value 65535\n");
    EXPECT_EQ(decodeShift(stream, 7), (std::vector<uint16_t>{0, 2, 3, 3, 5, 2047, 4}));
}

TEST(DepthCodecs, WholeFramesRoundTrip)
{
    const std::vector<uint16_t> shifts = shiftFrame();
    const std::vector<uint8_t> stream = encodeShift(shifts);
    EXPECT_LT(stream.size(), shifts.size()); // well under 2 bytes a sample
    EXPECT_EQ(decodeShift(stream, uint32_t(shifts.size())), shifts);

    // Fixed-point disparities with sub-pixel bits, a row stride wider than the row.
    std::mt19937 random(5);
    const int width = 640, height = 480, strideSamples = 648;
    std::vector<uint16_t> disparities(size_t(strideSamples) * height, 0xFFFF);
    std::vector<uint16_t> packed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint16_t v = (x + y) % 97 == 0 ? 0 : uint16_t(8000 + 3 * x + y + random() % 40);
            disparities[size_t(y) * strideSamples + size_t(x)] = v;
            packed.push_back(v);
        }
    ByteBuffer split;
    ASSERT_TRUE(encodeSplitDepth(disparities.data(), width, height, strideSamples * 2, split));
    std::vector<uint16_t> decoded(packed.size());
    EXPECT_TRUE(decodeSplitDepth(split.data(), split.size(), decoded.data(), decoded.size() * 2));
    EXPECT_EQ(decoded, packed);

    // Two-bit samples, a count that is not a multiple of four.
    for (int w : {640, 639}) {
        std::vector<uint8_t> confidence(size_t(w) * 3);
        for (size_t i = 0; i < confidence.size(); ++i)
            confidence[i] = uint8_t(random() % 4);
        const ByteBuffer bytes = packTwoBitSamples(confidence.data(), confidence.size());
        EXPECT_EQ(bytes.size(), (confidence.size() + 3) / 4);
        const auto image = unpackTwoBitSamples(bytes.data(), bytes.size(), w, 3);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->stride, w);
        EXPECT_EQ(std::vector<uint8_t>(image->pixels.data(), image->pixels.data() + w * 3),
                  confidence);
    }
}

TEST(SplitCodec, StreamShapes)
{
    // One sample: the length word, a 17-bit absolute high code and a 7-bit absolute low code.
    const uint16_t one = 0xABCD;
    ByteBuffer single;
    ASSERT_TRUE(encodeSplitDepth(&one, 1, 1, 2, single));
    EXPECT_LE(single.size(), 8u);
    uint16_t back = 0;
    EXPECT_TRUE(decodeSplitDepth(single.data(), single.size(), &back, 2));
    EXPECT_EQ(back, one);

    // Each sample 0x10 above its neighbour: absolute high codes (difference 1), low runs only.
    std::vector<uint16_t> ramp(64);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = uint16_t(0x0103 + 0x10 * i);
    ByteBuffer split;
    ASSERT_TRUE(encodeSplitDepth(ramp.data(), 64, 1, 128, split));
    int32_t high = 0;
    std::memcpy(&high, split.data(), 4);
    EXPECT_EQ(high, 64 * 17 / 8);
    // Low: one absolute code (110 0011), then 63 equal values as runs of 36 and 27.
    EXPECT_EQ(split.size() - 4 - size_t(high), 3u);
    std::vector<uint16_t> decoded(64);
    EXPECT_TRUE(decodeSplitDepth(split.data(), split.size(), decoded.data(), 128));
    EXPECT_EQ(decoded, ramp);

    // A high-stream length outside the input is refused, the destination left 0.
    for (int32_t bad : {-1, int32_t(split.size()), 1 << 30}) {
        std::vector<uint8_t> damaged(split.data(), split.data() + split.size());
        std::memcpy(damaged.data(), &bad, 4);
        std::vector<uint16_t> out(64, 7);
        EXPECT_FALSE(decodeSplitDepth(damaged.data(), damaged.size(), out.data(), 128)) << bad;
        EXPECT_EQ(out, std::vector<uint16_t>(64, 0));
    }
}

// Every decoder on random and truncated input, with the input and the output each ending at an
// inaccessible page: a read past the input or a write past the count faults.
TEST(DepthCodecs, DamagedStreamsStayInsideTheirBuffers)
{
    const std::vector<uint16_t> frame = shiftFrame();
    const std::vector<uint16_t> shifts(frame.begin(), frame.begin() + 4000);
    const std::vector<uint8_t> shiftStream = encodeShift(shifts);
    ByteBuffer split;
    ASSERT_TRUE(encodeSplitDepth(shifts.data(), 4000, 1, 8000, split));
    const std::vector<uint8_t> splitStream(split.data(), split.data() + split.size());

    GuardedBytes inputArena(16384);
    GuardedBytes outputArena(16384);
    const std::vector<uint8_t> zeros(8000, 0);
    std::mt19937 random(11);
    auto decodeAll = [&](const std::vector<uint8_t>& bytes, uint32_t count) {
        const ByteBuffer in = inputArena.place(bytes);
        ByteBuffer out = outputArena.place(zeros.data(), size_t(count) * 2);
        decodeShiftValues(in.data(), in.size(), reinterpret_cast<uint16_t*>(out.data()), count);
        out = outputArena.place(zeros.data(), size_t(count) * 2);
        decodeSplitDepth(in.data(), in.size(), reinterpret_cast<uint16_t*>(out.data()),
                         uint64_t(count) * 2);
        const auto image = unpackTwoBitSamples(in.data(), in.size(), int32_t(count), 1);
        ASSERT_TRUE(image);
    };
    for (const std::vector<uint8_t>* valid : {&shiftStream, &splitStream})
        for (size_t length = 0; length < valid->size(); length += 1 + length / 8)
            decodeAll(std::vector<uint8_t>(valid->begin(), valid->begin() + long(length)), 4000);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> bytes(random() % 600);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        decodeAll(bytes, 1 + uint32_t(random() % 3999));
    }
    // A truncated shift stream decodes its prefix exactly and leaves the rest 0.
    const std::vector<uint8_t> half(shiftStream.begin(),
                                    shiftStream.begin() + long(shiftStream.size() / 2));
    const std::vector<uint16_t> partial = decodeShift(half, 4000);
    EXPECT_EQ(partial[0], shifts[0]);
    EXPECT_EQ(partial[100], shifts[100]);
    EXPECT_EQ(partial[3999], 0);
}

} // namespace

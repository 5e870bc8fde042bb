#include "frames/codecs/DepthCodecs.h"

#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Largest value of the shift codec's absolute code.
constexpr uint32_t kShiftLimit = 2048;
// Run codes: the shift codec codes 5 to 36 more samples in one code, the split codec's high
// stream 9 to 40 and its low stream 5 to 36.
constexpr uint32_t kShiftRunMin = 5, kShiftRunMax = 36;
constexpr uint32_t kHighRunMin = 9, kHighRunMax = 40;
constexpr uint32_t kLowRunMin = 5, kLowRunMax = 36;

// Appends codes most significant bit first; bytes past the capacity are counted, not stored.
class BitWriter
{
public:
    BitWriter(uint8_t* out, uint64_t capacity) : m_out(out), m_capacity(capacity) {}

    void put(uint32_t bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_byte = uint8_t((m_byte << 1) | ((bits >> i) & 1u));
            if (--m_free == 0)
                flushByte();
        }
    }
    // Writes the partly filled byte; returns the stream length.
    uint64_t finish()
    {
        if (m_free < 8) {
            m_byte = uint8_t(m_byte << m_free);
            flushByte();
        }
        return m_length;
    }

private:
    void flushByte()
    {
        if (m_length < m_capacity)
            m_out[m_length] = m_byte;
        ++m_length;
        m_byte = 0;
        m_free = 8;
    }

    uint8_t* m_out;
    uint64_t m_capacity;
    uint64_t m_length = 0;
    uint8_t m_byte = 0;
    int m_free = 8;
};

// Reads bits most significant bit first; every read past the end of the input fails.
class BitReader
{
public:
    BitReader(const uint8_t* in, uint64_t length) : m_in(in), m_length(length) {}

    bool get(int count, uint32_t& value)
    {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_byte >= m_length)
                return false;
            value = (value << 1) | ((m_in[m_byte] >> (7 - m_bit)) & 1u);
            if (++m_bit == 8) {
                m_bit = 0;
                ++m_byte;
            }
        }
        return true;
    }

private:
    const uint8_t* m_in;
    uint64_t m_length;
    uint64_t m_byte = 0;
    int m_bit = 0;
};

void flushShiftRun(BitWriter& out, uint32_t& run)
{
    while (run >= kShiftRunMin) {
        const uint32_t n = std::min(run, kShiftRunMax);
        out.put(0b010, 3);
        out.put(n - kShiftRunMin, 5);
        run -= n;
    }
    for (; run > 0; --run)
        out.put(0b00, 2);
}

// Emits one decoded sample; false once count samples are out.
struct SampleSink {
    uint16_t* out;
    uint64_t count;
    uint64_t written = 0;
    bool full() const { return written >= count; }
    void emit(uint32_t value, uint32_t repeat = 1)
    {
        const uint64_t n = std::min<uint64_t>(repeat, count - written);
        for (uint64_t i = 0; i < n; ++i)
            out[written++] = uint16_t(value);
    }
};

void flushHighRun(BitWriter& out, uint32_t& run)
{
    while (run >= kHighRunMin) {
        const uint32_t n = std::min(run, kHighRunMax);
        out.put(0b11100, 5);
        out.put(n - kHighRunMin, 5);
        run -= n;
    }
    for (; run > 0; --run)
        out.put(0, 1);
}

void flushLowRun(BitWriter& out, uint32_t& run)
{
    while (run >= kLowRunMin) {
        const uint32_t n = std::min(run, kLowRunMax);
        out.put(0b111, 3);
        out.put(n - kLowRunMin, 5);
        run -= n;
    }
    for (; run > 0; --run)
        out.put(0b00, 2);
}

template <typename SampleAt>
uint64_t encodeHighStream(uint64_t count, SampleAt sampleAt, BitWriter& out)
{
    int32_t p = 0;
    uint32_t run = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t v = sampleAt(i) >> 4;
        if (v == p) {
            ++run;
            continue;
        }
        flushHighRun(out, run);
        switch (v - p) {
        case 2: out.put(0b10, 2); break;
        case -2: out.put(0b110, 3); break;
        case 4: out.put(0b11111, 5); break;
        case -4: out.put(0b11110, 5); break;
        default:
            out.put(0b11101, 5);
            out.put(uint32_t(v) >> 8, 4);
            out.put(uint32_t(v) & 0xFF, 8);
        }
        p = v;
    }
    flushHighRun(out, run);
    return out.finish();
}

template <typename SampleAt>
uint64_t encodeLowStream(uint64_t count, SampleAt sampleAt, BitWriter& out)
{
    int32_t p = 0;
    uint32_t run = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t v = sampleAt(i) & 15;
        if (v == p) {
            ++run;
            continue;
        }
        flushLowRun(out, run);
        if (v - p == 2)
            out.put(0b01, 2);
        else if (v - p == -2)
            out.put(0b10, 2);
        else {
            out.put(0b110, 3);
            out.put(uint32_t(v), 4);
        }
        p = v;
    }
    flushLowRun(out, run);
    return out.finish();
}

void decodeHighStream(const uint8_t* in, uint64_t length, SampleSink& sink)
{
    BitReader bits(in, length);
    uint32_t p = 0, b = 0, n = 0;
    while (!sink.full()) {
        if (!bits.get(1, b))
            return;
        if (b == 0) {
            sink.emit(p << 4);
            continue;
        }
        if (!bits.get(1, b))
            return;
        if (b == 0) {
            p = (p + 2) & 0xFFF;
            sink.emit(p << 4);
            continue;
        }
        if (!bits.get(1, b))
            return;
        if (b == 0) {
            p = (p - 2) & 0xFFF;
            sink.emit(p << 4);
            continue;
        }
        if (!bits.get(2, b))
            return;
        switch (b) {
        case 0b00:
            if (!bits.get(5, n))
                return;
            sink.emit(p << 4, n + kHighRunMin);
            break;
        case 0b01:
            if (!bits.get(12, n))
                return;
            p = n;
            sink.emit(p << 4);
            break;
        case 0b10:
            p = (p - 4) & 0xFFF;
            sink.emit(p << 4);
            break;
        default:
            p = (p + 4) & 0xFFF;
            sink.emit(p << 4);
        }
    }
}

void decodeLowStream(const uint8_t* in, uint64_t length, uint16_t* out, uint64_t count)
{
    BitReader bits(in, length);
    uint32_t p = 0, b = 0, n = 0;
    uint64_t i = 0;
    auto emit = [&](uint32_t repeat) {
        for (uint32_t k = 0; k < repeat && i < count; ++k)
            out[i++] |= uint16_t(p);
    };
    while (i < count) {
        if (!bits.get(2, b))
            return;
        if (b == 0b00) {
            emit(1);
        } else if (b == 0b01) {
            p = (p + 2) & 15;
            emit(1);
        } else if (b == 0b10) {
            p = (p - 2) & 15;
            emit(1);
        } else {
            if (!bits.get(1, b))
                return;
            if (b == 0) {
                if (!bits.get(4, n))
                    return;
                p = n;
                emit(1);
            } else {
                if (!bits.get(5, n))
                    return;
                emit(n + kLowRunMin);
            }
        }
    }
}

} // namespace

int32_t encodeShiftValues(const uint16_t* values, uint32_t count, uint8_t* output,
                          uint64_t capacity)
{
    BitWriter out(output, capacity);
    uint32_t p = 0;
    uint32_t run = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = values[i];
        if (v >= kShiftLimit) {
            std::fprintf(stderr, "Cannot encode shift value %d\n", int(v));
            // The low 11 bits go out as an absolute code, and prediction goes on from them, so
            // the rest of the stream decodes as written.
            v &= kShiftLimit - 1;
            flushShiftRun(out, run);
            out.put(0b0111, 4);
            out.put(v, 11);
            p = v;
            continue;
        }
        if (v == p) {
            ++run;
            continue;
        }
        flushShiftRun(out, run);
        const int32_t d = int32_t(v) - int32_t(p);
        if (d == -1)
            out.put(0b10, 2);
        else if (d == 1)
            out.put(0b11, 2);
        else if (d == -2)
            out.put(0b01100, 5);
        else if (d == 2)
            out.put(0b01101, 5);
        else {
            out.put(0b0111, 4);
            out.put(v >> 8, 3);
            out.put(v & 0xFF, 8);
        }
        p = v;
    }
    flushShiftRun(out, run);
    return int32_t(out.finish());
}

void decodeShiftValues(const uint8_t* input, uint64_t inputLength, uint16_t* output, uint32_t count)
{
    if (count > 0) // an empty plane may come without a buffer
        std::memset(output, 0, size_t(count) * sizeof(uint16_t));
    SampleSink sink{output, count};
    BitReader bits(input, inputLength);
    uint32_t p = 0, b = 0, n = 0;
    while (!sink.full()) {
        if (!bits.get(1, b))
            return;
        if (b == 1) {
            if (!bits.get(1, b))
                return;
            p = b ? (p + 1) & 0xFFFF : (p - 1) & 0xFFFF;
            sink.emit(p);
            continue;
        }
        if (!bits.get(1, b))
            return;
        if (b == 0) {
            sink.emit(p);
            continue;
        }
        if (!bits.get(1, b))
            return;
        if (b == 0) {
            if (!bits.get(5, n))
                return;
            sink.emit(p, n + kShiftRunMin);
            continue;
        }
        if (!bits.get(1, b))
            return;
        if (b == 1) {
            if (!bits.get(11, n))
                return;
            p = n;
        } else {
            if (!bits.get(1, b))
                return;
            p = b ? (p + 2) & 0xFFFF : (p - 2) & 0xFFFF;
        }
        sink.emit(p);
    }
}

uint64_t maxShiftValuesIn(uint64_t inputLength)
{
    return inputLength > UINT64_MAX / kShiftRunMax ? UINT64_MAX : inputLength * kShiftRunMax;
}

bool encodeSplitDepth(const uint16_t* samples, int32_t width, int32_t height, int64_t rowBytes,
                      ByteBuffer& output)
{
    const uint64_t w = width > 0 ? uint64_t(width) : 0;
    const uint64_t count = w * uint64_t(height > 0 ? height : 0);
    // Worst case: a 17-bit high code and a 7-bit low code a sample, two partial bytes and the
    // length word.
    const uint64_t worst = 3 * count + 2 + 4;
    if (!output.resize(worst, 0))
        return false;
    auto sampleAt = [&](uint64_t i) -> int32_t {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(samples) + int64_t(i / w) * rowBytes;
        uint16_t v;
        std::memcpy(&v, row + (i % w) * 2, 2);
        return v;
    };
    BitWriter high(output.data() + 4, worst - 4);
    const uint64_t h = encodeHighStream(count, sampleAt, high);
    const int32_t highLength = int32_t(h);
    std::memcpy(output.data(), &highLength, 4);
    BitWriter low(output.data() + 4 + h, worst - 4 - h);
    const uint64_t l = encodeLowStream(count, sampleAt, low);
    return output.resize(4 + h + l, ByteBuffer::kKeepContents);
}

bool decodeSplitDepth(const uint8_t* input, uint64_t inputLength, uint16_t* destination,
                      uint64_t destinationBytes)
{
    const uint64_t count = destinationBytes / 2;
    if (count > 0) // an empty plane may come without a buffer
        std::memset(destination, 0, count * 2);
    if (inputLength < 4)
        return false;
    int32_t highLength = 0;
    std::memcpy(&highLength, input, 4);
    if (highLength < 0 || uint64_t(highLength) > inputLength - 4)
        return false;
    SampleSink sink{destination, count};
    decodeHighStream(input + 4, uint64_t(highLength), sink);
    decodeLowStream(input + 4 + highLength, inputLength - 4 - uint64_t(highLength), destination,
                    count);
    return true;
}

ByteBuffer packTwoBitSamples(const uint8_t* samples, uint64_t count)
{
    ByteBuffer packed;
    const uint64_t bytes = (count + 3) / 4;
    if (!packed.resize(bytes, 0))
        return packed;
    if (bytes > 0)
        std::memset(packed.data(), 0, bytes);
    for (uint64_t i = 0; i < count; ++i)
        packed.data()[i / 4] |= uint8_t((samples[i] & 3u) << (6 - 2 * (i % 4)));
    return packed;
}

std::shared_ptr<CameraImage> unpackTwoBitSamples(const uint8_t* packed, uint64_t packedLength,
                                                 int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        return nullptr;
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(width, height);
    const uint64_t count = uint64_t(width) * uint64_t(height);
    uint8_t* out = image->pixels.data();
    for (uint64_t i = 0; i < count; ++i)
        out[i] = i / 4 < packedLength ? uint8_t((packed[i / 4] >> (6 - 2 * (i % 4))) & 3u) : 0;
    return image;
}

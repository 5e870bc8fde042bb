/*
 * Encodes 16-bit depth values as a byte stream of differences and wraps it in an LZ4 block behind
 * a 12-byte header. The encoder walks the values once, keeping `last` equal to the value a decoder
 * would hold at that point, and tries a run first, then packed small deltas, then an escape. The
 * code ranges do not overlap, so the bytes can be told apart without separators.
 */
#include "OpenniDepthEncoder.h"

#include <QFile>

#include <lz4.h>

#include <stdexcept>

namespace testsupport {

namespace {

// A delta d is stored as 6 - d, so +6 to -6 fill nibbles 0 to 12, leaving 0xD and 0xF free as
// markers.
constexpr int kDeltaBias = 6;
constexpr int kMaxNibbleDelta = 6;
// Thirty pairs at most, which makes 0xFE the largest run code and keeps 0xFF for the full escape.
constexpr int kMaxRunPairs = 0xFE - 0xE0;
// Steps of -63 to 64 become bytes 255 to 128, so the top bit is set. An absolute value starts with
// a byte of at most 0x7F, which is how the two escapes differ.
constexpr int kSmallEscapeBias = 192;
constexpr unsigned kMaxAbsolute = 0x7FFF;

bool nibbleDelta(int delta)
{
    return delta >= -kMaxNibbleDelta && delta <= kMaxNibbleDelta;
}

void putBigEndian(std::vector<unsigned char>& out, int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>((v >> shift) & 0xFF));
}

} // namespace

bool encodeOpenniDepth(const uint16_t* values, size_t count, std::vector<unsigned char>& stream)
{
    stream.clear();
    if (count == 0)
        return false;
    stream.push_back(values[0] & 0xFF);
    stream.push_back(values[0] >> 8);
    int last = values[0];
    size_t i = 1;
    // Escape for the value v after `last`: a small relative step or an absolute value.
    auto escapeBytes = [&](int v, std::vector<unsigned char>& out) {
        // `last` is captured by reference, so callers must update it before asking for the next
        // value's escape.
        const int delta = v - last;
        if (delta >= -63 && delta <= 64) {
            out.push_back(static_cast<unsigned char>(kSmallEscapeBias - delta));
            return true;
        }
        if (static_cast<unsigned>(v) > kMaxAbsolute)
            return false;
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        return true;
    };
    while (i < count) {
        const int v = values[i];
        // Runs of the last value, two at a time.
        size_t same = 0;
        while (i + same < count && values[i + same] == last)
            ++same;
        // A single repeat is left to the delta code. Five repeats give 0xE2 for four of them, and
        // the fifth becomes a zero delta; runs beyond 60 continue in the next pass.
        if (same >= 2) {
            const size_t pairs = std::min<size_t>(same / 2, kMaxRunPairs);
            stream.push_back(static_cast<unsigned char>(0xE0 + pairs));
            i += pairs * 2;
            continue;
        }
        const int delta = v - last;
        if (nibbleDelta(delta)) {
            // After 1000, the values 1002 and 999 give nibbles 4 and 9, packed as 0x49.
            const int high = kDeltaBias - delta;
            last = v;
            ++i;
            if (i < count && nibbleDelta(values[i] - last)) {
                const int low = kDeltaBias - (values[i] - last);
                stream.push_back(static_cast<unsigned char>((high << 4) | low));
                last = values[i];
                ++i;
            } else if (i < count) {
                // One delta, then an escape for the next value in the same code.
                std::vector<unsigned char> escape;
                if (!escapeBytes(values[i], escape)) {
                    // 0xD pads the low nibble. The next pass meets the same value with the same
                    // `last`, fails again and returns false, leaving a partial stream.
                    stream.push_back(static_cast<unsigned char>((high << 4) | 0xD));
                    continue;
                }
                // After 1000, the values 1002 and 1050 give 0x4F and then 192 - 48 = 0x90.
                stream.push_back(static_cast<unsigned char>((high << 4) | 0xF));
                stream.insert(stream.end(), escape.begin(), escape.end());
                last = values[i];
                ++i;
            } else {
                stream.push_back(static_cast<unsigned char>((high << 4) | 0xD));
            }
            continue;
        }
        std::vector<unsigned char> escape;
        if (!escapeBytes(v, escape))
            return false;
        stream.push_back(0xFF);
        stream.insert(stream.end(), escape.begin(), escape.end());
        last = v;
        ++i;
    }
    return true;
}

void writeLz4OpenniDepth16Image(const QString& path, const cv::Mat& depth16)
{
    if (depth16.type() != CV_16UC1 || depth16.empty())
        throw std::runtime_error("LZ4 depth needs a non-empty 16-bit image");
    // The encoder reads through one pointer, so a view with gaps between rows is packed first.
    const cv::Mat packed = depth16.isContinuous() ? depth16 : depth16.clone();
    std::vector<unsigned char> stream;
    if (!encodeOpenniDepth(packed.ptr<uint16_t>(), packed.total(), stream))
        throw std::runtime_error("depth values cannot be OpenNI coded");
    std::vector<char> block(LZ4_compressBound(static_cast<int>(stream.size())));
    const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(stream.data()),
                                                block.data(), static_cast<int>(stream.size()),
                                                static_cast<int>(block.size()));
    if (compressed <= 0)
        throw std::runtime_error("LZ4 compression failed");
    std::vector<unsigned char> file;
    putBigEndian(file, packed.rows);
    putBigEndian(file, packed.cols);
    // This is the length before compression, which a raw LZ4 block does not record itself.
    putBigEndian(file, static_cast<int32_t>(stream.size()));
    file.insert(file.end(), block.begin(), block.begin() + compressed);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || out.write(reinterpret_cast<const char*>(file.data()), qint64(file.size())) != qint64(file.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace testsupport

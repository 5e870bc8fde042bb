/*
 * Reads and writes measurement images as raw, compressed or YAML files. The binary readers share
 * one path: readAll loads the bytes, readInt32 decodes the header, the sizes are checked, and only
 * then is a matrix allocated and filled. The LZ4 reader adds a second stage, in which the unpacked
 * bytes go through decodeOpenniDepth. The writers prepare their bytes in memory and end in
 * writeWholeImageFile, which puts the file in place only on a successful commit.
 */
#include "raw_image_files.h"

#include <ntk/image/image_limits.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_output.h>
#include <ntk/utils/file_storage.h>
#include <ntk/utils/file_system.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <liblzf/lzf.h>
#include <lz4.h>

#include <opencv2/core.hpp>

#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ntk {

namespace {

constexpr int kRawHeaderBytes = 8;
constexpr int kLz4HeaderBytes = 12;
// Largest expansion of one LZF back-reference (3 coded bytes give up to 264 bytes).
constexpr int64_t kMaxLzfExpansion = 88;
// Largest expansion of LZ4's block format (a match token gives at most 255 bytes per byte).
constexpr int64_t kMaxLz4Expansion = 255;
// Largest OpenNI code per value: an absolute value takes 3 bytes.
constexpr int64_t kMaxOpenniBytesPerValue = 3;

std::string text(const QString& path)
{
    return path.toUtf8().toStdString();
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// the alignment of p. The caller must have checked that 4 bytes are there.
int32_t readInt32(const unsigned char* p, bool bigEndian)
{
    // Each byte is widened to uint32_t before its shift, since a byte promoted to int and shifted
    // by 24 could reach the sign bit. The bytes 00 00 01 E0 read as 480 when big-endian.
    uint32_t v = bigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                           : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    int32_t out;
    // Copying the bits keeps negative values: FF FF FF FF becomes -1, which the readers' size
    // checks then reject.
    std::memcpy(&out, &v, sizeof(out));
    return out;
}

void putInt32(unsigned char* p, int32_t value, bool bigEndian)
{
    uint32_t v;
    std::memcpy(&v, &value, sizeof(v));
    for (int i = 0; i < 4; ++i) {
        // The shifts run 24, 16, 8, 0 for big-endian and 0, 8, 16, 24 for little-endian, mirroring
        // readInt32.
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        p[i] = static_cast<unsigned char>((v >> shift) & 0xFF);
    }
}

// Largest raw or compressed image file: a sensor image of floats and its header.
constexpr qint64 kMaxImageFileBytes = kMaxImagePixels * 4 + 64;

// Whole file, or false when it cannot be opened. A file larger than any image is refused before
// it is read.
bool readAll(const QString& path, QByteArray& bytes)
{
    // False means only that the file did not open; an oversized file raises instead. Callers treat
    // false differently: the LZF reader returns an empty image, while the raw and LZ4 readers
    // raise.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.size() > kMaxImageFileBytes)
        throwFailure("Failure reading " + text(path) + ": file too large.");
    bytes = readAtMost(file, kMaxImageFileBytes);
    return true;
}

// Shared by the float and 16-bit readers. The file does not record its pixel type, so `type`
// decides how the bytes are interpreted and how many are required.
cv::Mat readRawImage(const QString& path, int type)
{
    QByteArray bytes;
    if (!readAll(path, bytes))
        throwFailure("Could not open " + text(path));
    const std::string tooShort = "Failure reading " + text(path) + ": file too short.";
    if (bytes.size() < kRawHeaderBytes)
        throwFailure(tooShort);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int32_t rows = readInt32(p, false);
    const int32_t cols = readInt32(p + 4, false);
    // Sizes come from the file: they must be a sensor's and the pixels must fit the bytes left
    // (computed in 64 bits: the product of two ints does not fit 32).
    if (rows < 0 || cols < 0)
        throwFailure(tooShort);
    if (!plausibleImageSize(cols, rows))
        throwFailure(tooShort);
    const int64_t elem = static_cast<int64_t>(CV_ELEM_SIZE(type));
    const int64_t needed = int64_t(rows) * int64_t(cols) * elem;
    // Bytes beyond the last pixel are tolerated; only a shortage fails. A 480 x 640 float image
    // needs 1228800 bytes after the header, so the file must have at least 1228808.
    if (needed > int64_t(bytes.size()) - kRawHeaderBytes)
        throwFailure(tooShort);
    cv::Mat image(rows, cols, type);
    // One copy is enough because a freshly allocated two-dimensional matrix has no gaps between
    // its rows. With zero rows or columns there is nothing to copy.
    if (needed > 0)
        std::memcpy(image.data, p + kRawHeaderBytes, static_cast<size_t>(needed));
    return image;
}

// Writes the header and then the body as the whole file at `path` (ntk::FileOutput: the earlier
// file stays unless every byte and the close succeeded). Raises "Could not open <path>: <reason>"
// or `writeFailure` + ": <reason>", errno's text for the reason.
void writeWholeImageFile(const QString& path, const unsigned char* header, size_t headerBytes,
                         const unsigned char* body, size_t bodyBytes, const std::string& writeFailure)
{
    FileOutput file;
    if (!file.open(path))
        throwFailure("Could not open " + text(path) + ": " + text(file.reason()));
    // The writes are not checked one by one; a failure is reported through commit() below.
    file.stream().write(reinterpret_cast<const char*>(header), std::streamsize(headerBytes));
    if (bodyBytes > 0)
        file.stream().write(reinterpret_cast<const char*>(body), std::streamsize(bodyBytes));
    if (!file.commit())
        throwFailure(writeFailure + ": " + text(file.reason()));
}

void writeRawImage(const QString& path, const cv::Mat& image, int type)
{
    // The type must match exactly because the reader cannot learn it from the file, and the header
    // has room for just two dimensions.
    if (image.type() != type || image.dims != 2)
        throwFailure("Failure writing " + text(path));
    // A cropped matrix has gaps between its rows; clone() packs them so that the body can be
    // written as one block.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    unsigned char header[kRawHeaderBytes];
    putInt32(header, packed.rows, false);
    putInt32(header + 4, packed.cols, false);
    writeWholeImageFile(path, header, kRawHeaderBytes, packed.data, packed.total() * packed.elemSize(),
                        "Failure writing " + text(path));
}

// Checks a (rows, cols) pair read from a compressed file.
bool plausibleSize(int32_t rows, int32_t cols)
{
    // The signs are tested first, then the product is taken in 64 bits. The pixel limit also keeps
    // the byte counts small: 4096 x 4096 pixels of 2 bytes are 33554432 bytes, well inside an int.
    return rows >= 0 && cols >= 0 && plausibleImageSize(cols, rows)
           && int64_t(rows) * int64_t(cols) <= kMaxCompressedImagePixels;
}

} // namespace

cv::Mat readRawFloatImage(const QString& path)
{
    return readRawImage(path, CV_32FC1);
}

void writeRawFloatImage(const QString& path, const cv::Mat& image)
{
    writeRawImage(path, image, CV_32FC1);
}

cv::Mat readRaw16Image(const QString& path)
{
    return readRawImage(path, CV_16UC1);
}

void writeRaw16Image(const QString& path, const cv::Mat& image)
{
    writeRawImage(path, image, CV_16UC1);
}

cv::Mat readLzfDepth16Image(const QString& path)
{
    QByteArray bytes;
    if (!readAll(path, bytes))
        return cv::Mat();
    const char* failure = "Could not decode the image";
    if (bytes.size() < kRawHeaderBytes)
        throwFailure(failure);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int32_t rows = readInt32(p, true);
    const int32_t cols = readInt32(p + 4, true);
    const int64_t compressed = int64_t(bytes.size()) - kRawHeaderBytes;
    if (!plausibleSize(rows, cols))
        throwFailure(failure);
    const int64_t expected = int64_t(rows) * int64_t(cols) * 2;
    // Refuses a header whose image the block could not possibly expand to, before allocating for
    // it. A 480 x 640 image needs 614400 bytes, so a block under 6982 bytes is rejected. The
    // second test protects the cast to unsigned.
    if (expected > compressed * kMaxLzfExpansion || compressed > std::numeric_limits<unsigned>::max())
        throwFailure(failure);
    cv::Mat image(rows, cols, CV_16UC1);
    const unsigned decoded =
        expected > 0 ? lzf_decompress(p + kRawHeaderBytes, static_cast<unsigned>(compressed),
                                      image.data, static_cast<unsigned>(expected))
                     : 0;
    // lzf_decompress returns 0 on corrupt data or when the output would not fit, and a block that
    // ends early gives a smaller count. All of these differ from the expected size.
    if (int64_t(decoded) != expected)
        throwFailure(failure);
    return image;
}

void writeLzfDepth16Image(const QString& path, const cv::Mat& image)
{
    if (image.type() != CV_16UC1 || image.empty())
        throwFailure("Could not compress stream.");
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    const size_t inBytes = packed.total() * 2;
    // The block is compressed straight into place behind the space kept for the header. LZF can
    // enlarge data that does not compress, so the output gets twice the input size.
    std::vector<unsigned char> buffer(inBytes * 2 + kRawHeaderBytes);
    const unsigned compressed = lzf_compress(packed.data, static_cast<unsigned>(inBytes),
                                             buffer.data() + kRawHeaderBytes,
                                             static_cast<unsigned>(inBytes * 2));
    // lzf_compress returns 0 when the result does not fit its output space.
    if (compressed == 0)
        throwFailure("Could not compress stream.");
    putInt32(buffer.data(), packed.rows, true);
    putInt32(buffer.data() + 4, packed.cols, true);
    writeWholeImageFile(path, buffer.data(), kRawHeaderBytes, buffer.data() + kRawHeaderBytes, compressed,
                        "Could not write to file " + text(path));
}

cv::Mat readLz4OpenniDepth16Image(const QString& path)
{
    QByteArray bytes;
    if (!readAll(path, bytes))
        throwFailure("Could not open " + text(path));
    const char* uncompressFailure = "Could not LZ4 uncompress the image";
    if (bytes.size() < kLz4HeaderBytes)
        throwFailure(uncompressFailure);
    // The header's third number, n, is the length of the OpenNI stream after LZ4 unpacking, not
    // the size of the image.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int32_t rows = readInt32(p, true);
    const int32_t cols = readInt32(p + 4, true);
    const int32_t n = readInt32(p + 8, true);
    const int64_t m = int64_t(bytes.size()) - kLz4HeaderBytes;
    if (!plausibleSize(rows, cols))
        throwFailure("Corrupted openni output");
    const int64_t pixels = int64_t(rows) * int64_t(cols);
    // The stream length comes from the file: it must be one that the image could produce and
    // that the compressed bytes could hold.
    if (n < 0 || n > pixels * kMaxOpenniBytesPerValue + 2 || n > m * kMaxLz4Expansion + 16
        || m > std::numeric_limits<int>::max())
        throwFailure(uncompressFailure);
    // Allocated only after n passed the limits above. For 480 x 640 pixels the first limit is
    // 307200 * 3 + 2 = 921602 bytes.
    std::vector<unsigned char> stream(static_cast<size_t>(n));
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(p + kLz4HeaderBytes),
                                             reinterpret_cast<char*>(stream.data()),
                                             static_cast<int>(m), n);
    // A negative result means a malformed block, and a smaller one means the block held less than
    // the header announced.
    if (produced != n)
        throwFailure(uncompressFailure);
    cv::Mat image(rows, cols, CV_16UC1);
    size_t decodedBytes = 0;
    // The capacity is the pixel count, so a stream with too many values fails here instead of
    // writing past the matrix. An image of zero pixels fails as well, since a stream has at least
    // its first value.
    if (!decodeOpenniDepth(stream.data(), stream.size(), image.ptr<uint16_t>(),
                           static_cast<size_t>(pixels), decodedBytes))
        throwFailure("Could not OpenNI decode the image");
    // The decoder accepts a stream that ends early, so a partly filled image has to be caught
    // here.
    if (int64_t(decodedBytes) != pixels * 2)
        throwFailure("Corrupted openni output");
    return image;
}

bool decodeOpenniDepth(const unsigned char* stream, size_t size, uint16_t* out, size_t capacity,
                       size_t& outBytes)
{
    // Stays 0 on every failure, although `out` may already hold some decoded values by then.
    outBytes = 0;
    if (!stream || size < 2)
        return false;
    size_t count = 0;
    // The first value is stored low byte first: E8 03 is 1000. It is emitted and becomes the base
    // for the codes that follow.
    uint16_t last = uint16_t(stream[0] | (uint16_t(stream[1]) << 8));
    auto push = [&](uint16_t value) {
        if (count >= capacity)
            return false;
        out[count++] = value;
        return true;
    };
    // Arithmetic wraps to 16 bits, so a delta below 0 or above 65535 does not fail.
    auto add = [&](int delta) { last = uint16_t(last + delta); };
    if (!push(last))
        return false;

    constexpr unsigned kRunFirst = 0xE0;
    constexpr unsigned kEscape = 0xFF;
    constexpr unsigned kEmptyHalf = 0xD;
    constexpr unsigned kEscapeHalf = 0xF;
    constexpr unsigned kSmallEscapeFirst = 0x80;
    constexpr int kDeltaBias = 6;
    constexpr int kSmallEscapeBias = 192;

    size_t pos = 2;
    while (pos < size) {
        const unsigned b = stream[pos++];
        bool escape = false;
        if (b < kRunFirst) {
            // Two deltas share this byte, high half first, each coded as 6 minus the half. After
            // 1000, the byte 0x52 emits 1001 (6 - 5 = 1) and then 1005 (6 - 2 = 4). The high half
            // reaches 0xD at most and is always a delta; in the low half 0xD means no second value
            // and 0xF announces an escape.
            add(kDeltaBias - int(b >> 4));
            if (!push(last))
                return false;
            const unsigned low = b & 0xF;
            if (low == kEscapeHalf)
                escape = true;
            else if (low != kEmptyHalf) {
                add(kDeltaBias - int(low));
                if (!push(last))
                    return false;
            }
        } else if (b == kEscape) {
            escape = true;
        } else {
            // Repeats the last value an even number of times: 0xE3 gives 6 copies, 0xFE gives 60,
            // and 0xE0 gives none.
            const unsigned run = 2 * (b - kRunFirst);
            for (unsigned i = 0; i < run; ++i)
                if (!push(last))
                    return false;
        }
        if (escape) {
            if (pos >= size)
                return false;
            const unsigned c = stream[pos++];
            if (c >= kSmallEscapeFirst) {
                // One-byte escape for medium steps, from +64 (0x80) down to -63 (0xFF).
                add(kSmallEscapeBias - int(c));
            } else {
                if (pos >= size)
                    return false;
                // Two-byte escape that replaces the last value instead of adding to it. The high
                // byte comes first, unlike in the stream's first value: 03 E8 is 1000. As c is
                // below 0x80, it reaches 32767 at most.
                last = uint16_t(c * 256 + stream[pos++]);
            }
            if (!push(last))
                return false;
        }
    }
    outBytes = count * 2;
    return true;
}

void writeMatYaml(const QString& path, const cv::Mat& image)
{
    // Only the part before the first dot is kept, so "depth.raw.yml" gives the entry "depth".
    std::string name = QFileInfo(path).fileName().section('.', 0, 0).toStdString();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    // A key may not be empty or start with a digit: "12 a.yml" becomes "_12_a".
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        name.insert(0, "_");
    std::string yaml;
    try {
        // With MEMORY the name only selects the YAML format by its extension; the text is
        // collected in a string and no file is touched yet.
        cv::FileStorage storage(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        storage << name << image;
        yaml = storage.releaseAndGetString();
    } catch (const std::exception& e) {
        throwFailure("Failure writing " + text(path) + ": " + e.what());
    }
    // The whole text is passed as the header, with no body.
    writeWholeImageFile(path, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size(), nullptr, 0,
                        "Failure writing " + text(path));
}

cv::Mat readMatYaml(const QString& path)
{
    cv::Mat image;
    try {
        // A missing or empty file returns an empty image without a warning; the exceptions caught
        // below do log one.
        if (!QFileInfo(path).isFile() || QFileInfo(path).size() == 0)
            return cv::Mat();
        cv::FileStorage storage;
        openFileStorageForReading(storage, path);
        const cv::FileNode root = storage.root();
        for (cv::FileNodeIterator it = root.begin(); it != root.end(); ++it) {
            const cv::FileNode node = *it;
            // Takes the first entry that is a map, the form in which OpenCV stores a matrix. Its
            // name is not compared with the file's, so a renamed file still loads.
            if (node.isMap()) {
                readMatFromNode(node, image);
                break;
            }
        }
    } catch (const std::exception& e) {
        ntk_log_warning("Could not read %s: %s", text(path).c_str(), e.what());
        return cv::Mat();
    }
    // A plane of a sensor image: anything larger is not one.
    if (!plausibleImageSize(image.cols, image.rows))
        return cv::Mat();
    return image;
}

} // namespace ntk

/*
 * Converts images between raw and compressed formats through a table with one entry per codec id.
 * Each entry has a compression and a decompression direction, made of a function and the formats
 * it takes and gives. compress() and decompress() check the image against the entry, and run()
 * then builds the result in a separate image that replaces the output only on success. Depth uses
 * a bit code defined here by encodeDepthShifts and decodeAvailableDepthShifts, which must be
 * changed together; JPEG goes through OpenCV types and the ntk codec functions.
 */
#include "uplink/image_codecs.h"

#include "uplink/log.h"

#include <ntk/image/opencv_image_codecs.h>

#include <opencv2/imgcodecs.hpp> // flags
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace uplink {

namespace {

// Packs codes of varying length into a fixed buffer. Between calls fewer than 8 bits are pending,
// at the low end of the accumulator; older bits above them are cut off by the cast to uint8_t.
// Writing 10 and then 0111 leaves 6 bits pending, and finish() pads them to 10011100. Once put()
// has returned false a byte is lost and the output must be dropped.
class BitWriter
{
public:
    BitWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

    // Appends the `count` low bits of `bits`, most significant first.
    bool put(uint32_t bits, int count)
    {
        accumulator_ = (accumulator_ << count) | (bits & ((1u << count) - 1u));
        pending_ += count;
        while (pending_ >= 8) {
            pending_ -= 8;
            if (written_ >= capacity_)
                return false;
            out_[written_++] = uint8_t(accumulator_ >> pending_);
        }
        return true;
    }

    // Completes the last byte with 0 bits; returns the bytes written, or 0 when out of room.
    size_t finish()
    {
        // The padding can look like up to three 00 codes, so the reader has to know how many
        // values to expect and stop there.
        if (pending_ > 0 && !put(0, 8 - pending_))
            return 0;
        return written_;
    }

private:
    uint8_t* out_;
    size_t capacity_;
    size_t written_ = 0;
    uint64_t accumulator_ = 0;
    int pending_ = 0;
};

// Takes codes back out of the bytes through a 64-bit cache, so that most reads need no access to
// the input.
class BitReader
{
public:
    BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), end_(bytes + size) {}

    // Reads `count` bits (1 to 24) into `value`, most significant first; false at the end of the
    // input (nothing is consumed then).
    bool get(int count, uint32_t& value)
    {
        if (available_ < count) {
            refill();
            if (available_ < count)
                return false;
        }
        available_ -= count;
        // Bits above available_ were read earlier, and the mask removes them. A count of at least
        // 1 keeps the shift below 64 even when the cache was full.
        value = uint32_t(cache_ >> available_) & ((1u << count) - 1u);
        return true;
    }

private:
    // Tops the cache up to at least 56 bits while input remains.
    void refill()
    {
        // At 56 bits one more byte fills the cache to exactly 64, so no unread bit is shifted out.
        while (available_ <= 56 && bytes_ < end_) {
            cache_ = (cache_ << 8) | *bytes_++;
            available_ += 8;
        }
    }

    const uint8_t* bytes_;
    const uint8_t* end_;
    uint64_t cache_ = 0;
    int available_ = 0;
};

// A run code takes 3 + 5 = 8 bits, as much as four 2-bit copies, so it saves space from 5 values
// on.
constexpr size_t kShortRun = 5;  // runs shorter than this are written as single copies
// The run code stores the length minus 5 in 5 bits, 0 to 31, which covers 5 to 36 values.
constexpr size_t kLongestRun = kShortRun + 31;

// Writes `run` repeats of the previous value and counts `run` down to 0, ready for the next run. A
// run of 40 becomes one run code for 36 values and four single copies, 16 bits in all; a run of 0
// writes nothing.
bool writeRun(BitWriter& writer, size_t& run)
{
    while (run > 0) {
        if (run < kShortRun) {
            for (; run > 0; --run)
                if (!writer.put(0b00, 2))
                    return false;
        } else {
            // For a run of 12, n is 7 and the code is 010 00111.
            const size_t n = std::min(run - kShortRun, kLongestRun - kShortRun);
            if (!writer.put(0b010, 3) || !writer.put(uint32_t(n), 5))
                return false;
            run -= n + kShortRun;
        }
    }
    return true;
}

bool compressDepth(void*, const Image& input, Image& output)
{
    const size_t count = size_t(input.width) * size_t(input.height);
    if (!input.data || input.dataSize < count * 2) {
        uplinkLog(UplinkLogLevel_Error, "BVR compression failed.");
        return false;
    }
    // The pixel bytes may come from anywhere: copy them into 16-bit values first.
    std::vector<uint16_t> values(count);
    std::memcpy(values.data(), input.data, count * 2);
    // Raw size is always enough: the longest code for one value has 4 + 11 = 15 bits. A result of
    // 0 therefore means a value above kMaxDepthShift, or an image without values.
    std::vector<uint8_t> bytes(count * 2);
    const size_t size = encodeDepthShifts(values.data(), count, bytes.data(), bytes.size());
    if (size == 0) {
        uplinkLog(UplinkLogLevel_Error, "BVR compression failed.");
        return false;
    }
    bytes.resize(size);
    output.setBuffer(std::move(bytes));
    return true;
}

bool decompressDepth(void*, const Image& input, Image& output)
{
    // Codes that cannot hold the image's values (checked before anything is sized for them), or
    // that end before its last value, are a damaged image rather than one with missing depth.
    const size_t count = size_t(input.width) * size_t(input.height);
    const size_t size = input.data ? input.dataSize : 0;
    if (count > maxDepthShiftsIn(size)) {
        uplinkLog(UplinkLogLevel_Error, "Could not decompress depth image.");
        return false;
    }
    auto values = std::make_shared<std::vector<uint16_t>>(count);
    if (decodeAvailableDepthShifts(input.data, size, values->data(), count) != count) {
        uplinkLog(UplinkLogLevel_Error, "Could not decompress depth image.");
        return false;
    }
    // The vector of 16-bit values itself becomes the image's storage, so the pixels are not copied
    // again.
    output.setSharedBuffer(reinterpret_cast<uint8_t*>(values->data()), count * 2, values);
    return true;
}

bool compressJpeg(void*, const Image& input, Image& output)
{
    const size_t needed = size_t(input.width) * size_t(input.height) * 3;
    std::vector<uint8_t> jpeg;
    // The size must be tested before the call, because encodeJpeg gets a bare pointer and reads
    // width * height * 3 bytes from it.
    if (!input.data || input.dataSize < needed
        || !encodeJpeg(input.data, int(input.width), int(input.height), jpeg)) {
        uplinkLog(UplinkLogLevel_Error, "Could not compress JPEG image.");
        return false;
    }
    output.setBuffer(std::move(jpeg));
    return true;
}

bool decompressJpeg(void*, const Image& input, Image& output)
{
    std::vector<uint8_t> rgb;
    if (!input.data || !decodeJpeg(input.data, input.dataSize, int(input.width), int(input.height), rgb)) {
        uplinkLog(UplinkLogLevel_Error, "Could not decompress JPEG image.");
        return false;
    }
    output.setBuffer(std::move(rgb));
    return true;
}

// The frame size a JPEG declares in its start-of-frame segment, without decoding it.
bool jpegDeclaredSize(const uint8_t* jpeg, size_t size, int& width, int& height)
{
    // A JPEG starts with the marker FF D8. Segments follow, and `pos` stands on the FF of the next
    // one.
    if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return false;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (jpeg[pos] != 0xFF)
            return false;
        const uint8_t marker = jpeg[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        const size_t length = (size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        // Markers C0 to CF start a frame except three: C4 holds Huffman tables, C8 is reserved and
        // CC sets up arithmetic coding.
        const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4
            && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            // Counted from the length field, 7 bytes reach the end of the width: 2 for the length,
            // 1 for the sample precision, 2 each for height and width. Height comes first.
            if (length < 7 || pos + 2 + 7 > size)
                return false;
            height = (int(jpeg[pos + 5]) << 8) | jpeg[pos + 6];
            width = (int(jpeg[pos + 7]) << 8) | jpeg[pos + 8];
            return true;
        }
        // The length includes its own two bytes. Refusing less than 2 also means that `pos` moves
        // on by at least 4. A segment at 2 with length 16 puts the next marker at 2 + 2 + 16 = 20.
        if (length < 2)
            return false;
        pos += 2 + length;
    }
    return false;
}

} // namespace

// Codes each value relative to the one before it and returns the bytes used, or 0 on failure. The
// values 0, 0, 5, 6, 4, 4 become 00 00, 0111 00000000101, 11, 01100 and 00: 28 bits, padded to 4
// bytes.
size_t encodeDepthShifts(const uint16_t* values, size_t count, uint8_t* out, size_t capacity)
{
    BitWriter writer(out, capacity);
    // The decoder starts from 0 too, so leading zeros count as a run.
    uint16_t previous = 0;
    size_t run = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t value = values[i];
        // The literal code has 11 bits, so a value above 2047 would lose its high bits.
        if (value > kMaxDepthShift)
            return 0;
        if (value == previous) {
            ++run;
            continue;
        }
        // The pending run repeats the old `previous`, so it has to be written before the code that
        // changes it.
        if (!writeRun(writer, run))
            return 0;
        const int difference = int(value) - int(previous);
        bool ok;
        // No code is the beginning of another: 00 and 010 belong to writeRun, 1 opens a step of
        // one, 0110 a step of two and 0111 a literal value. This lets the decoder tell them apart
        // bit by bit.
        switch (difference) {
        case -1: ok = writer.put(0b10, 2); break;
        case 1: ok = writer.put(0b11, 2); break;
        case -2: ok = writer.put(0b01100, 5); break;
        case 2: ok = writer.put(0b01101, 5); break;
        default: ok = writer.put(0b0111, 4) && writer.put(value, 11); break;
        }
        if (!ok)
            return 0;
        previous = value;
    }
    // Equal values at the end never reach the write inside the loop.
    if (!writeRun(writer, run))
        return 0;
    return writer.finish();
}

// For callers that accept gaps: values the codes do not supply are 0, and the number decoded is
// not reported.
void decodeDepthShifts(const uint8_t* bytes, size_t size, uint16_t* values, size_t count)
{
    decodeAvailableDepthShifts(bytes, size, values, count);
}

// Walks the code tree one bit at a time and returns how many values the codes supplied. It stops
// at `count`, which keeps padding bits from being read as values, or at a code that is cut off,
// which adds none.
size_t decodeAvailableDepthShifts(const uint8_t* bytes, size_t size, uint16_t* values, size_t count)
{
    BitReader reader(bytes, bytes ? size : 0);
    uint16_t previous = 0;
    size_t i = 0;
    uint32_t bit = 0, more = 0;
    while (i < count) {
        if (!reader.get(1, bit))
            break;
        if (bit == 1) { // 10 or 11
            if (!reader.get(1, more))
                break;
            previous = uint16_t(more ? previous + 1 : previous - 1);
            values[i++] = previous;
            continue;
        }
        if (!reader.get(1, more))
            break;
        if (more == 0) { // 00
            values[i++] = previous;
            continue;
        }
        if (!reader.get(1, more))
            break;
        if (more == 0) { // 010 + n
            uint32_t n = 0;
            if (!reader.get(5, n))
                break;
            // A run is cut to the room left in `values`: a code for 36 values with 10 places left
            // fills 10.
            const size_t run = std::min<size_t>(n + kShortRun, count - i);
            std::fill(values + i, values + i + run, previous);
            i += run;
            continue;
        }
        if (!reader.get(1, more))
            break;
        if (more == 0) { // 0110 + sign
            uint32_t sign = 0;
            if (!reader.get(1, sign))
                break;
            previous = uint16_t(sign ? previous + 2 : previous - 2);
        } else { // 0111 + value
            uint32_t value = 0;
            if (!reader.get(11, value))
                break;
            previous = uint16_t(value);
        }
        values[i++] = previous;
    }
    // The whole array is defined on return, even when the input ended early.
    std::fill(values + i, values + count, uint16_t(0));
    return i;
}

// `rgb` must hold width * height * 3 bytes without row padding. An OpenCV exception becomes false,
// so callers need only test the result.
bool encodeJpeg(const uint8_t* rgb, int width, int height, std::vector<uint8_t>& jpeg)
{
    if (width <= 0 || height <= 0)
        return false;
    try {
        // The Mat wraps the caller's bytes without copying. The const_cast is needed for its
        // constructor; the pixels are only read.
        const cv::Mat input(height, width, CV_8UC3, const_cast<uint8_t*>(rgb));
        cv::Mat bgr;
        // OpenCV's codecs work with blue first; without the swap red and blue would change places.
        cv::cvtColor(input, bgr, cv::COLOR_RGB2BGR);
        return ntk::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
    } catch (const cv::Exception&) {
        return false;
    }
}

bool decodeJpeg(const uint8_t* jpeg, size_t size, int width, int height, std::vector<uint8_t>& rgb)
{
    int declaredWidth = 0, declaredHeight = 0;
    // The declared size is checked before the decoder allocates anything for it.
    if (width <= 0 || height <= 0 || !jpegDeclaredSize(jpeg, size, declaredWidth, declaredHeight)
        || declaredWidth != width || declaredHeight != height)
        return false;
    try {
        const cv::Mat encoded(1, int(size), CV_8UC1, const_cast<uint8_t*>(jpeg));
        const cv::Mat bgr = ntk::imdecode(encoded, cv::IMREAD_COLOR);
        // The header check covered what the JPEG declares; this one covers what the decoder
        // delivered, before `rgb` is sized and filled.
        if (bgr.empty() || bgr.cols != width || bgr.rows != height || bgr.type() != CV_8UC3)
            return false;
        rgb.resize(size_t(width) * size_t(height) * 3);
        cv::Mat out(height, width, CV_8UC3, rgb.data());
        cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
        // cvtColor keeps the given buffer if size and type fit and allocates a new one otherwise.
        // Equal pointers show that the pixels landed in `rgb`.
        return out.data == rgb.data();
    } catch (const cv::Exception&) {
        return false;
    }
}

// In the depth and JPEG entries the two directions mirror each other: the output format of one is
// the input format of the other.
ImageCodecs::ImageCodecs()
{
    Entry& depth = entries_[ImageCodecId_Depth];
    depth.compression = {compressDepth, ImageFormat_Shifts, ImageFormat_CompressedShifts};
    depth.decompression = {decompressDepth, ImageFormat_CompressedShifts, ImageFormat_Shifts};
    Entry& jpeg = entries_[ImageCodecId_JPEG];
    jpeg.compression = {compressJpeg, ImageFormat_RGB, ImageFormat_JPEG};
    jpeg.decompression = {decompressJpeg, ImageFormat_JPEG, ImageFormat_RGB};
    // With null functions canCompress and canDecompress answer false for this id, so run() is not
    // reached with it.
    Entry& none = entries_[ImageCodecId_None];
    none.compression = {nullptr, ImageFormat_Invalid, ImageFormat_Unsupported};
    none.decompression = {nullptr, ImageFormat_Unsupported, ImageFormat_Invalid};
}

ImageCodecs::~ImageCodecs()
{
    releaseContexts();
}

bool ImageCodecs::canCompress(const Image& image, int codecId) const
{
    // The cast turns -1 into 4294967295, so one comparison refuses negative and too large ids
    // before the table is indexed.
    if (uint32_t(codecId) >= uint32_t(ImageCodecId_HowMany))
        return false;
    const Direction& d = entries_[codecId].compression;
    return d.function && image.format.value == d.inputFormat;
}

bool ImageCodecs::canDecompress(const Image& image, int codecId) const
{
    if (uint32_t(codecId) >= uint32_t(ImageCodecId_HowMany))
        return false;
    const Direction& d = entries_[codecId].decompression;
    return d.function && image.format.value == d.inputFormat;
}

bool ImageCodecs::compress(const Image& input, Image& output, int codecId)
{
    if (!canCompress(input, codecId))
        return false;
    return run(entries_[codecId].compression, input, output);
}

bool ImageCodecs::decompress(const Image& input, Image& output, int codecId)
{
    if (!canDecompress(input, codecId))
        return false;
    return run(entries_[codecId].decompression, input, output);
}

// On failure `output` is untouched. Input and output may be the same image, as the swap comes
// after the function is done. Camera info is carried over, while attachments are not: the output
// ends up with none.
bool ImageCodecs::run(Direction& direction, const Image& input, Image& output)
{
    // Sides below 4096 keep the codecs' products, such as width * height * 3, far from overflow
    // and let the sizes fit an int.
    if (input.width < 0 || input.height < 0 || input.width >= kMaxImageSide || input.height >= kMaxImageSide)
        return false;
    makeContexts();
    Image result;
    result.width = input.width;
    result.height = input.height;
    result.cameraInfo = input.cameraInfo;
    result.format.value = direction.outputFormat;
    void* context;
    {
        // The lock covers just the pointer, so a long conversion does not hold up other threads.
        std::lock_guard<std::mutex> lock(contextsMutex_);
        context = direction.context;
    }
    if (!direction.function(context, input, result))
        return false;
    // swapWith exchanges session ids as well; copying the output's id first lets it keep its own.
    result.sessionId = output.sessionId;
    output.swapWith(result);
    return true;
}

// Contexts are made on the first conversion; later calls find the flag set and return. A direction
// without makeContext keeps the context it has.
void ImageCodecs::makeContexts()
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    if (contextsMade_)
        return;
    for (Entry& entry : entries_)
        for (Direction* d : {&entry.compression, &entry.decompression})
            if (d->makeContext)
                d->context = d->makeContext();
    contextsMade_ = true;
}

// Must not run while a conversion is using a context, since run() works with the pointer outside
// the lock.
void ImageCodecs::releaseContexts()
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    for (Entry& entry : entries_)
        for (Direction* d : {&entry.compression, &entry.decompression}) {
            if (d->releaseContext && d->context)
                d->releaseContext(d->context);
            // Clearing the pointer prevents a second release, and clearing the flag lets the next
            // conversion make new contexts.
            d->context = nullptr;
        }
    contextsMade_ = false;
}

} // namespace uplink

/*
 * Moves images between encoded files and packed 8-bit pixel blocks. Reading runs from the file
 * bytes through decodeImage, which checks the header's size claim, decodes, normalises to B, G, R,
 * A and repacks into the requested layout; the Mat readers then copy that block out. Writing runs
 * the other way: the save functions bring their image into a packed RGB or gray block, encodeImage
 * produces the complete encoded bytes in memory, and only then is the file touched. The calls keep
 * no state in common, so each one stands on its own.
 */
#include "image_codec.h"

#include <ntk/image/image_limits.h>
#include <ntk/image/opencv_image_codecs.h>
#include <ntk/image/pixel_conversions.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_output.h>

#include <opencv2/imgcodecs.hpp> // flags
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace ntk {

namespace {

// Gray weights of the decoder (red, green, blue).
constexpr double kGrayWeightRed = 0.299;
constexpr double kGrayWeightGreen = 0.587;
constexpr double kGrayWeightBlue = 0.114;
// The BMP and PNG entry points pass this because the call needs a value; encodeImage turns quality
// into an encoder parameter for JPEG only.
constexpr float kDefaultQuality = 0.95f;
constexpr int kMaxJpegQuality = 100;
// Largest encoded image file read: an uncompressed BMP of the largest sensor image.
constexpr std::streamoff kMaxEncodedImageBytes = std::streamoff(kMaxImagePixels) * 4 + 4096;

// Any decoded image as 8-bit B, G, R, A (the memory order of a 32-bit ARGB bitmap).
bool toBgra8(const cv::Mat& decoded, cv::Mat& bgra)
{
    // Also stops the empty Mat that imdecode returns on failure, before cvtColor would throw on
    // it.
    if (decoded.empty() || decoded.dims != 2)
        return false;
    cv::Mat eight;
    switch (decoded.depth()) {
    case CV_8U: eight = decoded; break;
    // 257 maps the full 16-bit range exactly onto 8 bits, since 65535 / 257 = 255; 32896 becomes
    // 128.
    case CV_16U: decoded.convertTo(eight, CV_8U, 1.0 / 257.0); break;
    // Other depths are not scaled, only rounded and saturated: a float 300.0 becomes 255, and 0.4
    // becomes 0.
    default: decoded.convertTo(eight, CV_8U); break;
    }
    switch (eight.channels()) {
    case 1: cv::cvtColor(eight, bgra, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(eight, bgra, cv::COLOR_BGR2BGRA); break;
    // Shares the decoded pixels instead of copying them; the reference count keeps them alive
    // after the locals are gone.
    case 4: bgra = eight; break;
    default: return false;
    }
    return true;
}

bool readWholeFile(const std::string& utf8Path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(utf8Path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    // Opening with `ate` puts the position at the end, so tellg gives the file size. A failed
    // tellg gives -1, which the next test refuses together with empty files.
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxEncodedImageBytes)
        return false;
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // A file that shrank after its size was taken ends in a short read, which sets the fail state
    // and so returns false.
    return static_cast<bool>(in);
}

std::string utf8(const QString& path)
{
    return path.toUtf8().toStdString();
}

// Most significant byte first: 02 80 gives 0x0280 = 640. `bytes` must be at most 4, or the leading
// bytes are shifted out of the result; the caller checks that they exist.
uint32_t bigEndian(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Walks from the last byte down, so 80 02 gives 640. The same limit of 4 bytes applies.
uint32_t littleEndian(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// JPEG: the size in the first start-of-frame segment before the image data.
bool jpegSize(const unsigned char* b, uint64_t n, int64_t& width, int64_t& height)
{
    // Starts behind the two-byte start-of-image marker that encodedImageSize has already matched.
    uint64_t pos = 2;
    while (pos + 4 <= n) {
        if (b[pos] != 0xFF)
            return false;
        // A marker may be preceded by several 0xFF fill bytes; all of them are skipped to reach
        // the marker code.
        while (pos < n && b[pos] == 0xFF)
            ++pos;
        if (pos >= n)
            return false;
        const unsigned marker = b[pos++];
        // These markers stand alone without a length field, so the next marker follows directly.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        // At end of image or start of scan no frame header has been seen, and entropy-coded data
        // cannot be walked as segments.
        if (marker == 0xD9 || marker == 0xDA || pos + 2 > n)
            return false;
        const uint32_t length = bigEndian(b + pos, 2);
        // The length counts its own two bytes. Refusing less than 2 also guarantees that the walk
        // moves past the field.
        if (length < 2)
            return false;
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditioning).
        const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8
                                  && marker != 0xCC;
        if (startOfFrame) {
            // From `pos` come length (2 bytes), sample precision (1), height (2) and width (2), 7
            // in all. 00 11 08 01 E0 02 80 reads as height 480, width 640.
            if (pos + 7 > n || length < 7)
                return false;
            height = bigEndian(b + pos + 3, 2);
            width = bigEndian(b + pos + 5, 2);
            return true;
        }
        pos += length;
    }
    return false;
}

} // namespace

bool encodedImageSize(const unsigned char* bytes, uint64_t count, int64_t& width, int64_t& height)
{
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!bytes)
        return false;
    // The IHDR chunk comes first in a PNG: 8 signature bytes, 4 of chunk length, 4 of type, then
    // width at 16 and height at 20, hence at least 24 bytes.
    if (count >= 24 && std::memcmp(bytes, kPng, 8) == 0 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        width = bigEndian(bytes + 16, 4);
        height = bigEndian(bytes + 20, 4);
        return true;
    }
    if (count >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8)
        return jpegSize(bytes, count, width, height);
    if (count >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
        // The info header follows the 14-byte file header and begins with its own size. Size 12 is
        // the old core header with 16-bit sides; the later ones hold signed 32-bit sides.
        const uint32_t header = littleEndian(bytes + 14, 4);
        if (header == 12) {
            width = littleEndian(bytes + 18, 2);
            height = littleEndian(bytes + 20, 2);
        } else {
            int32_t w, h;
            const uint32_t uw = littleEndian(bytes + 18, 4), uh = littleEndian(bytes + 22, 4);
            std::memcpy(&w, &uw, 4);
            std::memcpy(&h, &uh, 4);
            width = w;
            // A negative height marks rows stored top to bottom, so -480 means 480 rows. Widening
            // before negating keeps the smallest int32 from overflowing. A negative width passes
            // through and is refused by plausibleImageSize.
            height = h < 0 ? -int64_t(h) : int64_t(h);
        }
        return true;
    }
    return false;
}

int bytesPerPixel(int layout)
{
    switch (layout) {
    case PixelLayoutGray: return 1;
    case PixelLayoutRgb: return 3;
    case PixelLayoutRgba: return 4;
    default: return 0;
    }
}

const char* findImageEncoder(int format)
{
    switch (format) {
    case ImageFormatJpeg: return ".jpg";
    case ImageFormatPng: return ".png";
    case ImageFormatBmp: return ".bmp";
    default: return nullptr;
    }
}

bool decodeImage(int /*formatHint*/, const unsigned char* bytes, uint64_t count, int layout,
                 int& width, int& height, ImageDecodeBuffer& out)
{
    // The byte count becomes the int column count of the Mat below, so it must fit an int.
    if (!bytes || count == 0 || count > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return false;
    // Only the formats our files use, and only sizes a sensor delivers: the header is checked
    // before the decoder allocates anything.
    int64_t claimedWidth = 0, claimedHeight = 0;
    if (!encodedImageSize(bytes, count, claimedWidth, claimedHeight)
        || !plausibleImageSize(claimedWidth, claimedHeight))
        return false;
    cv::Mat bgra;
    try {
        const cv::Mat encoded(1, static_cast<int>(count), CV_8UC1, const_cast<unsigned char*>(bytes));
        // IMREAD_UNCHANGED keeps depth and alpha and ignores the EXIF orientation. With rotation
        // applied, a portrait JPEG would come back with its sides swapped and fail the comparison
        // with the header below.
        if (!toBgra8(ntk::imdecode(encoded, cv::IMREAD_UNCHANGED), bgra))
            return false;
    } catch (const std::exception&) {
        return false;
    }
    // The size limit was applied to the header's claim, so the decoded image has to match it for
    // the limit to hold.
    if (bgra.cols != claimedWidth || bgra.rows != claimedHeight)
        return false;
    const int k = bytesPerPixel(layout);
    const uint64_t pixels = static_cast<uint64_t>(bgra.rows) * static_cast<uint64_t>(bgra.cols);
    // The outputs are first changed here, after the last check that can return false. A foreign
    // block with enough capacity is filled in place.
    out.resize(pixels * static_cast<uint64_t>(k));
    width = bgra.cols;
    height = bgra.rows;
    if (k == 0)
        return true;
    unsigned char* dst = out.data();
    // The source is addressed row by row because its rows may be padded, while `dst` runs on
    // without gaps.
    for (int r = 0; r < bgra.rows; ++r) {
        const unsigned char* src = bgra.ptr<unsigned char>(r);
        for (int c = 0; c < bgra.cols; ++c, src += 4) {
            const unsigned char b = src[0], g = src[1], red = src[2], a = src[3];
            // The cast truncates: R 50, G 100, B 200 gives 58.7 + 14.95 + 22.8 = 96.45, stored as
            // 96.
            if (layout == PixelLayoutGray) {
                *dst++ = static_cast<unsigned char>(
                    kGrayWeightGreen * g + kGrayWeightRed * red + kGrayWeightBlue * b);
            } else {
                *dst++ = red;
                *dst++ = g;
                *dst++ = b;
                if (layout == PixelLayoutRgba)
                    *dst++ = a;
            }
        }
    }
    return true;
}

bool encodeImage(int format, const unsigned char* pixels, uint64_t count, int layout, int width,
                 int height, ImageDecodeBuffer& out, float quality)
{
    const char* extension = findImageEncoder(format);
    const int k = bytesPerPixel(layout);
    if (!extension || k == 0 || !pixels || width <= 0 || height <= 0)
        return false;
    // Computed in 64 bits because width * height * k can exceed an int; the sides are known to be
    // positive here, so the casts cannot wrap.
    if (count < static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(k))
        return false;

    // Pixel block in the encoder's memory order: B, G, R (gray replicated) or B, G, R, A.
    const cv::Mat src(height, width, CV_8UC(k), const_cast<unsigned char*>(pixels));
    cv::Mat block;
    // cvtColor writes into a new block, so the caller's pixels, reached through a const_cast, stay
    // unchanged.
    switch (layout) {
    case PixelLayoutGray: cv::cvtColor(src, block, cv::COLOR_GRAY2BGR); break;
    case PixelLayoutRgb: cv::cvtColor(src, block, cv::COLOR_RGB2BGR); break;
    default: cv::cvtColor(src, block, cv::COLOR_RGBA2BGRA); break;
    }

    std::vector<int> params;
    if (format == ImageFormatJpeg) {
        // Quality outside 0..1 is clamped after scaling: 1.2 gives 120, then 100. For PNG and BMP
        // `params` stays empty and the encoder uses its defaults.
        const int q = static_cast<int>(quality * 100.0f);
        params = {cv::IMWRITE_JPEG_QUALITY, std::max(0, std::min(kMaxJpegQuality, q))};
    }
    std::vector<unsigned char> encoded;
    try {
        if (!ntk::imencode(extension, block, encoded, params))
            return false;
    } catch (const cv::Exception&) {
        return false;
    }
    out.resize(encoded.size());
    if (!encoded.empty())
        std::memcpy(out.data(), encoded.data(), encoded.size());
    return true;
}

bool readImageFile(int formatHint, const std::string& utf8Path, int layout, int& width,
                   int& height, ImageDecodeBuffer& out)
{
    std::vector<unsigned char> bytes;
    if (!readWholeFile(utf8Path, bytes))
        return false;
    return decodeImage(formatHint, bytes.data(), bytes.size(), layout, width, height, out);
}

bool writeImageFile(int format, const unsigned char* pixels, uint64_t count, int layout,
                    int width, int height, const std::string& utf8Path, float quality, QString* error)
{
    const QString path = QString::fromUtf8(utf8Path.c_str());
    QString why;
    ImageDecodeBuffer encoded;
    // Encoding finishes before the file is opened, so an image that cannot be encoded leaves an
    // existing file alone. An empty `why` stands for success from here on.
    if (!encodeImage(format, pixels, count, layout, width, height, encoded, quality))
        why = QString("Could not write `%1': the image cannot be encoded").arg(path);
    else
        writeWholeFile(path, reinterpret_cast<const char*>(encoded.data()), encoded.size(), &why);
    if (why.isEmpty())
        return true;
    ntk_log_error("%s.", localPath(why).c_str());
    if (error)
        *error = why;
    return false;
}

bool readGrayImage(int formatHint, const std::string& utf8Path, cv::Mat& out)
{
    ImageDecodeBuffer buffer;
    int width = 0, height = 0;
    if (!readImageFile(formatHint, utf8Path, PixelLayoutGray, width, height, buffer))
        return false;
    // A newly created Mat has no row gaps, so one memcpy of width * height bytes fills it. `out`
    // gets its own block; other Mats sharing its former pixels are unaffected.
    out = cv::Mat(height, width, CV_8UC1);
    std::memcpy(out.data, buffer.data(), buffer.size());
    return true;
}

bool readColorImage(int formatHint, const std::string& utf8Path, cv::Mat& out)
{
    ImageDecodeBuffer buffer;
    int width = 0, height = 0;
    if (!readImageFile(formatHint, utf8Path, PixelLayoutRgb, width, height, buffer))
        return false;
    unsigned char* p = buffer.data();
    // Exchanges R and B in place, as the codec delivers RGB and OpenCV expects BGR.
    for (uint64_t i = 0; i + 2 < buffer.size(); i += 3)
        std::swap(p[i], p[i + 2]);
    out = cv::Mat(height, width, CV_8UC3);
    std::memcpy(out.data, buffer.data(), buffer.size());
    return true;
}

bool saveBgrImage(int format, const cv::Mat& bgr, const std::string& utf8Path, float quality, QString* error)
{
    // This refusal is reported through `error` only; the logging in writeImageFile is not reached.
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        if (error)
            *error = QString("Could not write `%1': not an 8-bit three-channel image")
                         .arg(QString::fromUtf8(utf8Path.c_str()));
        return false;
    }
    cv::Mat rgb;
    // Besides the channel order, this gives packed rows even when `bgr` is a region of a larger
    // image, as encodeImage requires.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return writeImageFile(format, rgb.data, rgb.total() * rgb.elemSize(), PixelLayoutRgb, rgb.cols,
                          rgb.rows, utf8Path, quality, error);
}

// The format is only a hint that decodeImage ignores, so a PNG or JPEG under this path loads too.
// On failure `image` is still empty, which is why the result need not be tested.
cv::Mat loadBmpColorImage(const QString& path)
{
    cv::Mat image;
    readColorImage(ImageFormatBmp, utf8(path), image);
    return image;
}

cv::Mat loadJpegColorImage(const QString& path)
{
    cv::Mat image;
    readColorImage(ImageFormatJpeg, utf8(path), image);
    return image;
}

cv::Mat loadPngColorImage(const QString& path)
{
    cv::Mat image;
    readColorImage(ImageFormatPng, utf8(path), image);
    return image;
}

cv::Mat loadGrayImageAsFloat(const QString& path)
{
    cv::Mat gray;
    if (!readGrayImage(ImageFormatPng, utf8(path), gray))
        return cv::Mat();
    return toFloatImage(gray);
}

bool saveImageUtf8Bmp(const QString& path, const cv::Mat& bgr)
{
    return saveBgrImage(ImageFormatBmp, bgr, utf8(path), kDefaultQuality);
}

bool saveImageUtf8Jpeg(const QString& path, const cv::Mat& bgr, float quality, QString* error)
{
    return saveBgrImage(ImageFormatJpeg, bgr, utf8(path), quality, error);
}

bool saveImageUtf8(const QString& path, const cv::Mat& bgr)
{
    return saveBgrImage(ImageFormatPng, bgr, utf8(path), kDefaultQuality);
}

bool saveNormalizedFloatImage(const QString& path, const cv::Mat& image)
{
    if (image.empty() || image.channels() != 1)
        return false;
    const cv::Mat gray = normalizeToGray8(image);
    // Rows with gaps between them would be misread as packed pixels, so such an image is cloned
    // into one continuous block first.
    const cv::Mat packed = gray.isContinuous() ? gray : gray.clone();
    return writeImageFile(ImageFormatPng, packed.data, packed.total(), PixelLayoutGray, packed.cols,
                          packed.rows, utf8(path), kDefaultQuality);
}

} // namespace ntk

/*
 * Chooses a test by file suffix and returns a reason when an image file does not look whole.
 * Compressed depth is decoded by its reader; other kinds are opened here and passed to a helper.
 * JPEG and PNG are judged by their first and last bytes, BMP and raw planes by comparing the size
 * their header implies with the file's real size. An empty result therefore does not prove that
 * the pixels themselves are intact.
 */
#include "frame_file_check.h"

#include <ntk/image/raw_image_files.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdint>
#include <exception>

namespace marv {

namespace {

// Two little-endian 32-bit integers, rows and then columns.
constexpr int kRawHeaderBytes = 8;
constexpr int kBmpHeaderBytes = 54;
// The bytes a PNG ends with: the empty IEND chunk and its CRC.
const char kPngEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', char(0xAE), 0x42, 0x60, char(0x82)};
const char kPngSignature[8] = {char(0x89), 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Some writers pad a JPEG after its end marker; no more than this is looked through.
constexpr qint64 kJpegTailBytes = 64;

// The caller must ensure four bytes from `at` on. Unsigned bytes avoid sign extension: 10 02 00 00
// in hex gives 528.
uint32_t littleEndian32(const QByteArray& bytes, int at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A bad offset or a short file gives fewer bytes than asked for, so the callers' comparisons fail
// without a separate size check.
QByteArray readAt(QFile& file, qint64 offset, qint64 count)
{
    if (offset < 0 || !file.seek(offset))
        return QByteArray();
    return file.read(count);
}

QString cut()
{
    return QStringLiteral("is cut");
}

QString jpegDamage(QFile& file)
{
    const qint64 size = file.size();
    if (readAt(file, 0, 2) != QByteArray("\xFF\xD8", 2))
        return QStringLiteral("is no JPEG image");
    // Starting at 2 or later keeps the start marker out of the tail. A 1000-byte file is read from
    // 936, a 30-byte file from 2.
    QByteArray tail = readAt(file, std::max<qint64>(2, size - kJpegTailBytes), kJpegTailBytes);
    while (!tail.isEmpty() && tail.endsWith('\0'))
        tail.chop(1);
    return tail.endsWith(QByteArray("\xFF\xD9", 2)) ? QString() : cut();
}

QString pngDamage(QFile& file)
{
    if (readAt(file, 0, 8) != QByteArray(kPngSignature, 8))
        return QStringLiteral("is no PNG image");
    return readAt(file, file.size() - 12, 12) == QByteArray(kPngEnd, 12) ? QString() : cut();
}

QString bmpDamage(QFile& file)
{
    const QByteArray header = readAt(file, 0, kBmpHeaderBytes);
    if (header.size() < kBmpHeaderBytes || !header.startsWith("BM"))
        return cut();
    // Bytes 2 to 5 of a BMP hold its full size; extra bytes after that are accepted.
    return littleEndian32(header, 2) <= uint64_t(file.size()) ? QString() : cut();
}

QString rawDamage(QFile& file, int bytesPerPixel)
{
    const QByteArray header = readAt(file, 0, kRawHeaderBytes);
    if (header.size() < kRawHeaderBytes)
        return cut();
    const int64_t rows = int32_t(littleEndian32(header, 0));
    const int64_t cols = int32_t(littleEndian32(header, 4));
    if (rows < 0 || cols < 0)
        return QStringLiteral("is damaged");
    // A 480 by 640 float plane needs 8 + 480 * 640 * 4 = 1228808 bytes; a longer file also passes.
    return kRawHeaderBytes + rows * cols * bytesPerPixel <= file.size() ? QString() : cut();
}

} // namespace

QString frameFileDamage(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == "lzf" || suffix == "lz4") {
        // Only decoding tells whether the compressed block is whole.
        try {
            const bool whole = suffix == "lzf" ? !ntk::readLzfDepth16Image(path).empty()
                                               : !ntk::readLz4OpenniDepth16Image(path).empty();
            return whole ? QString() : QStringLiteral("cannot be read");
        } catch (const std::exception&) {
            return cut();
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read: ") + file.errorString();
    if (suffix == "jpg" || suffix == "jpeg")
        return jpegDamage(file);
    if (suffix == "png")
        return pngDamage(file);
    if (suffix == "bmp")
        return bmpDamage(file);
    // 16-bit depth takes two bytes per pixel, the float planes four, and only the file name tells
    // them apart.
    if (suffix == "raw")
        return rawDamage(file, name.startsWith("depth16bits") ? 2 : 4);
    return QString();
}

} // namespace marv

/*
 * Checks the depth stream decoder and the readers and writers of raw, LZF, LZ4 and YAML image
 * files. Known byte streams and round trips establish the formats; altered headers, cut files,
 * random bytes and a simulated full disk then exercise the failures. Small helpers move whole
 * files as bytes and turn a thrown ntk::exception into its text, so that messages can be compared
 * exactly. The files live in a TempDir that each file test creates for itself. The LZ4 and OpenNI
 * encoders come from the test support code, and only their decoding side belongs to ntk.
 */
#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/MatYaml.h>
#include <testsupport/OpenniDepthEncoder.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <opencv2/core.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// Every value the decoder emits into room for `capacity` values; empty when it fails.
bool decodeAll(const std::vector<unsigned char>& stream, std::vector<uint16_t>& values, size_t capacity)
{
    // Room is allocated up front because the decoder writes into a plain buffer and knows its
    // limit only from capacity.
    values.assign(capacity, 0);
    size_t bytes = 0;
    const bool ok = ntk::decodeOpenniDepth(stream.data(), stream.size(), values.data(), capacity, bytes);
    // The decoder reports bytes, and a value takes two: 10 bytes mean 5 values. After a failure
    // the partial output is dropped.
    values.resize(ok ? bytes / 2 : 0);
    return ok;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. A file that does
// not open is recorded as a failure and gives empty bytes.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// A failed ASSERT leaves only this helper, and the calling test carries on. The file is closed
// when f goes out of scope, so the bytes are written out before a reader opens it.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The message of the ntk::exception thrown by `f`, or "" when none is thrown.
std::string failureOf(const std::function<void()>& f)
{
    // Exceptions of other types pass through and fail the test, so an empty result really means
    // that nothing was thrown.
    try {
        f();
    } catch (const ntk::exception& e) {
        return e.what();
    }
    return "";
}

// Every 17th column is 0, a hole; other pixels rise by 3 per row and vary by less than 50 along a
// row. Row 1, column 8 is 800 + 3 + 64 % 50 = 817. The mix gives an encoder small steps as well as
// jumps between 0 and 800 or more.
cv::Mat depthPattern(int rows, int cols)
{
    cv::Mat d(rows, cols, CV_16UC1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            d.at<uint16_t>(r, c) = (c % 17 == 0) ? 0 : uint16_t(800 + 3 * r + (c * c) % 50);
    return d;
}

TEST(OpenniDepthCode, ByteCasesDecodeToTheirValues)
{
    struct Case { std::vector<unsigned char> stream; std::vector<uint16_t> values; };
    // The first two bytes are the first value, low byte first: 0x64 0x00 is 100. Later codes build
    // on the value before them. In the "delta then escape" row the delta makes 10 into 11, and the
    // escape byte adds 192 - 0xBF = 1 to reach 12.
    const Case cases[] = {
        {{0x64, 0x00, 0x77}, {100, 99, 98}},                 // two deltas of -1
        {{0x0A, 0x00, 0xE2}, {10, 10, 10, 10, 10}},          // run of 2*2
        {{0x0A, 0x00, 0xE0}, {10}},                          // empty run
        {{0x0A, 0x00, 0xFF, 0x12, 0x34}, {10, 0x1234}},      // absolute escape
        {{0x0A, 0x00, 0xFF, 0xC0}, {10, 10}},                // small escape 192 - 0xC0 = 0
        {{0x0A, 0x00, 0xFF, 0x80}, {10, 74}},                // small escape +64
        {{0x0A, 0x00, 0x5D}, {10, 11}},                      // one delta, empty second half
        {{0x0A, 0x00, 0x5F, 0xBF}, {10, 11, 12}},            // delta then escape in one code
        {{0x00, 0x00, 0x7D}, {0, 0xFFFF}},                   // wraps at 16 bits
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> values;
        ASSERT_TRUE(decodeAll(c.stream, values, 64));
        EXPECT_EQ(values, c.values);
    }
}

TEST(OpenniDepthCode, ShortTruncatedAndOverlongStreamsFail)
{
    // In order: no data, half of the first value, an escape without its byte, an absolute value
    // missing its second byte, and a delta followed by an escape without its byte.
    const std::vector<std::vector<unsigned char>> bad = {
        {}, {0x64}, {0x0A, 0x00, 0xFF}, {0x0A, 0x00, 0xFF, 0x12}, {0x0A, 0x00, 0x5F}};
    for (const auto& stream : bad) {
        std::vector<uint16_t> values;
        EXPECT_FALSE(decodeAll(stream, values, 64));
    }
    // A run that would write past the capacity is rejected instead of overflowing.
    std::vector<uint16_t> values;
    // By the rule of the run case above, 0xFE asks for 14 * 2 = 28 more values, while only 9
    // places are left after the first.
    EXPECT_FALSE(decodeAll({0x0A, 0x00, 0xFE}, values, 10));
}

TEST(OpenniDepthCode, EncoderRoundTripsThroughTheDecoder)
{
    const cv::Mat d = depthPattern(20, 61);
    std::vector<unsigned char> stream;
    ASSERT_TRUE(testsupport::encodeOpenniDepth(d.ptr<uint16_t>(), d.total(), stream));
    std::vector<uint16_t> values;
    // Capacity is exactly the pixel count, 20 * 61 = 1220, so the decoder has to accept a stream
    // that fills the buffer to its last place.
    ASSERT_TRUE(decodeAll(stream, values, d.total()));
    // The size is asserted first because std::equal takes its length from values alone and would
    // accept a shorter, matching prefix.
    ASSERT_EQ(values.size(), d.total());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), d.ptr<uint16_t>()));
}

TEST(RawImageFiles, FloatFileLayoutIsHeaderThenPixels)
{
    TempDir dir("raw");
    cv::Mat image(2, 3, CV_32FC1);
    for (int i = 0; i < 6; ++i)
        image.at<float>(i) = 0.5f * i - 1.f;
    ntk::writeRawFloatImage(dir.file("d.raw"), image);
    const QByteArray bytes = readBytes(dir.file("d.raw"));
    ASSERT_EQ(bytes.size(), 32);
    // Rows and columns are stored as 32-bit integers, low byte first. The explicit length 8 is
    // needed since the literal contains zero bytes. With 6 floats of 4 bytes the file has 8 + 24 =
    // 32 bytes.
    EXPECT_EQ(bytes.left(8), QByteArray("\x02\x00\x00\x00\x03\x00\x00\x00", 8));
    EXPECT_EQ(std::memcmp(bytes.constData() + 8, image.data, 24), 0);
    EXPECT_EQ(cv::norm(ntk::readRawFloatImage(dir.file("d.raw")), image, cv::NORM_INF), 0);
}

// Each written file form reads back to the same image.
TEST(RawImageFiles, EveryFileFormRoundTrips)
{
    TempDir dir("forms");
    const cv::Mat d16 = depthPattern(48, 64);
    cv::Mat dFloat;
    d16.convertTo(dFloat, CV_32F, 0.001);

    ntk::writeRaw16Image(dir.file("a.raw"), d16);
    EXPECT_EQ(cv::norm(ntk::readRaw16Image(dir.file("a.raw")), d16, cv::NORM_INF), 0);

    ntk::writeLzfDepth16Image(dir.file("a.lzf"), d16);
    // Uncompressed pixels would take 48 * 64 * 2 = 6144 bytes; a smaller file shows that
    // compression took place.
    EXPECT_LT(QFile(dir.file("a.lzf")).size(), qint64(d16.total() * 2));
    // Unlike the raw files, this header stores the high byte first: 0x30 is 48 rows and 0x40 is 64
    // columns.
    EXPECT_EQ(readBytes(dir.file("a.lzf")).left(8), QByteArray("\x00\x00\x00\x30\x00\x00\x00\x40", 8));
    EXPECT_EQ(cv::norm(ntk::readLzfDepth16Image(dir.file("a.lzf")), d16, cv::NORM_INF), 0);

    testsupport::writeLz4OpenniDepth16Image(dir.file("a.lz4"), d16);
    EXPECT_EQ(cv::norm(ntk::readLz4OpenniDepth16Image(dir.file("a.lz4")), d16, cv::NORM_INF), 0);

    testsupport::writeMatYaml(dir.file("depth.yml"), dFloat);
    const cv::Mat yaml = ntk::readMatYaml(dir.file("depth.yml"));
    ASSERT_EQ(yaml.type(), CV_32FC1);
    EXPECT_EQ(cv::norm(yaml, dFloat, cv::NORM_INF), 0);
    // The YAML reader reports trouble by an empty image and not by an exception, both for a
    // missing file and for the unclosed list below. Callers have to test for empty().
    EXPECT_TRUE(ntk::readMatYaml(dir.file("missing.yml")).empty());
    writeBytes(dir.file("bad.yml"), "%YAML:1.0\n---\nfoo: [1, 2");
    EXPECT_TRUE(ntk::readMatYaml(dir.file("bad.yml")).empty());
}

TEST(RawImageFiles, OpenFailuresUseTheToolkitTexts)
{
    TempDir dir("open");
    const QString missing = dir.file("none.raw");
    EXPECT_EQ(failureOf([&] { ntk::readRawFloatImage(missing); }), ": Could not open " + missing.toStdString());
    EXPECT_EQ(failureOf([&] { ntk::readRaw16Image(missing); }), ": Could not open " + missing.toStdString());
    // An LZF file that cannot be opened reads as an empty image without an error.
    EXPECT_TRUE(ntk::readLzfDepth16Image(dir.file("none.lzf")).empty());
    // The parent directories do not exist, so opening fails with ENOENT. Write errors add the
    // system's reason to the text, while the read errors above name only the path.
    const QString unwritable = dir.file("no/such/dir/x.raw");
    EXPECT_EQ(failureOf([&] { ntk::writeRaw16Image(unwritable, depthPattern(2, 2)); }),
              ": Could not open " + unwritable.toStdString() + ": " + std::strerror(ENOENT));
}

// A disk that fills while a depth file is written: each writer fails naming the file and errno's
// reason, and the earlier file stays as it was with nothing beside it. A device is written in
// place and its failure said too.
TEST(RawImageFiles, WritersThatCannotWriteKeepTheEarlierFileAndSayWhy)
{
    // 4096 bytes: the 2 x 2 images fit, while the 64 x 64 images need at least 8192 bytes of
    // pixels.
    constexpr int kLimit = 4 << 10;
    TempDir dir("full");
    // Noise does not compress: the LZF file too takes more than the limit.
    cv::Mat noise16(64, 64, CV_16UC1);
    // The upper bound is exclusive, so the noise covers the full 16-bit range from 0 to 65535.
    cv::randu(noise16, cv::Scalar(0), cv::Scalar(65536));
    cv::Mat noiseFloat;
    noise16.convertTo(noiseFloat, CV_32F);
    // Each row pairs a writer with its own message prefix, a small image that is written first and
    // a large one that cannot fit under the limit.
    const struct
    {
        const char* file;
        const char* failure;
        std::function<void(const QString&, const cv::Mat&)> write;
        cv::Mat earlier, large;
    } writers[] = {
        {"d.raw", "Failure writing ", ntk::writeRawFloatImage, cv::Mat(2, 2, CV_32FC1, cv::Scalar(1.5f)), noiseFloat},
        {"s.raw", "Failure writing ", ntk::writeRaw16Image, depthPattern(2, 2), noise16},
        {"d.lzf", "Could not write to file ", ntk::writeLzfDepth16Image, depthPattern(2, 2), noise16},
    };
    const std::string tooLarge = std::strerror(EFBIG);
    for (const auto& w : writers) {
        SCOPED_TRACE(w.file);
        const QString path = dir.file(w.file);
        w.write(path, w.earlier);
        const QByteArray before = readBytes(path);
        std::string failure;
        {
            // The limit has to end with this block, because the same large image is written again
            // further down and must then succeed.
            testsupport::FileSizeLimit full(kLimit);
            failure = failureOf([&] { w.write(path, w.large); });
        }
        EXPECT_EQ(failure, ": " + std::string(w.failure) + path.toStdString() + ": " + tooLarge);
        EXPECT_EQ(readBytes(path), before);
        // Looks for leftovers named after the target with a dot in front. Such names are listed
        // only when QDir::Hidden is given.
        EXPECT_EQ(QDir(dir.path()).entryList({QString(".") + w.file + "*"}, QDir::Files | QDir::Hidden), QStringList());
        // Writing the same image without the limit shows that the earlier failure came from the
        // limit and that the writer still works after it.
        w.write(path, w.large);
        EXPECT_GT(QFileInfo(path).size(), kLimit);
        // On Linux, writing to this device fails with ENOSPC. Where the device does not exist the
        // check is skipped.
        if (QFileInfo::exists("/dev/full")) {
            EXPECT_EQ(failureOf([&] { w.write("/dev/full", w.large); }),
                      ": " + std::string(w.failure) + "/dev/full: " + std::strerror(ENOSPC));
        }
    }
}

// Sizes in a header are never trusted: short, negative and oversized headers fail with the
// reader's own text instead of reading past the data or allocating huge images.
TEST(RawImageFiles, HeadersThatDoNotFitTheFileAreRejected)
{
    TempDir dir("headers");
    const QString p = dir.file("f");
    const std::string tooShort = ": Failure reading " + p.toStdString() + ": file too short.";
    // Copies the integers in the machine's own byte order, so the header is low byte first on a
    // little-endian machine.
    auto le = [](int32_t a, int32_t b) {
        QByteArray h(8, 0);
        std::memcpy(h.data(), &a, 4);
        std::memcpy(h.data() + 4, &b, 4);
        return h;
    };
    // Emits the high byte first by shifting 24, 16, 8 and 0 bits. The cast to unsigned keeps
    // negative values well defined: -2 becomes FF FF FF FE.
    auto be = [](std::initializer_list<int32_t> values) {
        QByteArray h;
        for (int32_t v : values)
            for (int s = 24; s >= 0; s -= 8)
                h.append(char((uint32_t(v) >> s) & 0xFF));
        return h;
    };
    struct Case { QByteArray bytes; std::function<void()> read; std::string text; };
    // Several sizes are picked to fool a simple product check. -1 * -8 is 8 pixels or 16 bytes,
    // just what follows the header, so only a look at the signs rejects it. 65536 * 65536 is 0 in
    // 32-bit arithmetic. The LZ4 header has a third integer, the compressed size, tried here as
    // larger than the data, negative and huge.
    const std::vector<Case> cases = {
        {QByteArray(1, 2), [&] { ntk::readRawFloatImage(p); }, tooShort},
        {le(2, 3), [&] { ntk::readRawFloatImage(p); }, tooShort},            // header only
        {le(2, 3) + QByteArray(20, 0), [&] { ntk::readRawFloatImage(p); }, tooShort},
        {le(-2, 3) + QByteArray(24, 0), [&] { ntk::readRawFloatImage(p); }, tooShort},
        {le(-1, -8) + QByteArray(16, 0), [&] { ntk::readRaw16Image(p); }, tooShort},
        {le(65536, 65536) + QByteArray(16, 0), [&] { ntk::readRaw16Image(p); }, tooShort},
        // rows * cols * 4 overflows 64 bits when computed without a size limit.
        {le(0x7FFFFFFF, 0x7FFFFFFF) + QByteArray(16, 0), [&] { ntk::readRawFloatImage(p); }, tooShort},
        {le(0x40000000, 0x40000000) + QByteArray(16, 0), [&] { ntk::readRawFloatImage(p); }, tooShort},
        {QByteArray(1, 2), [&] { ntk::readLzfDepth16Image(p); }, ": Could not decode the image"},
        {be({2, 3}), [&] { ntk::readLzfDepth16Image(p); }, ": Could not decode the image"},
        {be({-2, 3}) + QByteArray(8, 1), [&] { ntk::readLzfDepth16Image(p); }, ": Could not decode the image"},
        {be({100000, 100000}) + QByteArray(8, 1), [&] { ntk::readLzfDepth16Image(p); }, ": Could not decode the image"},
        {QByteArray(1, 2), [&] { ntk::readLz4OpenniDepth16Image(p); }, ": Could not LZ4 uncompress the image"},
        {be({2, 3, 12}), [&] { ntk::readLz4OpenniDepth16Image(p); }, ": Could not LZ4 uncompress the image"},
        {be({2, 3, -5}) + QByteArray(4, 0), [&] { ntk::readLz4OpenniDepth16Image(p); }, ": Could not LZ4 uncompress the image"},
        {be({2, 3, 0x7FFFFFFF}) + QByteArray(4, 0), [&] { ntk::readLz4OpenniDepth16Image(p); }, ": Could not LZ4 uncompress the image"},
        {be({-2, 3, 4}) + QByteArray(4, 0), [&] { ntk::readLz4OpenniDepth16Image(p); }, ": Corrupted openni output"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // All readers capture the same path p, so the file has to be rewritten before each read.
        writeBytes(p, cases[i].bytes);
        EXPECT_EQ(failureOf(cases[i].read), cases[i].text);
    }
}

TEST(RawImageFiles, DecodedContentMustMatchTheHeader)
{
    TempDir dir("content");
    const cv::Mat d16 = depthPattern(8, 8);
    // LZ4 file of an 8x8 image whose header claims 8x9 pixels: the stream decodes to too few.
    testsupport::writeLz4OpenniDepth16Image(dir.file("a.lz4"), d16);
    QByteArray bytes = readBytes(dir.file("a.lz4"));
    // Byte 7 is the low byte of the column count, which is stored high byte first in bytes 4 to 7.
    // The stream still gives 64 values where 8 * 9 = 72 are expected.
    bytes[7] = 9;
    writeBytes(dir.file("a.lz4"), bytes);
    EXPECT_EQ(failureOf([&] { ntk::readLz4OpenniDepth16Image(dir.file("a.lz4")); }), ": Corrupted openni output");
    // ... and claiming 8x7 makes the stream overflow the image: rejected as undecodable.
    bytes[7] = 7;
    // Now there is room for 8 * 7 = 56 values, so the decoder runs out of capacity and fails
    // itself, which gives a different message from the case of too few values.
    writeBytes(dir.file("a.lz4"), bytes);
    EXPECT_EQ(failureOf([&] { ntk::readLz4OpenniDepth16Image(dir.file("a.lz4")); }),
              ": Could not OpenNI decode the image");
    // Trailing bytes after the LZ4 block make it malformed.
    bytes[7] = 8;
    writeBytes(dir.file("a.lz4"), bytes + QByteArray(3, 0));
    EXPECT_EQ(failureOf([&] { ntk::readLz4OpenniDepth16Image(dir.file("a.lz4")); }),
              ": Could not LZ4 uncompress the image");
}

// Fuzz-style: every truncation and random corruption of valid files either reads an image of the
// header's size or fails with an ntk::exception; nothing crashes or reads out of bounds.
TEST(RawImageFiles, TruncatedAndCorruptFilesNeverCrash)
{
    TempDir dir("fuzz");
    const cv::Mat d16 = depthPattern(24, 40);
    cv::Mat dFloat;
    d16.convertTo(dFloat, CV_32F, 0.001);
    ntk::writeRawFloatImage(dir.file("f.raw"), dFloat);
    ntk::writeRaw16Image(dir.file("s.raw"), d16);
    ntk::writeLzfDepth16Image(dir.file("s.lzf"), d16);
    testsupport::writeLz4OpenniDepth16Image(dir.file("s.lz4"), d16);
    struct Form { QString file; std::function<cv::Mat(const QString&)> read; };
    const Form forms[] = {
        {"f.raw", ntk::readRawFloatImage},
        {"s.raw", ntk::readRaw16Image},
        {"s.lzf", ntk::readLzfDepth16Image},
        {"s.lz4", ntk::readLz4OpenniDepth16Image},
    };
    std::mt19937 rng(1234);
    const QString scratch = dir.file("scratch");
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file.toStdString());
        const QByteArray original = readBytes(dir.file(form.file));
        // Either outcome is accepted, an image or an ntk::exception. An exception of another type,
        // such as one from a failed allocation, is not caught and fails the test.
        auto attempt = [&](const QByteArray& bytes) {
            writeBytes(scratch, bytes);
            try {
                const cv::Mat image = form.read(scratch);
                // Corruption can hit the header, so the size may differ from 24 x 40; the bound of
                // 64 times that still catches absurdly large images.
                EXPECT_LE(image.total(), size_t(24 * 40) * 64);
            } catch (const ntk::exception&) {
            }
        };
        // Steps are 1 up to length 16 and then grow, 16 to 18 and so on. That tries every cut
        // inside the header while keeping the number of cuts in long files small.
        for (int length = 0; length < original.size(); length += 1 + length / 16)
            attempt(original.left(length));
        for (int round = 0; round < 200; ++round) {
            // Starts from the original in each round, so damage does not build up.
            QByteArray corrupt = original;
            const int flips = 1 + int(rng() % 6);
            for (int k = 0; k < flips; ++k)
                corrupt[int(rng() % uint32_t(corrupt.size()))] = char(rng());
            attempt(corrupt);
        }
        // Pure noise of 0 to 63 bytes, including the empty file, where even the header has no
        // meaning.
        for (int round = 0; round < 50; ++round) {
            QByteArray random(int(rng() % 64), 0);
            for (char& c : random)
                c = char(rng());
            attempt(random);
        }
    }
}

} // namespace

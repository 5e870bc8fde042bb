/*
 * Feeds small synthetic images through the codec, its buffer, the file readers and writers and the
 * pixel conversions, and compares the results with known pixels. The in-memory tests hand raw
 * blocks to encodeImage and decodeImage along with a format, a layout and a size; the file tests
 * work inside a TempDir. Some inputs come from OpenCV's own encoder, so that a mistake made alike
 * in both directions of the codec still shows. OpenCV matrices hold blue first while the Rgb
 * layouts hold red first, which is why pixels are converted before they go to the codec directly
 * with their values checked.
 */
#include <ntk/image/image_decode_buffer.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/pixel_conversions.h>
#include <ntk/utils/debug.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>

namespace {

using testsupport::TempDir;

// A small image with distinct channels in every pixel.
cv::Mat patternBgr(int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC3);
    // Row 2, column 3 gives (30, 45, 177). Sizes up to 12 x 17 stay within a byte; at 32 x 32 the
    // values wrap (10 * 31 = 310 becomes 54), which does not matter to the corruption test, as it
    // compares no pixels.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            image.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(10 * c), uchar(20 * r + 5), uchar(200 - 7 * c - r));
    return image;
}

TEST(ImageDecodeBuffer, ResizeKeepsCapacityAndReleasesForeignBlocksOnce)
{
    unsigned char foreign[16] = {};
    // Declared outside the inner scope so that it outlives the buffer: the last check runs after
    // the buffer's destructor and would see a second release.
    int released = 0;
    {
        // Only 4 of the 16 bytes count as content at first, which leaves the first resize room to
        // grow in place.
        ntk::ImageDecodeBuffer buffer(foreign, 4, sizeof(foreign), [&] { ++released; });
        buffer.resize(16); // fits the capacity: same block
        EXPECT_EQ(buffer.data(), foreign);
        EXPECT_EQ(buffer.size(), 16u);
        EXPECT_FALSE(buffer.owned());
        buffer.resize(32); // grows: the foreign block is handed back
        EXPECT_EQ(released, 1);
        EXPECT_TRUE(buffer.owned());
        EXPECT_NE(buffer.data(), foreign);
        EXPECT_EQ(buffer.capacity(), 32u);
    }
    EXPECT_EQ(released, 1); // the callback was dropped after it ran
}

// Every encoder format with every pixel layout decodes back to the same pixels (JPEG: close).
TEST(ImageCodec, EncodeDecodeRoundTripPerFormatAndLayout)
{
    // Width and height differ, so swapping them shows. A row of 17 pixels is 51 bytes in RGB and
    // 17 in gray, neither a multiple of four, so the row padding of BMP is exercised too.
    const cv::Mat bgr = patternBgr(12, 17);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::Mat rgba(rgb.size(), CV_8UC4);
    cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
    cv::Mat gray(rgb.size(), CV_8UC1);
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);

    // The tolerance is the largest difference allowed in a single channel of a single pixel. The
    // pointers refer to the matrices above, which must outlive the table.
    struct Case { int format; int layout; const cv::Mat* pixels; int tolerance; };
    const Case cases[] = {
        {ntk::ImageFormatPng, ntk::PixelLayoutRgb, &rgb, 0},
        {ntk::ImageFormatPng, ntk::PixelLayoutRgba, &rgba, 0},
        // Gray comes back through trunc(0.587 G + 0.299 R + 0.114 B), which may lose one level.
        {ntk::ImageFormatPng, ntk::PixelLayoutGray, &gray, 1},
        {ntk::ImageFormatBmp, ntk::PixelLayoutRgb, &rgb, 0},
        {ntk::ImageFormatBmp, ntk::PixelLayoutGray, &gray, 1},
        {ntk::ImageFormatJpeg, ntk::PixelLayoutRgb, &rgb, 40},
        {ntk::ImageFormatJpeg, ntk::PixelLayoutGray, &gray, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " layout " << c.layout);
        ntk::ImageDecodeBuffer encoded;
        // The byte count assumes rows without gaps between them, which holds for these freshly
        // allocated matrices.
        ASSERT_TRUE(ntk::encodeImage(c.format, c.pixels->data, c.pixels->total() * c.pixels->elemSize(),
                                     c.layout, c.pixels->cols, c.pixels->rows, encoded, 0.95f));
        ntk::ImageDecodeBuffer decoded;
        int width = 0, height = 0;
        ASSERT_TRUE(ntk::decodeImage(c.format, encoded.data(), encoded.size(), c.layout, width,
                                     height, decoded));
        // These stop the test on a mismatch, because the matrix below wraps the decoded bytes
        // without copying and takes its extent from width and height.
        ASSERT_EQ(width, c.pixels->cols);
        ASSERT_EQ(height, c.pixels->rows);
        const cv::Mat back(height, width, c.pixels->type(), decoded.data());
        EXPECT_LE(cv::norm(back, *c.pixels, cv::NORM_INF), c.tolerance);
    }
}

TEST(ImageCodec, GrayUsesTruncatedLumaWeights)
{
    // One pixel R = 200, G = 100, B = 50: 0.587*100 + 0.299*200 + 0.114*50 = 124.2 -> 124.
    cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(50, 100, 200));
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", bgr, png));
    ntk::ImageDecodeBuffer out;
    int w = 0, h = 0;
    // OpenCV wrote the PNG, so the gray conversion under test is the decoder's alone. With the red
    // and blue weights swapped the pixel would give 58.7 + 14.95 + 22.8 = 96.45, hence 96.
    ASSERT_TRUE(ntk::decodeImage(1, png.data(), png.size(), ntk::PixelLayoutGray, w, h, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.data()[0], 124);
}

TEST(ImageCodec, QualityDrivesJpegSize)
{
    // Noise is full of fine detail, which JPEG discards at low quality and keeps at high quality,
    // so the two sizes lie far apart; a flat image would compress well at both.
    cv::Mat noise(64, 64, CV_8UC3);
    cv::randu(noise, 0, 255);
    ntk::ImageDecodeBuffer low, high;
    ASSERT_TRUE(ntk::encodeImage(0, noise.data, noise.total() * 3, 1, 64, 64, low, 0.10f));
    ASSERT_TRUE(ntk::encodeImage(0, noise.data, noise.total() * 3, 1, 64, 64, high, 0.95f));
    EXPECT_LT(low.size() * 2, high.size());
}

TEST(ImageCodec, FailuresLeaveOutputsUntouched)
{
    const cv::Mat bgr = patternBgr(4, 4);
    ntk::ImageDecodeBuffer out;
    EXPECT_FALSE(ntk::encodeImage(3, bgr.data, bgr.total() * 3, 1, 4, 4, out, 0.9f)); // no encoder
    // Four by four pixels of three bytes need 48 bytes; the call admits to 10.
    EXPECT_FALSE(ntk::encodeImage(1, bgr.data, 10, 1, 4, 4, out, 0.9f)); // block too small
    EXPECT_FALSE(ntk::encodeImage(1, bgr.data, bgr.total() * 3, 7, 4, 4, out, 0.9f)); // layout

    const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // No decoded image has a negative size, so a write to either variable before the failure would
    // be noticed.
    int width = -7, height = -9;
    EXPECT_FALSE(ntk::decodeImage(1, garbage, sizeof(garbage), 1, width, height, out));
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -9);
    // The same buffer went through the three refused encodes and the refused decode, so this
    // covers all four.
    EXPECT_EQ(out.size(), 0u);

    TempDir dir("codec");
    cv::Mat kept(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_FALSE(ntk::readColorImage(1, dir.fileUtf8("missing.png"), kept));
    // Creates a file of zero bytes: opening it succeeds, unlike the missing one, and the reader
    // has to fail later, on the content.
    std::ofstream(dir.fileUtf8("empty.png")).close();
    EXPECT_FALSE(ntk::readColorImage(1, dir.fileUtf8("empty.png"), kept));
    EXPECT_EQ(kept.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    // This loader returns the matrix itself, so an empty one is how it reports failure.
    EXPECT_TRUE(ntk::loadPngColorImage(dir.file("missing.png")).empty());
}

// Truncated and corrupted files never crash the decoder.
TEST(ImageCodec, TruncatedAndCorruptFilesFailCleanly)
{
    std::vector<unsigned char> png, jpg;
    ASSERT_TRUE(cv::imencode(".png", patternBgr(32, 32), png));
    ASSERT_TRUE(cv::imencode(".jpg", patternBgr(32, 32), jpg));
    // A fixed seed corrupts the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (const auto* source : {&png, &jpg}) {
        // Lengths run 0, 1, 2 up to 8, then 10, 12, 14, 16, 19 and so on: every cut near the
        // header is tried, and later ones more sparsely to keep the test short.
        for (size_t length = 0; length < source->size(); length += 1 + length / 8) {
            ntk::ImageDecodeBuffer out;
            int w = 0, h = 0;
            // The result is ignored on purpose, since a decoder may accept a file that lacks only
            // its end; the point is that the call returns.
            ntk::decodeImage(0, source->data(), length, 1, w, h, out);
        }
        for (int round = 0; round < 50; ++round) {
            std::vector<unsigned char> corrupt = *source;
            for (int k = 0; k < 8; ++k)
                corrupt[rng() % corrupt.size()] = uchar(rng());
            ntk::ImageDecodeBuffer out;
            int w = 0, h = 0;
            // Changed bytes may still form a valid image, even one of another size. Then the
            // buffer must match the reported size at three bytes a pixel; the product is taken in
            // 64 bits so that it cannot overflow an int.
            if (ntk::decodeImage(0, corrupt.data(), corrupt.size(), 1, w, h, out)) {
                EXPECT_EQ(out.size(), uint64_t(w) * uint64_t(h) * 3);
            }
        }
    }
}

TEST(ImageFiles, ColorReadersGiveBgrAndEntryPointsRoundTrip)
{
    TempDir dir("files");
    // A PNG whose first pixel is pure red reads as (0, 0, 255).
    cv::Mat red(3, 5, CV_8UC3, cv::Scalar(0, 255, 0));
    // One red pixel on green shows the channel order and also that the first pixel stays first.
    red.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 255);
    ASSERT_TRUE(cv::imwrite(dir.fileUtf8("red.png"), red));
    const cv::Mat read = ntk::loadPngColorImage(dir.file("red.png"));
    ASSERT_EQ(read.type(), CV_8UC3);
    EXPECT_EQ(read.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));

    const cv::Mat bgr = patternBgr(9, 11);
    ASSERT_TRUE(ntk::saveImageUtf8(dir.file("a.png"), bgr));
    ASSERT_TRUE(ntk::saveImageUtf8Bmp(dir.file("a.bmp"), bgr));
    ASSERT_TRUE(ntk::saveImageUtf8Jpeg(dir.file("a.jpg"), bgr, 0.95f));
    // PNG and BMP are lossless, so no difference is allowed; JPEG gets the same margin of 40 as in
    // the round trip in memory.
    EXPECT_EQ(cv::norm(ntk::loadPngColorImage(dir.file("a.png")), bgr, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(ntk::loadBmpColorImage(dir.file("a.bmp")), bgr, cv::NORM_INF), 0);
    EXPECT_LE(cv::norm(ntk::loadJpegColorImage(dir.file("a.jpg")), bgr, cv::NORM_INF), 40);
    // The decoder ignores the hint: a PNG read through the BMP entry point still decodes.
    EXPECT_EQ(cv::norm(ntk::loadBmpColorImage(dir.file("a.png")), bgr, cv::NORM_INF), 0);

    // A gray PNG reads back as a float image of its 0..255 values (the codec's gray path may round
    // a middle value by one).
    const unsigned char ramp[3] = {0, 128, 255};
    ASSERT_TRUE(ntk::writeImageFile(ntk::ImageFormatPng, ramp, 3, ntk::PixelLayoutGray, 3, 1,
                                    dir.fileUtf8("n.png"), 0.95f));
    const cv::Mat gray = ntk::loadGrayImageAsFloat(dir.file("n.png"));
    ASSERT_EQ(gray.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(gray.at<float>(0), 0.f);
    EXPECT_NEAR(gray.at<float>(1), 128.f, 1.f);
    EXPECT_FLOAT_EQ(gray.at<float>(2), 255.f);

    // A float image saved normalised reads back as 0..255 gray; a three-channel one is not written.
    cv::Mat floats(1, 3, CV_32FC1);
    floats.at<float>(0) = 2.f;
    floats.at<float>(1) = 3.f;
    floats.at<float>(2) = 4.f;
    // The range 2 to 4 is stretched to 0 to 255, so 3 becomes (3 - 2) * 255 / 2 = 127.5. An 8-bit
    // level cannot hold the half, hence the tolerance below.
    ntk::saveNormalizedFloatImage(dir.file("f.png"), floats);
    const cv::Mat normalised = ntk::loadGrayImageAsFloat(dir.file("f.png"));
    ASSERT_EQ(normalised.size(), cv::Size(3, 1));
    EXPECT_FLOAT_EQ(normalised.at<float>(0), 0.f);
    EXPECT_NEAR(normalised.at<float>(1), 127.5f, 1.f);
    EXPECT_FLOAT_EQ(normalised.at<float>(2), 255.f);
    ntk::saveNormalizedFloatImage(dir.file("c.png"), cv::Mat(2, 2, CV_32FC3, cv::Scalar(1, 2, 3)));
    EXPECT_FALSE(QFile::exists(dir.file("c.png")));
}

// Every file of a folder (hidden ones too) with its bytes.
std::map<QString, QByteArray> folderContent(const QString& folder)
{
    std::map<QString, QByteArray> content;
    // Hidden files are listed so that a temporary file with a leading dot is found as well.
    // Comparing two of these maps checks names and bytes at once.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(folder + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        content[name] = file.readAll();
    }
    return content;
}

// A disk that fills while an image is written: each writer fails, the earlier file stays as it was
// with nothing beside it, and the failure names the file and errno's reason (logged, and given
// back where asked). A device is written in place and its failure said too.
TEST(ImageFiles, WritersThatCannotWriteKeepTheEarlierFileAndSayWhy)
{
    // The level is global to the process, so the old value is kept for the last line to put back.
    const int savedLevel = ntk::logLevel;
    ntk::logLevel = -1;
    constexpr int kLimit = 4 << 10;
    TempDir dir("full");
    const cv::Mat earlier = patternBgr(4, 4);
    // Noise does not compress: every format takes more than the limit.
    cv::Mat large(96, 96, CV_8UC3);
    // The upper bound of randu is exclusive, so 256 lets the full byte range occur.
    cv::randu(large, cv::Scalar::all(0), cv::Scalar::all(256));
    const struct
    {
        const char* file;
        std::function<bool(const QString&, const cv::Mat&)> save;
    } writers[] = {
        {"a.png", [](const QString& p, const cv::Mat& m) { return ntk::saveImageUtf8(p, m); }},
        {"a.bmp", [](const QString& p, const cv::Mat& m) { return ntk::saveImageUtf8Bmp(p, m); }},
        {"a.jpg", [](const QString& p, const cv::Mat& m) { return ntk::saveImageUtf8Jpeg(p, m, 0.95f); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.file);
        // Each writer gets its own folder (a.png goes to a_png), so whatever else turns up in it
        // was left by that writer.
        const QString folder = dir.file(QString(w.file).replace('.', '_'));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + "/" + w.file;
        ASSERT_TRUE(w.save(path, earlier));
        const std::map<QString, QByteArray> before = folderContent(folder);
        {
            // The limit lasts only for this block: reading the folder and the second save below
            // need it gone.
            testsupport::FileSizeLimit full(kLimit);
            EXPECT_FALSE(w.save(path, large));
        }
        EXPECT_EQ(folderContent(folder), before) << "the earlier file stays, and nothing beside it";
        // The same save succeeds without the limit, which shows that the limit caused the refusal;
        // the size check confirms that the file really exceeds it.
        ASSERT_TRUE(w.save(path, large));
        EXPECT_GT(QFileInfo(path).size(), kLimit);
        EXPECT_EQ(folderContent(folder).size(), 1u);
    }

    // The reason, through the writer the entry points share.
    cv::Mat rgb;
    cv::cvtColor(large, rgb, cv::COLOR_BGR2RGB);
    const auto write = [&](const std::string& path, QString& error) {
        return ntk::writeImageFile(ntk::ImageFormatPng, rgb.data, rgb.total() * 3, ntk::PixelLayoutRgb, rgb.cols,
                                   rgb.rows, path, 0.95f, &error);
    };
    const std::string path = dir.fileUtf8("b.png");
    QString error;
    {
        testsupport::FileSizeLimit full(kLimit);
        EXPECT_FALSE(write(path, error));
    }
    // EFBIG is what POSIX reports for a write past the file size limit of the process.
    EXPECT_EQ(error, QString("Could not write `%1': %2").arg(QString::fromStdString(path),
                                                             QString::fromLocal8Bit(std::strerror(EFBIG))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
    // On Linux each write to this device fails with ENOSPC, as on a full disk. Systems without it
    // skip the check.
    if (QFileInfo::exists("/dev/full")) {
        EXPECT_FALSE(write("/dev/full", error));
        EXPECT_EQ(error, QString("Could not write `/dev/full': %1").arg(QString::fromLocal8Bit(std::strerror(ENOSPC))));
    }
    ntk::logLevel = savedLevel;
}

TEST(PixelConversions, PackingMaskingAndFloatViews)
{
    cv::Mat values(1, 2, CV_32SC1);
    values.at<int>(0) = 0x123456;
    values.at<int>(1) = 0x7F00FF;
    const cv::Mat packed = ntk::packIntImageToRgb(values);
    // The low byte of the integer is blue and comes first: 0x123456 has blue 0x56, green 0x34 and
    // red 0x12.
    EXPECT_EQ(packed.at<cv::Vec3b>(0), cv::Vec3b(0x56, 0x34, 0x12));
    EXPECT_EQ(packed.at<cv::Vec3b>(1), cv::Vec3b(0xFF, 0x00, 0x7F));
    // Unpacking sets the fourth byte to 255, so the trip back does not return the bare 0x123456.
    EXPECT_EQ(ntk::unpackRgbToIntImage(packed).at<cv::Vec4b>(0), cv::Vec4b(0x56, 0x34, 0x12, 255));

    cv::Mat mask(1, 2, CV_8UC1);
    mask.at<uchar>(0) = 0;
    // A mask value of 1 is enough to keep a pixel; it need not be 255.
    mask.at<uchar>(1) = 1;
    ntk::zeroOutsideMask(values, mask);
    EXPECT_EQ(values.at<int>(0), 0);
    EXPECT_EQ(values.at<int>(1), 0x7F00FF);
    // An empty mask leaves the image alone instead of clearing it.
    ntk::zeroOutsideMask(values, cv::Mat());
    EXPECT_EQ(values.at<int>(1), 0x7F00FF);

    cv::Mat f(2, 2, CV_32FC1, cv::Scalar(1.5));
    // A float image comes back as a view of the same memory, so writing to the result would change
    // the source.
    EXPECT_EQ(ntk::toFloatImage(f).data, f.data); // shared
    cv::Mat f3(2, 2, CV_32FC3, cv::Scalar(1, 2, 3));
    const cv::Mat flat = ntk::toFloatImage(f3);
    EXPECT_EQ(flat.data, f3.data);
    // Two columns of three channels become six columns of one, again without a copy.
    EXPECT_EQ(flat.cols, 6);
    EXPECT_EQ(flat.channels(), 1);
    cv::Mat u16(1, 1, CV_16UC1, cv::Scalar(1234));
    // Other element types are converted with their values unscaled: 1234 stays 1234.
    EXPECT_FLOAT_EQ(ntk::toFloatImage(u16).at<float>(0), 1234.f);
    EXPECT_EQ(ntk::grayToBgr(cv::Mat(1, 1, CV_8UC1, cv::Scalar(9))).at<cv::Vec3b>(0), cv::Vec3b(9, 9, 9));
}

} // namespace

// Crafted calibration, bounding-box, YAML image and compressed image files: each is refused with
// an error naming the file (or, for the readers documented to, an empty result), within bounded
// memory and time. Each case runs in a child process with a limit on its address space and a
// time limit, so a decoder that allocates gigabytes or loops fails the case instead of the run.

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/bounding_box.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/image_limits.h>
#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

#include <testsupport/MatYaml.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QFile>

#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve very large address ranges for their own bookkeeping, so a limit on address
// space would stop the program at once. runBounded leaves that limit out when this is true and
// keeps the time limit.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Memory one case may add to the test program, and the time it may take.
constexpr rlim_t kExtraAddressSpace = rlim_t(512) << 20;
// Counted by alarm() in elapsed time, not in processor time.
constexpr unsigned kSecondsPerCase = 20;

// Returns void because ASSERT_TRUE leaves the function with a plain return; a failed open is
// recorded as a test failure, but the caller carries on. The file is closed when the QFile goes
// out of scope.
void writeBytes(const QString& path, const std::string& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), qint64(bytes.size()));
}

// Address space in use now, from /proc.
rlim_t currentAddressSpace()
{
    // The first number in statm is the total program size in pages. A file that cannot be opened
    // or parsed counts as 0 pages.
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child with the memory and time limits; returns its exit status (0: the body
// returned true), or -1 when it was killed (signal, including the time limit's).
int runBounded(const std::function<bool()>& body, rlim_t extraAddressSpace = kExtraAddressSpace)
{
    // The child inherits a copy of any output still buffered and could print it a second time, so
    // the buffers are emptied before the fork.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!kSanitized) {
            // Measured in the child just before the body runs, so the allowance comes on top of
            // what the test program already occupies.
            const rlim_t limit = currentAddressSpace() + extraAddressSpace;
            const rlimit r{limit, limit};
            setrlimit(RLIMIT_AS, &r);
        }
        // Set in the child, so the test program itself is not timed. The signal's default action
        // ends the child, which the parent sees as -1.
        alarm(kSecondsPerCase);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            // Catches what the body let through, such as a failed allocation, and gives it a
            // status distinct from the 2 of a body that returned false.
            _exit(3);
        }
        // _exit skips destructors and exit handlers, so the child does not tear down its copies of
        // the parent's objects. Only the status reaches the parent: variables the body changes
        // keep their old values there.
        _exit(ok ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when `load` raises ntk::exception whose text names `path`.
bool failsNaming(const std::function<void()>& load, const QString& path)
{
    // Other exception types pass through to runBounded, where they count as a failed case. The
    // messages go to stderr, which is unbuffered, so they survive the child's _exit.
    try {
        load();
    } catch (const ntk::exception& e) {
        const bool named = std::string(e.what()).find(path.toStdString()) != std::string::npos;
        if (!named)
            std::fprintf(stderr, "unnamed failure: %s\n", e.what());
        return named;
    }
    std::fprintf(stderr, "loaded\n");
    return false;
}

// The name is also the file name, extension included. The bytes are a std::string so that they can
// contain zeros.
struct Hostile
{
    const char* name;
    std::string bytes;
};

// The crafted texts every YAML/XML loader is given.
std::vector<Hostile> hostileStorageTexts(const char* fileName)
{
    // The last two entries keep the name box.xml whatever the caller asks for; one of them holds
    // YAML under that XML name. The text with zero bytes needs its explicit length of 13: ten for
    // the header line and three zeros.
    return {
        {fileName, "<?xml version="}, // the parser is chosen from the content
        {fileName, "%YAML:1.0\na: " + std::string(50000, '[')},
        {fileName, "%YAML:1.0\na:!!binary |IAgICAgICAgICAgICAg9AH7AQICCQIQD"},
        {fileName, "%YAML:1.0\n   s:3\n   :"},
        {fileName, "%YAML:1.ix\n   rows: 1\n   c4 :l\ns o  -d\x8f:\xb1" "0\n   data:,  \xd1" "2. ]\n"}, // loops
        {fileName, "%YAML:1.0\nm: [ 1, 2\n"},                                                     // unclosed
        {fileName, "%YAML:1.0\n" + std::string(size_t(70) << 20, ' ')},
        {fileName, "%YAML:1.0\nm: !!opencv-matrix\n   rows: 2\n   cols: 3\n   dt: f\n   data: $base64$AAAA\n"},
        {fileName, std::string("%YAML:1.0\n\0\0\0", 13)},
        {"box.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<m type_id=\"opencv-matrix\">"},
        {"box.xml", "%YAML:1.0\na: 1\n"},
    };
}

TEST(HostileFiles, StorageLoadersRefuseCraftedTextsNamingTheFile)
{
    testsupport::TempDir dir("hostile-storage");
    for (const Hostile& h : hostileStorageTexts("calibration.yml")) {
        const QString path = dir.file(h.name);
        writeBytes(path, h.bytes);
        SCOPED_TRACE(std::string(h.name) + ": " + h.bytes.substr(0, 40));
        // The loader must throw the library's own exception with the path in its text. A normal
        // return, an unnamed failure, another exception type or a killed child each give a status
        // other than 0.
        EXPECT_EQ(runBounded([&] {
                      ntk::RGBDCalibration calibration;
                      return failsNaming([&] { calibration.loadFromFile(path); }, path);
                  }),
                  0)
            << "calibration";
        EXPECT_EQ(runBounded([&] { return failsNaming([&] { ntk::loadBoundingBox(path); }, path); }), 0)
            << "bounding box";
        // This reader reports bad content by an empty matrix, so an exception would fail the case
        // here.
        EXPECT_EQ(runBounded([&] { return ntk::readMatYaml(path).empty(); }), 0) << "YAML image";
    }
}

TEST(HostileFiles, CalibrationSizesBeyondAnySensorAreRefused)
{
    testsupport::TempDir dir("hostile-calibration");
    // Builds a complete calibration in which only the image sizes vary. The text with 640 is
    // loaded first to show that the rest is acceptable, so the refusals that follow must be due to
    // the size.
    auto calibrationText = [](int side) {
        const std::string eye = "!!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n";
        const std::string zero = "!!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n   data: [ 0., 0., 0., 0., 0. ]\n";
        const std::string size = "!!opencv-matrix\n   rows: 1\n   cols: 2\n   dt: d\n   data: [ " + std::to_string(side)
                                 + ", " + std::to_string(side) + " ]\n";
        return "%YAML:1.0\nrgb_intrinsics: " + eye + "rgb_distortion: " + zero + "depth_intrinsics: " + eye
               + "depth_distortion: " + zero
               + "R: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 0., 0., 0., 1., 0., 0., 0., 1. ]\n"
               + "T: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n   data: [ 0., 0., 0. ]\n" + "rgb_size: " + size
               + "raw_rgb_size: " + size + "depth_size: " + size + "raw_depth_size: " + size;
    };
    const QString path = dir.file("calibration.yml");
    writeBytes(path, calibrationText(640));
    ntk::RGBDCalibration ok;
    ASSERT_NO_THROW(ok.loadFromFile(path));
    EXPECT_EQ(ok.rgb_size.width, 640);
    for (int side : {16384, 9000}) {
        writeBytes(path, calibrationText(side));
        ntk::RGBDCalibration calibration;
        EXPECT_THROW(calibration.loadFromFile(path), ntk::exception) << side;
    }
}

// Most significant byte first, each cast keeping the low 8 bits: 640 is 0x280 and gives 00 00 02
// 80.
std::string bigEndian32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The 13 is the length of the header data: two 4-byte sizes and five single bytes. The checksums
// are zero and the pixel data is ten filler bytes, so the size fields are what the test is about.
std::string pngClaiming(uint32_t width, uint32_t height)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += bigEndian32(13) + "IHDR" + bigEndian32(width) + bigEndian32(height);
    png += std::string("\x08\x02\x00\x00\x00", 5) + bigEndian32(0); // 8-bit RGB, a CRC
    png += bigEndian32(10) + "IDAT" + std::string(10, '\x78') + bigEndian32(0);
    return png;
}

// The frame header's length of 0x11 is 17 bytes, and the height comes before the width: 12000 is
// 0x2EE0, written as 2E E0.
std::string jpegClaiming(uint16_t width, uint16_t height)
{
    std::string jpeg("\xFF\xD8", 2);
    jpeg += std::string("\xFF\xC0\x00\x11\x08", 5) + char(height >> 8) + char(height & 0xFF) + char(width >> 8)
            + char(width & 0xFF) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    jpeg += std::string(600, '\0') + std::string("\xFF\xD9", 2);
    return jpeg;
}

// "BM" and twelve zeros make the 14-byte file header, followed by the start of a 40-byte
// information header. Its remaining fields are taken from the block of zeros. A negative height is
// valid in this format and means rows stored from the top down.
std::string bmpClaiming(int32_t width, int32_t height)
{
    std::string bmp = "BM" + std::string(12, '\0');
    auto le = [](int32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    bmp += le(40) + le(width) + le(height) + std::string("\x01\x00\x08\x00", 4) + le(1 /* RLE8 */);
    bmp += std::string(1000, '\0');
    return bmp;
}

TEST(HostileFiles, ImageHeadersClaimingHugeSizesAreRefusedBeforeDecoding)
{
    testsupport::TempDir dir("hostile-images");
    // The wide and tall entries have few pixels, 24000 and 48000, so a limit on the pixel count
    // alone would let them pass; the side length has to be checked too.
    const Hostile cases[] = {
        {"huge.png", pngClaiming(30000, 30000)},
        {"wide.png", pngClaiming(12000, 2)},
        {"huge.jpg", jpegClaiming(12000, 12000)},
        {"huge.bmp", bmpClaiming(12000, 12000)},
        {"tall.bmp", bmpClaiming(4, -12000)},
        {"other.tif", "II*\0" + std::string(100, '\0')},
    };
    for (const Hostile& h : cases) {
        const QString path = dir.file(h.name);
        writeBytes(path, h.bytes);
        cv::Mat out;
        EXPECT_EQ(runBounded([&] { return !ntk::readColorImage(ntk::ImageFormatPng, path.toStdString(), out); }), 0)
            << h.name;
        int64_t w = 0, hh = 0;
        const bool known = ntk::encodedImageSize(reinterpret_cast<const unsigned char*>(h.bytes.data()),
                                                 h.bytes.size(), w, hh);
        // Either outcome will do: the header is not recognised, or the size it claims is rejected
        // as implausible.
        EXPECT_TRUE(!known || !ntk::plausibleImageSize(w, hh)) << h.name;
    }
    // A real image of a sensor's size still decodes, and its header tells its size.
    const cv::Mat small(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    for (const char* name : {"ok.png", "ok.jpg", "ok.bmp"}) {
        const QString path = dir.file(name);
        // The character after "ok." selects the writer: p for PNG, j for JPEG, otherwise BMP. All
        // three are then read with the PNG format argument, so that argument need not match the
        // file.
        ASSERT_TRUE(name[3] == 'p' ? ntk::saveImageUtf8(path, small)
                    : name[3] == 'j' ? ntk::saveImageUtf8Jpeg(path, small, 0.9f)
                                     : ntk::saveImageUtf8Bmp(path, small));
        cv::Mat read;
        EXPECT_TRUE(ntk::readColorImage(ntk::ImageFormatPng, path.toStdString(), read)) << name;
        EXPECT_EQ(read.size(), small.size()) << name;
    }
}

TEST(HostileFiles, CompressedDepthHeadersAllocateNothingBeyondASensorImage)
{
    testsupport::TempDir dir("hostile-depth");
    const QString path = dir.file("depth.lz4");
    // 15 bytes: 16384 x 16384 pixels and a three-byte stream.
    writeBytes(path, bigEndian32(16384) + bigEndian32(16384) + bigEndian32(3) + std::string(3, '\0'));
    // The claimed image would take 16384 * 16384 * 2 bytes = 512 MiB, the whole allowance of the
    // child. Only the library's exception counts as a refusal; a failed allocation surfacing as
    // another type ends the child with status 3.
    EXPECT_EQ(runBounded([&] {
                  try {
                      ntk::readLz4OpenniDepth16Image(path);
                  } catch (const ntk::exception&) {
                      return true;
                  }
                  return false;
              }),
              0);
    const QString lzf = dir.file("depth.lzf");
    writeBytes(lzf, bigEndian32(16384) + bigEndian32(16384) + std::string(8, '\x01'));
    EXPECT_THROW(ntk::readLzfDepth16Image(lzf), ntk::exception);
}

TEST(HostileFiles, SmallFilesAreReadWithinLittleMoreThanTheirSize)
{
    // Each reader bounds what it reads by the largest file of its kind; a small file must not
    // cost that bound (tens of megabytes) before a byte is read.
    constexpr rlim_t kSmallFileAddressSpace = rlim_t(24) << 20;
    testsupport::TempDir dir("small-files");
    const cv::Mat floats(2, 3, CV_32FC1, cv::Scalar(1.5f));
    const cv::Mat shorts(2, 3, CV_16UC1, cv::Scalar(1200));
    const QString raw = dir.file("depth.raw");
    const QString lzf = dir.file("depth.lzf");
    const QString yaml = dir.file("depth.yml");
    // The files are written before any child starts, so the memory used for writing is not charged
    // to the 24 MiB each reader may add.
    ntk::writeRawFloatImage(raw, floats);
    ntk::writeLzfDepth16Image(lzf, shorts);
    testsupport::writeMatYaml(yaml, floats);
    EXPECT_EQ(runBounded([&] { return ntk::readRawFloatImage(raw).cols == 3; }, kSmallFileAddressSpace), 0)
        << "raw float image";
    EXPECT_EQ(runBounded([&] { return ntk::readLzfDepth16Image(lzf).rows == 2; }, kSmallFileAddressSpace), 0)
        << "LZF depth";
    EXPECT_EQ(runBounded([&] { return ntk::readMatYaml(yaml).cols == 3; }, kSmallFileAddressSpace), 0)
        << "YAML image";
}

} // namespace

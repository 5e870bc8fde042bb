// Recordings written by the Kelvora SDK's own recorder (a synthetic session recorded through
// its BVR writer by a helper program): the reader opens them, the recording-file grabber plays
// their depth in millimetres as the SDK converts it, whatever the depth kind, with the depth camera
// of the recording as calibration, and their compressed visible colour (JPEG or H.264) decoded by
// the SDK beside it; a recording without colour says so and plays its depth; a cut recording is
// refused.

#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/bvr_parser.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>

#include <testsupport/Eventually.h>
#include <testsupport/LogCapture.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using testsupport::WorkingDirectory;

// What the SDK holds for each recorded depth frame.
struct SdkDepth
{
    int width = 0;
    int height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    std::vector<double> timestamps;
    std::vector<std::vector<float>> millimetres; // NaN: no depth
};

// Records 0.3 s of the SDK's synthetic session (depth as raw sensor shifts when `shift`; more
// options of the writer in `more`) into path, and reads back the depth the SDK converted for every
// set.
bool recordWithSdk(const QString& path, const QString& reference, bool shift, SdkDepth& out,
                   const QStringList& more = {"--size", "40", "30"})
{
    QStringList args = QStringList{path, "0.3", "--reference", reference} + more;
    if (shift)
        args << "--shift";
    QProcess writer;
    writer.start(KV_SYNTHETIC_RECORDING_WRITER, args);
    if (!writer.waitForFinished(120000) || writer.exitCode() != 0)
        return false;
    QFile file(reference);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 24)
        return false;
    const char* p = bytes.constData();
    std::memcpy(&out.width, p, 4);
    std::memcpy(&out.height, p + 4, 4);
    std::memcpy(&out.fx, p + 8, 4);
    std::memcpy(&out.fy, p + 12, 4);
    std::memcpy(&out.cx, p + 16, 4);
    std::memcpy(&out.cy, p + 20, 4);
    const size_t count = size_t(out.width) * size_t(out.height);
    for (size_t at = 24; at + 8 + 4 * count <= size_t(bytes.size()); at += 8 + 4 * count) {
        double t = 0;
        std::memcpy(&t, p + at, 8);
        out.timestamps.push_back(t);
        out.millimetres.emplace_back(count);
        std::memcpy(out.millimetres.back().data(), p + at + 8, 4 * count);
    }
    return !out.timestamps.empty();
}

// Queues one frame request on a synchronous grabber.
void wake(ntk::RGBDGrabber& grabber)
{
    static ntk::EventBroadcaster token;
    grabber.newEvent(&token, ntk::Ptr<ntk::EventData>());
}

// Every pixel, in the fifths of a millimetre the reader keeps of an SDK recording, within one of
// them; no depth where the SDK has none.
void expectSameDepth(const cv::Mat1w& depth, const std::vector<float>& sdk, const char* what)
{
    int far = 0, phantom = 0, lost = 0;
    for (int y = 0; y < depth.rows; ++y)
        for (int x = 0; x < depth.cols; ++x) {
            const float expected = sdk[size_t(y) * size_t(depth.cols) + size_t(x)];
            const uint16_t got = depth(y, x);
            if (!std::isfinite(expected))
                phantom += got != 0;
            else if (got == 0)
                ++lost;
            else if (std::fabs(0.2f * float(got) - expected) > 0.2f)
                ++far;
        }
    EXPECT_EQ(far, 0) << what << ": pixels more than 0.2 mm from the SDK's depth";
    EXPECT_EQ(phantom, 0) << what << ": depth where the SDK has none";
    EXPECT_EQ(lost, 0) << what << ": no depth where the SDK has some";
}

TEST(SdkRecording, PlaysTheSensorDepthOfARecordingTheSdkWrote)
{
    testsupport::TempDir dir("sdk-recording");
    WorkingDirectory cwd(dir.path());
    SdkDepth sdk;
    ASSERT_TRUE(recordWithSdk(dir.file("session.bvr"), dir.file("session.depth"), true, sdk));
    ASSERT_GE(sdk.timestamps.size(), 3u);
    ASSERT_EQ(sdk.width, 40);
    int invalid = 0;
    for (float v : sdk.millimetres[0])
        invalid += !std::isfinite(v);
    ASSERT_GT(invalid, 0) << "the sensor's no-depth marker is part of the recording";

    ntk::BvrFileGrabber grabber(dir.fileUtf8("session.bvr"));
    grabber.setPauses(1, 100);
    ASSERT_TRUE(grabber.connectToDevice());
    // The depth camera is the one the recording's frames were taken with.
    const auto calibration = grabber.calibration();
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->depth_size, cv::Size(sdk.width, sdk.height));
    EXPECT_EQ(calibration->raw_depth_size, cv::Size(sdk.width, sdk.height));
    EXPECT_FLOAT_EQ(float(calibration->depth_intrinsics.at<double>(0, 0)), sdk.fx);
    EXPECT_FLOAT_EQ(float(calibration->depth_intrinsics.at<double>(1, 1)), sdk.fy);
    // The SDK's principal point (pixel centres at +0.5) in the toolkit's (centres at whole numbers).
    EXPECT_FLOAT_EQ(float(calibration->depth_intrinsics.at<double>(0, 2)), sdk.cx - 0.5f);
    EXPECT_FLOAT_EQ(float(calibration->depth_intrinsics.at<double>(1, 2)), sdk.cy - 0.5f);
    // The colour camera is the visible camera of the recording's colour stream.
    EXPECT_EQ(calibration->rgb_size, cv::Size(64, 48));
    EXPECT_FLOAT_EQ(calibration->raw_depth_unit_in_meters, 0.0002f);
    EXPECT_TRUE(QFile::exists(dir.file("debug_bvr_calib.yml")));

    grabber.setSynchronous(true);
    grabber.start();
    for (size_t f = 0; f < sdk.timestamps.size(); ++f) {
        wake(grabber);
        ASSERT_TRUE(testsupport::eventually([&] { return grabber.frameCount() >= f + 1; }, std::chrono::seconds(60)));
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        EXPECT_EQ(image.info().timestamp, int(sdk.timestamps[f] * 1000.0)) << f;
        ASSERT_EQ(image.rawDepth16bits().size(), cv::Size(sdk.width, sdk.height));
        expectSameDepth(image.rawDepth16bits(), sdk.millimetres[f], ("frame " + std::to_string(f)).c_str());
        // Metres, as the scanner takes them.
        const float metres = image.rawDepth16bits().at<uint16_t>(sdk.height / 2, 1) * calibration->raw_depth_unit_in_meters;
        EXPECT_NEAR(metres, sdk.millimetres[f][size_t(sdk.height / 2 * sdk.width + 1)] / 1000.0f, 0.001f);
    }
    grabber.stopAndWait();
    grabber.disconnectFromDevice();
}

TEST(SdkRecording, PlaysTheMillimetreDepthOfARecordingTheSdkWrote)
{
    testsupport::TempDir dir("sdk-recording-mm");
    SdkDepth sdk;
    ASSERT_TRUE(recordWithSdk(dir.file("session.bvr"), dir.file("session.depth"), false, sdk));
    ntk::BvrParser parser;
    ASSERT_TRUE(parser.open(dir.fileUtf8("session.bvr")));
    struct Frames : ntk::BvrStreamerDelegate
    {
        void onDepthFrame(const ntk::BvrDepthFrame& f) override { depth.push_back(f); }
        void onColorFrame(const ntk::BvrColorFrame&) override {}
        void onMotionEvent(const ntk::SensorMotion&) override {}
        std::vector<ntk::BvrDepthFrame> depth;
    } frames;
    parser.delegate = &frames;
    while (parser.readNextPacket()) {
    }
    ASSERT_EQ(frames.depth.size(), sdk.timestamps.size());
    for (size_t f = 0; f < frames.depth.size(); ++f) {
        const ntk::BvrDepthFrame& d = frames.depth[f];
        ASSERT_EQ(d.width, sdk.width);
        ASSERT_EQ(d.values.size(), size_t(sdk.width * sdk.height));
        EXPECT_DOUBLE_EQ(d.timestamp, sdk.timestamps[f]);
        cv::Mat1w image(d.height, d.width, const_cast<uint16_t*>(d.values.data()));
        expectSameDepth(image, sdk.millimetres[f], ("frame " + std::to_string(f)).c_str());
    }
    EXPECT_EQ(parser.buildCalibration()->depth_size, cv::Size(sdk.width, sdk.height));
}

// The frames the parser hands its delegate.
struct ParsedFrames : ntk::BvrStreamerDelegate
{
    void onDepthFrame(const ntk::BvrDepthFrame& f) override { depth.push_back(f); }
    void onColorFrame(const ntk::BvrColorFrame& f) override { color.push_back(f); }
    void onMotionEvent(const ntk::SensorMotion&) override {}
    std::vector<ntk::BvrDepthFrame> depth;
    std::vector<ntk::BvrColorFrame> color;
};

// Depth of every kind the SDK records (millimetres, shift values, stereo disparities, compact
// shifts, LiDAR, one kind per set) reads as the SDK converts it.
TEST(SdkRecording, PlaysEveryDepthKindOfARecordingTheSdkWrote)
{
    testsupport::TempDir dir("sdk-recording-kinds");
    SdkDepth sdk;
    ASSERT_TRUE(recordWithSdk(dir.file("session.bvr"), dir.file("session.depth"), false, sdk,
                              {"--every-kind", "--size", "320", "240"}));
    ASSERT_EQ(sdk.timestamps.size(), 9u);
    ntk::BvrParser parser;
    ASSERT_TRUE(parser.open(dir.fileUtf8("session.bvr")));
    ParsedFrames frames;
    parser.delegate = &frames;
    while (parser.readNextPacket()) {
    }
    ASSERT_EQ(frames.depth.size(), sdk.timestamps.size());
    for (size_t f = 0; f < frames.depth.size(); ++f) {
        SCOPED_TRACE("set " + std::to_string(f) + ", depth kind " + std::to_string(f % 5));
        const ntk::BvrDepthFrame& d = frames.depth[f];
        ASSERT_EQ(d.width, 320);
        ASSERT_EQ(d.height, 240);
        ASSERT_EQ(d.values.size(), size_t(320 * 240));
        EXPECT_DOUBLE_EQ(d.timestamp, sdk.timestamps[f]);
        cv::Mat1w image(d.height, d.width, const_cast<uint16_t*>(d.values.data()));
        expectSameDepth(image, sdk.millimetres[f], "depth");
    }
}

struct ColorCodecCase
{
    const char* name;
    const char* codec;
};

class SdkRecordingColor : public testing::TestWithParam<ColorCodecCase>
{
};

// The sensor's visible colour stream (packet 29), recorded as JPEG or H.264, is decoded frame
// after frame and paired with the depth of its set: the grabber's frames carry the recorded grey
// level of their set (40 + set), and the calibration the colour camera of the recording.
TEST_P(SdkRecordingColor, PlaysTheColourOfARecordingTheSdkWrote)
{
    testsupport::TempDir dir(std::string("sdk-recording-colour-") + GetParam().name);
    WorkingDirectory cwd(dir.path());
    SdkDepth sdk;
    ASSERT_TRUE(recordWithSdk(dir.file("session.bvr"), dir.file("session.depth"), true, sdk,
                              {"--size", "40", "30", "--codec", GetParam().codec}));
    ASSERT_GE(sdk.timestamps.size(), 3u);

    ntk::BvrFileGrabber grabber(dir.fileUtf8("session.bvr"));
    grabber.setPauses(1, 100);
    testsupport::LogCapture log;
    ASSERT_TRUE(grabber.connectToDevice());
    EXPECT_TRUE(grabber.deliversColor());
    EXPECT_EQ(grabber.sourceNotice(), "");
    EXPECT_EQ(log.text().find(ntk::BvrFileGrabber::kNoColorNotice), std::string::npos) << log.text();
    const auto calibration = grabber.calibration();
    ASSERT_TRUE(calibration);
    // The synthetic session's visible camera: 64 × 48, focal length its width, centre its middle.
    EXPECT_EQ(calibration->rgb_size, cv::Size(64, 48));
    EXPECT_FLOAT_EQ(float(calibration->rgb_intrinsics.at<double>(0, 0)), 64.0f);
    EXPECT_FLOAT_EQ(float(calibration->rgb_intrinsics.at<double>(0, 2)), 31.5f);
    EXPECT_EQ(calibration->depth_size, cv::Size(sdk.width, sdk.height));

    grabber.setSynchronous(true);
    grabber.start();
    // Every set, twice: the replay after the end decodes its stream again from the start.
    const size_t sets = sdk.timestamps.size();
    for (size_t f = 0; f < 2 * sets; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        wake(grabber);
        ASSERT_TRUE(testsupport::eventually([&] { return grabber.frameCount() >= f + 1; }, std::chrono::seconds(60)));
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        const size_t set = f % sets;
        EXPECT_EQ(image.info().timestamp, int(sdk.timestamps[set] * 1000.0));
        expectSameDepth(image.rawDepth16bits(), sdk.millimetres[set], "depth");
        const cv::Mat3b colour = image.rawRgb();
        ASSERT_EQ(colour.size(), cv::Size(64, 48));
        const int expected = 40 + int(set);
        int far = 0;
        for (int y = 0; y < colour.rows; ++y)
            for (int x = 0; x < colour.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    far += std::abs(int(colour(y, x)[c]) - expected) > 3;
        EXPECT_EQ(far, 0) << "channels more than 3 levels from the recorded grey " << expected;
    }
    grabber.stopAndWait();
    grabber.disconnectFromDevice();
}

INSTANTIATE_TEST_SUITE_P(Codecs, SdkRecordingColor,
                         testing::Values(ColorCodecCase{"jpeg", "1"}, ColorCodecCase{"h264", "0"}),
                         [](const testing::TestParamInfo<ColorCodecCase>& info) { return std::string(info.param.name); });

// Writes a frames file of the RGB-D recording writer: `count` frames of a width × height plane
// `1000 + 10 · frame` millimetres away, coloured (blue, green, red) = (frame, 100, 200).
void writeFramesFile(const QString& path, int width, int height, int count)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const int32_t size[2] = {width, height};
    const float pinhole[4] = {float(width), float(width), width / 2.0f, height / 2.0f};
    file.write(reinterpret_cast<const char*>(size), sizeof(size));
    file.write(reinterpret_cast<const char*>(pinhole), sizeof(pinhole));
    for (int f = 0; f < count; ++f) {
        const double t = 5.0 + f / 30.0;
        file.write(reinterpret_cast<const char*>(&t), sizeof(t));
        const std::vector<uint16_t> mm(size_t(width * height), uint16_t(1000 + 10 * f));
        file.write(reinterpret_cast<const char*>(mm.data()), qint64(mm.size() * 2));
        std::vector<uint8_t> bgr;
        for (int i = 0; i < width * height; ++i)
            bgr.insert(bgr.end(), {uint8_t(f), 100, 200});
        file.write(reinterpret_cast<const char*>(bgr.data()), qint64(bgr.size()));
    }
}

bool recordFrames(const QString& frames, const QString& path, const QStringList& more)
{
    QProcess writer;
    writer.start(KV_RGBD_RECORDING_WRITER, QStringList{frames, path} + more);
    return writer.waitForFinished(120000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
}

// A recording of depth alone says, in the log and to the sensor's user, that it has no colour to
// show, and plays its depth frames as they come.
TEST(SdkRecording, ARecordingWithoutColourSaysSoAndPlaysItsDepth)
{
    testsupport::TempDir dir("sdk-recording-depth-only");
    WorkingDirectory cwd(dir.path());
    writeFramesFile(dir.file("frames.raw"), 16, 12, 4);
    ASSERT_TRUE(recordFrames(dir.file("frames.raw"), dir.file("depth.bvr"), {"--depth-only"}));

    ntk::BvrFileGrabber grabber(dir.fileUtf8("depth.bvr"));
    grabber.setPauses(1, 100);
    testsupport::LogCapture log;
    ASSERT_TRUE(grabber.connectToDevice());
    EXPECT_FALSE(grabber.deliversColor());
    EXPECT_EQ(grabber.sourceNotice(), ntk::BvrFileGrabber::kNoColorNotice);
    EXPECT_NE(log.text().find(std::string("WARNING: ") + ntk::BvrFileGrabber::kNoColorNotice), std::string::npos)
        << log.text();
    grabber.setSynchronous(true);
    grabber.start();
    for (size_t f = 0; f < 4; ++f) {
        wake(grabber);
        ASSERT_TRUE(testsupport::eventually([&] { return grabber.frameCount() >= f + 1; }, std::chrono::seconds(60)));
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        ASSERT_EQ(image.rawDepth16bits().size(), cv::Size(16, 12));
        EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(6, 8), 5 * (1000 + 10 * f)) << "fifths of a millimetre";
        EXPECT_TRUE(image.rawRgb().empty());
    }
    grabber.stopAndWait();

    // The same frames with colour: no notice, and the colour of each frame.
    ASSERT_TRUE(recordFrames(dir.file("frames.raw"), dir.file("colour.bvr"), {}));
    ntk::BvrParser parser;
    ASSERT_TRUE(parser.open(dir.fileUtf8("colour.bvr")));
    EXPECT_TRUE(parser.hasColor());
    EXPECT_EQ(parser.metadata().colorStream, 29);
    ParsedFrames frames;
    parser.delegate = &frames;
    while (parser.readNextPacket()) {
    }
    ASSERT_EQ(frames.color.size(), 4u);
    for (size_t f = 0; f < 4; ++f) {
        const std::vector<uint8_t>& rgb = frames.color[f].pixels;
        ASSERT_EQ(rgb.size(), size_t(16 * 12 * 3));
        EXPECT_NEAR(rgb[3 * 50 + 0], 200, 3) << "red";
        EXPECT_NEAR(rgb[3 * 50 + 1], 100, 3) << "green";
        EXPECT_NEAR(rgb[3 * 50 + 2], int(f), 3) << "blue";
    }
}

// Where the packets of a recording start, in order.
std::vector<int> packetStarts(const QByteArray& bytes)
{
    std::vector<int> starts;
    for (int at = 0; at + 16 <= bytes.size();) {
        starts.push_back(at);
        int32_t size = 0;
        std::memcpy(&size, bytes.constData() + at + 12, 4);
        at += 16 + size;
    }
    return starts;
}

// A recording cut short says so before it plays (in the log, where it stops; to the sensor's
// user, as its notice) and again at the end of every pass, on screen; it plays what comes before
// the cut. Cut inside its first depth frame, it is a cut recording, not one without colour.
TEST(SdkRecording, ACutRecordingSaysSoBeforeAndAfterItPlays)
{
    testsupport::TempDir dir("sdk-recording-cut-notice");
    WorkingDirectory cwd(dir.path());
    writeFramesFile(dir.file("frames.raw"), 16, 12, 4);
    ASSERT_TRUE(recordFrames(dir.file("frames.raw"), dir.file("whole.bvr"), {}));
    QFile whole(dir.file("whole.bvr"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    // Packets: the metadata (5), then per frame a sync, a depth and a colour packet, the end.
    const std::vector<int> starts = packetStarts(bytes);
    ASSERT_EQ(starts.size(), 5u + 3u * 4u + 1u);
    struct Case {
        const char* what;
        int length;
        int stopsAt; // the byte the log names
        int frames;
        bool colour;
    };
    const Case cases[] = {
        {"after two frames, at a packet's edge", starts[5 + 6], starts[5 + 6], 2, true},
        {"without its end-of-file packet", starts.back(), starts.back(), 4, true},
        {"inside its first depth packet", starts[6] + 40, starts[6], 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.fileUtf8("cut.bvr");
        {
            QFile out(dir.file("cut.bvr"));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(bytes.left(c.length));
        }
        ntk::BvrFileGrabber grabber(path);
        grabber.setPauses(1, 100);
        testsupport::LogCapture log;
        ASSERT_TRUE(grabber.connectToDevice());
        EXPECT_NE(log.text().find("ERROR: The recording " + path + " is cut short"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("at byte " + std::to_string(c.stopsAt) + ","), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("Bad magic"), std::string::npos) << log.text();
        EXPECT_EQ(grabber.deliversColor(), c.colour);
        const std::string notice = "Recording cut.bvr is cut short: only what comes before the cut plays.";
        EXPECT_EQ(grabber.sourceNotice(), c.colour ? notice : notice + " " + ntk::BvrFileGrabber::kNoColorBeforeCutNotice);
        EXPECT_EQ(grabber.sourceNotice().find(ntk::BvrFileGrabber::kNoColorNotice), std::string::npos);

        grabber.setSynchronous(true);
        grabber.start();
        for (int f = 0; f < c.frames; ++f) {
            wake(grabber);
            ASSERT_TRUE(testsupport::eventually([&] { return int(grabber.frameCount()) >= f + 1; },
                                                std::chrono::seconds(60)));
            ntk::RGBDImage image;
            grabber.copyImageTo(image);
            EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(6, 8), 5 * (1000 + 10 * f)) << "fifths of a millimetre";
        }
        wake(grabber);
        EXPECT_TRUE(testsupport::eventually([&] { return grabber.playedThrough(); }, std::chrono::seconds(60)));
        grabber.stopAndWait();
        EXPECT_EQ(grabber.lastDroppedNotice(), notice);
    }
}

// Cut inside its metadata, an SDK recording is refused with the grabber's error; cut later, or
// damaged, it plays what is whole; nothing reads past what is there.
TEST(SdkRecording, RefusesACutRecordingClearly)
{
    testsupport::TempDir dir("sdk-recording-cut");
    WorkingDirectory cwd(dir.path());
    SdkDepth sdk;
    ASSERT_TRUE(recordWithSdk(dir.file("whole.bvr"), dir.file("whole.depth"), true, sdk));
    QFile whole(dir.file("whole.bvr"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();

    auto cut = [&](int length) {
        QFile out(dir.file("cut.bvr"));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes.left(length));
    };
    // Where the metadata ends (packet 2), behind the colour-capture record (19).
    int metadataEnd = -1;
    for (int at = 0; at + 16 <= bytes.size() && metadataEnd < 0; ++at) {
        int32_t id = 0;
        std::memcpy(&id, bytes.constData() + at + 8, 4);
        if (bytes.mid(at, 8) == "borvanel" && id == 2)
            metadataEnd = at;
    }
    ASSERT_GT(metadataEnd, 200);
    // Inside the metadata: refused.
    for (int length : {0, 10, 16, 40, 100, 200, metadataEnd - 50, metadataEnd - 4, metadataEnd + 15}) {
        cut(length);
        testsupport::LogCapture log;
        ntk::BvrFileGrabber grabber(dir.fileUtf8("cut.bvr"));
        EXPECT_FALSE(grabber.connectToDevice()) << length;
        EXPECT_NE(log.text().find("ERROR: Could not open bvr file '" + dir.fileUtf8("cut.bvr") + "'"), std::string::npos)
            << length << ": " << log.text();
    }
    // Cut anywhere, or with bytes changed at random: no crash, no frame of another size than its
    // header says.
    testsupport::LogCapture quiet;
    std::mt19937 random(61);
    const int cuts = 400;
    for (int round = 0; round < cuts + 200; ++round) {
        if (round < cuts) {
            cut(int(int64_t(bytes.size()) * round / cuts) + round % 7);
        } else {
            QByteArray changed = bytes;
            for (int i = 0; i < 1 + int(random() % 16); ++i)
                changed[int(random() % uint32_t(changed.size()))] = char(random());
            QFile out(dir.file("cut.bvr"));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(changed);
        }
        ntk::BvrParser parser;
        struct Sizes : ntk::BvrStreamerDelegate
        {
            void onDepthFrame(const ntk::BvrDepthFrame& f) override
            {
                EXPECT_EQ(f.values.size(), size_t(f.width) * size_t(f.height));
            }
            void onColorFrame(const ntk::BvrColorFrame&) override {}
            void onMotionEvent(const ntk::SensorMotion&) override {}
        } sizes;
        parser.delegate = &sizes;
        if (!parser.open(dir.fileUtf8("cut.bvr")))
            continue;
        int packets = 0;
        while (packets < 100000 && parser.readNextPacket())
            ++packets;
        parser.buildCalibration();
    }
}

} // namespace

// The grabbers that play recorded data: a folder of frame directories and a recording file.

#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/file_grabber.h>

#include <ntk/camera/rgbd_calibration.h>

#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>
#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::WorkingDirectory;

// Polls for up to a minute, so a loaded machine does not fail a test that merely runs slowly.
template <class Predicate>
bool grabbersEventually(Predicate done)
{
    return testsupport::eventually(done, std::chrono::seconds(60));
}

// Queues one frame request on a synchronous grabber.
void wakeRecordingGrabber(ntk::RGBDGrabber& grabber)
{
    // Static, so the sender's address stays valid however late the grabber's thread takes the
    // event from its queue.
    static ntk::EventBroadcaster token;
    // The event carries no data: its arrival alone is the request.
    grabber.newEvent(&token, ntk::Ptr<ntk::EventData>());
}

// Lets a grabber that was woken settle: any frame it was going to deliver has come.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// A frame directory whose 16-bit depth is `value` everywhere.
void writeView(const QString& dir, uint16_t value)
{
    // Serial and pose are filled with values that playback must not show, so that the test can
    // tell a frame read back as it was written from one presented as a sensor's.
    ntk::RGBDImage frame;
    frame.rawDepth16bitsRef() = cv::Mat(480, 640, CV_16UC1, cv::Scalar(value));
    frame.rawRgbRef() = cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    frame.infoRef().calibration = testsupport::TumSequence::makeCalibration();
    frame.infoRef().serial = "recorded";
    frame.infoRef().grabberType = "openni2";
    // As a scanner records its frames: with the pose it estimated, in that scan's world.
    frame.infoRef().estimatedPose.setCameraParameters(525, 525, 319.5, 239.5, false);
    frame.infoRef().estimatedPose.applyTransformAfter(cv::Vec3f(1.0f, 0.5f, 2.0f), cv::Vec3f(0.3f, 0.0f, 0.0f));
    // Raw 16-bit depth keeps the value exact, and the pose is really written, so its absence later
    // is the grabber's doing.
    testsupport::FrameDirectoryLayout layout;
    layout.depth = testsupport::DepthFileForm::Raw16;
    layout.color = testsupport::ColorFileForm::Png;
    layout.pose = true;
    testsupport::writeFrameDirectory(frame, dir, layout);
}

// The views are written out of order, and each depth value is its place in name order plus one, so
// the value read back tells which directory was played.
TEST(FileGrabber, PlaysFrameDirectoriesInNameOrderOnePerRequestThenIdles)
{
    testsupport::TempDir dir("file-grabber");
    const QString sensor = dir.file("A00362");
    writeView(sensor + "/view0002", 3);
    writeView(sensor + "/view0000", 1);
    writeView(sensor + "/view0001", 2);
    // Does not fit the view name pattern, so the count below must stay at 3.
    QDir().mkpath(sensor + "/notes");

    ntk::FileGrabber grabber(sensor);
    grabber.setCalibration(testsupport::TumSequence::makeCalibration());
    ASSERT_TRUE(grabber.connectToDevice());
    EXPECT_EQ(grabber.cameraSerial(), "A00362");
    EXPECT_EQ(grabber.frameDirectories().size(), 3);
    grabber.setSynchronous(true);
    grabber.start();

    // The same number is the frame count and the depth value: the first request plays view0000,
    // which holds 1.
    for (uint16_t expected = 1; expected <= 3; ++expected) {
        wakeRecordingGrabber(grabber);
        // Waiting for at least the expected count and then checking for exactly that count after a
        // settling time catches a grabber that runs ahead of its requests.
        ASSERT_TRUE(grabbersEventually([&] { return grabber.frameCount() >= expected; }));
        settle();
        EXPECT_EQ(grabber.frameCount(), expected) << "one frame per request";
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        ASSERT_FALSE(image.rawDepth16bits().empty());
        EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(0, 0), expected);
        EXPECT_TRUE(image.calibration());
        EXPECT_EQ(image.info().serial, "A00362") << "recorded as \"recorded\", played as the folder's sensor";
        EXPECT_FALSE(image.info().estimatedPose.hasCameraParams())
            << "recorded with a pose, played as a sensor gives them: without";
        EXPECT_FALSE(grabber.playedThrough()) << "the last frame is not the end until the next request";
    }
    // The fourth request finds no directory left. It has to set playedThrough and add no frame, so
    // the count stays at 3.
    wakeRecordingGrabber(grabber);
    ASSERT_TRUE(grabbersEventually([&] { return grabber.playedThrough(); }));
    settle();
    EXPECT_EQ(grabber.frameCount(), 3u) << "nothing after the last directory";
    grabber.stopAndWait();
}

// A stop given while the loop is only starting (it clears the stop request first) still ends a
// synchronous grabber, which would otherwise take the stop's wake-up for a frame request and wait
// for the next request for ever.
TEST(FileGrabber, AStopRightAfterTheStartEndsASynchronousGrabber)
{
    testsupport::TempDir dir("file-grabber-stop");
    // The number is padded to four digits, giving view0000 to view0002, as the grabber looks for
    // names of that length.
    for (int i = 0; i < 3; ++i)
        writeView(dir.file(QStringLiteral("A01/view%1").arg(i, 4, 10, QChar('0'))), uint16_t(i + 1));
    // Whether the stop falls into the start-up depends on thread timing, so one pass proves little
    // and the attempt is repeated. A lost stop shows as a hang in stopAndWait.
    for (int attempt = 0; attempt < 20; ++attempt) {
        ntk::FileGrabber grabber(dir.file("A01"));
        ASSERT_TRUE(grabber.connectToDevice());
        grabber.setSynchronous(true);
        grabber.start();
        grabber.stopAndWait();
        EXPECT_FALSE(grabber.isRunning()) << "attempt " << attempt;
    }
}

// The type comes from the grabber-type file of the first view and is known without connecting.
// Only the first word counts, so notes behind it do no harm.
TEST(FileGrabber, ReadsItsTypeFromTheFirstFrameDirectory)
{
    struct Case
    {
        const char* name;
        const char* content; // nullptr: no file
        std::string expected;
    };
    const Case cases[] = {
        {"absent", nullptr, "unknown"},
        {"empty", "", ""},
        {"one word and more", "openni2 recorded by hand\n", "openni2"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir("file-grabber-type");
        QDir().mkpath(dir.file("view0000"));
        if (c.content) {
            // Its scope ends before the grabber is built, and the destructor closes the file, so
            // the text is on disk when it is read.
            QFile file(dir.file("view0000/grabber-type"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
        ntk::FileGrabber grabber(dir.path());
        EXPECT_EQ(grabber.grabberType(), c.expected) << c.name;
    }
}

TEST(FileGrabber, RefusesToConnectWithoutFrameDirectories)
{
    testsupport::TempDir dir("file-grabber-empty");
    // The pattern wants four characters after "view" and this name has one, so the folder holds a
    // subdirectory but no frames.
    QDir().mkpath(dir.file("viewA"));
    testsupport::LogCapture log;
    ntk::FileGrabber grabber(dir.path());
    EXPECT_FALSE(grabber.connectToDevice());
    EXPECT_EQ(grabber.errorMessage(), "No view???? images in given directory.");
    EXPECT_NE(log.text().find("ERROR: No view???? images in given directory."), std::string::npos);
}

// Tiny frames of 48 pixels, enough to compare sizes and values while the recordings stay small.
constexpr int kWidth = 8;
constexpr int kHeight = 6;

// One flat colour as packed RGB bytes. Red and blue are always different for the bases used: 200
// gives a blue of 55 and 40 gives 215, so swapped channels would show.
std::vector<uint8_t> colorPattern(uint8_t base)
{
    std::vector<uint8_t> rgb(size_t(kWidth * kHeight * 3));
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = base;
        rgb[i + 1] = 100;
        rgb[i + 2] = uint8_t(255 - base);
    }
    return rgb;
}

// Follows two frames through a recording, from the writer's raw values to the published image,
// then asks past the end to see the replay begin. Frames are requested one at a time, so each
// check knows which frame it looks at.
TEST(BvrFileGrabber, PlaysARecordingWithItsCalibrationAndReplaysIt)
{
    testsupport::TempDir dir("bvr-grabber");
    // The grabber leaves debug_bvr_calib.yml in the current directory, so that has to be the
    // temporary one.
    WorkingDirectory cwd(dir.path());

    testsupport::BvrCameraRecord depth;
    depth.width = kWidth;
    depth.height = kHeight;
    depth.fx = depth.fy = 7;
    depth.cx = 3.5f;
    depth.cy = 2.5f;
    testsupport::BvrCameraRecord color = depth;
    // Colour differs from depth in focal length alone, which is enough to tell whether the two
    // cameras were mixed up.
    color.fx = color.fy = 9;
    testsupport::BvrRecordingWriter writer;
    writer.writeMetadata(depth, color, true, 12);
    ntk::SensorMotion motion;
    motion.gravity[1] = -1.0;
    // Just before the first frame at 1.0 s, and no other motion follows, so both frames must carry
    // this gravity.
    motion.timestamp = 0.99;
    writer.writeMotion(motion);
    // Depth is stored as sensor shifts, not distances. The grabber converts them, and the next
    // array holds the millimetres expected: shift 1000 becomes 3547 and shift 1 becomes 327.
    const uint16_t shifts[2] = {1000, 1};
    const uint16_t millimetres[2] = {3547, 327};
    const uint8_t reds[2] = {200, 40};
    for (int f = 0; f < 2; ++f) {
        testsupport::BvrDepthPacket packet;
        packet.width = kWidth;
        packet.height = kHeight;
        packet.timestamp = 1.0 + f * 0.033;
        packet.shifts.assign(size_t(kWidth * kHeight), shifts[f]);
        writer.writeDepthPacket(packet);
        // Colour comes 4 ms after its depth. The two must still be paired into one frame, and that
        // frame is stamped with the depth's time.
        writer.writeColor(kWidth, kHeight, packet.timestamp + 0.004, 2, colorPattern(reds[f]));
    }
    writer.writeEnd();
    writer.save(dir.file("take-07.session.bvr"));

    ntk::BvrFileGrabber grabber(dir.fileUtf8("take-07.session.bvr"));
    grabber.setPauses(1, 100);
    ASSERT_TRUE(grabber.connectToDevice());
    // The serial is the file name up to its first dot, so ".session" goes as well as the
    // extension.
    EXPECT_EQ(grabber.cameraSerial(), "take-07");
    EXPECT_EQ(grabber.grabberType(), "bvr-kr1");
    ASSERT_TRUE(grabber.calibration());
    EXPECT_DOUBLE_EQ(grabber.calibration()->depth_intrinsics.at<double>(0, 0), 7.0);
    EXPECT_DOUBLE_EQ(grabber.calibration()->rgb_intrinsics.at<double>(0, 0), 9.0);
    EXPECT_TRUE(QFile::exists(dir.file("debug_bvr_calib.yml")));

    grabber.setSynchronous(true);
    grabber.start();
    // Looks at the frame published last, so it must run before the next request. An ASSERT in here
    // leaves only the lambda, and the test goes on.
    auto check = [&](int f, const char* pass) {
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        EXPECT_EQ(image.info().serial, "take-07") << pass;
        EXPECT_EQ(image.info().grabberType, "bvr-kr1") << pass;
        EXPECT_EQ(image.info().timestamp, int((1.0 + f * 0.033) * 1000.0)) << pass;
        ASSERT_EQ(image.rawDepth16bits().size(), cv::Size(kWidth, kHeight)) << pass;
        // The comparison gives a mask of the pixels that differ, so a count of zero means the
        // whole image has the expected depth.
        EXPECT_EQ(cv::countNonZero(image.rawDepth16bits() != millimetres[f]), 0) << pass << " frame " << f;
        ASSERT_EQ(image.rawRgb().size(), cv::Size(kWidth, kHeight)) << pass;
        const cv::Vec3b bgr = image.rawRgb().at<cv::Vec3b>(2, 3);
        // The published image is BGR, so index 2 is red. A difference of 4 is allowed, as the
        // colours need not come back exactly.
        EXPECT_NEAR(bgr[2], reds[f], 4) << pass;
        EXPECT_NEAR(bgr[1], 100, 4) << pass;
        EXPECT_NEAR(bgr[0], 255 - reds[f], 4) << pass;
        EXPECT_DOUBLE_EQ(image.info().sensorMotion.gravity[1], -1.0) << pass;
        // Compares pointers: the frames share the grabber's calibration object and do not hold
        // copies.
        EXPECT_EQ(image.calibration().get(), grabber.calibration().get()) << pass;
    };
    for (int f = 0; f < 2; ++f) {
        wakeRecordingGrabber(grabber);
        ASSERT_TRUE(grabbersEventually([&] { return grabber.frameCount() >= uint64_t(f + 1); }));
        check(f, "first pass");
        EXPECT_FALSE(grabber.playedThrough());
    }
    // The request that meets the end is answered after the pause by the replay's first frame: a
    // lock-step scanner, which asks again only once it has a frame, would wait for ever.
    wakeRecordingGrabber(grabber);
    // The third frame has to be the first one again, which the replay check confirms by its
    // timestamp and depth.
    ASSERT_TRUE(grabbersEventually([&] { return grabber.frameCount() >= 3u; }));
    check(0, "replay");
    EXPECT_TRUE(grabber.playedThrough());
    settle();
    EXPECT_EQ(grabber.frameCount(), 3u) << "one frame per request, across the end as well";
    grabber.stopAndWait();
    EXPECT_TRUE(grabber.disconnectFromDevice());
}

// A table of time bases, each a recording of depth frames played once through in lock-step:
// every frame whose time can be used reaches the scanner with a stamp the info holds (Unix-epoch
// times count from the first frame), and the frames dropped are counted with their reason in the
// log and in a message on screen at the end of the pass.
TEST(BvrFileGrabber, KeepsEveryFrameWhoseTimeCanBeUsedAndSaysWhichItDropped)
{
    // In milliseconds this is about 1.3e12, far above the 2147483647 a 32-bit int can hold, so
    // such times cannot be used as stamps directly.
    constexpr double kEpoch = 1305031102.175304;
    struct Case
    {
        const char* name;
        std::vector<double> times;
        std::vector<int> stamps; // of the frames delivered
        std::vector<uint16_t> depths; // their millimetres: which frames they are
        const char* notice; // at the end of the pass; empty when none was dropped
    };
    // Steps of 0.03125 s are exact in binary, and stamps are cut to whole milliseconds: 31.25
    // gives 31, 62.5 gives 62 and 93.75 gives 93. A dropped frame does not become the new
    // reference: after 5.03125 and the dropped 4.0, the frame at 5.0625 is kept, and so is 1.0625
    // after 1e300.
    const Case cases[] = {
        {"zero", {0.0, 0.03125, 0.0625}, {0, 31, 62}, {1001, 1002, 1003}, ""},
        {"one second", {1.0, 1.03125, 1.0625}, {1000, 1031, 1062}, {1001, 1002, 1003}, ""},
        {"epoch seconds", {kEpoch, kEpoch + 0.03125, kEpoch + 0.0625, kEpoch + 0.09375}, {0, 31, 62, 93},
         {1001, 1002, 1003, 1004}, ""},
        {"a jump backwards", {5.0, 5.03125, 4.0, 5.0625}, {5000, 5031, 5062}, {1001, 1002, 1004},
         "Recording times.bvr: 1 of 4 frames dropped: 1 with a time before the frame before."},
        {"equal times", {kEpoch, kEpoch, kEpoch + 0.03125, kEpoch + 0.03125}, {0, 31}, {1001, 1003},
         "Recording times.bvr: 2 of 4 frames dropped: 2 with the same time as the frame before."},
        {"a time far beyond", {1.0, 1e300, 1.0625}, {1000, 1062}, {1001, 1003},
         "Recording times.bvr: 1 of 3 frames dropped: 1 too far in time from the first frame."},
    };
    testsupport::qtApplication();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("bvr-grabber-times");
        WorkingDirectory cwd(dir.path());
        testsupport::BvrCameraRecord depth;
        depth.width = kWidth;
        depth.height = kHeight;
        // The depth values need no shift conversion, so they come out as written and can serve as
        // frame numbers.
        depth.depthStreamType = 1; // millimetres
        testsupport::BvrCameraRecord color = depth;
        color.sensorType = -1;
        testsupport::BvrRecordingWriter writer;
        writer.writeMetadata(depth, color, false);
        // Frame f holds the depth 1001 + f everywhere, so a list such as 1001, 1002, 1004 shows
        // that the third frame is missing.
        for (size_t f = 0; f < c.times.size(); ++f)
            writer.writeLegacyDepth(kWidth, kHeight, c.times[f], 0,
                                    std::vector<uint16_t>(size_t(kWidth * kHeight), uint16_t(1001 + f)));
        writer.writeEnd();
        writer.save(dir.file("times.bvr"));

        // Set up before the grabber exists, so that a message sent at any point of the pass is
        // recorded.
        testsupport::RecordingOutlet outlet;
        outlet.observe({"message"});
        testsupport::LogCapture log;
        ntk::BvrFileGrabber grabber(dir.fileUtf8("times.bvr"));
        grabber.setPauses(1, 10);
        ASSERT_TRUE(grabber.connectToDevice());
        grabber.setSynchronous(true);
        grabber.start();
        std::vector<int> stamps;
        std::vector<uint16_t> depths;
        // One request per frame; the one that meets the end is answered by the replay's first.
        for (uint64_t k = 1; k <= c.times.size() + 1; ++k) {
            wakeRecordingGrabber(grabber);
            // A dropped frame uses up no request. With four times and one dropped, requests 1 to 3
            // bring the kept frames and request 4 meets the end.
            ASSERT_TRUE(grabbersEventually([&] { return grabber.frameCount() >= k; }));
            // This frame already belongs to the replay, so it is left out of the lists. The loop
            // allows one request more than there are times, enough to reach the end when nothing
            // is dropped.
            if (grabber.playedThrough())
                break;
            ntk::RGBDImage image;
            grabber.copyImageTo(image);
            stamps.push_back(image.info().timestamp);
            depths.push_back(image.rawDepth16bits().at<uint16_t>(0, 0));
        }
        grabber.stopAndWait();
        EXPECT_TRUE(grabber.playedThrough());
        EXPECT_EQ(stamps, c.stamps);
        EXPECT_EQ(depths, c.depths);
        EXPECT_EQ(grabber.lastDroppedNotice(), c.notice);
        // Messages to the hub are queued, so the outlet sees them once the events are processed;
        // without this the list would be empty in each case.
        testsupport::processHubEvents();
        const std::vector<testsupport::HubDelivery> messages = outlet.of("message");
        const std::string text = log.text();
        // With nothing dropped there must be silence on both sides, on screen and in the log.
        if (std::string(c.notice).empty()) {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
        } else {
            ASSERT_EQ(messages.size(), 1u) << "once, at the end of the pass";
            EXPECT_EQ(messages[0].string.toStdString(), c.notice);
            // The screen message starts with the bare file name and the log line with the full
            // path. The part after that prefix must be the same in both.
            const std::string summary = std::string(c.notice).substr(std::string("Recording times.bvr: ").size());
            EXPECT_NE(text.find("WARNING: " + dir.fileUtf8("times.bvr") + ": " + summary), std::string::npos) << text;
            EXPECT_NE(text.find("WARNING: Dropped the recorded frame at "), std::string::npos) << text;
            // Whatever the time, the line stays short.
            const size_t at = text.find("WARNING: Dropped the recorded frame at ");
            // The time is part of this line, and 1e300 written out in full would need 301 digits,
            // so the limit fails if the number is not shortened.
            EXPECT_LT(text.find('\n', at) - at, size_t(160)) << text;
        }
    }
}

// A file that cannot be played is refused with the reason, in the log and on screen (the user
// would otherwise see only that there is no sensor).
TEST(BvrFileGrabber, ReportsARecordingThatCannotBeOpened)
{
    testsupport::TempDir dir("bvr-grabber-missing");
    WorkingDirectory cwd(dir.path());
    QFile garbage(dir.file("garbage.bvr"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a recording at all");
    // Closing writes the buffered bytes out before a grabber opens the file.
    garbage.close();
    QFile empty(dir.file("empty.bvr"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    // Opening for writing has created the file, so closing it at once leaves it with zero bytes.
    empty.close();
    struct Case
    {
        const char* name;
        std::string why;
    };
    // The first file is never created, so its reason ends in the system's own text for a missing
    // file. The three reasons must differ, as they tell the user what to do about the file.
    const Case cases[] = {
        {"none.bvr", "it cannot be opened: No such file or directory"},
        {"garbage.bvr", "it is not a sensor recording: it does not begin with a recording's header"},
        {"empty.bvr", "it is empty, not a sensor recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordingOutlet outlet;
        outlet.observe({"error"});
        testsupport::LogCapture log;
        ntk::BvrFileGrabber grabber(dir.fileUtf8(c.name));
        // Building the grabber does not fail on a bad file; the refusal comes from
        // connectToDevice, with the reason in both places checked below.
        EXPECT_FALSE(grabber.connectToDevice());
        EXPECT_NE(log.text().find("ERROR: Could not open bvr file '" + dir.fileUtf8(c.name) + "': " + c.why + "."),
                  std::string::npos)
            << log.text();
        testsupport::processHubEvents();
        const auto errors = outlet.of("error");
        // One failed connection gives one message on screen, not one for each step that failed.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].string.toStdString(), "Recording " + dir.fileUtf8(c.name) + " cannot be played: " + c.why + ".");
    }
}

} // namespace

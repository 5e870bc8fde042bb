/*
 * Renders one synthetic RGB-D view, writes it to disk as frame directories in several file forms,
 * and checks what the loaders make of them. The fixture's statics are filled once before the first
 * test and then serve as reference data: the "lzf" and "lz4" directories are only read, while
 * tests that write or damage files do so in a scratch directory of their own. Loading goes through
 * ntk::RGBDImage for pixel planes and through ntk::RGBDImageInfo for metadata alone. A null
 * calibration argument leaves the loader to use the directory's own calibration file, and a null
 * processor leaves the processed depth unfilled. The last test needs no fixture and feeds damaged
 * metadata to the info loader.
 */
#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/image/depth_color_ramp.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/MatYaml.h>
#include <testsupport/SyntheticSensor.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <opencv2/core.hpp>

#include <fstream>
#include <functional>
#include <memory>

namespace {

using namespace testsupport;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller loads it. Opening truncates, so a second call replaces the earlier
// content, and zero bytes in the string are written like any others.
void writeText(const QString& path, const std::string& text)
{
    std::ofstream(path.toStdString()) << text;
}

// Turns a failure into its text so that a test can compare the exact wording. A call that succeeds
// gives an empty string; an exception of another type is not caught here and fails the test.
std::string failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ntk::exception& e) {
        return e.what();
    }
    return "";
}

// One 640x480 view of the textured room, captured by a simulated sensor and written as frame
// directories: LZF depth with JPEG colour, and LZ4 depth with JPEG colour, each with its
// calibration and sensor properties. Rendered once for the whole suite.
class FrameDirectoryFixture : public ::testing::Test
{
protected:
    // The order counts: s_dir must exist before dir() is called, and the sensor's serial and
    // grabber type are set before the calibration and the capture are made from it. The 1234 given
    // to capture is the timestamp the tests later expect in the metadata and in the frame name.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>("frames");
        s_sensor.serial = "SIM42";
        s_sensor.grabberType = "openni2";
        s_calibration = s_sensor.makeCalibration();
        s_camera = SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.3, 0.2, 1.2}, {-0.2, -1.0, -1.0});
        s_scene = SyntheticScene::texturedRoom();
        s_view = s_scene.render(s_camera);
        s_frame = s_sensor.capture(s_scene, s_camera, s_calibration, 1234);
        FrameDirectoryLayout lzf;
        lzf.depth = DepthFileForm::Lzf16;
        writeFrameDirectory(s_frame, dir("lzf"), lzf);
        FrameDirectoryLayout lz4 = lzf;
        lz4.depth = DepthFileForm::Lz4_16;
        writeFrameDirectory(s_frame, dir("lz4"), lz4);
    }
    // Releases the directory when the suite ends instead of leaving it to the destruction of
    // statics at program exit.
    static void TearDownTestSuite() { s_dir.reset(); }

    // Dereferences s_dir, so it may be called only between SetUpTestSuite and TearDownTestSuite.
    static QString dir(const QString& name) { return s_dir->file(name); }

    static std::unique_ptr<TempDir> s_dir;
    static SyntheticSensor s_sensor;
    static ntk::Ptr<ntk::RGBDCalibration> s_calibration;
    static SyntheticCamera s_camera;
    static SyntheticScene s_scene;
    // The rendered view before the sensor model: float depth in metres and colour. It is the
    // reference for processed planes.
    static SyntheticFrame s_view;
    // The simulated capture of the same view, with 16-bit depth in millimetres. It is the
    // reference for raw planes, and tests that need other content change a local variable
    // initialised from it.
    static ntk::RGBDImage s_frame;
};

std::unique_ptr<TempDir> FrameDirectoryFixture::s_dir;
SyntheticSensor FrameDirectoryFixture::s_sensor;
ntk::Ptr<ntk::RGBDCalibration> FrameDirectoryFixture::s_calibration;
SyntheticCamera FrameDirectoryFixture::s_camera;
SyntheticScene FrameDirectoryFixture::s_scene;
SyntheticFrame FrameDirectoryFixture::s_view;
ntk::RGBDImage FrameDirectoryFixture::s_frame;

TEST_F(FrameDirectoryFixture, FixturesLoadWithTheirMetadataAndCalibration)
{
    for (const char* name : {"lzf", "lz4"}) {
        SCOPED_TRACE(name);
        // No calibration is handed in, so the one checked below can only come from the directory.
        ntk::RGBDImage frame(dir(name), ntk::Ptr<ntk::RGBDCalibration>(), nullptr);
        EXPECT_EQ(frame.info().serial, "SIM42");
        EXPECT_EQ(frame.info().grabberType, "openni2");
        EXPECT_EQ(frame.info().timestamp, 1234);
        EXPECT_EQ(frame.info().version, 2);
        // The name joins serial, timestamp and "color", with the timestamp padded to eight digits:
        // 1234 becomes 00001234.
        EXPECT_EQ(frame.frameName(), "SIM42-00001234-color");
        EXPECT_EQ(frame.info().directory, dir(name));
        ASSERT_TRUE(frame.calibration());
        EXPECT_EQ(frame.calibration()->raw_depth_size, cv::Size(640, 480));
        // A maximum norm of 0 means that no pixel differs, as both depth compressions are
        // lossless. The colour went through JPEG, so it is held to a mean error instead: the
        // summed difference over 640 * 480 * 3 = 921600 samples.
        EXPECT_EQ(cv::norm(frame.rawDepth16bits(), s_frame.rawDepth16bits(), cv::NORM_INF), 0);
        ASSERT_EQ(frame.rawRgb().size(), cv::Size(640, 480));
        EXPECT_LT(cv::norm(frame.rawRgb(), s_frame.rawRgb(), cv::NORM_L1) / (640 * 480 * 3), 8.0); // JPEG
        EXPECT_TRUE(frame.depth().empty()); // the loader fills raw planes only
    }
}

// Every sensor kind's processor turns the fixtures into metric depth, a range mask and colour.
TEST_F(FrameDirectoryFixture, FixturesRunThroughTheProcessorOfEachSensorKind)
{
    // The flags are the exact value the processor must report; maxDepth is the far end, in metres,
    // of the range its depth mask accepts.
    struct Kind { const char* key; int flags; float maxDepth; };
    const Kind kinds[] = {
        {"openni2", 0x80000, 10.f}, {"openni", 0x80000, 10.f}, {"freenect", 0x80000, 10.f},
        {"kin4win", 0x80200, 10.f}, {"kinect_one", 0x80200, 10.f}, {"bvr-kr1", 0x80000, 10.f},
        {"uplink", 0x80000, 10.f}, {"softkinetic", 0x2, 2.0f}, {"kelvoracore", 0x2, 10.f},
    };
    for (const char* name : {"lzf", "lz4"}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(name) + " " + kind.key);
            ntk::RGBDProcessorParams params;
            // The kind is chosen by the parameters alone: both directories were written with the
            // grabber type "openni2" whatever kind is tested.
            params.grabberType = kind.key;
            const std::unique_ptr<ntk::RGBDProcessor> processor = ntk::createRGBDProcessor(params);
            EXPECT_EQ(processor->processorFlags(), kind.flags);
            ntk::RGBDImage frame(dir(name), ntk::Ptr<ntk::RGBDCalibration>(), processor.get());

            ASSERT_EQ(frame.depth().type(), CV_32FC1);
            ASSERT_EQ(frame.depth().size(), cv::Size(640, 480));
            // Depth within the millimetre quantisation of the sensor; mask = accepted range.
            int masked = 0;
            // Every seventh row and column gives 69 * 92 = 6348 samples, enough to cover the
            // picture without asserting on each pixel.
            for (int r = 0; r < 480; r += 7)
                for (int c = 0; c < 640; c += 7) {
                    const float expected = s_view.depth.at<float>(r, c);
                    // Rounding to whole millimetres moves a depth by at most half of one, hence
                    // 0.0005; the 1e-5 leaves room for float arithmetic. A depth of 1.2344 m is
                    // stored as 1234 and comes back 0.0004 m off.
                    ASSERT_NEAR(frame.depth().at<float>(r, c), expected, 0.0005f + 1e-5f);
                    // With a bound of 2 m, a rendered depth of 2.0003 m is stored as 2000 mm and
                    // returns as 2.0, which the mask may accept although the rendered value lies
                    // outside.
                    if (std::abs(expected - kind.maxDepth) < 0.001f)
                        continue; // quantisation may move it across the bound
                    const bool inRange = expected >= 0.1f && expected <= kind.maxDepth;
                    ASSERT_EQ(frame.depthMask().at<uchar>(r, c) != 0, inRange) << r << "," << c;
                    masked += !inRange;
                }
            // Only the kind with the 2 m bound gets here. The count proves that the comparison
            // above also met pixels that must be masked out, and not just accepted ones.
            if (kind.maxDepth < 3.f) {
                EXPECT_GT(masked, 100); // the far walls lie beyond 2 m
            }
            ASSERT_EQ(frame.rgb().size(), cv::Size(640, 480));
            EXPECT_LT(cv::norm(frame.rgb(), s_view.color, cv::NORM_L1) / (640 * 480 * 3), 8.0);
            ASSERT_EQ(frame.rgbAsGray().size(), cv::Size(640, 480));
            EXPECT_EQ(frame.info().maxDepth, kind.maxDepth);
            // Equal data pointers show that the mapped planes share the buffers of the processed
            // ones rather than holding equal copies. Kinds without this flag must leave the mapped
            // depth empty.
            if (kind.flags & ntk::ComputeMapping) {
                // Registered sensor of equal sizes: the mapped planes are the processed ones.
                EXPECT_EQ(frame.mappedDepth().data, frame.depth().data);
                EXPECT_EQ(frame.mappedRgb().data, frame.rgb().data);
            } else {
                EXPECT_TRUE(frame.mappedDepth().empty());
            }
        }
    }
}

// The false-colour picture of the processed depth holds the ramp entry of the analytic depth.
TEST_F(FrameDirectoryFixture, ColourisedDepthMatchesTheAnalyticDepth)
{
    const auto processor = ntk::createRGBDProcessor(ntk::RGBDProcessorParams());
    ntk::RGBDImage frame(dir("lz4"), ntk::Ptr<ntk::RGBDCalibration>(), processor.get());
    const ntk::DepthColorRamp ramp;
    const double lo = 0.5, hi = 4.5;
    cv::Mat colored;
    ramp.colorize(frame.depth(), colored, &lo, &hi);
    ASSERT_EQ(colored.size(), cv::Size(640, 480));
    // The table holds three bytes per entry. Clamping the index to 0..1530 keeps the neighbours
    // tried below inside it, even when the expected entry is the first or the last.
    auto entry = [&](int i) {
        const unsigned char* t = ramp.table() + 3 * std::max(0, std::min(1530, i));
        return cv::Vec3b(t[0], t[1], t[2]);
    };
    const Eigen::Isometry3d cameraToWorld = s_camera.cameraToWorld();
    // These steps pick 11 rows and 13 columns, so 143 rays are intersected with the scene.
    for (int r = 5; r < 480; r += 47)
        for (int c = 3; c < 640; c += 53) {
            // Depth of the pixel's ray from the scene geometry, independently of the renderer's image.
            const Eigen::Vector3d direction = cameraToWorld.linear() * s_camera.pixelDirection(c, r);
            const double depth = s_scene.intersect(cameraToWorld.translation(), direction);
            ASSERT_GT(depth, 0);
            // The 4 m between lo and hi spread over 1530 steps, 382.5 per metre: a depth of 2.5 m
            // gives (2.5 - 0.5) * 382.5 = 765. The cast truncates, so a small depth error can land
            // one entry away, which is why both neighbours are accepted.
            const int expected = int((depth - lo) * 1530 / (hi - lo));
            const cv::Vec3b got = colored.at<cv::Vec3b>(r, c);
            // The sensor quantises depth to 1 mm, i.e. 0.4 ramp steps.
            EXPECT_TRUE(got == entry(expected) || got == entry(expected - 1) || got == entry(expected + 1))
                << r << "," << c << " depth " << depth;
        }
}

// Every depth and colour file form loads back to the planes that were written.
TEST_F(FrameDirectoryFixture, EveryDepthAndColourFormLoads)
{
    TempDir scratch("forms");
    // The float forms are expected to hold metres, so the reference is the captured millimetres
    // times 0.001: 1234 becomes 1.234.
    const cv::Mat meters = [] {
        cv::Mat m;
        s_frame.rawDepth16bits().convertTo(m, CV_32F, 0.001);
        return m;
    }();
    // floatDepth tells which of the two raw depth planes the form must fill. colorTolerance is the
    // mean error allowed per colour sample: 0 for the lossless PNG and BMP, 8 for JPEG.
    struct Case { DepthFileForm depth; ColorFileForm color; bool floatDepth; double colorTolerance; };
    const Case cases[] = {
        {DepthFileForm::Raw16, ColorFileForm::Png, false, 0},
        {DepthFileForm::Yaml16, ColorFileForm::Bmp, false, 0},
        {DepthFileForm::Lzf16, ColorFileForm::Jpeg, false, 8},
        {DepthFileForm::Lz4_16, ColorFileForm::Png, false, 0},
        {DepthFileForm::RawFloat, ColorFileForm::Bmp, true, 0},
        {DepthFileForm::YamlFloat, ColorFileForm::Png, true, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        // Each case gets a new directory, so the loader cannot pick up a depth or colour file left
        // by the form before.
        const QString path = scratch.file(QString::number(index++));
        FrameDirectoryLayout layout;
        layout.depth = c.depth;
        layout.color = c.color;
        writeFrameDirectory(s_frame, path, layout);
        ntk::RGBDImage frame(path, s_calibration, nullptr);
        // Exactly one raw depth plane may be filled: a float file must not produce 16-bit depth,
        // nor a 16-bit file float depth.
        if (c.floatDepth) {
            EXPECT_TRUE(frame.rawDepth16bits().empty());
            EXPECT_LT(cv::norm(frame.rawDepth(), meters, cv::NORM_INF), 1e-6);
        } else {
            EXPECT_TRUE(frame.rawDepth().empty());
            EXPECT_EQ(cv::norm(frame.rawDepth16bits(), s_frame.rawDepth16bits(), cv::NORM_INF), 0);
        }
        // The comparison includes equality, so that a tolerance of 0 demands identical pixels.
        EXPECT_LE(cv::norm(frame.rawRgb(), s_frame.rawRgb(), cv::NORM_L1) / (640 * 480 * 3), c.colorTolerance);
    }
}

// A directory written with its viewing copy "color.png" and no raw colour still loads the raw
// depth; colour-only frames are those without raw colour and raw depth.
TEST_F(FrameDirectoryFixture, ViewingColourDoesNotHideRawDepth)
{
    TempDir scratch("viewing");
    FrameDirectoryLayout layout;
    layout.color = ColorFileForm::None;
    layout.viewingColor = true;
    writeFrameDirectory(s_frame, scratch.file("depth-and-viewing"), layout);
    ntk::RGBDImage frame(scratch.file("depth-and-viewing"), s_calibration, nullptr);
    EXPECT_EQ(cv::norm(frame.rawDepth16bits(), s_frame.rawDepth16bits(), cv::NORM_INF), 0);
    // Without raw colour the viewing copy lands in the processed colour plane, unchanged because
    // PNG is lossless.
    EXPECT_EQ(cv::norm(frame.rgb(), s_frame.rawRgb(), cv::NORM_INF), 0);
    EXPECT_TRUE(frame.info().colorImageFromSensor);

    // Viewing copy beside raw JPEG colour: the raw colour is used.
    layout.color = ColorFileForm::Jpeg;
    writeFrameDirectory(s_frame, scratch.file("raw-and-viewing"), layout);
    ntk::RGBDImage both(scratch.file("raw-and-viewing"), s_calibration, nullptr);
    // No processor runs here, so a filled processed colour plane could only mean that the viewing
    // copy had been read as well.
    EXPECT_TRUE(both.rgb().empty());
    EXPECT_FALSE(both.rawRgb().empty());
    EXPECT_FALSE(both.rawDepth16bits().empty());

    // Only "color.png": a colour-only frame of version 1.
    QDir().mkpath(scratch.file("color-only"));
    ASSERT_TRUE(ntk::saveImageUtf8(scratch.file("color-only/color.png"), s_frame.rawRgb()));
    ntk::RGBDImage colorOnly(scratch.file("color-only"), ntk::Ptr<ntk::RGBDCalibration>(), nullptr);
    // For a colour-only frame the one picture serves both as processed and as raw colour.
    EXPECT_EQ(cv::norm(colorOnly.rgb(), s_frame.rawRgb(), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(colorOnly.rawRgb(), s_frame.rawRgb(), cv::NORM_INF), 0);
    EXPECT_TRUE(colorOnly.rawDepth16bits().empty());
    EXPECT_EQ(colorOnly.info().version, 1);
    EXPECT_TRUE(colorOnly.info().colorImageFromSensor);
}

TEST_F(FrameDirectoryFixture, MissingRawColourClearsTheSensorColourFlag)
{
    TempDir scratch("nocolor");
    FrameDirectoryLayout layout;
    layout.color = ColorFileForm::None;
    writeFrameDirectory(s_frame, scratch.path(), layout); // sensor_properties.txt says 1
    ntk::RGBDImage frame(scratch.path(), s_calibration, nullptr);
    EXPECT_TRUE(frame.rawRgb().empty());
    // The flag follows the files found, overriding the value stored in the properties.
    EXPECT_FALSE(frame.info().colorImageFromSensor);
}

TEST_F(FrameDirectoryFixture, MetadataFilesAreParsedLeniently)
{
    TempDir scratch("meta");
    FrameDirectoryLayout layout;
    layout.sensorMotion = true;
    layout.pose = true;
    layout.version = false;
    ntk::RGBDImage source = s_frame;
    source.infoRef().sensorMotion.timestamp = 17.5;
    source.infoRef().sensorMotion.gravity[1] = -1.0;
    ntk::Pose3D pose = s_camera.toPose();
    source.infoRef().estimatedPose = pose;
    writeFrameDirectory(source, scratch.path(), layout);
    // Replaces the properties the writer made. The text mixes what the parser must put up with:
    // blanks around names and values, a line disabled by a leading semicolon, a line without an
    // equals sign and an empty one.
    writeText(scratch.file("sensor_properties.txt"),
              "  colorImageFromSensor   =   0  \n; depthImageFromSensor = 0\nno equals sign\n\n"
              "sensorNeverProvidesColor=1\nframeSpecificUndistortedRgbIntrinsics = 510 511 300.5 250.25\n");

    ntk::RGBDImageInfo info;
    info.loadFromDir(scratch.path(), ntk::Ptr<ntk::RGBDCalibration>());
    EXPECT_EQ(info.version, 1); // no "version" file
    EXPECT_FALSE(info.colorImageFromSensor);
    EXPECT_TRUE(info.depthImageFromSensor); // commented out
    EXPECT_TRUE(info.sensorNeverProvidesColor);
    ASSERT_TRUE(info.hasFrameSpecificRgbIntrinsics());
    // The four numbers are the two focal lengths and then the image centre, so 511 belongs at (1,
    // 1) and 250.25 at (1, 2) of the 3x3 matrix, whose last element is 1.
    EXPECT_EQ(info.frameSpecificUndistortedRgbIntrinsics.at<double>(1, 1), 511.0);
    EXPECT_EQ(info.frameSpecificUndistortedRgbIntrinsics.at<double>(1, 2), 250.25);
    EXPECT_EQ(info.frameSpecificUndistortedRgbIntrinsics.at<double>(2, 2), 1.0);
    EXPECT_EQ(info.sensorMotion.timestamp, 17.5);
    EXPECT_EQ(info.sensorMotion.gravity[1], -1.0);
    // The stored colour pose converts back to the depth camera's pose.
    const auto distance = info.estimatedPose.distanceTo(pose);
    EXPECT_LT(distance.first, 1e-4);
    EXPECT_LT(distance.second, 1e-4);
    EXPECT_EQ(info.estimatedPose.focalX(), 525.0);

    // Without any calibration the motion record is not read.
    QFile::remove(scratch.file("calibration.yml"));
    ntk::RGBDImageInfo bare;
    bare.loadFromDir(scratch.path(), ntk::Ptr<ntk::RGBDCalibration>());
    EXPECT_FALSE(bare.sensorMotion.hasData());
    EXPECT_FALSE(bare.calibration);

    // Malformed numbers keep the defaults.
    writeText(scratch.file("timestamp"), "soon");
    writeText(scratch.file("sensor_properties.txt"), "frameSpecificUndistortedRgbIntrinsics = 500 x\n");
    writeText(scratch.file("sensor_motion.txt"), "1 2 3");
    ntk::RGBDImageInfo malformed;
    // A calibration is passed this time, so the missing motion data is due to the short record and
    // not to the rule checked just above.
    malformed.loadFromDir(scratch.path(), s_calibration);
    EXPECT_EQ(malformed.timestamp, -1);
    EXPECT_FALSE(malformed.hasFrameSpecificRgbIntrinsics());
    EXPECT_FALSE(malformed.sensorMotion.hasData());
}

// Serials and grabber types end up in file and directory names: values that could leave the
// directory are not taken from files.
TEST_F(FrameDirectoryFixture, UnsafeSerialAndGrabberTypeAreRejected)
{
    TempDir scratch("unsafe");
    writeFrameDirectory(s_frame, scratch.path());
    // The words hold a slash, a backslash or the parent directory's name; the last one is x\y once
    // the escape is resolved.
    const char* unsafe[] = {"../../etc", "a/b", "..", "x\\y"};
    for (const char* word : unsafe) {
        writeText(scratch.file("serial"), word);
        writeText(scratch.file("grabber-type"), word);
        ntk::RGBDImageInfo info;
        info.loadFromDir(scratch.path(), s_calibration);
        // A refused value does not fail the load: the field reads "unknown" and the rest of the
        // directory is still taken.
        EXPECT_EQ(info.serial, "unknown") << word;
        EXPECT_EQ(info.grabberType, "unknown") << word;
    }
    writeText(scratch.file("serial"), "  B77 trailing words\n");
    ntk::RGBDImageInfo info;
    info.loadFromDir(scratch.path(), s_calibration);
    // Leading blanks are skipped and the value ends at the next blank, so only the first word is
    // kept.
    EXPECT_EQ(info.serial, "B77");
}

TEST_F(FrameDirectoryFixture, UnreadablePlanesFailWithTheLoaderTexts)
{
    // Each step plants one broken file, checks the message, and removes or replaces the file
    // before the next. Without the removal a later step could report the earlier file's failure
    // instead of its own.
    TempDir scratch("broken");
    const QString d = scratch.path();
    const std::string ds = d.toStdString();
    writeFrameDirectory(s_frame, d);
    auto load = [&] { ntk::RGBDImage frame(d, s_calibration, nullptr); };

    writeText(scratch.file("raw/color.jpg"), "not a jpeg");
    EXPECT_EQ(failureOf(load), ": Could not read raw color image from " + ds);
    QFile::remove(scratch.file("raw/color.jpg"));

    writeText(scratch.file("raw/depth.yml"), "garbage: [");
    EXPECT_EQ(failureOf(load), ": Could not read raw depth image from " + ds);
    QFile::remove(scratch.file("raw/depth.yml"));

    // A three-channel matrix is no 16-bit depth image.
    testsupport::writeMatYaml(scratch.file("raw/depth16bits.yml"), cv::Mat(2, 2, CV_16UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(failureOf(load), ": Could not read raw depth image from " + ds);
    QFile::remove(scratch.file("raw/depth16bits.yml"));

    // The explicit length of 8 is needed because the text starts with a zero byte, where a plain
    // literal would end. The bytes give a size of 2 x 2 with no compressed data behind it.
    writeText(scratch.file("raw/depth16bits.lzf"), std::string("\0\0\0\x02\0\0\0\x02", 8));
    EXPECT_EQ(failureOf(load), ": Could not decode the image"); // the reader's error propagates
    // A size of 0 x 0 takes another path: the message is now the loader's own, with the directory
    // in it, and not the reader's.
    writeText(scratch.file("raw/depth16bits.lzf"), std::string("\0\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(failureOf(load), ": Could not read lzf depth image from " + ds);
    QFile::remove(scratch.file("raw/depth16bits.lzf"));

    writeText(scratch.file("raw/amplitude.png"), "x");
    EXPECT_EQ(failureOf(load), ": Could not read raw amplitude image from " + ds);
    QFile::remove(scratch.file("raw/amplitude.png"));

    writeText(scratch.file("raw/intensity.yml"), "x");
    EXPECT_EQ(failureOf(load), ": Could not read raw intensity image from " + ds);
    QFile::remove(scratch.file("raw/intensity.yml"));

    writeText(scratch.file("calibration.yml"), "%YAML:1.0\n---\nrgb_size: [1]\n");
    // The null calibration makes the loader read the broken file; the calls above passed one in.
    // Just the fact of a failure is checked, not its wording.
    EXPECT_NE(failureOf([&] { ntk::RGBDImage f(d, ntk::Ptr<ntk::RGBDCalibration>(), nullptr); }), "");
}

TEST_F(FrameDirectoryFixture, AmplitudePngReplacesTheRawFile)
{
    TempDir scratch("amplitude");
    ntk::RGBDImage source = s_frame;
    // 500 does not fit in 8 bits, so reading it back shows that the value came from the raw float
    // file and not from a picture.
    source.rawAmplitudeRef() = cv::Mat(480, 640, CV_32FC1, cv::Scalar(500.f));
    FrameDirectoryLayout layout;
    layout.rawAmplitude = true;
    writeFrameDirectory(source, scratch.path(), layout);
    ntk::RGBDImage raw(scratch.path(), s_calibration, nullptr);
    EXPECT_EQ(raw.rawAmplitude().at<float>(10, 10), 500.f);
    cv::Mat gray(480, 640, CV_8UC3, cv::Scalar(77, 77, 77));
    ASSERT_TRUE(ntk::saveImageUtf8(scratch.file("raw/amplitude.png"), gray));
    // Both amplitude files are present now, and the PNG wins. Its three channels are equal, so its
    // grey value is 77 however the channels are weighted.
    ntk::RGBDImage replaced(scratch.path(), s_calibration, nullptr);
    EXPECT_EQ(replaced.rawAmplitude().at<float>(10, 10), 77.f);
}

} // namespace

#include <random>

namespace {

// Fuzz-style: random and truncated metadata files never break the info loader.
TEST(FrameDirectoryMetadata, RandomAndTruncatedFilesAreTolerated)
{
    testsupport::TempDir dir("fuzzmeta");
    const std::string valid[] = {
        "depthImageFromSensor = 1\ncolorImageFromSensor = 0\nframeSpecificUndistortedRgbIntrinsics = 1 2 3 4\n",
        "0 0.5 1 1.5 2 2.5 3 3.5 4 \n0 0 0.125\n0 -9.81 0\n0 0 0\n3\n42.5 0 0\n1234.5\n",
        "12345", "2", "SERIAL-1"};
    // Paired by index with the texts above: text f is the well-formed content of file f, from
    // which each round starts afresh.
    const char* files[] = {"sensor_properties.txt", "sensor_motion.txt", "timestamp", "version", "serial"};
    // Passed to each load because the motion file is not read without a calibration, and its
    // parser would go untested.
    ntk::Ptr<ntk::RGBDCalibration> calibration(new ntk::RGBDCalibration());
    // The fixed seed gives the same damage in each run, so a failing round can be repeated.
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        for (int f = 0; f < 5; ++f) {
            std::string text = valid[f];
            if (round % 3 == 0) {
                // The length runs from 0 to the full size inclusive, so empty and intact files
                // occur too. One round in three truncates; the others overwrite up to four bytes
                // at random places.
                text = text.substr(0, rng() % (text.size() + 1));
            } else {
                for (int k = 0; k < 4 && !text.empty(); ++k)
                    text[rng() % text.size()] = char(rng());
            }
            std::ofstream(dir.file(files[f]).toStdString(), std::ios::binary) << text;
        }
        ntk::RGBDImageInfo info;
        EXPECT_NO_THROW(info.loadFromDir(dir.path(), calibration));
        // Corrupted serials with separators or control bytes are refused.
        EXPECT_TRUE(ntk::isSafePathComponent(info.serial) || info.serial == "unknown") << info.serial;
    }
}

} // namespace

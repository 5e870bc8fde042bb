/*
 * Writes synthetic frames into temporary folders and checks the resulting file names, contents and
 * errors, then reads the files back through the loader. Two of the tests are tables: a case
 * changes the frame or the writer's settings, one frame is written, and the set of files found
 * must equal the listed one. The settings have to be in place before the write, and the folder is
 * computed from the frame's info after the case has changed it. Other tests call the info writer
 * or the serializer directly, and the last ones provoke disk errors and look for the path and
 * reason in the message.
 */
#include "scan_test_frames.h"

#include <marv/scan/frame_directory_writer.h>
#include <marv/scan/rgbd_image_serializer.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/TempDir.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/image/image_codec.h>
#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

using scantest::readFile;
using testsupport::TempDir;

// Files of a frame folder, relative to it.
std::set<std::string> folderFiles(const QString& folder)
{
    // A folder that does not exist lists as empty, so a frame written elsewhere shows up as a set
    // mismatch and not as an error here.
    std::set<std::string> files;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        files.insert(name.toStdString());
    // The prefix keeps equal names apart: depth.png can exist both in the frame folder and in
    // raw/.
    for (const QString& name : QDir(folder + "/raw").entryList(QDir::Files))
        files.insert("raw/" + name.toStdString());
    return files;
}

// GoogleTest builds a new fixture for each test, so no test sees another one's rig.
class FrameDirectoryWriterTest : public ::testing::Test
{
protected:
    // One sensor, 32 pixels wide and 24 high. The planes the tests build themselves use OpenCV's
    // order, rows first, hence cv::Mat(24, 32, ...).
    scantest::SyntheticRig rig{1, 32, 24};
};

// Compares the whole file set, so a surplus file fails a case just as a missing one does. Each
// case differs from the plain combined frame in one respect, which ties a change in the set to
// that respect.
TEST_F(FrameDirectoryWriterTest, FolderNameAndFilesFollowTheFrameInfo)
{
    struct Case
    {
        const char* what;
        // Applied after the index has been set to 100, so a case can still replace the index.
        std::function<void(ntk::RGBDImage&)> change;
        const char* folder; // relative to the base
        std::set<std::string> files;
    };
    // The rig's frame as it comes has no float planes: raw/depth.raw and raw/amplitude.raw join
    // the set only in the case that fills them.
    const std::set<std::string> full = {"serial", "timestamp", "version", "grabber-type", "rgb_pose.avs",
                                        "sensor_properties.txt", "calibration.yml", "raw/color.jpg",
                                        "raw/depth16bits.lzf"};
    // The set is taken by value, so `full` stays intact for the next case. Erasing a name that is
    // not in the set does nothing and raises nothing.
    auto without = [&](std::set<std::string> files, std::initializer_list<const char*> names) {
        for (const char* n : names)
            files.erase(n);
        return files;
    };
    auto with = [&](std::set<std::string> files, std::initializer_list<const char*> names) {
        for (const char* n : names)
            files.insert(n);
        return files;
    };
    // The index fills eight characters, padded with zeros: 100 gives 00000100, and for -5 the sign
    // takes one of the eight, giving -0000005. The "-color" ending goes away when the colour is
    // not from the sensor or the version is 1; an empty serial moves the frame under "unknown" and
    // leaves out the serial file.
    const std::vector<Case> cases = {
        {"combined frame", [](ntk::RGBDImage&) {}, "SIM-A/view-00000100-color", full},
        {"version 1", [](ntk::RGBDImage& f) { f.infoRef().version = 1; }, "SIM-A/view-00000100", full},
        {"depth only", [](ntk::RGBDImage& f) { f.infoRef().colorImageFromSensor = false; },
         "SIM-A/view-00000100", without(full, {"raw/color.jpg"})},
        {"empty serial", [](ntk::RGBDImage& f) { f.infoRef().serial.clear(); }, "unknown/view-00000100-color",
         without(full, {"serial"})},
        {"empty grabber type", [](ntk::RGBDImage& f) { f.infoRef().grabberType.clear(); },
         "SIM-A/view-00000100-color", without(full, {"grabber-type"})},
        {"negative index", [](ntk::RGBDImage& f) { f.infoRef().timestamp = -5; }, "SIM-A/view--0000005-color", full},
        {"no calibration", [](ntk::RGBDImage& f) { f.setCalibration(ntk::Ptr<ntk::RGBDCalibration>()); },
         "SIM-A/view-00000100-color", without(full, {"calibration.yml"})},
        {"no estimated pose", [](ntk::RGBDImage& f) { f.infoRef().estimatedPose = ntk::Pose3D(); },
         "SIM-A/view-00000100-color", without(full, {"rgb_pose.avs"})},
        {"motion data", [](ntk::RGBDImage& f) { f.infoRef().sensorMotion.timestamp = 12.5; },
         "SIM-A/view-00000100-color", with(full, {"sensor_motion.txt"})},
        {"float depth and amplitude",
         [](ntk::RGBDImage& f) {
             f.rawDepthRef() = cv::Mat(24, 32, CV_32FC1, cv::Scalar(1.5f));
             f.rawAmplitudeRef() = cv::Mat(24, 32, CV_32FC1, cv::Scalar(7.0f));
             // Intensity is filled too, yet no intensity file is listed: the recorded sequence
             // settings leave that plane out even when it has data.
             f.rawIntensityRef() = cv::Mat(24, 32, CV_32FC1, cv::Scalar(3.0f));
         },
         "SIM-A/view-00000100-color", with(full, {"raw/depth.raw", "raw/amplitude.raw"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("frames");
        ntk::Ptr<ntk::RGBDImage> frame = rig.frame(0, 3);
        // Must come before the case's change, or the negative index would be overwritten.
        frame->infoRef().timestamp = 100;
        c.change(*frame);
        // The frame serializer's writer: the settings of recorded sequences.
        marv::FrameDirectoryWriter writer{QDir(dir.path())};
        writer.useRecordedSequenceSettings();
        const QString folder = writer.frameDirectory(frame->info());
        EXPECT_EQ(folder, dir.path() + "/" + c.folder);
        writer.writeNextFrame(*frame);
        EXPECT_EQ(folderFiles(folder), c.files);
        EXPECT_EQ(writer.frameCount(), 1);
        // The file holds the plain number, 100 or -5, without the padding of the folder name.
        EXPECT_EQ(readFile(folder + "/timestamp"), QByteArray::number(frame->info().timestamp));
    }
}

// Each setting picks the files of the planes, and what the writer writes the loader reads back:
// the lossless forms give the same pixels, a folder with viewing files loads as a colour frame.
TEST_F(FrameDirectoryWriterTest, SettingsPickThePlaneFilesAndTheLoaderReadsThemBack)
{
    struct Case
    {
        const char* what;
        // Runs on a new writer, so what a case does not set keeps its default.
        std::function<void(marv::FrameDirectoryWriter&)> set;
        std::set<std::string> raw; // files of raw/
        // For the recorded sequences this set holds the pose and calibration files, which the
        // other settings do not write.
        std::set<std::string> viewing; // files beside raw/ other than the text files
    };
    // Compression decides between color.jpg and color.bmp and, for binary planes, between
    // depth16bits.lzf and depth16bits.raw. The float planes are .raw in both binary forms, and
    // YAML names stay the same with or without compression.
    const std::vector<Case> cases = {
        {"defaults: planes as YAML, colour as JPEG", [](marv::FrameDirectoryWriter&) {},
         {"raw/color.jpg", "raw/depth.yml", "raw/depth16bits.yml", "raw/amplitude.yml", "raw/intensity.yml"},
         {}},
        {"binary planes, uncompressed",
         [](marv::FrameDirectoryWriter& w) {
             w.binaryRawPlanes = true;
             w.compressPlanes = false;
         },
         {"raw/color.bmp", "raw/depth.raw", "raw/depth16bits.raw", "raw/amplitude.raw", "raw/intensity.raw"},
         {}},
        {"recorded sequences", [](marv::FrameDirectoryWriter& w) { w.useRecordedSequenceSettings(); },
         {"raw/color.jpg", "raw/depth.raw", "raw/depth16bits.lzf", "raw/amplitude.raw"},
         {"rgb_pose.avs", "calibration.yml"}},
        {"YAML planes uncompressed, no intensity",
         [](marv::FrameDirectoryWriter& w) {
             w.compressPlanes = false;
             // Leaves out only raw/intensity.yml; the read-back below then expects an empty
             // intensity plane.
             w.writeRawIntensity = false;
         },
         {"raw/color.bmp", "raw/depth.yml", "raw/depth16bits.yml", "raw/amplitude.yml"},
         {}},
        {"with the viewing files",
         [](marv::FrameDirectoryWriter& w) {
             // Adds the viewing files beside raw/ and also the two PNG copies inside it; the raw
             // planes themselves are still written.
             w.rawPlanesOnly = false;
             w.binaryRawPlanes = true;
         },
         {"raw/color.jpg", "raw/depth.raw", "raw/depth16bits.lzf", "raw/amplitude.raw", "raw/intensity.raw",
          "raw/depth.png", "raw/amplitude.png"},
         {"color.png", "mapped_color.png", "mapped_depth.png", "depth.yml", "depth.png", "intensity.png",
          "amplitude.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("frames");
        ntk::Ptr<ntk::RGBDImage> frame = rig.frame(0, 3);
        ntk::RGBDImage& f = *frame;
        // With NaN as its time the motion data counts as absent, so no sensor_motion.txt is
        // expected; the 12.5 of the test above did produce one.
        f.infoRef().sensorMotion.timestamp = std::nan("");
        cv::Mat ramp(24, 32, CV_32FC1);
        // Each pixel gets its own value, from 0.5 to 0.5 + 0.01 * 767 = 8.17, so shifted or
        // transposed rows would show in the comparison.
        for (int r = 0; r < ramp.rows; ++r)
            for (int col = 0; col < ramp.cols; ++col)
                ramp.at<float>(r, col) = 0.5f + 0.01f * float(r * ramp.cols + col);
        f.rawDepthRef() = ramp.clone();
        // The factors 3 and 2 make amplitude, intensity and depth differ, so a plane read from the
        // wrong file cannot pass as the right one.
        f.rawAmplitudeRef() = ramp * 3.0f;
        f.rawIntensityRef() = ramp * 2.0f;
        // The processed planes are the source of the viewing files. They are filled in every case,
        // so when those files are absent it is the setting that kept them out and not a lack of
        // data.
        f.rgbRef() = f.rawRgb().clone();
        f.mappedRgbRef() = f.rawRgb().clone();
        f.depthRef() = ramp.clone();
        f.mappedDepthRef() = ramp.clone();
        f.intensityRef() = ramp * 2.0f;
        f.amplitudeRef() = ramp * 3.0f;

        marv::FrameDirectoryWriter writer{QDir(dir.path())};
        c.set(writer);
        const QString folder = writer.frameDirectory(f.info());
        writer.writeNextFrame(f);
        std::set<std::string> expected = c.raw;
        expected.insert(c.viewing.begin(), c.viewing.end());
        // These text files are written under all settings, so the cases do not repeat them.
        for (const char* text : {"serial", "timestamp", "version", "grabber-type", "sensor_properties.txt"})
            expected.insert(text);
        EXPECT_EQ(folderFiles(folder), expected);

        const ntk::RGBDImage loaded(folder, ntk::Ptr<ntk::RGBDCalibration>(), nullptr);
        // The infinity norm is the largest difference of any pixel, so 0.0 demands equal values
        // everywhere.
        EXPECT_EQ(cv::norm(loaded.rawDepth(), f.rawDepth(), cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(loaded.rawDepth16bits(), f.rawDepth16bits(), cv::NORM_INF), 0.0);
        if (c.raw.count("raw/intensity.raw") || c.raw.count("raw/intensity.yml")) {
            EXPECT_EQ(cv::norm(loaded.rawIntensity(), f.rawIntensity(), cv::NORM_INF), 0.0);
        } else {
            EXPECT_TRUE(loaded.rawIntensity().empty());
        }
        // Norms need equal sizes, hence the assertion first. For JPEG the size is all that is
        // checked here, since its pixels change with compression.
        ASSERT_EQ(loaded.rawRgb().size(), f.rawRgb().size());
        if (c.raw.count("raw/color.bmp")) {
            EXPECT_EQ(cv::norm(loaded.rawRgb(), f.rawRgb(), cv::NORM_INF), 0.0);
        }
        if (c.viewing.count("color.png")) {
            // The viewing copies: the colour as it was, the amplitude's scaled copy read in place of
            // its raw plane, as the loader prefers it.
            EXPECT_EQ(cv::norm(ntk::loadPngColorImage(folder + "/color.png"), f.rgb(), cv::NORM_INF), 0.0);
            // The scaled copy stretches the plane to the full 8-bit range: the amplitude runs from
            // 1.5 to about 24.5, which become 0 and 255.
            const cv::Mat scaled = ntk::loadGrayImageAsFloat(folder + "/raw/amplitude.png");
            EXPECT_EQ(cv::norm(loaded.rawAmplitude(), scaled, cv::NORM_INF), 0.0);
            double low = 0, high = 0;
            cv::minMaxLoc(scaled, &low, &high);
            EXPECT_EQ(low, 0.0);
            EXPECT_EQ(high, 255.0);
        } else {
            EXPECT_EQ(cv::norm(loaded.rawAmplitude(), f.rawAmplitude(), cv::NORM_INF), 0.0);
        }
    }
}

// Calls writeInfo with a folder of its own choice: the path is used as given, and no serial or
// view folder is put below it.
TEST_F(FrameDirectoryWriterTest, SensorPropertiesListFlagsAndFrameIntrinsics)
{
    TempDir dir("frames");
    marv::FrameDirectoryWriter writer{QDir(dir.path())};
    ntk::RGBDImageInfo info;
    info.serial = "S";
    info.timestamp = 1;
    info.colorImageFromSensor = false;
    info.sensorNeverProvidesColor = true;
    writer.writeInfo(info, dir.file("plain"));
    EXPECT_EQ(readFile(dir.file("plain/sensor_properties.txt")),
              "depthImageFromSensor = 1\ncolorImageFromSensor = 0\nsensorProvidesIntermittentColor = 0\n"
              "sensorNeverProvidesColor = 1\n");
    // The raw folder is made even when only the info is written.
    EXPECT_TRUE(QFileInfo(dir.file("plain/raw")).isDir());

    // The line lists both focal lengths, then the centre: (0,0), (1,1), (0,2), (1,2) of the
    // matrix. The four values differ, so a swapped order would be noticed.
    info.frameSpecificUndistortedRgbIntrinsics = (cv::Mat_<double>(3, 3) << 500.5, 0, 320.25, 0, 501, 240, 0, 0, 1);
    writer.writeInfo(info, dir.file("intrinsics"));
    EXPECT_TRUE(readFile(dir.file("intrinsics/sensor_properties.txt"))
                    .endsWith("sensorNeverProvidesColor = 1\nframeSpecificUndistortedRgbIntrinsics = 500.5 501 320.25 240\n"));
}

// Goes through the serializer instead of the writer, so saving and loading are checked as a pair.
TEST_F(FrameDirectoryWriterTest, SavedFrameLoadsBackWithItsPlanesAndInfo)
{
    TempDir dir("frames");
    const scantest::SyntheticRig largerRig(1, 320, 240); // JPEG artefacts need room to average out
    ntk::Ptr<ntk::RGBDImage> frame = largerRig.frame(0, 7);
    frame->infoRef().frameSpecificUndistortedRgbIntrinsics =
        (cv::Mat_<double>(3, 3) << 262.5, 0, 159.5, 0, 263, 119.5, 0, 0, 1);
    frame->infoRef().sensorProvidesIntermittentColor = true;
    frame->infoRef().sensorMotion.timestamp = 4.25;
    frame->infoRef().sensorMotion.gravity[1] = -9.81;

    marv::RgbdImageSerializer serializer;
    const ntk::SerializerTarget target = ntk::SerializerTarget::forDirectory(dir.file("f"));
    serializer.save(target, frame);
    const marv::FramePtr loaded = serializer.load(target);
    ASSERT_TRUE(loaded);

    EXPECT_EQ(cv::norm(loaded->rawDepth16bits(), frame->rawDepth16bits(), cv::NORM_INF), 0.0);
    // Colour passes through JPEG and is held to a minimum signal-to-noise ratio, while the 16-bit
    // depth above must match exactly.
    EXPECT_GT(cv::PSNR(loaded->rawRgb(), frame->rawRgb()), scantest::kMinJpegPsnr);
    const ntk::RGBDImageInfo& a = frame->info();
    const ntk::RGBDImageInfo& b = loaded->info();
    EXPECT_EQ(b.serial, a.serial);
    EXPECT_EQ(b.timestamp, a.timestamp);
    EXPECT_EQ(b.grabberType, a.grabberType);
    EXPECT_EQ(b.version, a.version);
    EXPECT_EQ(b.frameName(), a.frameName());
    EXPECT_TRUE(b.sensorProvidesIntermittentColor);
    EXPECT_EQ(cv::norm(b.frameSpecificUndistortedRgbIntrinsics, a.frameSpecificUndistortedRgbIntrinsics), 0.0);
    EXPECT_DOUBLE_EQ(b.sensorMotion.timestamp, 4.25);
    EXPECT_DOUBLE_EQ(b.sensorMotion.gravity[1], -9.81);
    ASSERT_TRUE(b.calibration);
    EXPECT_LT(cv::norm(b.calibration->depth_intrinsics, a.calibration->depth_intrinsics), 1e-9);
    ASSERT_TRUE(b.estimatedPose.hasCameraParams());
    // The pose may differ by 1e-4 after its trip through the file; the calibration is held to
    // 1e-9.
    EXPECT_LT(cv::norm(b.estimatedPose.cameraTransformMatDouble(), a.estimatedPose.cameraTransformMatDouble()), 1e-4);

    // Infos alone.
    const ntk::RGBDImageInfo info = serializer.loadInfo(target);
    EXPECT_EQ(info.frameName(), a.frameName());
    EXPECT_TRUE(serializer.canLoadFrom(ntk::SerializerTarget::DirectoryTarget));
    EXPECT_FALSE(serializer.canSaveTo(ntk::SerializerTarget::FileTarget));
}

// The serial names a folder, so separators, dot names, a line break, a drive prefix and an
// absolute path must all end up as one plain folder name.
TEST_F(FrameDirectoryWriterTest, SerialsThatAreNoFileNamesNeverLeaveTheBaseFolder)
{
    const std::vector<std::string> serials = {"../../evil", "a/b", "..", ".", "x\ny", "C:\\dev", "/abs"};
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        TempDir dir("frames");
        // The base lies one level below the temporary folder, so a write that climbed out by one
        // step would appear beside "images" in the listing below.
        const QString base = dir.file("images");
        ntk::Ptr<ntk::RGBDImage> frame = rig.frame(0, 1);
        frame->infoRef().serial = serial;
        frame->infoRef().grabberType = "../type";
        marv::FrameDirectoryWriter writer{QDir(base)};
        writer.writeNextFrame(*frame);

        const QString folder = writer.frameDirectory(frame->info());
        const QFileInfo serialFolder(QFileInfo(folder).path());
        EXPECT_EQ(serialFolder.path(), base); // one level below the base, whatever the serial
        EXPECT_TRUE(ntk::isSafePathComponent(serialFolder.fileName().toStdString()));
        // Everything written lies inside the base folder.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"images"});
        // What is read back names the same folder.
        ntk::RGBDImageInfo info;
        // The serial read from disk must map to the folder it was read from, otherwise a loaded
        // frame would be rewritten somewhere else.
        info.loadFromDir(folder, ntk::Ptr<ntk::RGBDCalibration>());
        EXPECT_EQ(marv::frameFolderPath(base, info), folder);
        // The two dots and the slash of "../type" each become an underscore.
        EXPECT_EQ(readFile(folder + "/grabber-type"), "___type");
    }
}

TEST_F(FrameDirectoryWriterTest, WriteFailuresAreRaisedWithThePath)
{
    TempDir dir("frames");
    // A regular file cannot hold a subfolder, so creating the frame folder fails whatever rights
    // the test runs with.
    ASSERT_TRUE(scantest::writeFile(dir.file("blocker"), "a file where a folder should be"));
    marv::RgbdImageSerializer serializer;
    try {
        serializer.save(ntk::SerializerTarget::forDirectory(dir.file("blocker/f")), rig.frame(0, 1));
        FAIL() << "no error raised";
    } catch (const ntk::exception& e) {
        EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
    }
    // A file target and a null frame are refused with an exception, not skipped silently.
    EXPECT_THROW(serializer.save(ntk::SerializerTarget::forFile(dir.file("x")), rig.frame(0, 1)), ntk::exception);
    EXPECT_THROW(serializer.save(ntk::SerializerTarget::forDirectory(dir.file("g")), marv::FramePtr()), ntk::exception);
}

// The pose and calibration files fail where the writer fails: the error raised names the file
// and errno's reason, and an earlier file stays as it was.
TEST_F(FrameDirectoryWriterTest, PoseAndCalibrationFailuresAreRaisedWithTheFileAndReason)
{
    // The log level is shared by the whole process, so it is kept here and put back at the end of
    // the test.
    const int savedLevel = ntk::logLevel;
    ntk::logLevel = -1;
    TempDir dir("frames");
    const ntk::Ptr<ntk::RGBDImage> frame = rig.frame(0, 3);
    marv::FrameDirectoryWriter writer{QDir(dir.path())};
    writer.writePose = true;
    writer.writeCalibration = true;
    const QString folder = writer.frameDirectory(frame->info());
    // This first write succeeds and leaves the complete files that the failing writes below must
    // not spoil.
    writer.writeInfo(frame->info(), folder);
    const QByteArray calibration = readFile(folder + "/calibration.yml");
    // The calibration has to be larger than the 512 byte limit used below, or that write would
    // succeed.
    ASSERT_GT(calibration.size(), 512);
    // Returns the error's text, or an empty string when nothing was raised; the searches below
    // then find nothing and fail.
    const auto failure = [&] {
        try {
            writer.writeInfo(frame->info(), folder);
        } catch (const ntk::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    {
        // Room for the small files before it, not for the calibration.
        testsupport::FileSizeLimit full(512);
        const std::string raised = failure();
        EXPECT_NE(raised.find((folder + "/calibration.yml").toStdString()), std::string::npos) << raised;
        EXPECT_NE(raised.find(std::strerror(EFBIG)), std::string::npos) << raised;
    }
    // Read after the limit's block has ended. The failed rewrite must leave the former calibration
    // byte for byte.
    EXPECT_EQ(readFile(folder + "/calibration.yml"), calibration);
    if (QFileInfo::exists("/dev/full")) {
        // The device /dev/full accepts being opened and refuses written data with ENOSPC, so the
        // error appears only when the data goes out. The pose file is small enough to pass the
        // size limit and needs this other way to fail.
        ASSERT_TRUE(QFile::remove(folder + "/rgb_pose.avs"));
        ASSERT_TRUE(QFile::link("/dev/full", folder + "/rgb_pose.avs"));
        const std::string raised = failure();
        EXPECT_NE(raised.find((folder + "/rgb_pose.avs").toStdString()), std::string::npos) << raised;
        EXPECT_NE(raised.find(std::strerror(ENOSPC)), std::string::npos) << raised;
    }
    ntk::logLevel = savedLevel;
}

} // namespace

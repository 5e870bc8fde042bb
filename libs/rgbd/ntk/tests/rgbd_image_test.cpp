/*
 * Checks the value types that carry one camera frame: its information record, its image planes,
 * its motion data and the file-name check for path components. Each test builds its own objects in
 * memory, so the tests share no state and can run in any order. filledFrame gives the copy and
 * swap tests a frame with some planes set and others empty, so both kinds pass through the
 * operation. Comparing the planes' data pointers tells a pixel copy from an exchange of buffers.
 */
#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <sstream>

namespace {

TEST(RGBDImageInfo, FrameNameFollowsSerialTimestampAndColourSuffix)
{
    // The second dash in the first name is a minus sign: a timestamp of -1, padded with zeros to
    // eight characters, is -0000001.
    ntk::RGBDImageInfo info;
    EXPECT_EQ(info.frameName(), "unknown--0000001-color");
    info.serial = "A123";
    info.timestamp = 4711;
    EXPECT_EQ(info.frameName(), "A123-00004711-color");
    // Version 1 drops the suffix although the colour flag is untouched; version 2 drops it once
    // the flag is false.
    info.version = 1;
    EXPECT_EQ(info.frameName(), "A123-00004711");
    info.version = 2;
    info.colorImageFromSensor = false;
    EXPECT_EQ(info.frameName(), "A123-00004711");
}

TEST(RGBDImageInfo, CopiesAreDeepExceptForTheSharedCalibration)
{
    ntk::RGBDImageInfo info;
    info.calibration = ntk::Ptr<ntk::RGBDCalibration>(new ntk::RGBDCalibration());
    // Assigning a cv::Mat shares its pixels, so the 500 at (0, 0) survives the later write of 1.0
    // only if copying the info clones the matrix.
    info.frameSpecificUndistortedRgbIntrinsics = cv::Mat::eye(3, 3, CV_64F) * 500.0;
    const ntk::RGBDImageInfo copy = info;
    info.frameSpecificUndistortedRgbIntrinsics.at<double>(0, 0) = 1.0;
    EXPECT_EQ(copy.frameSpecificUndistortedRgbIntrinsics.at<double>(0, 0), 500.0);
    EXPECT_EQ(copy.calibration.get(), info.calibration.get());
    // Unset intrinsics are a matrix holding NaN rather than an empty one, so at() may be called on
    // them.
    EXPECT_TRUE(std::isnan(ntk::RGBDImageInfo().frameSpecificUndistortedRgbIntrinsics.at<double>(2, 2)));
    EXPECT_FALSE(ntk::RGBDImageInfo().hasFrameSpecificRgbIntrinsics());
}

// The colour pose uses frame-specific intrinsics when they are set.
TEST(RGBDImageInfo, ColourPoseUsesTheFrameIntrinsicsWhenSet)
{
    ntk::Ptr<ntk::RGBDCalibration> calibration(new ntk::RGBDCalibration());
    calibration->rgb_intrinsics = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
    calibration->depth_intrinsics = calibration->rgb_intrinsics.clone();
    calibration->T = (cv::Mat_<double>(3, 1) << 0.025, 0, 0);
    calibration->depth_pose = std::make_unique<ntk::Pose3D>();
    calibration->rgb_pose = std::make_unique<ntk::Pose3D>();
    calibration->updatePoses();
    ntk::RGBDImageInfo info;
    EXPECT_FALSE(info.rgbPose().hasCameraParams()); // no calibration: default pose
    info.calibration = calibration;
    EXPECT_EQ(info.rgbPose().focalX(), 500.0);
    // The addresses are compared: without frame intrinsics the calibration's own matrix is
    // returned by reference.
    EXPECT_EQ(&info.rgbIntrinsics(), &calibration->rgb_intrinsics);
    info.frameSpecificUndistortedRgbIntrinsics = (cv::Mat_<double>(3, 3) << 600, 0, 300, 0, 610, 200, 0, 0, 1);
    const ntk::Pose3D pose = info.rgbPose();
    EXPECT_EQ(pose.focalX(), 600.0);
    EXPECT_EQ(pose.focalY(), 610.0);
    // The colour camera sits 2.5 cm along x from the depth camera.
    EXPECT_NEAR(cv::norm(pose.cameraTranslation()), 0.025, 1e-6);
    EXPECT_FALSE(info.estimatedRgbPose().hasCameraParams()); // estimated pose has no intrinsics
}

// A frame 5 pixels wide and 4 high. The processed colour plane stays empty, and the copy and swap
// tests rely on that. 1250 and 1.25 are the same depth in millimetres and metres.
ntk::RGBDImage filledFrame()
{
    ntk::RGBDImage image;
    image.rawRgbRef() = cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    image.depthRef() = cv::Mat(4, 5, CV_32FC1, cv::Scalar(1.25));
    image.rawDepth16bitsRef() = cv::Mat(4, 5, CV_16UC1, cv::Scalar(1250));
    image.infoRef().serial = "S1";
    image.infoRef().timestamp = 33;
    return image;
}

TEST(RGBDImage, CopyReplacesAndEmptiesTargetPlanes)
{
    const ntk::RGBDImage source = filledFrame();
    ntk::RGBDImage target;
    // Both target planes start at 2 x 2, so stale content or an old size would show after the
    // copy.
    target.rgbRef() = cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 9)); // source has no rgb
    target.depthRef() = cv::Mat(2, 2, CV_32FC1, cv::Scalar(7));
    source.copyTo(target);
    EXPECT_TRUE(target.rgb().empty());
    EXPECT_EQ(target.depth().size(), cv::Size(5, 4));
    EXPECT_NE(target.depth().data, source.depth().data); // pixels copied, not shared
    EXPECT_EQ(target.info().serial, "S1");

    // clone returns the event base type, so the cast recovers the image; the assertion ends the
    // test before a null pointer is read.
    const ntk::Ptr<ntk::EventData> clone = source.clone();
    const auto* cloned = dynamic_cast<const ntk::RGBDImage*>(clone.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_NE(cloned->rawRgb().data, source.rawRgb().data);
    EXPECT_EQ(cv::norm(cloned->rawRgb(), source.rawRgb(), cv::NORM_INF), 0);
}

TEST(RGBDImage, SwapTwiceRestoresBothFrames)
{
    ntk::RGBDImage a = filledFrame();
    ntk::RGBDImage b;
    // Each side has a plane the other lacks, so the swap has to carry empty planes across as well.
    b.rgbRef() = cv::Mat(1, 1, CV_8UC3);
    b.infoRef().timestamp = 99;
    const uchar* aDepth = a.depth().data;
    const uchar* bRgb = b.rgb().data;
    a.swap(b);
    EXPECT_EQ(b.depth().data, aDepth); // no pixel copy
    EXPECT_EQ(a.rgb().data, bRgb);
    EXPECT_EQ(a.info().timestamp, 99);
    a.swap(b);
    EXPECT_EQ(a.depth().data, aDepth);
    EXPECT_EQ(b.rgb().data, bRgb);
    EXPECT_EQ(a.info().timestamp, 33);
    EXPECT_TRUE(b.depth().empty());
}

TEST(RGBDImage, ValidNormalNeedsAFiniteNormalInside)
{
    ntk::RGBDImage image;
    EXPECT_FALSE(image.hasValidNormalAt(0, 0));
    image.normalRef() = cv::Mat(2, 2, CV_32FC3, cv::Scalar(0, 0, 1));
    // One infinite component is enough to make the normal at (1, 1) invalid.
    image.normalRef().at<cv::Vec3f>(1, 1)[2] = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(image.hasValidNormalAt(0, 1));
    EXPECT_FALSE(image.hasValidNormalAt(1, 1));
    EXPECT_FALSE(image.hasValidNormalAt(2, 0));
    EXPECT_FALSE(image.hasValidNormalAt(-1, 0));
}

TEST(SensorMotion, TextFormRoundTripsAndRejectsShortRecords)
{
    ntk::SensorMotion motion;
    EXPECT_FALSE(motion.hasData());
    for (int i = 0; i < 9; ++i)
        motion.attitude[i] = 0.5f * i;
    motion.gravity[1] = -9.81;
    motion.rotationRate[2] = 0.125;
    motion.magneticFieldAccuracy = 3;
    motion.magneticField[0] = 42.5;
    motion.timestamp = 1234.5;
    std::stringstream text;
    ASSERT_TRUE(motion.writeTo(text));
    // The text fixes the order of the record: nine attitude values, rotation rate, gravity, a
    // vector left at zero, accuracy, magnetic field, timestamp.
    EXPECT_EQ(text.str(), "0 0.5 1 1.5 2 2.5 3 3.5 4 \n0 0 0.125\n0 -9.81 0\n0 0 0\n3\n42.5 0 0\n1234.5\n");
    ntk::SensorMotion back;
    ASSERT_TRUE(back.readFrom(text));
    EXPECT_EQ(back.gravity[1], -9.81);
    EXPECT_EQ(back.attitude[8], 4.0f);
    EXPECT_EQ(back.timestamp, 1234.5);

    // Twelve of the 23 numbers a record needs: reading fails after the rotation rate, and the
    // target must not keep the part already read.
    std::istringstream shortText("1 2 3 4 5 6 7 8 9 1 2 3");
    ntk::SensorMotion untouched;
    EXPECT_FALSE(untouched.readFrom(shortText));
    EXPECT_FALSE(untouched.hasData());
}

TEST(SafePathComponent, RejectsSeparatorsAndParentReferences)
{
    for (const char* good : {"A123", "openni2", "bvr-kr1", "kinect_one", "SN.42"})
        EXPECT_TRUE(ntk::isSafePathComponent(good)) << good;
    // One dot inside a name passes, as in SN.42, while two in a row fail even in the middle, as in
    // x..y.
    for (const char* bad : {"", ".", "..", "../etc", "a/b", "a\\b", "x..y", "c:", "tab\there"})
        EXPECT_FALSE(ntk::isSafePathComponent(bad)) << bad;
}

} // namespace

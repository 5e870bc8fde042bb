/*
 * Checks how raw sensor planes become metric depth, masks, colour and planes mapped between the
 * two cameras. Most tests build a small frame in memory, choose the steps by processor class or
 * flags, run processImage, and compare the result with values worked out by hand or with OpenCV
 * directly. processImage writes its results into the frame it is given, so the raw planes and the
 * calibration have to be set before the call. A processor may also keep data from one frame to the
 * next, so the temporal filter's frames must pass through one processor in order. The mapping
 * tests at the end use synthetic cameras, whose rendered view serves as the reference.
 */
#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/utils/debug.h>

#include <testsupport/SyntheticSensor.h>

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace {

using namespace testsupport;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Both cameras get the same intrinsics, with the principal point at half the size: (4, 3) for the
// default 8 x 6. Dividing by 2.0 keeps the fraction for odd sizes, so a height of 1 gives 0.5.
ntk::Ptr<ntk::RGBDCalibration> smallCalibration(cv::Size size = {8, 6})
{
    SyntheticSensor sensor;
    sensor.depthIntrinsics = {10, 10, size.width / 2.0, size.height / 2.0, size.width, size.height};
    sensor.colorIntrinsics = sensor.depthIntrinsics;
    return sensor.makeCalibration();
}

// The matrix is assigned, not cloned: a write through the frame's raw depth plane also changes the
// caller's matrix. A null calibration is accepted and gives an uncalibrated frame.
ntk::RGBDImage depthFrame(const cv::Mat& depth16, const ntk::Ptr<ntk::RGBDCalibration>& calibration)
{
    ntk::RGBDImage frame;
    frame.rawDepth16bitsRef() = depth16;
    frame.setCalibration(calibration);
    return frame;
}

TEST(RGBDProcessorFactory, KeysSelectClassAndFlags)
{
    struct Case { const char* key; int flags; float minDepth; };
    // The empty key and the key in other letter case get the same flags as openni.
    const Case cases[] = {
        {"openni", 0x80000, 0.1f}, {"openni2", 0x80000, 0.1f}, {"kin4win", 0x80200, 0.1f},
        {"kinect_one", 0x80200, 0.1f}, {"freenect", 0x80000, 0.1f}, {"softkinetic", 0x2, 0.15f},
        {"bvr-kr1", 0x80000, 0.1f}, {"uplink", 0x80000, 0.1f}, {"kelvoracore", 0x2, 0.1f},
        {"OpenNI2", 0x80000, 0.1f}, {"", 0x80000, 0.1f},
    };
    for (const Case& c : cases) {
        ntk::RGBDProcessorParams params;
        params.grabberType = c.key;
        EXPECT_EQ(ntk::createRGBDProcessor(params)->processorFlags(), c.flags) << c.key;
        EXPECT_EQ(ntk::createRGBDProcessor(params)->minDepth(), c.minDepth) << c.key;
        // Mapping adds the bit 0x200. The kin4win and kinect_one entries hold it already, so for
        // them the option changes nothing.
        params.computeMapping = true;
        EXPECT_EQ(ntk::createRGBDProcessor(params)->processorFlags(), c.flags | 0x200) << c.key;
    }
    ntk::RGBDProcessorParams params;
    params.grabberType = "kin4win";
    EXPECT_NE(dynamic_cast<ntk::Kin4winRGBDProcessor*>(ntk::createRGBDProcessor(params).get()), nullptr);
    params.grabberType = "Openni2";
    EXPECT_NE(dynamic_cast<ntk::OpenniRGBDProcessor*>(ntk::createRGBDProcessor(params).get()), nullptr);
    // A dynamic_cast also succeeds for a derived class, so the cast above alone would not rule out
    // the Kin4win processor.
    EXPECT_EQ(dynamic_cast<ntk::Kin4winRGBDProcessor*>(ntk::createRGBDProcessor(params).get()), nullptr);
}

TEST(RGBDProcessor, ColourOnlyFrames)
{
    const cv::Mat color(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    // OpenNI processor: copies and stops; no mask, no grey image.
    ntk::RGBDImage plain;
    plain.rawRgbRef() = color.clone();
    // Amplitude must be carried over even though the frame has no depth.
    plain.rawAmplitudeRef() = cv::Mat(6, 8, CV_32FC1, cv::Scalar(3));
    ntk::OpenniRGBDProcessor openni;
    openni.processImage(plain);
    EXPECT_EQ(cv::norm(plain.rgb(), color, cv::NORM_INF), 0);
    EXPECT_FALSE(plain.amplitude().empty());
    EXPECT_TRUE(plain.depthMask().empty());
    EXPECT_TRUE(plain.rgbAsGray().empty());

    // A calibrated colour-only frame through a processor that undistorts still gets its colour.
    ntk::RGBDImage calibrated;
    calibrated.rawRgbRef() = color.clone();
    calibrated.setCalibration(smallCalibration());
    ntk::KelvoraCoreRGBDProcessor kelvora;
    // Makes sure that undistortion is the one step switched on, since the case below is about that
    // path.
    ASSERT_EQ(kelvora.processorFlags(), ntk::UndistortImages);
    kelvora.processImage(calibrated);
    EXPECT_EQ(cv::norm(calibrated.rgb(), color, cv::NORM_INF), 0);
    EXPECT_TRUE(calibrated.depthMask().empty());
}

TEST(RGBDProcessor, WithoutCalibrationConvertsMasksAndBuildsGray)
{
    cv::Mat depth16(2, 3, CV_16UC1);
    // Millimetres on both sides of the limits: 100 is exactly the minimum and counts as valid, 99
    // falls just short, 0 is a hole and 10001 is just past the far limit.
    const uint16_t values[] = {100, 99, 0, 10001, 1500, 2000};
    // A single index counts row by row, so index 4 is pixel (1, 1) and holds 1500.
    for (int i = 0; i < 6; ++i)
        depth16.at<uint16_t>(i) = values[i];
    ntk::RGBDImage frame = depthFrame(depth16, ntk::Ptr<ntk::RGBDCalibration>());
    frame.rawRgbRef() = cv::Mat(2, 3, CV_8UC3, cv::Scalar(100, 50, 200)); // B, G, R
    ntk::KelvoraCoreRGBDProcessor processor;
    processor.setProcessorFlags(ntk::UndistortImages | ntk::FilterDepthEdges); // edge filter needs calibration
    processor.processImage(frame);
    EXPECT_FLOAT_EQ(frame.depth().at<float>(0, 0), 0.1f);
    EXPECT_FLOAT_EQ(frame.depth().at<float>(1, 1), 1.5f);
    // Index 4 also shows that the edge filter was passed over: with it, the step from 1.5 m to the
    // 2.0 m neighbour on the right would have cleared the pixel.
    const uchar expectedMask[] = {255, 0, 0, 0, 255, 255}; // 0.1 valid, 0.099 and 10.001 not
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(frame.depthMask().at<uchar>(i), expectedMask[i]) << i;
    // Grey from the first byte as red: 0.299 * 100 + 0.587 * 50 + 0.114 * 200 = 82.15.
    EXPECT_EQ(frame.rgbAsGray().at<uchar>(0, 0), 82);
    EXPECT_EQ(frame.info().minDepth, 0.1f);

    // Raw depth can also arrive as floating-point metres. A NaN must end up masked, although it is
    // neither below the minimum nor above the maximum.
    ntk::RGBDImage nan;
    nan.rawDepthRef() = (cv::Mat_<float>(1, 2) << kNaN, 1.f);
    processor.processImage(nan);
    EXPECT_EQ(nan.depthMask().at<uchar>(0), 0);
    EXPECT_EQ(nan.depthMask().at<uchar>(1), 255);
}

TEST(RGBDProcessor, StepsNeedingCalibrationRefuseFramesWithoutOne)
{
    ntk::RGBDImage frame = depthFrame(cv::Mat(2, 2, CV_16UC1, cv::Scalar(1000)), ntk::Ptr<ntk::RGBDCalibration>());
    ntk::RGBDProcessor processor;
    // The step methods take no frame and work on the one last processed, so this call has to come
    // first. It succeeds without a calibration, whereas the steps called directly below throw.
    processor.processImage(frame);
    // The message is checked too, so the exception is caught by hand; FAIL ends the test if
    // nothing is thrown.
    try {
        processor.filterDepthEdges();
        FAIL();
    } catch (const ntk::exception& e) {
        EXPECT_STREQ(e.what(), ": Calibration required.");
    }
    EXPECT_THROW(processor.computeMappings(), ntk::exception);
    EXPECT_THROW(processor.convertRangeToDepth(), ntk::exception);
}

TEST(RGBDProcessor, DisparityModels)
{
    // 500 is an ordinary reading, 1089.9 lies just below the 1090 at which the calibration model
    // divides by zero, and the last two lie beyond the useful range of each model.
    const cv::Mat disparity = (cv::Mat_<float>(1, 4) << 500.f, 1089.9f, 2047.f, 3000.f);
    struct Case { int flags; float expected[4]; };
    // At 500 the three models nearly agree: about 0.557 m, 0.584 m and 348 / 590 = 0.590 m.
    const float inverse500 = float(1.0 / (3.3309495161 - 0.0030711016 * 500));
    const float tangent500 = 0.1236f * std::tan(500.f / 2842.5f + 1.1863f);
    const float calibrated500 = float(580.0 * 8 * 0.075 / (1090.0 - 500));
    // With both flags set the inverse model wins. Its pole is near 1084.6, so 1089.9 is already
    // past it. The tangent model still gives about 116 m there and is not clamped, while the
    // calibration model would give 348 / 0.1 = 3480 m and stops at 30.
    const Case cases[] = {
        // Past the inverse model's pole the depth is negative and clamps to 0.
        {ntk::KinectDisparityInverse, {inverse500, 0, 0, 0}},
        {ntk::KinectDisparityInverse | ntk::KinectDisparityTangent, {inverse500, 0, 0, 0}},
        {ntk::KinectDisparityTangent, {tangent500, 0.1236f * std::tan(1089.9f / 2842.5f + 1.1863f), 0, 0}},
        {ntk::KinectDisparityFromCalibration, {calibrated500, 30.f, 0, 0}}, // clamped to 30 m
    };
    for (const Case& c : cases) {
        ntk::RGBDImage frame;
        frame.rawDepthRef() = disparity.clone();
        ntk::RGBDProcessor processor;
        processor.setProcessorFlags(c.flags);
        processor.processImage(frame);
        // The tolerance is absolute up to 1 m and relative above, because the 116 m value cannot
        // be held to 0.00001 m in single precision.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(frame.depth().at<float>(i), c.expected[i], 1e-5 * std::max(1.f, c.expected[i]))
                << c.flags << " " << i;
    }
}

TEST(RGBDProcessor, DepthCorrectionAppliesBeyondTolerance)
{
    const cv::Mat depth16(1, 2, CV_16UC1, cv::Scalar(2000));
    struct Case { double m; double a; float expected; };
    // A factor of 1.000001 would give 2.000002, which EXPECT_FLOAT_EQ tells apart from 2.0, so the
    // first case shows that so small a correction is skipped. The others give 2 x 1.0001 = 2.0002
    // and 2 + 0.01 = 2.01.
    const Case cases[] = {{1.000001, 0, 2.0f}, {1.0001, 0, 2.0002f}, {1.0, 0.01, 2.01f}};
    for (const Case& c : cases) {
        auto calibration = smallCalibration({2, 1});
        calibration->depth_multiplicative_correction_factor = c.m;
        calibration->depth_additive_correction_factor = c.a;
        ntk::RGBDImage frame = depthFrame(depth16, calibration);
        // Pixel 1 is a hole; adding the offset of the last case to it would turn its 0 into a
        // false depth of 0.01 m.
        frame.rawDepth16bitsRef().at<uint16_t>(1) = 0;
        ntk::KelvoraCoreRGBDProcessor processor;
        processor.processImage(frame);
        EXPECT_FLOAT_EQ(frame.depth().at<float>(0), c.expected) << c.m << " " << c.a;
        EXPECT_EQ(frame.depth().at<float>(1), 0.f); // holes stay holes
    }
}

TEST(RGBDProcessor, MaskFilters)
{
    auto calibration = smallCalibration({4, 4});
    cv::Mat depth16(4, 4, CV_16UC1, cv::Scalar(1000));
    depth16.at<uint16_t>(1, 2) = 1200; // a 20 cm step
    ntk::RGBDImage frame = depthFrame(depth16, calibration);
    frame.rawAmplitudeRef() = cv::Mat(4, 4, CV_32FC1, cv::Scalar(2000));
    // The corner (3, 3) has no neighbour below or to the right, so the edge filter cannot be what
    // clears it.
    frame.rawAmplitudeRef().at<float>(3, 3) = 500; // too weak
    ntk::RGBDProcessor processor;
    processor.setProcessorFlags(ntk::KeepRawImages | ntk::FilterDepthEdges | ntk::FilterByAmplitude);
    processor.processImage(frame);
    // Pixel (r, c) compares with (r+1, c) and (r, c+1): (0,2) sees the step below, (1,1) to its
    // right, (1,2) sees both neighbours at 1.0 m.
    cv::Mat edges = cv::Mat(4, 4, CV_8UC1, cv::Scalar(255));
    edges.at<uchar>(0, 2) = 0;
    edges.at<uchar>(1, 1) = 0;
    edges.at<uchar>(1, 2) = 0;
    edges.at<uchar>(3, 3) = 0; // amplitude
    EXPECT_EQ(cv::norm(frame.depthMask(), edges, cv::NORM_INF), 0) << frame.depthMask();

    // Temporal filter: the first frame only stores, an identical one masks nothing, a jump masks.
    ntk::RGBDProcessor temporal;
    // One processor takes all three frames, because the filter compares each frame with what it
    // stored from earlier ones.
    temporal.setProcessorFlags(ntk::KeepRawImages | ntk::FilterTemporalOutliers);
    ntk::RGBDImage first = depthFrame(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000)), calibration);
    temporal.processImage(first);
    EXPECT_EQ(cv::countNonZero(first.depthMask()), 16);
    ntk::RGBDImage same = depthFrame(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000)), calibration);
    temporal.processImage(same);
    EXPECT_EQ(cv::countNonZero(same.depthMask()), 16);
    ntk::RGBDImage moved = depthFrame(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000)), calibration);
    // Only this pixel jumps, from 1.0 m to 1.2 m, so exactly one of the 16 may be masked.
    moved.rawDepth16bitsRef().at<uint16_t>(0, 0) = 1200;
    temporal.processImage(moved);
    EXPECT_EQ(moved.depthMask().at<uchar>(0, 0), 0);
    EXPECT_EQ(cv::countNonZero(moved.depthMask()), 15);

    // Depth range filter and erosion.
    ntk::RGBDProcessor range;
    range.setProcessorFlags(ntk::KeepRawImages | ntk::FilterDepthRange | ntk::ErodeDepthMask);
    // The limit lies between the 1.0 m surface and the 1.2 m pixel, so the range filter clears
    // only (1, 2); any further loss comes from the erosion.
    range.setMaxDepth(1.1f);
    ntk::RGBDImage ranged = depthFrame(depth16, calibration);
    range.processImage(ranged);
    EXPECT_EQ(ranged.depthMask().at<uchar>(1, 2), 0);
    EXPECT_EQ(ranged.depthMask().at<uchar>(1, 1), 0); // eroded next to the hole
    EXPECT_EQ(ranged.depthMask().at<uchar>(3, 0), 255); // image edge does not erode
}

TEST(RGBDProcessor, RangeToDepthAndBilateralFilter)
{
    auto calibration = smallCalibration({8, 6}); // f = 10, centre (4, 3)
    ntk::RGBDImage frame = depthFrame(cv::Mat(6, 8, CV_16UC1, cv::Scalar(2000)), calibration);
    ntk::RGBDProcessor processor;
    processor.setProcessorFlags(ntk::KeepRawImages | ntk::ConvertRangeToDepth);
    processor.processImage(frame);
    EXPECT_FLOAT_EQ(frame.depth().at<float>(3, 4), 2.0f); // on the axis range = depth
    // Pixel (3, 7) lies three columns off the axis: x = 3 / 10 = 0.3, so a range of 2 m becomes 2
    // / sqrt(1.09), about 1.916 m.
    EXPECT_NEAR(frame.depth().at<float>(3, 7), 2.0 / std::sqrt(0.09 + 1.0), 1e-6);

    cv::Mat noisy(6, 8, CV_16UC1, cv::Scalar(2000));
    noisy.at<uint16_t>(2, 3) = 2010;
    ntk::RGBDImage smooth = depthFrame(noisy, calibration);
    // The new flags replace the old ones. If the range conversion still ran, pixel (2, 3) would
    // drop to about 2.01 / sqrt(1.02) = 1.990 and miss the lower bound below.
    processor.setProcessorFlags(ntk::KeepRawImages | ntk::BilateralFilter);
    processor.processImage(smooth);
    EXPECT_GT(smooth.depth().at<float>(2, 3), 2.0f);
    // The upper bound asks that at least half of the 10 mm bump is gone; the lower one, that the
    // pixel keeps some weight of its own.
    EXPECT_LT(smooth.depth().at<float>(2, 3), 2.005f); // pulled towards its neighbours
}

TEST(RGBDProcessor, UndistortionCropsAndRemaps)
{
    SyntheticSensor sensor;
    sensor.depthIntrinsics = {60, 60, 40, 30, 80, 60};
    sensor.colorIntrinsics = {60, 60, 40, 30, 80, 60};
    auto calibration = sensor.makeCalibration();
    // The raw colour image is larger than the 80 x 60 of the colour intrinsics, which is what
    // calls for the crop.
    calibration->raw_rgb_size = cv::Size(100, 70);
    calibration->depth_distortion = (cv::Mat_<double>(1, 5) << 0.2, 0, 0, 0, 0);
    // The coefficients were replaced after the calibration was built, so the flag derived from
    // them has to be refreshed; the assertion makes sure the depth really counts as distorted.
    calibration->updateDistortionFlags();
    ASSERT_FALSE(calibration->zero_depth_distortion);

    ntk::RGBDImage frame;
    frame.setCalibration(calibration);
    frame.rawRgbRef() = cv::Mat(70, 100, CV_8UC3);
    // Random pixels make a crop that is off by one row or column show up as a difference.
    cv::randu(frame.rawRgbRef(), 0, 255);
    cv::Mat depth16(60, 80, CV_16UC1);
    // Depth rises by 5 mm per column and 7 mm per row, so a shift in either direction changes the
    // value. The largest, 1000 + 5 x 79 + 7 x 59 = 1808, stays well inside 16 bits.
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < 80; ++c)
            depth16.at<uint16_t>(r, c) = uint16_t(1000 + 5 * c + 7 * r);
    frame.rawDepth16bitsRef() = depth16;
    ntk::KelvoraCoreRGBDProcessor processor;
    processor.processImage(frame);
    // Colour: the centred 80x60 rectangle of the 100x70 raw image (left 10, top 5).
    EXPECT_EQ(cv::norm(frame.rgb(), frame.rawRgb()(cv::Rect(10, 5, 80, 60)), cv::NORM_INF), 0);
    // Depth: the converted metres remapped through the undistortion maps (nearest neighbour).
    cv::Mat meters, map1, map2, expected;
    depth16.convertTo(meters, CV_32F, 0.001);
    cv::initUndistortRectifyMap(calibration->depth_intrinsics, calibration->depth_distortion, cv::Mat(),
                                calibration->depth_intrinsics, cv::Size(80, 60), CV_16SC2, map1, map2);
    cv::remap(meters, expected, map1, map2, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
    EXPECT_EQ(cv::norm(frame.depth(), expected, cv::NORM_INF), 0);
    // Without this check, maps that leave each pixel in place would pass the comparison above as
    // well.
    EXPECT_GT(cv::norm(frame.depth(), meters, cv::NORM_INF), 0.01); // it did move pixels
}

TEST(RGBDProcessor, OpenniMappingResizesRegisteredImages)
{
    SyntheticSensor sensor;
    sensor.depthIntrinsics = {525, 525, 319.5, 239.5, 640, 480};
    // Exactly twice the depth camera. The centre is 639.5 and not 639 because pixel centres sit at
    // half steps: 2 x (319.5 + 0.5) - 0.5 = 639.5.
    sensor.colorIntrinsics = {1050, 1050, 639.5, 479.5, 1280, 960};
    auto calibration = sensor.makeCalibration();
    ntk::RGBDImage frame = depthFrame(cv::Mat(480, 640, CV_16UC1, cv::Scalar(1500)), calibration);
    frame.rawDepth16bitsRef().at<uint16_t>(0, 0) = 0;
    frame.rawRgbRef() = cv::Mat(960, 1280, CV_8UC3, cv::Scalar(5, 6, 7));
    // This processor has mapping among its default flags, so no option needs to be set.
    ntk::Kin4winRGBDProcessor processor;
    processor.processImage(frame);
    // Each mapped plane takes the size of the other camera: colour shrinks to the depth image and
    // depth grows to the colour image.
    ASSERT_EQ(frame.mappedRgb().size(), cv::Size(640, 480));
    ASSERT_EQ(frame.mappedDepth().size(), cv::Size(1280, 960));
    EXPECT_EQ(frame.mappedRgb().at<cv::Vec3b>(100, 100), cv::Vec3b(5, 6, 7));
    EXPECT_EQ(cv::countNonZero(frame.mappedDepth()), 1280 * 960 - 4); // hole covers 2x2
    EXPECT_FLOAT_EQ(frame.mappedDepth().at<float>(959, 1279), 1.5f);
    EXPECT_EQ(frame.mappedDepthMask().at<uchar>(1, 1), 0);

    // Equal sizes: the mapped planes are the processed ones.
    ntk::RGBDImage same = depthFrame(cv::Mat(6, 8, CV_16UC1, cv::Scalar(1500)), smallCalibration());
    same.rawRgbRef() = cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    processor.processImage(same);
    // Writing to one plane and reading the other shows that they share a buffer, so at equal sizes
    // a change to the mapped depth also changes the processed depth.
    same.mappedDepthRef().at<float>(2, 2) = 9.f;
    EXPECT_EQ(same.depth().at<float>(2, 2), 9.f);
}

// The generic mapping reprojects depth into an offset colour camera: mappedDepth agrees with the
// depth the colour camera sees of the same scene, and mappedRgb with the colour at that point.
TEST(RGBDProcessor, GenericMappingMatchesTheColourCameraView)
{
    SyntheticSensor sensor;
    Eigen::Isometry3d offset = Eigen::Isometry3d::Identity();
    offset.translate(Eigen::Vector3d(-0.05, 0.0, 0.0));
    sensor.depthToColor = offset;
    sensor.grabberType = "bvr-kr1";
    auto calibration = sensor.makeCalibration();
    const SyntheticScene scene = SyntheticScene::texturedRoom();
    const SyntheticCamera depthCamera = SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0, 0, 0.5}, {0, -0.5, -2});
    ntk::RGBDImage frame = sensor.capture(scene, depthCamera, calibration);
    ntk::RGBDProcessorParams params;
    params.grabberType = "bvr-kr1";
    // The key alone does not switch mapping on for this grabber type, so the option has to.
    params.computeMapping = true;
    auto processor = ntk::createRGBDProcessor(params);
    processor->processImage(frame);

    // The reference comes from rendering the scene at the colour camera's own position,
    // independently of the mapping under test.
    const SyntheticFrame colorView = scene.render(sensor.colorCamera(depthCamera));
    ASSERT_EQ(frame.mappedDepth().size(), cv::Size(640, 480));
    int compared = 0;
    for (int r = 20; r < 460; r += 9)
        for (int c = 40; c < 600; c += 11) {
            const float mapped = frame.mappedDepth().at<float>(r, c);
            if (mapped == 0)
                continue; // not every colour pixel receives a depth sample
            // Away from depth edges the two agree to the depth quantisation plus a pixel's slope.
            const float seen = colorView.depth.at<float>(r, c);
            // The 3 x 3 neighbourhood measures how steep the scene is here. The loop bounds keep
            // it inside the image.
            cv::Mat patch = colorView.depth(cv::Rect(c - 1, r - 1, 3, 3));
            double lo, hi;
            cv::minMaxLoc(patch, &lo, &hi);
            // A spread above 5 cm means a depth edge or a steep surface, where a shift of one
            // pixel could change the depth by more than the test allows.
            if (hi - lo > 0.05)
                continue;
            EXPECT_NEAR(mapped, seen, 0.01 + (hi - lo)) << r << "," << c;
            ++compared;
        }
    // The grid has 49 x 51 = 2499 samples. This bound keeps the test from passing because nearly
    // all of them were skipped.
    EXPECT_GT(compared, 1500);
    EXPECT_EQ(frame.mappedRgb().size(), cv::Size(640, 480));
    // countNonZero takes a single channel, so the image is viewed as 640 x 480 x 3 separate bytes;
    // more than two thirds of them must be set.
    EXPECT_GT(cv::countNonZero(frame.mappedRgb().reshape(1)), 640 * 480 * 2);
}

// A colour camera whose intrinsics project every point to NaN or far outside the image (a damaged
// calibration file) maps nothing, rather than converting such coordinates to pixels.
TEST(RGBDProcessor, GenericMappingSkipsProjectionsOutsideAnyPixel)
{
    // NaN needs its own case because each ordered comparison with it is false, so a check that
    // only rejects coordinates below or above the image would let it through.
    for (const double focal : {1e30, double(kNaN), -1e30}) {
        SyntheticSensor sensor;
        sensor.depthIntrinsics = {10, 10, 4, 3, 8, 6};
        sensor.colorIntrinsics = {focal, focal, 4, 3, 8, 6};
        Eigen::Isometry3d offset = Eigen::Isometry3d::Identity();
        // Column 4 looks straight ahead, so without the shift it would project to the principal
        // point whatever the focal length. With it, x is -0.05 at 1.5 m, and a focal length of
        // 1e30 puts the point about 3e28 pixels away, which no int can hold.
        offset.translate(Eigen::Vector3d(-0.05, 0.0, 0.0)); // a colour camera beside the depth one
        sensor.depthToColor = offset;
        sensor.grabberType = "bvr-kr1";
        ntk::RGBDImage frame = depthFrame(cv::Mat(6, 8, CV_16UC1, cv::Scalar(1500)), sensor.makeCalibration());
        frame.rawRgbRef() = cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3));
        ntk::RGBDProcessorParams params;
        params.grabberType = "bvr-kr1";
        params.computeMapping = true;
        ntk::createRGBDProcessor(params)->processImage(frame);
        // The mapped plane must still exist at the full colour size, filled with zeros, rather
        // than be left empty.
        ASSERT_EQ(frame.mappedDepth().size(), cv::Size(8, 6)) << focal;
        // Seen from beside, no ray passes through the principal point: nothing lands in the image.
        EXPECT_EQ(cv::countNonZero(frame.mappedDepth()), 0) << focal;
    }
}

} // namespace

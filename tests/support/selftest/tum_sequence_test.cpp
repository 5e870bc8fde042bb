#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <ntk/camera/sensor_rgbd_processors.h>

#include <gtest/gtest.h>

#include <QFileInfo>

#include <opencv2/core.hpp>

namespace {

using testsupport::TumSequence;

TEST(TumSequence, ReadsFramesDepthAndGroundTruth)
{
    if (!QFileInfo::exists(TumSequence::sharedExcerptPath() + "/associations.txt"))
        GTEST_SKIP() << "recorded data not present";
    TumSequence sequence;
    std::string error;
    ASSERT_TRUE(sequence.open(TumSequence::sharedExcerptPath(), &error)) << error;
    EXPECT_EQ(sequence.size(), 240u);
    const cv::Mat depth = sequence.loadDepthMeters(0);
    ASSERT_EQ(depth.size(), cv::Size(640, 480));
    // Median depth of the first frame is about 0.92 m, most pixels measured.
    EXPECT_GT(cv::countNonZero(depth), 640 * 480 / 2);
    cv::Mat valid = depth.reshape(1, 1).clone();
    std::vector<float> values(valid.begin<float>(), valid.end<float>());
    values.erase(std::remove(values.begin(), values.end(), 0.f), values.end());
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    EXPECT_NEAR(values[values.size() / 2], 0.92, 0.1);
    EXPECT_EQ(sequence.loadColor(0).type(), CV_8UC3);

    // Every frame has a pose; consecutive poses are close (30 Hz) and the camera moves little.
    for (size_t i = 0; i < sequence.size(); ++i)
        ASSERT_TRUE(sequence.frame(i).hasGroundTruth) << i;
    const auto step = sequence.frame(0).pose.distanceTo(sequence.frame(1).pose);
    EXPECT_LT(step.first, 0.02);
    EXPECT_LT(step.second, 0.1);
    const auto span = sequence.frame(0).pose.distanceTo(sequence.frame(sequence.size() - 1).pose);
    EXPECT_LT(span.first, 0.25);

    // The ground-truth camera centre, recovered from the world-to-camera pose, is the recorded
    // position of the first sample at its own time stamp.
    ntk::Pose3D atSample;
    ASSERT_TRUE(sequence.groundTruthPose(1305031233.6132, atSample));
    const cv::Vec3f centre = atSample.inverted().cameraTranslation();
    EXPECT_NEAR(centre[0], 1.2759, 1e-3);
    EXPECT_NEAR(centre[1], 0.6137, 1e-3);
    EXPECT_NEAR(centre[2], 1.5201, 1e-3);
    EXPECT_FALSE(sequence.groundTruthPose(1.0, atSample));
}

// A recorded frame converted to a frame directory loads back with its depth, colour and
// ground-truth pose, and processes into metric depth.
TEST(TumSequence, FramesConvertToFrameDirectories)
{
    if (!QFileInfo::exists(TumSequence::sharedExcerptPath() + "/associations.txt"))
        GTEST_SKIP() << "recorded data not present";
    TumSequence sequence;
    ASSERT_TRUE(sequence.open(TumSequence::sharedExcerptPath()));
    testsupport::TempDir dir("tum");
    const auto calibration = TumSequence::makeCalibration();
    sequence.writeFrameDirectory(10, dir.file("view-10"), calibration);

    const auto processor = ntk::createRGBDProcessor(ntk::RGBDProcessorParams());
    ntk::RGBDImage frame(dir.file("view-10"), ntk::Ptr<ntk::RGBDCalibration>(), processor.get());
    EXPECT_EQ(frame.info().serial, "tum_fr1");
    EXPECT_NEAR(frame.info().timestamp, (sequence.frame(10).rgbTimestamp - sequence.frame(0).rgbTimestamp) * 1000, 1);
    EXPECT_EQ(cv::norm(frame.rawDepth16bits(), sequence.loadDepth16(10), cv::NORM_INF), 0);
    EXPECT_LT(cv::norm(frame.depth(), sequence.loadDepthMeters(10), cv::NORM_INF), 1e-6);
    const auto distance = frame.info().estimatedPose.distanceTo(sequence.frame(10).pose);
    EXPECT_LT(distance.first, 1e-4);
    EXPECT_LT(distance.second, 1e-4);
}

TEST(TumSequence, MissingFolderIsReported)
{
    TumSequence sequence;
    std::string error;
    EXPECT_FALSE(sequence.open("/nonexistent/tum", &error));
    EXPECT_FALSE(error.empty());
}

} // namespace

#include "alignment_scene.h"

#include "evaluation/AlignmentErrors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

// The error figures of an alignment, worked by hand on small pose lists.

namespace {

using namespace alignment_test;

StampedPose sampleAt(double timestamp, double angleZ, const Eigen::Vector3d& position)
{
    StampedPose s;
    s.pose = pose3fOf(isometryOf(angleZ, Eigen::Vector3d::UnitZ(), position));
    s.timestamp = timestamp;
    return s;
}

// n samples dt apart turning by `turn` rad and moving 0.1 along y per step.
bv::PoseTrajectory walk(int n, double dt, double turn)
{
    bv::PoseTrajectory out;
    for (int i = 0; i < n; ++i)
        out.push_back(sampleAt(i * dt, i * turn, {0.0, 0.1 * i, 0.0}));
    return out;
}

bv::TrajectoryAlignmentResult figuresOf(const bv::PoseTrajectory& a, const bv::PoseTrajectory& b,
                                        const std::vector<double>& windows = {})
{
    bv::TrajectoryAlignmentResult result;
    result.relativeErrorWindows = windows;
    bv::computeErrorFigures(a, b, Pose3f::identity(), Pose3f::identity(), 1.0, result);
    return result;
}

TEST(AlignmentErrors, ConstantOffsetAndRotation)
{
    const bv::PoseTrajectory a = walk(10, 0.1, 0.0);
    bv::PoseTrajectory shiftedX = a;
    for (StampedPose& s : shiftedX)
        s.pose = s.pose * Pose3f::fromTranslation(1.0f, 0.0f, 0.0f);
    bv::PoseTrajectory turned = a;
    for (StampedPose& s : turned)
        s.pose = s.pose * pose3fOf(isometryOf(10 * kDegree, Eigen::Vector3d::UnitZ(), {0, 0, 0}));

    const bv::TrajectoryAlignmentResult offset = figuresOf(a, shiftedX);
    EXPECT_NEAR(offset.rmseTranslationError, 1.0, 1e-6);
    EXPECT_NEAR(offset.maxTranslationError, 1.0, 1e-6);
    EXPECT_NEAR(offset.meanTranslationErrorPerAxis[0], 1.0, 1e-6);
    EXPECT_NEAR(offset.meanTranslationErrorPerAxis[1], 0.0, 1e-6);
    EXPECT_NEAR(offset.meanTranslationErrorPerAxis[2], 0.0, 1e-6);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(offset.standardDeviationTranslationErrorPerAxis[axis], 0.0, 1e-6);
    EXPECT_NEAR(offset.driftTranslationError, 0.0, 1e-6);
    EXPECT_NEAR(offset.driftRotationError, 0.0, 1e-3);
    EXPECT_NEAR(offset.rmseRotationError, 0.0, 1e-3);
    ASSERT_EQ(offset.translationErrors.size(), a.size());
    EXPECT_NEAR(offset.translationErrors[4], 1.0, 1e-6);

    const bv::TrajectoryAlignmentResult rotation = figuresOf(a, turned);
    EXPECT_NEAR(rotation.maxRotationError, 10.0, 1e-4);
    EXPECT_NEAR(rotation.rmseRotationError, 10.0, 1e-4);
    EXPECT_NEAR(rotation.meanAngleErrorPerAxis[0], 0.0, 1e-4);
    EXPECT_NEAR(rotation.meanAngleErrorPerAxis[1], 0.0, 1e-4);
    EXPECT_NEAR(rotation.meanAngleErrorPerAxis[2], 10.0, 1e-4);
    EXPECT_NEAR(rotation.rmseTranslationError, 0.0, 1e-6);
    EXPECT_NEAR(rotation.driftRotationError, 0.0, 1e-3);
}

TEST(AlignmentErrors, ConsecutiveMotionRateIsTheAngleOverTheStep)
{
    // Trajectory 1 turns 10° more than trajectory 0 between frames 1/30 s apart: 300°/s (the
    // wrap belongs to the angle, not to the rate).
    const double dt = 1.0 / 30.0;
    const bv::PoseTrajectory a = walk(6, dt, 0.0);
    const bv::PoseTrajectory b = walk(6, dt, 10 * kDegree);
    const bv::TrajectoryAlignmentResult result = figuresOf(a, b);
    EXPECT_NEAR(result.meanRelativeRotationError, 300.0, 0.05);
    // An angle beyond 180° per step is the shorter one: 350° more is −10°.
    const bv::TrajectoryAlignmentResult wrapped = figuresOf(a, walk(6, dt, 350 * kDegree));
    EXPECT_NEAR(wrapped.meanRelativeRotationError, 300.0, 0.05);
    // 0.1 m of travel per step against none: 3 m/s.
    bv::PoseTrajectory still = a;
    for (StampedPose& s : still)
        s.pose = a[0].pose;
    EXPECT_NEAR(figuresOf(still, a).meanRelativeTranslationError, 3.0, 1e-4);
}

TEST(AlignmentErrors, AngularSpeedBins)
{
    struct Case {
        double degreesPerStep; // at 100 Hz
        int bin;
    };
    const Case cases[] = {{0.0, 0}, {0.3, 0}, {3.1, 6}, {7.2, 14}, {8.0, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degreesPerStep);
        const bv::PoseTrajectory a = walk(5, 0.01, c.degreesPerStep * kDegree);
        bv::PoseTrajectory b = a;
        for (StampedPose& s : b)
            s.pose = s.pose * Pose3f::fromTranslation(0.0f, 0.0f, 0.5f);
        const bv::TrajectoryAlignmentResult result = figuresOf(a, b);
        ASSERT_EQ(result.rotationErrorsByAngularSpeed.size(), 15u);
        EXPECT_EQ(result.rotationErrorsByAngularSpeed[14].centre, 725.0);
        for (int k = 0; k < 15; ++k) {
            const bv::AngularSpeedBin& bin = result.translationErrorsByAngularSpeed[std::size_t(k)];
            EXPECT_EQ(bin.count, k == c.bin ? 4 : 0) << "bin " << k;
            EXPECT_NEAR(bin.sum, k == c.bin ? 4 * 0.25 : 0.0, 1e-6) << "bin " << k;
        }
    }
    // A repeated timestamp, or one that steps back, has no speed and lands in no bin (a step
    // back made a negative bin index that wrote before the bins).
    for (const double third : {0.01, 0.0}) {
        bv::PoseTrajectory uneven = walk(3, 0.01, 0.01);
        uneven[2].timestamp = third;
        const bv::TrajectoryAlignmentResult result = figuresOf(uneven, uneven);
        ASSERT_EQ(result.rotationErrorsByAngularSpeed.size(), 15u);
        int counted = 0;
        for (const bv::AngularSpeedBin& bin : result.rotationErrorsByAngularSpeed)
            counted += bin.count;
        EXPECT_EQ(counted, 1) << third;
    }
}

TEST(AlignmentErrors, NoPairsAndTooFewForTheDrift)
{
    bv::TrajectoryAlignmentResult none = figuresOf({}, {}, {1.0});
    EXPECT_TRUE(std::isnan(none.rmseTranslationError));
    EXPECT_TRUE(std::isnan(none.meanAngleErrorPerAxis[0]));
    EXPECT_EQ(none.maxTranslationError, -10000.0);
    EXPECT_EQ(none.maxRotationError, -10000.0 * bv::kDegreesPerRadian);
    EXPECT_EQ(none.meanRelativeTranslationError, 0.0);
    EXPECT_EQ(none.meanRelativeRotationError, 0.0);
    EXPECT_TRUE(std::isnan(none.driftTranslationError));
    EXPECT_TRUE(none.relativeErrorWindowResults.empty());

    const bv::PoseTrajectory three = walk(3, 0.5, 0.0);
    const bv::TrajectoryAlignmentResult few = figuresOf(three, three, {1.0});
    EXPECT_EQ(few.rmseTranslationError, 0.0);
    EXPECT_TRUE(std::isnan(few.driftTranslationError));
    EXPECT_TRUE(few.relativeErrorWindowResults.empty());
}

TEST(AlignmentErrors, RelativeErrorsPerWindowByHand)
{
    // Five samples 0.5 s apart along x; trajectory 1 moves 0, 1.1, 2.0, 3.4, 4.5. With 1 s
    // windows the segments are (0, 2), (1, 3), (2, 4): endpoint errors 0, 0.3, 0.5.
    bv::PoseTrajectory a, b;
    const double xb[] = {0.0, 1.1, 2.0, 3.4, 4.5};
    for (int i = 0; i < 5; ++i) {
        a.push_back(sampleAt(0.5 * i, 0.0, {double(i), 0.0, 0.0}));
        b.push_back(sampleAt(0.5 * i, 0.0, {xb[i], 0.0, 0.0}));
    }
    bv::TrajectoryAlignmentResult result;
    result.relativeErrorWindows = {1.0, 5.0};
    result.translationHistogramBinWidth = 0.2;
    result.translationHistogramBinCount = 3;
    bv::computeErrorFigures(a, b, Pose3f::identity(), Pose3f::identity(), 1.0, result);

    EXPECT_NEAR(result.driftTranslationError, 0.5, 1e-6);
    ASSERT_EQ(result.relativeErrorWindowResults.size(), 2u);
    const bv::RelativeErrorWindowResult& w = result.relativeErrorWindowResults[0];
    EXPECT_EQ(w.segmentCount, 3.0);
    EXPECT_EQ(w.windowLength, 1.0);
    EXPECT_NEAR(w.rmsTranslation, std::sqrt((0.09 + 0.25) / 3), 1e-6);
    EXPECT_NEAR(w.medianTranslation, 0.3, 1e-6); // sorted[trunc(3 · 0.5)] = sorted[1]
    EXPECT_NEAR(w.p95Translation, 0.5, 1e-6);    // sorted[trunc(3 · 0.95)] = sorted[2]
    EXPECT_NEAR(w.rmsRotation, 0.0, 1e-3);
    ASSERT_EQ(w.translationHistogram.size(), 3u);
    EXPECT_NEAR(w.translationHistogram[0].fraction, 1.0 / 3, 1e-12);
    EXPECT_NEAR(w.translationHistogram[1].fraction, 1.0 / 3, 1e-12);
    EXPECT_NEAR(w.translationHistogram[2].fraction, 1.0 / 3, 1e-12);
    EXPECT_NEAR(w.translationHistogram[2].centre, 0.5, 1e-12);
    EXPECT_TRUE(w.rotationHistogram.empty()); // width 0: no histogram
    // Segment RMS: (0, 2) sqrt((0.01 + 0)/2), (1, 3) sqrt((0.01 + 0.09)/2), (2, 4)
    // sqrt((0.16 + 0.25)/2); the first falls in bin 0, the others in bin 1 and 2.
    // One walk from a start serves every end: (2, 3) and (2, 4) together as each alone.
    std::vector<bv::RelativePoseError> endpoints;
    const std::vector<bv::SegmentError> segments =
        bv::segmentRelativeError(a, b, Pose3d::identity(), 1.0, 2, {3, 4}, &endpoints);
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[1].squaredTranslation,
              bv::relativePoseError(a, b, Pose3d::identity(), 1.0, 2, 4).squaredTranslation);
    EXPECT_EQ(endpoints[1].timeSpan, 1.0);
    EXPECT_NEAR(segments[0].rmsTranslation, 0.4, 1e-6);
    EXPECT_NEAR(segments[1].rmsTranslation, std::sqrt(0.41 / 2), 1e-6);
    EXPECT_EQ(bv::segmentRelativeError(a, b, Pose3d::identity(), 1.0, 2, {4})[0].rmsTranslation,
              segments[1].rmsTranslation);
    EXPECT_THROW(bv::segmentRelativeError(a, b, Pose3d::identity(), 1.0, 2, {4, 3}), std::invalid_argument);
    EXPECT_THROW(bv::segmentRelativeError(a, b, Pose3d::identity(), 1.0, 2, {5}), std::out_of_range);
    EXPECT_NEAR(w.segmentTranslationHistogram[0].fraction, 1.0 / 3, 1e-12);
    EXPECT_NEAR(w.segmentTranslationHistogram[1].fraction, 1.0 / 3, 1e-12);
    EXPECT_NEAR(w.segmentTranslationHistogram[2].fraction, 1.0 / 3, 1e-12);

    // No segment lasts 5 s: the record stays as created.
    EXPECT_TRUE(std::isnan(result.relativeErrorWindowResults[1].rmsTranslation));
    EXPECT_TRUE(result.relativeErrorWindowResults[1].translationHistogram.empty());

    EXPECT_THROW(bv::relativePoseError(a, b, Pose3d::identity(), 1.0, 0, 5), std::out_of_range);
}

// Each window start takes the first later sample whose span lies within the window's
// tolerance (10 %), also on uneven sampling, and a start without one is left out; a window that is
// no finite length matches nothing; many windows over a long trajectory give every start its
// match.
TEST(AlignmentErrors, WindowsTakeTheFirstSampleWithinTheirTolerance)
{
    // Times 0, 0.3, 0.95, 1.02, 1.5, 2.0; trajectory 1 off along x by e_i. With 1 s windows
    // ([0.9, 1.1]) the segments are (0, 2), (2, 5), (3, 5); from 0.3 the next sample is 1.2 s on.
    const double times[] = {0.0, 0.3, 0.95, 1.02, 1.5, 2.0};
    const double offsets[] = {0.0, 0.0, 0.2, 0.5, 0.0, 1.0};
    bv::PoseTrajectory a, b;
    for (int i = 0; i < 6; ++i) {
        a.push_back(sampleAt(times[i], 0.0, {double(i), 0.0, 0.0}));
        b.push_back(sampleAt(times[i], 0.0, {double(i) + offsets[i], 0.0, 0.0}));
    }
    const double nan = std::nan("");
    const bv::TrajectoryAlignmentResult result = figuresOf(a, b, {1.0, nan});
    ASSERT_EQ(result.relativeErrorWindowResults.size(), 2u);
    EXPECT_EQ(result.relativeErrorWindowResults[0].segmentCount, 3.0);
    EXPECT_NEAR(result.relativeErrorWindowResults[0].rmsTranslation, std::sqrt((0.04 + 0.64 + 0.25) / 3), 1e-6);
    EXPECT_TRUE(std::isnan(result.relativeErrorWindowResults[1].segmentCount));

    // 2,000 samples 10 ms apart and 500 windows from 0.02 s to 10 s: a window of k·20 ms has a
    // segment from every start at least 0.9 of it before the last sample.
    const bv::PoseTrajectory long0 = walk(2000, 0.01, 0.001);
    bv::PoseTrajectory long1 = long0;
    for (StampedPose& s : long1)
        s.pose = s.pose * Pose3f::fromTranslation(0.01f, 0.0f, 0.0f);
    std::vector<double> windows;
    for (int k = 1; k <= 500; ++k)
        windows.push_back(0.02 * k);
    const bv::TrajectoryAlignmentResult many = figuresOf(long0, long1, windows);
    ASSERT_EQ(many.relativeErrorWindowResults.size(), 500u);
    for (int k : {1, 199, 298, 397, 496}) // 0.9 of each window is no whole number of steps
        EXPECT_EQ(many.relativeErrorWindowResults[size_t(k - 1)].segmentCount, double(2000 - int(std::ceil(1.8 * k))))
            << k;
}

TEST(AlignmentErrors, PercentilesAndHistograms)
{
    EXPECT_EQ(bv::percentiles({3.0, 1.0}, {0.5f}), std::vector<double>{3.0});
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i)
        twenty.push_back(i);
    EXPECT_EQ(bv::percentiles(twenty, {0.5f, 0.95f}), (std::vector<double>{11.0, 20.0}));
    EXPECT_TRUE(std::isnan(bv::percentiles({}, {0.5f})[0]));

    bv::ErrorHistogram h;
    // On a boundary the upper bin; beyond the last bin the last; NaN nowhere.
    bv::fillHistogram({0.5, 1.0, 7.0, std::nan("")}, 0.5, 3, 1.0, false, h);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].fraction, 0.0);
    EXPECT_EQ(h[1].fraction, 0.25);
    EXPECT_EQ(h[2].fraction, 0.5);
    EXPECT_EQ(h[1].centre, 0.75);
    bv::fillHistogram({4.0}, 1.0, 3, 0.5, true, h); // sqrt(4) · 0.5 = 1
    EXPECT_EQ(h[1].fraction, 1.0);
    for (double width : {0.0, -1.0, std::nan("")}) {
        bv::fillHistogram({1.0}, width, 3, 1.0, false, h);
        EXPECT_TRUE(h.empty());
    }
    bv::fillHistogram({1.0}, 1.0, 0, 1.0, false, h);
    EXPECT_TRUE(h.empty());
}

TEST(AlignmentErrors, PairsLookTrajectory0UpAtTheShiftedTimes)
{
    // Trajectory 1 is trajectory 0 0.25 s later: with that offset every pair matches; a sample of
    // trajectory 1 outside trajectory 0 under the offset has no partner.
    const bv::PoseTrajectory a = walk(11, 0.1, 0.05);
    bv::PoseTrajectory b = a;
    for (StampedPose& s : b)
        s.timestamp += 0.25;
    bv::TrajectoryAlignmentResult result;
    bv::computeAlignmentErrors(a, b, Pose3f::identity(), Pose3f::identity(), 1.0, 0.25, 0.5,
                               result);
    EXPECT_EQ(result.translationErrors.size(), b.size());
    EXPECT_NEAR(result.rmseTranslationError, 0.0, 1e-6);
    bv::computeAlignmentErrors(a, b, Pose3f::identity(), Pose3f::identity(), 1.0, 0.0, 0.5,
                               result);
    EXPECT_EQ(result.translationErrors.size(), 8u); // 0.25 .. 0.95 of 0.25 .. 1.25
    EXPECT_GT(result.rmseTranslationError, 0.01);
}

TEST(AlignmentErrors, ArvrFiguresNeedTwentyFiveFilteredPairs)
{
    const bv::PoseTrajectory a = walk(40, 0.01, 0.0);
    bv::TrajectoryAlignmentResult result;
    result.world1FromWorld0DriftOptimized = Pose3f::identity();
    result.device0FromDevice1DriftOptimized = Pose3f::identity();
    result.time1FromTime0 = 0.0;
    result.scaleWorld1FromWorld0 = 1.0;
    // Trajectory 1 drifts 1 cm per sample along its own x.
    bv::PoseTrajectory b = a;
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i].pose = b[i].pose * Pose3f::fromTranslation(0.01f * float(i), 0.0f, 0.0f);
    ASSERT_TRUE(bv::computeArvrAlignmentErrors(a, b, result).ok());
    // The last sample has no later neighbour: 39 pairs.
    EXPECT_EQ(result.arvrSampleCount, 39);
    EXPECT_NEAR(result.arvrAlignmentMeanRotationErrorDegrees, 0.0, 1e-3);
    // |x| = 0.01·i: a mean of 100 · 0.01 · (0 + ... + 38) / (3 · 39) cm.
    EXPECT_NEAR(result.arvrAlignmentMeanTranslationErrorCm, 741.0 / 117.0, 0.05);
    EXPECT_NEAR(result.arvrAlignmentMaxTranslationErrorCm, 38.0, 0.5);

    bv::TrajectoryAlignmentResult few = result;
    few.arvrSampleCount = 0;
    few.arvrAlignmentMeanRotationErrorDegrees = bv::unsetDouble();
    const bv::PoseTrajectory short0(a.begin(), a.begin() + 24);
    EXPECT_FALSE(bv::computeArvrAlignmentErrors(short0, b, few).ok());
    EXPECT_EQ(few.arvrSampleCount, 0);
    EXPECT_TRUE(std::isnan(few.arvrAlignmentMeanRotationErrorDegrees));
}

} // namespace

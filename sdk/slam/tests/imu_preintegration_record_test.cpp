// The pre-integration record itself: a fresh record is NaN throughout, a move hands the sample
// vectors over and leaves the source's empty, assign copies everything.

#include "slam/records/ImuPreintegration.h"

#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace {

using bv::slam::ImuPreintegration;

// One number anywhere in the range makes it false. An empty range counts as all NaN, so a true
// result says nothing about the size.
template <typename Values>
bool allNaN(const Values& values)
{
    for (double v : values)
        if (!std::isnan(v))
            return false;
    return true;
}

// A record with a value in every field and two pending samples.
ImuPreintegration filledRecord()
{
    ImuPreintegration r;
    r.deltaRotation = {0.0, 0.0, 0.0, 1.0};
    r.deltaVelocity = {1.0, 2.0, 3.0};
    r.covariance1.fill(0.5);
    r.startTime = 10.0;
    r.endTime = 10.1;
    r.jPositionAccelBias.fill(-0.25);
    r.sqrtInformation2.fill(4.0);
    r.gyroBias = {0.01, 0.02, 0.03};
    // One loop fills both lists, so they stay index-aligned, and the two stamps equal the record's
    // start and end times. The second gyroscope z of 0.3 and the second accelerometer y of -1 are
    // read back by the tests below.
    for (double t : {10.0, 10.1}) {
        r.pendingSamples.gyroscope.push_back(kvtest::ImuFixture::imuValues(t, 0.1, 0.2, 0.3));
        r.pendingSamples.accelerometer.push_back(kvtest::ImuFixture::imuValues(t, 0, -1, 0));
    }
    r.pendingBiases.accelBias = {0.4, 0.5, 0.6};
    r.integratedLate = 1;
    return r;
}

TEST(ImuPreintegrationRecord, FreshRecordIsNaNThroughoutWithoutSamples)
{
    const ImuPreintegration r;
    // The two integer flags cannot hold NaN, so zero is their unset value.
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.integratedLate, 0);
    EXPECT_TRUE(r.pendingSamples.gyroscope.empty());
    EXPECT_TRUE(r.pendingSamples.accelerometer.empty());
    EXPECT_TRUE(std::isnan(r.startTime) && std::isnan(r.endTime));
    EXPECT_TRUE(allNaN(r.deltaRotation));
    // A braced list of pointers deduces only one element type, so the fields are grouped by type
    // into three loops. The four-element rotation is checked alone for the same reason. A new
    // field must join the loop of its own type.
    for (const auto* v : {&r.deltaRotationVector, &r.deltaVelocity, &r.deltaPosition,
                          &r.accelBias, &r.gyroBias, &r.pendingBiases.gyroBias,
                          &r.pendingBiases.accelBias, &r.pendingBiases.gravity})
        EXPECT_TRUE(allNaN(*v));
    for (const auto* m : {&r.covariance1, &r.covariance2, &r.sqrtInformation1, &r.sqrtInformation2})
        EXPECT_TRUE(allNaN(*m));
    for (const auto* m : {&r.jRotationGyroBias, &r.jVelocityGyroBias, &r.jPositionGyroBias,
                          &r.jVelocityAccelBias, &r.jPositionAccelBias,
                          &r.rotationSqrtInformation1, &r.rotationSqrtInformation2})
        EXPECT_TRUE(allNaN(*m));
}

TEST(ImuPreintegrationRecord, MoveTakesTheSamplesAndEmptiesTheSource)
{
    ImuPreintegration source = filledRecord();
    // The copy has to be taken before the move, because the source no longer holds its samples
    // afterwards.
    const ImuPreintegration expected = source;

    ImuPreintegration moved(std::move(source));
    // Reading the source after the move is deliberate: empty lists with unchanged values are the
    // state that a move promises here.
    EXPECT_TRUE(source.pendingSamples.gyroscope.empty());
    EXPECT_TRUE(source.pendingSamples.accelerometer.empty());
    EXPECT_EQ(source.deltaVelocity, expected.deltaVelocity); // values are copied, not cleared
    EXPECT_EQ(moved.pendingSamples.gyroscope.size(), 2u);
    EXPECT_EQ(moved.pendingSamples.accelerometer[1].y, -1.0);
    EXPECT_EQ(moved.deltaVelocity, expected.deltaVelocity);
    EXPECT_EQ(moved.covariance1, expected.covariance1);
    EXPECT_EQ(moved.jPositionAccelBias, expected.jPositionAccelBias);
    EXPECT_EQ(moved.sqrtInformation2, expected.sqrtInformation2);
    EXPECT_EQ(moved.pendingBiases.accelBias, expected.pendingBiases.accelBias);
    EXPECT_EQ(moved.integratedLate, 1);

    // Move assignment is a separate path from move construction. The record emptied here is the
    // one that was just filled by the first move.
    ImuPreintegration assignedByMove;
    assignedByMove = std::move(moved);
    EXPECT_TRUE(moved.pendingSamples.gyroscope.empty());
    EXPECT_EQ(assignedByMove.pendingSamples.gyroscope.size(), 2u);
    EXPECT_EQ(assignedByMove.endTime, 10.1);
}

TEST(ImuPreintegrationRecord, AssignCopiesEveryFieldAndTheSamples)
{
    const ImuPreintegration source = filledRecord();
    ImuPreintegration copy;
    copy.assign(source);
    EXPECT_EQ(copy.deltaRotation, source.deltaRotation);
    EXPECT_EQ(copy.covariance1, source.covariance1);
    EXPECT_EQ(copy.gyroBias, source.gyroBias);
    EXPECT_EQ(copy.startTime, 10.0);
    ASSERT_EQ(copy.pendingSamples.gyroscope.size(), 2u);
    EXPECT_EQ(copy.pendingSamples.gyroscope[1].z, 0.3);
    EXPECT_EQ(source.pendingSamples.gyroscope.size(), 2u);
    // Assigning a record to itself must keep both samples; a copy that cleared its target first
    // would lose them here.
    copy.assign(copy);
    EXPECT_EQ(copy.pendingSamples.accelerometer.size(), 2u);
    // The capacity is checked as well as the size: clearing gives the memory back and leaves the
    // integrated values alone.
    copy.clearSamples();
    EXPECT_TRUE(copy.pendingSamples.empty());
    EXPECT_EQ(copy.pendingSamples.gyroscope.capacity(), 0u);
    EXPECT_EQ(copy.deltaVelocity, source.deltaVelocity);
}

TEST(ImuPreintegrationRecord, LiveRecordStartsUnset)
{
    const bv::slam::LiveImuRecord live;
    EXPECT_FALSE(live.startFrame.isValid());
    // An unset frame id is recognised by its first word, which holds a reserved value and not
    // zero.
    EXPECT_EQ(live.startFrame.w0, bv::slam::FrameId::kUnsetWord);
    EXPECT_TRUE(live.startPose.hasNaN());
    EXPECT_EQ(live.preintegration.valid, 0);
}

} // namespace

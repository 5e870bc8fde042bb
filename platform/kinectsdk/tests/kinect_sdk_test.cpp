/*
 * Exercises the fixed projections, the error raised without a runtime and the waits on several
 * events, none of which needs a sensor.
 */
#include <kinectsdk/kinect_sdk.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(KinectSdk, FixedProjectionsInvertEachOther)
{
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{640, 480}, {320, 240}}) {
        SCOPED_TRACE(w);
        int column = 0, row = 0;
        // On the optical axis the x and y terms vanish and the centre remains; the 0.5 added for
        // rounding is cut off by the conversion to int.
        kinectsdk::skeletonToDepthImage(0, 0, 1, w, h, &column, &row);
        EXPECT_EQ(column, w / 2);
        EXPECT_EQ(row, h / 2);
        // A point 0.1 m right and 0.05 m up at 0.8 m: right of and above the centre.
        kinectsdk::skeletonToDepthImage(0.1f, 0.05f, 0.8f, w, h, &column, &row);
        EXPECT_GT(column, w / 2);
        EXPECT_LT(row, h / 2);
        float x, y, z;
        kinectsdk::depthImageToSkeleton(column, row, uint16_t(800 << 3), w, h, &x, &y, &z);
        EXPECT_FLOAT_EQ(z, 0.8f);
        // Within one pixel of the original point.
        EXPECT_NEAR(x, 0.1f, 0.8f * 0.003501f * 320.0f / w + 1e-3f);
        EXPECT_NEAR(y, 0.05f, 0.8f * 0.003501f * 240.0f / h + 1e-3f);
    }
    // Starting from 7 proves that the call itself writes the zeros.
    int column = 7, row = 7;
    kinectsdk::skeletonToDepthImage(1, 1, 0, 640, 480, &column, &row);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(row, 0);
}

TEST(KinectSdk, ReportsItselfNotLoadableWithoutARuntime)
{
    // The null runtime stays installed after this test.
    kinectsdk::installRuntime(nullptr);
    EXPECT_THROW(kinectsdk::runtime(), kinectsdk::LoadError);
}

TEST(KinectEvent, WaitsForAnyOfSeveralEvents)
{
    kinectsdk::Event manual(true), automatic(false);
    kinectsdk::Event* events[] = {&manual, &automatic};
    // A time-out of 0 polls: the call looks at the events and returns without a lasting wait.
    EXPECT_EQ(kinectsdk::waitForAnyEvent(events, 2, 0), -1);
    automatic.set();
    EXPECT_EQ(kinectsdk::waitForAnyEvent(events, 2, 0), 1);
    EXPECT_EQ(kinectsdk::waitForAnyEvent(events, 2, 0), -1) << "an automatic event resets when seen";
    manual.set();
    EXPECT_EQ(kinectsdk::waitForAnyEvent(events, 2, 0), 0);
    EXPECT_EQ(kinectsdk::waitForAnyEvent(events, 2, 0), 0) << "a manual event stays signalled";
    // Left signalled, the manual event at index 0 would win over the automatic one in the next
    // wait.
    manual.reset();
    // Either order of set() and wait passes, because the signal is kept in the event until a wait
    // sees it.
    std::thread setter([&] { automatic.set(); });
    EXPECT_EQ(kinectsdk::waitForAnyEvent(events, 2, -1), 1);
    setter.join();
}

} // namespace

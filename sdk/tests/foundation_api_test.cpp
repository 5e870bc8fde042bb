#include <KV/BVDispatchDependentObject.h>
#include <KV/ClockSynchronizerToHost.h>
#include <KV/PerformanceMonitor.h>
#include <KV/Profiling.h>
#include <KV/Utilities.h>
#include <KV/VisualLogging.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// An application object that needs the library's worker queue, as a user of the library writes it.
class Session : public KV::BVDispatchDependentObject
{
};

// The foundation's classes and functions are usable through the shared library alone.
TEST(KelvoraFoundationApiTest, IsUsableThroughTheSharedLibrary)
{
    {
        std::unique_ptr<KV::BVDispatchDependentObject> session = std::make_unique<Session>();
        EXPECT_NE(dynamic_cast<Session*>(session.get()), nullptr);
    }

    KV::PerformanceMonitor monitor;
    monitor.addSampleWithTimestamp(0, 1);
    monitor.addSampleWithTimestamp(1, 3);
    EXPECT_EQ(monitor.numSamples(), 2);
    EXPECT_DOUBLE_EQ(monitor.averageFpsFromFrameCount(), 2);

    KV::ClockSynchronizerToHost synchronizer;
    EXPECT_FALSE(synchronizer.estimateClockOffset());
    synchronizer.addClockOffsetSample(0.25);
    EXPECT_TRUE(synchronizer.estimateClockOffset());
    EXPECT_EQ(synchronizer.estimatedClockOffset(), 0.25);

    KV::TimeCountDoNotUseDirectly timer("t", 0, 0);
    EXPECT_EQ(timer.elapsedMsecsNoPrint(), 0.0);

    EXPECT_TRUE(KV::floatEquals(0.5f, 0.5f));
    const double before = KV::getTimestampNow();
    EXPECT_LE(before, KV::getTimestampNow());
    EXPECT_FALSE(KV::setVisualLoggingVerbosity(4));
    EXPECT_TRUE(KV::areVisualLoggingWindowsShown());
    EXPECT_TRUE(KV::setConsoleLoggingVerbosity(1));
}

} // namespace

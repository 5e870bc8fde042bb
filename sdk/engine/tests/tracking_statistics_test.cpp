// The tracking statistics: the frame-time record, the IMU bias error series against injected
// biases with their medians, what the registry receives and when, and where the bias estimates
// come from.

#include "engine/backend/TrackingStatistics.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// A tracker whose own metrics are one value.
class MetricTracker : public bv::Tracker
{
public:
    void clearMetrics(MetricsRegistry* registry) override
    {
        registry->clear();
        registry->doubleValue("trackerOwn") = 7.0;
    }
};

bv::ImuBiasEstimate estimate(double g0, double g1, double g2, double a0, double a1, double a2)
{
    bv::ImuBiasEstimate e;
    e.gyro = {g0, g1, g2};
    e.accel = {a0, a1, a2};
    return e;
}

} // namespace

TEST(TrackingStatistics, FrameTimesKeepCountMeanAndExtremes)
{
    bv::FrameTimeStatistics times;
    EXPECT_EQ(times.count, 0.0);
    EXPECT_EQ(times.minimum, std::numeric_limits<double>::max());
    EXPECT_EQ(times.maximum, -std::numeric_limits<double>::max());
    for (double ms : {4.0, 10.0, 1.0})
        times.add(ms);
    EXPECT_EQ(times.count, 3.0);
    EXPECT_DOUBLE_EQ(times.mean, 5.0);
    EXPECT_EQ(times.minimum, 1.0);
    EXPECT_EQ(times.maximum, 10.0);
}

TEST(TrackingStatistics, BiasErrorsAgainstTheInjectedBiasesBecomeSeriesAndMedians)
{
    bv::TrackingStatistics statistics;
    const float d = 0.017453292f; // 1°/s in rad/s
    statistics.setSyntheticBiases({d, 2 * d, 3 * d}, {-0.981f, 0.0f, 1.962f});
    statistics.addFrameTime(2.0);
    statistics.addFrameTime(4.0);
    // Three frames: exact, off by a known amount, and one without an estimate.
    statistics.recordImuBiasErrors(estimate(d, 2 * d, 3 * d, -0.981, 0, 1.962), 1.0);
    statistics.recordImuBiasErrors(estimate(0, 0, 0, 0, 0, 0), 2.0);
    statistics.recordImuBiasErrors(bv::ImuBiasEstimate(), 3.0);

    MetricTracker tracker;
    MetricsRegistry registry;
    registry.doubleValue("stale") = 1.0; // the tracker's metrics start the registry afresh
    ASSERT_TRUE(statistics.addTo(&registry, &tracker, 3, false, true));
    EXPECT_FALSE(registry.hasDoubleValue("stale"));
    EXPECT_EQ(registry.doubleValue("trackerOwn"), 7.0);
    EXPECT_EQ(registry.doubleValue("stmsNumProcessedFrames"), 3.0);
    EXPECT_EQ(registry.doubleValue("averageTimePerFrame"), 3.0);

    const std::vector<std::pair<double, double>>& gyroY =
        registry.pairSeries("imuFusionGyroBiasAbsoluteErrorYDegreesPerSecond");
    ASSERT_EQ(gyroY.size(), 3u);
    EXPECT_EQ(gyroY[1].first, 2.0);
    EXPECT_NEAR(gyroY[0].second, 0.0, 1e-5);
    EXPECT_NEAR(gyroY[1].second, 2.0, 1e-5); // degrees per second
    EXPECT_TRUE(std::isnan(gyroY[2].second));
    const auto& accelZ = registry.pairSeries("imuFusionAccelBiasAbsoluteErrorZMetersPerSecondSquared");
    ASSERT_EQ(accelZ.size(), 3u);
    EXPECT_NEAR(accelZ[1].second, 1.962, 1e-6);

    // Medians of the two numbers (the upper one), NaN skipped.
    struct Median {
        const char* name;
        double value;
    } kMedians[] = {
        {"medianImuFusionGyroBiasAbsoluteErrorXDegreesPerSecond", 1.0},
        {"medianImuFusionGyroBiasAbsoluteErrorYDegreesPerSecond", 2.0},
        {"medianImuFusionGyroBiasAbsoluteErrorZDegreesPerSecond", 3.0},
        {"medianImuFusionAccelBiasAbsoluteErrorXMetersPerSecondSquared", 0.981},
        {"medianImuFusionAccelBiasAbsoluteErrorYMetersPerSecondSquared", 0.0},
        {"medianImuFusionAccelBiasAbsoluteErrorZMetersPerSecondSquared", 1.962},
    };
    for (const Median& m : kMedians) {
        ASSERT_TRUE(registry.hasDoubleValue(m.name)) << m.name;
        EXPECT_NEAR(registry.doubleValue(m.name), m.value, 1e-5) << m.name;
    }
}

TEST(TrackingStatistics, NothingIsAddedWithoutARegistryOrACollectionFlag)
{
    bv::TrackingStatistics statistics;
    MetricTracker tracker;
    EXPECT_FALSE(statistics.addTo(nullptr, &tracker, 1, true, true));
    MetricsRegistry registry;
    registry.doubleValue("kept") = 1.0;
    EXPECT_FALSE(statistics.addTo(&registry, &tracker, 1, false, false));
    EXPECT_TRUE(registry.hasDoubleValue("kept"));

    // Tracking statistics alone: the counts, no medians without series.
    ASSERT_TRUE(statistics.addTo(&registry, nullptr, 5, true, false));
    EXPECT_EQ(registry.doubleValue("stmsNumProcessedFrames"), 5.0);
    EXPECT_FALSE(registry.hasDoubleValue("medianImuFusionGyroBiasAbsoluteErrorXDegreesPerSecond"));

    // A reset clears the series but not the frame times.
    statistics.addFrameTime(6.0);
    statistics.recordImuBiasErrors(bv::ImuBiasEstimate(), 1.0);
    statistics.clearMetrics();
    MetricsRegistry after;
    ASSERT_TRUE(statistics.addTo(&after, nullptr, 1, false, true));
    EXPECT_FALSE(after.hasPairSeries("imuFusionGyroBiasAbsoluteErrorXDegreesPerSecond"));
    EXPECT_EQ(after.doubleValue("averageTimePerFrame"), 6.0);
}

TEST(TrackingStatistics, EstimatesComeFromTheWrapperFilterOrTheSparseTracker)
{
    auto allNaN = [](const bv::ImuBiasEstimate& e) {
        for (size_t i = 0; i < 3; ++i)
            if (!std::isnan(e.gyro[i]) || !std::isnan(e.accel[i]))
                return false;
        return true;
    };
    EXPECT_TRUE(allNaN(bv::estimatedImuBiases(nullptr)));
    MetricTracker plain;
    EXPECT_TRUE(allNaN(bv::estimatedImuBiases(&plain)));

    // A sparse tracker answers only while it estimates biases: the live biases of its World.
    bv::SparseConfig still;
    bv::SparseTracker fixedBiases(still, nullptr);
    EXPECT_TRUE(allNaN(bv::estimatedImuBiases(&fixedBiases)));
    bv::SparseConfig estimating;
    estimating.estimatedImuBiases = 1;
    auto sparse = std::make_unique<bv::SparseTracker>(estimating, nullptr);
    bv::slam::World& world = *sparse->world();
    world.sessionStates[world.sessionId].biases.gyroBias = {0.01, 0.02, 0.03};
    world.sessionStates[world.sessionId].biases.accelBias = {-0.5, 0.0, 0.25};
    const bv::ImuBiasEstimate live = bv::estimatedImuBiases(sparse.get());
    EXPECT_EQ(live.gyro, (std::array<double, 3>{0.01, 0.02, 0.03}));
    EXPECT_EQ(live.accel, (std::array<double, 3>{-0.5, 0.0, 0.25}));

    // A wrapper answers from its filter, not from the tracker inside: without a filter, NaN.
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = false;
    bv::TrackerWrapper wrapper(std::move(sparse), options, bv::WrapperFilterFactory());
    EXPECT_TRUE(allNaN(bv::estimatedImuBiases(&wrapper)));
}

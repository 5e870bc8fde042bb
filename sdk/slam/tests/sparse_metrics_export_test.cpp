// The sparse tracker's metrics export from the World's registry and map.

#include "base/metrics/MetricsRegistry.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/SparseMetricNames.h"
#include "slam/tracker/SparseMetricsExport.h"
#include "slam/world/World.h"
#include "slam/world/WorldAttachment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace sparse_metrics_export_test {

using bv::slam::sparseMetricName;

std::string nameOf(int text) { return sparseMetricName(text); }

TEST(SparseMetricsExport, EmptyFlagsAndRegistryExportOnlyKnownGravity)
{
    const bv::SparseConfig config;
    bv::slam::World world(config);
    MetricsRegistry out;
    out.integerValue("left over") = 3;
    bv::exportSparseMetrics(config, world, out);
    EXPECT_TRUE(out.toJson().dump().find("left over") == std::string::npos);
    EXPECT_FALSE(out.hasDoubleSeries(bv::slam::kGravityInWorldMetric));

    world.sessionId = 0;
    world.sessionStateTable()[0].biases.gravity = {0.1, -9.8, 0.2};
    bv::exportSparseMetrics(config, world, out);
    ASSERT_TRUE(out.hasDoubleSeries(bv::slam::kGravityInWorldMetric));
    EXPECT_EQ(out.doubleSeries(bv::slam::kGravityInWorldMetric), (std::vector<double>{0.1, -9.8, 0.2}));
    // Nothing else: the flagged series are not created without their flags.
    MetricsRegistry expected;
    expected.doubleSeries(bv::slam::kGravityInWorldMetric) = {0.1, -9.8, 0.2};
    EXPECT_EQ(out.toJson().dump(), expected.toJson().dump());
    EXPECT_FALSE(world.metrics.hasDoubleSeries(nameOf(1012)));
}

// The metric recorders attached to the World reach the export only behind its switch; their
// values join the double series of their names, recorder by recorder, entry by entry.
TEST(SparseMetricsExport, RecorderValuesJoinTheirSeriesWhenAsked)
{
    bv::SparseConfig config;
    bv::slam::World world(config);
    auto first = std::make_shared<bv::slam::WorldMetricRecorder>();
    first->entries = {{"a", {1.0, 2.0}}, {"b", {3.0}}, {"a", {4.0}}};
    auto second = std::make_shared<bv::slam::WorldMetricRecorder>();
    second->entries = {{"b", {5.0}}, {"c", {}}};
    world.attachments = {first, std::make_shared<bv::slam::WorldAttachment>(), nullptr, second};
    MetricsRegistry out;

    bv::exportSparseMetrics(config, world, out);
    EXPECT_FALSE(out.hasDoubleSeries("a"));
    EXPECT_FALSE(out.hasDoubleSeries("b"));

    config.exportRecorderMetrics = true;
    bv::exportSparseMetrics(config, world, out);
    EXPECT_EQ(out.doubleSeries("a"), (std::vector<double>{1.0, 2.0, 4.0}));
    EXPECT_EQ(out.doubleSeries("b"), (std::vector<double>{3.0, 5.0}));
    EXPECT_FALSE(out.hasDoubleSeries("c"));
    // Every export starts afresh: the values are not added twice.
    bv::exportSparseMetrics(config, world, out);
    EXPECT_EQ(out.doubleSeries("a"), (std::vector<double>{1.0, 2.0, 4.0}));
    // A copy of the World holds no attachments.
    EXPECT_TRUE(bv::slam::World(world).attachments.empty());
}

TEST(SparseMetricsExport, SummariesSumsAndMedians)
{
    bv::SparseConfig config;
    config.enabledFlags = {nameOf(356), nameOf(1014), nameOf(1012)};
    bv::slam::World world(config);
    world.metrics.doubleSeries(nameOf(1018)) = {0.1, 0.5, 0.9};
    world.metrics.integerSeries(nameOf(351)) = {2, 3, 5};
    world.metrics.integerSeries(nameOf(353)) = {int64_t(1) << 32 | 4, -1}; // taken as 32-bit: 4, −1
    world.metrics.doubleSeries(nameOf(355)) = {};
    world.metrics.doubleSeries(nameOf(1020)) = {};
    MetricsRegistry out;
    bv::exportSparseMetrics(config, world, out);

    ASSERT_TRUE(out.hasStatistics(nameOf(1018)));
    const bv::Histogram& h = out.statistics(nameOf(1018));
    EXPECT_DOUBLE_EQ(h.minValue, 0.1);
    EXPECT_DOUBLE_EQ(h.maxValue, 0.9);
    EXPECT_EQ(h.histogram.size(), 4u);
    EXPECT_DOUBLE_EQ(h.binWidth(), 0.2);
    EXPECT_EQ(h.totalWeight, 3.0);

    EXPECT_EQ(out.integerSeries(nameOf(351)), (std::vector<int64_t>{2, 3, 5}));
    EXPECT_EQ(out.integerValue(nameOf(352)), 10u);
    EXPECT_EQ(int64_t(out.integerValue(nameOf(354))), 3);
    // The median's flag without the series' own flag: the median alone, NaN for an empty series.
    ASSERT_TRUE(out.hasDoubleValue(nameOf(356)));
    EXPECT_TRUE(std::isnan(out.doubleValue(nameOf(356))));
    EXPECT_FALSE(out.hasDoubleSeries(nameOf(355)));
    // An empty series gives no statistics; a flagged series absent from the World is created
    // there empty and exported empty, and so are its statistics skipped.
    EXPECT_FALSE(out.hasStatistics(nameOf(1020)));
    EXPECT_TRUE(world.metrics.hasDoubleSeries(nameOf(1012)));
    EXPECT_TRUE(out.hasDoubleSeries(nameOf(1012)) && out.doubleSeries(nameOf(1012)).empty());
    EXPECT_FALSE(out.hasStatistics(nameOf(1014)));
    EXPECT_FALSE(out.hasDoubleSeries(nameOf(1013)));
}

TEST(SparseMetricsExport, FlaggedCopiesCountsAndLevelSeries)
{
    bv::SparseConfig config;
    config.primaryExtractor.pyramidLevels = 2;
    config.enabledFlags = {nameOf(345), nameOf(343), nameOf(344), nameOf(1171), nameOf(360),
                           nameOf(357), nameOf(358)};
    bv::slam::World world(config);
    world.metrics.doubleSeries(nameOf(1171)) = {1, 2};
    world.metrics.doubleSeries(nameOf(1172)) = {3}; // not flagged
    world.metrics.doubleSeries(bv::slam::sparseLevelMetricName(360, 0)) = {7};
    world.metrics.doubleSeries(bv::slam::sparseLevelMetricName(360, 2)) = {8}; // beyond the levels
    world.metrics.doubleSeries(nameOf(357)) = {4, 1, 3, 2, 5};
    world.metrics.pairSeries(nameOf(1184)) = {{1.0, 2.0}};
    bv::Histogram& recorded = world.metrics.statistics(nameOf(1010));
    recorded = bv::Histogram(0, 10, 1, 0);
    recorded.add(2.2);
    recorded.add(2.7);
    recorded.add(7.1);
    MetricsRegistry out;
    bv::exportSparseMetrics(config, world, out);

    EXPECT_EQ(out.integerValue(nameOf(345)), 0u);
    EXPECT_EQ(out.integerValue(nameOf(343)), 0u);
    EXPECT_EQ(out.integerValue(nameOf(344)), 0u);
    EXPECT_EQ(out.doubleSeries(nameOf(1171)), (std::vector<double>{1, 2}));
    EXPECT_FALSE(out.hasDoubleSeries(nameOf(1172)));
    EXPECT_TRUE(out.hasDoubleSeries(bv::slam::sparseLevelMetricName(360, 0)));
    EXPECT_FALSE(out.hasDoubleSeries(bv::slam::sparseLevelMetricName(360, 2)));
    EXPECT_EQ(out.doubleSeries(nameOf(357)).size(), 5u);
    EXPECT_DOUBLE_EQ(out.doubleValue(nameOf(358)), 3.0);
    EXPECT_EQ(out.pairSeries(nameOf(1184)).size(), 1u);
    // The World's own record is recomputed in place and exported.
    EXPECT_NEAR(world.metrics.statistics(nameOf(1010)).mean, 4.1667, 1e-4);
    EXPECT_DOUBLE_EQ(out.statistics(nameOf(1010)).median, 2.5);
}

} // namespace sparse_metrics_export_test
